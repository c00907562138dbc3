// The process-wide maker of TCP and UDP acceptors and TCP connectors.  Their
// events and the callbacks of the transports they make run on the network
// thread (type 1), which the manager makes when it is first used, or on a
// thread that the caller names.
#pragma once

#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"

class CAWThread;

class AW_OS_EXPORT CAWConnectionManager {
public:
    enum CType { CTYPE_NONE = 0, CTYPE_TCP = 1, CTYPE_UDP = 2 };

    // Null only when the network thread cannot be made.
    static CAWConnectionManager* Instance();

    // aType 1 (TCP) or 2 (UDP); AW_ERROR_INVALID_ARG for another type.
    AwResult CreateAcceptor(int aType, CAWAutoPtr<IAWAcceptor>& aAcceptor);
    // The same, with events on aThread, which must run a reactor.
    AwResult CreateAcceptorWithThread(int aType, CAWAutoPtr<IAWAcceptor>& aAcceptor,
                                      CAWThread* aThread);
    // aType 1 (TCP) only.
    AwResult CreateConnector(int aType, CAWAutoPtr<IAWConnector>& aConnector);

    CAWThread* GetNetworkThread() const { return m_pNetworkThread; }

private:
    explicit CAWConnectionManager(CAWThread* aThread) : m_pNetworkThread(aThread) {}

    CAWThread* m_pNetworkThread;
};
