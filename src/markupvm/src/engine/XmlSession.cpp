/*
 * Implements one running page as a value object. The constructor with an id attaches the session
 * to the engine at once; the one without an id waits for SetUp to do it. SetUp and Init then load
 * the page, make the root context and run its top level, and RaiseStartupEvent sends the first
 * event. Every dispatch goes through BeginDispatch and Finish, which count how deeply dispatches
 * are nested. A session that ends inside one of its own handlers is therefore removed from its
 * container only when the outermost dispatch returns. Wait timers go to the container's table when
 * there is a container, and run contexts are recycled through a short spare list.
 */
#include "engine/XmlSession.h"

#include <new>

#include "builder/XmlPage.h"
#include "element/XmlRoot.h"
#include "engine/ApplicationObject.h"
#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSessionContainer.h"
#include "engine/XmlVM.h"

CXmlSession::CXmlSession(CMarkupvm* engine)
    : CValueObject(engine, VALUE_TYPE_SESSION, "session"),
      m_pEngine(engine),
      m_nSessionId(-1),
      m_router(this),
      m_pRootContext(nullptr),
      m_pGlobalContext(nullptr),
      m_pPageRoot(nullptr),
      m_nNextTimerId(0),
      m_bEndRequested(false) {
    m_router.SetUp();
}

CXmlSession::CXmlSession(CMarkupvm* engine, int sessionId)
    : CValueObject(engine, VALUE_TYPE_SESSION, "session"),
      m_pEngine(engine),
      m_nSessionId(sessionId),
      m_router(this),
      m_pRootContext(nullptr),
      m_pGlobalContext(nullptr),
      m_pPageRoot(nullptr),
      m_nNextTimerId(0),
      m_bEndRequested(false) {
    m_router.SetUp();
    if (m_pEngine != nullptr) {
        // Only this constructor attaches; the destructor detaches again, and SetUp with an id
        // moves the attachment to the new id.
        m_pEngine->AttachSession(this);
    }
}

CXmlSession::~CXmlSession() {
    if (m_pEngine != nullptr) {
        // Detaching comes before any run, spare context or root context of the session is
        // destroyed.
        m_pEngine->DetachSession(this);
    }
    // Contexts of runs ended from here on are destroyed, not kept.
    m_bKeepSpares = false;
    // Runs are released after m_bKeepSpares is cleared, so any context offered to KeepSpareContext
    // from now on is refused and destroyed by its caller.
    ReleaseAll();
    if (m_pRootContext != nullptr) {
        CXmlContext* root = m_pRootContext;
        // The member is cleared before BindingsChanged and destruction run, so nothing reached
        // from them can still get the dying root through GetRootContext.
        m_pRootContext = nullptr;
        CXmlContext::BindingsChanged();
        CJSEngineMgr* manager = GetJSEngineMgr();
        // Init made the root the script manager's current context; it is cleared only when it is
        // still this root.
        if (manager != nullptr && manager->GetCurrentContext() == root) {
            manager->SetCurrentContext(nullptr);
        }
        m_pEngine->DestroyDataType(root);
    }
    // Owned since Init made it; it is null when Init never got that far.
    delete m_pApplication;
    m_pApplication = nullptr;
}

void CXmlSession::Reset() {
    // Runs and spare contexts go before the base value resets.
    ReleaseAll();
    CValueObject::Reset();
}

int CXmlSession::InitRootContext(CXmlElement* pageRoot) {
    if (m_pRootContext != nullptr) {
        // A second call fails and leaves the existing root and page root as they are.
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    CValueObject* made =
        m_pEngine != nullptr ? m_pEngine->CreateDataType(VALUE_TYPE_CONTEXT) : nullptr;
    if (made == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The page root is stored only once a context exists, so a failed call leaves FindEventHandler
    // answering not found.
    m_pPageRoot = pageRoot;
    CXmlContext::BindingsChanged();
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
    // Only an element of the root type can answer; any other page root, or none, gives
    // AW_ERROR_NOT_FOUND with *out already set to null.
    if (m_pPageRoot == nullptr || m_pPageRoot->GetElementType() != XML_ELEMENT_ROOT) {
        return AW_ERROR_NOT_FOUND;
    }
    return static_cast<CXmlRoot*>(m_pPageRoot)->FindEventHandler(eventName, out);
}

int CXmlSession::DispatchEvent(CXmlEvent* event) {
    if (event == nullptr) {
        return AW_OK;
    }
    // Every BeginDispatch is matched by exactly one Finish, which also turns the router's result
    // into AW_OK or XML_STEP_END_SESSION.
    BeginDispatch();
    return Finish(m_router.Dispatch(event));
}

int CXmlSession::OnWaitTimeout(CXmlVM* vm, const std::string& target) {
    BeginDispatch();
    int result = vm->OnWaitTimeout(target);
    // A run that terminated without ending the session is released here. When the run ended the
    // session, Finish may remove the whole session instead.
    if (result != XML_STEP_END_SESSION && vm->GetState() == CXmlVM::STATE_TERMINATED) {
        m_router.ReleaseVM(vm);
    }
    return Finish(result);
}

void CXmlSession::BeginDispatch() {
    // Depth counts nested dispatches of this session. Only the step from 0 to 1 tells the
    // container, so a handler that raises another event of the same session (depth 1 to 2) is not
    // counted twice.
    if (m_nDispatchDepth++ == 0 && m_pContainer != nullptr) {
        m_pContainer->EnterDispatch();
    }
}

// Trace: an inner dispatch returns XML_STEP_END_SESSION at depth 2. Depth drops to 1, m_bEnded is
// set and the end code is returned without removing anything. The outer Finish then drops to 0,
// sees m_bEnded, removes the session and returns XML_STEP_END_SESSION even when its own result was
// AW_OK.
int CXmlSession::Finish(int result) {
    if (--m_nDispatchDepth == 0 && m_pContainer != nullptr) {
        m_pContainer->LeaveDispatch();
    }
    if (result == XML_STEP_END_SESSION) {
        m_bEnded = true;
    }
    // Without a container nothing removes the session. Every result other than the end code
    // collapses to AW_OK.
    if (m_pContainer == nullptr) {
        return result == XML_STEP_END_SESSION ? XML_STEP_END_SESSION : AW_OK;
    }
    if (m_nDispatchDepth > 0 || !m_bEnded) {
        return result == XML_STEP_END_SESSION ? XML_STEP_END_SESSION : AW_OK;
    }
    // Outermost dispatch of an ended session: it goes now.
    m_pContainer->RemoveSession(this);
    return XML_STEP_END_SESSION;
}

int CXmlSession::StartWaitTimer(CXmlVM* vm, int64_t timeout, int64_t& timerId,
                                const std::string& elementName) {
    if (m_pContainer != nullptr) {
        // With a container the timer lives in the container's table, which later calls
        // OnWaitTimeout for the run.
        return m_pContainer->GetWaitTimerTable().CreateTimer(m_nSessionId, timeout, vm, timerId,
                                                             elementName);
    }
    (void)vm;
    (void)timeout;
    (void)elementName;
    // Without a container no timer runs; ids simply count up from 0 (0, then 1, and so on).
    timerId = m_nNextTimerId++;
    return AW_OK;
}

int CXmlSession::CancelWaitTimer(int64_t timerId) {
    if (m_pContainer != nullptr) {
        return m_pContainer->GetWaitTimerTable().CancelTimer(timerId);
    }
    return AW_OK;
}

void CXmlSession::RequestEnd() {
    m_bEndRequested = true;
    // With a container the engine is asked to end the session. This is skipped once shutdown has
    // begun, because the shutdown path is already ending the session.
    if (m_pContainer != nullptr && m_pEngine != nullptr && !m_bShuttingDown) {
        m_pEngine->DestroyBundleAPP(m_nSessionId);
    }
}

void CXmlSession::SetUp(const std::string& pageSource, CXmlSessionContainer* container,
                        int sessionId) {
    // The session is detached under its old id (-1 for one made without an id) and attached again
    // under sessionId.
    if (m_pEngine != nullptr) {
        m_pEngine->DetachSession(this);
    }
    m_nSessionId = sessionId;
    if (m_pEngine != nullptr) {
        m_pEngine->AttachSession(this);
    }
    SetUp(pageSource, container);
}

void CXmlSession::SetUp(const std::string& pageSource, CXmlSessionContainer* container) {
    m_pContainer = container;
    m_strPageURL = pageSource;
    // An empty engine home leaves the loader's own home unchanged.
    if (m_pEngine != nullptr && !m_pEngine->GetHome().empty()) {
        m_loader.SetHome(m_pEngine->GetHome());
    }
    if (container != nullptr) {
        // The global context is the container's and is shared by its sessions; SetGlobalContext
        // also invalidates cached bindings.
        SetGlobalContext(container->GetGlobalContext());
    }
}

void CXmlSession::SetGlobalContext(CXmlContext* context) {
    // Names a run looks up may resolve into another global context now.
    CXmlContext::BindingsChanged();
    m_pGlobalContext = context;
}

int CXmlSession::Init() {
    // A session without an engine or a page source fails with empty error text.
    if (m_pEngine == nullptr || m_strPageURL.empty()) {
        m_strErrorText.clear();
        return AW_ERROR_FAILURE;
    }
    // The application object is made only once; a repeated Init keeps the existing one.
    if (m_pApplication == nullptr) {
        m_pApplication = new (std::nothrow) CApplication(m_pEngine);
        if (m_pApplication == nullptr) {
            m_strErrorText.clear();
            return AW_ERROR_OUT_OF_MEMORY;
        }
    }
    CXmlPage* page = nullptr;
    int result = m_loader.LoadPage(m_strPageURL, false, &page);
    if (result != AW_OK || page == nullptr) {
        m_strErrorText = m_loader.GetParseError();
        // The loader's code is returned when it is not AW_OK; AW_ERROR_FAILURE is returned when
        // the loader succeeded but gave no page.
        return result != AW_OK ? result : AW_ERROR_FAILURE;
    }
    if (m_loader.BuildPage(page) != AW_OK) {
        m_strErrorText = m_loader.GetParseError();
        return AW_ERROR_FAILURE;
    }
    if (page->InitRoot() != AW_OK) {
        m_strErrorText.clear();
        return AW_ERROR_FAILURE;
    }
    // The page is stored only after it has been built and its root initialised.
    m_pPage = page;
    CXmlElement* root = nullptr;
    page->GetRootElement(&root);
    m_nRootKind = 0;
    if (root != nullptr && root->GetElementType() == XML_ELEMENT_ROOT) {
        const std::string& scope = static_cast<CXmlRoot*>(root)->GetScope();
        // Example: scope "application" gives 1, "class" gives 2, and any other scope gives 0,
        // which makes Init fail below.
        m_nRootKind = scope == "application" ? 1 : (scope == "class" ? 2 : 0);
    }
    m_strErrorText.clear();
    if (m_nRootKind == 0) {
        return AW_ERROR_FAILURE;
    }
    // Any failure of InitRootContext is reported here as AW_ERROR_OUT_OF_MEMORY.
    if (InitRootContext(root) != AW_OK) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    CJSEngineMgr* manager = GetJSEngineMgr();
    if (manager != nullptr) {
        // The root context is made current before the top level runs in it.
        manager->SetCurrentContext(m_pRootContext);
    }
    // The page's top level (declarations, classes, functions) runs once.
    root->Run(m_pRootContext);
    return AW_OK;
}

void CXmlSession::RaiseOwnEvent(const char* name) {
    CValueObject* made =
        m_pEngine != nullptr ? m_pEngine->CreateDataType(VALUE_TYPE_EVENT) : nullptr;
    if (made == nullptr) {
        return;
    }
    CXmlEvent* event = static_cast<CXmlEvent*>(made);
    event->SetName(name);
    event->AddParam("eventdata", "");
    event->SetSessionId(m_nSessionId);
    // The result is dropped. When a handler ended the session, Finish has already removed it by
    // the time this returns.
    DispatchEvent(event);
}

void CXmlSession::RaiseStartupEvent() {
    RaiseOwnEvent("bundleapp.startup");
}

void CXmlSession::RaiseShutdownEvent() {
    // An end inside the shutdown handler ends the session without raising
    // the shutdown event again.
    if (!BeginShutdown()) {
        return;
    }
    RaiseOwnEvent("~bundleapp.shutdown");
}

void CXmlSession::ReleaseAll() {
    // Spare contexts are dropped after the runs, so the spare list is empty when this returns even
    // if contexts were kept while the runs were released.
    m_router.ReleaseAllVMs();
    DropSpareContexts();
}

CXmlContext* CXmlSession::TakeSpareContext() {
    if (m_spareContexts.empty() || m_pEngine == nullptr) {
        return nullptr;
    }
    CXmlContext* context = m_spareContexts.back();
    m_spareContexts.pop_back();
    // The context is entered in the object map again under a new id, so an id that named it before
    // finds nothing.
    m_pEngine->RegisterObject(context);
    return context;
}

bool CXmlSession::KeepSpareContext(CXmlContext* context) {
    // Example: with four contexts already kept (MAX_SPARE_CONTEXTS), a fifth is refused and its
    // caller destroys it.
    if (!m_bKeepSpares || context == nullptr || m_pEngine == nullptr ||
        context->GetEngine() != m_pEngine || m_spareContexts.size() >= MAX_SPARE_CONTEXTS) {
        return false;
    }
    // What destroying it would do, except for freeing the memory: the script
    // manager lets go of it, it gives up everything it holds, and it leaves
    // the object map, so that script objects and ids that named it find
    // nothing any more.
    CJSEngineMgr* manager = GetJSEngineMgr();
    if (manager != nullptr && manager->IsCurrentContext(context)) {
        manager->SetCurrentContext(nullptr);
    }
    context->Recycle();
    m_pEngine->UnregisterObject(context);
    // Id 0 is the value the object table never stores, and the context keeps it while it sits in
    // the spare list.
    context->SetObjectId(0);
    m_spareContexts.push_back(context);
    return true;
}

void CXmlSession::DropSpareContexts() {
    std::vector<CXmlContext*> spares;
    // The swap empties the member before any context is destroyed, so the loop walks a private
    // list.
    spares.swap(m_spareContexts);
    for (CXmlContext* context : spares) {
        // Spare contexts exist only when m_pEngine is set, because KeepSpareContext refuses them
        // otherwise.
        m_pEngine->DestroyDataType(context);
    }
}
