// nimblang: joins the node's service, starts the markup engine and hands the
// main thread to libvorn's process loop until the process is to end.
#include <cstdio>

#include "engine/IMarkupvm.h"
#include "libvorn/VornProcess.h"
#include "nimblang/NimbLang.h"

int main(int argc, char** argv) {
    if (VornProcessInit(argc, argv) != 0) {
        printf("VornProcessInit failure\n");
        return 10001;
    }
    InitMarkupvm();
    {
        CNimbLang host;
        VornProcessLoop(static_cast<IVornProcessSink*>(&host), 5);
        // The engine stops (its thread joined) before the host's managers go.
        UnInitMarkupvm();
    }
    return 0;
}
