// The exported face of one SSH-2 connection: IAWSSH2Transport, which the
// application holds, and IAWSSH2TransportSink, through which the connection
// reports to the application.
#pragma once

#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"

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
// that serves the connection is carried out on that thread.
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

protected:
    ~IAWSSH2Transport() override = default;
};
