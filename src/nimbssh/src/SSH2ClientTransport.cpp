/*
 * Drives the client side of an SSH-2 connection: it sends the version and KEXINIT, runs either a
 * fixed-group or a group-exchange Diffie-Hellman through the kex states, and checks the server's
 * host key against pinned SHA-256 fingerprints or a known_hosts file. After NEWKEYS it asks for
 * ssh-userauth and authenticates by public key, falling back to password. Only once authentication
 * succeeds are channel messages handed on. The host key policy is shared by the whole process
 * behind a mutex; it is set by SetHostKeyPolicy, or else read from the configuration at the first
 * check.
 */
#include "SSH2ClientTransport.h"

#include <botan/base64.h>
#include <botan/hash.h>

#include <algorithm>
#include <fstream>

#include "SSH2HostKeyMgr.h"
#include "nimbbase/AWConfig.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWTrace.h"

namespace {

// Process-wide settings; loaded turns true once they have been set or read from the configuration,
// even when both strings are empty.
struct HostKeyPolicy {
    CAWMutexThread lock;
    bool loaded = false;
    std::string knownHosts;
    std::string fingerprints;
};

// A function-local static, built on first use, so every transport shares one instance.
HostKeyPolicy& Policy() {
    static HostKeyPolicy policy;
    return policy;
}

// Runs of separators count as one and never produce empty words: "a, b" split on ", " gives "a"
// and "b", and empty text gives none.
std::vector<std::string> Split(const std::string& aText, const char* aSeparators) {
    std::vector<std::string> words;
    size_t pos = aText.find_first_not_of(aSeparators);
    while (pos != std::string::npos) {
        size_t end = aText.find_first_of(aSeparators, pos);
        words.push_back(aText.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end == std::string::npos ? end : aText.find_first_not_of(aSeparators, end);
    }
    return words;
}

// Whether a known_hosts name is aHost on any port: the plain name (port 22)
// or "[host]:port" with any port.
bool KnownHostsEntryNamesHost(const std::string& aEntry, const std::string& aHost) {
    if (aEntry == aHost) {
        return true;
    }
    const std::string prefix = "[" + aHost + "]:";
    if (aEntry.size() <= prefix.size() || aEntry.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return aEntry.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

}  // namespace

void CAWSSH2ClientTransport::SetHostKeyPolicy(const CAWString& aKnownHostsFile,
                                              const CAWString& aFingerprints) {
    HostKeyPolicy& p = Policy();
    CAWMutexGuardT<CAWMutexThread> guard(p.lock);
    p.knownHosts = aKnownHostsFile.c_str();
    p.fingerprints = aFingerprints.c_str();
    // From here on the configuration file is never consulted, even when both values are empty.
    p.loaded = true;
}

std::string CAWSSH2ClientTransport::Fingerprint(const CppsshBuffer& aKeyBlob) {
    // The key blob's SHA-256 digest is base64-encoded and its '=' padding removed: 32 digest bytes
    // become 43 characters after "SHA256:". An empty string comes back when the hash is
    // unavailable.
    std::unique_ptr<Botan::HashFunction> sha(Botan::HashFunction::create("SHA-256"));
    if (!sha) {
        return std::string();
    }
    Botan::secure_vector<uint8_t> digest = sha->process(aKeyBlob);
    std::string text = Botan::base64_encode(digest.data(), digest.size());
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return "SHA256:" + text;
}

bool CAWSSH2ClientTransport::CheckServerHostKey(const CppsshBuffer& aKeyBlob) {
    std::string knownHosts, fingerprints;
    {
        HostKeyPolicy& p = Policy();
        CAWMutexGuardT<CAWMutexThread> guard(p.lock);
        // Only the first check reads the configuration, under the lock so that only one thread
        // does; copies are taken so the known_hosts file is read without holding the lock.
        if (!p.loaded) {
            InitProcessPaths();
            CAWConfigInitFile cfg;
            p.knownHosts = cfg.GetStringParam("NimbSSH2", "KnownHostsFile", "").c_str();
            p.fingerprints = cfg.GetStringParam("NimbSSH2", "HostKeyFingerprint", "").c_str();
            p.loaded = true;
        }
        knownHosts = p.knownHosts;
        fingerprints = p.fingerprints;
    }
    std::string fp = Fingerprint(aKeyBlob);
    // With nothing configured, m_bRequireHostKeyCheck alone decides between refusing the key and
    // accepting it with a trace.
    if (knownHosts.empty() && fingerprints.empty()) {
        if (m_bRequireHostKeyCheck) {
            AW_FATAL_TRACE(
                "CAWSSH2ClientTransport no known-hosts file or fingerprint configured; "
                "host key "
                << fp.c_str() << " of " << GetPeerAddr().GetIpDisplayName() << " refused");
            return false;
        }
        AW_FATAL_TRACE("CAWSSH2ClientTransport host key " << fp.c_str() << " of "
                                                          << GetPeerAddr().GetIpDisplayName()
                                                          << " not checked (none configured)");
        return true;
    }
    // Pins are separated by commas, spaces or tabs and must equal the whole fingerprint text,
    // "SHA256:" prefix included.
    for (const std::string& pinned : Split(fingerprints, ", \t")) {
        if (pinned == fp) {
            return true;
        }
    }
    if (!knownHosts.empty()) {
        std::string host = GetPeerAddr().GetIpDisplayName().c_str();
        unsigned short port = GetPeerAddr().GetPort();
        std::string name = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
        // The third word of a known_hosts line is the base64 key blob; it is compared as text, and
        // the key type word is not looked at.
        std::string wanted = Botan::base64_encode(aKeyBlob.data(), aKeyBlob.size());
        std::ifstream in(knownHosts);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> words = Split(line, " \t\r");
            // Lines with fewer than three words or whose first word starts with '#' or '@' are
            // skipped; Split yields no empty words, so words[0][0] exists.
            if (words.size() < 3 || words[0][0] == '#' || words[0][0] == '@') {
                continue;
            }
            if (words[2] != wanted) {
                continue;
            }
            for (const std::string& entry : Split(words[0], ",")) {
                // The first word lists names separated by commas; with m_bCalledHome set, an entry
                // for this host on any port also matches.
                if (entry == name || (m_bCalledHome && KnownHostsEntryNamesHost(entry, host))) {
                    return true;
                }
            }
        }
    }
    // Reached when no pin and no known_hosts line matched.
    AW_FATAL_TRACE("CAWSSH2ClientTransport host key " << fp.c_str() << " of "
                                                      << GetPeerAddr().GetIpDisplayName()
                                                      << " is not a known one; closing");
    return false;
}

void CAWSSH2ClientTransport::SetCredentials(const CAWString& aUser, const CAWString& aPassword,
                                            const CAWString& aKeyFile) {
    m_User.assign(aUser.c_str(), aUser.size());
    m_Password.assign(aPassword.c_str(), aPassword.c_str() + aPassword.size());
    m_KeyFile.assign(aKeyFile.c_str(), aKeyFile.size());
}

void CAWSSH2ClientTransport::OnServiceAccept() {
    // Runs once. Public-key authentication is tried first, and the password is sent when it
    // returns false.
    if (m_bAuthStarted) {
        return;
    }
    m_bAuthStarted = true;
    if (!TryPublicKeyAuth()) {
        TryPasswordAuth();
    }
}

// Sends a query (flag 0) and then the signed request (flag 1) at once, without waiting for
// USERAUTH_PK_OK. False means nothing usable went out, or the signature came back empty; in either
// case the caller goes on to the password.
bool CAWSSH2ClientTransport::TryPublicKeyAuth() {
    if (m_KeyFile.empty()) {
        return false;
    }
    int32_t method = m_Crypto.GetHostKeyMethod();
    CSSH2SigningKey key;
    if (!key.LoadKeyFile(CAWString(m_KeyFile.c_str()), method)) {
        AW_FATAL_TRACE("CAWSSH2ClientTransport the private key file does not load for "
                       << SSH2HostKeyName(method).c_str() << "; trying the password");
        return false;
    }
    std::string algorithm = SSH2HostKeyName(key.GetType());
    // The algorithm name is lowercased before it goes into both requests.
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    CppsshBuffer request;
    CppsshPacketWriter w(request);
    w.AddByte(SSH2_MSG_USERAUTH_REQUEST);
    w.AddString(m_User);
    w.AddString("ssh-connection");
    w.AddString("publickey");
    w.AddByte(0);
    w.AddString(algorithm);
    w.AddVectorField(key.GetPublicKeyBlob());
    if (!SendPacket(request)) {
        return false;
    }
    CppsshBuffer signedPart;
    CppsshPacketWriter s(signedPart);
    s.AddByte(SSH2_MSG_USERAUTH_REQUEST);
    s.AddString(m_User);
    s.AddString("ssh-connection");
    s.AddString("publickey");
    s.AddByte(1);
    s.AddString(algorithm);
    s.AddVectorField(key.GetPublicKeyBlob());
    // SignMessage is given the session id and the request as written so far; the signature is then
    // appended to that same buffer, which is sent as the final request.
    CppsshBuffer signature = key.SignMessage(m_SessionId, signedPart);
    if (signature.empty()) {
        return false;
    }
    s.AddVectorField(signature);
    return SendPacket(signedPart);
}

bool CAWSSH2ClientTransport::TryPasswordAuth() {
    CppsshBuffer request;
    CppsshPacketWriter w(request);
    w.AddByte(SSH2_MSG_USERAUTH_REQUEST);
    w.AddString(m_User);
    w.AddString("ssh-connection");
    w.AddString("password");
    // 0 means this is no password change; the password follows as a string field.
    w.AddByte(0);
    w.AddVectorField(m_Password);
    return SendPacket(request);
}

void CAWSSH2ClientTransport::OnAuthResult(bool aSuccess) {
    // Only the first result counts. On success MarkAuthenticated is called first, which opens the
    // way for channel messages.
    if (m_bAuthDone) {
        return;
    }
    m_bAuthDone = true;
    if (aSuccess) {
        MarkAuthenticated();
        IndicateConnect(AW_OK);
    } else {
        AW_FATAL_TRACE("CAWSSH2ClientTransport user authentication failed");
        IndicateConnect(AW_ERROR_FAILURE);
    }
}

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
    // The version goes out as soon as the connection is attached; m_bVersionSent stops
    // OnVersionAccepted from sending it again.
    if (!SendVersion()) {
        return AW_ERROR_FAILURE;
    }
    m_bVersionSent = 1;
    return AW_OK;
}

void CAWSSH2ClientTransport::RemoveFromEndpoint() {
    // Cleared before the call, so a re-entrant call finds no owner and removes nothing twice.
    ISSH2TransportOwner* owner = m_pOwner;
    m_pOwner = nullptr;
    if (owner) {
        owner->RemoveTransport(m_nEndpointId, this);
    }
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
    // Group exchange first asks for a group and waits in KEX_WAIT_GROUP; otherwise the DH init
    // goes at once and a reply is awaited.
    if (IsGroupExchange()) {
        SetKexState(KEX_WAIT_GROUP);
        return m_GexKex.SendRequest();
    }
    SetKexState(KEX_WAIT_REPLY);
    return m_GroupKex.SendInit();
}

bool CAWSSH2ClientTransport::GetKexHash(CppsshBuffer& aH) {
    // Taken from whichever exchange ran; an empty value means that exchange has not produced it,
    // and false is returned.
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
    // From here on packets are no longer in the plain phase, and the user-authentication service
    // is requested.
    m_bPlainPhase = 0;
    SetKexState(KEX_DONE);
    SendServiceRequest("ssh-userauth");
    return true;
}

bool CAWSSH2ClientTransport::DispatchMessage(uint8_t aCommand, const CppsshBuffer& aPacket) {
    // During the exchange each state accepts only its one expected message and returns false for
    // any other command.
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
                // Checked only after the reply has been processed; a refused key gets a disconnect
                // and the state stays at KEX_WAIT_REPLY.
                if (!CheckServerHostKey(gex ? m_GexKex.GetHostKey() : m_GroupKex.GetHostKey())) {
                    SendDisconnect(SSH2_DISCONNECT_HOST_KEY_NOT_VERIFIABLE,
                                   "host key not verifiable");
                    return true;
                }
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
    // The reader is placed past the header for the fields that follow the message number.
    reader.SkipHeader();
    switch (aCommand) {
        case SSH2_MSG_SERVICE_REQUEST:
            return OnServiceRequest(aPacket);
        case SSH2_MSG_SERVICE_ACCEPT:
            // User authentication starts here.
            m_bServiceAccepted = true;
            OnServiceAccept();
            return true;
        case SSH2_MSG_USERAUTH_BANNER: {
            std::string message;
            // The banner is read and dropped.
            reader.GetString(message);
            return true;
        }
        case SSH2_MSG_USERAUTH_FAILURE:
        case SSH2_MSG_USERAUTH_SUCCESS:
            // Only in answer to a request of ours.
            if (!m_bServiceAccepted) {
                return false;
            }
            OnAuthResult(aCommand == SSH2_MSG_USERAUTH_SUCCESS);
            return true;
        case SSH2_MSG_USERAUTH_PK_OK:
            // The signed request is already on its way.
            return m_bServiceAccepted;
        case SSH2_MSG_GLOBAL_REQUEST: {
            std::string name;
            reader.GetString(name);
            // The byte after the name asks for a reply; only then is a failure sent, and a
            // truncated request reads as 0 and gets none.
            if (reader.GetByte() != 0) {
                SendRequestFailure();
            }
            return true;
        }
        case SSH2_MSG_REQUEST_SUCCESS:
        case SSH2_MSG_REQUEST_FAILURE:
            return true;
        default:
            // Key-exchange message numbers below USERAUTH_REQUEST are refused once the exchange is
            // done.
            if (aCommand >= SSH2_MSG_KEXINIT && aCommand < SSH2_MSG_USERAUTH_REQUEST) {
                return false;  // key-exchange messages after the exchange
            }
            if (aCommand >= SSH2_MSG_CHANNEL_OPEN && aCommand <= SSH2_MSG_CHANNEL_FAILURE) {
                // Channel messages are refused until authentication has succeeded.
                return m_bAuthenticated && OnChannelMessage(aCommand, aPacket);
            }
            // Any other message is accepted and ignored.
            return true;
    }
}
