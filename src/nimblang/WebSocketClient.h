// The host's WebSocket clients: "restful.WebSocketClient" opens one,
// "restful.WebSocketClientSendText" sends a text message on it and
// "restful.DisconnectWebSocketClient" ends it.  Its opening, each message
// and its closing reach the page as events carrying the client's id as
// "transportid".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "httpweave/AWHttpManager.h"
#include "nimblang/IdTable.h"
#include "nimblang/NimbLangHost.h"

// One connection.  Reference counted: the manager's table holds one
// reference, the channel one while it may call the client, and a host
// function one while it uses the client, so that removal never frees a
// client under a running callback.
class CWebSocketClient : public IAWWebSocketSink, public IAWChannelSink, public IAWReferenceControl {
public:
    CWebSocketClient(INimbLangHost* aHost, int32_t aId, const CAWString& aUrl,
                     const CAWString& aUser, const CAWString& aPassword,
                     const CAWString& aConnectedEvent, const CAWString& aDataEvent,
                     const CAWString& aDisconnectedEvent, int64_t aSessionId, uint64_t aObjectId);

    unsigned long AddReference() override;
    unsigned long ReleaseReference() override;

    int Start();
    // The send's result; 10001 when the client has no channel.
    int SendText(const CAWString& aText);
    // Ends the connection; no event after this.
    void Close();

    // IAWWebSocketSink
    void OnWebSocketOpen() override;
    void OnWebSocketData(CAWMessageBlock& aData) override;
    void OnWebSocketClose() override;
    // IAWChannelSink
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara = nullptr) override;
    void OnDisconnect(long aReason, IAWTransport* aTrptId) override;
    void OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) override;

private:
    ~CWebSocketClient() override;
    // Posts one event unless the client was closed (under m_Lock).
    void Post(const CAWString& aName, XMLParams& aParams);

    INimbLangHost* m_pHost;
    const int32_t m_nId;
    const CAWString m_strUrl;
    const CAWString m_strUser;
    const CAWString m_strPassword;
    const CAWString m_strConnectedEvent;
    const CAWString m_strDataEvent;
    const CAWString m_strDisconnectedEvent;
    const int64_t m_nSessionId;
    const uint64_t m_nObjectId;

    std::mutex m_Lock;  // the channel and the closed flag
    CAWAutoPtr<IAWHttpClientChannel> m_Channel;
    bool m_bClosed = false;
    std::atomic<long> m_nRefs{0};
};

class CWebSocketManager {
public:
    explicit CWebSocketManager(INimbLangHost* aHost);
    virtual ~CWebSocketManager();

    // Ends every client (the host's stop, before the engine goes): no event
    // after this.
    void StopAll();

    // 0 when the client was created; 10001 when no id or no memory was left.
    int CreateClient(const CAWString& aUrl, const CAWString& aUser, const CAWString& aPassword,
                     const CAWString& aConnectedEvent, const CAWString& aDataEvent,
                     const CAWString& aDisconnectedEvent, int64_t aSessionId, uint64_t aObjectId);
    // The client with a reference for the caller, or null.
    CAWAutoPtr<CWebSocketClient> FindClient(uint32_t aId);
    // 0, or 10001 when the id has no entry.
    int RemoveClient(uint32_t aId);

private:
    INimbLangHost* m_pHost;
    CIdTable<CWebSocketClient> m_Clients;
};
