// Round trip of a 64-byte frame: a client with a plain blocking socket sends
// a frame and waits for it to come back from an echo server.  The server is
// either a framed session of our layers (ipcweave stream, netweave TCP
// session) on the network thread, or a bare thread with blocking read and
// write on the same kind of socket.  The ratios are printed at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWTCPSessionBase.h"
#include "../../tests/netweave/loopback_helpers.h"

namespace {

// Every frame is exactly this size; the echo thread, the echo sessions and the client all read and
// write whole 64-byte frames.
constexpr size_t kFrame = 64;
// One benchmark iteration is this many round trips, which puts an iteration in the millisecond
// range that the registrations report in.
constexpr int kTrips = 20000;

// Filled by Record under the names "ipc/layer", "ipc/bare", "tcp/layer" and "tcp/bare"; read by
// PrintRatio.
std::map<std::string, double> g_Seconds;  // per round trip

// Stores seconds per round trip: 0.4 s over 20000 trips gives 20 us.
void Record(const std::string& aName, double aSeconds, double aTrips) {
    g_Seconds[aName] = aSeconds / aTrips;
}

// Client side, common to every case.
void PingPong(benchmark::State& aState, int aFd, const std::string& aName) {
    // Each trip is one blocking send of the whole frame and a ReadExactly of 64 bytes. A short
    // send or a failed read ends the run with an error before Record, so PrintRatio later prints
    // nothing for that pair.
    char frame[kFrame];
    std::memset(frame, 'p', sizeof(frame));
    char back[kFrame];
    double seconds = 0;
    double trips = 0;
    for (auto _ : aState) {
        // Timed by hand around the inner loop, independently of the library's own timer, so that
        // g_Seconds holds a per-trip figure.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTrips; ++i) {
            if (::send(aFd, frame, kFrame, MSG_NOSIGNAL) != static_cast<ssize_t>(kFrame) ||
                !ReadExactly(aFd, back, kFrame)) {
                aState.SkipWithError("round trip failed");
                return;
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        trips += kTrips;
    }
    aState.SetItemsProcessed(static_cast<int64_t>(trips));
    Record(aName, seconds, trips);
}

// A bare echo thread with blocking calls.
class CBareEcho {
public:
    // m_nFd is declared before m_Thread, so it is set before the thread starts running Run.
    explicit CBareEcho(int aFd) : m_nFd(aFd), m_Thread([this] { Run(); }) {}
    // shutdown unblocks the read in Run, so join can return; the descriptor is closed only after
    // the thread has finished.
    ~CBareEcho() {
        ::shutdown(m_nFd, SHUT_RDWR);
        m_Thread.join();
        ::close(m_nFd);
    }

private:
    void Run() {
        char buf[kFrame];
        // Echoes frame by frame until the peer closes, shutdown is called, or a send comes up
        // short.
        while (ReadExactly(m_nFd, buf, kFrame)) {
            if (::send(m_nFd, buf, kFrame, MSG_NOSIGNAL) != static_cast<ssize_t>(kFrame)) {
                break;
            }
        }
    }
    int m_nFd;
    std::thread m_Thread;
};

template <class Base>
class CEchoT : public Base {
public:
    // Answers how many buffered bytes it consumed: 0 while fewer than 64 are buffered, otherwise
    // it echoes the first 64 and answers kFrame.
    size_t HandleMessage(const char* aData, size_t aLength) override {
        if (aLength < kFrame) {
            return 0;
        }
        this->SendMessage(aData, kFrame);
        return kFrame;
    }
    void OnPeerDisconnect(long) override {}
    void OnConnected(long) override {}
    void OnRcvBufferOverFlow(unsigned int) override {}
};

// The echo sessions of one server, each on an accepted transport.
template <class Base>
class CEchoSessionsT {
public:
    // Hands the accepted transport to a new echo session and keeps the session alive in
    // m_Sessions. The mutex serializes this acceptor callback with CloseAll from the benchmark
    // thread.
    void Take(typename Base::TransportType* aTrpt) {
        CAWAutoPtr<CEchoT<Base>> s(new CEchoT<Base>);
        CAWAutoPtr<typename Base::TransportType> t(aTrpt);
        s->SetTransportHandle(t);
        std::lock_guard<std::mutex> g(m_Lock);
        m_Sessions.push_back(s);
    }
    // Closes every session with AW_OK, then drops the references.
    void CloseAll() {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto& s : m_Sessions) {
            s->Close(AW_OK);
        }
        m_Sessions.clear();
    }

private:
    std::mutex m_Lock;
    std::vector<CAWAutoPtr<CEchoT<Base>>> m_Sessions;
};

class CIpcEchoServer : public IAWIPCAcceptorConnectorSink, public CEchoSessionsT<CAWIPCStreamBase> {
public:
    void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                IAWIPCAcceptorConnectorId*) override {
        // Only a successful indication that carries a transport becomes a session.
        if (aReason == AW_OK && aTrpt) {
            Take(aTrpt);
        }
    }
};

class CTcpEchoServer : public IAWAcceptorConnectorSink, public CEchoSessionsT<CAWTCPSessionBase> {
public:
    void OnConnectIndication(long aReason, IAWTransport* aTrpt, IAWAcceptorConnectorId*) override {
        if (aReason == AW_OK && aTrpt) {
            Take(aTrpt);
        }
    }
};

// sun_path is zero-filled by sa{} and copied with one byte to spare, so a long path is cut off but
// stays terminated; answers -1 when connect fails.
int UnixConnect(const std::string& aPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, aPath.c_str(), sizeof(sa.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int TcpConnect(unsigned short aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY stops Nagle's algorithm from holding back the small frames; BM_Tcp_Bare sets it
    // on the server side too, so both TCP cases send the same way.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

void BM_Ipc_Layer(benchmark::State& state) {
    CIpcEchoServer server;
    CAWAutoPtr<IAWIPCAcceptor> acceptor;
    CAWIPCManager::Instance()->CreateAcceptor(CAWIPCManager::IPC_TYPE_STREAM, acceptor);
    // The address path depends on VORN_ROOT, which main points at a fresh temporary directory.
    CAWIPCAddr addr = CAWShmIPCAddr(1, 1).ConvertToIPCAddr();
    if (acceptor->StartListen(&server, addr) != AW_OK) {
        state.SkipWithError("listen failed");
        return;
    }
    int fd = UnixConnect(addr.GetPath().c_str());
    // Four bytes, two 16-bit values in network order, go to the layer's stream before the first
    // frame; the bare case sends none.
    uint16_t pre[2] = {htons(2), htons(0)};
    ::send(fd, pre, sizeof(pre), 0);
    PingPong(state, fd, "ipc/layer");
    ::close(fd);
    // Client first, then the listener, then the server's sessions.
    acceptor->StopListen(AW_OK);
    server.CloseAll();
}

void BM_Ipc_Bare(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    {
        // The echo's scope ends before pair[0] is closed; its destructor shuts down and closes
        // pair[1].
        CBareEcho echo(pair[1]);
        PingPong(state, pair[0], "ipc/bare");
    }
    ::close(pair[0]);
}

void BM_Tcp_Layer(benchmark::State& state) {
    CTcpEchoServer server;
    CAWAutoPtr<IAWAcceptor> acceptor;
    CAWConnectionManager::Instance()->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor);
    // FreePort comes from the loopback test helpers.
    unsigned short port = FreePort();
    if (acceptor->StartListen(&server, CAWInetAddr("127.0.0.1", port)) != AW_OK) {
        state.SkipWithError("listen failed");
        return;
    }
    int fd = TcpConnect(port);
    PingPong(state, fd, "tcp/layer");
    ::close(fd);
    acceptor->StopListen(AW_OK);
    server.CloseAll();
}

void BM_Tcp_Bare(benchmark::State& state) {
    // Binding to port 0 lets the kernel choose one, and getsockname reads it back. With a backlog
    // of 1, the client's connect completes before accept4 is called on the same thread.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(lfd, 1);
    socklen_t len = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int fd = TcpConnect(ntohs(a.sin_port));
    int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::close(lfd);
    {
        CBareEcho echo(sfd);
        PingPong(state, fd, "tcp/bare");
    }
    ::close(fd);
}

// Each case is registered separately; the ratios pair them by the names passed to Record, not by
// this order.
BENCHMARK(BM_Ipc_Bare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ipc_Layer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tcp_Bare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tcp_Layer)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints layer time, bare time and layer over bare: 26 us against 20 us gives 1.30, exactly the
// target. It prints nothing when either run is missing.
void PrintRatio(const char* aLabel, const std::string& aOurs, const std::string& aRef) {
    auto ours = g_Seconds.find(aOurs);
    auto ref = g_Seconds.find(aRef);
    if (ours == g_Seconds.end() || ref == g_Seconds.end()) {
        return;
    }
    std::printf("%-28s layer %8.2f us  bare %8.2f us  ratio %.2f (target <= 1.30)\n", aLabel,
                ours->second * 1e6, ref->second * 1e6, ours->second / ref->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // True when arguments remain that the library did not recognize.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The IPC socket lives in a temporary root of its own.
    char tmpl[] = "/tmp/transport_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) {
        return 1;
    }
    ::setenv("VORN_ROOT", tmpl, 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nRound trip of a 64-byte frame (layer echo / bare blocking echo):\n");
    PrintRatio("ipcweave vs Unix socket", "ipc/layer", "ipc/bare");
    PrintRatio("netweave TCP vs TCP", "tcp/layer", "tcp/bare");
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
