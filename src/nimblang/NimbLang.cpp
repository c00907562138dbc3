#include "nimblang/NimbLang.h"

#include <cstdio>

#include "nimblang/DBAdapter.h"
#include "nimblang/NetConfObject.h"
#include "nimblang/RestfulRequest.h"
#include "nimblang/RestfulServer.h"
#include "nimblang/SSHObject.h"
#include "nimblang/WebSocketClient.h"

CNimbLang::CNimbLang()
    : m_pRequestManager(new CRestfulRequestManager(this)),
      m_pDBManager(new CDBAdapterManager(this)),
      m_pSSHManager(new CSSHObjectManager(this)),
      m_pNetConfManager(new CNetConfObjectManager(this)),
      m_pWebSocketManager(new CWebSocketManager(this)),
      m_pServerManager(new CRestfulServerManager(this)) {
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

// Members go in the reverse order of their construction (the event-handler
// table first, the library-server base last).
CNimbLang::~CNimbLang() = default;

void CNimbLang::OnProcessStart() {}

long CNimbLang::OnProcessRun(long, long, IVornProcess* aProcess) {
    printf("CNimbLang::OnProcessRun\n");
    m_pVornProcess = aProcess;
    return aProcess ? aProcess->Run() : AW_ERROR_FAILURE;
}

void CNimbLang::OnIPCConnectIndication(long, IAWIPCTransport*, IAWIPCAcceptorConnectorId*) {}

int CNimbLang::OnLocalCall(int64_t, const CAWString&, XMLParams*, XMLParams*) { return AW_OK; }

int CNimbLang::OnRemoteCall(int64_t sessionId, uint64_t objectId, const CAWString& function,
                            XMLParams* params, CAWMessageBlock* data) {
    auto it = m_Functions.find(function);
    if (it == m_Functions.end() || !it->second) {
        return AW_OK;
    }
    return (this->*(it->second))(sessionId, objectId, function, params, data);
}

int CNimbLang::OnRemoteEventCall(int64_t sessionId, uint64_t objectId, const CAWString& function,
                                 XMLParams* params, CAWMessageBlock* data) {
    return OnRemoteCall(sessionId, objectId, function, params, data);
}

int CNimbLang::OnParseFailure(int64_t, const CAWString&) { return AW_OK; }

int CNimbLang::PostXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                            XMLParams* params, CAWMessageBlock* data) {
    return IMarkupvm::Instance().PostEvent(static_cast<int>(sessionId), objectId, eventName,
                                           params, data);
}

int CNimbLang::SendXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                            XMLParams* params, CAWMessageBlock* data) {
    return IMarkupvm::Instance().SendEvent(static_cast<int>(sessionId), objectId, eventName,
                                           params, data);
}

int CNimbLang::CreateSession(const CAWString& page, XMLParams* params) {
    return IMarkupvm::Instance().CreateBundleAPP(page, params);
}

int CNimbLang::DestroySession(int sessionId) {
    return IMarkupvm::Instance().DestroyBundleAPP(sessionId);
}

int CNimbLang::AddEventHandler(const CAWString&, CNimbLangClient*) { return AW_ERROR_FAILURE; }

int CNimbLang::HandleDiscoveryTestMethod(int64_t, uint64_t, const CAWString&, XMLParams*,
                                         CAWMessageBlock*) {
    return AW_OK;
}

int CNimbLang::HandleNimbLangXmlPostEvent(int64_t, uint64_t, const CAWString&, XMLParams*,
                                          CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}

int CNimbLang::HandlePostEventToAll(int64_t, uint64_t, const CAWString&, XMLParams*,
                                    CAWMessageBlock*) {
    return AW_OK;
}
