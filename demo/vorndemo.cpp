// The demo node's application: it joins the node's service through libvorn,
// reports ready, prints a heartbeat line with the node's Raft role every ten
// seconds, and ends when the service asks it to stop (or goes away).
#include <unistd.h>

#include <cstdio>

#include "libvorn/VornProcess.h"
#include "nimbbase/AWTimeValue.h"
#include "nimbbase/AWTimerWrapperID.h"

namespace {

const char* RoleName(uint32_t aRole) {
    switch (aRole) {
        case 1:
            return "follower";
        case 2:
            return "candidate";
        case 3:
            return "leader";
        default:
            return "unknown";
    }
}

class CDemoApp : public IVornProcessSink, public CAWTimerWrapperIDSink {
public:
    void OnProcessStart() override {
        printf("[vorndemo %d] joined the node\n", static_cast<int>(getpid()));
    }

    long OnProcessRun(long /*aArgument*/, long aIpcId, IVornProcess* aProcess) override {
        printf("[vorndemo %d] running as %s with IPC id %ld\n", static_cast<int>(getpid()),
               aProcess->GetProcessName().c_str(), aIpcId);
        long rv = m_timer.Schedule(this, CAWTimeValue(10, 0), 0);
        if (rv != AW_OK) {
            printf("[vorndemo] heartbeat timer not scheduled (%ld)\n", rv);
        }
        // Ready: the service may now start the next application of its list.
        return aProcess->Run();
    }

    void OnTimer(CAWTimerWrapperID* /*aId*/) override {
        printf("[vorndemo %d] heartbeat %u, node role %s\n", static_cast<int>(getpid()), ++m_beat,
               RoleName(m_role));
    }

    void OnEcho(uint32_t aRole) override { m_role = aRole; }

    void OnProcessStop() override {
        printf("[vorndemo %d] the node asks us to stop\n", static_cast<int>(getpid()));
        m_timer.Cancel();
    }

    void OnServiceLost(long aReason) override {
        printf("[vorndemo %d] the node's service is gone (%ld)\n", static_cast<int>(getpid()),
               aReason);
        m_timer.Cancel();
    }

private:
    CAWTimerWrapperID m_timer;
    unsigned m_beat = 0;
    uint32_t m_role = 0;
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long rv = VornProcessInit(argc, argv);
    if (rv != AW_OK) {
        fprintf(stderr, "vorndemo: cannot join the node's service (%ld)\n", rv);
        return 1;
    }
    CDemoApp app;
    rv = VornProcessLoop(&app, 0);
    printf("[vorndemo %d] stopped (%ld)\n", static_cast<int>(getpid()), rv);
    return 0;
}
