// The service's UDP query listener on 127.0.0.1 fed mutated queries and
// random datagrams: each one gets exactly the answer its bytes call for (or
// none), and the listener keeps answering afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "libvorn/VornWire.h"
#include "vornservice/VornUdpServer.h"

namespace {

// A UDP socket bound to loopback, used to send queries and read answers.
class CDatagramClient {
public:
    CDatagramClient() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // Port zero in the bind lets the kernel choose a port, which getsockname then reads back.
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~CDatagramClient() { ::close(m_fd); }
    bool Send(uint16_t aPort, const std::string& aData) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(aPort);
        return ::sendto(m_fd, aData.data(), aData.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof(to)) == static_cast<ssize_t>(aData.size());
    }
    // Returns an empty string on timeout, which the test treats as no answer. It returns a marker
    // string when recv yields no bytes. Datagrams over 2048 bytes are cut.
    std::string Recv(int aMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, aMs) != 1) {
            return std::string();
        }
        char buf[2048];
        const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<error>");
    }
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The buffer is zero-filled to aLength and the word goes at offset 8, so aLength must be at least
// 12. Every call passes 12.
std::string Query(uint16_t aType, uint32_t aWord, size_t aLength) {
    std::string f(aLength, '\0');
    VornPutHead(&f[0], aType, static_cast<uint16_t>(aLength));
    VornPut32(&f[8], aWord);
    return f;
}

constexpr uint32_t kKnownIp = 0x7F000003;  // 127.0.0.3

// The answer the listener owes a datagram, empty when it owes none.
std::string Expected(const std::string& aIn, uint16_t aClientPort) {
    // The decision rests on the real datagram size and the type at offset 0. The length field in
    // the head is never looked at.
    if (aIn.size() < VORN_UDP_MIN_QUERY) {
        return std::string();
    }
    const uint16_t type = VornGet16(aIn.data());
    // Echoes up to four bytes from offset 8 at offset 12. A 10-byte query copies two bytes and
    // leaves the other two zero. It then adds the sender's address and port.
    if (type == VORN_MSG_ADDR_QUERY) {
        std::string a(VORN_ADDR_ANSWER_LENGTH, '\0');
        VornPutHead(&a[0], VORN_MSG_ADDR_ANSWER, VORN_ADDR_ANSWER_LENGTH);
        a.replace(12, std::min<size_t>(4, aIn.size() - 8), aIn, 8, 4);
        VornPut32(&a[16], 0x7F000001);
        VornPut16(&a[20], aClientPort);
        return a;
    }
    // Mirrors the lookup lambda. The known IP gets its cid and did at 12 and 16. Any other IP gets
    // a 1 at offset 8.
    if (type == VORN_MSG_CLUSTER_QUERY && aIn.size() >= VORN_CLUSTER_QUERY_LENGTH) {
        std::string a(VORN_CLUSTER_ANSWER_LENGTH, '\0');
        VornPutHead(&a[0], VORN_MSG_CLUSTER_ANSWER, VORN_CLUSTER_ANSWER_LENGTH);
        if (VornGet32(aIn.data() + 8) == kKnownIp) {
            VornPut32(&a[12], 0x01020304);
            VornPut32(&a[16], 0xFFFFFFFE);
        } else {
            VornPut32(&a[8], 1);
        }
        return a;
    }
    return std::string();
}

TEST(FuzzUdpQuery, EveryDatagramGetsTheAnswerItsBytesCallFor) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(20);
    CVornUDPServer server(
        [](uint32_t aIp, uint32_t& aCid, uint32_t& aDid) -> long {
            if (aIp != kKnownIp) {
                return 10001;
            }
            aCid = 0x01020304;
            aDid = 0xFFFFFFFE;
            return 0;
        },
        []() -> uint32_t { return 0; });
    // A port the kernel just handed out; retried when another test took it.
    uint16_t port = 0;
    // Up to five tries. A temporary client takes a port from the kernel and closes it at the end
    // of the statement. The server then tries that port, and a return of 0 means it is listening.
    for (int k = 0; k < 5 && port == 0; ++k) {
        const uint16_t free = CDatagramClient().Port();
        if (server.StartListen("127.0.0.1", free) == 0) {
            port = free;
        }
    }
    ASSERT_NE(0, port);

    CDatagramClient client;
    const int iterations = fuzz::Iterations(8000);
    for (int i = 0; i < iterations; ++i) {
        std::string input;
        switch (rng.Below(4)) {
        case 0:
            input = rng.Bytes(rng.Below(64));
            break;
        case 1:
            input = rng.Mutate(Query(VORN_MSG_ADDR_QUERY, static_cast<uint32_t>(rng.Engine()()),
                                     12));
            break;
        case 2:
            input = rng.Mutate(Query(VORN_MSG_CLUSTER_QUERY,
                                     rng.OneIn(2) ? kKnownIp : rng.Below(1u << 31), 12));
            break;
        default:
            // A valid type with a length cut anywhere.
            input = Query(rng.OneIn(2) ? VORN_MSG_ADDR_QUERY : VORN_MSG_CLUSTER_QUERY,
                          static_cast<uint32_t>(rng.Engine()()), 12)
                        .substr(0, rng.Below(13));
            break;
        }
        if (input.empty()) {
            continue;  // an empty datagram tells nothing
        }
        ASSERT_TRUE(client.Send(port, input)) << "iteration " << i;
        const std::string want = Expected(input, client.Port());
        // A probe after every datagram: its answer shows the listener has
        // looked at the datagram before it and is still serving.
        const uint32_t probeValue = 0xC0DE0000u + static_cast<uint32_t>(i);
        const std::string probe = Query(VORN_MSG_ADDR_QUERY, probeValue, 12);
        ASSERT_TRUE(client.Send(port, probe));
        // The answer owed must come before the probe's. If the listener answers a datagram that
        // owes none, the Recv for the probe gets that extra answer and fails.
        if (!want.empty()) {
            ASSERT_EQ(want, client.Recv(5000)) << "iteration " << i;
        }
        ASSERT_EQ(Expected(probe, client.Port()), client.Recv(5000)) << "iteration " << i;
    }
    server.StopListen();
}

}  // namespace
