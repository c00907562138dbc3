/*
 * Binds the framed session template to the IPC stream types and turns connect outcomes and closes
 * into the stream's own hooks.
 */
#include "ipcweave/AWIPCStreamBase.h"

template class CAWFramedSessionT<CAWIPCStreamTraits>;

CAWIPCStreamBase::CAWIPCStreamBase() = default;

CAWIPCStreamBase::~CAWIPCStreamBase() = default;

AwResult CAWIPCStreamBase::Connect(const CAWIPCAddr& aPeer, const CAWIPCAddr* aLocal) {
    return StartConnect(
        CAWIPCManager::Instance(), CAWIPCManager::IPC_TYPE_STREAM,
        [&](IAWIPCConnector* aConnector) { return aConnector->AsyncConnect(this, aPeer, aLocal); });
}

AwResult CAWIPCStreamBase::Close(long aReason) {
    // The base session is closed before OnClose runs, so the hook always sees a stream that has
    // already ended.
    CAWFramedSessionT<CAWIPCStreamTraits>::Close(aReason);
    OnClose(aReason);
    return AW_OK;
}

void CAWIPCStreamBase::OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                              IAWIPCAcceptorConnectorId* aRequestId) {
    CAWAutoPtr<IAWIPCConnector> connector;
    long result = AW_OK;
    // When TakeConnectResult gives false, no hook runs for this indication; otherwise result picks
    // OnConnected or OnConnectFailure.
    if (!TakeConnectResult(aReason, aTrpt, aRequestId, connector, result)) {
        return;
    }
    if (result == AW_OK) {
        OnConnected(AW_OK);
    } else {
        OnConnectFailure(result);
    }
}
