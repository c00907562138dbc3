// Unix stream socket acceptor and connector, the preamble that names the
// connecting end, the peer-user check and the client id lock files.

#include "ipcweave/AWIPCManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "netweave/AWListenerT.h"
#include "netweave/AWNetworkThread.h"
#include "netweave/AWStreamTransportT.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWTimerQueue.h"
#include "nimbbase/AWTrace.h"

namespace {

// Binds the generic stream transport template to the IPC interface, sink and session types; the
// rest of the stream behaviour comes from CAWIPCStreamTraits.
struct CIpcTraits : CAWIPCStreamTraits {
    typedef IAWIPCTransport Interface;
    typedef IAWIPCTransportSink Sink;
    typedef CAWIPCStreamBase Session;
};

// One local stream.
class CIpcTransport : public CAWStreamTransportT<CIpcTraits> {
public:
    // Takes over aFd, an open Unix stream socket, and runs it on the given thread's reactor; the
    // local and peer addresses are stored as given and only reported.
    CIpcTransport(int aFd, CAWThread* aThread, const CAWIPCAddr& aLocal, const CAWIPCAddr& aPeer)
        : CAWStreamTransportT<CIpcTraits>(aFd, aThread->GetReactor(), aThread) {
        m_Local = aLocal;
        m_Peer = aPeer;
        // The kernel's word on who is at the other end, taken once while the
        // socket is surely open: the process that connected (or listened).
        ucred cred{};
        socklen_t len = sizeof(cred);
        // SO_PEERCRED fills a ucred with the peer's pid, uid and gid; a failed call or a pid of 0
        // leaves m_nPeerPid at 0, which GetOption then reports as not available.
        if (::getsockopt(aFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) {
            m_nPeerPid = cred.pid;
        }
    }

    // Answers only AW_OPT_IPC_PEER_PID itself, writing the pid as an int into aArg; every other
    // option goes to the base transport unchanged.
    AwResult GetOption(uint32_t aCommand, void* aArg) override {
        if (aCommand != AW_OPT_IPC_PEER_PID) {
            return CAWStreamTransportT<CIpcTraits>::GetOption(aCommand, aArg);
        }
        if (!aArg) {
            return AW_ERROR_INVALID_ARG;
        }
        if (m_nPeerPid <= 0) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        *static_cast<int*>(aArg) = m_nPeerPid;
        return AW_OK;
    }

private:
    // Zero until the constructor reads the peer's credentials, and stays zero when the kernel gave
    // no pid.
    int m_nPeerPid = 0;
};

// Builds a pathname socket address. The struct is zeroed first, so a path within MAX_PATH_LENGTH
// keeps a NUL after it. The length counts the family field, the path and that terminator:
// "/tmp/a.sock" (11 bytes) gives 2 + 11 + 1 = 14 on Linux. An invalid address returns false and
// leaves aOut and aLen untouched.
bool FillSockAddr(const CAWIPCAddr& aAddr, sockaddr_un& aOut, socklen_t& aLen) {
    if (!aAddr.IsValid()) {
        return false;
    }
    std::memset(&aOut, 0, sizeof(aOut));
    aOut.sun_family = AF_UNIX;
    std::memcpy(aOut.sun_path, aAddr.GetPath().c_str(), aAddr.GetPath().length());
    aLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + aAddr.GetPath().length() + 1);
    return true;
}

// Makes the folders of aDir; the last one gets mode 0700, and an existing
// one of ours is narrowed to it.
bool EnsurePrivateDir(const std::string& aDir) {
    // An empty path names no folder, so it fails instead of making nothing.
    if (aDir.empty()) {
        return false;
    }
    // Makes every prefix that ends before a slash or at the end: "/run/a/b" gives "/run",
    // "/run/a", then "/run/a/b". Starting at index 1 skips the root "/" itself.
    for (size_t pos = 1; pos <= aDir.size(); ++pos) {
        if (pos == aDir.size() || aDir[pos] == '/') {
            std::string part = aDir.substr(0, pos);
            bool last = pos == aDir.size();
            // Intermediate folders get 0755 so others can still pass through them; the process
            // umask can narrow both modes further. An existing folder (EEXIST) is accepted as it
            // is and checked below.
            if (::mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    struct stat st;
    // stat follows links, so a final component that is a link to a folder passes; anything that is
    // not a folder fails.
    if (::stat(aDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    // Only a folder owned by the effective user is narrowed to 0700; one owned by another user is
    // used with whatever mode it has, and the chmod result is not checked.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) {
        ::chmod(aDir.c_str(), 0700);
    }
    return true;
}

// The folder part of a socket path: "/run/svc/a.sock" gives "/run/svc", "/a.sock" gives "/", and a
// bare "a.sock" gives ".", the working directory.
std::string ParentOf(const CAWString& aPath) {
    std::string p(aPath.c_str(), aPath.length());
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return slash == 0 ? "/" : ".";
    }
    return p.substr(0, slash);
}

// ---------------------------------------------------------------------------

class CIpcAcceptor;

// An accepted socket waiting for its 4-byte preamble, bounded in time.
class CPreambleReader : public IAWEventHandler, public IAWTimerHandler {
public:
    // Owns the accepted fd; the destructor closes it unless Finish has moved it into a transport
    // by setting m_nFd to -1.
    CPreambleReader(CIpcAcceptor* aOwner, int aFd) : m_pOwner(aOwner), m_nFd(aFd) {}
    ~CPreambleReader() override {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    AW_HANDLE GetHandle() const override { return m_nFd; }
    int OnInput(AW_HANDLE) override;
    int OnClose(AW_HANDLE, MASK) override;
    void OnTimeout(const CAWTimeValue&, void*) override;

    // m_Bytes collects the preamble across partial reads, and m_nHave counts how many of its four
    // bytes have arrived.
    CIpcAcceptor* m_pOwner;
    int m_nFd;
    unsigned char m_Bytes[4] = {0, 0, 0, 0};
    size_t m_nHave = 0;
};

// Listens on a Unix socket path. Each accepted socket must pass the peer-user check, then waits in
// m_Waiting for its preamble; Finish turns a complete one into a transport and reports it to the
// sink.
class CIpcAcceptor : public CAWListenerT<IAWIPCAcceptor, IAWIPCAcceptorConnectorSink, CAWIPCAddr> {
public:
    // Caps the sockets waiting for a preamble at once; while 256 wait, each further accepted
    // socket is closed at once.
    enum { MAX_WAITING = 256 };

    explicit CIpcAcceptor(CAWThread* aThread) : CAWListenerT(aThread) {}

    // Checks the arguments on the caller's thread, then runs Listen on the reactor through
    // AWCallOnReactor and returns what that call returns.
    AwResult StartListen(IAWIPCAcceptorConnectorSink* aSink, const CAWIPCAddr& aAddr) override {
        if (!aSink) {
            return AW_ERROR_INVALID_ARG;
        }
        if (!aAddr.IsValid()) {
            AW_ERROR_TRACE("IPC listen: socket path \""
                           << aAddr.GetPath() << "\" is empty or longer than "
                           << static_cast<int>(CAWIPCAddr::MAX_PATH_LENGTH) << " bytes");
            return AW_ERROR_INVALID_ARG;
        }
        return AWCallOnReactor(m_pReactor, [&]() { return Listen(aSink, aAddr); });
    }

    // Reactor thread: the reader is done; with a complete preamble its
    // socket becomes a transport.
    void Finish(CPreambleReader* aReader, bool aComplete) {
        // Holds a reference on the acceptor for the rest of the call, so deleting the reader or
        // calling the sink cannot end it midway.
        CAWAutoPtr<CIpcAcceptor> self(this);
        // The reader leaves m_Waiting, the timer and the reactor before it is deleted, so neither
        // OnStopped_l nor the reactor calls into it afterwards.
        m_Waiting.erase(aReader->m_nFd);
        m_pReactor->CancelTimer(aReader);
        m_pReactor->RemoveHandler(aReader, IAWEventHandler::ALL_EVENTS_MASK);
        if (!aComplete) {
            delete aReader;
            return;
        }
        // The preamble is two 16-bit fields in network order, id then port: bytes 00 05 00 07 give
        // id 5 and port 7, from which CAWShmIPCAddr builds the peer's address.
        uint16_t id;
        uint16_t port;
        std::memcpy(&id, aReader->m_Bytes, 2);
        std::memcpy(&port, aReader->m_Bytes + 2, 2);
        CAWShmIPCAddr named(ntohs(id), ntohs(port));
        CAWIPCAddr peer = named.ConvertToIPCAddr();
        if (peer.GetPath().empty()) {
            peer = CAWIPCAddr(named.ToString());  // no root: "<id>.<port>" alone
        }
        // The fd is taken out of the reader before its deletion, so its destructor does not close
        // the socket that the transport now owns.
        int fd = aReader->m_nFd;
        aReader->m_nFd = -1;
        delete aReader;
        // If the transport cannot be allocated, the socket is closed and the sink hears nothing of
        // this connection.
        CAWAutoPtr<IAWIPCTransport> transport(new (std::nothrow)
                                                  CIpcTransport(fd, m_pThread, m_Addr, peer));
        if (!transport.Get()) {
            ::close(fd);
            return;
        }
        // The local CAWAutoPtr drops its reference when Finish returns, so a sink that keeps the
        // transport takes its own reference.
        if (m_pSink) {
            m_pSink->OnIPCConnectIndication(AW_OK, transport.Get(), this);
        }
    }

protected:
    ~CIpcAcceptor() override = default;

    // Refuses any socket whose credentials cannot be read and any peer whose uid is neither this
    // process's effective uid nor root.
    void OnAccepted(int aFd) override {
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(aFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != ::geteuid() && cred.uid != 0)) {
            AW_ERROR_TRACE("IPC " << m_Addr.GetPath() << ": connection of pid "
                                  << static_cast<int>(cred.pid) << " uid "
                                  << static_cast<unsigned>(cred.uid)
                                  << " refused: not this service's user");
            ::close(aFd);
            return;
        }
        if (m_Waiting.size() >= MAX_WAITING) {
            AW_ERROR_TRACE("IPC " << m_Addr.GetPath() << ": " << static_cast<int>(MAX_WAITING)
                                  << " connections wait for their preamble; one refused");
            ::close(aFd);
            return;
        }
        // Registered for input with a 5-second timer; data, close or timeout, whichever comes
        // first, leads to Finish.
        CPreambleReader* reader = new (std::nothrow) CPreambleReader(this, aFd);
        if (!reader) {
            ::close(aFd);
            return;
        }
        m_Waiting[aFd] = reader;
        m_pReactor->RegisterHandler(reader, IAWEventHandler::READ_MASK);
        m_pReactor->ScheduleTimer(reader, nullptr, CAWTimeValue(5, 0), 1);
    }

    CAWString ListenerText() override { return "IPC listener on " + m_Addr.GetPath(); }

    // The acceptor stopped: its socket file goes, and every reader still waiting is removed from
    // the reactor and deleted, which closes its socket.
    void OnStopped_l() override {
        // Remove our socket file, never one that another listener made since.
        struct stat st;
        // Compares the inode recorded after bind; a file that another listener made at the same
        // path has another inode and stays.
        if (::lstat(m_Addr.GetPath().c_str(), &st) == 0 && st.st_ino == m_nIno) {
            ::unlink(m_Addr.GetPath().c_str());
        }
        for (auto& entry : m_Waiting) {
            m_pReactor->CancelTimer(entry.second);
            m_pReactor->RemoveHandler(entry.second, IAWEventHandler::ALL_EVENTS_MASK);
            delete entry.second;
        }
        m_Waiting.clear();
    }

private:
    // Reactor thread. Order: folder, address, check of a file already there, socket, bind and
    // listen, file mode, inode; Watch then hands the fd to the listener base.
    AwResult Listen(IAWIPCAcceptorConnectorSink* aSink, const CAWIPCAddr& aAddr) {
        // A second Listen is refused while this acceptor already has a socket.
        if (m_nFd >= 0) {
            return AW_ERROR_ALREADY_INITIALIZED;
        }
        std::string dir = ParentOf(aAddr.GetPath());
        if (!EnsurePrivateDir(dir)) {
            AW_ERROR_TRACE("IPC listen: cannot make folder " << dir.c_str() << ", errno " << errno);
            return AW_ERROR_FAILURE;
        }
        sockaddr_un sa;
        socklen_t len = 0;
        if (!FillSockAddr(aAddr, sa, len)) {
            return AW_ERROR_INVALID_ARG;
        }
        struct stat st;
        // lstat does not follow links, so a link at the path counts as no socket and is refused.
        if (::lstat(sa.sun_path, &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                AW_ERROR_TRACE("IPC listen: " << aAddr.GetPath() << " exists and is no socket");
                return AW_ERROR_FOUND;
            }
            // A socket file left behind by a process that ended is replaced;
            // one that still answers belongs to a live listener.
            int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A blocking probe: a connect that succeeds means a live listener; any failure counts
            // as a stale file, which is unlinked.
            bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&sa), len) == 0;
            if (probe >= 0) {
                ::close(probe);
            }
            if (live) {
                AW_ERROR_TRACE("IPC listen: " << aAddr.GetPath() << " is in use");
                return AW_ERROR_FOUND;
            }
            ::unlink(sa.sun_path);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            AW_ERROR_TRACE("IPC listen: no socket, errno " << errno);
            return AW_ERROR_FAILURE;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            int err = errno;
            ::close(fd);
            AW_ERROR_TRACE("IPC listen on " << aAddr.GetPath() << " failed, errno " << err);
            return AW_ERROR_FAILURE;
        }
        ::chmod(sa.sun_path, 0600);
        // The inode lets OnStopped_l remove only the file this bind made.
        if (::lstat(sa.sun_path, &st) == 0) {
            m_nIno = st.st_ino;
        }
        return Watch(fd, aAddr, aSink);
    }

    ino_t m_nIno = 0;
    std::map<int, CPreambleReader*> m_Waiting;
};

// Reads only what the four bytes still lack, retrying on EINTR and waiting on EAGAIN; end of
// stream or an error finishes the reader as incomplete. Finish deletes this reader, so nothing
// touches its members after calling it.
int CPreambleReader::OnInput(AW_HANDLE) {
    ssize_t n;
    do {
        n = ::recv(m_nFd, m_Bytes + m_nHave, sizeof(m_Bytes) - m_nHave, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    if (n <= 0) {
        m_pOwner->Finish(this, false);
        return 0;
    }
    m_nHave += static_cast<size_t>(n);
    if (m_nHave == sizeof(m_Bytes)) {
        m_pOwner->Finish(this, true);
    }
    return 0;
}

// A close reported by the reactor ends the wait without a preamble.
int CPreambleReader::OnClose(AW_HANDLE, MASK) {
    m_pOwner->Finish(this, false);
    return 0;
}

// The 5-second timer fired before four bytes arrived.
void CPreambleReader::OnTimeout(const CAWTimeValue&, void*) {
    AW_WARNING_TRACE("IPC: a connection sent no preamble in time and is closed");
    m_pOwner->Finish(this, false);
}

// ---------------------------------------------------------------------------

std::atomic<unsigned> g_nNextLocalPort{0};

// Connects synchronously inside AsyncConnect and posts the outcome to the reactor. m_nAttempt,
// bumped by each new attempt and by CancelConnect, turns any earlier posted Complete into a no-op.
class CIpcConnector : public CAWCountedT<IAWIPCConnector> {
public:
    explicit CIpcConnector(CAWThread* aThread)
        : m_pThread(aThread), m_pReactor(aThread->GetReactor()) {}
    bool IsConnector() override { return true; }

    AwResult AsyncConnect(IAWIPCAcceptorConnectorSink* aSink, const CAWIPCAddr& aPeer,
                          const CAWIPCAddr* aLocal) override {
        if (!aSink) {
            return AW_ERROR_INVALID_ARG;
        }
        if (!aPeer.IsValid()) {
            AW_ERROR_TRACE("IPC connect: socket path \""
                           << aPeer.GetPath() << "\" is empty or longer than "
                           << static_cast<int>(CAWIPCAddr::MAX_PATH_LENGTH) << " bytes");
            return AW_ERROR_INVALID_ARG;
        }
        // A given local address must parse as an id and port; otherwise the process's client id is
        // paired with the next value of g_nNextLocalPort, which the cast wraps, so 65536 becomes
        // port 0.
        CAWShmIPCAddr me;
        if (aLocal) {
            if (me.FromIPCAddr(*aLocal) != AW_OK) {
                AW_ERROR_TRACE("IPC connect: local address " << aLocal->GetPath()
                                                             << " is not <id>.<port>");
                return AW_ERROR_INVALID_ARG;
            }
        } else {
            // Zero means no client id could be locked.
            uint16_t id = CAWIPCManager::Instance()->GetClientId();
            if (id == 0) {
                return AW_ERROR_NOT_AVAILABLE;
            }
            me.Set(id, static_cast<uint16_t>(g_nNextLocalPort++));
        }
        CAWIPCAddr local = aLocal ? *aLocal : me.ConvertToIPCAddr();
        sockaddr_un sa;
        socklen_t len = 0;
        if (!FillSockAddr(aPeer, sa, len)) {
            return AW_ERROR_INVALID_ARG;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            AW_ERROR_TRACE("IPC connect: no socket, errno " << errno);
            return AW_ERROR_FAILURE;
        }
        // A local stream connects at once or not at all; the preamble fits the
        // empty socket buffer.
        int rc;
        // Retried while a signal interrupts it; the socket is still blocking here.
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
        } while (rc != 0 && errno == EINTR);
        int err = rc == 0 ? 0 : errno;
        if (rc == 0) {
            // The preamble, id then port in network order, matches what Finish reads. MSG_NOSIGNAL
            // turns a peer that already closed into EPIPE instead of SIGPIPE, and a short send
            // with errno 0 counts as EPIPE too.
            uint16_t pre[2] = {htons(me.GetId()), htons(me.GetPort())};
            if (::send(fd, pre, sizeof(pre), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(pre))) {
                err = errno ? errno : EPIPE;
            }
            // Made nonblocking only after the preamble, for the transport's reactor.
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
        // A failure is not returned: the fd becomes -1 and the posted Complete reports
        // AW_ERROR_NOT_AVAILABLE to the sink, while AsyncConnect itself returns AW_OK.
        if (err != 0) {
            ::close(fd);
            fd = -1;
            AW_ERROR_TRACE("IPC connect to " << aPeer.GetPath()
                                             << " failed: " << std::strerror(err));
        }
        unsigned attempt;
        {
            // Replaces any earlier attempt: its fd is closed and the new attempt number makes its
            // posted Complete return without calling the sink.
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_nFd >= 0) {
                ::close(m_nFd);
            }
            m_nFd = fd;
            m_pSink = aSink;
            attempt = ++m_nAttempt;
        }
        // The reference in the lambda keeps the connector alive until the posted Complete has run.
        CAWAutoPtr<CIpcConnector> self(this);
        CAWIPCAddr peer = aPeer;
        AWPostToReactor(m_pReactor,
                        [self, attempt, local, peer]() { self->Complete(attempt, local, peer); });
        return AW_OK;
    }

    // Stops any attempt not yet reported: the bumped number makes its Complete return, and its
    // socket is closed; aReason is ignored.
    AwResult CancelConnect(AwResult aReason) override {
        (void)aReason;
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_nAttempt;
        m_pSink = nullptr;
        if (m_nFd >= 0) {
            ::close(m_nFd);
            m_nFd = -1;
        }
        return AW_OK;
    }

protected:
    ~CIpcConnector() override {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }

private:
    // Reactor thread: reports the outcome of an attempt that was not
    // cancelled or replaced.
    void Complete(unsigned aAttempt, const CAWIPCAddr& aLocal, const CAWIPCAddr& aPeer) {
        // Takes sink and fd under the lock and clears both, so each attempt reports at most once;
        // the sink is called outside the lock.
        IAWIPCAcceptorConnectorSink* sink;
        int fd;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (aAttempt != m_nAttempt || !m_pSink) {
                return;
            }
            sink = m_pSink;
            m_pSink = nullptr;
            fd = m_nFd;
            m_nFd = -1;
        }
        if (fd < 0) {
            sink->OnIPCConnectIndication(AW_ERROR_NOT_AVAILABLE, nullptr, this);
            return;
        }
        CAWAutoPtr<IAWIPCTransport> transport(new (std::nothrow)
                                                  CIpcTransport(fd, m_pThread, aLocal, aPeer));
        if (!transport.Get()) {
            ::close(fd);
            sink->OnIPCConnectIndication(AW_ERROR_OUT_OF_MEMORY, nullptr, this);
            return;
        }
        sink->OnIPCConnectIndication(AW_OK, transport.Get(), this);
    }

    CAWThread* m_pThread;
    IAWReactor* m_pReactor;
    std::mutex m_Lock;
    int m_nFd = -1;
    unsigned m_nAttempt = 0;
    IAWIPCAcceptorConnectorSink* m_pSink = nullptr;
};

// Process-wide client id state, guarded by g_ClientIdLock: the id (0 for none), the fd whose flock
// holds it, and its lock file path.
std::mutex g_ClientIdLock;
uint16_t g_nClientId = 0;
int g_nClientIdFd = -1;
std::string g_ClientIdPath;
// Set once std::atexit has accepted ReleaseClientIdAtExit, so it is registered once per process.
bool g_bReleaseAtExit = false;

void ReleaseClientIdAtExit() {
    CAWIPCManager::ReleaseClientId();
}

}  // namespace

// Created on the first call; the function-local static makes that once-only across threads. It
// stays nullptr for good if no network thread could be had.
CAWIPCManager* CAWIPCManager::Instance() {
    static CAWIPCManager* s_instance = []() -> CAWIPCManager* {
        CAWThread* thread = AWGetOrCreateNetworkThread();
        return thread ? new CAWIPCManager(thread) : nullptr;
    }();
    return s_instance;
}

// Only IPC_TYPE_STREAM is served; the acceptor is made on the network thread.
AwResult CAWIPCManager::CreateAcceptor(int aType, CAWAutoPtr<IAWIPCAcceptor>& aAcceptor) {
    if (aType != IPC_TYPE_STREAM) {
        return AW_ERROR_INVALID_ARG;
    }
    return AWMakeOnThread<CIpcAcceptor>(m_pNetworkThread, aAcceptor);
}

// Only IPC_TYPE_STREAM is served; the connector is made on the network thread.
AwResult CAWIPCManager::CreateConnector(int aType, CAWAutoPtr<IAWIPCConnector>& aConnector) {
    if (aType != IPC_TYPE_STREAM) {
        return AW_ERROR_INVALID_ARG;
    }
    return AWMakeOnThread<CIpcConnector>(m_pNetworkThread, aConnector);
}

// Returns the cached id, or scans ids 2 to 65535 for a lock file whose exclusive flock it can
// take; the lock lasts while the fd stays open. An id another process holds fails LOCK_NB and the
// scan moves on; 0 means none was found.
uint16_t CAWIPCManager::GetClientId() {
    std::lock_guard<std::mutex> guard(g_ClientIdLock);
    if (g_nClientId != 0) {
        return g_nClientId;
    }
    CAWString dir = CAWShmIPCAddr::GetIPCDirectory();
    if (dir.empty() || !EnsurePrivateDir(std::string(dir.c_str(), dir.length()))) {
        AW_ERROR_TRACE("IPC client id: no folder for lock files (is VORN_ROOT set?)");
        return 0;
    }
    int retries = 0;
    for (unsigned id = 2; id <= 0xFFFF; ++id) {
        std::string path = std::string(dir.c_str()) + "/" + std::to_string(id) + ".lock";
        // O_NOFOLLOW refuses a link at the lock path; a file that cannot be opened skips its id.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The holder before may have removed the file between our open
            // and our lock: only a lock on the file that the path still
            // names counts.
            struct stat held;
            struct stat named;
            if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
                held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
                ::close(fd);
                // The retries count across the whole scan: after 8, a file that keeps vanishing
                // just skips its id.
                if (++retries <= 8) {
                    --id;  // the same id once more, on the file that is there now
                }
                continue;
            }
            g_nClientIdFd = fd;
            g_nClientId = static_cast<uint16_t>(id);
            g_ClientIdPath = path;
            if (!g_bReleaseAtExit) {
                g_bReleaseAtExit = std::atexit(ReleaseClientIdAtExit) == 0;
            }
            return g_nClientId;
        }
        ::close(fd);
    }
    AW_ERROR_TRACE("IPC client id: every id is taken");
    return 0;
}

// Without a held id this does nothing; afterwards the next GetClientId scans afresh.
void CAWIPCManager::ReleaseClientId() {
    std::lock_guard<std::mutex> guard(g_ClientIdLock);
    if (g_nClientIdFd < 0) {
        return;
    }
    // Removed while still locked, so that no other process takes the id on
    // a file that is about to go.
    ::unlink(g_ClientIdPath.c_str());
    ::close(g_nClientIdFd);
    g_nClientIdFd = -1;
    g_nClientId = 0;
    g_ClientIdPath.clear();
}
