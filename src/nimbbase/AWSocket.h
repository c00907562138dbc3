// Thin socket wrappers: a handle holder, the calls every socket shares, TCP
// and UDP sockets, and a connected pair of loop-back TCP sockets.
//
// The calls answer what the socket call answers, -1 on failure with errno
// set.  Every socket is close-on-exec and every send passes MSG_NOSIGNAL, so
// a peer that has gone away gives EPIPE rather than killing the process.
#pragma once

#include <sys/uio.h>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWInetAddr.h"

typedef int AW_HANDLE;
#ifndef AW_INVALID_HANDLE
#define AW_INVALID_HANDLE (-1)
#endif

// Holds one socket handle; it never closes it (the socket classes do).
class AW_OS_EXPORT CAWIPCBase {
public:
    CAWIPCBase() : m_Handle(AW_INVALID_HANDLE) {}
    // Copying would leave two owners of one descriptor.
    CAWIPCBase(const CAWIPCBase&) = delete;
    CAWIPCBase& operator=(const CAWIPCBase&) = delete;

    AW_HANDLE GetHandle() const { return m_Handle; }
    // The previous handle is not closed.
    void SetHandle(AW_HANDLE aHandle) { m_Handle = aHandle; }
    int Control(int aCmd, void* aArg) const;
    // Option 0: non-blocking mode on (Enable) or off (Disable); any other
    // option answers -1 and leaves errno alone.
    int Enable(int aOption) const;
    int Disable(int aOption) const;

protected:
    AW_HANDLE m_Handle;
};

class AW_OS_EXPORT CAWSocketBase : public CAWIPCBase {
public:
    CAWSocketBase() = default;
    ~CAWSocketBase();

    int Open(int aFamily, int aType, int aProtocol, int aReuseAddr);
    // 0 without a socket; the handle is invalid afterwards whatever close said.
    int Close();
    int Recv(char* aBuf, unsigned long aLen, int aFlags = 0) const;
    int Send(const char* aData, unsigned long aLen, int aFlags = 0) const;
    int RecvV(iovec aIov[], unsigned long aCount) const;
    int SendV(const iovec aIov[], unsigned long aCount) const;
    int GetOption(int aLevel, int aOption, void* aValue, int* aLen) const;
    int SetOption(int aLevel, int aOption, const void* aValue, int aLen) const;
    int GetLocalAddr(CAWInetAddr& aAddr) const;
    int GetRemoteAddr(CAWInetAddr& aAddr) const;
};

class AW_OS_EXPORT CAWSocketTcp : public CAWSocketBase {
public:
    CAWSocketTcp() = default;
    // Half-closes the sending side first, then closes.
    ~CAWSocketTcp();

    int Open(int aReuseAddr = 0);
    int Open(int aReuseAddr, const CAWInetAddr& aLocal);
    // Reason 0 half-closes the sending side before closing; any other reason
    // closes at once.
    int Close(int aReason = 0);
    int CloseReader();
    int CloseWriter();
};

class AW_OS_EXPORT CAWSocketUdp : public CAWSocketBase {
public:
    CAWSocketUdp() = default;
    ~CAWSocketUdp() = default;

    int Open(const CAWInetAddr& aLocal);
    // The sender's length and family are set from what arrived.
    int RecvFrom(char* aBuf, unsigned long aLen, CAWInetAddr& aFrom, int aFlags = 0) const;
    int SendTo(const char* aData, unsigned long aLen, const CAWInetAddr& aTo, int aFlags = 0) const;
    int SendVTo(const iovec aIov[], unsigned long aCount, const CAWInetAddr& aTo) const;
};

// Two connected TCP sockets on 127.0.0.1: aHandles[0] the reading end (its
// receive buffer set), aHandles[1] the writing end (its send buffer set); the
// buffer size is cut to 0xFFFF.  AW_OK, or AW_ERROR_NOT_AVAILABLE with both
// handles invalid.  The caller owns and closes both handles.
AW_OS_EXPORT AwResult CreateLoopbackSocketPair(AW_HANDLE aHandles[2], unsigned long aBufferSize);
