/*
 * Runs the host's WebSocket clients, each known to the page by a numeric id. CWebSocketManager
 * takes an id, builds a CWebSocketClient and enters it in its id table before starting it; the
 * three CNimbLang handlers create a client, send on it and remove it by that id. A client opens an
 * HTTP channel to its URL and upgrades it to a WebSocket once connected. Its open, message and
 * close callbacks become page events through Post. Host functions and channel callbacks share the
 * client's channel and closed flag under m_Lock. Close sets the flag and drops the channel, so no
 * event is posted and no text sent after it.
 */
#include "nimblang/WebSocketClient.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#define JSON_USE_EXCEPTION 0
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include "nimbbase/AWTrace.h"
#include "nimblang/NimbLang.h"
#include "nimblang/RestfulRequest.h"

namespace {

// True when jsoncpp accepts the whole text, comments allowed; an exception thrown while parsing
// counts as not JSON.
bool IsJson(const CAWString& aText) {
    try {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        return reader->parse(aText.data(), aText.data() + aText.size(), &value, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

CWebSocketClient::CWebSocketClient(INimbLangHost* aHost, int32_t aId, const CAWString& aUrl,
                                   const CAWString& aUser, const CAWString& aPassword,
                                   const CAWString& aConnectedEvent, const CAWString& aDataEvent,
                                   const CAWString& aDisconnectedEvent, int64_t aSessionId,
                                   uint64_t aObjectId)
    : m_pHost(aHost),
      m_nId(aId),
      m_strUrl(aUrl),
      m_strUser(aUser),
      m_strPassword(aPassword),
      m_strConnectedEvent(aConnectedEvent),
      m_strDataEvent(aDataEvent),
      m_strDisconnectedEvent(aDisconnectedEvent),
      m_nSessionId(aSessionId),
      m_nObjectId(aObjectId) {}

CWebSocketClient::~CWebSocketClient() = default;

// The count starts at 0, so the first holder's AddReference brings it to 1.
unsigned long CWebSocketClient::AddReference() {
    return static_cast<unsigned long>(++m_nRefs);
}

// The release that brings the count to 0 deletes the client and returns 0.
unsigned long CWebSocketClient::ReleaseReference() {
    long left = --m_nRefs;
    if (left == 0) {
        delete this;
    }
    return static_cast<unsigned long>(left);
}

// Always returns 0, so CreateClient reports success even when no channel could be made; such a
// client then answers SendText with 10001.
int CWebSocketClient::Start() {
    CAWAutoPtr<IAWHttpClientChannel> channel = MakeClientChannel(m_strUrl, false);
    if (channel.Get() == nullptr) {
        return AW_OK;
    }
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Channel = channel;
    }
    // Credentials go to the channel only when both the user and the password are non-empty.
    if (!m_strUser.empty() && !m_strPassword.empty()) {
        channel->SetAuth(m_strUser, m_strPassword);
    }
    channel->AsyncOpen(this);
    return AW_OK;
}

int CWebSocketClient::SendText(const CAWString& aText) {
    CAWAutoPtr<IAWHttpClientChannel> channel;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        channel = m_Channel;
    }
    if (channel.Get() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // An empty text builds a zero-length block over a literal empty string.
    CAWMessageBlock block(aText.size(), aText.empty() ? "" : aText.data(), 0, aText.size());
    return channel->SendWebSocketData(block);
}

void CWebSocketClient::Close() {
    CAWAutoPtr<IAWHttpClientChannel> channel;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_bClosed = true;
        channel = m_Channel;
        m_Channel = nullptr;
    }
    if (channel.Get() != nullptr) {
        channel->Disconnect(AW_OK);
    }
}

void CWebSocketClient::Post(const CAWString& aName, XMLParams& aParams) {
    char id[16];
    // 16 bytes hold any int32 in decimal, for example "-2147483648" with its terminator.
    snprintf(id, sizeof(id), "%d", m_nId);
    aParams.AddParam("transportid", id);
    CAWMessageBlock empty(0, "", 0, 0);
    // The lock is held across PostXmlEvent, so Close waits for a post already in progress.
    std::lock_guard<std::mutex> g(m_Lock);
    if (!m_bClosed) {
        m_pHost->PostXmlEvent(m_nSessionId, m_nObjectId, aName, &aParams, &empty);
    }
}

void CWebSocketClient::OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) {
    // A failed connect upgrades nothing and posts no event.
    if (aReason == AW_OK && aChannel != nullptr) {
        aChannel->UpgradeWebSocket(this);
    }
}

void CWebSocketClient::OnWebSocketOpen() {
    XMLParams params;
    Post(m_strConnectedEvent, params);
}

void CWebSocketClient::OnWebSocketData(CAWMessageBlock& aData) {
    if (m_strDataEvent.empty()) {
        return;
    }
    // A message in chained blocks is joined first. "{\"a\":1}" is posted as "eventdata", "hello"
    // is dropped with a trace, and an empty message is posted as empty text.
    CAWString text = aData.FlattenChained();
    if (!text.empty() && !IsJson(text)) {
        AW_FATAL_TRACE("CWebSocketClient::OnWebSocketData, a message that is not JSON is dropped, "
                       << "transportid=" << m_nId << ", length=" << text.size());
        return;
    }
    XMLParams params;
    params.AddParam("eventdata", text);
    Post(m_strDataEvent, params);
}

void CWebSocketClient::OnWebSocketClose() {
    if (m_strDisconnectedEvent.empty()) {
        return;
    }
    XMLParams params;
    Post(m_strDisconnectedEvent, params);
}

void CWebSocketClient::OnReceive(CAWMessageBlock&, IAWTransport*, CAWTransportParameter*) {}

void CWebSocketClient::OnSend(IAWTransport*, CAWTransportParameter*) {}

void CWebSocketClient::OnDisconnect(long, IAWTransport*) {}

CWebSocketManager::CWebSocketManager(INimbLangHost* aHost) : m_pHost(aHost) {}

CWebSocketManager::~CWebSocketManager() {
    StopAll();
}

void CWebSocketManager::StopAll() {
    // Each listed id goes through RemoveClient, which closes that client.
    for (uint32_t id : m_Clients.Ids()) {
        RemoveClient(id);
    }
}

int CWebSocketManager::CreateClient(const CAWString& aUrl, const CAWString& aUser,
                                    const CAWString& aPassword, const CAWString& aConnectedEvent,
                                    const CAWString& aDataEvent,
                                    const CAWString& aDisconnectedEvent, int64_t aSessionId,
                                    uint64_t aObjectId) {
    // An id of 0 means the table has none left, so 0 is never entered and never found.
    uint32_t id = m_Clients.AllocId();
    if (id == 0) {
        return AW_ERROR_FAILURE;
    }
    CWebSocketClient* client = new (std::nothrow)
        CWebSocketClient(m_pHost, static_cast<int32_t>(id), aUrl, aUser, aPassword,
                         aConnectedEvent, aDataEvent, aDisconnectedEvent, aSessionId, aObjectId);
    if (client == nullptr) {
        // The id goes back to the table when the client cannot be allocated.
        m_Clients.FreeId(id);
        return AW_ERROR_FAILURE;
    }
    // The client is in the table before Start, so its callbacks and a send can find it by id.
    m_Clients.Insert(id, client);
    client->Start();
    return AW_OK;
}

CAWAutoPtr<CWebSocketClient> CWebSocketManager::FindClient(uint32_t aId) {
    return m_Clients.Find(aId);
}

int CWebSocketManager::RemoveClient(uint32_t aId) {
    // The table runs Close on the client as it takes the client out; the result is true only when
    // the id had an entry.
    const bool removed = m_Clients.Remove(aId, [](CWebSocketClient* aClient) { aClient->Close(); });
    return removed ? AW_OK : AW_ERROR_FAILURE;
}

int CNimbLang::HandleWebSocketClient(int64_t aSessionId, uint64_t aObjectId, const CAWString&,
                                     XMLParams* aParams, CAWMessageBlock*) {
    if (aParams == nullptr) {
        return AW_ERROR_FAILURE;
    }
    return GetWebSocketManager().CreateClient(
        aParams->GetParam("url"), aParams->GetParam("username"), aParams->GetParam("password"),
        aParams->GetParam("connectedevent"), aParams->GetParam("dataevent"),
        aParams->GetParam("disconnectedevent"), aSessionId, aObjectId);
}

int CNimbLang::HandleWebSocketClientSendText(int64_t, uint64_t, const CAWString&,
                                             XMLParams* aParams, CAWMessageBlock*) {
    if (aParams == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // atoi reads text that is not a number as 0. No client ever has id 0, so the lookup fails and
    // the call returns 10001.
    int id = atoi(aParams->GetParam("transportid").c_str());
    CAWAutoPtr<CWebSocketClient> client =
        GetWebSocketManager().FindClient(static_cast<uint32_t>(id));
    if (client.Get() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    return client->SendText(aParams->GetParam("text"));
}

int CNimbLang::HandleDisconnectWebSocketClient(int64_t, uint64_t, const CAWString&,
                                               XMLParams* aParams, CAWMessageBlock*) {
    if (aParams == nullptr) {
        return AW_ERROR_FAILURE;
    }
    int id = atoi(aParams->GetParam("transportid").c_str());
    return GetWebSocketManager().RemoveClient(static_cast<uint32_t>(id));
}
