// Echo throughput over 127.0.0.1: the completion-port style server, an echo
// server of socket handlers on an asynchronous-select reactor thread, and a
// plain Boost.Asio echo server as the reference, measured in one run with
// the same client driver.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWIOCPServer.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWSocket.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

namespace {

// Number of client sockets each driver opens; Ok() demands that every one of them connected, and
// main prints it in the summary header.
const int kConnections = 32;

// Blocking clients: each turn writes one message on every connection, then
// reads every echo back.
class EchoDriver {
public:
    // Both buffers hold exactly one message of aSize bytes, so Turn reads back exactly as much as
    // it sent on each connection. A connect that fails is closed and skipped, so m_Fds can end up
    // shorter than kConnections; callers check Ok() before using the driver.
    EchoDriver(const sockaddr_in& aAddr, size_t aSize) : m_Out(aSize, 'e'), m_In(aSize, 0) {
        for (int i = 0; i < kConnections; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Without TCP_NODELAY, Nagle's algorithm could hold back the small 64-byte messages
            // while the client waits for their echo, and the test would time delays instead of
            // throughput.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // The 10 s receive timeout makes a stalled server end in recv returning -1, which Turn
            // reports as a failure, instead of blocking forever.
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&aAddr), sizeof(aAddr)) != 0) {
                ::close(fd);
                continue;
            }
            m_Fds.push_back(fd);
        }
    }
    // Closes only the sockets that connected; failed ones were already closed in the constructor.
    ~EchoDriver() {
        for (int fd : m_Fds) {
            ::close(fd);
        }
    }
    bool Ok() const { return m_Fds.size() == static_cast<size_t>(kConnections); }
    // Bytes echoed, or -1 when a connection failed.
    long Turn() {
        // All messages are sent before any echo is read, so every server has kConnections messages
        // in flight at once. A short send counts as a failure because the driver never retries the
        // remainder.
        for (int fd : m_Fds) {
            if (::send(fd, m_Out.data(), m_Out.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(m_Out.size())) {
                return -1;
            }
        }
        // TCP may split an echo into pieces, for example 16384 bytes arriving as 4096 + 12288, so
        // each connection is read until its whole message is back.
        for (int fd : m_Fds) {
            size_t got = 0;
            while (got < m_In.size()) {
                ssize_t n = ::recv(fd, &m_In[got], m_In.size() - got, 0);
                if (n <= 0) {
                    return -1;
                }
                got += static_cast<size_t>(n);
            }
        }
        // Counts one direction only: with 32 connections and 4096-byte messages, a turn reports 32
        // * 4096 = 131072 bytes.
        return static_cast<long>(m_Fds.size() * m_Out.size());
    }

private:
    std::vector<int> m_Fds;
    std::string m_Out, m_In;
};

// Guards g_BytesPerSecond. Its keys have the form "name/size", such as "iocp/4096", and main reads
// them after every benchmark has finished.
std::mutex g_ResultLock;
std::map<std::string, double> g_BytesPerSecond;

// Runs the driver for as many turns as the framework asks, with the message size taken from
// range(0), and also times the whole loop itself so that main can compare rates across servers.
void Drive(benchmark::State& aState, const char* aName, const sockaddr_in& aAddr) {
    EchoDriver driver(aAddr, static_cast<size_t>(aState.range(0)));
    if (!driver.Ok()) {
        aState.SkipWithError("connect failed");
        return;
    }
    long bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : aState) {
        long n = driver.Turn();
        if (n < 0) {
            aState.SkipWithError("echo failed");
            return;
        }
        bytes += n;
    }
    // secs covers every turn of this call; the division below is skipped when it is zero.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    aState.SetBytesProcessed(bytes);
    std::lock_guard<std::mutex> g(g_ResultLock);
    // Plain assignment, so if the framework calls this function again for the same size, the last
    // call's rate replaces the earlier one.
    g_BytesPerSecond[std::string(aName) + "/" + std::to_string(aState.range(0))] =
        secs > 0 ? static_cast<double>(bytes) / secs : 0;
}

// --- the completion-port style server --------------------------------------

class IocpEcho : public IAWIOCPProactorSink {
public:
    // Has to be set before Open, because the callbacks use it to allocate a context for each
    // reply.
    CIOCPServer* m_pServer = nullptr;
    // Copies the received bytes into a newly allocated context and posts it as a send on the same
    // socket. If no context can be allocated, the data is dropped, and that client's recv later
    // times out.
    void Echo(AW_HANDLE aSocket, const char* aData, unsigned long aLen) {
        CIOCPSocketContext* ctx = m_pServer->AllocateSocketContext();
        if (ctx == nullptr) {
            return;
        }
        ctx->m_Socket = aSocket;
        memcpy(ctx->m_Buffer, aData, aLen);
        ctx->m_WsaBuf.iov_len = aLen;
        m_pServer->PostSend(ctx);
    }
    // Data that arrived together with the accept is counted by m_nByteCount and is echoed straight
    // away.
    void OnAccept(CIOCPSocketContext* aCtx) override {
        Echo(aCtx->m_Socket, aCtx->m_Buffer, aCtx->m_nByteCount);
    }
    // For an ordinary receive, the byte count comes from the overlapped record rather than from
    // m_nByteCount.
    void OnReceive(CIOCPSocketContext* aCtx) override {
        Echo(aCtx->m_Socket, aCtx->m_Buffer, aCtx->m_Overlapped.m_nBytes);
    }
    // The sends complete on their own and no per-connection state is kept, so there is nothing to
    // do here.
    void OnSend(CIOCPSocketContext*, unsigned long) override {}
    void OnDisconnect(CIOCPSocketContext*) override {}
};

void BM_EchoIOCPServer(benchmark::State& aState) {
    IocpEcho sink;
    // The server is created through the factory and released with DestroyIOCP on both exit paths.
    CIOCPServer* server = static_cast<CIOCPServer*>(CreateIOCP());
    sink.m_pServer = server;
    // Port 0 lets the system pick a free port; GetAddr later returns the port actually bound.
    if (server->Open(&sink, CAWInetAddr("127.0.0.1", 0)) != AW_OK) {
        aState.SkipWithError("open failed");
        DestroyIOCP(server);
        return;
    }
    Drive(aState, "iocp", *reinterpret_cast<const sockaddr_in*>(server->GetAddr().GetPtr()));
    DestroyIOCP(server);
}

// --- socket handlers on a reactor thread -------------------------------------

class ReactorEcho;

// One object per accepted socket. Data not yet sent waits in m_Pending, and the registration
// switches between READ_MASK and READ_MASK | WRITE_MASK depending on whether output is blocked.
class ReactorConn : public IAWEventHandler {
public:
    ReactorConn(ReactorEcho* aServer, IAWReactor* aReactor, AW_HANDLE aFd)
        : m_pServer(aServer), m_pReactor(aReactor) {
        m_Sock.SetHandle(aFd);
    }
    AW_HANDLE GetHandle() const override { return m_Sock.GetHandle(); }
    int OnInput(AW_HANDLE) override;
    // Called once the socket becomes writable after a Send returned EAGAIN; it carries on from
    // m_nSent.
    int OnOutput(AW_HANDLE) override { return Flush(); }
    int OnClose(AW_HANDLE, MASK) override;

    CAWSocketTcp m_Sock;

private:
    // Sends from m_nSent until the buffer is empty. For example, with 16384 bytes pending, a send
    // of 10000 followed by EAGAIN leaves m_nSent at 10000 and registers for write; OnOutput later
    // sends the remaining 6384. Once everything is out, the buffer is reset and the registration
    // returns to read only, so the reactor stops reporting the socket as writable.
    int Flush() {
        while (m_nSent < m_Pending.size()) {
            int n = m_Sock.Send(m_Pending.data() + m_nSent, m_Pending.size() - m_nSent);
            if (n < 0) {
                if (errno == EAGAIN) {
                    m_pReactor->RegisterHandler(this, READ_MASK | WRITE_MASK);
                    return 0;
                }
                // Any error other than EAGAIN makes the caller return -1 for this connection.
                return -1;
            }
            m_nSent += static_cast<size_t>(n);
        }
        m_Pending.clear();
        m_nSent = 0;
        m_pReactor->RegisterHandler(this, READ_MASK);
        return 0;
    }

    ReactorEcho* m_pServer;
    IAWReactor* m_pReactor;
    std::string m_Pending;
    size_t m_nSent = 0;
};

// Handles the listening socket, creates a ReactorConn for each accepted descriptor and keeps it in
// m_Live, so that connections still open when the server ends are deleted by the destructor.
class ReactorEcho : public IAWEventHandler {
public:
    explicit ReactorEcho(IAWReactor* aReactor) : m_pReactor(aReactor) {
        m_Listen.Open(1, CAWInetAddr("127.0.0.1", 0));
        ::listen(m_Listen.GetHandle(), 128);
        m_Listen.Enable(0);
        // The listener was bound to port 0, so m_Addr receives the port actually chosen; Drive
        // connects to that address.
        m_Listen.GetLocalAddr(m_Addr);
    }
    // Deletes the connections that OnClose never removed. Per the note on m_Live, this runs only
    // after the reactor thread has stopped.
    ~ReactorEcho() override {
        for (ReactorConn* c : m_Live) {
            delete c;
        }
    }
    AW_HANDLE GetHandle() const override { return m_Listen.GetHandle(); }
    // Accepts until accept4 returns a negative value, then returns 0. Accepted sockets are
    // non-blocking, so Recv and Send in ReactorConn can return EAGAIN instead of blocking the
    // reactor thread.
    int OnInput(AW_HANDLE) override {
        for (;;) {
            int fd =
                ::accept4(m_Listen.GetHandle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return 0;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            ReactorConn* c = new ReactorConn(this, m_pReactor, fd);
            m_Live.insert(c);
            m_pReactor->RegisterHandler(c, READ_MASK);
        }
    }

    IAWReactor* m_pReactor;
    CAWSocketTcp m_Listen;
    CAWInetAddr m_Addr;
    // Touched on the reactor thread only, then after it has stopped.
    std::set<ReactorConn*> m_Live;
};

// Reads in 16 KiB chunks and tries to send each chunk straight back. It returns -1 on end of
// stream (n == 0), on a read error or on a failed flush, and 0 once the socket has no more data
// (EAGAIN).
int ReactorConn::OnInput(AW_HANDLE) {
    char buf[16384];
    for (;;) {
        int n = m_Sock.Recv(buf, sizeof(buf));
        if (n > 0) {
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

// Removes itself from m_Live before self-deletion so the server's destructor cannot delete it
// again. Nothing may touch members after the delete.
int ReactorConn::OnClose(AW_HANDLE, MASK) {
    m_pServer->m_Live.erase(this);
    delete this;
    return 0;
}

// Wraps a callable as an event so it runs on the reactor's thread; OnEventFire returns the
// callable's result.
class FunctionEvent : public IAWEvent {
public:
    explicit FunctionEvent(std::function<long()> aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override { return m_Fn(); }

private:
    std::function<long()> m_Fn;
};

void BM_EchoReactor(benchmark::State& aState) {
    IAWReactor* reactor = CAWThreadManager::CreateNetworkReactor();
    CAWThread* thread = nullptr;
    CAWThreadManager* tm = CAWThreadManager::Instance();
    if (reactor == nullptr ||
        tm->CreateReactorThread(tm->GetAndIncreamUserType(), reactor, thread) != AW_OK) {
        aState.SkipWithError("reactor thread failed");
        return;
    }
    {
        ReactorEcho server(reactor);
        // Registration goes through an event so it runs on the reactor thread, the only thread
        // that touches handlers and m_Live while the loop runs. The lambda captures server by
        // reference, which requires server to outlive the event.
        reactor->SendEvent(new FunctionEvent([&] {
            return static_cast<long>(
                reactor->RegisterHandler(&server, IAWEventHandler::ACCEPT_MASK));
        }));
        Drive(aState, "reactor", *reinterpret_cast<const sockaddr_in*>(server.m_Addr.GetPtr()));
        // The listener is removed on the reactor thread before the thread stops, so it is not
        // dispatched after server has been destroyed.
        reactor->SendEvent(new FunctionEvent([&] {
            return static_cast<long>(
                reactor->RemoveHandler(&server, IAWEventHandler::ALL_EVENTS_MASK));
        }));
        // The thread is stopped and joined while server still exists, so ~ReactorEcho at the end
        // of this block runs only after the reactor thread has finished.
        thread->Stop();
        thread->Join();
        thread->Destory(0);
    }
}

// --- the reference: Boost.Asio -----------------------------------------------

namespace asio = boost::asio;
using asio::ip::tcp;

// Each pending handler captures a shared_ptr to the session, which keeps it alive through the read
// → write → read chain. When an error ends the chain, the last handler's copy is released and the
// session is destroyed.
class AsioSession : public std::enable_shared_from_this<AsioSession> {
public:
    explicit AsioSession(tcp::socket aSocket) : m_Socket(std::move(aSocket)) {}
    void Start() {
        m_Socket.set_option(tcp::no_delay(true));
        Read();
    }

private:
    void Read() {
        auto self = shared_from_this();
        // Completes with however many bytes are available, up to 16384, and Write echoes exactly
        // those n bytes.
        m_Socket.async_read_some(asio::buffer(m_Buf),
                                 [this, self](boost::system::error_code ec, size_t n) {
                                     if (!ec) {
                                         Write(n);
                                     }
                                 });
    }
    void Write(size_t aLen) {
        auto self = shared_from_this();
        // async_write calls its handler only after all aLen bytes are written or an error occurs,
        // so the next read cannot overwrite m_Buf while it is still being sent.
        asio::async_write(m_Socket, asio::buffer(m_Buf, aLen),
                          [this, self](boost::system::error_code ec, size_t) {
                              if (!ec) {
                                  Read();
                              }
                          });
    }

    tcp::socket m_Socket;
    char m_Buf[16384];
};

class AsioEcho {
public:
    // Initialisation follows the declaration order, so m_Io exists before the acceptor and the
    // guard use it. The work guard keeps run() from returning when no operation is pending, and
    // the first accept is queued before the thread starts.
    AsioEcho()
        : m_Acceptor(m_Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          m_Guard(asio::make_work_guard(m_Io)) {
        Accept();
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    // Stops the loop and joins the thread; the members, m_Io last, are destroyed only after this
    // body, when no handler is running any more.
    ~AsioEcho() {
        m_Io.stop();
        m_Thread.join();
    }
    // Builds the loopback address with the acceptor's actual port, in network byte order, in the
    // form Drive expects.
    sockaddr_in Addr() const {
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(m_Acceptor.local_endpoint().port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }

private:
    // Queues the next accept after every completion, errors included, so the server keeps
    // accepting.
    void Accept() {
        m_Acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (!ec) {
                std::make_shared<AsioSession>(std::move(s))->Start();
            }
            Accept();
        });
    }

    asio::io_context m_Io;
    tcp::acceptor m_Acceptor;
    asio::executor_work_guard<asio::io_context::executor_type> m_Guard;
    std::thread m_Thread;
};

void BM_EchoAsioReference(benchmark::State& aState) {
    AsioEcho server;
    Drive(aState, "asio", server.Addr());
}

// The arguments are message sizes in bytes. Real time is used because the server work happens on
// threads other than the benchmark thread.
BENCHMARK(BM_EchoIOCPServer)->Arg(64)->Arg(4096)->Arg(16384)->UseRealTime();
BENCHMARK(BM_EchoReactor)->Arg(64)->Arg(4096)->Arg(16384)->UseRealTime();
BENCHMARK(BM_EchoAsioReference)->Arg(64)->Arg(4096)->Arg(16384)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // For each size, iocp and reactor are printed against the asio rate. A name missing from the
    // map is inserted by operator[] and prints as 0.
    printf("\nEcho throughput against the Boost.Asio reference (%d connections):\n", kConnections);
    for (const char* size : {"64", "4096", "16384"}) {
        double ref = g_BytesPerSecond[std::string("asio/") + size];
        // When no asio rate exists for a size, the whole row group is skipped, which also avoids
        // dividing by zero.
        if (ref <= 0) {
            continue;
        }
        for (const char* name : {"iocp", "reactor"}) {
            double v = g_BytesPerSecond[std::string(name) + "/" + size];
            // Converts bytes per second to MiB/s: 209715200 B/s prints as 200.0; the ratio is this
            // rate divided by the asio rate.
            printf("  %-8s %6s-byte messages: %8.1f MiB/s, ratio %.2f\n", name, size,
                   v / (1024.0 * 1024.0), v / ref);
        }
        printf("  %-8s %6s-byte messages: %8.1f MiB/s\n", "asio", size, ref / (1024.0 * 1024.0));
    }
    return 0;
}
