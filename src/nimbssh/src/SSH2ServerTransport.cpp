/*
 * Runs the server side of an SSH transport. A process-wide counter caps how many connections may
 * wait for authentication at once, and each connection holds at most one slot, released when it
 * authenticates, is removed from its endpoint, or is destroyed. A login grace timer disconnects
 * peers that are too slow to authenticate. After negotiation the server answers with a KEXINIT
 * naming only the agreed algorithms, then moves its key exchange through the request, init and
 * new-keys states before it hands service, authentication and channel messages to their handlers.
 * Host keys are looked up through the host key manager.
 */
#include "SSH2ServerTransport.h"

#include <atomic>

#include "SSH2HostKeyMgr.h"
#include "nimbbase/AWTrace.h"

namespace {

// Shared by all server transports on all threads, hence atomic. The cap defaults to 100.
std::atomic<uint32_t> s_nMaxUnauthenticated{100};
std::atomic<uint32_t> s_nUnauthenticated{0};

}  // namespace

void CAWSSH2ServerTransport::SetMaxUnauthenticated(uint32_t aCount) {
    s_nMaxUnauthenticated = aCount;
}

uint32_t CAWSSH2ServerTransport::GetMaxUnauthenticated() {
    return s_nMaxUnauthenticated.load();
}

uint32_t CAWSSH2ServerTransport::GetUnauthenticatedCount() {
    return s_nUnauthenticated.load();
}

// The flag makes the release happen once however many of the exit paths call it, so the counter is
// decremented exactly once per slot taken.
void CAWSSH2ServerTransport::ReleaseStartupSlot() {
    if (m_bHoldsStartupSlot) {
        m_bHoldsStartupSlot = false;
        --s_nUnauthenticated;
    }
}

void CAWSSH2ServerTransport::MarkAuthenticated() {
    CAWSSH2TransportBase::MarkAuthenticated();
    m_LoginGraceTimer.Cancel();
    ReleaseStartupSlot();
}

CAWSSH2ServerTransport::CAWSSH2ServerTransport(int32_t aEndpointId,
                                               IAWChannelSSH2ServerSink* aConnectSink,
                                               ISSH2TransportOwner* aOwner)
    : CAWSSH2TransportBase(aEndpointId, aConnectSink, 0),
      m_pOwner(aOwner),
      m_GroupKex(this),
      m_GexKex(this) {
    // Only what a registered host key can serve is offered and agreed.
    m_Algos.hostkey = CSSH2HostKeyMgr::Instance()->GetServableAlgos(m_Algos.hostkey);
}

void CAWSSH2ServerTransport::ForgetThreadTimers() {
    CAWSSH2TransportBase::ForgetThreadTimers();
    m_LoginGraceTimer.Forget();
}

CAWSSH2ServerTransport::~CAWSSH2ServerTransport() {
    m_LoginGraceTimer.Cancel();
    ReleaseStartupSlot();
}

AwResult CAWSSH2ServerTransport::SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) {
    // Keeps this object alive across calls that may close the connection and drop other references
    // to it.
    CAWAutoPtr<CAWSSH2TransportBase> hold(this);
    AwResult rv = CAWSSH2TransportBase::SetTransportHandle(aTransport);
    if (rv != AW_OK) {
        return rv;
    }
    if (!m_bHoldsStartupSlot) {
        // Increments first and then compares, so two threads can't both pass on the last free
        // slot. With a cap of 100, the 101st connection sees 101, undoes its increment and is
        // refused.
        if (++s_nUnauthenticated > s_nMaxUnauthenticated.load()) {
            --s_nUnauthenticated;
            AW_FATAL_TRACE("CAWSSH2ServerTransport " << s_nMaxUnauthenticated.load()
                                                     << " connections wait for authentication; "
                                                        "one more refused");
            // The version line goes out first so that the DISCONNECT (reason code, description,
            // empty language tag) follows the identification exchange.
            SendVersion();
            CppsshBuffer payload;
            CppsshPacketWriter w(payload);
            w.AddByte(SSH2_MSG_DISCONNECT);
            w.AddInt(SSH2_DISCONNECT_TOO_MANY_CONNECTIONS);
            w.AddString("too many connections");
            w.AddString("");
            SendPacket(payload);
            CloseConnection();
            RemoveFromEndpoint();
            return AW_ERROR_FAILURE;
        }
        m_bHoldsStartupSlot = true;
    }
    // The grace time is in whole seconds, and 0 disables the limit.
    if (m_nLoginGraceTime > 0) {
        // Without a timer queue on this thread there is no grace limit.
        m_LoginGraceTimer.Schedule(this, CAWTimeValue(static_cast<long>(m_nLoginGraceTime), 0), 1);
    }
    // Both sides may send their version line at once (RFC 4253 4.2).
    return SendVersion() ? AW_OK : AW_ERROR_FAILURE;
}

void CAWSSH2ServerTransport::OnTimer(CAWTimerWrapperID* aId) {
    // Only the grace timer is handled here; every other timer belongs to the base class.
    if (aId != &m_LoginGraceTimer) {
        CAWSSH2TransportBase::OnTimer(aId);
        return;
    }
    CAWAutoPtr<CAWSSH2TransportBase> hold(this);
    // The timer may fire after authentication or closing has already happened, and then it does
    // nothing.
    if (m_bDestroying || m_bAuthenticated || IsClosed()) {
        return;
    }
    AW_FATAL_TRACE("CAWSSH2ServerTransport not authenticated within " << m_nLoginGraceTime
                                                                      << " s; closing");
    SendDisconnect("login grace time exceeded");
    OnPeerDisconnect(AW_OK);
}

void CAWSSH2ServerTransport::RemoveFromEndpoint() {
    ReleaseStartupSlot();
    // The owner pointer is cleared before the callback, so a repeated or re-entrant call can't
    // remove the transport twice.
    ISSH2TransportOwner* owner = m_pOwner;
    m_pOwner = nullptr;
    if (owner) {
        owner->RemoveTransport(m_nEndpointId, this);
    }
}

void CAWSSH2ServerTransport::OnVersionAccepted() {
    // The version is normally sent in SetTransportHandle, so it is sent here only when none has
    // gone out yet.
    if (m_OwnVersion.empty() && !SendVersion()) {
        CloseConnection();
    }
}

bool CAWSSH2ServerTransport::OnKexNegotiated() {
    // The answer names only what was agreed.
    m_OwnKexInit.clear();
    CppsshPacketWriter w(m_OwnKexInit);
    w.AddByte(SSH2_MSG_KEXINIT);
    // The 16-byte cookie is fresh random data for each KEXINIT.
    uint8_t cookie[16];
    CppsshRng().randomize(cookie, sizeof(cookie));
    w.AddRawData(cookie, sizeof(cookie));
    w.AddString(m_Crypto.GetKexName());
    w.AddString(m_Crypto.GetHostKeyName());
    // The single agreed name fills both the client-to-server and server-to-client lists.
    w.AddString(m_Crypto.GetCipherName());
    w.AddString(m_Crypto.GetCipherName());
    w.AddString(m_Crypto.GetMacName());
    w.AddString(m_Crypto.GetMacName());
    w.AddString("none");
    w.AddString("none");
    // These give two empty language lists, first_kex_packet_follows false and the reserved zero
    // word.
    w.AddInt(0);
    w.AddInt(0);
    w.AddByte(0);
    w.AddInt(0);
    // A group exchange first waits for the client's GEX_REQUEST, and the fixed groups go straight
    // to waiting for the DH init.
    SetKexState(IsGroupExchange() ? KEX_WAIT_REQUEST : KEX_WAIT_INIT);
    return SendKexInit();
}

bool CAWSSH2ServerTransport::GetKexHash(CppsshBuffer& aH) {
    // An empty hash means the exchange hasn't produced one yet, which is reported as false.
    aH = IsGroupExchange() ? m_GexKex.GetH() : m_GroupKex.GetH();
    return !aH.empty();
}

bool CAWSSH2ServerTransport::GetKexSecret(CppsshBuffer& aK) {
    aK = IsGroupExchange() ? m_GexKex.GetK() : m_GroupKex.GetK();
    return !aK.empty();
}

bool CAWSSH2ServerTransport::DispatchMessage(uint8_t aCommand, const CppsshBuffer& aPacket) {
    bool gex = IsGroupExchange();
    // Returning false means the message was unexpected in this state. A handler failure closes the
    // connection but still returns true, because the message was consumed.
    switch (m_KexState) {
        case KEX_WAIT_REQUEST:
            if (aCommand != SSH2_MSG_KEX_DH_GEX_REQUEST) {
                return false;
            }
            if (m_GexKex.OnRequest(aPacket)) {
                SetKexState(KEX_WAIT_INIT);
            } else {
                CloseConnection();
            }
            return true;
        case KEX_WAIT_INIT:
            if (aCommand != (gex ? SSH2_MSG_KEX_DH_GEX_INIT : SSH2_MSG_KEXDH_INIT)) {
                return false;
            }
            if (gex ? m_GexKex.OnInit(aPacket) : m_GroupKex.OnInit(aPacket)) {
                SetKexState(KEX_WAIT_NEWKEYS);
            } else {
                CloseConnection();
            }
            return true;
        case KEX_WAIT_NEWKEYS:
            if (aCommand != SSH2_MSG_NEWKEYS) {
                return false;
            }
            if (gex ? m_GexKex.OnNewKeys() : m_GroupKex.OnNewKeys()) {
                // After NEWKEYS the connection leaves its plain phase and ordinary messages are
                // accepted.
                m_bPlainPhase = 0;
                SetKexState(KEX_DONE);
            } else {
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
        case SSH2_MSG_USERAUTH_REQUEST:
            // Only within the user-authentication service.
            return m_bServiceAccepted && OnUserAuthRequest(aPacket);
        case SSH2_MSG_GLOBAL_REQUEST: {
            std::string name;
            reader.GetString(name);
            // The name is read only to reach the want-reply byte, and a failure reply is sent only
            // when one was asked for.
            if (reader.GetByte() != 0) {
                SendRequestFailure();
            }
            return true;
        }
        case SSH2_MSG_USERAUTH_BANNER: {
            std::string message;
            reader.GetString(message);
            return true;
        }
        default:
            // This range covers the key-exchange and transport message numbers below user
            // authentication, which are refused once the exchange is done.
            if (aCommand >= SSH2_MSG_KEXINIT && aCommand < SSH2_MSG_USERAUTH_REQUEST) {
                return false;  // key-exchange messages after the exchange
            }
            if (aCommand >= SSH2_MSG_CHANNEL_OPEN && aCommand <= SSH2_MSG_CHANNEL_FAILURE) {
                return m_bAuthenticated && OnChannelMessage(aCommand, aPacket);
            }
            // Any other message is accepted and ignored.
            return true;
    }
}

CAWString CAWSSH2ServerTransport::GetHostKeyFileByType(int32_t aHostKeyMethod) {
    return CSSH2HostKeyMgr::Instance()->FindKeyFile(aHostKeyMethod);
}

bool CAWSSH2ServerTransport::LoadHostKey(CppsshBuffer& aBlob) {
    int32_t method = m_Crypto.GetHostKeyMethod();
    // The chosen file is kept so that SignWithHostKey, which reloads the key from it, signs with
    // the same key. That makes LoadHostKey a precondition for signing.
    m_HostKeyFile = GetHostKeyFileByType(method);
    if (m_HostKeyFile.size() == 0) {
        AW_FATAL_TRACE("CAWSSH2ServerTransport no host key for the agreed algorithm "
                       << static_cast<int>(method));
        return false;
    }
    CSSH2SigningKey key;
    if (!key.LoadKeyFile(m_HostKeyFile, method)) {
        AW_FATAL_TRACE("CAWSSH2ServerTransport host key " << m_HostKeyFile << " does not load");
        return false;
    }
    aBlob = key.GetPublicKeyBlob();
    return true;
}

bool CAWSSH2ServerTransport::SignWithHostKey(const CppsshBuffer& aData, CppsshBuffer& aSignature) {
    CSSH2SigningKey key;
    // An empty file name means LoadHostKey hasn't succeeded, and then signing fails.
    if (m_HostKeyFile.size() == 0 || !key.LoadKeyFile(m_HostKeyFile, m_Crypto.GetHostKeyMethod())) {
        return false;
    }
    aSignature = key.SignHash(aData);
    return !aSignature.empty();
}
