// Peer channels over real TCP links on 127.0.0.x: a raw socket plays the
// other node and speaks the peer frames byte by byte; a recording sink plays
// the server.  Also two channels in one process linked through the peer
// listener, each with a Raft node of its own, electing one leader.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"
#include "vornservice/VornPeerChannel.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& aPred, int aMs = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(aMs);
    while (!aPred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

uint32_t Ip(const char* aText) {
    in_addr a{};
    inet_pton(AF_INET, aText, &a);
    return ntohl(a.s_addr);
}

sockaddr_in Sock(uint32_t aIp, uint16_t aPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(aIp);
    a.sin_port = htons(aPort);
    return a;
}

// A listening socket on aIp with a kernel-chosen port.
int Listen(uint32_t aIp, uint16_t& aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Sock(aIp, aPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    aPort = ntohs(a.sin_port);
    return fd;
}

uint16_t FreePort(uint32_t aIp) {
    uint16_t port = 0;
    int fd = Listen(aIp, port);
    ::close(fd);
    return port;
}

// Accepts one connection within aMs; -1 when none came.  aFrom gets the
// connecting side's address.
int Accept(int aListen, int aMs, sockaddr_in* aFrom = nullptr) {
    pollfd p{aListen, POLLIN, 0};
    if (::poll(&p, 1, aMs) != 1) {
        return -1;
    }
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    int fd = ::accept4(aListen, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (aFrom) {
        *aFrom = from;
    }
    return fd;
}

// Connects from aFrom to aTo:aPort; -1 on failure.
int Dial(uint32_t aFrom, uint32_t aTo, uint16_t aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in l = Sock(aFrom, 0);
    sockaddr_in r = Sock(aTo, aPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof(l)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&r), sizeof(r)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t Get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                 static_cast<unsigned char>(s[at + 1]));
}

uint32_t Get32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(Get16(s, at)) << 16) | Get16(s, at + 2);
}

void Put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        s.push_back(static_cast<char>(v >> shift));
    }
}

// A frame of the given type whose u32 fields follow the head; the total
// length is the real length unless aLength says otherwise.
std::string Frame(uint16_t aType, const std::vector<uint32_t>& aFields,
                  const std::string& aTail = "", int aLength = -1) {
    std::string f;
    f.push_back(static_cast<char>(aType >> 8));
    f.push_back(static_cast<char>(aType));
    f.append(2, '\0');
    Put32(f, 0);
    for (uint32_t v : aFields) {
        Put32(f, v);
    }
    f += aTail;
    size_t len = aLength >= 0 ? static_cast<size_t>(aLength) : f.size();
    f[2] = static_cast<char>(len >> 8);
    f[3] = static_cast<char>(len);
    return f;
}

std::string Entry(uint32_t aTerm, uint32_t aId, uint32_t aType, const std::string& aData,
                  int64_t aStatedLength = -1) {
    std::string e;
    Put32(e, aTerm);
    Put32(e, aId);
    Put32(e, aType);
    Put32(e, aStatedLength >= 0 ? static_cast<uint32_t>(aStatedLength)
                                : static_cast<uint32_t>(aData.size()));
    return e + aData;
}

// One end of a link played by the test.
class CRawPeer {
public:
    explicit CRawPeer(int aFd = -1) : m_fd(aFd) {}
    ~CRawPeer() { Close(); }
    void Reset(int aFd) {
        Close();
        m_fd = aFd;
        m_buf.clear();
        m_skipHello = false;
        m_closed = false;
    }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    bool Ok() const { return m_fd >= 0; }
    void Send(const std::string& aData) {
        ASSERT_EQ(::send(m_fd, aData.data(), aData.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(aData.size()));
    }
    // The next whole frame within aMs; empty when none (or the link closed,
    // which sets Closed()).
    std::string Read(int aMs) {
        auto end = Clock::now() + std::chrono::milliseconds(aMs);
        for (;;) {
            if (m_buf.size() >= 8 && Get16(m_buf, 2) <= m_buf.size() && Get16(m_buf, 2) >= 8) {
                size_t n = Get16(m_buf, 2);
                std::string f = m_buf.substr(0, n);
                m_buf.erase(0, n);
                if (m_skipHello && Get16(f, 0) == 6) {
                    continue;
                }
                return f;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || m_fd < 0) {
                return std::string();
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, left) != 1) {
                return std::string();
            }
            char b[70000];
            ssize_t n = ::recv(m_fd, b, sizeof(b), 0);
            if (n <= 0) {
                m_closed = true;
                return std::string();
            }
            m_buf.append(b, static_cast<size_t>(n));
        }
    }
    // True once the other side has closed the link (waits at most aMs).
    bool WaitClosed(int aMs) {
        auto end = Clock::now() + std::chrono::milliseconds(aMs);
        while (!m_closed && Clock::now() < end) {
            Read(50);
        }
        return m_closed;
    }
    bool Closed() const { return m_closed; }
    // Once the link is established the channel repeats its hello now and
    // then (keep-alive); tests that read other frames skip those.
    void SkipHellos(bool aSkip) { m_skipHello = aSkip; }

private:
    bool m_skipHello = false;
    int m_fd;
    std::string m_buf;
    bool m_closed = false;
};

// The server's side of the channel events.
class CRecordingSink : public IVornPeerChannelSink {
public:
    void OnAddressAnnounce(IVornPeerChannel*, const char* aFrame, size_t aLength) override {
        Record("announce", aFrame, aLength);
    }
    void OnChannelDisconnected(IVornPeerChannel* aChannel) override {
        Record("disconnected", nullptr, 0);
        aChannel->LeaveRaft();
        aChannel->StartReconnectTimer();
    }
    void OnChannelConnected(IVornPeerChannel* aChannel) override {
        Record("connected", nullptr, 0);
        if (m_bJoinRaft) {
            aChannel->JoinRaft();
        }
    }
    void OnAddressWithdraw(IVornPeerChannel*, const char* aFrame, size_t aLength) override {
        Record("withdraw", aFrame, aLength);
    }
    void OnGroupMatch(IVornPeerChannel*, const char* aFrame, size_t aLength) override {
        Record("match", aFrame, aLength);
    }
    void OnForward(const char* aFrame, size_t aLength) override {
        Record("forward", aFrame, aLength);
    }
    void OnChannelDestroyed(IVornPeerChannel*) override { Record("destroyed", nullptr, 0); }
    void OnChannelCreated(IVornPeerChannel*) override { Record("created", nullptr, 0); }

    int Count(const std::string& aWhat) {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (auto& e : m_events) {
            n += e.first == aWhat ? 1 : 0;
        }
        return n;
    }
    std::vector<std::pair<std::string, std::string>> Events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    bool m_bJoinRaft = true;
    void Reset() {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.clear();
    }

private:
    void Record(const char* aWhat, const char* aFrame, size_t aLength) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.emplace_back(aWhat, aFrame ? std::string(aFrame, aLength) : std::string());
    }
    std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_events;
};

struct RaftDeleter {
    void operator()(CRaftConsensus* r) const { delete r; }
};
using RaftPtr = std::unique_ptr<CRaftConsensus, RaftDeleter>;

RaftPtr MakeRaft(int32_t aSelfId) {
    RaftPtr raft(CRaftConsensus::Create());
    RaftCallbacks cb{};
    CVornPeerChannel::InstallRaftSend(cb);
    raft->SetCallbacks(cb, nullptr);
    raft->AddMember(nullptr, aSelfId, true);
    return raft;
}

const uint32_t kCid = 7;
const uint32_t kLocalDid = 101;
const uint32_t kPeerDid = 202;

// A channel whose node is 127.0.0.2 (so it dials) or 127.0.0.3 (so it
// waits), with the raw peer on the other address.
class PeerChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(CAWConnectionManager::Instance(), nullptr); }
    void TearDown() override {
        if (m_channel) {
            m_channel->Destroy();
            m_channel = nullptr;
        }
        if (m_acceptor) {
            m_acceptor->StopListen();
            m_acceptor.reset();
        }
        if (m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
        m_peer.Close();
        // Channel references held by queued work go on the network thread;
        // the Raft node outlives every channel that used it.
        CAWThread* net = CAWConnectionManager::Instance()->GetNetworkThread();
        AWRunOnReactor(net->GetReactor(), [] {});
        m_raft.reset();
    }

    void Make(uint32_t aLocal, uint32_t aPeer, uint16_t aPeerPort) {
        m_channel = new CVornPeerChannel(&m_sink, aLocal, 4000, kCid, kLocalDid, aPeer, aPeerPort,
                                         kCid, kPeerDid, m_raft.get());
    }

    // The dialling side's link: the channel on 127.0.0.2 dials the raw peer
    // on 127.0.0.3.  Returns after the hello exchange when aGreet.
    void DialedLink(bool aGreet) {
        uint16_t port = 0;
        m_listen = Listen(Ip("127.0.0.3"), port);
        ASSERT_GE(m_listen, 0);
        Make(Ip("127.0.0.2"), Ip("127.0.0.3"), port);
        m_channel->StartReconnectTimer();
        sockaddr_in from{};
        m_peer.Reset(Accept(m_listen, 5000, &from));
        ASSERT_TRUE(m_peer.Ok()) << "the lower address dials within one tick";
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), Ip("127.0.0.2")) << "dials from its own address";
        std::string hello = m_peer.Read(5000);
        ASSERT_EQ(hello.size(), 16u);
        EXPECT_EQ(Get16(hello, 0), 6);
        EXPECT_EQ(Get32(hello, 8), kCid);
        EXPECT_EQ(Get32(hello, 12), kLocalDid);
        if (aGreet) {
            m_peer.Send(Frame(6, {kCid, kPeerDid}));
            ASSERT_EQ(Get16(m_peer.Read(5000), 0), 6) << "the first hello is answered";
            ASSERT_TRUE(WaitFor([&] { return m_channel->IsEstablished(); }));
            m_peer.SkipHellos(true);
        }
    }

    RaftPtr m_raft;
    CRecordingSink m_sink;
    CVornPeerChannel* m_channel = nullptr;
    std::unique_ptr<CVornPeerAcceptor> m_acceptor;
    int m_listen = -1;
    CRawPeer m_peer;
};

TEST_F(PeerChannelTest, LowerAddressDialsGreetsAndIsEstablishedOnce) {
    DialedLink(true);
    // The link counts as established just before the sink hears of it.
    EXPECT_TRUE(WaitFor([&] { return m_sink.Count("connected") == 1; }));
    EXPECT_FALSE(m_channel->IsReconnectTimerRunning());
    // A hello on an established link changes nothing (the channel's own
    // hellos now are keep-alives, skipped here).
    m_peer.Send(Frame(6, {kCid, kPeerDid}));
    EXPECT_EQ(m_peer.Read(300), "");
    EXPECT_EQ(m_sink.Count("connected"), 1);
    // The peer's side goes away: the sink hears it and the channel dials again.
    m_peer.Close();
    ASSERT_TRUE(WaitFor([&] { return m_sink.Count("disconnected") == 1; }));
    EXPECT_FALSE(m_channel->IsEstablished());
    m_peer.Reset(Accept(m_listen, 5000));
    ASSERT_TRUE(m_peer.Ok()) << "redialled after the link was lost";
    EXPECT_EQ(Get16(m_peer.Read(5000), 0), 6);
}

TEST_F(PeerChannelTest, FailedDialKeepsRedialling) {
    uint16_t port = FreePort(Ip("127.0.0.3"));
    Make(Ip("127.0.0.2"), Ip("127.0.0.3"), port);
    m_channel->StartReconnectTimer();
    // Nobody listens for the first ticks: each dial is refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(m_channel->IsReconnectTimerRunning());
    m_listen = Listen(Ip("127.0.0.3"), port);
    ASSERT_GE(m_listen, 0);
    m_peer.Reset(Accept(m_listen, 5000));
    ASSERT_TRUE(m_peer.Ok()) << "the dial is tried again after a refused one";
    EXPECT_EQ(Get16(m_peer.Read(5000), 0), 6);
}

TEST_F(PeerChannelTest, HigherAddressWaitsAndTheListenerHandsItTheLink) {
    uint16_t peerPort = 0;
    m_listen = Listen(Ip("127.0.0.2"), peerPort);
    ASSERT_GE(m_listen, 0);
    Make(Ip("127.0.0.3"), Ip("127.0.0.2"), peerPort);
    std::vector<std::pair<uint32_t, bool>> notices;
    std::mutex noticeLock;
    m_acceptor.reset(new CVornPeerAcceptor(
        [this](const CAWInetAddr& aAddr) -> IVornPeerChannel* {
            return aAddr.get_ip_address() == Ip("127.0.0.2") ? m_channel : nullptr;
        },
        [&](uint32_t aIp, uint16_t, bool aListening) {
            std::lock_guard<std::mutex> g(noticeLock);
            notices.emplace_back(aIp, aListening);
        }));
    uint16_t port = FreePort(Ip("127.0.0.3"));
    ASSERT_EQ(m_acceptor->StartListen("127.0.0.3", port), 0);
    m_channel->StartReconnectTimer();

    // A link from an address that has no channel is closed at once.
    CRawPeer stranger(Dial(Ip("127.0.0.5"), Ip("127.0.0.3"), port));
    ASSERT_TRUE(stranger.Ok());
    EXPECT_TRUE(stranger.WaitClosed(5000));

    m_peer.Reset(Dial(Ip("127.0.0.2"), Ip("127.0.0.3"), port));
    ASSERT_TRUE(m_peer.Ok());
    std::string hello = m_peer.Read(5000);
    ASSERT_EQ(hello.size(), 16u) << "the accepting side greets first";
    EXPECT_EQ(Get32(hello, 12), kLocalDid);
    // The link is handed over on the listener's thread; the timer is stopped
    // on the channel's own, just after.
    EXPECT_TRUE(WaitFor([&] { return !m_channel->IsReconnectTimerRunning(); }));
    m_peer.Send(Frame(6, {kCid, kPeerDid}));
    EXPECT_EQ(Get16(m_peer.Read(5000), 0), 6);
    ASSERT_TRUE(WaitFor([&] { return m_channel->IsEstablished(); }));
    // The higher address never dials, however long it waits.
    m_peer.Close();
    ASSERT_TRUE(WaitFor([&] { return m_sink.Count("disconnected") == 1; }));
    EXPECT_TRUE(m_channel->IsReconnectTimerRunning());
    EXPECT_EQ(Accept(m_listen, 2500), -1);

    EXPECT_EQ(m_acceptor->StopListen(), 0);
    EXPECT_EQ(m_acceptor->StartListen("no address", 1), 10001);
    m_acceptor.reset();
    std::lock_guard<std::mutex> g(noticeLock);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0], std::make_pair(Ip("127.0.0.3"), true));
    EXPECT_EQ(notices[1], std::make_pair(Ip("127.0.0.3"), false));
    EXPECT_FALSE(notices[2].second);
}

// A second link for a peer whose established link is alive is refused: one
// process that binds the peer's address used to take a healthy link over.
// Once the old link has been silent for a while, a new one replaces it.
TEST_F(PeerChannelTest, LiveLinkIsNeverReplacedASilentOneIs) {
    m_raft = MakeRaft(static_cast<int32_t>(kLocalDid));
    Make(Ip("127.0.0.3"), Ip("127.0.0.2"), 1);
    m_acceptor.reset(new CVornPeerAcceptor(
        [this](const CAWInetAddr&) -> IVornPeerChannel* { return m_channel; }, nullptr));
    uint16_t port = FreePort(Ip("127.0.0.3"));
    ASSERT_EQ(m_acceptor->StartListen("127.0.0.3", port), 0);
    auto link = [&](CRawPeer& aPeer) {
        aPeer.Reset(Dial(Ip("127.0.0.2"), Ip("127.0.0.3"), port));
        ASSERT_EQ(Get16(aPeer.Read(5000), 0), 6);
        aPeer.Send(Frame(6, {kCid, kPeerDid}));
        ASSERT_EQ(Get16(aPeer.Read(5000), 0), 6);
    };
    CRawPeer first;
    link(first);
    ASSERT_TRUE(WaitFor([&] { return m_sink.Count("connected") == 1; }));
    ASSERT_TRUE(WaitFor([&] { return m_channel->GetRaftMember() != nullptr; }));

    // The forger's link is closed at once; the live one stays.
    CRawPeer forger(Dial(Ip("127.0.0.2"), Ip("127.0.0.3"), port));
    ASSERT_TRUE(forger.Ok());
    EXPECT_TRUE(forger.WaitClosed(5000));
    EXPECT_EQ(m_sink.Count("disconnected"), 0);
    EXPECT_EQ(m_sink.Count("connected"), 1);
    EXPECT_TRUE(m_channel->IsEstablished());
    EXPECT_NE(m_channel->GetRaftMember(), nullptr);
    // The established link carries a hello now and then, which keeps it from
    // ever looking silent; frames on it are still answered.
    auto nextOfType = [](CRawPeer& aPeer, uint16_t aType, int aMs) {
        auto end = Clock::now() + std::chrono::milliseconds(aMs);
        while (Clock::now() < end) {
            std::string f = aPeer.Read(100);
            if (f.size() >= 8 && Get16(f, 0) == aType) {
                return f;
            }
        }
        return std::string();
    };
    EXPECT_EQ(nextOfType(first, 6, 3000).size(), 16u) << "keep-alive hello";
    first.Send(Frame(55, {50, kPeerDid, 0, 0}));
    std::string vote = nextOfType(first, 56, 5000);
    ASSERT_EQ(vote.size(), 16u);
    EXPECT_EQ(Get32(vote, 8), 50u);
    EXPECT_EQ(Get32(vote, 12), 1u);

    // The first link falls silent (its end no longer sends): after the
    // silence limit a new link takes its place, and the old one goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(CVornPeerChannel::LINK_SILENCE_MS + 300));
    CRawPeer second;
    link(second);
    ASSERT_TRUE(WaitFor([&] { return m_sink.Count("connected") == 2; }));
    EXPECT_EQ(m_sink.Count("disconnected"), 1) << "the replaced link was taken down once";
    EXPECT_TRUE(first.WaitClosed(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_sink.Count("disconnected"), 1);
    EXPECT_TRUE(m_channel->IsEstablished());
    ASSERT_TRUE(WaitFor([&] { return m_channel->GetRaftMember() != nullptr; }));
}

std::string Hmac(const std::string& aKey, const std::string& aReceiverNonce,
                 const std::string& aSenderNonce, uint32_t aCid, uint32_t aDid) {
    std::string data = "VORNPEER" + aReceiverNonce + aSenderNonce;
    Put32(data, aCid);
    Put32(data, aDid);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), aKey.data(), static_cast<int>(aKey.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// With a cluster key the hello carries a nonce and each side proves the key
// by an HMAC over the other side's nonce; a peer without the key, with
// another key, with a proof of an earlier link or with no hello first is
// refused.
TEST_F(PeerChannelTest, ClusterKeyMustBeProvenInTheHello) {
    const std::string key = "s3cret cluster key";
    const std::string peerNonce = "0123456789abcdef";
    struct Case {
        const char* name;
        bool established;
    };
    const Case cases[] = {
        {"right key", true},
        {"plain hello", false},
        {"other key", false},
        {"proof of an old link", false},
        {"proof before the hello", false},
    };
    std::string oldNonce;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        m_listen = Listen(Ip("127.0.0.3"), port);
        ASSERT_GE(m_listen, 0);
        m_channel =
            new CVornPeerChannel(&m_sink, Ip("127.0.0.2"), 4000, kCid, kLocalDid, Ip("127.0.0.3"),
                                 port, kCid, kPeerDid, nullptr, CAWString(key.c_str()));
        m_channel->StartReconnectTimer();
        m_peer.Reset(Accept(m_listen, 5000));
        ASSERT_TRUE(m_peer.Ok());
        std::string hello = m_peer.Read(5000);
        ASSERT_EQ(hello.size(), 32u) << "the keyed hello";
        EXPECT_EQ(Get16(hello, 0), 6);
        EXPECT_EQ(Get32(hello, 8), kCid);
        EXPECT_EQ(Get32(hello, 12), kLocalDid);
        const std::string nonce = hello.substr(16);
        EXPECT_NE(nonce, oldNonce) << "a fresh nonce for every link";
        const std::string keyed = Frame(6, {kCid, kPeerDid}, peerNonce);
        const std::string name = c.name;
        if (name == "right key") {
            m_peer.Send(keyed);
            std::string proof = m_peer.Read(5000);
            ASSERT_EQ(proof.size(), 48u);
            EXPECT_EQ(proof.substr(16), Hmac(key, peerNonce, nonce, kCid, kLocalDid))
                << "the channel's proof over this side's nonce";
            m_peer.Send(Frame(6, {kCid, kPeerDid}, Hmac(key, nonce, peerNonce, kCid, kPeerDid)));
        } else if (name == "plain hello") {
            m_peer.Send(Frame(6, {kCid, kPeerDid}));
        } else if (name == "other key") {
            m_peer.Send(keyed);
            m_peer.Send(
                Frame(6, {kCid, kPeerDid}, Hmac("guess", nonce, peerNonce, kCid, kPeerDid)));
        } else if (name == "proof of an old link") {
            m_peer.Send(keyed);
            m_peer.Send(Frame(6, {kCid, kPeerDid}, Hmac(key, oldNonce, peerNonce, kCid, kPeerDid)));
        } else {
            m_peer.Send(Frame(6, {kCid, kPeerDid}, Hmac(key, nonce, peerNonce, kCid, kPeerDid)));
        }
        oldNonce = nonce;
        if (c.established) {
            ASSERT_TRUE(WaitFor([&] { return m_channel->IsEstablished(); }));
            EXPECT_EQ(m_sink.Count("connected"), 1);
        } else {
            EXPECT_TRUE(m_peer.WaitClosed(5000));
            EXPECT_FALSE(m_channel->IsEstablished());
            EXPECT_EQ(m_sink.Count("connected"), 0);
        }
        TearDown();
        m_sink.Reset();
    }
}

// Two real channels: with the same key they link; with another key, or
// with the key on one side only, they never do.
TEST(PeerKey, ChannelsLinkOnlyWithTheSameKey) {
    struct Case {
        const char* keyA;
        const char* keyB;
        bool links;
    };
    const Case cases[] = {{"k1", "k1", true},
                          {"k1", "k2", false},
                          {"k1", "", false},
                          {"", "k1", false},
                          {"", "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyA) + "/" + c.keyB);
        CRecordingSink sinkA;
        CRecordingSink sinkB;
        sinkA.m_bJoinRaft = sinkB.m_bJoinRaft = false;
        uint16_t portA = FreePort(Ip("127.0.0.2"));
        uint16_t portB = FreePort(Ip("127.0.0.3"));
        IVornPeerChannel* a = CVornPeerChannel::MakeFactory(nullptr, CAWString(c.keyA))(
            &sinkA, {Ip("127.0.0.2"), portA, kCid, 1}, {Ip("127.0.0.3"), portB, kCid, 2});
        IVornPeerChannel* b = CVornPeerChannel::MakeFactory(nullptr, CAWString(c.keyB))(
            &sinkB, {Ip("127.0.0.3"), portB, kCid, 2}, {Ip("127.0.0.2"), portA, kCid, 1});
        CVornPeerAcceptor listenB([b](const CAWInetAddr&) { return b; }, nullptr);
        ASSERT_EQ(listenB.StartListen("127.0.0.3", portB), 0);
        a->StartReconnectTimer();
        b->StartReconnectTimer();
        if (c.links) {
            EXPECT_TRUE(WaitFor([&] { return a->IsEstablished() && b->IsEstablished(); }));
        } else {
            // Several dials come and go; none is ever established.
            EXPECT_FALSE(WaitFor([&] { return a->IsEstablished() || b->IsEstablished(); }, 3000));
        }
        listenB.StopListen();
        a->Destroy();
        b->Destroy();
        AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(), [] {});
    }
}

TEST_F(PeerChannelTest, HelloWithOtherIdentifiersClosesAndStopsRedialling) {
    struct Case {
        const char* name;
        uint32_t cid, did;
    };
    const Case cases[] = {
        {"other cluster", kCid + 1, kPeerDid},
        {"other data centre", kCid, kPeerDid + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialedLink(false);
        m_peer.Send(Frame(6, {c.cid, c.did}));
        EXPECT_TRUE(m_peer.WaitClosed(5000));
        EXPECT_FALSE(m_channel->IsEstablished());
        EXPECT_TRUE(WaitFor([&] { return !m_channel->IsReconnectTimerRunning(); }));
        EXPECT_EQ(Accept(m_listen, 2500), -1) << "no redial after a refused hello";
        EXPECT_EQ(m_sink.Count("connected"), 0);
        TearDown();
    }
}

// Frames on an established link with a Raft node behind the channel: which
// are answered, handed on, or ignored.
TEST_F(PeerChannelTest, FramesOnAnEstablishedLink) {
    m_raft = MakeRaft(static_cast<int32_t>(kLocalDid));
    CRaftConsensus* raft = m_raft.get();
    // Frames before the hello are not handed on.
    uint16_t port = 0;
    m_listen = Listen(Ip("127.0.0.3"), port);
    Make(Ip("127.0.0.2"), Ip("127.0.0.3"), port);
    m_channel->StartReconnectTimer();
    m_peer.Reset(Accept(m_listen, 5000));
    ASSERT_EQ(Get16(m_peer.Read(5000), 0), 6);
    m_peer.Send(Frame(43, {1, 2}));
    m_peer.Send(Frame(55, {9, kPeerDid, 0, 0}));
    m_peer.Send(Frame(6, {kCid, kPeerDid}));
    ASSERT_EQ(Get16(m_peer.Read(5000), 0), 6);
    m_peer.SkipHellos(true);
    ASSERT_TRUE(WaitFor([&] { return m_channel->GetRaftMember() != nullptr; }));
    // Joining Raft made the node a candidate twice: two rounds of votes.
    for (int i = 0; i < 2; ++i) {
        std::string rv = m_peer.Read(5000);
        ASSERT_EQ(rv.size(), 24u);
        EXPECT_EQ(Get16(rv, 0), 55);
        EXPECT_EQ(Get32(rv, 12), kLocalDid);
    }
    EXPECT_EQ(m_sink.Count("forward"), 0);
    const uint32_t term = static_cast<uint32_t>(raft->GetCurrentTerm());
    ASSERT_GE(term, 2u);

    struct Case {
        const char* name;
        std::string frame;
        uint16_t answerType;   // 0: no answer
        const char* handedOn;  // sink event, or null
    };
    const std::string two = Entry(term + 5, 1, 0, "abc") + Entry(term + 5, 2, 0, "");
    const Case cases[] = {
        {"vote request, wrong length", Frame(55, {term + 5, kPeerDid, 0}), 0, nullptr},
        {"vote request, longer", Frame(55, {term + 5, kPeerDid, 0, 0, 0}), 0, nullptr},
        {"heartbeat: 28 bytes", Frame(57, {term + 5, 0, 0, 0, 0}), 58, nullptr},
        {"two entries", Frame(57, {term + 5, 0, 0, 0, 2}, two), 58, nullptr},
        {"head cut short", Frame(57, {term + 5, 0, 0, 0}), 0, nullptr},
        {"count beyond the frame", Frame(57, {term + 5, 0, 0, 0, 3}, two), 0, nullptr},
        {"huge count", Frame(57, {term + 5, 0, 0, 0, 0xFFFFFFFF}, two), 0, nullptr},
        {"data length beyond the frame",
         Frame(57, {term + 5, 0, 0, 0, 1}, Entry(term + 5, 1, 0, "abc", 4)), 0, nullptr},
        {"data length near 2^32",
         Frame(57, {term + 5, 0, 0, 0, 1}, Entry(term + 5, 1, 0, "abc", 0xFFFFFFFEll)), 0, nullptr},
        {"entry head cut short", Frame(57, {term + 5, 0, 0, 0, 1}, std::string(12, '\0')), 0,
         nullptr},
        {"bytes after the entries", Frame(57, {term + 5, 0, 0, 0, 1}, two), 0, nullptr},
        {"append answer, wrong length", Frame(58, {term, 1, 0}), 0, nullptr},
        {"vote answer, wrong length", Frame(56, {term, 1, 0}), 0, nullptr},
        {"announce", Frame(4, {1, 2, 0, 9, 0x7F000009, 0}), 0, "announce"},
        {"announce, wrong length", Frame(4, {1, 2, 0, 9, 0x7F000009}), 0, nullptr},
        {"group match", Frame(14, {1, 2, 1, 9, 0x7F000009, 0}), 0, "match"},
        {"withdraw", Frame(31, {0, 0x7F000009, 0}), 0, "withdraw"},
        {"withdraw, wrong length", Frame(31, {0, 0x7F000009}), 0, nullptr},
        {"forward", Frame(43, {0x00000005}, "payload"), 0, "forward"},
        {"unknown type", Frame(99, {1, 2, 3}), 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = c.handedOn ? m_sink.Count(c.handedOn) : 0;
        m_peer.Send(c.frame);
        std::string a = m_peer.Read(c.answerType ? 5000 : 150);
        if (c.answerType) {
            ASSERT_EQ(a.size(), 24u);
            EXPECT_EQ(Get16(a, 0), c.answerType);
            EXPECT_EQ(Get32(a, 8), term + 5);
            EXPECT_EQ(Get32(a, 12), 1u) << "accepted";
        } else {
            EXPECT_EQ(a, "");
        }
        if (c.handedOn) {
            ASSERT_TRUE(WaitFor([&] { return m_sink.Count(c.handedOn) == before + 1; }));
            EXPECT_EQ(m_sink.Events().back().second, c.frame) << "handed on unchanged";
        }
        EXPECT_FALSE(m_peer.Closed());
    }
    // The log holds its own copies of the two entries.
    ASSERT_EQ(raft->GetCurrentIndex(), 2);
    const RaftEntry* e = raft->GetLog().Get(1);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->dataLen, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->data), 3), "abc");
    EXPECT_EQ(raft->GetLog().Get(2)->dataLen, 0u);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);

    // A total length below the head cannot be framed: the link closes and
    // the channel dials again.
    m_peer.Send(Frame(57, {}, "", 4));
    EXPECT_TRUE(m_peer.WaitClosed(5000));
    ASSERT_TRUE(WaitFor([&] { return m_sink.Count("disconnected") == 1; }));
    EXPECT_EQ(m_channel->GetRaftMember(), nullptr);
    m_peer.Reset(Accept(m_listen, 5000));
    EXPECT_TRUE(m_peer.Ok());
}

TEST_F(PeerChannelTest, WrittenRaftFrames) {
    DialedLink(true);
    struct Case {
        const char* name;
        std::function<void()> send;
        std::string expect;
    };
    const uint8_t d1[] = {1, 2, 3, 4, 5};
    RaftEntry entries[2] = {{3, 10, 0, d1, 5}, {3, 11, 2, nullptr, 0}};
    const Case cases[] = {
        {"request vote",
         [&] {
             m_channel->SendRequestVote({4, kLocalDid, 7, 3});
         },
         Frame(55, {4, kLocalDid, 7, 3})},
        {"vote not known: -1 as 0xFFFFFFFF",
         [&] {
             m_channel->SendRequestVoteResponse({4, -1});
         },
         Frame(56, {4, 0xFFFFFFFF})},
        {"heartbeat is 28 bytes",
         [&] {
             m_channel->SendAppendEntries({4, 7, 3, 6, 0, nullptr});
         },
         Frame(57, {4, 7, 3, 6, 0})},
        {"two entries",
         [&] {
             m_channel->SendAppendEntries({4, 7, 3, 6, 2, entries});
         },
         Frame(57, {4, 7, 3, 6, 2},
               Entry(3, 10, 0, std::string("\1\2\3\4\5", 5)) + Entry(3, 11, 2, ""))},
        {"append answer",
         [&] {
             m_channel->SendAppendEntriesResponse({4, 1, 9, 1});
         },
         Frame(58, {4, 1, 9, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        EXPECT_EQ(m_peer.Read(5000), c.expect);
    }
    // Entries beyond one frame: only those that fit are carried, and the
    // count says so.
    std::vector<uint8_t> big(40000, 0xAB);
    RaftEntry large[2] = {{3, 1, 0, big.data(), 40000}, {3, 2, 0, big.data(), 40000}};
    EXPECT_EQ(m_channel->SendAppendEntries({4, 0, 0, 0, 2, large}), 0);
    std::string f = m_peer.Read(5000);
    ASSERT_EQ(f.size(), 28u + 16 + 40000);
    EXPECT_EQ(Get32(f, 24), 1u);
}

TEST_F(PeerChannelTest, UpdatePeerDropsTheLinkAndDialsTheNewPort) {
    DialedLink(true);
    uint16_t port2 = 0;
    int listen2 = Listen(Ip("127.0.0.3"), port2);
    ASSERT_GE(listen2, 0);
    m_channel->UpdatePeer(port2, kCid, kPeerDid + 1);
    EXPECT_TRUE(m_peer.WaitClosed(5000));
    ASSERT_TRUE(WaitFor([&] { return m_sink.Count("disconnected") == 1; }));
    IVornPeerChannel::Info info;
    m_channel->GetPeerInfo(info);
    EXPECT_EQ(info.port, port2);
    EXPECT_EQ(info.dataCenterId, kPeerDid + 1);
    CRawPeer again(Accept(listen2, 5000));
    ASSERT_TRUE(again.Ok()) << "the new port is dialled";
    EXPECT_EQ(Get16(again.Read(5000), 0), 6);
    again.Send(Frame(6, {kCid, kPeerDid + 1}));
    EXPECT_EQ(Get16(again.Read(5000), 0), 6);
    EXPECT_TRUE(WaitFor([&] { return m_channel->IsEstablished(); }));
    ::close(listen2);
}

// Whole frames are always consumed, so only a stream that cannot be framed
// fills the receive bound; the session then reports the overflow.
TEST_F(PeerChannelTest, ReceiveOverflowClosesAndRedials) {
    DialedLink(true);
    CVornPeerChannel* channel = m_channel;
    AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(),
                   [channel] { channel->OnRcvBufferOverFlow(0x100001); });
    EXPECT_TRUE(m_peer.WaitClosed(5000));
    ASSERT_TRUE(WaitFor([&] { return m_sink.Count("disconnected") == 1; }));
    m_peer.Reset(Accept(m_listen, 5000));
    EXPECT_TRUE(m_peer.Ok()) << "the channel dials again after an overflow";
}

TEST_F(PeerChannelTest, DestroyAnnouncesItselfOnceAndStopsEverything) {
    DialedLink(true);
    m_channel->Destroy();
    m_channel = nullptr;
    EXPECT_EQ(m_sink.Count("destroyed"), 1);
    EXPECT_TRUE(m_peer.WaitClosed(5000));
    EXPECT_EQ(Accept(m_listen, 2500), -1);
    EXPECT_EQ(m_sink.Count("disconnected"), 0);
}

// Two channels in one process, each the other's peer, each with its own
// Raft node driven by this thread: one leader, and the other follows it.
TEST(PeerRaft, TwoNodesElectOneLeaderOverRealLinks) {
    RaftPtr raftA = MakeRaft(1);
    RaftPtr raftB = MakeRaft(2);
    CRecordingSink sinkA;
    CRecordingSink sinkB;
    auto makeA = CVornPeerChannel::MakeFactory(raftA.get());
    auto makeB = CVornPeerChannel::MakeFactory(raftB.get());
    uint16_t portA = FreePort(Ip("127.0.0.2"));
    uint16_t portB = FreePort(Ip("127.0.0.3"));
    IVornPeerChannel* a =
        makeA(&sinkA, {Ip("127.0.0.2"), portA, kCid, 1}, {Ip("127.0.0.3"), portB, kCid, 2});
    IVornPeerChannel* b =
        makeB(&sinkB, {Ip("127.0.0.3"), portB, kCid, 2}, {Ip("127.0.0.2"), portA, kCid, 1});
    EXPECT_EQ(sinkA.Count("created"), 1);
    CVornPeerAcceptor listenB([b](const CAWInetAddr&) { return b; }, nullptr);
    ASSERT_EQ(listenB.StartListen("127.0.0.3", portB), 0);
    a->StartReconnectTimer();
    b->StartReconnectTimer();
    ASSERT_TRUE(WaitFor([&] { return a->IsEstablished() && b->IsEstablished(); }));

    auto leaders = [&] {
        return (raftA->GetRole() == RAFT_ROLE_LEADER ? 1 : 0) +
               (raftB->GetRole() == RAFT_ROLE_LEADER ? 1 : 0);
    };
    auto end = Clock::now() + std::chrono::seconds(20);
    while (leaders() != 1 && Clock::now() < end) {
        raftA->Periodic(100);
        raftB->Periodic(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(leaders(), 1);
    CRaftConsensus* leader = raftA->GetRole() == RAFT_ROLE_LEADER ? raftA.get() : raftB.get();
    CRaftConsensus* follower = leader == raftA.get() ? raftB.get() : raftA.get();
    // Heartbeats keep it so and carry the leader's term.
    for (int i = 0; i < 20; ++i) {
        raftA->Periodic(100);
        raftB->Periodic(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(leaders(), 1);
    EXPECT_EQ(leader->GetRole(), RAFT_ROLE_LEADER);
    EXPECT_TRUE(WaitFor([&] { return follower->GetCurrentTerm() == leader->GetCurrentTerm(); }));
    ASSERT_NE(follower->GetCurrentLeader(), nullptr);

    listenB.StopListen();
    a->Destroy();
    b->Destroy();
    AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(), [] {});
    EXPECT_EQ(raftA->MemberCount(), 1);
    EXPECT_EQ(raftB->MemberCount(), 1);
}

}  // namespace
