/*
 * Runs the host's HTTP and WebSocket servers for pages. CRestfulServerManager creates each
 * CRestfulServer, keeps it in a table under an id, and reports the outcome through the page's
 * result event. Each server hands every new connection to a CRestfulChannel in its own table. The
 * channel raises the request as a synchronous event carrying its transport id, and the page
 * answers through calls that find the channel again by "objectid" and "transportid". An answered
 * plain request leaves the table at once; an upgraded WebSocket stays and posts open, data and
 * close events.
 */
#include "nimblang/RestfulServer.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "nimbbase/AWFile.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWTrace.h"
#include "nimblang/NimbLang.h"

namespace fs = std::filesystem;

namespace {

// Upper bounds of the id ranges given to Init, for servers and for each server's channels.
constexpr uint32_t kMaxServers = 8000;
constexpr uint32_t kMaxChannels = 8000;

using CGuard = CAWMutexGuardT<CAWMutexThread>;

// Renders a value in decimal for an XMLParams value: 42 becomes "42".
CAWString Decimal(int64_t aValue) {
    char text[32];
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(aValue));
    return CAWString(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// CRestfulChannel

CRestfulChannel::CRestfulChannel(const CAWString& aEventName, int32_t aId, int64_t aSessionId,
                                 IAWHttpServerChannel* aConnection, CRestfulServer* aServer,
                                 INimbLangHost* aHost)
    : m_strEventName(aEventName),
      m_nId(aId),
      m_nSessionId(aSessionId),
      m_pConnection(aConnection),
      m_pServer(aServer),
      m_pHost(aHost) {}

// Destruction disconnects a connection still held.
CRestfulChannel::~CRestfulChannel() { Close(); }

// Returns a new reference taken under the lock, so the caller keeps the connection alive even if
// Close runs meanwhile.
CAWAutoPtr<IAWHttpServerChannel> CRestfulChannel::GetConnection() {
    CGuard g(m_Lock);
    return m_pConnection;
}

// The connection is swapped out under the lock and disconnected outside it, so a second Close,
// such as the destructor's, finds null and does nothing.
void CRestfulChannel::Close() {
    CAWAutoPtr<IAWHttpServerChannel> connection;
    {
        CGuard g(m_Lock);
        connection = m_pConnection;
        m_pConnection = nullptr;
    }
    if (connection.Get() != nullptr) {
        connection->Disconnect(AW_OK);
    }
}

// Checked before each event, so a stopped server raises none.
bool CRestfulChannel::ServerStopped() const { return m_pServer->IsStopped(); }

void CRestfulChannel::OnReceive(CAWMessageBlock& aData, IAWTransport*, CAWTransportParameter*) {
    // The page's answer takes this channel out of its server's table while
    // the event runs; this reference keeps it until the call is over.
    CAWAutoPtr<CRestfulChannel> self(this);
    CAWString body = aData.FlattenChained();
    CAWAutoPtr<IAWHttpServerChannel> connection = GetConnection();
    // A closed channel or a stopped server raises no event.
    if (connection.Get() == nullptr || ServerStopped()) {
        return;
    }
    CAWString method;
    // A request whose method cannot be read raises no event.
    if (connection->GetMethod(method) != AW_OK) {
        return;
    }
    CAWString path;
    connection->GetRequestPath(path);
    CAWString cookie;
    CAWString authorization;
    // A missing header gives an empty param rather than whatever the failed call left.
    if (connection->GetRequestHeader("Cookie", cookie) != AW_OK) {
        cookie = CAWString();
    }
    if (connection->GetRequestHeader("Authorization", authorization) != AW_OK) {
        authorization = CAWString();
    }
    XMLParams params;
    // transportid is the value the page hands back to name this channel when it answers.
    params.AddParam("transportid", Decimal(m_nId));
    params.AddParam("requestpath", path);
    params.AddParam("method", method);
    params.AddParam("eventdata", body);
    params.AddParam("cookie", cookie);
    params.AddParam("Authorization", authorization);
    // Dropped before the event: SendXmlEvent waits for the page, whose answer closes the
    // connection, and this call then holds no reference to it.
    connection = nullptr;
    CAWMessageBlock empty(static_cast<size_t>(0));
    m_pHost->SendXmlEvent(m_nSessionId, 0, m_strEventName, &params, &empty);
}

void CRestfulChannel::OnDisconnect(long, IAWTransport*) {
    // Holds itself while leaving, since RemoveChannel may drop the table's reference.
    CAWAutoPtr<CRestfulChannel> self(this);
    Close();
    m_pServer->RemoveChannel(this);
}

int CRestfulChannel::PostWebSocketEvent(const CAWString& aEventName, XMLParams& aParams) {
    if (ServerStopped()) {
        return AW_ERROR_FAILURE;
    }
    // The server's id goes in as "objectid", so the page can name this server, and with
    // transportid this channel, in later calls.
    aParams.AddParam("objectid", Decimal(m_pServer->GetId()));
    CAWMessageBlock empty(static_cast<size_t>(0));
    return m_pHost->PostXmlEvent(m_nSessionId, 0, aEventName, &aParams, &empty);
}

void CRestfulChannel::OnWebSocketOpen() {
    CAWString name;
    {
        CGuard g(m_Lock);
        // Event names are copied under the lock because AcceptWebSocket sets them.
        name = m_strOpenEvent;
    }
    XMLParams params;
    params.AddParam("transportid", Decimal(m_nId));
    PostWebSocketEvent(name, params);
}

void CRestfulChannel::OnWebSocketData(CAWMessageBlock& aData) {
    CAWString message = aData.FlattenChained();
    // An empty message raises no event.
    if (message.empty()) {
        return;
    }
    CAWString name;
    {
        CGuard g(m_Lock);
        name = m_strDataEvent;
    }
    XMLParams params;
    params.AddParam("transportid", Decimal(m_nId));
    params.AddParam("eventdata", message);
    PostWebSocketEvent(name, params);
}

void CRestfulChannel::OnWebSocketClose() {
    CAWString name;
    {
        CGuard g(m_Lock);
        name = m_strDisconnectEvent;
    }
    XMLParams params;
    params.AddParam("transportid", Decimal(m_nId));
    PostWebSocketEvent(name, params);
}

int CRestfulChannel::SendResponse(const char* aBody, size_t aLength, const CAWString& aStatus,
                                  const CAWString& aStatusText) {
    // Every connection carries one request: the layer itself says
    // "Connection: close" and closes once the response is written, so no
    // "Connection: keep-alive" is set here (it would promise what is not kept).
    CAWAutoPtr<IAWHttpServerChannel> connection = GetConnection();
    if (connection.Get() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A status that parses to 0 ("", "abc" or "0") is sent as 200; "404" stays 404.
    int code = CRestfulServerManager::ParseInt(aStatus);
    AwResult status = connection->SetResponseStatus(code == 0 ? 200 : code, aStatusText);
    if (status != AW_OK) {
        AW_FATAL_TRACE("restful.SendHttpResponse: status " << code
                                                           << " or its text refused, answered 500");
    }
    CAWTransportParameter parameter{};
    AwResult rv;
    if (aLength == 0) {
        CAWMessageBlock empty(static_cast<size_t>(0));
        rv = connection->SendData(empty, &parameter);
    } else {
        CAWMessageBlock block(aLength, aBody, 0, aLength);
        rv = connection->SendData(block, &parameter);
    }
    // A send error takes precedence over a refused status; with both accepted this returns 0.
    return rv != AW_OK ? rv : status;
}

bool CRestfulChannel::AcceptWebSocket(const CAWString& aOpenEvent, const CAWString& aDataEvent,
                                      const CAWString& aDisconnectEvent) {
    CAWAutoPtr<IAWHttpServerChannel> connection;
    {
        CGuard g(m_Lock);
        // The names are stored before the upgrade, so the open event that follows it finds them.
        m_strOpenEvent = aOpenEvent;
        m_strDataEvent = aDataEvent;
        m_strDisconnectEvent = aDisconnectEvent;
        connection = m_pConnection;
    }
    // False when the channel is closed or the layer refuses the upgrade.
    return connection.Get() != nullptr && connection->UpgradeWebSocket(this) == AW_OK;
}

int CRestfulChannel::SendText(const CAWString& aText) {
    CAWAutoPtr<IAWHttpServerChannel> connection = GetConnection();
    if (connection.Get() == nullptr) {
        // A closed channel sends nothing and still reports success.
        return AW_OK;
    }
    CAWMessageBlock block(aText.size(), aText.data(), 0, aText.size());
    return connection->SendWebSocketData(block);
}

// ---------------------------------------------------------------------------
// CRestfulServer

CRestfulServer::CRestfulServer(INimbLangHost* aHost, int32_t aId, const CAWString& aListenIp,
                               const CAWString& aListenPort, const CAWString& aProtocol,
                               const CAWString& aDataEvent, const CAWString& aCertFile,
                               const CAWString& aKeyFile, int64_t aSessionId, uint64_t aObjectId,
                               std::shared_ptr<std::atomic<int>> aLiveCount)
    : m_pHost(aHost),
      m_nId(aId),
      m_strListenIp(aListenIp),
      m_strListenPort(aListenPort),
      m_strProtocol(aProtocol),
      m_strDataEvent(aDataEvent),
      m_strCertFile(aCertFile),
      m_strKeyFile(aKeyFile),
      m_nSessionId(aSessionId),
      m_nObjectId(aObjectId),
      m_pLiveCount(std::move(aLiveCount)) {
    // Channel ids start at 1; 0 from AllocID means none left.
    m_ChannelIds.Init(1, kMaxChannels);
    // Incremented here and decremented in the destructor, so the manager can see how many servers
    // still exist, whether they are in its table or held by a callback.
    ++*m_pLiveCount;
}

CRestfulServer::~CRestfulServer() {
    Stop();
    --*m_pLiveCount;
}

AwResult CRestfulServer::Start() {
    // "8080" and " 443" pass, while "0", "70000" and "http" (which parses to 0) are refused.
    int port = CRestfulServerManager::ParseInt(m_strListenPort);
    // Port 0 would let the kernel pick one the page never learns; a port
    // outside 1-65535 would be cut down to another port.
    if (port <= 0 || port > 65535) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWAutoPtr<IAWHttpServer> listener;
    // Any protocol other than "http" or "https" leaves listener null, and the start fails.
    if (m_strProtocol == "http") {
        IAWHttpManager::Instance()->CreateHttpServer(listener);
    } else if (m_strProtocol == "https") {
        IAWHttpManager::Instance()->CreateHttpsServer(listener, m_strCertFile, m_strKeyFile);
    }
    if (listener.Get() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CAWInetAddr address(m_strListenIp.c_str(), static_cast<unsigned short>(port));
    {
        CGuard g(m_Lock);
        m_pListener = listener;
    }
    if (listener->StartListen(this, address) != AW_OK) {
        printf("nimblang start restful server error, listenip:%s, listenport:%s\n",
               m_strListenIp.c_str(), m_strListenPort.c_str());
        fflush(stdout);
        CGuard g(m_Lock);
        m_pListener = nullptr;
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

void CRestfulServer::Stop() {
    // Set first so that OnServerCreation and the channels see the stop before the tables are
    // emptied.
    m_bStopped = true;
    CAWAutoPtr<IAWHttpServer> listener;
    std::unordered_map<int32_t, CAWAutoPtr<CRestfulChannel>> channels;
    {
        CGuard g(m_Lock);
        listener = m_pListener;
        m_pListener = nullptr;
        // The listener and the channel table are both taken out under the lock and released
        // outside it.
        channels.swap(m_Channels);
    }
    // The listener's last release stops it: no new connection reaches this
    // server afterwards.
    listener = nullptr;
    for (auto& entry : channels) {
        entry.second->Close();
    }
    // The channels' references go here (or when their running callbacks end).
}

void CRestfulServer::OnServerCreation(IAWHttpServerChannel* aChannel) {
    if (aChannel == nullptr) {
        printf("CRestfulServer::OnServerCreation server is null");
        fflush(stdout);
        return;
    }
    // A connection without a handle, or one arriving after Stop, is not taken.
    if (aChannel->GetHandle() == -1 || m_bStopped) {
        return;
    }
    uint32_t id = m_ChannelIds.AllocID();
    if (id == 0) {
        AW_FATAL_TRACE("restful server " << m_nId << ": no channel id left, connection refused");
        return;
    }
    // The channel holds the layer's connection and a pointer to this server; the server's table
    // holds the channel.
    CAWAutoPtr<CRestfulChannel> channel(new CRestfulChannel(
        m_strDataEvent, static_cast<int32_t>(id), m_nSessionId, aChannel, this, m_pHost));
    {
        CGuard g(m_Lock);
        // Stop may have run since the first check; the channel is then closed and its id returned
        // instead of entering a table Stop has already emptied.
        if (m_bStopped) {
            m_ChannelIds.FreeID(id);
            channel->Close();
            return;
        }
        m_Channels[static_cast<int32_t>(id)] = channel;
    }
    // The sink is set only after the channel is in the table, so its first callback already finds
    // it there.
    aChannel->OpenWithSink(channel.Get());
}

CAWAutoPtr<CRestfulChannel> CRestfulServer::FindChannel(int32_t aId) {
    CGuard g(m_Lock);
    auto it = m_Channels.find(aId);
    return it == m_Channels.end() ? CAWAutoPtr<CRestfulChannel>() : it->second;
}

void CRestfulServer::RemoveChannel(CRestfulChannel* aChannel) {
    CAWAutoPtr<CRestfulChannel> removed;
    {
        CGuard g(m_Lock);
        auto it = m_Channels.find(aChannel->GetId());
        // The id must still name this very channel: a freed id can go to a newer channel, which an
        // old channel's late disconnect must not remove.
        if (it == m_Channels.end() || it->second.Get() != aChannel) {
            return;
        }
        removed = it->second;
        m_Channels.erase(it);
        m_ChannelIds.FreeID(static_cast<uint32_t>(aChannel->GetId()));
    }
    // Disconnected before the table's reference goes, so that the layer
    // takes no new reference to a channel on its way out.
    removed->Close();
}

// 0 when the server is not listening or the layer cannot report its local address.
unsigned short CRestfulServer::GetLocalPort() {
    CAWAutoPtr<IAWHttpServer> listener;
    {
        CGuard g(m_Lock);
        listener = m_pListener;
    }
    CAWInetAddr local;
    if (listener.Get() == nullptr ||
        listener->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local) != AW_OK) {
        return 0;
    }
    return local.GetPort();
}

size_t CRestfulServer::GetChannelCount() {
    CGuard g(m_Lock);
    return m_Channels.size();
}

// ---------------------------------------------------------------------------
// CRestfulServerManager

CRestfulServerManager::CRestfulServerManager(INimbLangHost* aHost)
    : m_pHost(aHost), m_pLiveCount(std::make_shared<std::atomic<int>>(0)) {
    m_ServerIds.Init(1, kMaxServers);
    // VORN_ROOT, when set and non-empty, replaces the binary's home as the directory that page
    // files must lie under.
    const char* root = std::getenv("VORN_ROOT");
    m_strHome = root != nullptr && *root != '\0' ? root : GetBinHomePath().c_str();
}

CRestfulServerManager::~CRestfulServerManager() {
    StopAll();
}

void CRestfulServerManager::StopAll() {
    std::unordered_map<int32_t, CAWAutoPtr<CRestfulServer>> servers;
    {
        CGuard g(m_Lock);
        servers.swap(m_Servers);
    }
    for (auto& entry : servers) {
        entry.second->Stop();
    }
    servers.clear();
    // Callbacks that were running when their server stopped hold it until
    // they return; events into a stopped host fail at once, so they return soon.
    for (int i = 0; i < 1000 && m_pLiveCount->load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Skips leading spaces, takes one sign, then reads digits up to the first non-digit: "  -42x"
// gives -42, and "" or "abc" gives 0. The magnitude is clamped to 2147483648 while reading, so
// "99999999999" gives INT_MAX and "-99999999999" gives INT_MIN.
int CRestfulServerManager::ParseInt(const CAWString& aText) {
    const char* p = aText.c_str();
    while (std::isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) != 0) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
        ++p;
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        value = INT_MAX;
    }
    return static_cast<int>(value);
}

void CRestfulServerManager::SetHome(const std::string& aHome) {
    CGuard g(m_Lock);
    m_strHome = aHome;
}

std::string CRestfulServerManager::GetHome() {
    CGuard g(m_Lock);
    return m_strHome;
}

// An empty result means the path resolves outside the home or is not a regular file; callers treat
// empty as refused.
std::string CRestfulServerManager::ConfineResponseFile(const std::string& aPath) {
    const std::string real = AWConfinePath(GetHome(), aPath);
    std::error_code ec;
    if (real.empty() || !fs::is_regular_file(real, ec)) {
        return std::string();
    }
    return real;
}

CAWAutoPtr<CRestfulServer> CRestfulServerManager::FindServer(int32_t aId) {
    CGuard g(m_Lock);
    auto it = m_Servers.find(aId);
    return it == m_Servers.end() ? CAWAutoPtr<CRestfulServer>() : it->second;
}

CAWAutoPtr<CRestfulChannel> CRestfulServerManager::FindChannel(
    const XMLParams& aParams, CAWAutoPtr<CRestfulServer>& aServer) {
    // "objectid" names the server and "transportid" the channel; aServer keeps the server alive
    // while the caller uses the channel.
    aServer = FindServer(ParseInt(aParams.GetParam("objectid")));
    if (aServer.Get() == nullptr) {
        return CAWAutoPtr<CRestfulChannel>();
    }
    return aServer->FindChannel(ParseInt(aParams.GetParam("transportid")));
}

size_t CRestfulServerManager::GetServerCount() {
    CGuard g(m_Lock);
    return m_Servers.size();
}

int CRestfulServerManager::CreateServer(int64_t aSessionId, uint64_t aObjectId,
                                        XMLParams* aParams) {
    XMLParams none;
    // Null params read as an empty set, so the server fails to start and the failure is still
    // reported.
    XMLParams& in = aParams != nullptr ? *aParams : none;
    const CAWString listenIp = in.GetParam("listenip");
    const CAWString listenPort = in.GetParam("listenport");
    const CAWString protocol = in.GetParam("protocol");
    const CAWString dataEvent = in.GetParam("dataevent");
    CAWString certFile = in.GetParam("cerfile");
    CAWString keyFile = in.GetParam("keyfile");
    const CAWString resultEvent = in.GetParam("resultevent");
    if (protocol == "https") {
        // The certificate and key a page names lie under the project home,
        // as every other file a page names; one outside it starts no server.
        certFile = ConfineResponseFile(certFile.c_str()).c_str();
        keyFile = ConfineResponseFile(keyFile.c_str()).c_str();
    }

    // An id of 0 means none was left; no server is made, and the failure is reported.
    int32_t id = static_cast<int32_t>(m_ServerIds.AllocID());
    CAWAutoPtr<CRestfulServer> server;
    if (id != 0) {
        // The server is made before it listens; only a server that starts enters the table.
        server = new CRestfulServer(m_pHost, id, listenIp, listenPort, protocol, dataEvent,
                                    certFile, keyFile, aSessionId, aObjectId, m_pLiveCount);
        if (server->Start() == AW_OK) {
            CGuard g(m_Lock);
            m_Servers[id] = server;
        } else {
            server = nullptr;
            // The id of a server that never ran goes back at once.
            m_ServerIds.FreeID(static_cast<uint32_t>(id));
        }
    }
    // The page learns the outcome only through its result event: "result" 0 with the new id as
    // "objectid", or "result" 1 with objectid 0. The call itself returns success either way.
    XMLParams result;
    if (server.Get() != nullptr) {
        result.AddParam("result", "0");
        result.AddParam("desc", "ok");
        result.AddParam("objectid", Decimal(id));
    } else {
        result.AddParam("result", "1");
        result.AddParam("desc", "failure");
        result.AddParam("objectid", "0");
    }
    CAWMessageBlock empty(static_cast<size_t>(0));
    m_pHost->PostXmlEvent(aSessionId, aObjectId, resultEvent, &result, &empty);
    return AW_OK;
}

int CRestfulServerManager::DestroyServer(XMLParams* aParams) {
    if (aParams == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // An unparsable id reads as 0, and no server is ever stored under 0.
    int32_t id = ParseInt(aParams->GetParam("objectid"));
    CAWAutoPtr<CRestfulServer> server;
    {
        CGuard g(m_Lock);
        auto it = m_Servers.find(id);
        if (it == m_Servers.end()) {
            return AW_ERROR_FAILURE;
        }
        server = it->second;
        m_Servers.erase(it);
        // The id is freed under the lock as the entry goes; the server then stops outside it.
        m_ServerIds.FreeID(static_cast<uint32_t>(id));
    }
    server->Stop();
    return AW_OK;
}

int CRestfulServerManager::SendHttpResponse(XMLParams* aParams) {
    if (aParams == nullptr) {
        return AW_ERROR_FAILURE;
    }
    const CAWString status = aParams->GetParam("status");
    const CAWString statusText = aParams->GetParam("statustext");
    const CAWString responseData = aParams->GetParam("responsedata");
    const CAWString responseFile = aParams->GetParam("responsefilename");
    CAWAutoPtr<CRestfulServer> server;
    CAWAutoPtr<CRestfulChannel> channel = FindChannel(*aParams, server);
    if (channel.Get() == nullptr) {
        // An unknown server or channel gets nothing sent.
        return AW_ERROR_FAILURE;
    }
    CAWAutoPtr<IAWHttpServerChannel> connection = channel->GetConnection();
    if (connection.Get() != nullptr) {
        // The layer refuses names that are no token, values with CR or LF
        // and the framing headers (Content-Length, Transfer-Encoding,
        // Connection); the response goes out without them.
        aParams->DumpParams([&](const CAWString& aKey, const CAWString& aValue) {
            // Every param outside this list becomes a response header; a refused one is traced and
            // skipped.
            if (aKey == "transportid" || aKey == "status" || aKey == "objectid" ||
                aKey == "statustext" || aKey == "responsedata" || aKey == "responsefilename") {
                return;
            }
            if (connection->SetResponseHeader(aKey, aValue) != AW_OK) {
                AW_FATAL_TRACE("restful.SendHttpResponse: response header refused, name length="
                               << static_cast<uint32_t>(aKey.size()));
            }
        });
        // Released before SendResponse takes its own reference.
        connection = nullptr;
    }
    int rv;
    if (!responseFile.empty()) {
        char* content = nullptr;
        size_t length = 0;
        // Confined like the certificate. A file outside the home, not regular or unreadable is
        // answered with an empty body, still with the page's status.
        const std::string path = ConfineResponseFile(responseFile.c_str());
        if (path.empty()) {
            AW_FATAL_TRACE("restful.SendHttpResponse: response file outside the project home "
                           "or not a regular file: "
                           << responseFile.c_str());
        } else if (NWFileGetFileContent(path.c_str(), &content, length) != 0) {
            content = nullptr;
            length = 0;
        }
        rv = channel->SendResponse(content, content != nullptr ? length : 0, status, statusText);
        if (content != nullptr) {
            NWFileFreeFileContent(content);
        }
    } else {
        rv = channel->SendResponse(responseData.data(), responseData.size(), status, statusText);
    }
    // One request per channel: answered, it leaves the table.
    server->RemoveChannel(channel.Get());
    return rv;
}

int CRestfulServerManager::AcceptWebSocket(XMLParams* aParams) {
    if (aParams == nullptr) {
        return AW_ERROR_FAILURE;
    }
    const CAWString openEvent = aParams->GetParam("openevent");
    const CAWString dataEvent = aParams->GetParam("dataevent");
    const CAWString disconnectEvent = aParams->GetParam("disconnectevent");
    CAWAutoPtr<CRestfulServer> server;
    CAWAutoPtr<CRestfulChannel> channel = FindChannel(*aParams, server);
    if (channel.Get() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    printf("HandleAccepWebSocket openevent = %s dataevent = %s\n", openEvent.c_str(),
           dataEvent.c_str());
    fflush(stdout);
    if (!channel->AcceptWebSocket(openEvent, dataEvent, disconnectEvent)) {
        // A plain request (no upgrade headers) is answered here, rather than
        // left to wait for the layer's response time-out.
        static const char kBody[] = "WebSocket upgrade expected\n";
        // A fixed 400 body; subtracting one from sizeof leaves out the terminator.
        channel->SendResponse(kBody, sizeof(kBody) - 1, "400", "Bad Request");
        server->RemoveChannel(channel.Get());
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CRestfulServerManager::SendWebSocketText(XMLParams* aParams) {
    if (aParams == nullptr) {
        return AW_ERROR_FAILURE;
    }
    const CAWString text = aParams->GetParam("text");
    // An empty text sends nothing and fails.
    if (text.empty()) {
        return AW_ERROR_FAILURE;
    }
    CAWAutoPtr<CRestfulServer> server;
    CAWAutoPtr<CRestfulChannel> channel = FindChannel(*aParams, server);
    if (channel.Get() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    return channel->SendText(text);
}

// ---------------------------------------------------------------------------
// The host functions

int CNimbLang::HandleSendWebSocketText(int64_t, uint64_t, const CAWString&, XMLParams* aParams,
                                       CAWMessageBlock*) {
    // Each host function here passes the page's params to the server manager; only server creation
    // also uses the session and object ids.
    return m_pServerManager->SendWebSocketText(aParams);
}

int CNimbLang::HandleAcceptWebSocket(int64_t, uint64_t, const CAWString&, XMLParams* aParams,
                                     CAWMessageBlock*) {
    return m_pServerManager->AcceptWebSocket(aParams);
}

int CNimbLang::HandleSendHttpResponse(int64_t, uint64_t, const CAWString&, XMLParams* aParams,
                                      CAWMessageBlock*) {
    return m_pServerManager->SendHttpResponse(aParams);
}

int CNimbLang::HandleCreateWebServer(int64_t aSessionId, uint64_t aObjectId, const CAWString&,
                                     XMLParams* aParams, CAWMessageBlock*) {
    // The session and object ids go along so that the result event reaches the creating page's
    // object.
    return m_pServerManager->CreateServer(aSessionId, aObjectId, aParams);
}

int CNimbLang::HandleDestroyWebServer(int64_t, uint64_t, const CAWString&, XMLParams* aParams,
                                      CAWMessageBlock*) {
    return m_pServerManager->DestroyServer(aParams);
}
