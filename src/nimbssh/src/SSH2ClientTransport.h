// The client side of one SSH-2 connection: it speaks first, starts the key
// exchange with the agreed method, and requests the user-authentication
// service once the keys are in use.
#pragma once

#include "SSH2KeyExchange.h"
#include "SSH2TransportBase.h"

// The endpoint that made a transport and keeps it until it lets it go.
class AW_OS_EXPORT ISSH2TransportOwner {
public:
    virtual void RemoveTransport(int32_t aEndpointId, CAWSSH2TransportBase* aTransport) = 0;

protected:
    virtual ~ISSH2TransportOwner() {}
};

class AW_OS_EXPORT CAWSSH2ClientTransport : public CAWSSH2TransportBase {
public:
    CAWSSH2ClientTransport(int32_t aEndpointId, IAWChannelSSH2ServerSink* aConnectSink, int aFlag,
                           ISSH2TransportOwner* aOwner);

    // Attaches the TCP transport and sends the version line at once.
    AwResult SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) override;

    void RemoveFromEndpoint() override;
    CAWString GetEndpointParam() override { return CAWString(); }

    const CSSH2DHGexClient& GetGexKex() const { return m_GexKex; }

protected:
    ~CAWSSH2ClientTransport() override;

    bool DispatchMessage(uint8_t aCommand, const CppsshBuffer& aPacket) override;
    void OnVersionAccepted() override;
    bool OnKexNegotiated() override;
    bool GetKexHash(CppsshBuffer& aH) override;
    bool GetKexSecret(CppsshBuffer& aK) override;

private:
    bool IsGroupExchange() const;
    bool OnNewKeys();

    ISSH2TransportOwner* m_pOwner;
    uint8_t m_bVersionSent = 0;
    CSSH2DHGroupClient m_GroupKex;
    CSSH2DHGexClient m_GexKex;
};
