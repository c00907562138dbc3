// The interfaces of TCP and UDP transports: a transport is one connection (or,
// for UDP, one remote sender), an acceptor listens, a connector dials, and
// the two sinks receive what they report.
#pragma once

#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWTimeValue.h"

class CAWThread;
class IAWTransport;

// Options of IAWTransport::GetOption.
#define AW_OPT_TRANSPORT_LOCAL_ADDR 104  // CAWInetAddr*
#define AW_OPT_TRANSPORT_PEER_ADDR 105   // CAWInetAddr*
// SetOption of a stream transport: a non-zero int stops reading from the
// socket (bytes wait in the kernel, the peer's sends slow down), zero starts
// it again.  For a sink whose buffer is full.
#define AW_OPT_TRANSPORT_RCV_PAUSE 110  // int*
// GetOption of a stream transport: the bytes that wait in it for the socket.
#define AW_OPT_TRANSPORT_SEND_QUEUED 111  // size_t*
// SetOption of a stream transport: from now on the sink's OnSend also
// follows each time the bytes waiting for the socket fall from above this
// depth to it or below, whether or not a send was taken only in part.  For a
// sink that paces what it sends by AW_OPT_TRANSPORT_SEND_QUEUED, keeping the
// socket busy without filling the queue.  Unset (the default) is SIZE_MAX.
#define AW_OPT_TRANSPORT_SEND_LOW_WATER 112  // size_t*
// SetOption of a stream transport: after a read of at least
// AW_TRANSPORT_REST_MIN_READ bytes that emptied the socket, reading rests
// for this many microseconds before it looks at the socket again.  A peer
// that streams data then leaves it to pile up in the kernel instead of
// waking the reactor's thread for every write it makes; on loopback the
// writer pays for each of those wake-ups.  Smaller reads never rest, so a
// conversation of short messages is not delayed.  0 (the default) reads as
// soon as data arrives; at most AW_TRANSPORT_REST_MAX_US.
#define AW_OPT_TRANSPORT_RCV_REST 113  // uint32_t* (microseconds)
#define AW_TRANSPORT_REST_MIN_READ (16 * 1024)
#define AW_TRANSPORT_REST_MAX_US 10000

// Per-call information that a caller may hand along with data; nothing in
// it is required.
struct AW_OS_EXPORT CAWTransportParameter {
    uint32_t m_dwHaveSent = 0;
    int m_Priority = 0;
};

// Identifies the acceptor or connector that reports a connection.
class AW_OS_EXPORT IAWAcceptorConnectorId : public IAWReferenceControl {
public:
    // True for a connector, false for an acceptor.
    virtual bool IsConnector() = 0;

protected:
    ~IAWAcceptorConnectorId() override = default;
};

class AW_OS_EXPORT IAWAcceptorConnectorSink {
public:
    // Reason 0 and a transport for a new connection (or a UDP sender);
    // a non-zero reason and no transport for a connect that failed.
    virtual void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                     IAWAcceptorConnectorId* aRequestId) = 0;
    virtual ~IAWAcceptorConnectorSink() = default;
};

// What a transport of type Transport reports to its owner; the TCP and UDP
// transports and the local IPC streams share it.
template <class Transport>
class IAWTransportSinkT {
public:
    virtual void OnReceive(CAWMessageBlock& aData, Transport* aTrptId,
                           CAWTransportParameter* aPara = nullptr) = 0;
    // The transport can take data again after a send that it took only in part.
    virtual void OnSend(Transport* aTrptId, CAWTransportParameter* aPara = nullptr) = 0;
    // The connection was lost; not called after the owner's own Disconnect.
    virtual void OnDisconnect(long aReason, Transport* aTrptId) = 0;
    virtual ~IAWTransportSinkT() = default;
};

// One connection (or, for UDP, one remote sender) that reports to a sink of
// type Sink.
template <class Sink>
class IAWTransportT : public IAWReferenceControl {
public:
    // Received data goes to aSink from now on; a null sink stops delivery.
    virtual AwResult OpenWithSink(Sink* aSink) = 0;
    virtual Sink* GetSink() = 0;
    // Sends the readable bytes of the chain and moves its read position past
    // what was taken.  AW_OK: everything was taken (written or queued in
    // order behind earlier data).  AW_ERROR_PARTIAL_DATA: only the front was
    // taken because the send queue is full; the sink's OnSend follows when it
    // has room again.  Any other code: nothing was taken.  For UDP the chain
    // is one datagram to the transport's remote sender.  A stream transport
    // copies what waits of caller memory, but may keep a reference to a
    // block's data block instead of copying its bytes: the bytes taken from a
    // data block must not be written again while another reference to it
    // may be held (AddReference/ReleaseReference tell).
    virtual AwResult SendData(CAWMessageBlock& aData, CAWTransportParameter* aPara = nullptr) = 0;
    virtual AwResult SetOption(uint32_t aCommand, void* aArg) = 0;
    virtual AwResult GetOption(uint32_t aCommand, void* aArg) = 0;
    // Ends the transport; nothing more is delivered to its sink.
    virtual AwResult Disconnect(AwResult aReason) = 0;
    // A positive number that no other transport of the process has; never
    // a descriptor.
    virtual int GetHandle() = 0;

protected:
    ~IAWTransportT() override = default;
};

class AW_OS_EXPORT IAWTransportSink : public IAWTransportSinkT<IAWTransport> {};

class AW_OS_EXPORT IAWTransport : public IAWTransportT<IAWTransportSink> {
protected:
    ~IAWTransport() override = default;
};

class AW_OS_EXPORT IAWAcceptor : public IAWAcceptorConnectorId {
public:
    virtual AwResult StartListen(IAWAcceptorConnectorSink* aSink,
                                 const CAWInetAddr& aAddrListen) = 0;
    // No indication arrives once this has returned.
    virtual AwResult StopListen(AwResult aReason) = 0;

protected:
    ~IAWAcceptor() override = default;
};

class AW_OS_EXPORT IAWConnector : public IAWAcceptorConnectorId {
public:
    // Starts a connect; its outcome arrives as one OnConnectIndication, a
    // failure included.  A non-zero result means nothing was started and no
    // indication follows.
    virtual AwResult AsyncConnect(IAWAcceptorConnectorSink* aSink, const CAWInetAddr& aAddrPeer,
                                  CAWTimeValue* aTimeout = nullptr,
                                  CAWInetAddr* aAddrLocal = nullptr) = 0;
    // No indication arrives for the pending connect once this has returned.
    virtual AwResult CancelConnect(AwResult aReason) = 0;

protected:
    ~IAWConnector() override = default;
};
