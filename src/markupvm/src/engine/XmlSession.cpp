#include "engine/XmlSession.h"

#include "element/XmlRoot.h"
#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlVM.h"

CXmlSession::CXmlSession(CMarkupvm* engine, int sessionId)
    : m_pEngine(engine),
      m_nSessionId(sessionId),
      m_router(this),
      m_pRootContext(nullptr),
      m_pGlobalContext(nullptr),
      m_pPageRoot(nullptr),
      m_nNextTimerId(0),
      m_bEndRequested(false) {
    m_router.SetUp();
    if (m_pEngine != nullptr) {
        m_pEngine->AttachSession(this);
    }
}

CXmlSession::~CXmlSession() {
    if (m_pEngine != nullptr) {
        m_pEngine->DetachSession(this);
    }
    ReleaseAll();
    if (m_pRootContext != nullptr) {
        CXmlContext* root = m_pRootContext;
        m_pRootContext = nullptr;
        CJSEngineMgr* manager = GetJSEngineMgr();
        if (manager != nullptr && manager->GetCurrentContext() == root) {
            manager->SetCurrentContext(nullptr);
        }
        m_pEngine->DestroyDataType(root);
    }
}

int CXmlSession::InitRootContext(CXmlElement* pageRoot) {
    if (m_pRootContext != nullptr) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    CValueObject* made =
        m_pEngine != nullptr ? m_pEngine->CreateDataType(VALUE_TYPE_CONTEXT) : nullptr;
    if (made == nullptr) {
        return AW_ERROR_FAILURE;
    }
    m_pPageRoot = pageRoot;
    m_pRootContext = static_cast<CXmlContext*>(made);
    m_pRootContext->InitRoot(m_pEngine, this, nullptr, pageRoot);
    return AW_OK;
}

CJSEngineMgr* CXmlSession::GetJSEngineMgr() const {
    return m_pEngine != nullptr ? m_pEngine->GetJSEngineMgr() : nullptr;
}

int CXmlSession::FindEventHandler(const std::string& eventName, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    if (m_pPageRoot == nullptr || m_pPageRoot->GetElementType() != XML_ELEMENT_ROOT) {
        return AW_ERROR_NOT_FOUND;
    }
    return static_cast<CXmlRoot*>(m_pPageRoot)->FindEventHandler(eventName, out);
}

int CXmlSession::DispatchEvent(CXmlEvent* event) {
    return m_router.Dispatch(event);
}

int CXmlSession::StartWaitTimer(CXmlVM* vm, int timeout, int& timerId,
                                const std::string& elementName) {
    (void)vm;
    (void)timeout;
    (void)elementName;
    timerId = m_nNextTimerId++;
    return AW_OK;
}

int CXmlSession::CancelWaitTimer(int timerId) {
    (void)timerId;
    return AW_OK;
}

void CXmlSession::ReleaseAll() {
    m_router.ReleaseAllVMs();
}
