// The framed TCP session: frames split and joined at every byte boundary,
// connect results, overflow of the receive bound, many short connections.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netweave/AWConnectionManager.h"
#include "netweave/AWTCPSessionBase.h"
#include "loopback_helpers.h"

namespace {

// Frames: a 4-byte big-endian length, then that many bytes.
std::string Frame(const std::string& aBody) {
    // The length goes in network order. For example, "alpha" gives the bytes 0,0,0,5 followed by
    // alpha, 9 bytes in all.
    uint32_t n = htonl(static_cast<uint32_t>(aBody.size()));
    return std::string(reinterpret_cast<const char*>(&n), 4) + aBody;
}

// HandleMessage returns how many bytes it used, and returns 0 while no whole frame is buffered.
// The split-frame tests rely on those bytes being offered again with the ones that arrive later.
// The atomics and m_Lock let the test thread read what the session records.
class CSession : public CAWTCPSessionBase {
public:
    size_t HandleMessage(const char* aData, size_t aLength) override {
        ++m_nCalls;
        // Fewer than 4 bytes: the length itself is not known yet.
        if (aLength < 4) {
            return 0;
        }
        uint32_t n;
        std::memcpy(&n, aData, 4);
        n = ntohl(n);
        // For example, a header of 5 with only 7 bytes buffered needs 9, so nothing is taken yet.
        if (aLength < 4 + n) {
            return 0;
        }
        // Frames() copies the list from the test thread, so both sides hold m_Lock.
        std::lock_guard<std::mutex> g(m_Lock);
        m_Frames.emplace_back(aData + 4, n);
        if (m_bEcho) {
            // The echo sends the whole frame back, header included, so the peer's session can
            // parse it the same way.
            SendMessage(aData, 4 + n);
        }
        // Only this frame is used up. Any bytes after it stay buffered for the next call.
        return 4 + n;
    }
    void OnPeerDisconnect(long aReason) override {
        m_nPeerReason = aReason;
        ++m_nPeerDisconnects;
    }
    void OnConnected(long aResult) override {
        m_nConnectResult = aResult;
        ++m_nConnected;
    }
    void OnRcvBufferOverFlow(unsigned int aSize) override { m_nOverflow = aSize; }

    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Frames;
    }

    std::mutex m_Lock;
    std::vector<std::string> m_Frames;
    bool m_bEcho = false;
    std::atomic<int> m_nCalls{0};
    std::atomic<int> m_nPeerDisconnects{0};
    std::atomic<long> m_nPeerReason{-1};
    std::atomic<int> m_nConnected{0};
    std::atomic<long> m_nConnectResult{-1};
    std::atomic<unsigned> m_nOverflow{0};
};

// Accepts connections into echoing sessions.
class CServer : public IAWAcceptorConnectorSink {
public:
    // Failed indications and null transports are ignored. A session is kept only if it accepted
    // the transport, but m_nAccepted counts every indication that had one.
    void OnConnectIndication(long aReason, IAWTransport* aTrpt, IAWAcceptorConnectorId*) override {
        if (aReason != AW_OK || !aTrpt) {
            return;
        }
        CAWAutoPtr<CSession> s(new CSession);
        s->m_bEcho = m_bEcho;
        CAWAutoPtr<IAWTransport> t(aTrpt);
        if (s->SetTransportHandle(t) == AW_OK) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Sessions.push_back(s);
        }
        ++m_nAccepted;
    }
    // The list is swapped out under the lock, and the sessions are closed after it is released, so
    // Close runs without holding m_Lock.
    void CloseAll() {
        std::vector<CAWAutoPtr<CSession>> all;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            all.swap(m_Sessions);
        }
        for (auto& s : all) {
            s->Close(AW_OK);
        }
    }
    // Returns an empty pointer until session i has been accepted, so tests poll with Get() until
    // it is non-null.
    CAWAutoPtr<CSession> At(size_t i) {
        std::lock_guard<std::mutex> g(m_Lock);
        return i < m_Sessions.size() ? m_Sessions[i] : CAWAutoPtr<CSession>();
    }
    std::mutex m_Lock;
    std::vector<CAWAutoPtr<CSession>> m_Sessions;
    std::atomic<int> m_nAccepted{0};
    bool m_bEcho = true;
};

// Listens on a free loopback port; each test checks rv before using it. The destructor stops
// listening before closing the sessions, so no session can be accepted after CloseAll has emptied
// the list.
struct CListening {
    CListening() {
        port = FreePort();
        CAWConnectionManager::Instance()->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor);
        rv = acceptor->StartListen(&server, CAWInetAddr("127.0.0.1", port));
    }
    ~CListening() {
        acceptor->StopListen(AW_OK);
        server.CloseAll();
    }
    CServer server;
    CAWAutoPtr<IAWAcceptor> acceptor;
    unsigned short port;
    AwResult rv;
};

// A plain blocking client socket that bypasses the session class. The 10 s receive timeout keeps a
// read from hanging. No-delay makes small writes leave at once, so a cut stream reaches the server
// as separate sends. Returns -1, with the socket closed, when the connect fails.
int RawConnect(unsigned short aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof(one));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The stream is 9 + 4 + 304 = 317 bytes, so cuts run from 1 to 316. Each cut adds three frames,
// giving expected = 948. The sleep lets the first part be read before the rest arrives.
TEST(TcpSession, FramesSplitAtEveryByteBoundaryArriveWhole) {
    CListening l;
    ASSERT_EQ(l.rv, AW_OK);
    l.server.m_bEcho = false;
    int fd = RawConnect(l.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return l.server.At(0).Get() != nullptr; }));
    CAWAutoPtr<CSession> s = l.server.At(0);

    // Three frames joined in one stream, cut in two at every position.
    std::string stream = Frame("alpha") + Frame("") + Frame(std::string(300, 'z'));
    size_t expected = 0;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        ASSERT_EQ(::send(fd, stream.data(), cut, 0), static_cast<ssize_t>(cut));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(::send(fd, stream.data() + cut, stream.size() - cut, 0),
                  static_cast<ssize_t>(stream.size() - cut));
        expected += 3;
    }
    ASSERT_TRUE(WaitFor([&] { return s->Frames().size() == expected; }));
    std::vector<std::string> frames = s->Frames();
    for (size_t i = 0; i < frames.size(); i += 3) {
        ASSERT_EQ(frames[i], "alpha");
        ASSERT_EQ(frames[i + 1], "");
        ASSERT_EQ(frames[i + 2], std::string(300, 'z'));
    }
    // A byte at a time.
    for (char c : Frame("bytes")) {
        ASSERT_EQ(::send(fd, &c, 1, 0), 1);
    }
    ASSERT_TRUE(WaitFor([&] { return s->Frames().size() == expected + 1; }));
    EXPECT_EQ(s->Frames().back(), "bytes");

    ::close(fd);
    // Once the peer closes, the session reports one disconnect and refuses to send with
    // AW_ERROR_NOT_INITIALIZED.
    ASSERT_TRUE(WaitFor([&] { return s->m_nPeerDisconnects.load() == 1; }));
    EXPECT_FALSE(s->IsConnected());
    EXPECT_EQ(s->SendMessage("x", 1), AW_ERROR_NOT_INITIALIZED);
}

// Connect only starts the dial; the result arrives through OnConnected. The server echoes each
// frame, so the client collects the 101 echoes in the order they were sent.
TEST(TcpSession, ConnectEchoAndLocalAddress) {
    CListening l;
    ASSERT_EQ(l.rv, AW_OK);
    CAWAutoPtr<CSession> c(new CSession);
    ASSERT_EQ(c->Connect(CAWInetAddr("127.0.0.1", l.port)), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return c->m_nConnected.load() == 1; }));
    EXPECT_EQ(c->m_nConnectResult.load(), AW_OK);
    EXPECT_EQ(std::string(c->GetLocalAddr().GetHostAddr()), "127.0.0.1");
    EXPECT_EQ(c->GetPeerAddr().GetPort(), l.port);
    for (int i = 0; i < 100; ++i) {
        std::string f = Frame("n" + std::to_string(i));
        ASSERT_EQ(c->SendMessage(f.data(), f.size()), AW_OK);
    }
    // The literal is split so that \x05 does not swallow the following 'b' as another hex digit.
    // The block holds the header 0,0,0,5 and then "block", 9 bytes.
    CAWMessageBlock block(9,
                          "\0\0\0\x05"
                          "block",
                          0, 9);
    ASSERT_EQ(c->SendMessage(block), AW_OK);
    EXPECT_EQ(block.GetChainedLength(), 9u);  // the caller's block is left as it was
    ASSERT_TRUE(WaitFor([&] { return c->Frames().size() == 101; }));
    std::vector<std::string> frames = c->Frames();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(frames[i], "n" + std::to_string(i));
    }
    EXPECT_EQ(frames[100], "block");
    c->Close(AW_OK);
    EXPECT_FALSE(c->IsConnected());
    ASSERT_TRUE(WaitFor([&] {
        CAWAutoPtr<CSession> s = l.server.At(0);
        return s.Get() && s->m_nPeerDisconnects.load() == 1;
    }));
    // The client closed its own connection, so only the server side sees a peer disconnect.
    EXPECT_EQ(c->m_nPeerDisconnects.load(), 0);
}

// Nothing listens on the port, yet Connect still returns AW_OK; the refusal arrives as a non-OK
// result in OnConnected. The same session then dials a listener, and the callback count goes to 2.
TEST(TcpSession, RefusedConnectIsReportedThroughOnConnected) {
    CAWAutoPtr<CSession> c(new CSession);
    ASSERT_EQ(c->Connect(CAWInetAddr("127.0.0.1", FreePort())), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return c->m_nConnected.load() == 1; }));
    EXPECT_NE(c->m_nConnectResult.load(), AW_OK);
    EXPECT_FALSE(c->IsConnected());
    // It may dial again after a failure.
    CListening l;
    ASSERT_EQ(c->Connect(CAWInetAddr("127.0.0.1", l.port)), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return c->m_nConnected.load() == 2; }));
    EXPECT_EQ(c->m_nConnectResult.load(), AW_OK);
    c->Close(AW_OK);
}

// The header announces twice the bound, so HandleMessage never sees a whole frame and keeps
// returning 0. The buffered bytes grow past RCV_BUFFER_MAX until the session reports the overflow
// and drops the connection.
TEST(TcpSession, MoreThanTheReceiveBoundEndsTheConnectionWithOverflow) {
    CListening l;
    ASSERT_EQ(l.rv, AW_OK);
    int fd = RawConnect(l.port);
    ASSERT_TRUE(WaitFor([&] { return l.server.At(0).Get() != nullptr; }));
    CAWAutoPtr<CSession> s = l.server.At(0);
    // Another peer of the same server, with data of its own under way.
    CAWAutoPtr<CSession> other(new CSession);
    ASSERT_EQ(other->Connect(CAWInetAddr("127.0.0.1", l.port)), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return other->m_nConnected.load() == 1; }));
    for (int i = 0; i < 20; ++i) {
        std::string f = Frame("o" + std::to_string(i));
        ASSERT_EQ(other->SendMessage(f.data(), f.size()), AW_OK);
    }
    // A frame header that announces more than the bound; the body follows.
    uint32_t big = htonl(2 * CAWTCPSessionBase::RCV_BUFFER_MAX);
    ASSERT_EQ(::send(fd, &big, 4, 0), 4);
    std::string chunk(65536, 'b');
    // MSG_NOSIGNAL keeps a write to a connection the server has already closed from raising
    // SIGPIPE.
    for (size_t sent = 0; sent < 2 * CAWTCPSessionBase::RCV_BUFFER_MAX; sent += chunk.size()) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
            break;  // the session closed while we wrote
        }
    }
    ASSERT_TRUE(WaitFor([&] { return s->m_nOverflow.load() != 0; }));
    EXPECT_GT(s->m_nOverflow.load(), static_cast<unsigned>(CAWTCPSessionBase::RCV_BUFFER_MAX));
    EXPECT_FALSE(s->IsConnected());
    EXPECT_TRUE(s->Frames().empty());
    ::close(fd);
    // The other peer lost nothing and its connection goes on.
    ASSERT_TRUE(WaitFor([&] { return other->Frames().size() == 20; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(other->Frames()[i], "o" + std::to_string(i));
    }
    EXPECT_TRUE(other->IsConnected());
    other->Close(AW_OK);
}

// The peer is a raw socket that never reads, so queued data piles up behind the session. Each
// message is 65540 bytes, with a sequence number in the first 4 body bytes and a fill letter
// cycling a..z. The loop stops at 1000 messages or at the first refusal.
TEST(TcpSession, SendsBeyondWhatThePeerReadsKeepOrderUpToTheBound) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t alen = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    CAWAutoPtr<CSession> c(new CSession);
    ASSERT_EQ(c->Connect(CAWInetAddr("127.0.0.1", ntohs(a.sin_port))), AW_OK);
    // The dial can complete in the listen backlog, so accepting after Connect works.
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return c->m_nConnected.load() == 1; }));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    // The peer reads nothing: messages are taken whole until the bound, then
    // refused whole.
    const size_t body = 65536;
    uint32_t accepted = 0;
    AwResult rv = AW_OK;
    while (accepted < 1000) {
        // For example, accepted 27 fills the body with 'b'.
        std::string b(body, static_cast<char>('a' + accepted % 26));
        uint32_t seq = htonl(accepted);
        // The sequence number overwrites the first 4 letters, so the fill is checked on the last
        // byte, frame[body + 3].
        std::memcpy(&b[0], &seq, 4);
        std::string f = Frame(b);
        rv = c->SendMessage(f.data(), f.size());
        if (rv != AW_OK) {
            break;
        }
        ++accepted;
    }
    // Refused whole: a message that does not fit returns AW_ERROR_WOULD_BLOCK, and the accepted
    // ones together reach at least SND_BUFFER_MAX.
    ASSERT_EQ(rv, AW_ERROR_WOULD_BLOCK);
    EXPECT_GE(accepted * (body + 4), static_cast<size_t>(CAWTCPSessionBase::SND_BUFFER_MAX));

    // Everything taken arrives, whole and in order, and nothing else.
    std::vector<char> frame(body + 4);
    for (uint32_t i = 0; i < accepted; ++i) {
        size_t got = 0;
        while (got < frame.size()) {
            ssize_t n = ::recv(fd, frame.data() + got, frame.size() - got, 0);
            ASSERT_GT(n, 0) << "frame " << i;
            got += static_cast<size_t>(n);
        }
        uint32_t len;
        uint32_t seq;
        std::memcpy(&len, frame.data(), 4);
        std::memcpy(&seq, frame.data() + 4, 4);
        ASSERT_EQ(ntohl(len), body);
        ASSERT_EQ(ntohl(seq), i);
        ASSERT_EQ(frame[body + 3], static_cast<char>('a' + i % 26));
    }
    // Room again: the next message goes out.
    std::string last = Frame("last");
    // Room comes back only as the queued data drains into the socket the loop above emptied, so
    // the send is retried until it is accepted.
    ASSERT_TRUE(WaitFor([&] { return c->SendMessage(last.data(), last.size()) == AW_OK; }));
    // 8 bytes: the 4-byte header of Frame("last") and its 4-byte body.
    char tail[8];
    size_t got = 0;
    while (got < sizeof(tail)) {
        ssize_t n = ::recv(fd, tail + got, sizeof(tail) - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(tail + 4, 4), "last");
    c->Close(AW_OK);
    ::close(fd);
}

// Each of 1000 clients connects, waits for its echo and closes. The test then waits until the
// server has seen all 1000 disconnects, closes its sessions, and expects the count of open
// descriptors to fall back to at most its starting value.
TEST(TcpSession, ThousandShortConnectionsLeaveNoDescriptor) {
    CListening l;
    ASSERT_EQ(l.rv, AW_OK);
    int before = CountOpenFds();
    for (int i = 0; i < 1000; ++i) {
        CAWAutoPtr<CSession> c(new CSession);
        ASSERT_EQ(c->Connect(CAWInetAddr("127.0.0.1", l.port)), AW_OK);
        ASSERT_TRUE(WaitFor([&] { return c->m_nConnected.load() == 1; }));
        ASSERT_EQ(c->m_nConnectResult.load(), AW_OK);
        std::string f = Frame("ping");
        c->SendMessage(f.data(), f.size());
        ASSERT_TRUE(WaitFor([&] { return c->Frames().size() == 1; }));
        c->Close(AW_OK);
    }
    ASSERT_TRUE(WaitFor([&] {
        // The acceptor's callback appends to m_Sessions, so the list is read under the server's
        // lock.
        std::lock_guard<std::mutex> g(l.server.m_Lock);
        size_t gone = 0;
        for (auto& s : l.server.m_Sessions) {
            gone += s->m_nPeerDisconnects.load();
        }
        return gone == 1000;
    }));
    l.server.CloseAll();
    EXPECT_TRUE(WaitFor([&] { return CountOpenFds() <= before; }));
}

}  // namespace
