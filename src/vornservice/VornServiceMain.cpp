#include <unistd.h>

#include <cstdio>

#include "vornservice/VornService.h"

int main(int argc, char** argv) {
    // Progress lines reach a log file or pipe as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_bVornStandalone = VornParseStandalone(argc, argv);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    printf("Detect Number Of CPU Cores :%d\n", static_cast<int>(cores > 0 ? cores : 1));
    printf("Vorn Service Starting......\n");
    fflush(stdout);
    return RunService(argc, argv);
}
