// The user-authentication service as the server runs it, the hand-over of an
// authenticated connection to the application, and the channel layer of
// both roles.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <botan/base64.h>

#include "SSH2HostKeyMgr.h"
#include "SSH2TransportBase.h"
#include "nimbbase/AWConfig.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWTrace.h"

namespace {

// Ceiling on USERAUTH_REQUEST messages per connection; the eleventh request is answered with a
// disconnect instead of being parsed.
const uint32_t kMaxUserAuthRequests = 10;

// The authorized-keys pattern and its loaded flag are function-local statics shared by every
// transport in the process; this mutex guards both, whichever thread sets or reads them.
CAWMutexThread& AuthorizedKeysLock() {
    static CAWMutexThread lock;
    return lock;
}

std::string& AuthorizedKeysPattern() {
    static std::string pattern;
    return pattern;
}

// False until the pattern has been set by SetAuthorizedKeysFile or read once from the settings;
// after that the settings are never read again.
bool& AuthorizedKeysLoaded() {
    static bool loaded = false;
    return loaded;
}

// A user name that may stand in a file name: letters, digits, '.', '_' and
// '-', not starting with '.', at most 64 bytes.
bool IsSafeUserName(const std::string& aUser) {
    // Rejecting a leading '.' and every character but letters, digits, '.', '_' and '-' keeps '/'
    // and ".." out, so the name substituted for "%u" cannot step into another directory.
    if (aUser.empty() || aUser.size() > 64 || aUser[0] == '.') {
        return false;
    }
    for (char c : aUser) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Authorized keys of the server

void CAWSSH2TransportBase::SetAuthorizedKeysFile(const CAWString& aPattern) {
    // An explicit pattern wins over the settings: marking it loaded stops GetAuthorizedKeysFile
    // from overwriting it later.
    CAWMutexGuardT<CAWMutexThread> guard(AuthorizedKeysLock());
    AuthorizedKeysPattern() = aPattern.c_str();
    AuthorizedKeysLoaded() = true;
}

CAWString CAWSSH2TransportBase::GetAuthorizedKeysFile() {
    CAWMutexGuardT<CAWMutexThread> guard(AuthorizedKeysLock());
    // First use without an explicit pattern reads [NimbSSH2] AuthorizedKeysFile once, under the
    // lock, so concurrent callers read the settings only once; an absent setting leaves the
    // pattern empty.
    if (!AuthorizedKeysLoaded()) {
        InitProcessPaths();
        AuthorizedKeysPattern() =
            CAWConfigInitFile().GetStringParam("NimbSSH2", "AuthorizedKeysFile", "").c_str();
        AuthorizedKeysLoaded() = true;
    }
    return CAWString(AuthorizedKeysPattern().c_str());
}

// Answers whether aKeyBlob appears in the user's authorized-keys file: the pattern's "%u" is
// replaced by the user name, the file is read line by line and the key's Base64 is compared word
// by word.
bool CAWSSH2TransportBase::IsKeyAuthorized(const std::string& aUser, const CppsshBuffer& aKeyBlob) {
    std::string path = GetAuthorizedKeysFile().c_str();
    // An empty pattern means no file is configured, so no public key is ever accepted; an unsafe
    // user name is refused before it can reach a path.
    if (path.empty() || !IsSafeUserName(aUser)) {
        return false;
    }
    // Each "%u" becomes the user name, and the search resumes after the inserted text, e.g.
    // "/keys/%u.pub" with user "ops" gives "/keys/ops.pub".
    for (size_t at = path.find("%u"); at != std::string::npos; at = path.find("%u", at)) {
        path.replace(at, 2, aUser);
        at += aUser.size();
    }
    // A missing or unreadable file refuses the key rather than failing the request.
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    // The file holds padded standard Base64 of the same blob, so the encoded blob is compared as
    // text and no line needs decoding.
    std::string wanted = Botan::base64_encode(aKeyBlob.data(), aKeyBlob.size());
    std::string line;
    // Lines of the OpenSSH form: [options] key-type base64 [comment].
    while (std::getline(in, line)) {
        // Blank lines and lines whose first non-blank character is '#' are comments.
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        // Splits on spaces, tabs and '\r', so files with CRLF endings still yield the Base64 word
        // without a trailing '\r'.
        std::vector<std::string> words;
        size_t pos = start;
        while (pos < line.size()) {
            size_t end = line.find_first_of(" \t\r", pos);
            if (end == std::string::npos) {
                end = line.size();
            }
            if (end > pos) {
                words.push_back(line.substr(pos, end - pos));
            }
            pos = line.find_first_not_of(" \t\r", end);
            if (pos == std::string::npos) {
                break;
            }
        }
        // The key may follow any option words: a match is any word starting "ssh-" immediately
        // followed by the wanted Base64, so key types whose name does not begin "ssh-" never
        // match.
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i].compare(0, 4, "ssh-") == 0 && words[i + 1] == wanted) {
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// User authentication, server side

bool CAWSSH2TransportBase::SendUserAuthFailure(const std::string& aMethods, bool aPartial) {
    // USERAUTH_FAILURE carries the comma-separated methods that may continue and the
    // partial-success flag.
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_USERAUTH_FAILURE);
    w.AddString(aMethods);
    w.AddByte(aPartial ? 1 : 0);
    return SendPacket(payload);
}

// The connection is marked authenticated whether or not the packet could be handed on, so later
// USERAUTH_REQUESTs are ignored either way.
bool CAWSSH2TransportBase::SendUserAuthSuccess() {
    CppsshBuffer payload(1, SSH2_MSG_USERAUTH_SUCCESS);
    bool sent = SendPacket(payload);
    MarkAuthenticated();
    return sent;
}

AwResult CAWSSH2TransportBase::AuthSuccess() {
    // The application's verdict on a password arrives from its own thread; the reply is built and
    // sent on the connection's thread.
    return RunOnOwnerThread([this]() {
        SendUserAuthSuccess();
        return AW_OK;
    });
}

AwResult CAWSSH2TransportBase::AuthFailure() {
    // 1 when the refusal was handed to the TCP side, 0 when not (also when
    // the connection's thread could not run it).
    return RunOnOwnerThread([this]() { return SendUserAuthFailure("password", false) ? 1 : 0; }, 0);
}

// Offers the connection to the connect sink and keeps it only if the sink took a reference;
// otherwise it is closed. Either way the endpoint lets it go, so from here on the application
// alone owns a kept connection.
bool CAWSSH2TransportBase::IndicateConnect(long aResult) {
    // Holds the transport alive through the callback and the removal below, which may drop the
    // last other references.
    CAWAutoPtr<CAWSSH2TransportBase> hold(this);
    m_bConnectIndicated = true;
    // AddReference returns the count after the increment; pairing it with ReleaseReference samples
    // the count without changing it.
    unsigned long before = AddReference();
    ReleaseReference();
    if (m_pConnectSink) {
        m_pConnectSink->OnConnectIndication(aResult, aResult == AW_OK ? this : nullptr);
    }
    unsigned long after = AddReference();
    ReleaseReference();
    // A success whose count rose during the callback means the sink kept the connection, e.g.
    // before 3, after 4; an equal count, or any failure result, ends it.
    if (aResult == AW_OK && after > before) {
        RemoveFromEndpoint();
        return true;
    }
    CloseConnection();
    RemoveFromEndpoint();
    return false;
}

bool CAWSSH2TransportBase::OnUserAuthRequest(const CppsshBuffer& aPacket) {
    // Checked before the counter so that requests after success neither count toward the limit nor
    // get any reply.
    if (m_bAuthenticated) {
        return true;  // requests after success are ignored (RFC 4252 5.1)
    }
    // Pre-increment: requests 1 to 10 are served, the 11th disconnects.
    if (++m_nUserAuthRequests > kMaxUserAuthRequests) {
        AW_FATAL_TRACE("CAWSSH2TransportBase more than " << kMaxUserAuthRequests
                                                         << " authentication requests; closing");
        SendDisconnect("auth too many");
        return true;
    }
    CppsshPacketReader reader(aPacket);
    // SkipHeader steps past the message byte, so the reads below start at the user name.
    reader.SkipHeader();
    std::string user, service, method;
    reader.GetString(user);
    reader.GetString(service);
    reader.GetString(method);
    // A truncated packet returns false without any reply.
    if (reader.IsFailed()) {
        return false;
    }
    // Only "ssh-connection" may follow authentication; any other service gets a failure naming the
    // method and then a disconnect.
    if (service != "ssh-connection") {
        SendUserAuthFailure(method, false);
        SendDisconnect("service name is not ssh-connection");
        return true;
    }
    if (method == "password") {
        // Skips the boolean that marks a password-change request; a change request is handled like
        // a plain login.
        reader.GetByte();
        CppsshBuffer password;
        reader.GetVectorField(password);
        if (reader.IsFailed()) {
            return false;
        }
        // IndicateConnect and the sink callback may drop other references to this transport; this
        // hold outlives both.
        CAWAutoPtr<CAWSSH2TransportBase> hold(this);
        // The application gets the connection once; every password goes to
        // its sink.
        if (m_pConnectSink && !m_bConnectIndicated) {
            m_bConnectIndicated = true;
            // A connection the connect sink did not keep is already closed and removed, so its
            // password is not forwarded.
            if (!IndicateConnect(AW_OK)) {
                return true;
            }
        }
        // The connection's sink receives every password; its verdict comes later through
        // AuthSuccess or AuthFailure.
        if (m_pSink && !IsClosed()) {
            CAWString secret(reinterpret_cast<const char*>(password.data()), password.size());
            m_pSink->OnPasswordAuth(CAWString(user.c_str(), user.size()), secret);
            // The copy handed to the sink is wiped once the callback returns; the packet buffer is
            // left as it is.
            if (secret.size() > 0) {
                Botan::secure_scrub_memory(&secret[0], secret.size());
            }
        }
        return true;
    }
    if (method == "publickey") {
        // Zero is the query "would this key be accepted"; non-zero means a signature follows the
        // key blob.
        uint8_t hasSignature = reader.GetByte();
        std::string algorithm;
        CppsshBuffer blob;
        reader.GetString(algorithm);
        reader.GetVectorField(blob);
        if (reader.IsFailed()) {
            return false;
        }
        // An unauthorized key, query or signed, gets a failure that invites either method; the
        // connection stays up for another try.
        if (!IsKeyAuthorized(user, blob)) {
            SendUserAuthFailure("password,publickey", false);
            return true;
        }
        // A query for an authorized key is answered with PK_OK echoing the algorithm and blob, so
        // the client goes on to sign.
        if (!hasSignature) {
            CppsshBuffer payload;
            CppsshPacketWriter w(payload);
            w.AddByte(SSH2_MSG_USERAUTH_PK_OK);
            w.AddString(algorithm);
            w.AddVectorField(blob);
            SendPacket(payload);
            return true;
        }
        CppsshBuffer signature;
        reader.GetVectorField(signature);
        if (reader.IsFailed()) {
            return false;
        }
        // The signed data is rebuilt from this connection's session id and the request fields in
        // the RFC 4252 order; a signature made for another session or other fields will not
        // verify.
        CppsshBuffer data;
        CppsshPacketWriter d(data);
        d.AddVectorField(m_SessionId);
        d.AddByte(SSH2_MSG_USERAUTH_REQUEST);
        d.AddString(user);
        d.AddString(service);
        d.AddString(method);
        d.AddByte(hasSignature);
        d.AddString(algorithm);
        d.AddVectorField(blob);
        // A bad signature on an authorized key is not retried: failure is sent, then a disconnect.
        if (!m_Crypto.VerifyUserAuthSignature(algorithm, blob, signature, data)) {
            SendUserAuthFailure("publickey", false);
            SendDisconnect("auth failure");
            return true;
        }
        // Unlike a password, a verified key indicates the connection each time, then success is
        // sent only if the sink kept it.
        CAWAutoPtr<CAWSSH2TransportBase> hold(this);
        if (m_pConnectSink) {
            m_bConnectIndicated = true;
            if (!IndicateConnect(AW_OK)) {
                return true;
            }
        }
        SendUserAuthSuccess();
        return true;
    }
    // "none" and every method this server does not have are answered with
    // the methods it has, so that a client moves on to one of them.
    SendUserAuthFailure("password,publickey", false);
    return true;
}

// ---------------------------------------------------------------------------
// Channels

CAWSSHSubChannel* CAWSSH2TransportBase::FindChannel(uint32_t aChannelId) {
    // Returns a non-owning pointer into the table; callers that make callbacks hold their own
    // reference.
    auto it = m_Channels.find(aChannelId);
    return it == m_Channels.end() ? nullptr : it->second.Get();
}

void CAWSSH2TransportBase::FreeChannelId(uint32_t aChannelId) {
    m_ChannelIds.FreeID(aChannelId);
}

void CAWSSH2TransportBase::RemoveChannel(uint32_t aChannelId) {
    auto it = m_Channels.find(aChannelId);
    if (it != m_Channels.end()) {
        // Keeps the channel alive until erase returns, so its final release happens after the
        // table entry is gone.
        CAWAutoPtr<CAWSSHSubChannel> keep(it->second);
        m_Channels.erase(it);
    }
}

AwResult CAWSSH2TransportBase::OpenChannel(const CAWString& aChannelType,
                                           IAWSSH2ChannelSink* aSink) {
    std::string type(aChannelType.c_str(), aChannelType.size());
    return RunOnOwnerThread([this, type, aSink]() {
        // AllocID returns 0 when no id is free; the open fails without sending anything.
        uint32_t id = m_ChannelIds.AllocID();
        if (id == 0) {
            return AW_ERROR_FAILURE;
        }
        CAWAutoPtr<CAWSSHSubChannel> channel(new CAWSSHSubChannel(this, id, type, aSink));
        // The channel is in the table before CHANNEL_OPEN goes out, so the peer's confirmation or
        // failure finds it by this id.
        m_Channels[id] = channel;
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_CHANNEL_OPEN);
        w.AddString(type);
        w.AddInt(id);
        w.AddInt(CAWSSHSubChannel::kLocalWindow);
        w.AddInt(CAWSSHSubChannel::kLocalMaxPacket);
        SendPacket(payload);
        return AW_OK;
    });
}

AwResult CAWSSH2TransportBase::SetChannelSink(uint32_t aChannelId, IAWSSH2ChannelSink* aSink) {
    return RunOnOwnerThread([this, aChannelId, aSink]() {
        CAWSSHSubChannel* channel = FindChannel(aChannelId);
        if (!channel) {
            return AW_ERROR_FAILURE;
        }
        channel->SetSink(aSink);
        return AW_OK;
    });
}

AwResult CAWSSH2TransportBase::SendData(uint32_t aChannelId, CAWMessageBlock& aData) {
    // Every block of the chain, however many there are, copied on the
    // serving thread: a caller on another thread waits until the call has
    // run there (or has been dropped unrun), so its block is still whole.
    const CAWMessageBlock& data = aData;
    return RunOnOwnerThread([this, aChannelId, &data]() {
        CAWSSHSubChannel* channel = FindChannel(aChannelId);
        if (!channel || channel->IsClosePending()) {
            return AW_ERROR_FAILURE;
        }
        // An empty chain succeeds without touching the channel.
        if (data.GetChainedLength() == 0) {
            return AW_OK;
        }
        // Queuing may send data and callbacks may close the channel; this reference keeps it alive
        // until QueueData returns.
        CAWAutoPtr<CAWSSHSubChannel> hold(channel);
        return channel->QueueData(data) ? AW_OK : AW_ERROR_FAILURE;
    });
}

AwResult CAWSSH2TransportBase::SendEOF(uint32_t aChannelId) {
    return RunOnOwnerThread([this, aChannelId]() {
        CAWSSHSubChannel* channel = FindChannel(aChannelId);
        if (!channel) {
            return AW_ERROR_FAILURE;
        }
        channel->SendEOF();
        return AW_OK;
    });
}

AwResult CAWSSH2TransportBase::CloseChannel(uint32_t aChannelId) {
    return RunOnOwnerThread([this, aChannelId]() {
        CAWSSHSubChannel* channel = FindChannel(aChannelId);
        if (!channel) {
            return AW_ERROR_FAILURE;
        }
        // With data still waiting for the peer's window, the close follows
        // it and the channel leaves the table then.
        if (channel->Close()) {
            RemoveChannel(aChannelId);
        }
        return AW_OK;
    });
}

// Sends CHANNEL_REQUEST to the peer's id for the channel; aRequestData must already hold the
// type-specific fields in wire encoding, as the Request helpers below build them.
AwResult CAWSSH2TransportBase::ChannelRequest(uint32_t aChannelId, const CAWString& aRequestType,
                                              const CAWString& aRequestData, bool aWantReply) {
    std::string type(aRequestType.c_str(), aRequestType.size());
    std::string data(aRequestData.c_str(), aRequestData.size());
    return RunOnOwnerThread([this, aChannelId, type, data, aWantReply]() {
        CAWSSHSubChannel* channel = FindChannel(aChannelId);
        if (!channel) {
            return AW_ERROR_FAILURE;
        }
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_CHANNEL_REQUEST);
        w.AddInt(channel->GetRemoteId());
        w.AddString(type);
        w.AddByte(aWantReply ? 1 : 0);
        // Appended unframed: the type-specific fields follow want-reply directly, with no extra
        // length prefix.
        w.AddRawData(reinterpret_cast<const uint8_t*>(data.data()),
                     static_cast<uint32_t>(data.size()));
        return SendPacket(payload) ? AW_OK : AW_ERROR_FAILURE;
    });
}

namespace {

// Encodes type-specific request fields with the packet writer into a byte string that
// ChannelRequest appends as is.
std::string RequestBytes(const std::function<void(CppsshPacketWriter&)>& aFill) {
    CppsshBuffer buffer;
    CppsshPacketWriter w(buffer);
    aFill(w);
    return std::string(buffer.begin(), buffer.end());
}

}  // namespace

AwResult CAWSSH2TransportBase::RequestPty(uint32_t aChannelId, const CAWString& aTerminalType,
                                          uint32_t aColumns, uint32_t aRows, uint32_t aWidth,
                                          uint32_t aHeight, const char* aModes,
                                          size_t aModesLength) {
    std::string data = RequestBytes([&](CppsshPacketWriter& w) {
        w.AddString(std::string(aTerminalType.c_str(), aTerminalType.size()));
        w.AddInt(aColumns);
        w.AddInt(aRows);
        w.AddInt(aWidth);
        w.AddInt(aHeight);
        // The modes string length counts the closing TTY_OP_END byte: 5 mode bytes give a length
        // of 6, then the 5 bytes, then 0. With no modes, or 0xffff bytes or more, the string is
        // just the single end byte.
        if (aModes && aModesLength > 0 && aModesLength < 0xffff) {
            w.AddInt(static_cast<uint32_t>(aModesLength + 1));
            w.AddRawData(reinterpret_cast<const uint8_t*>(aModes),
                         static_cast<uint32_t>(aModesLength));
        } else {
            w.AddInt(1);
        }
        w.AddByte(0);  // TTY_OP_END
    });
    return ChannelRequest(aChannelId, "pty-req", CAWString(data.data(), data.size()), false);
}

// The request carries columns and rows only; pixel width and height are sent as 0.
AwResult CAWSSH2TransportBase::WindowChange(uint32_t aChannelId, uint32_t aColumns,
                                            uint32_t aRows) {
    std::string data = RequestBytes([&](CppsshPacketWriter& w) {
        w.AddInt(aColumns);
        w.AddInt(aRows);
        w.AddInt(0);
        w.AddInt(0);
    });
    return ChannelRequest(aChannelId, "window-change", CAWString(data.data(), data.size()), false);
}

// Subsystem, exec and shell ask for a reply, which reaches the sink as OnRequestSuccess or
// OnRequestFailure; pty-req and window-change ask for none.
AwResult CAWSSH2TransportBase::RequestSubsystem(uint32_t aChannelId, const CAWString& aName) {
    std::string data = RequestBytes(
        [&](CppsshPacketWriter& w) { w.AddString(std::string(aName.c_str(), aName.size())); });
    return ChannelRequest(aChannelId, "subsystem", CAWString(data.data(), data.size()), true);
}

AwResult CAWSSH2TransportBase::RequestExec(uint32_t aChannelId, const CAWString& aCommand) {
    std::string data = RequestBytes([&](CppsshPacketWriter& w) {
        w.AddString(std::string(aCommand.c_str(), aCommand.size()));
    });
    return ChannelRequest(aChannelId, "exec", CAWString(data.data(), data.size()), true);
}

AwResult CAWSSH2TransportBase::RequestShell(uint32_t aChannelId) {
    return ChannelRequest(aChannelId, "shell", CAWString(), true);
}

// Handles the peer's CHANNEL_OPEN: the channel is created and offered to the application, and
// confirmed only if a sink was attached during that offer.
bool CAWSSH2TransportBase::OnChannelOpen(CppsshPacketReader& aReader) {
    std::string type;
    aReader.GetString(type);
    uint32_t sender = aReader.GetInt();
    uint32_t window = aReader.GetInt();
    uint32_t maxPacket = aReader.GetInt();
    if (aReader.IsFailed()) {
        return false;
    }
    // Sends CHANNEL_OPEN_FAILURE with the reason code and empty description and language strings,
    // addressed to the peer's id.
    auto refuse = [this, sender](uint32_t aReason) {
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_CHANNEL_OPEN_FAILURE);
        w.AddInt(sender);
        w.AddInt(aReason);
        w.AddString("");
        w.AddString("");
        SendPacket(payload);
    };
    // A transport that does not accept peer channels refuses every open; the client transport is
    // one.
    if (!AcceptsPeerChannels()) {
        refuse(1);  // SSH_OPEN_ADMINISTRATIVELY_PROHIBITED
        return true;
    }
    uint32_t id = m_ChannelIds.AllocID();
    if (id == 0) {
        refuse(4);  // SSH_OPEN_RESOURCE_SHORTAGE
        return true;
    }
    // The peer's window and packet size are known from the open, so the channel is confirmed at
    // once; it starts without a sink.
    CAWAutoPtr<CAWSSHSubChannel> channel(new CAWSSHSubChannel(this, id, type, nullptr));
    channel->SetRemote(sender, window, maxPacket);
    channel->SetConfirmed();
    // Entered before the callback so the application can attach a sink by id, e.g. through
    // SetChannelSink, while OnChannelOpenRequest runs.
    m_Channels[id] = channel;
    if (m_pSink) {
        m_pSink->OnChannelOpenRequest(CAWString(type.c_str(), type.size()), id);
    }
    // The callback may have closed the connection; nothing more is sent then.
    if (IsClosed()) {
        return true;
    }
    if (channel->GetSink()) {
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
        w.AddInt(sender);
        w.AddInt(id);
        w.AddInt(CAWSSHSubChannel::kLocalWindow);
        w.AddInt(CAWSSHSubChannel::kLocalMaxPacket);
        SendPacket(payload);
        return true;
    }
    // No sink attached means the application did not take the channel: it is refused and dropped
    // from the table.
    refuse(1);
    RemoveChannel(id);
    return true;
}

// Dispatches every channel-layer message; all but CHANNEL_OPEN begin with the recipient, which is
// this side's channel id.
bool CAWSSH2TransportBase::OnChannelMessage(uint8_t aCommand, const CppsshBuffer& aPacket) {
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    if (aCommand == SSH2_MSG_CHANNEL_OPEN) {
        return OnChannelOpen(reader);
    }
    uint32_t recipient = reader.GetInt();
    if (reader.IsFailed()) {
        return false;
    }
    // An owning reference, so sink callbacks that close or remove the channel cannot free it while
    // this handler still uses it.
    CAWAutoPtr<CAWSSHSubChannel> channel(FindChannel(recipient));
    if (!channel.Get()) {
        return true;  // not a channel of ours (or one already closed)
    }
    IAWSSH2ChannelSink* sink = channel->GetSink();
    // A transport that refuses peer channels is in the client role here.
    bool client = !AcceptsPeerChannels();
    switch (aCommand) {
        case SSH2_MSG_CHANNEL_OPEN_CONFIRMATION: {
            uint32_t sender = reader.GetInt();
            uint32_t window = reader.GetInt();
            uint32_t maxPacket = reader.GetInt();
            if (reader.IsFailed()) {
                return false;
            }
            channel->SetRemote(sender, window, maxPacket);
            channel->SetConfirmed();
            if (sink) {
                sink->OnOpenConfirmation(recipient);
            }
            // Sends whatever was queued before the peer confirmed, now that its id and window are
            // known.
            channel->Flush();
            return true;
        }
        case SSH2_MSG_CHANNEL_OPEN_FAILURE: {
            uint32_t code = reader.GetInt();
            std::string description;
            reader.GetString(description);
            if (reader.IsFailed()) {
                return false;
            }
            if (sink) {
                sink->OnOpenFailure(code, CAWString(description.c_str(), description.size()));
            }
            return true;
        }
        case SSH2_MSG_CHANNEL_WINDOW_ADJUST: {
            uint32_t bytes = reader.GetInt();
            if (reader.IsFailed()) {
                return false;
            }
            channel->AddRemoteWindow(bytes);
            return true;
        }
        case SSH2_MSG_CHANNEL_DATA:
        case SSH2_MSG_CHANNEL_EXTENDED_DATA: {
            // The server role drops extended data after reading its type code; the client role
            // delivers it like ordinary data, without the code.
            if (aCommand == SSH2_MSG_CHANNEL_EXTENDED_DATA) {
                reader.GetInt();  // the data type code
                if (!client) {
                    return true;
                }
            }
            auto message = std::make_shared<CppsshMessage>();
            reader.GetMessage(*message);
            if (reader.IsFailed()) {
                return false;
            }
            channel->OnData(message);
            return true;
        }
        case SSH2_MSG_CHANNEL_EOF:
            channel->OnEOF();
            return true;
        // Besides the channel, the connection's sink is also told, with an empty reason, for every
        // channel the peer closes.
        case SSH2_MSG_CHANNEL_CLOSE:
            channel->OnClose();
            if (m_pSink) {
                m_pSink->OnDisconnect(CAWString());
            }
            return true;
        case SSH2_MSG_CHANNEL_REQUEST: {
            std::string type;
            reader.GetString(type);
            uint8_t wantReply = reader.GetByte();
            if (reader.IsFailed()) {
                return false;
            }
            // Without a sink no request is acted on and none is answered, even when the peer wants
            // a reply.
            if (!sink) {
                return true;
            }
            bool known = true;
            if (type == "shell") {
                sink->OnShellRequest();
            } else if (type == "exec" || type == "subsystem") {
                std::string text;
                reader.GetString(text);
                if (reader.IsFailed()) {
                    return false;
                }
                CAWString arg(text.c_str(), text.size());
                if (type == "exec") {
                    sink->OnExecRequest(arg);
                } else {
                    sink->OnSubsystemRequest(arg);
                }
            } else if (type == "pty-req") {
                std::string term;
                reader.GetString(term);
                uint32_t columns = reader.GetInt();
                uint32_t rows = reader.GetInt();
                uint32_t width = reader.GetInt();
                uint32_t height = reader.GetInt();
                std::string modes;
                reader.GetString(modes);
                if (reader.IsFailed()) {
                    return false;
                }
                sink->OnPtyRequest(CAWString(term.c_str(), term.size()), columns, rows, width,
                                   height, modes.data(), modes.size());
            } else {
                known = false;
            }
            // The callbacks may have closed the connection or removed or replaced the channel; a
            // reply goes only while the same channel object is still in the table.
            if (wantReply && !IsClosed() && FindChannel(recipient) == channel.Get()) {
                CppsshBuffer payload;
                CppsshPacketWriter w(payload);
                // Only shell, exec, subsystem and pty-req count as known; any other type gets
                // CHANNEL_FAILURE.
                w.AddByte(known ? SSH2_MSG_CHANNEL_SUCCESS : SSH2_MSG_CHANNEL_FAILURE);
                w.AddInt(channel->GetRemoteId());
                SendPacket(payload);
            }
            return true;
        }
        case SSH2_MSG_CHANNEL_SUCCESS:
            // Request success reaches the sink only in the client role; failure reaches it in both
            // roles.
            if (sink && client) {
                sink->OnRequestSuccess();
            }
            return true;
        case SSH2_MSG_CHANNEL_FAILURE:
            if (sink) {
                sink->OnRequestFailure();
            }
            return true;
        default:
            return true;
    }
}
