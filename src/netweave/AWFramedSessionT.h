// A framed connection over a stream transport (TCP or a local stream):
// received bytes collect until the derived class consumes whole frames in
// HandleMessage; sends keep their order whatever the transport takes at once;
// both directions are bounded.  Header-only so that the transport layers that
// do not link netweave build their session class on it too.
//
// Traits names the transport's interface (Transport), its sink
// (TransportSink), the connector (Connector), the sink of connect
// indications (ConnectorSink) and the id they carry (ConnectorId), the
// address type (Addr) with the two options that read it (LOCAL_ADDR_OPTION,
// PEER_ADDR_OPTION), and the name its trace lines start with (Name()).
#pragma once

#include <cstddef>
#include <string>

#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWTrace.h"

template <class Traits>
class CAWFramedSessionT : public Traits::TransportSink,
                          public Traits::ConnectorSink,
                          public CAWReferenceControlT<CAWMutexThread> {
public:
    typedef typename Traits::Transport TransportType;
    typedef typename Traits::Connector ConnectorType;
    typedef typename Traits::ConnectorId ConnectorIdType;
    typedef typename Traits::Addr AddrType;

    // Received bytes that may wait for HandleMessage; more ends the connection
    // with OnRcvBufferOverFlow.
    enum { RCV_BUFFER_MAX = 0x100000 };
    // Bytes that may wait for the connection before SendMessage refuses a
    // message whole.
    enum { SND_BUFFER_MAX = 16 * 1024 * 1024 };

    CAWFramedSessionT() = default;
    ~CAWFramedSessionT() override;

    void OnReceive(CAWMessageBlock& aData, TransportType* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(TransportType* aTrptId, CAWTransportParameter* aPara = nullptr) override;
    void OnDisconnect(long aReason, TransportType* aTrptId) override;

    // Queues the message whole, in order: AW_OK, or a non-zero code (and a
    // trace line) when nothing of it was taken.
    virtual AwResult SendMessage(const char* aData, size_t aLength);
    virtual AwResult SendMessage(CAWMessageBlock& aData);
    // The bytes received and not yet consumed; the number consumed, 0 to wait
    // for more.
    virtual size_t HandleMessage(const char* aData, size_t aLength) = 0;
    virtual void OnPeerDisconnect(long aReason) = 0;
    virtual void OnConnected(long aResult) = 0;
    virtual void OnRcvBufferOverFlow(unsigned int aSize) = 0;
    virtual AwResult SetTransportHandle(CAWAutoPtr<TransportType>& aTransport);
    virtual AwResult Close(long aReason);

    AddrType GetLocalAddr() { return GetAddrOption(Traits::LOCAL_ADDR_OPTION); }
    AddrType GetPeerAddr() { return GetAddrOption(Traits::PEER_ADDR_OPTION); }
    bool IsConnected();
    // Bytes of messages that wait for the peer: in this session and in its
    // transport.
    size_t GetQueuedBytes();

protected:
    // Drops the connection (and a pending connect), makes a connector of
    // aType with aMgr and has aDial start it on it; its outcome comes back
    // through TakeConnectResult.
    template <class Manager, class Dial>
    AwResult StartConnect(Manager* aMgr, int aType, Dial&& aDial);
    // For the connect indication of aRequestId: false when that is not the
    // pending connect (replaced or cancelled).  Otherwise aResult is AW_OK
    // once the reported transport is this session's, or why it is not; the
    // connector stays alive in aConnector while the caller reports it.
    bool TakeConnectResult(long aReason, TransportType* aTrpt, ConnectorIdType* aRequestId,
                           CAWAutoPtr<ConnectorType>& aConnector, long& aResult);

private:
    AddrType GetAddrOption(uint32_t aOption);
    AwResult Send_l(const char* aData, size_t aLength, CAWMessageBlock* aBlock);
    void Detach(CAWAutoPtr<TransportType>& aOut);
    void Drop(AwResult aReason);

    CAWMutexThread m_Lock;  // transport, connector and send buffer
    CAWAutoPtr<TransportType> m_pTransport;
    CAWAutoPtr<ConnectorType> m_pConnector;
    std::string m_SendBuffer;
    size_t m_nSendOffset = 0;
    // Received bytes not yet consumed; touched on the delivering thread only.
    std::string m_RcvBuffer;
};

template <class Traits>
CAWFramedSessionT<Traits>::~CAWFramedSessionT() {
    Drop(AW_OK);
}

template <class Traits>
void CAWFramedSessionT<Traits>::Detach(CAWAutoPtr<TransportType>& aOut) {
    CAWAutoPtr<ConnectorType> connector;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        aOut = m_pTransport;
        m_pTransport = nullptr;
        connector = m_pConnector;
        m_pConnector = nullptr;
        m_SendBuffer.clear();
        m_nSendOffset = 0;
    }
    if (connector.Get()) {
        connector->CancelConnect(AW_OK);
    }
}

template <class Traits>
void CAWFramedSessionT<Traits>::Drop(AwResult aReason) {
    CAWAutoPtr<TransportType> transport;
    Detach(transport);
    if (transport.Get()) {
        transport->Disconnect(aReason);
    }
}

template <class Traits>
template <class Manager, class Dial>
AwResult CAWFramedSessionT<Traits>::StartConnect(Manager* aMgr, int aType, Dial&& aDial) {
    if (!aMgr) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    Drop(AW_OK);
    CAWAutoPtr<ConnectorType> connector;
    AwResult rv = aMgr->CreateConnector(aType, connector);
    if (rv != AW_OK) {
        return rv;
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_pConnector = connector;
    }
    rv = aDial(connector.Get());
    if (rv != AW_OK) {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_pConnector.Get() == connector.Get()) {
            m_pConnector = nullptr;
        }
    }
    return rv;
}

template <class Traits>
bool CAWFramedSessionT<Traits>::TakeConnectResult(long aReason, TransportType* aTrpt,
                                                  ConnectorIdType* aRequestId,
                                                  CAWAutoPtr<ConnectorType>& aConnector,
                                                  long& aResult) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (!aRequestId || m_pConnector.Get() != aRequestId) {
            return false;
        }
        aConnector = m_pConnector;
        m_pConnector = nullptr;
    }
    if (aReason != AW_OK || !aTrpt) {
        aResult = aReason != AW_OK ? aReason : AW_ERROR_FAILURE;
        return true;
    }
    CAWAutoPtr<TransportType> transport(aTrpt);
    aResult = SetTransportHandle(transport);
    return true;
}

template <class Traits>
AwResult CAWFramedSessionT<Traits>::SetTransportHandle(CAWAutoPtr<TransportType>& aTransport) {
    if (!aTransport.Get()) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWAutoPtr<TransportType> old;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        old = m_pTransport;
        m_pTransport = aTransport;
        m_SendBuffer.clear();
        m_nSendOffset = 0;
    }
    m_RcvBuffer.clear();
    if (old.Get() && old.Get() != aTransport.Get()) {
        old->Disconnect(AW_OK);
    }
    AwResult rv = aTransport->OpenWithSink(this);
    if (rv != AW_OK) {
        AW_ERROR_TRACE(Traits::Name()
                       << ": transport " << aTransport->GetHandle() << " cannot be opened");
    }
    return rv;
}

template <class Traits>
AwResult CAWFramedSessionT<Traits>::Close(long aReason) {
    Drop(static_cast<AwResult>(aReason));
    return AW_OK;
}

template <class Traits>
void CAWFramedSessionT<Traits>::OnReceive(CAWMessageBlock& aData, TransportType* aTrptId,
                                          CAWTransportParameter* aPara) {
    (void)aPara;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_pTransport.Get() != aTrptId) {
            return;
        }
    }
    // The block is usually one contiguous read; frames are handed out of it
    // in place and only an unfinished tail is copied.
    CAWString flat;
    const char* data;
    size_t length;
    if (!aData.GetNext()) {
        data = aData.GetTopLevelReadPtr();
        length = aData.GetTopLevelLength();
    } else {
        flat = aData.FlattenChained();
        data = flat.c_str();
        length = flat.length();
    }
    if (!m_RcvBuffer.empty()) {
        m_RcvBuffer.append(data, length);
        data = m_RcvBuffer.data();
        length = m_RcvBuffer.size();
    }
    size_t consumed = 0;
    while (consumed < length) {
        size_t n = HandleMessage(data + consumed, length - consumed);
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            if (m_pTransport.Get() != aTrptId) {
                return;  // closed or replaced from inside the handler
            }
        }
        if (n == 0) {
            break;
        }
        if (n > length - consumed) {
            AW_ERROR_TRACE(Traits::Name() << ": handler consumed " << static_cast<unsigned long>(n)
                                          << " of " << static_cast<unsigned long>(length - consumed)
                                          << " bytes; the rest is kept");
            break;
        }
        consumed += n;
    }
    size_t rest = length - consumed;
    if (rest == 0) {
        m_RcvBuffer.clear();
    } else if (data == m_RcvBuffer.data()) {
        m_RcvBuffer.erase(0, consumed);
    } else {
        m_RcvBuffer.assign(data + consumed, rest);
    }
    if (m_RcvBuffer.size() > RCV_BUFFER_MAX) {
        unsigned int size = static_cast<unsigned int>(m_RcvBuffer.size());
        AW_ERROR_TRACE(Traits::Name()
                       << ": " << size << " bytes wait unconsumed, more than "
                       << static_cast<unsigned int>(RCV_BUFFER_MAX) << "; the connection ends");
        m_RcvBuffer.clear();
        OnRcvBufferOverFlow(size);
        Close(AW_ERROR_PARTIAL_DATA);
    }
}

template <class Traits>
void CAWFramedSessionT<Traits>::OnSend(TransportType* aTrptId, CAWTransportParameter* aPara) {
    (void)aPara;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    if (m_pTransport.Get() != aTrptId || m_nSendOffset == m_SendBuffer.size()) {
        return;
    }
    CAWMessageBlock block(m_SendBuffer.size() - m_nSendOffset, m_SendBuffer.data() + m_nSendOffset,
                          0, m_SendBuffer.size() - m_nSendOffset);
    AwResult rv = m_pTransport->SendData(block);
    if (rv == AW_OK || rv == AW_ERROR_PARTIAL_DATA) {
        m_nSendOffset = m_SendBuffer.size() - block.GetChainedLength();
        if (m_nSendOffset == m_SendBuffer.size()) {
            m_SendBuffer.clear();
            m_nSendOffset = 0;
        } else if (m_nSendOffset * 2 >= m_SendBuffer.size()) {
            // What went out leaves the buffer, so that it does not grow while
            // the peer reads slowly.
            m_SendBuffer.erase(0, m_nSendOffset);
            m_nSendOffset = 0;
        }
    }
}

template <class Traits>
void CAWFramedSessionT<Traits>::OnDisconnect(long aReason, TransportType* aTrptId) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_pTransport.Get() != aTrptId) {
            return;
        }
    }
    CAWAutoPtr<TransportType> transport;
    Detach(transport);
    m_RcvBuffer.clear();
    OnPeerDisconnect(aReason);
}

template <class Traits>
AwResult CAWFramedSessionT<Traits>::SendMessage(const char* aData, size_t aLength) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return Send_l(aData, aLength, nullptr);
}

template <class Traits>
AwResult CAWFramedSessionT<Traits>::SendMessage(CAWMessageBlock& aData) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return Send_l(nullptr, aData.GetChainedLength(), &aData);
}

template <class Traits>
AwResult CAWFramedSessionT<Traits>::Send_l(const char* aData, size_t aLength,
                                           CAWMessageBlock* aBlock) {
    if (!m_pTransport.Get()) {
        AW_WARNING_TRACE(Traits::Name() << ": send without a connection");
        return AW_ERROR_NOT_INITIALIZED;
    }
    if (aLength == 0) {
        return AW_OK;
    }
    size_t waiting = m_SendBuffer.size() - m_nSendOffset;
    if (waiting > 0) {
        if (aLength > SND_BUFFER_MAX - waiting || waiting > SND_BUFFER_MAX) {
            AW_ERROR_TRACE(Traits::Name()
                           << ": " << static_cast<unsigned long>(waiting)
                           << " bytes wait for the peer; message of "
                           << static_cast<unsigned long>(aLength) << " bytes refused");
            return AW_ERROR_WOULD_BLOCK;
        }
        if (aBlock) {
            CAWString flat = aBlock->FlattenChained();
            m_SendBuffer.append(flat.data(), flat.length());
        } else {
            m_SendBuffer.append(aData, aLength);
        }
        return AW_OK;
    }
    if (aLength > SND_BUFFER_MAX) {
        AW_ERROR_TRACE(Traits::Name() << ": message of " << static_cast<unsigned long>(aLength)
                                      << " bytes is larger than the send bound");
        return AW_ERROR_INVALID_ARG;
    }
    CAWMessageBlock wrapped(aLength, aData, 0, aLength);
    CAWMessageBlock& block = aBlock ? *aBlock : wrapped;
    // The caller's block keeps its read position: it is sent from a copy of
    // the position.
    CAWMessageBlock* dup = aBlock ? aBlock->DuplicateChained() : nullptr;
    CAWMessageBlock& send = dup ? *dup : block;
    AwResult rv = m_pTransport->SendData(send);
    if (rv == AW_ERROR_PARTIAL_DATA) {
        CAWString rest = send.FlattenChained();
        m_SendBuffer.assign(rest.data(), rest.length());
        m_nSendOffset = 0;
        rv = AW_OK;
    }
    if (dup) {
        dup->DestroyChained();
    }
    return rv;
}

template <class Traits>
typename CAWFramedSessionT<Traits>::AddrType CAWFramedSessionT<Traits>::GetAddrOption(
    uint32_t aOption) {
    AddrType addr;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    if (m_pTransport.Get()) {
        m_pTransport->GetOption(aOption, &addr);
    }
    return addr;
}

template <class Traits>
size_t CAWFramedSessionT<Traits>::GetQueuedBytes() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    size_t queued = m_SendBuffer.size() - m_nSendOffset;
    size_t inTransport = 0;
    if (m_pTransport.Get() &&
        m_pTransport->GetOption(AW_OPT_TRANSPORT_SEND_QUEUED, &inTransport) == AW_OK) {
        queued += inTransport;
    }
    return queued;
}

template <class Traits>
bool CAWFramedSessionT<Traits>::IsConnected() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return m_pTransport.Get() != nullptr;
}
