#include "netweave/AWTCPSessionBase.h"

#include "nimbbase/AWTrace.h"

CAWTCPSessionBase::CAWTCPSessionBase() = default;

CAWTCPSessionBase::~CAWTCPSessionBase() {
    CAWAutoPtr<IAWTransport> transport;
    Detach(transport);
    if (transport.Get()) {
        transport->Disconnect(AW_OK);
    }
}

void CAWTCPSessionBase::Detach(CAWAutoPtr<IAWTransport>& aOut) {
    CAWAutoPtr<IAWConnector> connector;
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

AwResult CAWTCPSessionBase::Connect(const CAWInetAddr& aPeer, CAWInetAddr* aLocal) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    if (!mgr) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    CAWAutoPtr<IAWTransport> old;
    Detach(old);
    if (old.Get()) {
        old->Disconnect(AW_OK);
    }
    CAWAutoPtr<IAWConnector> connector;
    AwResult rv = mgr->CreateConnector(CAWConnectionManager::CTYPE_TCP, connector);
    if (rv != AW_OK) {
        return rv;
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_pConnector = connector;
    }
    rv = connector->AsyncConnect(this, aPeer, nullptr, aLocal);
    if (rv != AW_OK) {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_pConnector.Get() == connector.Get()) {
            m_pConnector = nullptr;
        }
    }
    return rv;
}

void CAWTCPSessionBase::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                            IAWAcceptorConnectorId* aRequestId) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (!aRequestId || m_pConnector.Get() != aRequestId) {
            return;  // a connect that was replaced or cancelled
        }
    }
    CAWAutoPtr<IAWConnector> connector;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        connector = m_pConnector;
        m_pConnector = nullptr;
    }
    if (aReason != AW_OK || !aTrpt) {
        OnConnected(aReason != AW_OK ? aReason : AW_ERROR_FAILURE);
        return;
    }
    CAWAutoPtr<IAWTransport> transport(aTrpt);
    AwResult rv = SetTransportHandle(transport);
    OnConnected(rv);
}

AwResult CAWTCPSessionBase::SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) {
    if (!aTransport.Get()) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWAutoPtr<IAWTransport> old;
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
        AW_ERROR_TRACE("TCP session: transport " << aTransport->GetHandle() << " cannot be opened");
    }
    return rv;
}

AwResult CAWTCPSessionBase::Close(long aReason) {
    CAWAutoPtr<IAWTransport> transport;
    Detach(transport);
    if (transport.Get()) {
        transport->Disconnect(static_cast<AwResult>(aReason));
    }
    return AW_OK;
}

void CAWTCPSessionBase::OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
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
            AW_ERROR_TRACE("TCP session: handler consumed "
                           << static_cast<unsigned long>(n) << " of "
                           << static_cast<unsigned long>(length - consumed)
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
        AW_ERROR_TRACE("TCP session: " << size << " bytes wait unconsumed, more than "
                                       << static_cast<unsigned int>(RCV_BUFFER_MAX)
                                       << "; the connection ends");
        m_RcvBuffer.clear();
        OnRcvBufferOverFlow(size);
        Close(AW_ERROR_PARTIAL_DATA);
    }
}

void CAWTCPSessionBase::OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara) {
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

void CAWTCPSessionBase::OnDisconnect(long aReason, IAWTransport* aTrptId) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_pTransport.Get() != aTrptId) {
            return;
        }
    }
    CAWAutoPtr<IAWTransport> transport;
    Detach(transport);
    m_RcvBuffer.clear();
    OnPeerDisconnect(aReason);
}

AwResult CAWTCPSessionBase::SendMessage(const char* aData, size_t aLength) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return Send_l(aData, aLength, nullptr);
}

AwResult CAWTCPSessionBase::SendMessage(CAWMessageBlock& aData) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return Send_l(nullptr, aData.GetChainedLength(), &aData);
}

AwResult CAWTCPSessionBase::Send_l(const char* aData, size_t aLength, CAWMessageBlock* aBlock) {
    if (!m_pTransport.Get()) {
        AW_WARNING_TRACE("TCP session: send without a connection");
        return AW_ERROR_NOT_INITIALIZED;
    }
    if (aLength == 0) {
        return AW_OK;
    }
    size_t waiting = m_SendBuffer.size() - m_nSendOffset;
    if (waiting > 0) {
        if (aLength > SND_BUFFER_MAX - waiting || waiting > SND_BUFFER_MAX) {
            AW_ERROR_TRACE("TCP session: " << static_cast<unsigned long>(waiting)
                                           << " bytes wait for the peer; message of "
                                           << static_cast<unsigned long>(aLength)
                                           << " bytes refused");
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
        AW_ERROR_TRACE("TCP session: message of " << static_cast<unsigned long>(aLength)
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

CAWInetAddr CAWTCPSessionBase::GetLocalAddr() {
    CAWInetAddr addr;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    if (m_pTransport.Get()) {
        m_pTransport->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &addr);
    }
    return addr;
}

CAWInetAddr CAWTCPSessionBase::GetPeerAddr() {
    CAWInetAddr addr;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    if (m_pTransport.Get()) {
        m_pTransport->GetOption(AW_OPT_TRANSPORT_PEER_ADDR, &addr);
    }
    return addr;
}

bool CAWTCPSessionBase::IsConnected() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return m_pTransport.Get() != nullptr;
}
