// The host's HTTP, HTTPS and WebSocket servers: pages open servers with
// "restful.CreateWebServer"; every request arrives in the creating session as
// a synchronous event, answered with "restful.SendHttpResponse" or turned
// into a WebSocket with "restful.AcceptWebSocket".
//
// Ownership: the manager's table holds one reference to each server, a
// server's table one reference to each of its channels, a channel one
// reference to its connection and one to its server.  Servers and channels
// are reference counted (atomically): httpweave holds a channel or server by
// a reference for the length of each of its callbacks, so a server that is
// destroyed while a callback runs goes only once that callback is over, and
// a stopped server raises no more events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/XMLParams.h"
#include "httpweave/AWHttpManager.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWIDAllocator.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"
#include "nimblang/NimbLangHost.h"

class CRestfulServer;

// One accepted connection: one HTTP request, or a WebSocket once accepted.
class CRestfulChannel : public IAWTransportSink,
                        public IAWWebSocketSink,
                        public IAWReferenceControl,
                        public CAWReferenceControlT<CAWMutexThread> {
public:
    CRestfulChannel(const CAWString& aEventName, int32_t aId, int64_t aSessionId,
                    IAWHttpServerChannel* aConnection, CRestfulServer* aServer,
                    INimbLangHost* aHost);
    ~CRestfulChannel() override;

    unsigned long AddReference() override {
        return CAWReferenceControlT<CAWMutexThread>::AddReference();
    }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
    }

    // IAWTransportSink: a request arrived (its body in aData); the
    // connection ended.
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTransport,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWTransport*, CAWTransportParameter* = nullptr) override {}
    void OnDisconnect(long aReason, IAWTransport* aTransport) override;

    // IAWWebSocketSink
    void OnWebSocketOpen() override;
    void OnWebSocketData(CAWMessageBlock& aData) override;
    void OnWebSocketClose() override;

    int32_t GetId() const { return m_nId; }
    // The connection while the channel still holds it, else null.
    CAWAutoPtr<IAWHttpServerChannel> GetConnection();
    // Sends the response with the status (0 means 200) and status text: the
    // result of sending; 10001 when the connection is gone.  A status the
    // connection refuses (outside 100-599, a text with CR or LF) still
    // answers the client (500), and its refusal is the result.
    int SendResponse(const char* aBody, size_t aLength, const CAWString& aStatus,
                     const CAWString& aStatusText);
    // Stores the event names and answers the request with the WebSocket
    // handshake; false when the request is no WebSocket upgrade (or the
    // connection is gone).
    bool AcceptWebSocket(const CAWString& aOpenEvent, const CAWString& aDataEvent,
                         const CAWString& aDisconnectEvent);
    // One text message; 0 (nothing sent) when the connection is gone.
    int SendText(const CAWString& aText);
    // Disconnects the connection (a response or WebSocket text already
    // queued still goes out) and lets go of it; no callback starts after.
    void Close();

private:
    int PostWebSocketEvent(const CAWString& aEventName, XMLParams& aParams);
    bool ServerStopped() const;

    const CAWString m_strEventName;
    const int32_t m_nId;
    const int64_t m_nSessionId;
    CAWMutexThread m_Lock;  // guards the connection and the WebSocket event names
    CAWAutoPtr<IAWHttpServerChannel> m_pConnection;
    CAWAutoPtr<CRestfulServer> m_pServer;
    CAWString m_strOpenEvent;
    CAWString m_strDataEvent;
    CAWString m_strDisconnectEvent;
    INimbLangHost* const m_pHost;
};

class CRestfulServer : public IAWChannelServerSink,
                       public IAWReferenceControl,
                       public CAWReferenceControlT<CAWMutexThread> {
public:
    CRestfulServer(INimbLangHost* aHost, int32_t aId, const CAWString& aListenIp,
                   const CAWString& aListenPort, const CAWString& aProtocol,
                   const CAWString& aDataEvent, const CAWString& aCertFile,
                   const CAWString& aKeyFile, int64_t aSessionId, uint64_t aObjectId,
                   std::shared_ptr<std::atomic<int>> aLiveCount);
    ~CRestfulServer() override;

    unsigned long AddReference() override {
        return CAWReferenceControlT<CAWMutexThread>::AddReference();
    }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
    }

    // Creates the listener and listens: AW_OK, or a failure code.
    AwResult Start();
    // Stops listening and closes every connection; no event is raised after.
    void Stop();
    bool IsStopped() const { return m_bStopped.load(); }

    // IAWChannelServerSink: a connection with a request.
    void OnServerCreation(IAWHttpServerChannel* aChannel) override;

    // The channel with that id, held by the returned pointer; null when none.
    CAWAutoPtr<CRestfulChannel> FindChannel(int32_t aId);
    // Takes the channel out of the table (only when the entry is that very
    // channel), closes it and gives its id back.
    void RemoveChannel(CRestfulChannel* aChannel);

    int32_t GetId() const { return m_nId; }
    int64_t GetSessionId() const { return m_nSessionId; }
    // The address listened on (for tests that let the kernel pick the port).
    unsigned short GetLocalPort();
    size_t GetChannelCount();

private:
    CAWIDAllocator m_ChannelIds;
    INimbLangHost* const m_pHost;
    const int32_t m_nId;
    const CAWString m_strListenIp;
    const CAWString m_strListenPort;
    const CAWString m_strProtocol;
    const CAWString m_strDataEvent;
    const CAWString m_strCertFile;
    const CAWString m_strKeyFile;
    const int64_t m_nSessionId;
    const uint64_t m_nObjectId;
    CAWMutexThread m_Lock;  // guards the channel table and the listener
    std::unordered_map<int32_t, CAWAutoPtr<CRestfulChannel>> m_Channels;
    CAWAutoPtr<IAWHttpServer> m_pListener;
    std::atomic<bool> m_bStopped{false};
    std::shared_ptr<std::atomic<int>> m_pLiveCount;
};

class CRestfulServerManager {
public:
    explicit CRestfulServerManager(INimbLangHost* aHost);
    // Stops every server, then waits (bounded) until callbacks that were
    // running have let go of them, so that none outlives the host.
    virtual ~CRestfulServerManager();
    // Stops every server (their channels with them) and waits, at most 10 s,
    // for callbacks still running; the host calls it when it stops, before
    // the engine goes.
    void StopAll();

    // The host functions (parameters as the page gave them).
    int CreateServer(int64_t aSessionId, uint64_t aObjectId, XMLParams* aParams);
    int DestroyServer(XMLParams* aParams);
    int SendHttpResponse(XMLParams* aParams);
    int AcceptWebSocket(XMLParams* aParams);
    int SendWebSocketText(XMLParams* aParams);

    // The server with that id, held by the returned pointer; null when none.
    CAWAutoPtr<CRestfulServer> FindServer(int32_t aId);
    // The channel that a page's "objectid" and "transportid" name, with its
    // server in aServer; null when either is gone.
    CAWAutoPtr<CRestfulChannel> FindChannel(const XMLParams& aParams,
                                            CAWAutoPtr<CRestfulServer>& aServer);
    size_t GetServerCount();

    // The folder that response files must lie in: VORN_ROOT, else the
    // program's home (the folder above its bin).
    void SetHome(const std::string& aHome);
    std::string GetHome();

    // A response file's path resolved inside the home (a relative path is
    // taken from the home, symbolic links are followed); empty when it
    // names anything outside the home, holds "..", or is no regular file.
    std::string ConfineResponseFile(const std::string& aPath);

    // C's atoi without its undefined overflow: leading blanks, a sign, the
    // digits up to the first other character; 0 when there are none.  A
    // value beyond the int range is clamped to it.
    static int ParseInt(const CAWString& aText);

private:
    CAWIDAllocator m_ServerIds;
    INimbLangHost* const m_pHost;
    CAWMutexThread m_Lock;  // guards the server table and the home
    std::unordered_map<int32_t, CAWAutoPtr<CRestfulServer>> m_Servers;
    std::string m_strHome;
    std::shared_ptr<std::atomic<int>> m_pLiveCount;
};
