// A framed local IPC stream: the same contract as the framed TCP session
// (HandleMessage until nothing is consumed, ordered sends, a bounded
// receive buffer), over an IPC transport, with a connector for clients.
#pragma once

#include <string>

#include "ipcweave/AWIPCManager.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReferenceControl.h"

class AW_OS_EXPORT CAWIPCStreamBase : public IAWIPCTransportSink,
                                      public IAWIPCAcceptorConnectorSink,
                                      public CAWReferenceControlT<CAWMutexThread> {
public:
    enum { RCV_BUFFER_MAX = 0x100000 };
    enum { SND_BUFFER_MAX = 16 * 1024 * 1024 };

    CAWIPCStreamBase();

    void OnReceive(CAWMessageBlock& aData, IAWIPCTransport* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWIPCTransport* aTrptId, CAWTransportParameter* aPara = nullptr) override;
    void OnDisconnect(long aReason, IAWIPCTransport* aTrptId) override;
    ~CAWIPCStreamBase() override;

    // Dials aPeer; OnConnected(0) when the stream is up, OnConnectFailure
    // (code) when it is not.
    virtual AwResult Connect(const CAWIPCAddr& aPeer, const CAWIPCAddr* aLocal = nullptr);
    virtual AwResult SendMessage(const char* aData, size_t aLength);
    virtual AwResult SendMessage(CAWMessageBlock& aData);
    virtual size_t HandleMessage(const char* aData, size_t aLength) = 0;
    virtual void OnPeerDisconnect(long aReason) = 0;
    virtual void OnConnected(long aResult) = 0;
    virtual void OnRcvBufferOverFlow(unsigned int aSize) = 0;
    virtual AwResult SetTransportHandle(CAWAutoPtr<IAWIPCTransport>& aTransport);
    virtual AwResult Close(long aReason);
    // After Close has ended the stream.
    virtual void OnClose(long aReason) { (void)aReason; }
    virtual void OnConnectFailure(long aReason) { (void)aReason; }

    void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                IAWIPCAcceptorConnectorId* aRequestId) override;

    // The peer's end as its preamble named it (accepted streams) or the
    // address dialled (connected streams).
    CAWIPCAddr GetPeerAddr();
    CAWIPCAddr GetLocalAddr();
    bool IsConnected();

private:
    AwResult Send_l(const char* aData, size_t aLength, CAWMessageBlock* aBlock);
    void Detach(CAWAutoPtr<IAWIPCTransport>& aOut);

    CAWMutexThread m_Lock;
    CAWAutoPtr<IAWIPCTransport> m_pTransport;
    CAWAutoPtr<IAWIPCConnector> m_pConnector;
    std::string m_SendBuffer;
    size_t m_nSendOffset = 0;
    std::string m_RcvBuffer;
};
