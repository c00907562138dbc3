// The other process of the IPC tests.
//   ipcweave_peer clientid            prints this process's client id
//   ipcweave_peer frames <id> <port> <count>
//       connects to (id, port), sends <count> numbered frames, and expects
//       each back in order; exit 0 when all came back.
// Every wait is bounded; a failure exits non-zero with a line on stderr.

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "../netweave/loopback_helpers.h"

namespace {

class CPeer : public CAWIPCStreamBase {
public:
    size_t HandleMessage(const char* aData, size_t aLength) override {
        if (aLength < 8) {
            return 0;
        }
        uint32_t len;
        uint32_t seq;
        std::memcpy(&len, aData, 4);
        std::memcpy(&seq, aData + 4, 4);
        if (ntohl(len) != 8 || ntohl(seq) != m_nNext) {
            m_bBad = true;
        }
        ++m_nNext;
        return 8;
    }
    void OnPeerDisconnect(long) override { m_bGone = true; }
    void OnConnected(long) override { m_bUp = true; }
    void OnRcvBufferOverFlow(unsigned int) override { m_bBad = true; }
    void OnConnectFailure(long) override { m_bFailed = true; }

    std::atomic<uint32_t> m_nNext{0};
    std::atomic<bool> m_bBad{false};
    std::atomic<bool> m_bGone{false};
    std::atomic<bool> m_bUp{false};
    std::atomic<bool> m_bFailed{false};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "clientid") == 0) {
        std::printf("%u\n", static_cast<unsigned>(CAWIPCManager::Instance()->GetClientId()));
        return 0;
    }
    if (argc < 5 || std::strcmp(argv[1], "frames") != 0) {
        std::fprintf(stderr, "usage: ipcweave_peer clientid | frames <id> <port> <count>\n");
        return 2;
    }
    CAWShmIPCAddr server(static_cast<uint16_t>(std::atoi(argv[2])),
                         static_cast<uint16_t>(std::atoi(argv[3])));
    uint32_t count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    CAWAutoPtr<CPeer> peer(new CPeer);
    if (peer->Connect(server.ConvertToIPCAddr()) != AW_OK ||
        !WaitFor([&] { return peer->m_bUp.load() || peer->m_bFailed.load(); }, 10) ||
        !peer->m_bUp.load()) {
        std::fprintf(stderr, "peer: connect failed\n");
        return 3;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t frame[2] = {htonl(8), htonl(i)};
        AwResult rv;
        // The stream refuses a message only when 16 MiB wait; then give the
        // reader time.
        while ((rv = peer->SendMessage(reinterpret_cast<const char*>(frame), 8)) ==
               AW_ERROR_WOULD_BLOCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (rv != AW_OK) {
            std::fprintf(stderr, "peer: send %u failed with %d\n", i, rv);
            return 4;
        }
    }
    bool all = WaitFor([&] { return peer->m_nNext.load() == count || peer->m_bGone.load(); }, 60);
    bool ok = all && peer->m_nNext.load() == count && !peer->m_bBad.load();
    peer->Close(AW_OK);
    if (!ok) {
        std::fprintf(stderr, "peer: got %u of %u frames back, bad=%d\n", peer->m_nNext.load(),
                     count, peer->m_bBad.load() ? 1 : 0);
        return 5;
    }
    return 0;
}
