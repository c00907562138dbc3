// nimblang: joins the node's service, starts the markup engine and hands the
// main thread to libvorn's process loop until the process is to end.
#include <cstdio>

#include "engine/IMarkupvm.h"
#include "libvorn/VornProcess.h"
#include "nimblang/MemoryTrim.h"
#include "nimblang/NimbLang.h"

int main(int argc, char** argv) {
    // Lines (the script log among them) reach a console or a log file as
    // they are written.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (VornProcessInit(argc, argv) != 0) {
        printf("VornProcessInit failure\n");
        return 10001;
    }
    InitMarkupvm();
    {
        // Freed memory goes back to the system every ten seconds, so that a
        // long run under load keeps a flat resident size.
        CMemoryTrimmer trimmer(std::chrono::seconds(10));
        CNimbLang host;
        VornProcessLoop(static_cast<IVornProcessSink*>(&host), 5);
        // Nothing of another thread calls into the engine or the host any
        // more: the library server, its clients and the managers' servers,
        // clients and sessions end here.
        host.Stop();
        // The engine stops (its thread joined) before the host's managers go.
        UnInitMarkupvm();
    }
    return 0;
}
