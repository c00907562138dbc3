#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWReactor.h"
#include "nimbbase/AWSocket.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

namespace {

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    CAWSocketTcp sock;
    CAWInetAddr addr;
    Listener() {
        // Open(1) turns on address reuse (the option test below reads SO_REUSEADDR as 1 after it);
        // port 0 lets the kernel choose.
        EXPECT_EQ(0, sock.Open(1, CAWInetAddr("127.0.0.1", 0)));
        EXPECT_EQ(0, ::listen(sock.GetHandle(), 16));
        // Reads back the port the kernel chose, which clients connect to.
        EXPECT_EQ(0, sock.GetLocalAddr(addr));
    }
    // Connects aClient and returns the accepted handle, adopted by aServer.
    void Connect(CAWSocketTcp& aClient, CAWSocketTcp& aServer) {
        // A blocking connect completes against the listen backlog before accept is called, so one
        // thread can do both.
        ASSERT_EQ(0, aClient.Open(0));
        ASSERT_EQ(0, ::connect(aClient.GetHandle(), addr.GetPtr(), addr.GetSize()));
        int fd = ::accept(sock.GetHandle(), nullptr, nullptr);
        ASSERT_GE(fd, 0);
        // aServer adopts the accepted descriptor as its handle.
        aServer.SetHandle(fd);
    }
};

// True only if the descriptor becomes readable within aMs. End of stream also counts as readable,
// which the close tests rely on.
bool Readable(int aFd, int aMs = 2000) {
    pollfd p{aFd, POLLIN, 0};
    return ::poll(&p, 1, aMs) == 1;
}

TEST(Socket, CloseWithoutSocketAndTwice) {
    CAWSocketTcp s;
    // Close on a socket that was never opened returns 0, as does a repeated Close.
    EXPECT_EQ(0, s.Close());
    EXPECT_EQ(0, s.Close());
    ASSERT_EQ(0, s.Open(0));
    EXPECT_NE(AW_INVALID_HANDLE, s.GetHandle());
    EXPECT_EQ(0, s.Close());
    EXPECT_EQ(AW_INVALID_HANDLE, s.GetHandle());
    EXPECT_EQ(0, s.Close());
}

TEST(Socket, OpenIsCloseOnExecAndNonBlockingToggles) {
    CAWSocketTcp s;
    ASSERT_EQ(0, s.Open(1));
    EXPECT_TRUE(::fcntl(s.GetHandle(), F_GETFD) & FD_CLOEXEC);
    int reuse = 0;
    int len = sizeof(reuse);
    ASSERT_EQ(0, s.GetOption(SOL_SOCKET, SO_REUSEADDR, &reuse, &len));
    EXPECT_EQ(1, reuse);

    // Enable and Disable with 0 set and clear O_NONBLOCK. Other values return -1 and leave errno
    // alone, which the 1234 sentinel checks.
    EXPECT_EQ(0, s.Enable(0));
    EXPECT_TRUE(::fcntl(s.GetHandle(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, s.Disable(0));
    EXPECT_FALSE(::fcntl(s.GetHandle(), F_GETFL) & O_NONBLOCK);
    errno = 1234;
    EXPECT_EQ(-1, s.Enable(1));
    EXPECT_EQ(-1, s.Disable(7));
    EXPECT_EQ(1234, errno);

    int pending = -1;
    // FIONREAD through Control; only the ioctl's success is checked, not the count.
    EXPECT_EQ(0, s.Control(FIONREAD, &pending));
}

TEST(Socket, BindInUseFailsWithErrnoAndNoSocket) {
    Listener l;
    CAWSocketTcp second;
    // Binding the listener's own address fails; errno stays EADDRINUSE and the failed Open leaves
    // no handle.
    EXPECT_EQ(-1, second.Open(0, l.addr));
    EXPECT_EQ(EADDRINUSE, errno);
    EXPECT_EQ(AW_INVALID_HANDLE, second.GetHandle());
}

TEST(Socket, LocalAndRemoteAddress) {
    Listener l;
    EXPECT_EQ(AF_INET, l.addr.GetType());
    // 16 is the size of an IPv4 sockaddr_in.
    EXPECT_EQ(16, l.addr.GetSize());
    EXPECT_NE(0, l.addr.GetPort());
    EXPECT_STREQ("127.0.0.1", l.addr.GetIpDisplayName().c_str());

    CAWSocketTcp client, server;
    l.Connect(client, server);
    CAWInetAddr peer, local;
    ASSERT_EQ(0, server.GetRemoteAddr(peer));
    ASSERT_EQ(0, client.GetLocalAddr(local));
    // The server's peer is the client's local address, and the client's peer is the listener's
    // address.
    EXPECT_TRUE(peer == local);
    CAWInetAddr remote;
    ASSERT_EQ(0, client.GetRemoteAddr(remote));
    EXPECT_TRUE(remote == l.addr);
}

TEST(Socket, GracefulCloseDeliversDataThenEnd) {
    Listener l;
    CAWSocketTcp client, server;
    l.Connect(client, server);
    ASSERT_EQ(5, client.Send("hello", 5));
    // Close(0) is graceful: the buffered bytes still arrive, then Recv returns 0 for end of
    // stream.
    EXPECT_EQ(0, client.Close(0));
    char buf[16];
    ASSERT_TRUE(Readable(server.GetHandle()));
    EXPECT_EQ(5, server.Recv(buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
    ASSERT_TRUE(Readable(server.GetHandle()));
    EXPECT_EQ(0, server.Recv(buf, sizeof(buf)));
}

TEST(Socket, HalfCloseEachDirection) {
    Listener l;
    CAWSocketTcp client, server;
    l.Connect(client, server);
    // CloseWriter shuts down only sending, so the server reads end of stream but can still send
    // back.
    EXPECT_EQ(0, client.CloseWriter());
    char buf[8];
    ASSERT_TRUE(Readable(server.GetHandle()));
    EXPECT_EQ(0, server.Recv(buf, sizeof(buf)));
    // The other direction still carries data.
    ASSERT_EQ(2, server.Send("ok", 2));
    ASSERT_TRUE(Readable(client.GetHandle()));
    EXPECT_EQ(2, client.Recv(buf, sizeof(buf)));
    EXPECT_EQ(0, client.CloseReader());
    CAWSocketTcp none;
    // On a socket that was never opened, CloseReader fails with EBADF.
    EXPECT_EQ(-1, none.CloseReader());
    EXPECT_EQ(EBADF, errno);
}

// A send to a peer that has gone answers EPIPE instead of raising SIGPIPE,
// which would end this test program.
TEST(Socket, SendToClosedPeerGivesEpipe) {
    Listener l;
    CAWSocketTcp client, server;
    l.Connect(client, server);
    server.Close(1);
    std::string chunk(4096, 'x');
    int rv = 0;
    // Early sends can still succeed into the local buffer before the peer's reset arrives. Up to
    // 200 tries, 1 ms apart, are made until one fails.
    for (int i = 0; i < 200 && rv >= 0; ++i) {
        rv = client.Send(chunk.data(), chunk.size());
        if (rv >= 0) {
            usleep(1000);
        }
    }
    EXPECT_EQ(-1, rv);
    // ECONNRESET is accepted as well, since the kernel may report the reset instead of EPIPE.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(Socket, VectorSendAndReceive) {
    Listener l;
    CAWSocketTcp client, server;
    l.Connect(client, server);
    char a[] = "abc", b[] = "defgh";
    iovec out[2] = {{a, 3}, {b, 5}};
    // SendV writes both buffers in one call, 3 + 5 = 8 bytes.
    ASSERT_EQ(8, client.SendV(out, 2));
    char x[4] = {}, y[4] = {};
    iovec in[2] = {{x, 4}, {y, 4}};
    ASSERT_TRUE(Readable(server.GetHandle()));
    int got = 0;
    // TCP may split the 8 bytes across reads, so each pass resumes where the last stopped. While
    // got < 4, both vectors are passed with the first one shortened; after that, only the rest of
    // y. Example: got 3 gives x+3 (1 byte) and y (4); got 6 gives y+2 (2 bytes).
    while (got < 8) {
        iovec rest[2] = {in[0], in[1]};
        if (got < 4) {
            rest[0].iov_base = x + got;
            rest[0].iov_len = 4 - got;
            int n = server.RecvV(rest, 2);
            ASSERT_GT(n, 0);
            got += n;
        } else {
            rest[1].iov_base = y + (got - 4);
            rest[1].iov_len = 8 - got;
            int n = server.RecvV(&rest[1], 1);
            ASSERT_GT(n, 0);
            got += n;
        }
    }
    // The stream fills the two 4-byte buffers in order, as abcd and efgh.
    EXPECT_EQ(0, memcmp(x, "abcd", 4));
    EXPECT_EQ(0, memcmp(y, "efgh", 4));
}

TEST(Socket, UdpSendAndReceiveWithSender) {
    CAWSocketUdp a, b;
    ASSERT_EQ(0, a.Open(CAWInetAddr("127.0.0.1", 0)));
    ASSERT_EQ(0, b.Open(CAWInetAddr("127.0.0.1", 0)));
    EXPECT_TRUE(::fcntl(a.GetHandle(), F_GETFD) & FD_CLOEXEC);
    CAWInetAddr aAddr, bAddr;
    ASSERT_EQ(0, a.GetLocalAddr(aAddr));
    ASSERT_EQ(0, b.GetLocalAddr(bAddr));
    ASSERT_EQ(4, a.SendTo("ping", 4, bAddr));
    char x[] = "po", y[] = "ng";
    iovec v[2] = {{x, 2}, {y, 2}};
    // SendVTo sends the two 2-byte vectors as one 4-byte datagram.
    ASSERT_EQ(4, a.SendVTo(v, 2, bAddr));

    char buf[16];
    // The sender's family and length come from what arrived, whatever the
    // caller's address held before.
    CAWInetAddr from(AF_INET6);
    ASSERT_TRUE(Readable(b.GetHandle()));
    ASSERT_EQ(4, b.RecvFrom(buf, sizeof(buf), from));
    EXPECT_EQ(0, memcmp(buf, "ping", 4));
    EXPECT_EQ(AF_INET, from.GetType());
    EXPECT_EQ(16, from.GetSize());
    EXPECT_TRUE(from == aAddr);
    ASSERT_TRUE(Readable(b.GetHandle()));
    ASSERT_EQ(4, b.RecvFrom(buf, sizeof(buf), from));
    EXPECT_EQ(0, memcmp(buf, "pong", 4));

    CAWSocketUdp c;
    // A second UDP bind to b's address is refused, with no handle left open.
    EXPECT_EQ(-1, c.Open(bAddr));
    EXPECT_EQ(EADDRINUSE, errno);
    EXPECT_EQ(AW_INVALID_HANDLE, c.GetHandle());
}

TEST(Socket, LoopbackPair) {
    AW_HANDLE pair[2] = {123, 456};
    // The 1000000 asked for is expected to come back as 65535 on both ends, judging by the doubled
    // values read below.
    ASSERT_EQ(AW_OK, CreateLoopbackSocketPair(pair, 1000000));
    ASSERT_NE(AW_INVALID_HANDLE, pair[0]);
    ASSERT_NE(AW_INVALID_HANDLE, pair[1]);
    int rcv = 0, snd = 0;
    socklen_t len = sizeof(rcv);
    ASSERT_EQ(0, ::getsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &rcv, &len));
    ASSERT_EQ(0, ::getsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &snd, &len));
    // Linux reports twice the size set (its bookkeeping share).
    EXPECT_EQ(2 * 65535, rcv);
    EXPECT_EQ(2 * 65535, snd);
    EXPECT_TRUE(::fcntl(pair[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pair[1], F_GETFD) & FD_CLOEXEC);
    // An all-ones 8-byte marker shows a full 64-bit word arrives intact; MSG_NOSIGNAL keeps a send
    // to a closed peer from raising SIGPIPE.
    const uint64_t marker = ~0ull;
    ASSERT_EQ(8, ::send(pair[1], &marker, 8, MSG_NOSIGNAL));
    uint64_t got = 0;
    ASSERT_TRUE(Readable(pair[0]));
    ASSERT_EQ(8, ::recv(pair[0], &got, 8, 0));
    EXPECT_EQ(marker, got);
    ::close(pair[0]);
    ::close(pair[1]);
}

// ---------------------------------------------------------------------------
// A TCP echo server of socket handlers on an asynchronous-select reactor
// thread, served to a hundred clients at once.

class EchoServer;

// One accepted client. Bytes read are queued in m_Pending and sent back by Flush; EchoServer
// allocates it with new, and it deletes itself in OnClose.
class EchoConnection : public IAWEventHandler {
public:
    EchoConnection(EchoServer* aServer, IAWReactor* aReactor, AW_HANDLE aFd)
        : m_pServer(aServer), m_pReactor(aReactor) {
        m_Sock.SetHandle(aFd);
    }
    AW_HANDLE GetHandle() const override { return m_Sock.GetHandle(); }
    int OnInput(AW_HANDLE) override;
    int OnOutput(AW_HANDLE) override { return Flush(); }
    int OnClose(AW_HANDLE, MASK) override;

    CAWSocketTcp m_Sock;

private:
    // Sends until the queue is empty or the socket would block. On EAGAIN it registers for write
    // as well, so OnOutput resumes the flush. Once the queue is empty it goes back to read only.
    // Any other send error returns -1, which OnInput passes on to end the connection.
    int Flush() {
        while (!m_Pending.empty()) {
            int n = m_Sock.Send(m_Pending.data(), m_Pending.size());
            if (n < 0) {
                if (errno == EAGAIN) {
                    // Wait for room; the rest stays queued.
                    m_pReactor->RegisterHandler(this, READ_MASK | WRITE_MASK);
                    return 0;
                }
                return -1;
            }
            // A partial send removes only the bytes that went out.
            m_Pending.erase(0, static_cast<size_t>(n));
        }
        m_pReactor->RegisterHandler(this, READ_MASK);
        return 0;
    }

    EchoServer* m_pServer;
    IAWReactor* m_pReactor;
    std::string m_Pending;
};

class EchoServer : public IAWEventHandler {
public:
    // The listener is non-blocking so OnInput can accept in a loop until accept4 finds nothing
    // pending.
    explicit EchoServer(IAWReactor* aReactor) : m_pReactor(aReactor) {
        EXPECT_EQ(0, m_Listen.Open(1, CAWInetAddr("127.0.0.1", 0)));
        EXPECT_EQ(0, ::listen(m_Listen.GetHandle(), 128));
        EXPECT_EQ(0, m_Listen.Enable(0));
        EXPECT_EQ(0, m_Listen.GetLocalAddr(m_Addr));
    }
    // Connections still registered when the server is destroyed are deleted here; closed ones have
    // already left m_Live through Forget.
    ~EchoServer() override {
        for (EchoConnection* c : m_Live) {
            delete c;
        }
    }
    AW_HANDLE GetHandle() const override { return m_Listen.GetHandle(); }
    int OnInput(AW_HANDLE) override {
        // Accepts every pending connection per input event; any accept4 failure, including EAGAIN
        // when none remain, ends the loop with 0.
        for (;;) {
            int fd =
                ::accept4(m_Listen.GetHandle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return 0;
            }
            EchoConnection* c = new EchoConnection(this, m_pReactor, fd);
            {
                std::lock_guard<std::mutex> g(m_Lock);
                m_Live.insert(c);
            }
            ++accepted;
            // Records the accepting thread; the test expects exactly one thread, and not the
            // test's own. Only OnInput inserts into m_Threads.
            m_Threads.insert(CAWThreadManager::GetThreadSelfId());
            EXPECT_EQ(AW_OK, m_pReactor->RegisterHandler(c, READ_MASK));
        }
    }
    // Called from OnClose just before the connection deletes itself, so m_Live never holds a freed
    // pointer.
    void Forget(EchoConnection* aConn) {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Live.erase(aConn);
        }
        ++closed;
    }

    IAWReactor* m_pReactor;
    CAWSocketTcp m_Listen;
    CAWInetAddr m_Addr;
    // m_Lock guards m_Live where it changes, in OnInput and Forget.
    std::mutex m_Lock;
    std::set<EchoConnection*> m_Live;
    std::set<unsigned long> m_Threads;
    // Atomic because the reactor thread updates these while the test thread reads them.
    std::atomic<int> accepted{0}, closed{0};
    std::atomic<long> echoed{0};
};

int EchoConnection::OnInput(AW_HANDLE) {
    char buf[8192];
    for (;;) {
        // Reads until Recv would block. Data is counted, queued and flushed at once. A return of 0
        // (peer closed) or a hard error gives -1, after which the test expects OnClose to be
        // called.
        int n = m_Sock.Recv(buf, sizeof(buf));
        if (n > 0) {
            m_pServer->echoed += n;
            m_Pending.append(buf, static_cast<size_t>(n));
            if (Flush() != 0) {
                return -1;
            }
            continue;
        }
        if (n == 0) {
            return -1;
        }
        return errno == EAGAIN ? 0 : -1;
    }
}

int EchoConnection::OnClose(AW_HANDLE, MASK) {
    // Forget runs before delete because it uses this as the key in m_Live.
    m_pServer->Forget(this);
    delete this;
    return 0;
}

// Wraps a callable as a reactor event, so the registration calls in the test run on the reactor
// thread.
class FunctionEvent : public IAWEvent {
public:
    explicit FunctionEvent(std::function<long()> aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override { return m_Fn(); }

private:
    std::function<long()> m_Fn;
};

TEST(SocketReactor, EchoHundredClientsThroughAsyncSelectReactor) {
    IAWReactor* reactor = CAWThreadManager::CreateNetworkReactor();
    ASSERT_NE(nullptr, reactor);
    CAWThread* thread = nullptr;
    CAWThreadManager* tm = CAWThreadManager::Instance();
    ASSERT_EQ(AW_OK, tm->CreateReactorThread(tm->GetAndIncreamUserType(), reactor, thread));
    EchoServer server(reactor);
    // Registering the listener is posted as an event so it happens on the reactor thread, where
    // the handler callbacks also run.
    ASSERT_EQ(AW_OK, reactor->SendEvent(new FunctionEvent([&] {
        return static_cast<long>(reactor->RegisterHandler(&server, IAWEventHandler::ACCEPT_MASK));
    })));

    const int kClients = 100;
    const int kMessages = 20;
    std::atomic<int> ok{0};
    std::atomic<long> sent{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            CAWSocketTcp s;
            if (s.Open(0) != 0) {
                return;
            }
            // A 10 s receive timeout makes a stalled echo end the client thread instead of hanging
            // the test.
            timeval tv{10, 0};
            s.SetOption(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (::connect(s.GetHandle(), server.m_Addr.GetPtr(), server.m_Addr.GetSize()) != 0) {
                return;
            }
            for (int m = 0; m < kMessages; ++m) {
                // Lengths vary by client and message from 1 to 30000 bytes. Example: client 1,
                // message 1 gives (37 + 1013) % 30000 = 1050, plus 1 is 1051.
                size_t len = 1 + static_cast<size_t>((c * 37 + m * 1013) % 30000);
                std::string out(len, '\0');
                for (size_t i = 0; i < len; ++i) {
                    // The byte pattern depends on client, message and position, so bytes from
                    // another connection or message would not compare equal.
                    out[i] = static_cast<char>((c * 3 + m + i) & 0xFF);
                }
                if (s.Send(out.data(), len) != static_cast<int>(len)) {
                    return;
                }
                sent += static_cast<long>(len);
                std::string in(len, '\0');
                size_t got = 0;
                while (got < len) {
                    int n = s.Recv(&in[got], len - got);
                    if (n <= 0) {
                        return;
                    }
                    got += static_cast<size_t>(n);
                }
                if (in != out) {
                    return;
                }
            }
            ++ok;
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(kClients, ok.load());
    EXPECT_EQ(kClients, server.accepted.load());
    // Closes reach the server asynchronously after the clients exit, so this waits up to 10 s
    // (1000 × 10 ms).
    for (int i = 0; i < 1000 && server.closed.load() < kClients; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(kClients, server.closed.load());
    EXPECT_EQ(sent.load(), server.echoed.load());
    EXPECT_EQ(1u, server.m_Threads.size());
    // The accepts ran on the reactor thread, not on this one.
    EXPECT_EQ(0u, server.m_Threads.count(CAWThreadManager::GetThreadSelfId()));

    // The handler is removed on the reactor thread before the thread stops and the stack-allocated
    // server goes out of scope.
    ASSERT_EQ(AW_OK, reactor->SendEvent(new FunctionEvent([&] {
        return static_cast<long>(reactor->RemoveHandler(&server, IAWEventHandler::ALL_EVENTS_MASK));
    })));
    // The thread is stopped and joined before Destory is called on it.
    thread->Stop();
    thread->Join();
    thread->Destory(0);
}

}  // namespace
