// The demo node's application: it announces itself and then prints a
// heartbeat line every ten seconds until the service or the operator ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
    g_stop = 1;
}

}  // namespace

int main() {
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const char* root = getenv("VORN_ROOT");
    printf("[vorndemo %d] started by the node at %s\n", static_cast<int>(getpid()),
           root ? root : "(no VORN_ROOT)");
    for (unsigned beat = 1; !g_stop; ++beat) {
        for (int i = 0; i < 100 && !g_stop; ++i) {
            usleep(100 * 1000);
        }
        if (!g_stop) {
            printf("[vorndemo %d] heartbeat %u\n", static_cast<int>(getpid()), beat);
        }
    }
    printf("[vorndemo %d] stopping\n", static_cast<int>(getpid()));
    return 0;
}
