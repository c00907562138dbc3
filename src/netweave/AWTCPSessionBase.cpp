/*
 * Gives the framed session template its TCP form: Connect dials through the connection manager's
 * TCP connector, and OnConnectIndication passes the connector's indication on to OnConnected.
 */
#include "netweave/AWTCPSessionBase.h"

template class CAWFramedSessionT<CAWTCPSessionTraits>;

CAWTCPSessionBase::CAWTCPSessionBase() = default;

CAWTCPSessionBase::~CAWTCPSessionBase() = default;

AwResult CAWTCPSessionBase::Connect(const CAWInetAddr& aPeer, CAWInetAddr* aLocal) {
    return StartConnect(CAWConnectionManager::Instance(), CAWConnectionManager::CTYPE_TCP,
                        [&](IAWConnector* aConnector) {
                            // The sink is this session, no timeout is given, and aLocal may be
                            // null.
                            return aConnector->AsyncConnect(this, aPeer, nullptr, aLocal);
                        });
}

void CAWTCPSessionBase::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                            IAWAcceptorConnectorId* aRequestId) {
    CAWAutoPtr<IAWConnector> connector;
    long result = AW_OK;
    // OnConnected runs only when TakeConnectResult returns true, and it gets the result that call
    // set.
    if (TakeConnectResult(aReason, aTrpt, aRequestId, connector, result)) {
        OnConnected(result);
    }
}
