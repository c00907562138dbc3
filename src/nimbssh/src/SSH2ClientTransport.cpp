#include "SSH2ClientTransport.h"

#include "nimbbase/AWTrace.h"

CAWSSH2ClientTransport::CAWSSH2ClientTransport(int32_t aEndpointId,
                                               IAWChannelSSH2ServerSink* aConnectSink, int aFlag,
                                               ISSH2TransportOwner* aOwner)
    : CAWSSH2TransportBase(aEndpointId, aConnectSink, aFlag),
      m_pOwner(aOwner),
      m_GroupKex(this),
      m_GexKex(this) {}

CAWSSH2ClientTransport::~CAWSSH2ClientTransport() = default;

AwResult CAWSSH2ClientTransport::SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) {
    CAWSSH2TransportBase::SetTransportHandle(aTransport);
    if (!SendVersion()) {
        return AW_ERROR_FAILURE;
    }
    m_bVersionSent = 1;
    return AW_OK;
}

void CAWSSH2ClientTransport::RemoveFromEndpoint() {
    ISSH2TransportOwner* owner = m_pOwner;
    m_pOwner = nullptr;
    if (owner) {
        owner->RemoveTransport(m_nEndpointId, this);
    }
}

bool CAWSSH2ClientTransport::IsGroupExchange() const {
    int32_t kex = m_Crypto.GetKexMethod();
    return kex == KEX_DH_GEX_SHA1 || kex == KEX_DH_GEX_SHA256;
}

void CAWSSH2ClientTransport::OnVersionAccepted() {
    if (!m_bVersionSent) {
        m_bVersionSent = SendVersion() ? 1 : 0;
    }
    if (!SendKexInit()) {
        CloseConnection();
    }
}

bool CAWSSH2ClientTransport::OnKexNegotiated() {
    if (IsGroupExchange()) {
        SetKexState(KEX_WAIT_GROUP);
        return m_GexKex.SendRequest();
    }
    SetKexState(KEX_WAIT_REPLY);
    return m_GroupKex.SendInit();
}

bool CAWSSH2ClientTransport::GetKexHash(CppsshBuffer& aH) {
    aH = IsGroupExchange() ? m_GexKex.GetH() : m_GroupKex.GetH();
    return !aH.empty();
}

bool CAWSSH2ClientTransport::GetKexSecret(CppsshBuffer& aK) {
    aK = IsGroupExchange() ? m_GexKex.GetK() : m_GroupKex.GetK();
    return !aK.empty();
}

bool CAWSSH2ClientTransport::OnNewKeys() {
    if (!m_GroupKex.OnNewKeys()) {
        return false;
    }
    m_bPlainPhase = 0;
    SetKexState(KEX_DONE);
    SendServiceRequest("ssh-userauth");
    return true;
}

bool CAWSSH2ClientTransport::DispatchMessage(uint8_t aCommand, const CppsshBuffer& aPacket) {
    switch (m_KexState) {
        case KEX_WAIT_GROUP:
            if (aCommand != SSH2_MSG_KEX_DH_GEX_GROUP) {
                return false;
            }
            if (m_GexKex.OnGroup(aPacket)) {
                SetKexState(KEX_WAIT_REPLY);
            } else {
                CloseConnection();
            }
            return true;
        case KEX_WAIT_REPLY: {
            bool gex = IsGroupExchange();
            if (aCommand != (gex ? SSH2_MSG_KEX_DH_GEX_REPLY : SSH2_MSG_KEXDH_REPLY)) {
                return false;
            }
            if (gex ? m_GexKex.OnReply(aPacket) : m_GroupKex.OnReply(aPacket)) {
                SetKexState(KEX_WAIT_NEWKEYS);
            } else {
                CloseConnection();
            }
            return true;
        }
        case KEX_WAIT_NEWKEYS:
            if (aCommand != SSH2_MSG_NEWKEYS) {
                return false;
            }
            if (!OnNewKeys()) {
                CloseConnection();
            }
            return true;
        case KEX_DONE:
            break;
        default:
            return false;  // nothing but KEXINIT before the exchange starts
    }
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    switch (aCommand) {
        case SSH2_MSG_SERVICE_REQUEST:
            return OnServiceRequest(aPacket);
        case SSH2_MSG_SERVICE_ACCEPT:
            // User authentication starts here.
            m_bServiceAccepted = true;
            return true;
        case SSH2_MSG_USERAUTH_BANNER: {
            std::string message;
            reader.GetString(message);
            return true;
        }
        case SSH2_MSG_USERAUTH_FAILURE:
        case SSH2_MSG_USERAUTH_SUCCESS:
        case SSH2_MSG_USERAUTH_PK_OK:
            // Only in answer to a request of ours.
            return m_bServiceAccepted;
        case SSH2_MSG_GLOBAL_REQUEST: {
            std::string name;
            reader.GetString(name);
            if (reader.GetByte() != 0) {
                SendRequestFailure();
            }
            return true;
        }
        case SSH2_MSG_REQUEST_SUCCESS:
        case SSH2_MSG_REQUEST_FAILURE:
            return true;
        default:
            if (aCommand >= SSH2_MSG_KEXINIT && aCommand < SSH2_MSG_USERAUTH_REQUEST) {
                return false;  // key-exchange messages after the exchange
            }
            if (aCommand >= SSH2_MSG_CHANNEL_OPEN && aCommand <= SSH2_MSG_CHANNEL_FAILURE) {
                return m_bAuthenticated;
            }
            return true;
    }
}
