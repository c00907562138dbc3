// The client side of one SSH-2 connection: it speaks first, starts the key
// exchange with the agreed method, and requests the user-authentication
// service once the keys are in use.
#pragma once

#include <string>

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
    // The endpoint goes away: the transport no longer reports to it.
    void DetachOwner() { m_pOwner = nullptr; }
    CAWString GetEndpointParam() override { return CAWString(); }

    const CSSH2DHGexClient& GetGexKex() const { return m_GexKex; }

    // The user's credentials: a password and a private key file, each may
    // be empty.  Kept until the connection goes; never traced.
    void SetCredentials(const CAWString& aUser, const CAWString& aPassword,
                        const CAWString& aKeyFile);
    // A connection whose server host key is not vouched for by the
    // known-hosts file or the pinned fingerprint is refused even when
    // neither is configured (a call-home acceptor, which any device may
    // dial).
    void SetRequireHostKeyCheck(bool aRequire) { m_bRequireHostKeyCheck = aRequire; }
    // The server dialled this side (call home): the connection's peer port
    // is the device's random source port, so a known-hosts entry vouches
    // for the device by its address alone ("host" or "[host]:port" with
    // any port).
    void SetCalledHome(bool aCalledHome) { m_bCalledHome = aCalledHome; }

    // Where the server's host key is checked: an OpenSSH known_hosts file
    // and pinned "SHA256:" fingerprints (comma-separated).  Taken from the
    // settings [NimbSSH2] KnownHostsFile and HostKeyFingerprint unless set
    // here.
    static void SetHostKeyPolicy(const CAWString& aKnownHostsFile, const CAWString& aFingerprints);
    // "SHA256:" and the unpadded Base64 of the SHA-256 of the key blob.
    static std::string Fingerprint(const CppsshBuffer& aKeyBlob);
    bool CheckServerHostKey(const CppsshBuffer& aKeyBlob);

protected:
    ~CAWSSH2ClientTransport() override;

    bool DispatchMessage(uint8_t aCommand, const CppsshBuffer& aPacket) override;
    void OnVersionAccepted() override;
    bool OnKexNegotiated() override;
    bool GetKexHash(CppsshBuffer& aH) override;
    bool GetKexSecret(CppsshBuffer& aK) override;

private:
    bool OnNewKeys();
    bool AcceptsPeerChannels() const override { return false; }
    void OnServiceAccept();
    bool TryPublicKeyAuth();
    bool TryPasswordAuth();
    void OnAuthResult(bool aSuccess);

    ISSH2TransportOwner* m_pOwner;
    std::string m_User;
    CppsshBuffer m_Password;
    std::string m_KeyFile;
    bool m_bRequireHostKeyCheck = false;
    bool m_bCalledHome = false;
    bool m_bAuthStarted = false;
    bool m_bAuthDone = false;
    uint8_t m_bVersionSent = 0;
    CSSH2DHGroupClient m_GroupKex;
    CSSH2DHGexClient m_GexKex;
};
