// The server side of one SSH-2 connection: it sends its version line at
// once, answers the client's KEXINIT with the agreed algorithms, and serves
// the client's key-exchange requests with its host key.
#pragma once

#include "SSH2ClientTransport.h"
#include "SSH2KeyExchange.h"
#include "SSH2TransportBase.h"

class AW_OS_EXPORT CAWSSH2ServerTransport : public CAWSSH2TransportBase {
public:
    CAWSSH2ServerTransport(int32_t aEndpointId, IAWChannelSSH2ServerSink* aConnectSink,
                           ISSH2TransportOwner* aOwner);

    // Attaches the TCP transport and sends the version line at once.
    AwResult SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) override;

    void RemoveFromEndpoint() override;
    // The endpoint goes away: the transport no longer reports to it.
    void DetachOwner() { m_pOwner = nullptr; }
    CAWString GetEndpointParam() override { return m_EndpointParam; }
    void SetEndpointParam(const CAWString& aParam) { m_EndpointParam = aParam; }

    // Seconds a connection may take to authenticate before it is closed
    // (0: no limit); 120 unless set.  Takes effect when the TCP transport
    // is attached.
    void SetLoginGraceTime(uint32_t aSeconds) { m_nLoginGraceTime = aSeconds; }
    void OnTimer(CAWTimerWrapperID* aId) override;

    // At most this many server connections of the process may be waiting
    // for authentication at once (100 unless set); one more is answered
    // with DISCONNECT "too many connections" and closed.
    static void SetMaxUnauthenticated(uint32_t aCount);
    static uint32_t GetMaxUnauthenticated();
    static uint32_t GetUnauthenticatedCount();

    void MarkAuthenticated() override;

    // The host-key file registered for a host-key method; empty when none.
    CAWString GetHostKeyFileByType(int32_t aHostKeyMethod);
    // The host key of the agreed method: its public blob, and signatures
    // over the exchange hash.
    bool LoadHostKey(CppsshBuffer& aBlob);
    bool SignWithHostKey(const CppsshBuffer& aData, CppsshBuffer& aSignature);

protected:
    ~CAWSSH2ServerTransport() override;

    bool DispatchMessage(uint8_t aCommand, const CppsshBuffer& aPacket) override;
    void OnVersionAccepted() override;
    bool OnKexNegotiated() override;
    bool GetKexHash(CppsshBuffer& aH) override;
    bool GetKexSecret(CppsshBuffer& aK) override;
    void ForgetThreadTimers() override;

private:
    void ReleaseStartupSlot();

    ISSH2TransportOwner* m_pOwner;
    CAWString m_EndpointParam;
    CAWString m_HostKeyFile;
    uint32_t m_nLoginGraceTime = 120;
    CSSH2ThreadTimer m_LoginGraceTimer;
    bool m_bHoldsStartupSlot = false;
    CSSH2DHGroupServer m_GroupKex;
    CSSH2DHGexServer m_GexKex;
};
