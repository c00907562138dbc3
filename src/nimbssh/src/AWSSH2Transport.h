// The exported face of one SSH-2 connection: IAWSSH2Transport, which the
// application holds, and IAWSSH2TransportSink, through which the connection
// reports to the application.
#pragma once

#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"

class IAWSSH2Transport;

// How an endpoint hands an authenticated connection to the application:
// AW_OK with the transport, or AW_ERROR_FAILURE with null.  The application
// keeps the transport by calling AddReference inside the call; a transport
// that nobody referenced there is closed.
class AW_OS_EXPORT IAWChannelSSH2ServerSink {
public:
    virtual void OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) = 0;
    virtual ~IAWChannelSSH2ServerSink() {}
};

// The application's callbacks of one channel; all of them run on the thread
// that serves the connection.
class AW_OS_EXPORT IAWSSH2ChannelSink {
public:
    virtual void OnOpenConfirmation(uint32_t aChannelId) = 0;
    virtual void OnOpenFailure(uint32_t aReasonCode, const CAWString& aDescription) = 0;
    // The block wraps the received bytes and is valid only during the call.
    virtual void OnData(CAWMessageBlock& aData) = 0;
    virtual void OnClose(const CAWString& aReason) = 0;
    virtual void OnRequestSuccess() = 0;
    virtual void OnRequestFailure() = 0;
    virtual void OnEOF() = 0;
    virtual void OnExecRequest(const CAWString& aCommand) = 0;
    virtual void OnShellRequest() = 0;
    virtual void OnSubsystemRequest(const CAWString& aName) = 0;
    virtual void OnPtyRequest(const CAWString& aTerminalType, uint32_t aColumns, uint32_t aRows,
                              uint32_t aWidth, uint32_t aHeight, const char* aModes,
                              size_t aModesLength) = 0;
    virtual void OnReserved() {}
    virtual ~IAWSSH2ChannelSink() {}
};

class AW_OS_EXPORT IAWSSH2TransportSink {
public:
    // "peer disconnect" when the connection ends, "timeout" when the
    // keepalive found the peer silent for too long.
    virtual void OnDisconnect(const CAWString& aReason) = 0;
    virtual void OnPasswordAuth(const CAWString& aUser, const CAWString& aPassword) = 0;
    virtual void OnChannelOpenRequest(const CAWString& aChannelType, uint32_t aChannelId) = 0;
    virtual ~IAWSSH2TransportSink() {}
};

// Operations return AW_OK or AW_ERROR_FAILURE unless said otherwise.  They
// may be called from any thread: a call from another thread than the one
// that serves the connection is carried out on that thread, and the caller
// waits for it and gets its result (AW_ERROR_FAILURE, or 0 from AuthFailure,
// when that thread no longer runs).  Such a caller must not hold a lock that
// the serving thread takes in the sinks' callbacks.
class AW_OS_EXPORT IAWSSH2Transport : public IAWReferenceControl {
public:
    // The sink is not owned; null stops the reports.
    virtual AwResult SetSink(IAWSSH2TransportSink* aSink) = 0;
    // Closes the connection and lets the endpoint go; no sink call.
    virtual AwResult Disconnect(long aReason) = 0;
    // Sends a keepalive request every aInterval seconds and closes the
    // connection when the peer stayed silent longer than the keepalive
    // timeout (reported once, as "timeout").
    virtual AwResult StartKeepAlive(uint32_t aInterval, bool aWantReply) = 0;
    virtual AwResult StopKeepAlive() = 0;
    // At least 2000 ms; 10000 ms unless set.
    virtual AwResult SetKeepAliveTimeout(uint32_t aMilliseconds) = 0;
    virtual uint32_t GetKeepAliveTimeout() = 0;
    // The TCP transport's handle; -1 when there is none.
    virtual int GetHandle() = 0;

    // Server: the application's answer to OnPasswordAuth.  AuthFailure
    // answers 1 when its message was handed to the TCP transport, else 0.
    virtual AwResult AuthSuccess() = 0;
    virtual AwResult AuthFailure() = 0;

    // Channels, known by their local id.  Data sent on a channel waits in
    // the channel's queue while the peer's window is closed and is sent,
    // in order, as the peer opens it; EOF and close follow the queued data.
    virtual AwResult OpenChannel(const CAWString& aChannelType, IAWSSH2ChannelSink* aSink) = 0;
    virtual AwResult SetChannelSink(uint32_t aChannelId, IAWSSH2ChannelSink* aSink) = 0;
    virtual AwResult SendData(uint32_t aChannelId, CAWMessageBlock& aData) = 0;
    virtual AwResult SendEOF(uint32_t aChannelId) = 0;
    virtual AwResult CloseChannel(uint32_t aChannelId) = 0;
    // The request data is appended as it is: the caller encodes the fields.
    virtual AwResult ChannelRequest(uint32_t aChannelId, const CAWString& aRequestType,
                                    const CAWString& aRequestData, bool aWantReply) = 0;
    virtual AwResult RequestPty(uint32_t aChannelId, const CAWString& aTerminalType,
                                uint32_t aColumns, uint32_t aRows, uint32_t aWidth,
                                uint32_t aHeight, const char* aModes, size_t aModesLength) = 0;
    virtual AwResult WindowChange(uint32_t aChannelId, uint32_t aColumns, uint32_t aRows) = 0;
    virtual AwResult RequestSubsystem(uint32_t aChannelId, const CAWString& aName) = 0;
    virtual AwResult RequestExec(uint32_t aChannelId, const CAWString& aCommand) = 0;
    virtual AwResult RequestShell(uint32_t aChannelId) = 0;

protected:
    ~IAWSSH2Transport() override = default;
};
