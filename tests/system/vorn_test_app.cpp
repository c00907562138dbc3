// A small program that the service starts in the tests.  What it does
// depends on its file name:
//   quit*      ends at once with exit code 3;
//   stubborn*  ignores SIGTERM (only SIGKILL ends it);
//   slowexit*  takes 300 ms to end after SIGTERM;
//   anything else runs until a signal ends it.
// Each writes <home>/logs/<name>.<pid>.started first, with its pid and the
// LD_LIBRARY_PATH it received, so a test can see that it ran.  Every form
// ends by itself after two minutes, so a failed test leaves nothing behind.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_term = 0;

void OnTerm(int) {
    g_term = 1;
}

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return std::string();
    }
    buf[n] = '\0';
    return buf;
}

}  // namespace

int main() {
    const std::string self = SelfPath();
    const size_t slash = self.rfind('/');
    const std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
    const std::string bin = slash == std::string::npos ? "." : self.substr(0, slash);
    const size_t up = bin.rfind('/');
    const std::string home = up == std::string::npos ? "." : bin.substr(0, up);

    const std::string marker = home + "/logs/" + name + "." + std::to_string(getpid()) + ".started";
    const std::string tmp = marker + ".tmp";
    if (FILE* f = fopen(tmp.c_str(), "w")) {
        const char* lib = getenv("LD_LIBRARY_PATH");
        fprintf(f, "pid=%d\nLD_LIBRARY_PATH=%s\n", static_cast<int>(getpid()), lib ? lib : "");
        fclose(f);
        rename(tmp.c_str(), marker.c_str());
    }

    if (name.compare(0, 4, "quit") == 0) {
        return 3;
    }
    if (name.compare(0, 8, "stubborn") == 0) {
        signal(SIGTERM, SIG_IGN);
    } else if (name.compare(0, 8, "slowexit") == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = OnTerm;
        sigaction(SIGTERM, &sa, nullptr);
    }
    for (int i = 0; i < 1200; ++i) {
        if (g_term) {
            usleep(300 * 1000);
            return 0;
        }
        usleep(100 * 1000);
    }
    return 0;
}
