/*
 * Tests the CIOCPServer proactor made by CreateIOCP: sinks derived from EchoSink get accept,
 * receive, send and disconnect callbacks on worker threads and echo data by allocating a socket
 * context, filling its buffer and posting it with PostSend. The IocpTest fixture creates the
 * server in SetUp, opens it on an ephemeral loopback port through Open, and destroys it in
 * TearDown; Connect makes a blocking client socket with ten-second timeouts. Callbacks run
 * asynchronously after the clients' own calls return, so the sinks count bytes and calls in
 * atomics and tests poll them with WaitFor. Further cases cover short sends, a blocked callback,
 * dropping a client, posted events, timers and refusals.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWIOCPServer.h"
#include "nimbbase/AWThreadManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks the predicate every 2 ms until it holds or aMs milliseconds pass, ten seconds by default;
// returns false on timeout so the caller's assertion fails instead of the test hanging.
template <class Pred>
bool WaitFor(Pred aPred, int aMs = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(aMs);
    while (!aPred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Echoes everything, the first data (with the accept) included, and keeps
// account of every byte and callback.
class EchoSink : public IAWIOCPProactorSink {
public:
    // Must be set before the server is opened, since Echo dereferences it from the first callback
    // on.
    CIOCPServer* m_pServer = nullptr;
    std::atomic<int> accepts{0}, disconnects{0}, sends{0};
    std::atomic<long> received{0}, sent{0};
    // Counts receives whose socket did not have SO_KEEPALIVE set to 1, so a zero shows every
    // accepted socket got keep-alive turned on.
    std::atomic<int> keepaliveOff{0};
    std::atomic<bool> echo{true};
    std::mutex lock;
    // Ids of the threads that ran callbacks; more than one shows the work spread over several
    // workers.
    std::set<unsigned long> threads;

    void Note() {
        std::lock_guard<std::mutex> g(lock);
        threads.insert(CAWThreadManager::GetThreadSelfId());
    }
    // Each echo takes a fresh context from the server, copies the received bytes into its buffer
    // and sets iov_len to their count before posting; the bytes come from a context buffer of the
    // same type.
    void Echo(AW_HANDLE aSocket, const char* aData, unsigned long aLen) {
        if (!echo) {
            return;
        }
        CIOCPSocketContext* ctx = m_pServer->AllocateSocketContext();
        ASSERT_NE(nullptr, ctx);
        ctx->m_Socket = aSocket;
        memcpy(ctx->m_Buffer, aData, aLen);
        ctx->m_WsaBuf.iov_len = aLen;
        EXPECT_EQ(AW_OK, m_pServer->PostSend(ctx));
    }
    void OnAccept(CIOCPSocketContext* aCtx) override {
        Note();
        ++accepts;
        EXPECT_EQ(IOCP_OP_ACCEPT, aCtx->m_nOperation);
        // The accept comes with the client's first data, so its bytes are counted and echoed like
        // a receive; a client that never sends is never accepted (see the silent-client test).
        EXPECT_GT(aCtx->m_nByteCount, 0u);
        EXPECT_EQ(AF_INET, aCtx->m_PeerAddr.sin_family);
        received += static_cast<long>(aCtx->m_nByteCount);
        Echo(aCtx->m_Socket, aCtx->m_Buffer, aCtx->m_nByteCount);
    }
    void OnReceive(CIOCPSocketContext* aCtx) override {
        Note();
        int ka = 0;
        socklen_t len = sizeof(ka);
        if (getsockopt(aCtx->m_Socket, SOL_SOCKET, SO_KEEPALIVE, &ka, &len) != 0 || ka != 1) {
            ++keepaliveOff;
        }
        // For a receive the byte count is in m_Overlapped.m_nBytes, not in m_nByteCount as for the
        // accept.
        received += static_cast<long>(aCtx->m_Overlapped.m_nBytes);
        Echo(aCtx->m_Socket, aCtx->m_Buffer, aCtx->m_Overlapped.m_nBytes);
    }
    void OnSend(CIOCPSocketContext* aCtx, unsigned long aBytes) override {
        // OnSend reports each posted context once with its full length, even when the write had to
        // be split (see the flood test).
        EXPECT_EQ(aCtx->m_nExpectedLen, aBytes);
        ++sends;
        sent += static_cast<long>(aBytes);
    }
    void OnDisconnect(CIOCPSocketContext* aCtx) override {
        // By the time OnDisconnect runs, the context's socket has already been set to
        // AW_INVALID_HANDLE.
        EXPECT_EQ(AW_INVALID_HANDLE, aCtx->m_Socket);
        ++disconnects;
    }
};

class IocpTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pProactor = CreateIOCP();
        ASSERT_NE(nullptr, m_pProactor);
        // The downcast reaches members only CIOCPServer has, such as AllocateSocketContext and
        // GetAddr.
        m_pServer = static_cast<CIOCPServer*>(m_pProactor);
        m_Sink.m_pServer = m_pServer;
    }
    void TearDown() override { DestroyIOCP(m_pProactor); }
    void Open() {
        ASSERT_EQ(AW_OK, m_pProactor->Open(&m_Sink, CAWInetAddr("127.0.0.1", 0)));
        // Port 0 asks for any free port; GetAddr reports the one actually bound, which Connect
        // uses.
        ASSERT_NE(0, m_pServer->GetAddr().GetPort());
    }
    int Connect() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        // With these timeouts a lost echo makes ReadExactly fail after ten seconds rather than
        // block forever.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const CAWInetAddr& a = m_pServer->GetAddr();
        EXPECT_EQ(0, ::connect(fd, a.GetPtr(), a.GetSize()));
        return fd;
    }

    IAWIOCPProactor* m_pProactor = nullptr;
    CIOCPServer* m_pServer = nullptr;
    EchoSink m_Sink;
};

// Loops because a stream recv may return fewer bytes than asked; returns false on end of stream,
// error or timeout.
bool ReadExactly(int aFd, char* aBuf, size_t aLen) {
    size_t got = 0;
    while (got < aLen) {
        ssize_t n = ::recv(aFd, aBuf + got, aLen - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

TEST(IocpFactory, DestroyNullAndOpenErrors) {
    DestroyIOCP(nullptr);
    IAWIOCPProactor* p = CreateIOCP();
    ASSERT_NE(nullptr, p);
    EchoSink sink;
    // Timers are refused with AW_ERROR_NOT_INITIALIZED before Open; an IPv6 address and a null
    // sink are refused, and a second Open on a running server gets AW_ERROR_ALREADY_INITIALIZED.
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, p->ScheduleTimer(nullptr, nullptr, CAWTimeValue(1), 1));
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, p->CancelTimer(nullptr));
    EXPECT_EQ(AW_ERROR_FAILURE, p->Open(&sink, CAWInetAddr("::1", 0)));
    EXPECT_EQ(AW_ERROR_FAILURE, p->Open(nullptr, CAWInetAddr("127.0.0.1", 0)));
    ASSERT_EQ(AW_OK, p->Open(&sink, CAWInetAddr("127.0.0.1", 0)));
    EXPECT_EQ(AW_ERROR_ALREADY_INITIALIZED, p->Open(&sink, CAWInetAddr("127.0.0.1", 0)));
    // A port in use fails the start and leaves nothing running.
    IAWIOCPProactor* q = CreateIOCP();
    EXPECT_EQ(AW_ERROR_FAILURE, q->Open(&sink, static_cast<CIOCPServer*>(p)->GetAddr()));
    // Binding p's port fails, and the failed server has started no workers.
    EXPECT_EQ(0u, static_cast<CIOCPServer*>(q)->GetWorkerCount());
    DestroyIOCP(q);
    EXPECT_EQ(AW_OK, p->Close());
    // After Close the same object can be opened again.
    EXPECT_EQ(AW_OK, p->Open(&sink, CAWInetAddr("127.0.0.1", 0)));
    DestroyIOCP(p);
}

// A hundred clients, each sending a stream of odd-sized messages; every byte
// comes back in order, and the server's accounting of received, sent and
// reported bytes matches what the clients sent.
TEST_F(IocpTest, EchoHundredClientsAllBytesAccounted) {
    Open();
    EXPECT_EQ(0u, m_pServer->GetUsedContextCount());
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // The server runs two workers per online core plus two: with 4 cores, 10 workers.
    EXPECT_EQ(static_cast<size_t>(2 * cores + 2), m_pServer->GetWorkerCount());

    const int kClients = 100;
    const int kMessages = 20;
    std::atomic<long> clientSent{0}, clientOk{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            int fd = Connect();
            bool ok = true;
            for (int m = 0; m < kMessages && ok; ++m) {
                // Lengths run from 1 to 20000 bytes and vary by client and message: client 1,
                // message 1 gives (131 + 977) % 20000 + 1 = 1109.
                size_t len = 1 + static_cast<size_t>((c * 131 + m * 977) % 20000);
                std::string out(len, '\0');
                for (size_t i = 0; i < len; ++i) {
                    // The pattern depends on client, message and offset, so a byte sent to the
                    // wrong client or out of order fails the comparison.
                    out[i] = static_cast<char>((c + m + i) & 0xFF);
                }
                ok = ::send(fd, out.data(), len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
                clientSent += static_cast<long>(len);
                std::string in(len, '\0');
                ok = ok && ReadExactly(fd, &in[0], len) && in == out;
            }
            if (ok) {
                ++clientOk;
            }
            ::close(fd);
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(kClients, clientOk.load());
    // Disconnects are seen asynchronously after the clients close, so the counters are compared
    // only once all hundred have been reported.
    ASSERT_TRUE(WaitFor([&] { return m_Sink.disconnects.load() == kClients; }));
    EXPECT_EQ(kClients, m_Sink.accepts.load());
    EXPECT_EQ(clientSent.load(), m_Sink.received.load());
    EXPECT_EQ(clientSent.load(), m_Sink.sent.load());
    EXPECT_EQ(0, m_Sink.keepaliveOff.load());
    {
        std::lock_guard<std::mutex> g(m_Sink.lock);
        EXPECT_GT(m_Sink.threads.size(), 1u);
    }
    // Everything given back; nothing kept per departed client.
    EXPECT_TRUE(WaitFor([&] { return m_pServer->GetUsedContextCount() == 0; }));
}

TEST_F(IocpTest, SilentClientIsNeverReportedAndContextsAreReused) {
    Open();
    int silent = Connect();
    // A connected client that sends nothing holds one context while pending; closing it returns
    // the context and reports neither an accept nor a disconnect.
    ASSERT_TRUE(WaitFor([&] { return m_pServer->GetUsedContextCount() == 1; }));
    ::close(silent);
    ASSERT_TRUE(WaitFor([&] { return m_pServer->GetUsedContextCount() == 0; }));
    EXPECT_EQ(0, m_Sink.accepts.load());
    EXPECT_EQ(0, m_Sink.disconnects.load());

    for (int round = 0; round < 3; ++round) {
        int fd = Connect();
        char buf[3];
        ASSERT_EQ(3, ::send(fd, "abc", 3, MSG_NOSIGNAL));
        ASSERT_TRUE(ReadExactly(fd, buf, 3));
        ::close(fd);
        // Waiting for each disconnect before the next round makes every round run on contexts
        // given back by the previous one.
        ASSERT_TRUE(WaitFor([&] { return m_Sink.disconnects.load() == round + 1; }));
    }
    EXPECT_EQ(3, m_Sink.accepts.load());
}

// A sink that queues far more than the socket can take: short writes keep
// their unsent bytes, and the client reads the whole stream in order.
class FloodSink : public EchoSink {
public:
    // Three hundred full buffers are queued at once from the accept, far more than the socket
    // takes.
    static constexpr int kChunks = 300;
    void OnAccept(CIOCPSocketContext* aCtx) override {
        ++accepts;
        // A small send buffer makes the writes come up short early.
        int small = 16384;
        // With small send and client receive buffers the socket fills early, so queued writes must
        // wait and resume where they stopped.
        setsockopt(aCtx->m_Socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        for (int i = 0; i < kChunks; ++i) {
            CIOCPSocketContext* ctx = m_pServer->AllocateSocketContext();
            ctx->m_Socket = aCtx->m_Socket;
            for (int j = 0; j < IOCP_BUFFER_SIZE; ++j) {
                ctx->m_Buffer[j] = static_cast<char>((i * 7 + j) & 0xFF);
            }
            ctx->m_WsaBuf.iov_len = IOCP_BUFFER_SIZE;
            EXPECT_EQ(AW_OK, m_pServer->PostSend(ctx));
        }
    }
};

TEST(IocpSend, ShortSendsKeepUnsentBytes) {
    CIOCPServer* server = static_cast<CIOCPServer*>(CreateIOCP());
    FloodSink sink;
    sink.m_pServer = server;
    ASSERT_EQ(AW_OK, server->Open(&sink, CAWInetAddr("127.0.0.1", 0)));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ASSERT_EQ(0, ::connect(fd, server->GetAddr().GetPtr(), server->GetAddr().GetSize()));
    // One byte makes the server accept the client and run the flood from OnAccept.
    ASSERT_EQ(1, ::send(fd, "x", 1, MSG_NOSIGNAL));
    // Let the server hit a full socket before anything is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Fewer than all OnSend calls after 200 ms of not reading shows the writes are waiting, not
    // finished.
    EXPECT_LT(sink.sends.load(), FloodSink::kChunks);
    std::vector<char> buf(IOCP_BUFFER_SIZE);
    bool inOrder = true;
    for (int i = 0; i < FloodSink::kChunks && inOrder; ++i) {
        ASSERT_TRUE(ReadExactly(fd, buf.data(), buf.size())) << "chunk " << i;
        for (int j = 0; j < IOCP_BUFFER_SIZE; ++j) {
            if (buf[j] != static_cast<char>((i * 7 + j) & 0xFF)) {
                inOrder = false;
                break;
            }
        }
    }
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(WaitFor([&] { return sink.sends.load() == FloodSink::kChunks; }));
    // The bytes reported sent equal 300 full buffers: nothing lost or sent twice.
    EXPECT_EQ(static_cast<long>(FloodSink::kChunks) * IOCP_BUFFER_SIZE, sink.sent.load());
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return sink.disconnects.load() == 1; }));
    DestroyIOCP(server);
}

// One client's OnReceive blocks; other clients are still served meanwhile.
class BlockingSink : public EchoSink {
public:
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> blocked{0};
    void OnReceive(CIOCPSocketContext* aCtx) override {
        // A first byte of 'B' holds this worker for up to ten seconds, until the test sets
        // release.
        if (aCtx->m_Buffer[0] == 'B') {
            ++blocked;
            std::unique_lock<std::mutex> g(m);
            cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
        }
        EchoSink::OnReceive(aCtx);
    }
};

TEST(IocpConcurrency, BlockedReceiveDoesNotStallOthers) {
    CIOCPServer* server = static_cast<CIOCPServer*>(CreateIOCP());
    BlockingSink sink;
    sink.m_pServer = server;
    ASSERT_EQ(AW_OK, server->Open(&sink, CAWInetAddr("127.0.0.1", 0)));
    auto connect = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        EXPECT_EQ(0, ::connect(fd, server->GetAddr().GetPtr(), server->GetAddr().GetSize()));
        return fd;
    };
    int a = connect(), b = connect();
    char buf[8];
    ASSERT_EQ(1, ::send(a, "a", 1, MSG_NOSIGNAL));
    ASSERT_TRUE(ReadExactly(a, buf, 1));
    ASSERT_EQ(1, ::send(a, "B", 1, MSG_NOSIGNAL));
    ASSERT_TRUE(WaitFor([&] { return sink.blocked.load() == 1; }));
    // While one worker is held by a's 'B', b gets two full round trips from other workers; only
    // after release is a's 'B' echoed.
    ASSERT_EQ(2, ::send(b, "hi", 2, MSG_NOSIGNAL));
    ASSERT_TRUE(ReadExactly(b, buf, 2));
    EXPECT_EQ(0, memcmp(buf, "hi", 2));
    ASSERT_EQ(2, ::send(b, "yo", 2, MSG_NOSIGNAL));
    ASSERT_TRUE(ReadExactly(b, buf, 2));
    {
        std::lock_guard<std::mutex> g(sink.m);
        sink.release = true;
    }
    sink.cv.notify_all();
    ASSERT_TRUE(ReadExactly(a, buf, 1));
    EXPECT_EQ('B', buf[0]);
    ::close(a);
    ::close(b);
    EXPECT_TRUE(WaitFor([&] { return sink.disconnects.load() == 2; }));
    DestroyIOCP(server);
}

// The sink drops a client on a word: the client sees a reset and the sink
// hears of it once.
class DropSink : public EchoSink {
public:
    std::atomic<CIOCPSocketContext*> last{nullptr};
    void OnReceive(CIOCPSocketContext* aCtx) override {
        last = aCtx;
        if (memcmp(aCtx->m_Buffer, "bye", 3) == 0) {
            EXPECT_EQ(AW_OK, m_pServer->DisconnectClient(aCtx));
            // A second DisconnectClient on the same context still returns AW_OK, and the sink
            // hears of the disconnect only once.
            EXPECT_EQ(AW_OK, m_pServer->DisconnectClient(aCtx));
            return;
        }
        EchoSink::OnReceive(aCtx);
    }
};

TEST(IocpDisconnect, SinkDropsClientWithReset) {
    CIOCPServer* server = static_cast<CIOCPServer*>(CreateIOCP());
    DropSink sink;
    sink.m_pServer = server;
    ASSERT_EQ(AW_OK, server->Open(&sink, CAWInetAddr("127.0.0.1", 0)));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ASSERT_EQ(0, ::connect(fd, server->GetAddr().GetPtr(), server->GetAddr().GetSize()));
    char buf[8];
    ASSERT_EQ(2, ::send(fd, "hi", 2, MSG_NOSIGNAL));
    ASSERT_TRUE(ReadExactly(fd, buf, 2));
    ASSERT_EQ(3, ::send(fd, "bye", 3, MSG_NOSIGNAL));
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // The client sees ECONNRESET instead of an orderly end of stream with 0.
    EXPECT_EQ(-1, n);
    EXPECT_EQ(ECONNRESET, errno);
    EXPECT_TRUE(WaitFor([&] { return sink.disconnects.load() == 1; }));
    // The pause gives a late second OnDisconnect time to show up before the count is checked
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, sink.disconnects.load());
    ::close(fd);

    // Dropped from another thread while no worker serves the client.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ASSERT_EQ(0, ::connect(fd, server->GetAddr().GetPtr(), server->GetAddr().GetSize()));
    ASSERT_EQ(2, ::send(fd, "hi", 2, MSG_NOSIGNAL));
    ASSERT_TRUE(ReadExactly(fd, buf, 2));
    ASSERT_EQ(2, ::send(fd, "ho", 2, MSG_NOSIGNAL));
    ASSERT_TRUE(ReadExactly(fd, buf, 2));
    ASSERT_NE(nullptr, sink.last.load());
    // This time the drop comes from the test thread, while no callback is running for the client.
    EXPECT_EQ(AW_OK, server->DisconnectClient(sink.last.load()));
    n = ::recv(fd, buf, sizeof(buf), 0);
    EXPECT_EQ(-1, n);
    EXPECT_EQ(ECONNRESET, errno);
    EXPECT_TRUE(WaitFor([&] { return sink.disconnects.load() == 2; }));
    ::close(fd);
    DestroyIOCP(server);
}

// Event that records the thread running it, bumps the run count and returns a chosen result, so
// SendEvent's return value can be checked.
class CountingEvent : public IAWEvent {
public:
    CountingEvent(std::atomic<int>& aRuns, std::set<unsigned long>* aThreads, std::mutex* aLock,
                  long aResult = 0)
        : m_Runs(aRuns), m_pThreads(aThreads), m_pLock(aLock), m_Result(aResult) {}
    long OnEventFire() override {
        if (m_pThreads) {
            std::lock_guard<std::mutex> g(*m_pLock);
            m_pThreads->insert(CAWThreadManager::GetThreadSelfId());
        }
        ++m_Runs;
        return m_Result;
    }

private:
    std::atomic<int>& m_Runs;
    std::set<unsigned long>* m_pThreads;
    std::mutex* m_pLock;
    long m_Result;
};

TEST_F(IocpTest, EventsRunOnWorkers) {
    Open();
    std::atomic<int> runs{0};
    std::set<unsigned long> threads;
    std::mutex lock;
    const int kEvents = 1000;
    for (int i = 0; i < kEvents; ++i) {
        // Each event is allocated here and the test keeps no pointer to it after posting.
        ASSERT_EQ(AW_OK, m_pProactor->PostEvent(new CountingEvent(runs, &threads, &lock)));
    }
    ASSERT_TRUE(WaitFor([&] { return runs.load() == kEvents; }));
    // Posting may wake fewer workers than there are events, never more.
    EXPECT_LE(m_pServer->GetWakeupCount(), static_cast<unsigned long>(kEvents));
    {
        std::lock_guard<std::mutex> g(lock);
        // None of the posted events ran on the posting thread.
        EXPECT_EQ(0u, threads.count(CAWThreadManager::GetThreadSelfId()));
    }
    // SendEvent runs the event before returning and passes its OnEventFire result back, so the
    // count rises by one at once.
    EXPECT_EQ(AW_ERROR_NOT_FOUND, m_pProactor->SendEvent(new CountingEvent(runs, nullptr, nullptr,
                                                                           AW_ERROR_NOT_FOUND)));
    EXPECT_EQ(kEvents + 1, runs.load());

    // A worker cannot close its own server: that would wait for itself.
    struct CloseFromWorker : IAWEvent {
        IAWIOCPProactor* p;
        long OnEventFire() override { return p->Close(); }
    };
    CloseFromWorker* ev = new CloseFromWorker;
    ev->p = m_pProactor;
    EXPECT_EQ(AW_ERROR_FAILURE, m_pProactor->SendEvent(ev));

    // Nor destroy it: that would free the server under its running workers.
    // The refusal leaves the server serving; the fixture destroys it from
    // the test's own thread.
    struct DestroyFromWorker : IAWEvent {
        IAWIOCPProactor* p;
        long OnEventFire() override { return DestroyIOCP(p); }
    };
    DestroyFromWorker* destroy = new DestroyFromWorker;
    destroy->p = m_pProactor;
    EXPECT_EQ(AW_ERROR_FAILURE, m_pProactor->SendEvent(destroy));
    // After both refusals the server still runs events and echoes data.
    EXPECT_EQ(AW_OK, m_pProactor->SendEvent(new CountingEvent(runs, nullptr, nullptr)));
    int fd = Connect();
    char buf[4];
    ASSERT_EQ(3, ::send(fd, "abc", 3, MSG_NOSIGNAL));
    ASSERT_TRUE(ReadExactly(fd, buf, 3));
    EXPECT_EQ(0, memcmp(buf, "abc", 3));
    ::close(fd);
}

// Starting and stopping a server writes nothing to standard output: its
// life-cycle lines (one per worker) go to the trace.
TEST(IocpFactory, StartAndStopPrintNothing) {
    // Everything written to standard output from here until GetCapturedStdout is held for the
    // comparison at the end.
    testing::internal::CaptureStdout();
    IAWIOCPProactor* p = CreateIOCP();
    ASSERT_NE(nullptr, p);
    EchoSink sink;
    EXPECT_EQ(AW_OK, p->Open(&sink, CAWInetAddr("127.0.0.1", 0)));
    EXPECT_GT(static_cast<CIOCPServer*>(p)->GetWorkerCount(), 0u);
    EXPECT_EQ(AW_OK, DestroyIOCP(p));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

class TimerProbe : public IAWTimerHandler {
public:
    std::atomic<int> fired{0};
    std::atomic<unsigned long> thread{0};
    void OnTimeout(const CAWTimeValue&, void* aArg) override {
        // aArg is the pointer given as the second argument to ScheduleTimer.
        EXPECT_EQ(this, aArg);
        thread = CAWThreadManager::GetThreadSelfId();
        ++fired;
    }
};

TEST_F(IocpTest, TimersFireOnWorkers) {
    Open();
    TimerProbe once, periodic;
    auto start = Clock::now();
    // The last argument 1 fires the timer once; 0 repeats it until cancelled, as the counts below
    // show.
    ASSERT_EQ(AW_OK, m_pProactor->ScheduleTimer(&once, &once, CAWTimeValue(0, 50000), 1));
    ASSERT_EQ(AW_OK, m_pProactor->ScheduleTimer(&periodic, &periodic, CAWTimeValue(0, 20000), 0));
    ASSERT_TRUE(WaitFor([&] { return once.fired.load() == 1; }, 5000));
    // 45 ms leaves a few milliseconds of slack below the 50 ms interval.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_NE(0ul, once.thread.load());
    EXPECT_NE(CAWThreadManager::GetThreadSelfId(), once.thread.load());
    ASSERT_TRUE(WaitFor([&] { return periodic.fired.load() >= 3; }, 5000));
    EXPECT_EQ(AW_OK, m_pProactor->CancelTimer(&periodic));
    int seen = periodic.fired.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One more firing after cancel is allowed, since it may already have been running on a worker.
    EXPECT_LE(periodic.fired.load(), seen + 1);
    EXPECT_EQ(AW_ERROR_NOT_FOUND, m_pProactor->CancelTimer(&periodic));
    EXPECT_EQ(1, once.fired.load());
}

TEST_F(IocpTest, SendToUnknownSocketIsRefused) {
    Open();
    CIOCPSocketContext* ctx = m_pServer->AllocateSocketContext();
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(1u, m_pServer->GetUsedContextCount());
    // The server never accepted this socket, so PostSend refuses it and takes the context back,
    // bringing the count to zero.
    ctx->m_Socket = 12345;
    ctx->m_WsaBuf.iov_len = 4;
    EXPECT_EQ(AW_ERROR_NOT_FOUND, m_pServer->PostSend(ctx));
    EXPECT_EQ(0u, m_pServer->GetUsedContextCount());
    EXPECT_EQ(AW_ERROR_FAILURE, m_pServer->AttachSocket(AW_INVALID_HANDLE));
}

}  // namespace
