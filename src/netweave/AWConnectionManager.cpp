// TCP and UDP acceptors, the TCP connector and the transports they make.

#include "netweave/AWConnectionManager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "netweave/AWListenerT.h"
#include "netweave/AWNetworkThread.h"
#include "netweave/AWStreamTransportT.h"
#include "netweave/AWTCPSessionBase.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWTimerQueue.h"
#include "nimbbase/AWTrace.h"

namespace {

struct CTcpTraits : CAWTCPSessionTraits {
    typedef IAWTransport Interface;
    typedef IAWTransportSink Sink;
    typedef CAWTCPSessionBase Session;
};

CAWString AddrText(const CAWInetAddr& aAddr) {
    char buf[64];
    CAWString text = aAddr.GetHostAddr(buf, sizeof(buf));
    text += ":";
    text += std::to_string(aAddr.GetPort()).c_str();
    return text;
}

// Turns off Nagle coalescing so small writes go out at once; a failing setsockopt is ignored.
void SetNoDelay(int aFd) {
    int one = 1;
    ::setsockopt(aFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// One TCP connection.
class CTcpTransport : public CAWStreamTransportT<CTcpTraits> {
public:
    CTcpTransport(int aFd, CAWThread* aThread)
        : CAWStreamTransportT<CTcpTraits>(aFd, aThread->GetReactor(), aThread) {
        // Sized for the larger IPv6 address so either family fits. It is reset before each call
        // because the kernel writes back the real length, and on failure the address keeps its
        // default.
        socklen_t len = sizeof(sockaddr_in6);
        if (::getsockname(aFd, m_Local.GetStoragePtr(), &len) == 0) {
            m_Local.base_set(m_Local.GetStoragePtr()->sa_family, static_cast<int>(len));
        }
        len = sizeof(sockaddr_in6);
        if (::getpeername(aFd, m_Peer.GetStoragePtr(), &len) == 0) {
            m_Peer.base_set(m_Peer.GetStoragePtr()->sa_family, static_cast<int>(len));
        }
    }
};

// IPv6 addresses get an IPv6 socket and any other address an IPv4 one. The socket is non-blocking
// so accept, connect and send never stall the reactor thread, and close-on-exec so child processes
// do not inherit it.
int OpenSocket(const CAWInetAddr& aAddr, int aType) {
    int family = aAddr.GetType() == AF_INET6 ? AF_INET6 : AF_INET;
    return ::socket(family, aType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Listen and connect take only resolved IPv4 or IPv6 addresses; anything else answers
// AW_ERROR_INVALID_ARG before any socket is made.
bool UsableAddress(const CAWInetAddr& aAddr) {
    return aAddr.IsResolved() && (aAddr.GetType() == AF_INET || aAddr.GetType() == AF_INET6);
}

// ---------------------------------------------------------------------------
// TCP acceptor: listens on the thread's reactor; the last release stops it.

class CTcpAcceptor : public CAWListenerT<IAWAcceptor, IAWAcceptorConnectorSink, CAWInetAddr> {
public:
    explicit CTcpAcceptor(CAWThread* aThread) : CAWListenerT(aThread) {}

    // Arguments are checked on the caller's thread and the socket work runs on the reactor's. The
    // lambda captures them by reference, so it needs AWCallOnReactor to run it before StartListen
    // returns.
    AwResult StartListen(IAWAcceptorConnectorSink* aSink, const CAWInetAddr& aAddr) override {
        if (!aSink) {
            return AW_ERROR_INVALID_ARG;
        }
        if (!UsableAddress(aAddr)) {
            AW_ERROR_TRACE("TCP listen: address not usable");
            return AW_ERROR_INVALID_ARG;
        }
        return AWCallOnReactor(m_pReactor, [&]() { return Listen(aSink, aAddr); });
    }

protected:
    ~CTcpAcceptor() override = default;

    // Every accepted descriptor gets no-delay and its own transport on the acceptor's thread. The
    // local reference goes at return, so a sink must take its own to keep the transport.
    void OnAccepted(int aFd) override {
        SetNoDelay(aFd);
        CAWAutoPtr<IAWTransport> transport(new (std::nothrow) CTcpTransport(aFd, m_pThread));
        // If allocation failed, the descriptor is closed so it does not leak, and the sink hears
        // nothing.
        if (!transport.Get()) {
            ::close(aFd);
            return;
        }
        if (m_pSink) {
            m_pSink->OnConnectIndication(AW_OK, transport.Get(), this);
        }
    }

    CAWString ListenerText() override { return "TCP listener on " + AddrText(m_Addr); }

private:
    AwResult Listen(IAWAcceptorConnectorSink* aSink, const CAWInetAddr& aAddr) {
        if (m_nFd >= 0) {
            return AW_ERROR_ALREADY_INITIALIZED;
        }
        int fd = OpenSocket(aAddr, SOCK_STREAM);
        if (fd < 0) {
            AW_ERROR_TRACE("TCP listen: no socket, errno " << errno);
            return AW_ERROR_FAILURE;
        }
        // SO_REUSEADDR lets a restarted listener bind while earlier connections on the port sit in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, aAddr.GetPtr(), static_cast<socklen_t>(aAddr.GetSize())) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            int err = errno;
            ::close(fd);
            AW_ERROR_TRACE("TCP listen on " << AddrText(aAddr) << " failed, errno " << err);
            return AW_ERROR_FAILURE;
        }
        return Watch(fd, aAddr, aSink);
    }
};

// ---------------------------------------------------------------------------
// TCP connector: one connect at a time; its outcome is always reported.

class CTcpConnector : public CAWCountedT<IAWConnector, IAWEventHandler, IAWTimerHandler> {
public:
    explicit CTcpConnector(CAWThread* aThread)
        : m_pThread(aThread), m_pReactor(aThread->GetReactor()) {}
    bool IsConnector() override { return true; }

    AwResult AsyncConnect(IAWAcceptorConnectorSink* aSink, const CAWInetAddr& aPeer,
                          CAWTimeValue* aTimeout, CAWInetAddr* aLocal) override {
        if (!aSink) {
            return AW_ERROR_INVALID_ARG;
        }
        if (!UsableAddress(aPeer) || (aLocal && !UsableAddress(*aLocal))) {
            AW_ERROR_TRACE("TCP connect: address not usable");
            return AW_ERROR_INVALID_ARG;
        }
        // The timeout and local address are copied out of the caller's pointers. hasTimeout and
        // hasLocal keep "not given" apart from a default value, and Start gets pointers to these
        // copies.
        CAWTimeValue timeout = aTimeout ? *aTimeout : CAWTimeValue();
        bool hasTimeout = aTimeout != nullptr;
        CAWInetAddr local = aLocal ? *aLocal : CAWInetAddr();
        bool hasLocal = aLocal != nullptr;
        return AWCallOnReactor(m_pReactor, [&]() {
            return Start(aSink, aPeer, hasTimeout ? &timeout : nullptr,
                         hasLocal ? &local : nullptr);
        });
    }

    // Cancels inline on the connector's own thread. Otherwise it posts the cancel to the reactor,
    // and runs it here if posting fails. Cancel tells the sink nothing.
    AwResult CancelConnect(AwResult aReason) override {
        (void)aReason;
        if (AWIsThreadOf(m_pThread)) {
            Cancel();
        } else if (AWRunOnReactor(m_pReactor, [this]() { Cancel(); }) != AW_OK) {
            Cancel();
        }
        return AW_OK;
    }

    AW_HANDLE GetHandle() const override { return m_nFd; }

    // The reactor saw the socket writable with no error: connected.
    int OnOutput(AW_HANDLE) override {
        // Keeps the connector alive through RemoveHandler and the sink's callback, either of which
        // may drop other references.
        CAWAutoPtr<CTcpConnector> self(this);
        int fd = m_nFd;
        // The handler, the timer and m_nFd are cleared before the sink is told, so a late timeout
        // finds nothing pending and the sink may start a new connect from inside its callback.
        m_pReactor->RemoveHandler(this, IAWEventHandler::ALL_EVENTS_MASK);
        m_pReactor->CancelTimer(this);
        m_nFd = -1;
        IAWAcceptorConnectorSink* sink = m_pSink;
        m_pSink = nullptr;
        SetNoDelay(fd);
        CAWAutoPtr<IAWTransport> transport(new (std::nothrow) CTcpTransport(fd, m_pThread));
        bool ok = transport.Get() != nullptr;
        // Without a transport the descriptor is closed and the sink gets AW_ERROR_OUT_OF_MEMORY
        // with a null transport.
        if (!ok) {
            ::close(fd);
        }
        if (sink) {
            sink->OnConnectIndication(ok ? AW_OK : AW_ERROR_OUT_OF_MEMORY, transport.Get(), this);
        }
        return 0;
    }

    // The reactor removed the socket: the connect failed.
    int OnClose(AW_HANDLE, MASK) override {
        Fail(AW_ERROR_NOT_AVAILABLE, "refused or unreachable");
        return 0;
    }

    void OnTimeout(const CAWTimeValue&, void*) override {
        // Acts only while a connect is pending; the handler leaves the reactor before Fail closes
        // the descriptor.
        if (m_nFd >= 0) {
            m_pReactor->RemoveHandler(this, IAWEventHandler::ALL_EVENTS_MASK);
            Fail(AW_ERROR_TIMEOUT, "timed out");
        }
    }

protected:
    // The last release cancels a connect in flight, telling the sink nothing, then deletes the
    // connector.
    void OnReferenceDestory() override {
        CancelConnect(AW_OK);
        delete this;
    }
    ~CTcpConnector() override = default;

private:
    AwResult Start(IAWAcceptorConnectorSink* aSink, const CAWInetAddr& aPeer,
                   CAWTimeValue* aTimeout, CAWInetAddr* aLocal) {
        // An m_nFd of 0 or more means a connect is in flight, so there is only one at a time.
        if (m_nFd >= 0) {
            return AW_ERROR_ALREADY_INITIALIZED;
        }
        int fd = OpenSocket(aPeer, SOCK_STREAM);
        if (fd < 0) {
            AW_ERROR_TRACE("TCP connect: no socket, errno " << errno);
            return AW_ERROR_FAILURE;
        }
        // The local bind is optional; SO_REUSEADDR lets a fixed local port be bound again soon
        // after an earlier use.
        if (aLocal) {
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            if (::bind(fd, aLocal->GetPtr(), static_cast<socklen_t>(aLocal->GetSize())) != 0) {
                int err = errno;
                ::close(fd);
                AW_ERROR_TRACE("TCP connect: cannot bind " << AddrText(*aLocal) << ", errno "
                                                           << err);
                return AW_ERROR_FAILURE;
            }
        }
        m_Peer = aPeer;
        m_pSink = aSink;
        m_nFd = fd;
        // Numbers this connect. Cancel also moves the number on, so a failure posted for an older
        // attempt is dropped.
        ++m_nAttempt;
        int rc;
        do {
            rc = ::connect(fd, aPeer.GetPtr(), static_cast<socklen_t>(aPeer.GetSize()));
        } while (rc != 0 && errno == EINTR);
        // EINPROGRESS is the normal answer of a non-blocking connect. It and an immediate success
        // both go on to the registration below.
        if (rc != 0 && errno != EINPROGRESS) {
            // Reported like any later failure, never from inside this call.
            int err = errno;
            unsigned attempt = m_nAttempt;
            CAWAutoPtr<CTcpConnector> self(this);
            // The post holds a reference and the attempt number. For example, if attempt 3 is
            // posted and a Cancel then makes it 4, the posted failure does nothing.
            AWPostToReactor(m_pReactor, [self, attempt, err]() {
                if (self->m_nAttempt == attempt && self->m_nFd >= 0) {
                    self->Fail(AW_ERROR_NOT_AVAILABLE, std::strerror(err));
                }
            });
            // The caller gets AW_OK; the failure reaches the sink later, from the reactor.
            return AW_OK;
        }
        // If registration fails, the caller gets AW_ERROR_FAILURE directly and the sink is cleared
        // without a callback.
        if (m_pReactor->RegisterHandler(this, IAWEventHandler::CONNECT_MASK) != AW_OK) {
            ::close(m_nFd);
            m_nFd = -1;
            m_pSink = nullptr;
            return AW_ERROR_FAILURE;
        }
        if (aTimeout) {
            m_pReactor->ScheduleTimer(this, nullptr, *aTimeout, 1);
        }
        return AW_OK;
    }

    // The sink is taken out before it is called, so it hears of each connect once and may start
    // another from inside. The self reference keeps the connector alive through the callback.
    void Fail(AwResult aReason, const char* aWhy) {
        CAWAutoPtr<CTcpConnector> self(this);
        if (m_nFd >= 0) {
            ::close(m_nFd);
            m_nFd = -1;
        }
        m_pReactor->CancelTimer(this);
        IAWAcceptorConnectorSink* sink = m_pSink;
        m_pSink = nullptr;
        AW_ERROR_TRACE("TCP connect to " << AddrText(m_Peer) << " failed: " << aWhy);
        if (sink) {
            sink->OnConnectIndication(aReason, nullptr, this);
        }
    }

    // The sink is dropped without a callback, and m_nAttempt moves on so that a failure posted for
    // the cancelled attempt is dropped.
    void Cancel() {
        if (m_nFd >= 0) {
            m_pReactor->RemoveHandler(this, IAWEventHandler::ALL_EVENTS_MASK);
            m_pReactor->CancelTimer(this);
            ::close(m_nFd);
            m_nFd = -1;
        }
        ++m_nAttempt;
        m_pSink = nullptr;
    }

    CAWThread* m_pThread;
    IAWReactor* m_pReactor;
    // -1 whenever no connect is in flight; Start, Fail, Cancel and OnTimeout test it.
    int m_nFd = -1;
    unsigned m_nAttempt = 0;
    CAWInetAddr m_Peer;
    // Cleared before each report, so each connect reports at most once.
    IAWAcceptorConnectorSink* m_pSink = nullptr;
};

// ---------------------------------------------------------------------------
// UDP: one socket, one transport per remote sender.  A sender's transport
// stays in the table only while someone besides the table holds it; the table
// is bounded, and at its bound the least recently heard sender gives way, so
// that a flood from many source ports never shuts out the next datagram.

class CUdpTransport;

// The socket and the table of senders, shared by the acceptor and its
// transports.
class CUdpSocket : public IAWEventHandler, public CAWReferenceControlT<CAWMutexThread> {
public:
    // MAX_SENDERS bounds the table. READS_PER_TURN caps the datagrams read in one OnInput, so one
    // busy socket cannot keep the reactor thread to itself.
    enum { MAX_SENDERS = 4096, READS_PER_TURN = 64 };

    // The acceptor is kept without a reference and is only passed as the source of connect
    // indications.
    CUdpSocket(CAWThread* aThread, IAWAcceptor* aAcceptor)
        : m_pThread(aThread), m_pReactor(aThread->GetReactor()), m_pAcceptor(aAcceptor) {}

    AwResult Listen(IAWAcceptorConnectorSink* aSink, const CAWInetAddr& aAddr);
    void Stop();
    AwResult SendTo(const iovec* aIov, size_t aCount, const CAWInetAddr& aTo);
    void Remove(CUdpTransport* aTransport, const CAWInetAddr& aPeer);
    size_t GetSenderCount() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Senders.size();
    }
    CAWInetAddr GetLocal() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Local;
    }
    CAWThread* GetThread() const { return m_pThread; }
    IAWReactor* GetReactor() const { return m_pReactor; }

    AW_HANDLE GetHandle() const override { return m_nRegFd; }
    int OnInput(AW_HANDLE) override;
    int OnClose(AW_HANDLE, MASK) override { return 0; }

private:
    // Holds the table's own reference and the sender's place in m_Ages, so hearing the sender
    // again moves it to the back in constant time.
    struct Sender {
        CAWAutoPtr<CUdpTransport> transport;
        std::list<CAWInetAddr>::iterator age;  // its place in m_Ages
    };
    typedef std::map<CAWInetAddr, Sender> SenderMap;

    // Under the lock: makes room for one more sender.  Transports that only
    // the table holds go first; then the least recently heard one, which is
    // detached (its holder keeps a transport that delivers nothing more).
    void MakeRoom_l(std::vector<CAWAutoPtr<CUdpTransport>>& aDropped);
    void Erase_l(SenderMap::iterator aIt, std::vector<CAWAutoPtr<CUdpTransport>>& aDropped);

    CAWThread* m_pThread;
    IAWReactor* m_pReactor;
    IAWAcceptor* m_pAcceptor;
    std::mutex m_Lock;  // the socket and the table
    int m_nFd = -1;
    int m_nRegFd = -1;
    CAWInetAddr m_Local;
    IAWAcceptorConnectorSink* m_pSink = nullptr;
    SenderMap m_Senders;
    // Senders from the least to the most recently heard.
    std::list<CAWInetAddr> m_Ages;
};

// One sender's side of the shared socket. It holds a counted reference on the socket, so the
// socket outlives every transport made from it.
class CUdpTransport : public CAWCountedT<IAWTransport> {
public:
    CUdpTransport(CUdpSocket* aSocket, const CAWInetAddr& aPeer)
        : m_pSocket(aSocket), m_Peer(aPeer), m_nHandle(AWNextTransportHandle()) {}
    // The socket reads this to judge who holds the transport: 1 means the table alone, 2 the table
    // and OnInput's local reference.
    int32_t GetReferenceCount() const { return m_Atomic.GetValue(); }

    AwResult OpenWithSink(IAWTransportSink* aSink) override {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_bClosed) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_pSink = aSink;
        return AW_OK;
    }
    IAWTransportSink* GetSink() override {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_pSink;
    }

    AwResult SendData(CAWMessageBlock& aData, CAWTransportParameter* aPara = nullptr) override {
        (void)aPara;
        // Each SendData is one datagram of at most 64 pieces. The read pointer moves past the
        // whole chain only when the send succeeded.
        iovec iov[64];
        size_t count = aData.FillIov(iov, 64);
        size_t length = aData.GetChainedLength();
        AwResult rv = m_pSocket->SendTo(iov, count, m_Peer);
        if (rv == AW_OK) {
            aData.AdvanceChainedReadPtr(length);
        }
        return rv;
    }

    AwResult SetOption(uint32_t, void*) override { return AW_ERROR_NOT_IMPLEMENTED; }

    AwResult GetOption(uint32_t aCommand, void* aArg) override {
        if (!aArg) {
            return AW_ERROR_INVALID_ARG;
        }
        if (aCommand == AW_OPT_TRANSPORT_LOCAL_ADDR) {
            *static_cast<CAWInetAddr*>(aArg) = m_pSocket->GetLocal();
            return AW_OK;
        }
        if (aCommand == AW_OPT_TRANSPORT_PEER_ADDR) {
            *static_cast<CAWInetAddr*>(aArg) = m_Peer;
            return AW_OK;
        }
        return AW_ERROR_NOT_IMPLEMENTED;
    }

    // Closes once. Its own lock is released before Remove takes the socket's lock, so the locks
    // are never taken transport then socket, the reverse of the order in MakeRoom_l.
    AwResult Disconnect(AwResult aReason) override {
        (void)aReason;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_bClosed) {
                return AW_OK;
            }
            m_bClosed = true;
            m_pSink = nullptr;
        }
        m_pSocket->Remove(this, m_Peer);
        return AW_OK;
    }

    int GetHandle() override { return m_nHandle; }

    // Socket thread: one datagram for the sink, if there is one.
    bool Deliver(CAWMessageBlock& aBlock) {
        // The sink is read under the lock and called outside it, so OnReceive may call Disconnect
        // or OpenWithSink on this transport without blocking on that lock.
        IAWTransportSink* sink = GetSink();
        if (!sink) {
            return false;
        }
        sink->OnReceive(aBlock, this, nullptr);
        return true;
    }

    // Closes without touching the table; it is used when the socket has taken the entry out, or is
    // taking it out, itself.
    void Detach() {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_bClosed = true;
        m_pSink = nullptr;
    }

protected:
    ~CUdpTransport() override = default;

private:
    CAWAutoPtr<CUdpSocket> m_pSocket;
    CAWInetAddr m_Peer;
    int m_nHandle;
    std::mutex m_Lock;
    IAWTransportSink* m_pSink = nullptr;
    bool m_bClosed = false;
};

AwResult CUdpSocket::Listen(IAWAcceptorConnectorSink* aSink, const CAWInetAddr& aAddr) {
    std::unique_lock<std::mutex> guard(m_Lock);
    if (m_nFd >= 0) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    int fd = OpenSocket(aAddr, SOCK_DGRAM);
    if (fd < 0) {
        AW_ERROR_TRACE("UDP listen: no socket, errno " << errno);
        return AW_ERROR_FAILURE;
    }
    // No SO_REUSEADDR: on UDP it would let a second listener bind the same
    // address silently and take its datagrams; a port in use must fail here.
    if (::bind(fd, aAddr.GetPtr(), static_cast<socklen_t>(aAddr.GetSize())) != 0) {
        int err = errno;
        ::close(fd);
        AW_ERROR_TRACE("UDP listen on " << AddrText(aAddr) << " failed, errno " << err);
        return AW_ERROR_FAILURE;
    }
    // The bound address as the kernel sees it: binding port 0 gives the port the kernel chose.
    socklen_t len = sizeof(sockaddr_in6);
    CAWInetAddr local;
    if (::getsockname(fd, local.GetStoragePtr(), &len) == 0) {
        local.base_set(local.GetStoragePtr()->sa_family, static_cast<int>(len));
    }
    m_nFd = fd;
    m_nRegFd = fd;
    m_Local = local;
    m_pSink = aSink;
    // Stop, called below on failure, takes the lock itself, so the lock must not be held here.
    guard.unlock();
    if (m_pReactor->RegisterHandler(this, IAWEventHandler::READ_MASK) != AW_OK) {
        Stop();
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// A second call finds m_nFd below 0 and returns. The table is swapped out under the lock, and its
// references go when senders leaves scope after the lock is released, since a last release runs a
// transport's destructor, which releases this socket.
void CUdpSocket::Stop() {
    SenderMap senders;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_nFd < 0) {
            return;
        }
        m_pReactor->RemoveHandler(this, IAWEventHandler::ALL_EVENTS_MASK);
        ::close(m_nFd);
        m_nFd = -1;
        m_nRegFd = -1;
        m_pSink = nullptr;
        senders.swap(m_Senders);
        m_Ages.clear();
    }
    for (auto& entry : senders) {
        entry.second.transport->Detach();
    }
}

AwResult CUdpSocket::SendTo(const iovec* aIov, size_t aCount, const CAWInetAddr& aTo) {
    // The lock is held across sendmsg so that Stop cannot close the descriptor mid-send.
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_nFd < 0) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(aTo.GetPtr());
    msg.msg_namelen = static_cast<socklen_t>(aTo.GetSize());
    msg.msg_iov = const_cast<iovec*>(aIov);
    msg.msg_iovlen = aCount;
    ssize_t n;
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE. A full buffer answers
    // AW_ERROR_WOULD_BLOCK and the datagram is not kept.
    do {
        n = ::sendmsg(m_nFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        AW_ERROR_TRACE("UDP send to " << AddrText(aTo) << " failed, errno " << err);
        return (err == EAGAIN || err == EWOULDBLOCK) ? AW_ERROR_WOULD_BLOCK : AW_ERROR_FAILURE;
    }
    return AW_OK;
}

void CUdpSocket::Remove(CUdpTransport* aTransport, const CAWInetAddr& aPeer) {
    // Declared before the guard, so the dropped transports are released after the lock is
    // released.
    std::vector<CAWAutoPtr<CUdpTransport>> dropped;
    std::lock_guard<std::mutex> guard(m_Lock);
    auto it = m_Senders.find(aPeer);
    // Only the entry holding this very transport goes; a newer transport for the same address is
    // kept.
    if (it != m_Senders.end() && it->second.transport.Get() == aTransport) {
        Erase_l(it, dropped);
    }
}

void CUdpSocket::Erase_l(SenderMap::iterator aIt,
                         std::vector<CAWAutoPtr<CUdpTransport>>& aDropped) {
    // Released by the caller after the lock: the last release may run the
    // transport's destructor, which releases this socket.
    aDropped.push_back(aIt->second.transport);
    // The age entry is erased first, while aIt still points at a live map node.
    m_Ages.erase(aIt->second.age);
    m_Senders.erase(aIt);
}

void CUdpSocket::MakeRoom_l(std::vector<CAWAutoPtr<CUdpTransport>>& aDropped) {
    // First, every transport that only the table holds (count 1) is dropped, whatever its age.
    for (auto it = m_Senders.begin(); it != m_Senders.end();) {
        auto next = std::next(it);
        if (it->second.transport->GetReferenceCount() <= 1) {
            Erase_l(it, aDropped);
        }
        it = next;
    }
    // If the table is still at the bound, the front of m_Ages, the sender heard longest ago, is
    // detached and dropped. For example, when all 4096 senders are held by sinks, the oldest gives
    // way.
    if (m_Senders.size() < MAX_SENDERS || m_Ages.empty()) {
        return;
    }
    auto oldest = m_Senders.find(m_Ages.front());
    // An age with no sender is only thrown away; nothing is evicted on this call.
    if (oldest == m_Senders.end()) {
        m_Ages.pop_front();
        return;
    }
    AW_WARNING_TRACE("UDP " << AddrText(m_Local) << ": " << MAX_SENDERS
                            << " senders open, the least recently heard, "
                            << AddrText(oldest->first) << ", is let go");
    oldest->second.transport->Detach();
    Erase_l(oldest, aDropped);
}

int CUdpSocket::OnInput(AW_HANDLE) {
    // Keeps the socket alive if a callback stops and releases the acceptor during this turn.
    CAWAutoPtr<CUdpSocket> self(this);
    char* buf = m_pReactor->GetBufferPtr();
    size_t size = static_cast<size_t>(m_pReactor->GetBufferSize());
    for (int i = 0; i < READS_PER_TURN; ++i) {
        CAWInetAddr from;
        socklen_t len = sizeof(sockaddr_in6);
        ssize_t n;
        CAWAutoPtr<CUdpTransport> transport;
        IAWAcceptorConnectorSink* sink;
        bool fresh = false;
        std::vector<CAWAutoPtr<CUdpTransport>> dropped;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_nFd < 0) {
                return 0;
            }
            do {
                n = ::recvfrom(m_nFd, buf, size, MSG_DONTWAIT, from.GetStoragePtr(), &len);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                // EAGAIN, when nothing is left to read, or any other error ends the turn.
                return 0;
            }
            from.base_set(from.GetStoragePtr()->sa_family, static_cast<int>(len));
            sink = m_pSink;
            auto it = m_Senders.find(from);
            if (it != m_Senders.end()) {
                transport = it->second.transport;
                // A known sender moves to the back of m_Ages as the most recently heard.
                m_Ages.splice(m_Ages.end(), m_Ages, it->second.age);
            } else {
                if (m_Senders.size() >= MAX_SENDERS) {
                    MakeRoom_l(dropped);
                }
                transport = new (std::nothrow) CUdpTransport(this, from);
                Sender entry;
                if (transport.Get()) {
                    // A failed list insert drops the transport and, through the continue below,
                    // this datagram.
                    try {
                        entry.age = m_Ages.insert(m_Ages.end(), from);
                    } catch (...) {
                        transport = nullptr;
                    }
                }
                if (!transport.Get()) {
                    continue;
                }
                entry.transport = transport;
                m_Senders[from] = entry;
                fresh = true;
            }
        }
        // Transports let go by MakeRoom_l are released here, outside the lock, for the reason
        // given at Erase_l.
        dropped.clear();
        CAWMessageBlock block(static_cast<size_t>(n), buf, 0, static_cast<size_t>(n));
        // A new sender is offered to the sink before its first datagram is delivered.
        if (fresh) {
            if (sink) {
                sink->OnConnectIndication(AW_OK, transport.Get(), m_pAcceptor);
            }
            // Held only by the table and this turn: nobody took it.
            if (transport->GetReferenceCount() <= 2) {
                transport->Disconnect(AW_OK);
                continue;
            }
        }
        transport->Deliver(block);
        // The sink let the transport go while handling the datagram: the
        // table does not keep it for a sender nobody listens to.
        if (transport->GetReferenceCount() <= 2) {
            Remove(transport.Get(), from);
        }
    }
    return 0;
}

class CUdpAcceptor : public CAWCountedT<IAWAcceptor> {
public:
    // The acceptor gives itself to the socket as the source for connect indications; plain new
    // throws on failure rather than answering null.
    explicit CUdpAcceptor(CAWThread* aThread) : m_pSocket(new CUdpSocket(aThread, this)) {}
    bool IsConnector() override { return false; }

    AwResult StartListen(IAWAcceptorConnectorSink* aSink, const CAWInetAddr& aAddr) override {
        if (!aSink) {
            return AW_ERROR_INVALID_ARG;
        }
        if (!UsableAddress(aAddr)) {
            AW_ERROR_TRACE("UDP listen: address not usable");
            return AW_ERROR_INVALID_ARG;
        }
        // As for TCP, the lambda captures by reference and needs AWCallOnReactor to run it before
        // StartListen returns.
        CUdpSocket* socket = m_pSocket.Get();
        return AWCallOnReactor(socket->GetReactor(),
                               [&]() { return socket->Listen(aSink, aAddr); });
    }

    // Stop runs on the socket's reactor through AWStopOnReactor; the answer is AW_OK whatever Stop
    // found.
    AwResult StopListen(AwResult aReason) override {
        (void)aReason;
        CUdpSocket* socket = m_pSocket.Get();
        AWStopOnReactor(socket->GetThread(), socket->GetReactor(), [socket]() { socket->Stop(); });
        return AW_OK;
    }

protected:
    // The last release asks the socket to stop, which detaches every sender's transport, before
    // the acceptor is deleted.
    void OnReferenceDestory() override {
        StopListen(AW_OK);
        delete this;
    }
    ~CUdpAcceptor() override = default;

private:
    CAWAutoPtr<CUdpSocket> m_pSocket;
};

bool ThreadHasReactor(CAWThread* aThread) {
    return aThread && aThread->GetReactor();
}

}  // namespace

CAWConnectionManager* CAWConnectionManager::Instance() {
    // Made once, on the first call; when no network thread can be had, the instance stays null for
    // every later call.
    static CAWConnectionManager* s_instance = []() -> CAWConnectionManager* {
        CAWThread* thread = AWGetOrCreateNetworkThread();
        return thread ? new CAWConnectionManager(thread) : nullptr;
    }();
    return s_instance;
}

AwResult CAWConnectionManager::CreateAcceptor(int aType, CAWAutoPtr<IAWAcceptor>& aAcceptor) {
    return CreateAcceptorWithThread(aType, aAcceptor, m_pNetworkThread);
}

AwResult CAWConnectionManager::CreateAcceptorWithThread(int aType,
                                                        CAWAutoPtr<IAWAcceptor>& aAcceptor,
                                                        CAWThread* aThread) {
    // A thread without a reactor gets AW_ERROR_INVALID_ARG, as does any type other than CTYPE_TCP
    // or CTYPE_UDP.
    if (!ThreadHasReactor(aThread)) {
        return AW_ERROR_INVALID_ARG;
    }
    if (aType == CTYPE_TCP) {
        return AWMakeOnThread<CTcpAcceptor>(aThread, aAcceptor);
    }
    if (aType == CTYPE_UDP) {
        return AWMakeOnThread<CUdpAcceptor>(aThread, aAcceptor);
    }
    return AW_ERROR_INVALID_ARG;
}

AwResult CAWConnectionManager::CreateConnector(int aType, CAWAutoPtr<IAWConnector>& aConnector) {
    // Only TCP connectors exist, and they always run on the shared network thread.
    if (aType != CTYPE_TCP) {
        return AW_ERROR_INVALID_ARG;
    }
    return AWMakeOnThread<CTcpConnector>(m_pNetworkThread, aConnector);
}
