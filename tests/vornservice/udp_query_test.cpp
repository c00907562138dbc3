// The UDP query service answered by a raw datagram client on 127.0.0.1:
// address and cluster queries, short and unknown datagrams, and the release
// of every querier's transport.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vornservice/VornUdpServer.h"

namespace {

uint16_t FreeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

uint32_t Ip(const char* aText) {
    in_addr a{};
    inet_pton(AF_INET, aText, &a);
    return ntohl(a.s_addr);
}

uint16_t Get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                 static_cast<unsigned char>(s[at + 1]));
}

uint32_t Get32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(Get16(s, at)) << 16) | Get16(s, at + 2);
}

// The channel of the last answered query goes just after its answer.
bool NoChannelLeft(CVornUDPServer& aServer) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (aServer.GetChannelCount() != 0) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string Frame(uint16_t aType, const std::vector<uint8_t>& aPayload) {
    std::string f(8, '\0');
    f[0] = static_cast<char>(aType >> 8);
    f[1] = static_cast<char>(aType);
    size_t len = 8 + aPayload.size();
    f[2] = static_cast<char>(len >> 8);
    f[3] = static_cast<char>(len);
    f.append(reinterpret_cast<const char*>(aPayload.data()), aPayload.size());
    return f;
}

// A datagram client on 127.0.0.1 with an ephemeral port.
class CClient {
public:
    CClient() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~CClient() { ::close(m_fd); }

    void Send(uint16_t aPort, const std::string& aData) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(aPort);
        ASSERT_EQ(::sendto(m_fd, aData.data(), aData.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof(to)),
                  static_cast<ssize_t>(aData.size()));
    }

    // The next datagram, or empty when none arrives within aMs.
    std::string Recv(int aMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, aMs) != 1) {
            return std::string();
        }
        char buf[2048];
        ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

class UdpQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.reset(new CVornUDPServer(
            [this](uint32_t aIp, uint32_t& aCid, uint32_t& aDid) -> long {
                m_asked = aIp;
                if (aIp == Ip("127.0.0.3")) {
                    aCid = 0x01020304;
                    aDid = 0xFFFFFFFE;
                    return 0;
                }
                return 10001;
            },
            [this]() -> uint32_t { return m_linkIp.load(); }));
        for (int i = 0; i < 5 && m_port == 0; ++i) {
            uint16_t port = FreeUdpPort();
            if (m_server->StartListen("127.0.0.1", port) == 0) {
                m_port = port;
            }
        }
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override {
        m_server->StopListen();
        m_server.reset();
    }

    // Sends a full query from a second client and waits for its answer: the
    // listener handles datagrams in order, so everything sent before it has
    // been looked at.
    // The query is sent again when its answer is late: a burst may have
    // filled the socket's receive buffer and the kernel dropped it.
    void Flush() {
        CClient other;
        std::string a;
        for (int i = 0; i < 10 && a.empty(); ++i) {
            other.Send(m_port, Frame(17, {0, 0, 0, 1}));
            a = other.Recv(1000);
        }
        ASSERT_EQ(a.size(), 24u);
    }

    std::unique_ptr<CVornUDPServer> m_server;
    uint16_t m_port = 0;
    std::atomic<uint32_t> m_asked{0};
    std::atomic<uint32_t> m_linkIp{0};
};

TEST_F(UdpQueryTest, AddressQueryRepeatsValueAndTellsTheQuerierItsAddress) {
    struct Case {
        const char* name;
        uint32_t linkIp;
        std::vector<uint8_t> payload;
        uint32_t value;
        uint32_t answerIp;
    };
    const Case cases[] = {
        {"before any link: the querier's own IPv4",
         0,
         {0xDE, 0xAD, 0xBE, 0xEF},
         0xDEADBEEF,
         Ip("127.0.0.1")},
        {"after a link: the link's local IPv4", Ip("127.0.0.9"), {0, 0, 0, 7}, 7, Ip("127.0.0.9")},
        {"9 bytes: the value's missing bytes read as 0", 0, {0x11}, 0x11000000, Ip("127.0.0.1")},
        {"longer than needed: the extra is ignored",
         0,
         {0, 0, 1, 0, 9, 9, 9},
         256,
         Ip("127.0.0.1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_linkIp = c.linkIp;
        CClient client;
        client.Send(m_port, Frame(17, c.payload));
        std::string a = client.Recv(5000);
        ASSERT_EQ(a.size(), 24u);
        EXPECT_EQ(Get16(a, 0), 18);
        EXPECT_EQ(Get16(a, 2), 24);
        EXPECT_EQ(Get32(a, 4), 0u);
        EXPECT_EQ(Get32(a, 8), 0u);
        EXPECT_EQ(Get32(a, 12), c.value);
        EXPECT_EQ(Get32(a, 16), c.answerIp);
        EXPECT_EQ(Get16(a, 20), client.Port());
        EXPECT_EQ(Get16(a, 22), 0);
    }
}

TEST_F(UdpQueryTest, ClusterQueryAnswersFoundOrNotFound) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint32_t asked;
        uint32_t flag, cid, did;
    };
    const Case cases[] = {
        {"known address", {127, 0, 0, 3}, Ip("127.0.0.3"), 0, 0x01020304, 0xFFFFFFFE},
        {"unknown address", {127, 0, 0, 4}, Ip("127.0.0.4"), 1, 0, 0},
        {"trailing bytes are ignored",
         {127, 0, 0, 3, 1, 2},
         Ip("127.0.0.3"),
         0,
         0x01020304,
         0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CClient client;
        client.Send(m_port, Frame(36, c.payload));
        std::string a = client.Recv(5000);
        ASSERT_EQ(a.size(), 20u);
        EXPECT_EQ(m_asked.load(), c.asked);
        EXPECT_EQ(Get16(a, 0), 37);
        EXPECT_EQ(Get16(a, 2), 20);
        EXPECT_EQ(Get32(a, 4), 0u);
        EXPECT_EQ(Get32(a, 8), c.flag);
        EXPECT_EQ(Get32(a, 12), c.cid);
        EXPECT_EQ(Get32(a, 16), c.did);
    }
}

// Datagrams that get no answer: each still releases its transport, so the
// same querier is served again and nothing is left waiting.
TEST_F(UdpQueryTest, UnansweredDatagramsReleaseTheirChannel) {
    struct Case {
        const char* name;
        std::string datagram;
    };
    const Case cases[] = {
        {"8 bytes", Frame(17, {})},
        {"1 byte", std::string(1, '\x11')},
        {"cluster query shorter than its address", Frame(36, {127, 0, 0})},
        {"unknown type", Frame(99, {0, 0, 0, 0})},
        {"answer type sent to the service", Frame(18, {0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_asked = 0;
        CClient client;
        client.Send(m_port, c.datagram);
        Flush();
        EXPECT_EQ(client.Recv(200), "");
        EXPECT_TRUE(NoChannelLeft(*m_server));
        EXPECT_EQ(m_asked.load(), 0u);
        // The same source is a fresh querier again.
        client.Send(m_port, Frame(17, {0, 0, 0, 5}));
        std::string a = client.Recv(5000);
        ASSERT_EQ(a.size(), 24u);
        EXPECT_EQ(Get32(a, 12), 5u);
    }
}

// More short datagrams from distinct sources than the listener keeps
// senders for: the service still answers afterwards.
TEST_F(UdpQueryTest, ManyShortDatagramsDoNotExhaustTheListener) {
    {
        std::vector<std::unique_ptr<CClient>> clients;
        for (int i = 0; i < 4200; ++i) {
            clients.emplace_back(new CClient());
            clients.back()->Send(m_port, Frame(17, {}));
            if (clients.size() >= 64) {
                Flush();
                clients.clear();
            }
        }
        Flush();
    }
    EXPECT_TRUE(NoChannelLeft(*m_server));
}

TEST(UdpQueryListen, BadAddressAndRestart) {
    CVornUDPServer server(nullptr, nullptr);
    EXPECT_EQ(server.StartListen("not an address", 1), 10001);
    EXPECT_EQ(server.StartListen(nullptr, 1), 10001);
    uint16_t port = FreeUdpPort();
    ASSERT_EQ(server.StartListen("127.0.0.1", port), 0);
    // Listening again replaces the first acceptor; without lookups a
    // cluster query is answered as not found and an address query with the
    // querier's own address.
    ASSERT_EQ(server.StartListen("127.0.0.1", port), 0);
    CClient client;
    client.Send(port, Frame(36, {127, 0, 0, 3}));
    std::string a = client.Recv(5000);
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(Get32(a, 8), 1u);
    client.Send(port, Frame(17, {0, 0, 0, 2}));
    a = client.Recv(5000);
    ASSERT_EQ(a.size(), 24u);
    EXPECT_EQ(Get32(a, 16), Ip("127.0.0.1"));
    EXPECT_EQ(server.StopListen(), 0);
    client.Send(port, Frame(17, {0, 0, 0, 2}));
    EXPECT_EQ(client.Recv(200), "");
}

}  // namespace
