// CNimbLang: the host object of one nimblang process.  It is the library
// server for local client processes, the engine's callback sink (host
// functions are dispatched by name) and libvorn's process sink; it owns one
// manager per family of host functions.
//
// Shutdown: main calls Stop once the process loop has returned and before
// the engine is shut down.  Stop closes the library server and its clients,
// then has every manager that offers `void StopAll()` end its servers,
// clients and sessions; from then on events into the engine and host
// functions are refused at once.  The destructor stops the host too when
// main did not.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "engine/IMarkupvm.h"
#include "libvorn/VornLibServer.h"
#include "libvorn/VornProcess.h"
#include "nimbbase/AWFile.h"
#include "nimblang/NimbLangClient.h"
#include "nimblang/NimbLangHost.h"

class CDBAdapterManager;
class CRestfulRequestManager;
class CRestfulServerManager;
class CWebSocketManager;
class CSSHObjectManager;
class CNetConfObjectManager;

class CNimbLang : public CVornLibServerT<CNimbLangClient>,
                  public IMarkupvmSink,
                  public IVornProcessSink,
                  public INimbLangHost {
public:
    // A host function: (session id, object id, the name it was called by,
    // the call's parameters, its message block) -> a result the page never sees.
    using Handler = int (CNimbLang::*)(int64_t, uint64_t, const CAWString&, XMLParams*,
                                       CAWMessageBlock*);

    // The library server's port on the process's IPC id.
    static constexpr uint16_t kLibServerPort = 2;
    // The engine hands out session ids 2 to 8192 (0 is the main session);
    // ids from clients above that are refused.
    static constexpr uint64_t kMaxSessionId = 8192;

    // aEngine is the engine the host drives (the process's own by default);
    // aHome is the project home whose scripts/ folder holds the pages.
    explicit CNimbLang(IMarkupvm& aEngine = IMarkupvm::Instance(),
                       const CAWString& aHome = GetBinHomePath());
    ~CNimbLang() override;

    // IVornProcessSink
    void OnProcessStart() override;
    long OnProcessRun(long aArgument, long aIpcId, IVornProcess* aProcess) override;

    // IAWIPCAcceptorConnectorSink: a local client connects.
    void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTransport,
                                IAWIPCAcceptorConnectorId* aRequestId) override;

    // IMarkupvmSink
    int OnLocalCall(int64_t sessionId, const CAWString& function, XMLParams* in,
                    XMLParams* out) override;
    int OnRemoteCall(int64_t sessionId, uint64_t objectId, const CAWString& function,
                     XMLParams* params, CAWMessageBlock* data) override;
    int OnRemoteEventCall(int64_t sessionId, uint64_t objectId, const CAWString& function,
                          XMLParams* params, CAWMessageBlock* data) override;
    int OnParseFailure(int64_t sessionId, const CAWString& errorText) override;

    // INimbLangHost.  Both refuse at once (10009) once the host is stopping,
    // and refuse a session id outside the engine's int range (10008).
    int PostXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                     XMLParams* params, CAWMessageBlock* data) override;
    int SendXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                     XMLParams* params, CAWMessageBlock* data) override;

    // Sessions made and ended for local clients.
    int CreateSession(const CAWString& page, XMLParams* params);
    int DestroySession(int sessionId);
    // Registers an event name for a local client: 0, or 10001 when taken.
    int AddEventHandler(const CAWString& eventName, CNimbLangClient* client);
    // Takes the client out of the client table and every event name it
    // holds out of the event-handler table, in one step.
    void RemoveClientEntries(CNimbLangClient* client);
    // The full path of a page that a client named, confined to
    // <home>/scripts (a relative name is taken from there); empty when the
    // name is empty or leads outside that folder.
    CAWString ResolveClientPage(const CAWString& page);

    // Ends what runs on other threads and calls into the engine: the
    // library server and its clients, then the managers' servers, clients
    // and sessions.  Later events and host functions are refused.  A second
    // call does nothing.
    void Stop();
    bool IsStopping() const { return m_bStopping.load(); }

    // One diagnostic line (fatal level 0, also on standard output).
    virtual void HostTrace(const char* aText);
    // Runs the handler that the dispatch found for a host-function call.
    virtual int CallHandler(Handler aHandler, int64_t sessionId, uint64_t objectId,
                            const CAWString& function, XMLParams* params, CAWMessageBlock* data) {
        return (this->*aHandler)(sessionId, objectId, function, params, data);
    }

    // The handler of a host-function name (exact match), or null.
    Handler FindHandler(const CAWString& aName) const {
        auto it = m_Functions.find(aName);
        return it == m_Functions.end() ? nullptr : it->second;
    }
    const CAWString& GetHome() const { return m_strHome; }
    IMarkupvm& GetEngine() { return m_rEngine; }

    // The managers, for their objects and for tests.
    CDBAdapterManager& GetDBManager() { return *m_pDBManager; }
    CRestfulRequestManager& GetRequestManager() { return *m_pRequestManager; }
    CRestfulServerManager& GetServerManager() { return *m_pServerManager; }
    CWebSocketManager& GetWebSocketManager() { return *m_pWebSocketManager; }
    CSSHObjectManager& GetSSHManager() { return *m_pSSHManager; }
    CNetConfObjectManager& GetNetConfManager() { return *m_pNetConfManager; }

    // The host functions.  Each family's handlers are defined in that
    // family's source file.
    int HandleDiscoveryTestMethod(int64_t, uint64_t, const CAWString&, XMLParams*,
                                  CAWMessageBlock*);
    int HandleNimbLangXmlPostEvent(int64_t, uint64_t, const CAWString&, XMLParams*,
                                   CAWMessageBlock*);
    int HandlePostEventToAll(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    // db.*
    int HandleDBOpen(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleDBClose(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleDBExecSql(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    // restful.* (server side)
    int HandleSendWebSocketText(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleAcceptWebSocket(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleSendHttpResponse(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleCreateWebServer(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleDestroyWebServer(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    // restful.* (client side)
    int HandleHttpRequest(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleWebSocketClientSendText(int64_t, uint64_t, const CAWString&, XMLParams*,
                                      CAWMessageBlock*);
    int HandleWebSocketClient(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleDisconnectWebSocketClient(int64_t, uint64_t, const CAWString&, XMLParams*,
                                        CAWMessageBlock*);
    // ssh.*
    int HandleSendSSHData(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleSSHStartClient(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleSSHDisconnect(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    // netconf.*
    int HandleSendNetConfData(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleNetConfStartClient(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);
    int HandleNetConfDisconnect(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*);

private:
    struct SNameHash {
        size_t operator()(const CAWString& key) const {
            return std::hash<std::string>()(key.GetRawData());
        }
    };

    IMarkupvm& m_rEngine;
    CAWString m_strHome;
    std::unordered_map<CAWString, Handler, SNameHash> m_Functions;
    std::unique_ptr<CRestfulRequestManager> m_pRequestManager;
    std::unique_ptr<CDBAdapterManager> m_pDBManager;
    IVornProcess* m_pVornProcess = nullptr;
    std::unique_ptr<CSSHObjectManager> m_pSSHManager;
    std::unique_ptr<CNetConfObjectManager> m_pNetConfManager;
    std::unique_ptr<CWebSocketManager> m_pWebSocketManager;
    std::unique_ptr<CRestfulServerManager> m_pServerManager;
    // Numbers the clients; changed under the library server's lock.
    int32_t m_nClientId = 0;
    // Guarded by the library server's lock, as the client table.
    std::unordered_map<CAWString, CNimbLangClient*, SNameHash> m_EventHandlers;

    std::atomic<bool> m_bStopping{false};
    // Host functions run under the shared side; Stop takes the exclusive
    // side once, so no handler is half-way through when the managers stop.
    std::shared_mutex m_DispatchGate;
};
