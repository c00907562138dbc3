// A framed TCP connection: received bytes collect until the derived class
// consumes whole frames in HandleMessage; sends keep their order whatever the
// socket takes at once.  Connect dials; SetTransportHandle takes an accepted
// transport.
#pragma once

#include <cstdint>

#include "netweave/AWConnectionManager.h"
#include "netweave/AWFramedSessionT.h"
#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWInetAddr.h"

struct CAWTCPSessionTraits {
    typedef IAWTransport Transport;
    typedef IAWTransportSink TransportSink;
    typedef IAWConnector Connector;
    typedef IAWAcceptorConnectorId ConnectorId;
    typedef IAWAcceptorConnectorSink ConnectorSink;
    typedef CAWInetAddr Addr;
    static constexpr uint32_t LOCAL_ADDR_OPTION = AW_OPT_TRANSPORT_LOCAL_ADDR;
    static constexpr uint32_t PEER_ADDR_OPTION = AW_OPT_TRANSPORT_PEER_ADDR;
    static const char* Name() { return "TCP session"; }
};

extern template class CAWFramedSessionT<CAWTCPSessionTraits>;

class AW_OS_EXPORT CAWTCPSessionBase : public CAWFramedSessionT<CAWTCPSessionTraits> {
public:
    CAWTCPSessionBase();
    ~CAWTCPSessionBase() override;

    // Dials aPeer (from aLocal when given); the outcome arrives as
    // OnConnected: 0 when the connection is up, a non-zero code when it
    // failed.
    virtual AwResult Connect(const CAWInetAddr& aPeer, CAWInetAddr* aLocal = nullptr);

    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aRequestId) override;
};
