/*
 * Runs one page-handler run step by step. Attach binds the run to a router's session and puts the
 * session's root context at the bottom of the context stack, so it must come before any entry
 * point. RunHandler and ResumeWithEvent push a fresh context holding the event and enter Run. Run
 * calls each (element, handler) step and turns the code it returns into a wait, a function call or
 * return, the end of the run, or a failure. Contexts above the root belong to the run and leave
 * through DestroyContext. Terminate and Reset pop back to the root and drop the wait keys and the
 * wait timer.
 */
#include "engine/XmlVM.h"

#include "engine/ClassObject.h"
#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlEventRouter.h"
#include "engine/XmlSession.h"

// m_pVMEngine stays null until Attach, so NewContext and DestroyContext fall back to the base's
// engine. A wait timer id of -1 means no timer is running.
CXmlVM::CXmlVM(CMarkupvm* engine)
    : CValueObject(engine, VALUE_TYPE_VM, "vm"),
      m_pVMEngine(nullptr),
      m_pSession(nullptr),
      m_pRouter(nullptr),
      m_pScriptManager(nullptr),
      m_nState(STATE_ATTACHED),
      m_pCurrentContext(nullptr),
      m_nWaitTimerId(-1) {}

CXmlVM::~CXmlVM() {
    // Runs this class's Reset while the session and router links are still set, so contexts can go
    // back to the session and the wait can be unregistered.
    CXmlVM::Reset();
}

void CXmlVM::Reset() {
    // Contexts and the wait go before the links are nulled: DestroyContext needs m_pSession to
    // keep spares, and ClearWait needs the router and session to unregister keys and cancel the
    // timer.
    PopToRoot();
    m_callSites.clear();
    ClearWait();
    m_pVMEngine = nullptr;
    m_pSession = nullptr;
    m_pRouter = nullptr;
    m_pScriptManager = nullptr;
    m_waitKeys.clear();
    m_scopes.clear();
    // Left as a new run is: a router keeps reset runs for later events.
    m_contexts.clear();
    m_pCurrentContext = nullptr;
    m_pRootContext = nullptr;
    m_nextStep = CXmlNextStep();
    m_nState = STATE_ATTACHED;
    m_nWaitTimerId = -1;
    m_nSteps = 0;
    m_pfnStepObserver = nullptr;
    m_pStepObserverUser = nullptr;
    CValueObject::Reset();
}

// Every link is cleared first, so a null router leaves a run with no stale session and returns
// AW_ERROR_INVALID_ARG.
int CXmlVM::Attach(CXmlEventRouter* router) {
    m_pRouter = router;
    m_pVMEngine = nullptr;
    m_pSession = nullptr;
    m_pScriptManager = nullptr;
    m_nState = STATE_ATTACHED;
    m_nWaitTimerId = -1;
    m_contexts.clear();
    m_pCurrentContext = nullptr;
    m_pRootContext = nullptr;
    if (router == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    m_pSession = router->GetSession();
    router->GetJSEngineMgr(&m_pScriptManager);
    if (m_pSession != nullptr) {
        m_pVMEngine = m_pSession->GetEngine();
        m_pCurrentContext = m_pSession->GetRootContext();
        m_pRootContext = m_pCurrentContext;
        m_pfnStepObserver = m_pSession->GetStepObserver();
        m_pStepObserverUser = m_pSession->GetStepObserverUser();
    }
    // The root context is the session's; PopContext and PopToRoot never pop it.
    if (m_pCurrentContext != nullptr) {
        m_contexts.push_back(m_pCurrentContext);
    }
    return AW_OK;
}

int CXmlVM::SetEntry(CXmlElement* element) {
    m_nextStep.SetElement(element);
    m_nextStep.SetHandler(CXmlElement::BeginHandler());
    return AW_OK;
}

// Keeps the script manager's current context in step with the run's.
void CXmlVM::MakeCurrent(CXmlContext* context) {
    m_pCurrentContext = context;
    if (m_pScriptManager != nullptr) {
        m_pScriptManager->SetCurrentContext(context);
    }
}

CXmlContext* CXmlVM::NewContext(CXmlElement* element) {
    CMarkupvm* engine = m_pVMEngine != nullptr ? m_pVMEngine : GetEngine();
    if (engine == nullptr) {
        return nullptr;
    }
    // A context the session kept from an earlier run, else a new one.
    CXmlContext* context = m_pSession != nullptr && m_pSession->GetEngine() == engine
                               ? m_pSession->TakeSpareContext()
                               : nullptr;
    if (context == nullptr) {
        CValueObject* made = engine->CreateDataType(VALUE_TYPE_CONTEXT);
        if (made == nullptr) {
            return nullptr;
        }
        context = static_cast<CXmlContext*>(made);
    }
    context->Init(engine, m_pSession, m_pCurrentContext, this, element);
    return context;
}

// The this-class is the target when the target is a class object. It is null for any other target,
// and is taken from the current context when there is no target.
int CXmlVM::StartInNewContext(CXmlEvent* event, CValueObject* target, bool inherit) {
    CXmlElement* element = m_nextStep.GetElement();
    CClassObject* thisClass = nullptr;
    if (target != nullptr) {
        if (target->GetTypeId() == VALUE_TYPE_CLASS) {
            thisClass = static_cast<CClassObject*>(target);
        }
    } else if (m_pCurrentContext != nullptr) {
        m_pCurrentContext->GetThisClassObject(&thisClass);
    }
    CXmlContext* context = NewContext(element);
    if (context == nullptr) {
        // Nothing can run without a context: the event goes, the run ends and
        // its router releases it instead of keeping a run that can never go on.
        if (event != nullptr) {
            event->Destroy();
        }
        Terminate();
        return AW_ERROR_FAILURE;
    }
    // The new context becomes top and current; inherit is false for RunHandler and true for
    // ResumeWithEvent.
    m_contexts.push_back(context);
    m_pCurrentContext = context;
    context->SetEvent(event, inherit);
    context->PushThisClass(thisClass);
    return AW_OK;
}

int CXmlVM::RunHandler(CXmlEvent* event, CValueObject* target) {
    // On failure the event is already destroyed and the run terminated.
    int result = StartInNewContext(event, target, false);
    if (result != AW_OK) {
        return result;
    }
    m_nState = STATE_RUNNING;
    return Run();
}

int CXmlVM::ResumeWithEvent(CXmlEvent* event, CValueObject* target) {
    // The run stops listening for its keys and its timer before it goes on.
    ClearWait();
    int result = StartInNewContext(event, target, true);
    if (result != AW_OK) {
        return result;
    }
    m_nState = STATE_RUNNING;
    CXmlElement* waiting = m_nextStep.GetElement();
    CXmlElement* first = nullptr;
    // A wait element with children resumes at its first child's begin step; an empty one resumes
    // at its own end step.
    if (waiting != nullptr && waiting->GetFirstChild(&first) == AW_OK && first != nullptr) {
        SetNextStep(first, CXmlElement::BeginHandler());
    } else {
        SetNextStep(waiting, CXmlElement::EndHandler());
    }
    return Run();
}

int CXmlVM::OnWaitTimeout(const std::string& elementName) {
    // A failed jump ends the run but still answers AW_OK; Terminate also clears the wait.
    if (JumpToLabel(elementName) != AW_OK) {
        Terminate();
        return AW_OK;
    }
    ClearWait();
    m_nState = STATE_RUNNING;
    // Hands the current context, which the jump may have changed, to the script manager again.
    MakeCurrent(m_pCurrentContext);
    return Run();
}

void CXmlVM::Fail() {
    // The session is asked to end only when there is no context to dump; either way the run
    // terminates.
    if (m_pCurrentContext != nullptr) {
        m_pCurrentContext->DumpCallStack();
    } else if (m_pSession != nullptr) {
        m_pSession->RequestEnd();
    }
    Terminate();
}

int CXmlVM::EnterCall(CXmlElement* caller) {
    // With 10000 call sites already open, the next call fails, so at most 10000 calls nest.
    if (m_callSites.size() >= MAX_CALL_DEPTH) {
        MarkupvmTrace("function call nested too deep, the run ends");
        return AW_ERROR_FAILURE;
    }
    CClassObject* callClass = nullptr;
    if (m_pCurrentContext != nullptr) {
        m_pCurrentContext->GetCallClassObject(&callClass);
    }
    // The callee context is made for the element the calling step named as next, and it takes the
    // caller's call class as its this-class.
    CXmlContext* context = NewContext(m_nextStep.GetElement());
    if (context == nullptr) {
        // Running the callee in the caller's context would let its return
        // pop the caller's context: the run fails instead.
        MarkupvmTrace("no context for the function call, the run ends");
        return AW_ERROR_FAILURE;
    }
    // The call site is pushed only after the context exists, so every call site has its own
    // context above the caller's.
    m_callSites.push_back(caller);
    m_contexts.push_back(context);
    m_pCurrentContext = context;
    context->PushThisClass(callClass);
    MakeCurrent(context);
    return AW_OK;
}

int CXmlVM::ReturnFromCall() {
    // A return with no open call site (outside any function) ends the run after popping.
    PopContext();
    if (m_callSites.empty()) {
        Terminate();
        return AW_OK;
    }
    CXmlElement* caller = m_callSites.back();
    m_callSites.pop_back();
    CXmlElement* element = nullptr;
    XmlStepHandler handler = nullptr;
    // The caller's following step comes from its GetNextXI.
    caller->GetNextXI(false, &element, &handler);
    SetNextStep(element, handler);
    return AW_OK;
}

int CXmlVM::Run() {
    // Each pass records the element in the context, counts the step, tells the observer whether it
    // is a begin step, and calls the handler, which names the next step through SetNextStep.
    while (m_nState == STATE_RUNNING) {
        CXmlElement* element = m_nextStep.GetElement();
        XmlStepHandler handler = m_nextStep.GetHandler();
        if (element == nullptr || handler == nullptr) {
            // Nowhere to go: the run is over rather than left running forever
            // in its router's pool.
            Terminate();
            return AW_ERROR_FAILURE;
        }
        CXmlContext* context = m_pCurrentContext;
        if (context != nullptr) {
            context->SetCurrentElement(element);
        }
        ++m_nSteps;
        if (m_pfnStepObserver != nullptr) {
            m_pfnStepObserver(element, handler == CXmlElement::BeginHandler(), m_pStepObserverUser);
        }
        const int result = (element->*handler)(context);
        switch (result) {
            case AW_OK:
                break;
            case XML_STEP_WAIT:
                m_nState = STATE_WAITING;
                return AW_OK;
            case XML_STEP_END_SESSION:
                // The run stays in the running state with its contexts in place; the caller acts
                // on this code.
                return XML_STEP_END_SESSION;
            case XML_STEP_END_RUN:
                Terminate();
                break;
            case XML_STEP_RETURN:
                ReturnFromCall();
                break;
            case XML_STEP_CALL:
                if (EnterCall(element) != AW_OK) {
                    Fail();
                }
                break;
            // Any other code fails the run, XML_STEP_BREAK_SYNC included.
            default:
                Fail();
                break;
        }
    }
    // Reached once Terminate or Fail has moved the state out of running.
    return AW_OK;
}

int CXmlVM::Wait(const std::vector<std::string>& keys, int64_t timeout,
                 const std::string& elementName) {
    // Keys are added to any already held and registered with the router under this run.
    for (const std::string& key : keys) {
        m_waitKeys.push_back(key);
        if (m_pRouter != nullptr) {
            m_pRouter->RegisterWaitKey(key, this);
        }
    }
    if (m_pSession != nullptr) {
        int64_t timerId = -1;
        // The timer id is kept only when the session started a timer, so ClearWait cancels only a
        // real timer.
        if (m_pSession->StartWaitTimer(this, timeout, timerId, elementName) == AW_OK) {
            m_nWaitTimerId = timerId;
        }
    }
    m_nState = STATE_WAITING;
    return AW_OK;
}

void CXmlVM::DestroyContext(CXmlContext* context) {
    // The session may keep the context as a spare for a later NewContext; otherwise the engine
    // destroys it, or the context destroys itself when no engine is known.
    if (m_pSession != nullptr && m_pSession->KeepSpareContext(context)) {
        return;
    }
    CMarkupvm* engine = m_pVMEngine != nullptr ? m_pVMEngine : GetEngine();
    if (engine != nullptr) {
        engine->DestroyDataType(context);
    } else {
        context->Destroy();
    }
}

int CXmlVM::PopContext() {
    if (m_pCurrentContext == nullptr || m_contexts.empty()) {
        return AW_ERROR_FAILURE;
    }
    // Refuses to pop the root, answering AW_ERROR_NULL_POINTER.
    if (m_contexts.back() == m_pRootContext) {
        return AW_ERROR_NULL_POINTER;
    }
    CXmlContext* top = m_contexts.back();
    m_contexts.pop_back();
    DestroyContext(top);
    MakeCurrent(m_contexts.empty() ? nullptr : m_contexts.back());
    return AW_OK;
}

int CXmlVM::GetCurrentContext(CXmlContext** out) const {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (m_contexts.empty()) {
        *out = nullptr;
        return AW_ERROR_NULL_POINTER;
    }
    *out = m_contexts.back();
    return AW_OK;
}

CXmlElement* CXmlVM::PopScope() {
    if (m_scopes.empty()) {
        return nullptr;
    }
    CXmlElement* scope = m_scopes.back();
    m_scopes.pop_back();
    return scope;
}

int CXmlVM::FindLabel(const std::string& name, CXmlElement** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    // Labels are searched only in the innermost scope. An empty name gives AW_ERROR_NOT_FOUND and
    // no scope gives AW_ERROR_NULL_POINTER.
    if (name.empty()) {
        return AW_ERROR_NOT_FOUND;
    }
    if (m_scopes.empty()) {
        return AW_ERROR_NULL_POINTER;
    }
    return m_scopes.back()->FindLabel(name, out);
}

int CXmlVM::JumpToLabel(const std::string& name) {
    CXmlElement* label = nullptr;
    CXmlElement* from = m_nextStep.GetElement();
    if (!name.empty() && !m_scopes.empty() && m_scopes.back()->FindLabel(name, &label) == AW_OK &&
        label != nullptr) {
        CXmlElement* labelParent = nullptr;
        label->GetParent(&labelParent);
        // The walk goes upward from the next step's element toward the label's parent, popping
        // each context whose element it passes. Example: from E inside call context C, with label
        // L under P above C, the walk pops C and then sets (L, begin).
        for (CXmlElement* element = from; element != nullptr;) {
            if (element == labelParent) {
                SetNextStep(label, CXmlElement::BeginHandler());
                return AW_OK;
            }
            if (m_pCurrentContext != nullptr && element == m_pCurrentContext->GetElement()) {
                PopContext();
            }
            CXmlElement* parent = nullptr;
            element->GetParent(&parent);
            element = parent;
        }
        return AW_ERROR_FAILURE;
    }
    // Without a label, the run steps past from: (next sibling, begin), else (parent, end). With no
    // element, the null step makes Run end the run.
    if (from == nullptr) {
        SetNextStep(nullptr, nullptr);
        return AW_OK;
    }
    CXmlElement* next = nullptr;
    if (from->GetNextSibling(&next) == AW_OK && next != nullptr) {
        SetNextStep(next, CXmlElement::BeginHandler());
    } else {
        CXmlElement* parent = nullptr;
        from->GetParent(&parent);
        SetNextStep(parent, CXmlElement::EndHandler());
    }
    return AW_OK;
}

void CXmlVM::PopToRoot() {
    // Every context of the run goes; the session's root context at the
    // bottom is the session's.
    bool popped = false;
    while (!m_contexts.empty() && m_contexts.back() != m_pRootContext) {
        CXmlContext* top = m_contexts.back();
        m_contexts.pop_back();
        DestroyContext(top);
        popped = true;
    }
    // MakeCurrent runs only when something was popped; an empty stack with nothing popped just
    // clears the current context.
    if (popped) {
        MakeCurrent(m_contexts.empty() ? nullptr : m_contexts.back());
    } else if (m_contexts.empty()) {
        m_pCurrentContext = nullptr;
    }
}

void CXmlVM::ClearWait() {
    if (m_pRouter != nullptr) {
        for (const std::string& key : m_waitKeys) {
            m_pRouter->UnregisterWaitKey(key, this);
        }
    }
    m_waitKeys.clear();
    // The timer id goes back to -1 even when no session could cancel the timer.
    if (m_nWaitTimerId >= 0) {
        if (m_pSession != nullptr) {
            m_pSession->CancelWaitTimer(m_nWaitTimerId);
        }
        m_nWaitTimerId = -1;
    }
}

int CXmlVM::Terminate() {
    // Setting the terminated state is what makes Run's loop stop.
    m_callSites.clear();
    PopToRoot();
    ClearWait();
    m_nState = STATE_TERMINATED;
    return AW_OK;
}

int CXmlVM::GetSession(CXmlSession** out) const {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = m_pSession;
    return AW_OK;
}

int CXmlVM::GetJSEngineMgr(CJSEngineMgr** out) const {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = m_pScriptManager;
    // The out value is written even when null, and AW_ERROR_NULL_POINTER is returned then.
    return m_pScriptManager != nullptr ? AW_OK : AW_ERROR_NULL_POINTER;
}

int CXmlVM::IsLive() {
    if (m_pRouter == nullptr) {
        // A run that was never attached, or was reset, has no router and answers
        // AW_ERROR_NOT_FOUND.
        return AW_ERROR_NOT_FOUND;
    }
    return m_pRouter->HasVM(this);
}
