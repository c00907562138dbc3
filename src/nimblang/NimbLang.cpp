/*
 * Holds the host side of the engine: host-function names map to member handlers, calls from pages
 * dispatch to them behind a shared gate, and events go to the engine only while the host is not
 * stopping. It keeps the table of library-server clients with the event names each registered, and
 * owns the managers for requests, databases, SSH, NETCONF, WebSockets and web servers, giving the
 * database and web-server ones the project home. Stop ends it all: it sets the flag, waits out
 * handlers under way, stops the acceptor, detaches and closes the clients, then ends each manager
 * that offers StopAll.
 */
#include "nimblang/NimbLang.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "nimbbase/AWConfig.h"
#include "nimbbase/AWTextFormator.h"
#include "nimbbase/AWTrace.h"
#include "nimblang/DBAdapter.h"
#include "nimblang/NetConfObject.h"
#include "nimblang/RestfulRequest.h"
#include "nimblang/RestfulServer.h"
#include "nimblang/SSHObject.h"
#include "nimblang/WebSocketClient.h"

namespace fs = std::filesystem;

namespace {

// A manager that offers `void StopAll()` has it called when the host stops:
// there it ends its servers, clients and sessions.
template <class T, class = void>
struct SHasStopAll : std::false_type {};
// Chosen only when T& has a StopAll() that can be called; otherwise substitution fails and the
// false primary applies.
template <class T>
struct SHasStopAll<T, std::void_t<decltype(std::declval<T&>().StopAll())>> : std::true_type {};

template <class T>
void StopManager(T* aManager) {
    // if constexpr drops the call for managers without StopAll, so they still compile.
    if constexpr (SHasStopAll<T>::value) {
        if (aManager) {
            aManager->StopAll();
        }
    } else {
        (void)aManager;
    }
}

// Whether path lies in dir or below it, component by component.
bool IsWithin(const fs::path& aPath, const fs::path& aDir) {
    // Compares path components, not text: /a/bc is not within /a/b, since "bc" differs from "b",
    // while /a/b/c is; a path shorter than dir fails when p reaches its end.
    auto p = aPath.begin();
    for (auto d = aDir.begin(); d != aDir.end(); ++d, ++p) {
        // A dir ending in a separator iterates to a last empty element, and every component before
        // it has already matched.
        if (d->empty() && std::next(d) == aDir.end()) {
            return true;  // a trailing separator of dir
        }
        if (p == aPath.end() || *p != *d) {
            return false;
        }
    }
    // A path equal to dir also counts as within it.
    return true;
}

}  // namespace

// Every manager is handed this object as its host.
CNimbLang::CNimbLang(IMarkupvm& aEngine, const CAWString& aHome)
    : m_rEngine(aEngine),
      m_strHome(aHome),
      m_pRequestManager(new CRestfulRequestManager(this)),
      m_pDBManager(new CDBAdapterManager(this)),
      m_pSSHManager(new CSSHObjectManager(this)),
      m_pNetConfManager(new CNetConfObjectManager(this)),
      m_pWebSocketManager(new CWebSocketManager(this)),
      m_pServerManager(new CRestfulServerManager(this)) {
    // Database files and response files named by pages resolve against the
    // same project home as the pages themselves.
    m_pDBManager->SetHome(m_strHome.c_str());
    m_pServerManager->SetHome(m_strHome.c_str());
    // OnRemoteCall finds handlers by these exact names; a name not listed is answered with AW_OK
    // and runs nothing.
    m_Functions = {
        {"DiscoveryTestMethod", &CNimbLang::HandleDiscoveryTestMethod},
        {"db.Open", &CNimbLang::HandleDBOpen},
        {"db.Close", &CNimbLang::HandleDBClose},
        {"db.ExecSql", &CNimbLang::HandleDBExecSql},
        {"restful.SendWebSocketText", &CNimbLang::HandleSendWebSocketText},
        {"restful.AcceptWebSocket", &CNimbLang::HandleAcceptWebSocket},
        {"restful.HttpRequest", &CNimbLang::HandleHttpRequest},
        {"restful.SendHttpResponse", &CNimbLang::HandleSendHttpResponse},
        {"restful.WebSocketClientSendText", &CNimbLang::HandleWebSocketClientSendText},
        {"restful.WebSocketClient", &CNimbLang::HandleWebSocketClient},
        {"restful.DisconnectWebSocketClient", &CNimbLang::HandleDisconnectWebSocketClient},
        {"restful.CreateWebServer", &CNimbLang::HandleCreateWebServer},
        {"restful.DestroyWebServer", &CNimbLang::HandleDestroyWebServer},
        {"ssh.SendData", &CNimbLang::HandleSendSSHData},
        {"ssh.StartClient", &CNimbLang::HandleSSHStartClient},
        {"ssh.Disconnect", &CNimbLang::HandleSSHDisconnect},
        {"netconf.SendData", &CNimbLang::HandleSendNetConfData},
        {"netconf.StartClient", &CNimbLang::HandleNetConfStartClient},
        {"netconf.Disconnect", &CNimbLang::HandleNetConfDisconnect},
        {"nimblang.PostEvent", &CNimbLang::HandleNimbLangXmlPostEvent},
        {"nimblang.PostEventToAll", &CNimbLang::HandlePostEventToAll},
    };
}

// Stopped first, so that no client, server or session of another thread
// reaches a member that is going; then the members go in the reverse order
// of their construction and the library-server base last.
CNimbLang::~CNimbLang() {
    Stop();
}

void CNimbLang::Stop() {
    // exchange lets only the first call do the work; the destructor's call after an explicit Stop
    // returns at once.
    if (m_bStopping.exchange(true)) {
        return;
    }
    // Waits for a host function under way on the engine or network thread;
    // later ones see the flag and return.
    { std::unique_lock<std::shared_mutex> gate(m_DispatchGate); }

    // The acceptor is taken out under the lock and stopped outside it, without m_Lock held.
    CAWAutoPtr<IAWIPCAcceptor> acceptor;
    std::vector<CAWAutoPtr<CNimbLangClient>> clients;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        acceptor = m_pAcceptor;
        m_pAcceptor = nullptr;
    }
    if (acceptor.Get()) {
        acceptor->StopListen(0);
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // References are collected and both tables cleared under the lock; the clients are
        // detached and closed after it is released.
        for (auto& entry : m_Clients) {
            clients.push_back(entry.second);
        }
        m_Clients.clear();
        m_EventHandlers.clear();
    }
    for (auto& client : clients) {
        client->DetachHost();
        client->Close(0);
    }

    // Managers with StopAll end their servers, clients and sessions in this order, the databases
    // last.
    StopManager(m_pServerManager.get());
    StopManager(m_pWebSocketManager.get());
    StopManager(m_pRequestManager.get());
    StopManager(m_pNetConfManager.get());
    StopManager(m_pSSHManager.get());
    StopManager(m_pDBManager.get());
}

void CNimbLang::HostTrace(const char* aText) {
    IAWTraceManager* trace = IAWTraceManager::Instance();
    if (trace) {
        trace->FatalTraceString(0, aText);
    }
}

void CNimbLang::OnProcessStart() {
    // Example: home "/p" and DefaultPage "main.xml" start "/p/scripts/main.xml"; an unset page
    // leaves the path ending at "/scripts/".
    CAWConfigInitFile config;
    const CAWString page = config.GetStringParam("General", "DefaultPage", "");
    const CAWString path = m_strHome + "/scripts/" + page;
    // Pages load from this project's home, wherever the project list puts
    // it (not necessarily under the node root).
    m_rEngine.SetHome(m_strHome);
    // Not checked: without an application the process keeps running and the
    // library server still opens.
    m_rEngine.Start(path, "", this);
}

long CNimbLang::OnProcessRun(long, long, IVornProcess* aProcess) {
    printf("CNimbLang::OnProcessRun\n");
    // The process is stored before the null check, so a null call leaves it null; no listener is
    // opened once Stop has begun.
    m_pVornProcess = aProcess;
    if (!aProcess) {
        return AW_ERROR_INVALID_ARG;
    }
    if (!m_bStopping.load()) {
        Listen(aProcess, kLibServerPort);
    }
    return aProcess->Run();
}

void CNimbLang::OnIPCConnectIndication(long, IAWIPCTransport* aTransport,
                                       IAWIPCAcceptorConnectorId*) {
    int32_t id;
    {
        // Each indication takes the next id under the lock, including one whose transport is null
        // and is dropped.
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        id = ++m_nClientId;
    }
    if (!aTransport) {
        return;
    }
    CAWAutoPtr<CNimbLangClient> client(new CNimbLangClient(id, this, aTransport));
    // A client that fails to bind is detached and closed without entering the table.
    if (client->GetBindResult() != AW_OK) {
        client->DetachHost();
        client->Close(0);
        return;
    }
    {
        // Checked under the lock that Stop empties the table under, so no
        // client enters the table after Stop has emptied it.
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (!m_bStopping.load()) {
            AddClient(static_cast<uint32_t>(id), client.Get());
            return;
        }
    }
    client->DetachHost();
    client->Close(0);
}

int CNimbLang::OnLocalCall(int64_t, const CAWString&, XMLParams*, XMLParams*) {
    return AW_OK;
}

int CNimbLang::OnRemoteCall(int64_t sessionId, uint64_t objectId, const CAWString& function,
                            XMLParams* params, CAWMessageBlock* data) {
    // An unknown name, or one mapped to a null member, is answered AW_OK without a handler.
    auto it = m_Functions.find(function);
    if (it == m_Functions.end() || !it->second) {
        return AW_OK;
    }
    // Handlers run under the shared lock, so several may run at once while Stop's exclusive lock
    // waits for all of them; one arriving after the flag is set gets AW_ERROR_NOT_AVAILABLE.
    std::shared_lock<std::shared_mutex> gate(m_DispatchGate);
    if (m_bStopping.load()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    return CallHandler(it->second, sessionId, objectId, function, params, data);
}

int CNimbLang::OnRemoteEventCall(int64_t sessionId, uint64_t objectId, const CAWString& function,
                                 XMLParams* params, CAWMessageBlock* data) {
    return OnRemoteCall(sessionId, objectId, function, params, data);
}

int CNimbLang::OnParseFailure(int64_t, const CAWString&) {
    return AW_OK;
}

int CNimbLang::PostXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                            XMLParams* params, CAWMessageBlock* data) {
    if (m_bStopping.load()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    // The engine takes an int session id: one such as 2^31 is refused with AW_ERROR_INVALID_ARG
    // rather than truncated.
    if (sessionId < INT_MIN || sessionId > INT_MAX) {
        return AW_ERROR_INVALID_ARG;
    }
    return m_rEngine.PostEvent(static_cast<int>(sessionId), objectId, eventName, params, data);
}

int CNimbLang::SendXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                            XMLParams* params, CAWMessageBlock* data) {
    // A stopping host never hands an I/O thread to an engine that is about
    // to stop: the caller gets its answer at once.
    if (m_bStopping.load()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    if (sessionId < INT_MIN || sessionId > INT_MAX) {
        return AW_ERROR_INVALID_ARG;
    }
    return m_rEngine.SendEvent(static_cast<int>(sessionId), objectId, eventName, params, data);
}

int CNimbLang::CreateSession(const CAWString& page, XMLParams* params) {
    if (m_bStopping.load()) {
        // A stopping host gives 0 here, not an error code.
        return 0;
    }
    return m_rEngine.CreateBundleAPP(page, params);
}

int CNimbLang::DestroySession(int sessionId) {
    if (m_bStopping.load()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    return m_rEngine.DestroyBundleAPP(sessionId);
}

CAWString CNimbLang::ResolveClientPage(const CAWString& page) {
    // An empty page or home, or a page with an embedded NUL, resolves to the empty text, as does
    // every failure below.
    if (page.empty() || m_strHome.empty() || page.find('\0') != CAWString::npos) {
        return CAWString();
    }
    std::error_code ec;
    const fs::path scripts =
        fs::weakly_canonical(fs::absolute(fs::path(m_strHome.GetRawData()) / "scripts", ec), ec);
    if (ec) {
        return CAWString();
    }
    fs::path wanted(page.GetRawData());
    // Example: home "/p" and page "a/main.xml" give "/p/scripts/a/main.xml"; "../x.xml"
    // canonicalises to "/p/x.xml" and is refused; an absolute page is kept as given and then
    // checked.
    if (wanted.is_relative()) {
        wanted = scripts / wanted;
    }
    // Symbolic links resolved, so that neither ".." nor a link leads out.
    const fs::path real = fs::weakly_canonical(wanted, ec);
    // The scripts directory itself is refused, since IsWithin alone would accept it.
    if (ec || real == scripts || !IsWithin(real, scripts)) {
        return CAWString();
    }
    const std::string text = real.string();
    return CAWString(text.data(), text.size());
}

int CNimbLang::AddEventHandler(const CAWString& eventName, CNimbLangClient* client) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // The first client to register a name keeps it; a second registration of the same name is
        // traced and fails, the trace written after the lock is released.
        if (m_EventHandlers.find(eventName) == m_EventHandlers.end()) {
            m_EventHandlers.emplace(eventName, client);
            return AW_OK;
        }
    }
    char buffer[2048];
    Text_Formator formator(buffer, sizeof(buffer));
    formator << "CNimbLang::AddEventHandler,eventname=" << eventName << "already have.";
    HostTrace(formator);
    return AW_ERROR_FAILURE;
}

void CNimbLang::RemoveClientEntries(CNimbLangClient* client) {
    if (!client) {
        return;
    }
    // Declared before the guard, so it is destroyed after the guard unlocks: a last release of the
    // client runs without m_Lock held.
    CAWAutoPtr<CNimbLangClient> gone;  // released after the lock
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    printf("LibServer RemoveClient count=%d,id=%d\n", static_cast<int>(m_Clients.size()),
           static_cast<int>(client->GetClientId()));
    auto it = m_Clients.find(static_cast<uint32_t>(client->GetClientId()));
    // The entry goes only if it holds this very client, so a call for a client not in the table
    // leaves the table alone.
    if (it != m_Clients.end() && it->second.Get() == client) {
        gone = it->second;
        m_Clients.erase(it);
    }
    // Every event name this client registered is dropped, whether or not it was in the client
    // table.
    for (auto h = m_EventHandlers.begin(); h != m_EventHandlers.end();) {
        if (h->second == client) {
            h = m_EventHandlers.erase(h);
        } else {
            ++h;
        }
    }
}

int CNimbLang::HandleDiscoveryTestMethod(int64_t, uint64_t, const CAWString&, XMLParams*,
                                         CAWMessageBlock*) {
    return AW_OK;
}

int CNimbLang::HandleNimbLangXmlPostEvent(int64_t sessionId, uint64_t objectId,
                                          const CAWString& name, XMLParams* params,
                                          CAWMessageBlock* data) {
    CAWAutoPtr<CNimbLangClient> target;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // The client that created the calling session comes first.
        if (sessionId > 0) {
            for (auto& entry : m_Clients) {
                if (entry.second->SessionIdValidate(static_cast<uint64_t>(sessionId))) {
                    target = entry.second;
                    break;
                }
            }
        }
        if (!target.Get()) {
            auto it = m_EventHandlers.find(name);
            if (it != m_EventHandlers.end()) {
                target = it->second;
            }
        }
    }
    if (!target.Get()) {
        return AW_ERROR_FAILURE;
    }
    return static_cast<int>(target->SendEvent(sessionId, objectId, name, params, data));
}

int CNimbLang::HandlePostEventToAll(int64_t sessionId, uint64_t objectId, const CAWString&,
                                    XMLParams* params, CAWMessageBlock* data) {
    // Clients are copied under the lock and sent to after it is released; each receives the event
    // under the fixed name nimblang.PostEventToAll, and the answer is AW_OK whatever the sends
    // give.
    std::vector<CAWAutoPtr<CNimbLangClient>> clients;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        for (auto& entry : m_Clients) {
            clients.push_back(entry.second);
        }
    }
    const CAWString name("nimblang.PostEventToAll");
    for (auto& client : clients) {
        client->SendEvent(sessionId, objectId, name, params, data);
    }
    return AW_OK;
}
