// A framed local IPC stream: the same contract as the framed TCP session
// (HandleMessage until nothing is consumed, ordered sends, a bounded
// receive buffer), over an IPC transport, with a connector for clients.
#pragma once

#include <cstdint>

#include "ipcweave/AWIPCManager.h"
#include "netweave/AWFramedSessionT.h"
#include "nimbbase/AWAutoPtr.h"

struct CAWIPCStreamTraits {
    typedef IAWIPCTransport Transport;
    typedef IAWIPCTransportSink TransportSink;
    typedef IAWIPCConnector Connector;
    typedef IAWIPCAcceptorConnectorId ConnectorId;
    typedef IAWIPCAcceptorConnectorSink ConnectorSink;
    // The peer's end as its preamble named it (accepted streams) or the
    // address dialled (connected streams), and this end.
    typedef CAWIPCAddr Addr;
    static constexpr uint32_t LOCAL_ADDR_OPTION = AW_OPT_IPC_LOCAL_ADDR;
    static constexpr uint32_t PEER_ADDR_OPTION = AW_OPT_IPC_PEER_ADDR;
    static const char* Name() { return "IPC stream"; }
};

extern template class CAWFramedSessionT<CAWIPCStreamTraits>;

class AW_OS_EXPORT CAWIPCStreamBase : public CAWFramedSessionT<CAWIPCStreamTraits> {
public:
    CAWIPCStreamBase();
    ~CAWIPCStreamBase() override;

    // Dials aPeer; OnConnected(0) when the stream is up, OnConnectFailure
    // (code) when it is not.
    virtual AwResult Connect(const CAWIPCAddr& aPeer, const CAWIPCAddr* aLocal = nullptr);
    AwResult Close(long aReason) override;
    // After Close has ended the stream.
    virtual void OnClose(long aReason) { (void)aReason; }
    virtual void OnConnectFailure(long aReason) { (void)aReason; }

    void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                IAWIPCAcceptorConnectorId* aRequestId) override;
};
