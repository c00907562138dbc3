// A framed TCP connection: received bytes collect until the derived class
// consumes whole frames in HandleMessage; sends keep their order whatever the
// socket takes at once.  Connect dials; SetTransportHandle takes an accepted
// transport.
#pragma once

#include <string>

#include "netweave/AWConnectionManager.h"
#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReferenceControl.h"

class AW_OS_EXPORT CAWTCPSessionBase : public IAWTransportSink,
                                       public IAWAcceptorConnectorSink,
                                       public CAWReferenceControlT<CAWMutexThread> {
public:
    // Received bytes that may wait for HandleMessage; more ends the connection
    // with OnRcvBufferOverFlow.
    enum { RCV_BUFFER_MAX = 0x100000 };
    // Bytes that may wait for the connection before SendMessage refuses a
    // message whole.
    enum { SND_BUFFER_MAX = 16 * 1024 * 1024 };

    CAWTCPSessionBase();

    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara = nullptr) override;
    void OnDisconnect(long aReason, IAWTransport* aTrptId) override;
    ~CAWTCPSessionBase() override;

    // Dials aPeer (from aLocal when given); the outcome arrives as
    // OnConnected: 0 when the connection is up, a non-zero code when it
    // failed.
    virtual AwResult Connect(const CAWInetAddr& aPeer, CAWInetAddr* aLocal = nullptr);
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
    virtual AwResult SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport);
    virtual AwResult Close(long aReason);

    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aRequestId) override;

    CAWInetAddr GetLocalAddr();
    CAWInetAddr GetPeerAddr();
    bool IsConnected();

private:
    AwResult Send_l(const char* aData, size_t aLength, CAWMessageBlock* aBlock);
    void Detach(CAWAutoPtr<IAWTransport>& aOut);

    CAWMutexThread m_Lock;  // transport, connector and send buffer
    CAWAutoPtr<IAWTransport> m_pTransport;
    CAWAutoPtr<IAWConnector> m_pConnector;
    std::string m_SendBuffer;
    size_t m_nSendOffset = 0;
    // Received bytes not yet consumed; touched on the delivering thread only.
    std::string m_RcvBuffer;
};
