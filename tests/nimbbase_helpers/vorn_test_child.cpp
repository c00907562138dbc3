// The child program of the process and file tests.
//
// Started with the argument "home", it prints the home and process name that
// the library computes and ends.  Otherwise the environment variable
// VORN_CHILD_MODE chooses what it does, since a process started with
// VOS_CreateProcess gets no arguments:
//   (unset) or "sleep"  write the report, then wait to be ended (60 s at most)
//   "stubborn"          the same, but ignore SIGTERM
//   "exit"              write the report and end at once with exit code 3
// The report, written to the file named by VORN_CHILD_REPORT when that is set,
// holds the variables VORN_CHILD_PROBE and LD_LIBRARY_PATH, the open
// descriptors and whether SIGPIPE is ignored.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nimbbase/AWFile.h"
#include "nimbbase/AWProcess.h"

namespace {

std::string OpenDescriptors() {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return "?";
    }
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own) {
            continue;
        }
        list += std::string(list.empty() ? "" : ",") + e->d_name;
    }
    closedir(dir);
    return list;
}

void WriteReport() {
    const char* path = getenv("VORN_CHILD_REPORT");
    if (path == nullptr) {
        return;
    }
    const char* probe = getenv("VORN_CHILD_PROBE");
    const char* ldPath = getenv("LD_LIBRARY_PATH");
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    std::string text = std::string("probe=") + (probe ? probe : "(unset)") + "\n" +
                       "ld=" + (ldPath ? ldPath : "(unset)") + "\n" + "fds=" + OpenDescriptors() +
                       "\n" + "sigpipe=" + (sa.sa_handler == SIG_IGN ? "ignored" : "default") +
                       "\n";
    // Written aside and renamed, so the test never reads half a report.
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        return;
    }
    fputs(text.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "home") == 0) {
        CAWString home = GetBinHomePath();
        printf("home=%s\nname=%s\n", home.c_str(), GetProcessName().c_str());
        return 0;
    }
    const char* mode = getenv("VORN_CHILD_MODE");
    std::string m = mode ? mode : "sleep";
    if (m == "stubborn") {
        signal(SIGTERM, SIG_IGN);
    }
    WriteReport();
    if (m == "exit") {
        return 3;
    }
    // Bounded, so that a test that failed to end its child leaves nothing
    // running for long.
    for (int i = 0; i < 600; ++i) {
        usleep(100 * 1000);
    }
    return 0;
}
