/*
 * Wraps POSIX socket calls around a descriptor held in CAWIPCBase::m_Handle. CAWSocketBase opens
 * and closes the descriptor and passes data and option calls straight through, clamping lengths
 * and adding MSG_NOSIGNAL on sends. CAWSocketTcp and CAWSocketUdp add binding to a local address,
 * half-closes and addressed datagram I/O. Addresses come back through CAWInetAddr storage, whose
 * family and length are then set from what the kernel wrote. CreateLoopbackSocketPair builds a
 * connected TCP pair through a temporary listener and hands both descriptors to the caller.
 */
#include "nimbbase/AWSocket.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Clamps a length the platform takes as a signed int or ssize_t result.
size_t ClampLen(unsigned long aLen) {
    // Example: 3000000000 becomes 2147483647, so the byte count returned by recv or send always
    // fits the int that callers return.
    return aLen > static_cast<unsigned long>(INT_MAX) ? static_cast<size_t>(INT_MAX)
                                                      : static_cast<size_t>(aLen);
}

// Runs a clean-up step without letting it overwrite the errno of the step
// that failed.
struct ErrnoKeeper {
    // Holds the errno current when the keeper is built; the destructor writes it back, so a caller
    // may also overwrite it to report a different error.
    int saved;
    ErrnoKeeper() : saved(errno) {}
    ~ErrnoKeeper() { errno = saved; }
};

// Takes the family from the sockaddr the kernel filled in and the length it reported, e.g. AF_INET
// and 16 after getsockname on an IPv4 socket.
int FillAddrFromStorage(CAWInetAddr& aAddr, socklen_t aLen) {
    sa_family_t family = aAddr.GetStoragePtr()->sa_family;
    aAddr.base_set(family, static_cast<int>(aLen));
    return 0;
}

}  // namespace

int CAWIPCBase::Control(int aCmd, void* aArg) const {
    return ioctl(m_Handle, static_cast<unsigned long>(aCmd), aArg);
}

// Sets non-blocking mode by passing 1 through FIONBIO; Disable passes 0.
int CAWIPCBase::Enable(int aOption) const {
    if (aOption != 0) {
        return -1;
    }
    int on = 1;
    return ioctl(m_Handle, FIONBIO, &on);
}

int CAWIPCBase::Disable(int aOption) const {
    if (aOption != 0) {
        return -1;
    }
    int off = 0;
    return ioctl(m_Handle, FIONBIO, &off);
}

CAWSocketBase::~CAWSocketBase() {
    Close();
}

// Any old descriptor is closed inside an ErrnoKeeper, so that close cannot change errno.
// SOCK_CLOEXEC keeps the socket out of programs started with exec.
int CAWSocketBase::Open(int aFamily, int aType, int aProtocol, int aReuseAddr) {
    {
        ErrnoKeeper keep;
        Close();
    }
    m_Handle = ::socket(aFamily, aType | SOCK_CLOEXEC, aProtocol);
    if (m_Handle == AW_INVALID_HANDLE) {
        return -1;
    }
    // SO_REUSEADDR is skipped for AF_UNIX sockets. If setting it fails, the new socket is closed
    // and errno still gives the reason setsockopt failed.
    if (aReuseAddr != 0 && aFamily != AF_UNIX) {
        int on = 1;
        if (SetOption(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
            ErrnoKeeper keep;
            Close();
            return -1;
        }
    }
    return 0;
}

int CAWSocketBase::Close() {
    if (m_Handle == AW_INVALID_HANDLE) {
        return 0;
    }
    int rv = ::close(m_Handle);
    m_Handle = AW_INVALID_HANDLE;
    return rv;
}

int CAWSocketBase::Recv(char* aBuf, unsigned long aLen, int aFlags) const {
    return static_cast<int>(::recv(m_Handle, aBuf, ClampLen(aLen), aFlags));
}

int CAWSocketBase::Send(const char* aData, unsigned long aLen, int aFlags) const {
    return static_cast<int>(::send(m_Handle, aData, ClampLen(aLen), aFlags | MSG_NOSIGNAL));
}

// The zeroed msghdr carries no address, control data or flags, so this is a plain scatter read
// into the caller's buffers on a connected socket.
int CAWSocketBase::RecvV(iovec aIov[], unsigned long aCount) const {
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = aIov;
    msg.msg_iovlen = aCount;
    return static_cast<int>(::recvmsg(m_Handle, &msg, 0));
}

int CAWSocketBase::SendV(const iovec aIov[], unsigned long aCount) const {
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = const_cast<iovec*>(aIov);
    msg.msg_iovlen = aCount;
    return static_cast<int>(::sendmsg(m_Handle, &msg, MSG_NOSIGNAL));
}

// aLen is both input and output: on entry it bounds what getsockopt may write, and on return it
// holds the length actually written. A null aLen fails with EFAULT before any call.
int CAWSocketBase::GetOption(int aLevel, int aOption, void* aValue, int* aLen) const {
    if (aLen == nullptr) {
        errno = EFAULT;
        return -1;
    }
    socklen_t len = static_cast<socklen_t>(*aLen);
    int rv = ::getsockopt(m_Handle, aLevel, aOption, aValue, &len);
    *aLen = static_cast<int>(len);
    return rv;
}

int CAWSocketBase::SetOption(int aLevel, int aOption, const void* aValue, int aLen) const {
    return ::setsockopt(m_Handle, aLevel, aOption, aValue, static_cast<socklen_t>(aLen));
}

// len starts at the full storage size; the kernel lowers it to the real length of the address.
int CAWSocketBase::GetLocalAddr(CAWInetAddr& aAddr) const {
    socklen_t len = static_cast<socklen_t>(CAWInetAddr::GetInetAddrSize());
    int rv = ::getsockname(m_Handle, aAddr.GetStoragePtr(), &len);
    FillAddrFromStorage(aAddr, len);
    return rv;
}

int CAWSocketBase::GetRemoteAddr(CAWInetAddr& aAddr) const {
    socklen_t len = static_cast<socklen_t>(CAWInetAddr::GetInetAddrSize());
    int rv = ::getpeername(m_Handle, aAddr.GetStoragePtr(), &len);
    FillAddrFromStorage(aAddr, len);
    return rv;
}

// ---------------------------------------------------------------------------

CAWSocketTcp::~CAWSocketTcp() {
    Close(0);
}

// Always opens an IPv4 stream socket; the overload that takes an address uses that address's
// family instead.
int CAWSocketTcp::Open(int aReuseAddr) {
    return CAWSocketBase::Open(AF_INET, SOCK_STREAM, 0, aReuseAddr);
}

int CAWSocketTcp::Open(int aReuseAddr, const CAWInetAddr& aLocal) {
    if (aLocal.GetPtr() == nullptr) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // The family comes from aLocal.GetType(), so the socket matches the family of the address it
    // will be bound to.
    if (CAWSocketBase::Open(aLocal.GetType(), SOCK_STREAM, 0, aReuseAddr) == -1) {
        return -1;
    }
    // If bind fails, Close(0) runs inside an ErrnoKeeper, so errno still gives the bind error.
    if (::bind(m_Handle, aLocal.GetPtr(), static_cast<socklen_t>(aLocal.GetSize())) == -1) {
        ErrnoKeeper keep;
        Close(0);
        return -1;
    }
    return 0;
}

int CAWSocketTcp::Close(int aReason) {
    if (m_Handle != AW_INVALID_HANDLE && aReason == 0) {
        ::shutdown(m_Handle, SHUT_WR);
    }
    return CAWSocketBase::Close();
}

int CAWSocketTcp::CloseReader() {
    if (m_Handle == AW_INVALID_HANDLE) {
        errno = EBADF;
        return -1;
    }
    return ::shutdown(m_Handle, SHUT_RD);
}

int CAWSocketTcp::CloseWriter() {
    if (m_Handle == AW_INVALID_HANDLE) {
        errno = EBADF;
        return -1;
    }
    return ::shutdown(m_Handle, SHUT_WR);
}

// ---------------------------------------------------------------------------

int CAWSocketUdp::Open(const CAWInetAddr& aLocal) {
    if (aLocal.GetPtr() == nullptr) {
        ErrnoKeeper keep;
        Close();
        // With no address, the old socket is closed and keep.saved is replaced, so when the keeper
        // ends errno becomes EAFNOSUPPORT rather than whatever Close left or held before.
        keep.saved = EAFNOSUPPORT;
        return -1;
    }
    if (CAWSocketBase::Open(aLocal.GetType(), SOCK_DGRAM, 0, 0) == -1) {
        return -1;
    }
    if (::bind(m_Handle, aLocal.GetPtr(), static_cast<socklen_t>(aLocal.GetSize())) == -1) {
        ErrnoKeeper keep;
        Close();
        return -1;
    }
    return 0;
}

int CAWSocketUdp::RecvFrom(char* aBuf, unsigned long aLen, CAWInetAddr& aFrom, int aFlags) const {
    socklen_t len = static_cast<socklen_t>(CAWInetAddr::GetInetAddrSize());
    int rv = static_cast<int>(
        ::recvfrom(m_Handle, aBuf, ClampLen(aLen), aFlags, aFrom.GetStoragePtr(), &len));
    // Only a successful receive updates aFrom; on success the kernel has set len to the sender's
    // address length.
    if (rv >= 0) {
        FillAddrFromStorage(aFrom, len);
    }
    return rv;
}

int CAWSocketUdp::SendTo(const char* aData, unsigned long aLen, const CAWInetAddr& aTo,
                         int aFlags) const {
    if (aTo.GetPtr() == nullptr) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return static_cast<int>(::sendto(m_Handle, aData, ClampLen(aLen), aFlags | MSG_NOSIGNAL,
                                     aTo.GetPtr(), static_cast<socklen_t>(aTo.GetSize())));
}

int CAWSocketUdp::SendVTo(const iovec aIov[], unsigned long aCount, const CAWInetAddr& aTo) const {
    if (aTo.GetPtr() == nullptr) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    // The destination travels in msg_name, so a single sendmsg both addresses and gathers the
    // datagram.
    msg.msg_name = const_cast<sockaddr*>(aTo.GetPtr());
    msg.msg_namelen = static_cast<socklen_t>(aTo.GetSize());
    msg.msg_iov = const_cast<iovec*>(aIov);
    msg.msg_iovlen = aCount;
    return static_cast<int>(::sendmsg(m_Handle, &msg, MSG_NOSIGNAL));
}

// ---------------------------------------------------------------------------

AwResult CreateLoopbackSocketPair(AW_HANDLE aHandles[2], unsigned long aBufferSize) {
    // Both slots are invalid from the start, so any failure leaves them invalid.
    aHandles[0] = AW_INVALID_HANDLE;
    aHandles[1] = AW_INVALID_HANDLE;
    CAWSocketTcp listener;
    CAWSocketTcp writer;
    // Port 0 lets the kernel pick a free port; GetLocalAddr below reads the chosen one into bound.
    CAWInetAddr loopback("127.0.0.1", 0);
    CAWInetAddr bound;
    // Example: 100000 is cut to 65535 (0xFFFF); 4096 stays 4096.
    int size = aBufferSize > 0xFFFF ? 0xFFFF : static_cast<int>(aBufferSize);
    // Each step runs only if the steps before it succeeded. The blocking connect completes against
    // the listen backlog, so accept4 below finds the connection already queued.
    bool ok =
        listener.Open(0, loopback) == 0 && ::listen(listener.GetHandle(), 5) == 0 &&
        listener.GetLocalAddr(bound) == 0 && writer.Open(0) == 0 &&
        ::connect(writer.GetHandle(), bound.GetPtr(), static_cast<socklen_t>(bound.GetSize())) == 0;
    AW_HANDLE reader = AW_INVALID_HANDLE;
    if (ok) {
        reader = ::accept4(listener.GetHandle(), nullptr, nullptr, SOCK_CLOEXEC);
        ok = reader != AW_INVALID_HANDLE;
    }
    if (ok) {
        ok = ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0 &&
             writer.SetOption(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0;
    }
    // The listener is not needed once the pair exists, and it is closed on every path.
    listener.Close(0);
    if (!ok) {
        if (reader != AW_INVALID_HANDLE) {
            ::close(reader);
        }
        // Reason 1 closes the writer at once, without a half-close.
        writer.Close(1);
        return AW_ERROR_NOT_AVAILABLE;
    }
    aHandles[0] = reader;
    aHandles[1] = writer.GetHandle();
    // Clearing the writer's handle keeps its destructor from closing the descriptor the caller now
    // owns.
    writer.SetHandle(AW_INVALID_HANDLE);
    return AW_OK;
}
