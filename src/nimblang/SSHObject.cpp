/*
 * Runs SSH shell sessions for pages, with at most one session for each server address. The
 * manager's table holds each session. A session posts its connect to the network thread and arms a
 * 3-second connect timer there. A successful connect adds a channel that opens an SSH "session"
 * channel, asks for a pty and a shell, and posts the data, connected and disconnected events to
 * the host. The host functions at the end read the page's parameters and use the table: start a
 * client, send to channel key 1, or remove a session, whose shut-down is then posted to the
 * network thread.
 */
#include "nimblang/SSHObject.h"

#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWFile.h"
#include "nimbbase/AWTrace.h"
#include "nimblang/NimbLang.h"

namespace {

// The network thread: the SSH library serves every connection of the
// client endpoints there.
IAWReactor* NetworkReactor() {
    // Each step yields null when the one before it is missing (no manager, no network thread), so
    // callers get a null reactor rather than a dereferenced null.
    CAWConnectionManager* manager = CAWConnectionManager::Instance();
    CAWThread* thread = manager ? manager->GetNetworkThread() : nullptr;
    return thread ? thread->GetReactor() : nullptr;
}

// ShutdownAll uses this to run the shut-downs directly instead of handing them to the thread it is
// already running on.
bool OnNetworkThread() {
    CAWConnectionManager* manager = CAWConnectionManager::Instance();
    return manager && AWIsThreadOf(manager->GetNetworkThread());
}

}  // namespace

// ---------------------------------------------------------------------------
// CSSHObjectChannel

CSSHObjectChannel::CSSHObjectChannel(INimbLangHost* aHost) : m_pHost(aHost) {}

CSSHObjectChannel::~CSSHObjectChannel() {
    // The session closes its channels on the network thread before it lets
    // them go; this is only the last resort for a connection still held.
    CAWAutoPtr<IAWSSH2Transport> transport = GetTransport();
    if (transport.Get()) {
        transport->Disconnect(0);
    }
}

void CSSHObjectChannel::Init(const CAWString& aDataEvent, const CAWString& aConnectedEvent,
                             const CAWString& aDisconnectedEvent, int32_t aChannelKey,
                             int64_t aSessionId, IAWSSH2Transport* aTransport, CSSHObject* aOwner,
                             uint64_t aObjectId, const CAWString& aServerIp) {
    // The fields are all set before the transport gets this channel as its sink, so callbacks that
    // follow find them filled; the lock guards only m_pTransport.
    m_DataEvent = aDataEvent;
    m_ConnectedEvent = aConnectedEvent;
    m_DisconnectedEvent = aDisconnectedEvent;
    m_nChannelKey = aChannelKey;
    m_nSessionId = aSessionId;
    m_pOwner = aOwner;
    m_nObjectId = aObjectId;
    m_ServerIp = aServerIp;
    // Zero means no SSH channel id has been confirmed yet; OnOpenConfirmation sets it, and
    // DropTransport reads it to know whether a channel sink was ever set.
    m_nChannelId = 0;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_pTransport = aTransport;
    }
    // A null transport leaves the channel unconnected. Otherwise the answer to the "session" open
    // arrives in OnOpenConfirmation or OnOpenFailure.
    if (aTransport) {
        aTransport->SetSink(this);
        aTransport->OpenChannel("session", this);
    }
}

CAWAutoPtr<IAWSSH2Transport> CSSHObjectChannel::GetTransport() {
    // Returns a held copy taken under the lock, so a caller can keep using the transport after
    // another thread has dropped it.
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return m_pTransport;
}

bool CSSHObjectChannel::IsConnected() {
    return GetTransport().Get() != nullptr;
}

bool CSSHObjectChannel::DropTransport() {
    CAWAutoPtr<IAWSSH2Transport> transport;
    {
        // The swap under the lock hands the transport to one caller only: the first call returns
        // true and later calls return false. The unhooking and the disconnect run outside the
        // lock.
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        transport = m_pTransport;
        m_pTransport = nullptr;
    }
    if (!transport.Get()) {
        return false;
    }
    // Nothing of the connection reaches this channel any more.
    transport->SetSink(nullptr);
    // With id 0 the open was never confirmed, so no channel sink exists to clear.
    uint32_t id = m_nChannelId.load();
    if (id != 0) {
        transport->SetChannelSink(id, nullptr);
    }
    transport->Disconnect(0);
    return true;
}

void CSSHObjectChannel::Close() {
    DropTransport();
}

int CSSHObjectChannel::SendData(const CAWString& aData) {
    CAWAutoPtr<IAWSSH2Transport> transport = GetTransport();
    // AW_ERROR_FAILURE once the transport is dropped; otherwise the transport's own result for a
    // block that wraps all of aData's bytes.
    if (!transport.Get()) {
        return AW_ERROR_FAILURE;
    }
    CAWMessageBlock block(aData.size(), aData.c_str(), 0, aData.size());
    return transport->SendData(m_nChannelId.load(), block);
}

void CSSHObjectChannel::PostEvent(const CAWString& aEventName, XMLParams& aParams) {
    // A channel given an empty name for an event raises no such event. Each event that is posted
    // carries "serverip" and an empty message block, and a refusal by the host is only traced.
    if (aEventName.empty() || !m_pHost) {
        return;
    }
    aParams.AddParam("serverip", m_ServerIp);
    CAWMessageBlock empty(static_cast<size_t>(0));
    int rv = m_pHost->PostXmlEvent(m_nSessionId, m_nObjectId, aEventName, &aParams, &empty);
    if (rv != AW_OK) {
        AW_ERROR_TRACE("CSSHObjectChannel event " << aEventName.c_str() << " of "
                                                  << m_ServerIp.c_str() << " refused (" << rv
                                                  << ")");
    }
}

void CSSHObjectChannel::OnOpenConfirmation(uint32_t aChannelId) {
    // The id is stored before anything else so that DropTransport can clear this channel's sink.
    // Then keep-alive starts, a VT100 pty of 80 columns by 24 rows (640 by 480 pixels) is
    // requested, and a shell is asked for with a reply wanted.
    m_nChannelId = aChannelId;
    CAWAutoPtr<IAWSSH2Transport> transport = GetTransport();
    if (!transport.Get()) {
        return;
    }
    transport->StartKeepAlive(2, true);
    transport->RequestPty(aChannelId, "VT100", 80, 24, 640, 480, nullptr, 0);
    transport->ChannelRequest(aChannelId, "shell", CAWString(), true);
}

void CSSHObjectChannel::OnOpenFailure(uint32_t, const CAWString&) {
    // Removing the channel from its session may release every reference
    // but this one.
    CAWAutoPtr<CSSHObjectChannel> hold(this);
    // With an owner, the session's RemoveChannel both drops the table entry and closes the
    // channel; a channel without an owner only closes itself.
    if (m_pOwner) {
        m_pOwner->RemoveChannel(m_nChannelKey);
    } else {
        Close();
    }
}

void CSSHObjectChannel::OnData(CAWMessageBlock& aData) {
    // Empty data raises no event; chained blocks are flattened into the single "eventdata"
    // parameter.
    if (aData.GetChainedLength() == 0) {
        return;
    }
    XMLParams params;
    params.AddParam("eventdata", aData.FlattenChained());
    PostEvent(m_DataEvent, params);
}

void CSSHObjectChannel::OnRequestSuccess() {
    XMLParams params;
    // Each request success that the library reports raises the connected event with reason "OK".
    params.AddParam("reason", "OK");
    PostEvent(m_ConnectedEvent, params);
}

void CSSHObjectChannel::OnDisconnect(const CAWString&) {
    CAWAutoPtr<CSSHObjectChannel> hold(this);
    // The library may report the end more than once (the server's channel
    // close, then the end of the TCP connection): the page hears of it once.
    if (!DropTransport()) {
        return;
    }
    XMLParams params;
    PostEvent(m_DisconnectedEvent, params);
}

// ---------------------------------------------------------------------------
// CSSHObject

CSSHObject::CSSHObject(INimbLangHost* aHost, CSSHObjectManager* aTable)
    : m_pHost(aHost), m_pTable(aTable) {}

CSSHObject::~CSSHObject() {
    // A started session was shut down on the network thread before its last
    // reference went; this covers one whose start failed.
    if (m_pClient.Get()) {
        m_pClient->Disconnect();
        m_pClient = nullptr;
    }
    // As in Stop, the channels are swapped out under the lock and closed outside it, since Close
    // disconnects their transports.
    std::unordered_map<int32_t, CAWAutoPtr<CSSHObjectChannel>> channels;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        channels.swap(m_Channels);
    }
    for (auto& entry : channels) {
        entry.second->Close();
    }
}

// Skips leading blanks (space, and tab through carriage return) and one sign, then reads digits up
// to the first other character; no digits give 0. Example: "70000" gives 70000 & 0xFFFF = 4464,
// and "-1" gives 65535.
unsigned short CSSHObject::PortFromText(const CAWString& aText) {
    const char* p = aText.c_str();
    const char* end = p + aText.size();
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Only the low 16 bits are kept, so the digits are summed modulo 2^16
    // (no overflow whatever their number).
    uint32_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = (value * 10 + static_cast<uint32_t>(*p - '0')) & 0xFFFF;
    }
    if (negative) {
        // Negation modulo 2^16, so "-0" stays 0.
        value = (0x10000 - value) & 0xFFFF;
    }
    return static_cast<unsigned short>(value);
}

int CSSHObject::StartClient(const CAWString& aServerIp, const CAWString& aPort,
                            const CAWString& aKeepAlive, const CAWString& aUserName,
                            const CAWString& aPassword, const CAWString& aKeyFile,
                            int64_t aSessionId, const CAWString& aDataEvent,
                            const CAWString& aConnectedEvent, const CAWString& aDisconnectedEvent,
                            uint64_t aObjectId) {
    // The password is never printed.
    printf("RealStartNetconfClient listenip=%s\n", aServerIp.c_str());
    printf("listenport=%s\n", aPort.c_str());
    printf("strbkeepalive=%s\n", aKeepAlive.c_str());
    printf("strusername=%s\n", aUserName.c_str());
    printf("strprivKeyFile=%s\n", aKeyFile.c_str());
    // The session id is printed cut down to int.
    printf("sessionid=%d\n", static_cast<int>(aSessionId));
    printf("dataevent=%s\n", aDataEvent.c_str());
    printf("connectedevent=%s\n", aConnectedEvent.c_str());
    printf("disconnectevent=%s\n", aDisconnectedEvent.c_str());
    printf("authevent=%s\n", "");
    return StartSession(aServerIp, aPort, aKeepAlive, aUserName, aPassword, aKeyFile, aSessionId,
                        aDataEvent, aConnectedEvent, aDisconnectedEvent, aObjectId);
}

int CSSHObject::StartSession(const CAWString& aServerIp, const CAWString& aPort,
                             const CAWString& aKeepAlive, const CAWString& aUserName,
                             const CAWString& aPassword, const CAWString& aKeyFile,
                             int64_t aSessionId, const CAWString& aDataEvent,
                             const CAWString& aConnectedEvent, const CAWString& aDisconnectedEvent,
                             uint64_t aObjectId) {
    // Every start resets the channel keys, so the first connection of this session gets key 1, the
    // key HandleSendSSHData looks up.
    m_nSessionId = aSessionId;
    m_DataEvent = aDataEvent;
    m_ConnectedEvent = aConnectedEvent;
    m_DisconnectedEvent = aDisconnectedEvent;
    m_ServerIp = aServerIp;
    m_nObjectId = aObjectId;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_nNextChannelKey = 1;
    }

    // A text that is no address would leave the any-address in place, which
    // connects to this very host: such a session is refused.
    CAWInetAddr address;
    if (address.Set(aServerIp.c_str(), PortFromText(aPort)) != AW_OK) {
        printf("%s is wrong\n", aServerIp.c_str());
        return AW_ERROR_FAILURE;
    }
    // Only the exact text "enable" turns keep-alive on; anything else, empty included, leaves it
    // off.
    bool keepAlive = aKeepAlive == "enable";

    IAWNimbSSH2Manager* ssh = IAWNimbSSH2Manager::Instance();
    // CreateClient fills m_pClient; a null client after AW_OK also fails the start.
    if (!ssh || ssh->CreateClient(m_pClient) != AW_OK || !m_pClient.Get()) {
        return AW_ERROR_FAILURE;
    }
    // The connect and the timer start on the network thread, where the
    // library reports the connection and the timer fires.
    CAWAutoPtr<CSSHObject> self(this);
    CAWString user = aUserName;
    CAWString password = aPassword;
    CAWString keyFile = aKeyFile;
    AwResult rv = AWPostToReactor(NetworkReactor(), [self, address, user, password, keyFile,
                                                     keepAlive]() {
        // A session shut down before the task runs neither connects nor arms the timer.
        if (self->m_bShutDown.load()) {
            return;
        }
        self->m_pClient->Connect(self.Get(), address, user, password, keyFile, keepAlive);
        // Unless a successful connect cancels this timer, it expires the session through OnTimer
        // after 3 seconds.
        AwResult scheduled = self->m_ConnectTimer.Schedule(self.Get(), CAWTimeValue(3, 0), 0);
        if (scheduled != AW_OK) {
            AW_ERROR_TRACE("CSSHObject connect timer of "
                           << self->m_ServerIp.c_str() << " not scheduled (" << scheduled << ")");
        }
    });
    // Nothing was posted; the client created above stays in m_pClient, and the destructor
    // disconnects it.
    if (rv != AW_OK) {
        AW_ERROR_TRACE("CSSHObject no network thread for " << aServerIp.c_str() << " (" << rv
                                                           << ")");
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

void CSSHObject::OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) {
    CAWAutoPtr<CSSHObject> hold(this);
    // A failed connect or refused login: the connect timer ends the session.
    if (m_bShutDown.load() || aResult != AW_OK || !aTransport) {
        return;
    }
    // The channel is added before the timer is cancelled, and it holds the transport from here on.
    AddChannel(aTransport);
    m_ConnectTimer.Cancel();
}

CSSHObjectChannel* CSSHObject::NewChannel() {
    // nothrow new: when memory runs out the result is null, which AddChannel turns into
    // AW_ERROR_FAILURE.
    return new (std::nothrow) CSSHObjectChannel(m_pHost);
}

int CSSHObject::AddChannel(IAWSSH2Transport* aTransport) {
    int32_t key;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // The key is taken before the channel exists, so a failed allocation still uses it up.
        key = m_nNextChannelKey++;
    }
    CAWAutoPtr<CSSHObjectChannel> channel(NewChannel());
    if (!channel.Get()) {
        return AW_ERROR_FAILURE;
    }
    channel->Init(m_DataEvent, m_ConnectedEvent, m_DisconnectedEvent, key, m_nSessionId, aTransport,
                  this, m_nObjectId, m_ServerIp);
    CAWAutoPtr<CSSHObjectChannel> old;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // An entry already under the key is replaced; the old channel is closed outside the lock.
        CAWAutoPtr<CSSHObjectChannel>& slot = m_Channels[key];
        old = slot;
        slot = channel;
    }
    if (old.Get()) {
        old->Close();
    }
    return AW_OK;
}

void CSSHObject::RemoveChannel(int32_t aChannelKey) {
    CAWAutoPtr<CSSHObjectChannel> channel;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        auto it = m_Channels.find(aChannelKey);
        // An unknown key, such as one already removed by another path, does nothing.
        if (it == m_Channels.end()) {
            return;
        }
        channel = it->second;
        m_Channels.erase(it);
    }
    channel->Close();
}

CAWAutoPtr<CSSHObjectChannel> CSSHObject::FindChannel(int32_t aChannelKey) {
    // Returns a held copy of the entry, or null when there is none.
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    auto it = m_Channels.find(aChannelKey);
    return it == m_Channels.end() ? CAWAutoPtr<CSSHObjectChannel>() : it->second;
}

void CSSHObject::Stop() {
    // Disconnects the client and lets go of it, then closes every channel taken from the table. A
    // second run finds a null client and an empty table, so it does nothing.
    if (m_pClient.Get()) {
        m_pClient->Disconnect();
        m_pClient = nullptr;
    }
    std::unordered_map<int32_t, CAWAutoPtr<CSSHObjectChannel>> channels;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        channels.swap(m_Channels);
    }
    for (auto& entry : channels) {
        entry.second->Close();
    }
}

void CSSHObject::Shutdown() {
    CAWAutoPtr<CSSHObject> hold(this);
    // The flag is set first, so the posted connect task, OnConnectIndication and OnTimer do
    // nothing afterwards; hold keeps this session alive through Stop. Repeated calls do no harm.
    m_bShutDown = true;
    Stop();
    m_ConnectTimer.Cancel();
}

void CSSHObject::ExpireConnect() {
    CAWAutoPtr<CSSHObject> hold(this);
    if (m_bShutDown.load()) {
        return;
    }
    if (m_pTable) {
        // Detach removes the entry only while it is still this session, so a newer session for the
        // same address stays in the table.
        m_pTable->Detach(m_ServerIp, this);
    }
    Shutdown();
}

void CSSHObject::OnTimer(CAWTimerWrapperID*) {
    if (m_bShutDown.load()) {
        return;
    }
    // Only the first expiry acts; after Shutdown the flag check above returns early.
    printf("CSSHObject::OnTimer\n");
    ExpireConnect();
}

// ---------------------------------------------------------------------------
// CSSHObjectManager

namespace {

// Shuts the session down on the network thread; here when that thread no
// longer runs events.
void ShutdownOnNetwork(const CAWAutoPtr<CSSHObject>& aSession) {
    CAWAutoPtr<CSSHObject> session = aSession;
    // The task keeps its own copy of the session alive until it runs. When posting fails, the
    // shut-down runs in the caller's thread.
    if (AWPostToReactor(NetworkReactor(), [session]() { session->Shutdown(); }) != AW_OK) {
        session->Shutdown();
    }
}

}  // namespace

CSSHObjectManager::CSSHObjectManager(INimbLangHost* aHost) : m_pHost(aHost) {}

CSSHObjectManager::~CSSHObjectManager() {
    ShutdownAll();
}

void CSSHObjectManager::ShutdownAll() {
    std::vector<CAWAutoPtr<CSSHObject>> sessions;
    {
        // The table is emptied under the lock and the sessions are shut down outside it, so
        // Shutdown never runs while the manager's lock is held.
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        for (auto& entry : m_Sessions) {
            sessions.push_back(entry.second);
        }
        m_Sessions.clear();
    }
    // Waiting on the network thread also lets every shut-down posted before
    // run, so that no session reports to the host once the table is gone.
    auto run = [&sessions]() {
        for (auto& session : sessions) {
            session->Shutdown();
        }
        sessions.clear();
    };
    // The capture by reference holds because AWRunOnReactor is used to wait for the task, as the
    // comment above says. On the network thread itself, or when the task cannot run there, the
    // shut-downs run right here.
    if (OnNetworkThread() || AWRunOnReactor(NetworkReactor(), [&run]() { run(); }) != AW_OK) {
        run();
    }
}

CSSHObject* CSSHObjectManager::NewSession() {
    // nothrow new, so null when memory runs out. Each session gets this manager as the table that
    // ExpireConnect detaches it from.
    return new (std::nothrow) CSSHObject(m_pHost, this);
}

int CSSHObjectManager::CreateClient(const CAWString& aServerIp, const CAWString& aPort,
                                    const CAWString& aKeepAlive, const CAWString& aUserName,
                                    const CAWString& aPassword, const CAWString& aKeyFile,
                                    int64_t aSessionId, const CAWString& aConnectedEvent,
                                    const CAWString& aDisconnectedEvent,
                                    const CAWString& aDataEvent, uint64_t aObjectId) {
    printf("%s::CreateClient listenip:%s,listenport=%s\n", GetName(), aServerIp.c_str(),
           aPort.c_str());
    fflush(stdout);
    CAWAutoPtr<CSSHObject> session(NewSession());
    if (!session.Get()) {
        return AW_ERROR_FAILURE;
    }
    // StartClient takes the events in the order data, connected, disconnected, while this function
    // takes connected, disconnected, data. A failed start leaves the table untouched, and the new
    // session is released here.
    if (session->StartClient(aServerIp, aPort, aKeepAlive, aUserName, aPassword, aKeyFile,
                             aSessionId, aDataEvent, aConnectedEvent, aDisconnectedEvent,
                             aObjectId) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    CAWAutoPtr<CSSHObject> old;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // One session per server address: a new session replaces the entry, and the replaced one
        // is shut down on the network thread outside the lock.
        CAWAutoPtr<CSSHObject>& slot = m_Sessions[aServerIp];
        old = slot;
        slot = session;
    }
    if (old.Get()) {
        ShutdownOnNetwork(old);
    }
    return AW_OK;
}

int CSSHObjectManager::Remove(const CAWString& aServerIp) {
    CAWAutoPtr<CSSHObject> session;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        auto it = m_Sessions.find(aServerIp);
        // An unknown address gives AW_ERROR_FAILURE; HandleSSHDisconnect ignores that result.
        if (it == m_Sessions.end()) {
            return AW_ERROR_FAILURE;
        }
        session = it->second;
        m_Sessions.erase(it);
    }
    ShutdownOnNetwork(session);
    return AW_OK;
}

CAWAutoPtr<CSSHObject> CSSHObjectManager::Find(const CAWString& aServerIp) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    auto it = m_Sessions.find(aServerIp);
    return it == m_Sessions.end() ? CAWAutoPtr<CSSHObject>() : it->second;
}

size_t CSSHObjectManager::GetCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return m_Sessions.size();
}

CAWAutoPtr<CSSHObject> CSSHObjectManager::Detach(const CAWString& aServerIp, CSSHObject* aSession) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    auto it = m_Sessions.find(aServerIp);
    // Returns the held entry only when it is that very session; otherwise null, and the table is
    // left alone.
    if (it == m_Sessions.end() || it->second.Get() != aSession) {
        return CAWAutoPtr<CSSHObject>();
    }
    CAWAutoPtr<CSSHObject> session = it->second;
    m_Sessions.erase(it);
    return session;
}

// ---------------------------------------------------------------------------
// ssh.* host functions

CAWString SSHHostParam(XMLParams* aParams, const char* aName) {
    // A missing parameter set gives an empty string for every name.
    return aParams ? aParams->GetParam(aName) : CAWString();
}

bool SSHConfineKeyFile(const CAWString& aHome, CAWString& aKeyFile) {
    // An empty key file means no key and passes. Otherwise the text is replaced with the confined
    // real path, and an empty result from AWConfinePath refuses it.
    if (aKeyFile.empty()) {
        return true;
    }
    const std::string real = AWConfinePath(aHome.c_str(), aKeyFile.c_str());
    if (real.empty()) {
        AW_FATAL_TRACE("key file outside the project home refused: " << aKeyFile.c_str());
        return false;
    }
    aKeyFile = real.c_str();
    return true;
}

int SSHStartClientFromParams(CSSHObjectManager& aManager, const char* aCaller,
                             const CAWString& aHome, int64_t sessionId, uint64_t objectId,
                             XMLParams* params) {
    CAWString password = SSHHostParam(params, "password");
    CAWString userName = SSHHostParam(params, "username");
    CAWString keyFile = SSHHostParam(params, "keyFile");
    CAWString keepAlive = SSHHostParam(params, "keepalive");
    CAWString serverIp = SSHHostParam(params, "serverip");
    CAWString port = SSHHostParam(params, "serverport");
    CAWString connectedEvent = SSHHostParam(params, "connectedevent");
    CAWString disconnectedEvent = SSHHostParam(params, "disconnectevent");
    CAWString dataEvent = SSHHostParam(params, "dataevent");
    // The password is never printed.
    printf("%s listenip=%s\n", aCaller, serverIp.c_str());
    printf("listenport=%s\n", port.c_str());
    printf("strbkeepalive=%s\n", keepAlive.c_str());
    printf("strusername=%s\n", userName.c_str());
    printf("strprivKeyFile=%s\n", keyFile.c_str());
    printf("sessionid=%d\n", static_cast<int>(sessionId));
    printf("dataevent=%s\n", dataEvent.c_str());
    printf("connectedevent=%s\n", connectedEvent.c_str());
    printf("disconnectevent=%s\n", disconnectedEvent.c_str());
    // The key file is checked before anything is created, so a refused path starts no session.
    if (!SSHConfineKeyFile(aHome, keyFile)) {
        return AW_ERROR_FAILURE;
    }
    // CreateClient's result is dropped, so this returns AW_OK even when the start failed; only a
    // refused key file fails here.
    aManager.CreateClient(serverIp, port, keepAlive, userName, password, keyFile, sessionId,
                          connectedEvent, disconnectedEvent, dataEvent, objectId);
    return AW_OK;
}

int CNimbLang::HandleSSHStartClient(int64_t sessionId, uint64_t objectId, const CAWString&,
                                    XMLParams* params, CAWMessageBlock*) {
    return SSHStartClientFromParams(*m_pSSHManager, "HandleSSHStartClient", GetHome(), sessionId,
                                    objectId, params);
}

int CNimbLang::HandleSendSSHData(int64_t, uint64_t, const CAWString&, XMLParams* params,
                                 CAWMessageBlock*) {
    printf("CNimbLang::HandleSendSSHData\n");
    CAWString serverIp = SSHHostParam(params, "serverip");
    CAWString data = SSHHostParam(params, "sshdata");
    // What a page writes to a shell may hold secrets: only its length.
    printf("serverip=%s,sshdata=(%zu bytes)\n", serverIp.c_str(), data.size());
    CAWAutoPtr<CSSHObject> session = m_pSSHManager->Find(serverIp);
    if (!session.Get()) {
        return AW_ERROR_FAILURE;
    }
    // Key 1 is the channel of the session's first connection. Until that connect succeeds there is
    // no channel, and this fails; the result of SendData is ignored.
    CAWAutoPtr<CSSHObjectChannel> channel = session->FindChannel(1);
    if (!channel.Get()) {
        return AW_ERROR_FAILURE;
    }
    channel->SendData(data);
    return AW_OK;
}

int CNimbLang::HandleSSHDisconnect(int64_t, uint64_t, const CAWString&, XMLParams* params,
                                   CAWMessageBlock*) {
    // Returns AW_OK whether or not a session existed for that address.
    m_pSSHManager->Remove(SSHHostParam(params, "serverip"));
    return AW_OK;
}
