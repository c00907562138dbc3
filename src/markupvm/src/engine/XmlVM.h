// CXmlVM: the interpreter of one run of a page handler.  It holds the next
// step (element, step handler), the stack of contexts of the run, the call
// sites of entered functions, the scope elements labels are looked up in and
// the event keys the run waits for, and reacts to the code every step answers.
// Engine thread only.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "element/XmlElement.h"
#include "values/ValueObject.h"

class CMarkupvm;
class CXmlSession;
class CXmlEventRouter;
class CXmlContext;
class CXmlEvent;
class CJSEngineMgr;
class CValueObject;

// The control codes of a step.
enum EXmlStepCode {
    XML_STEP_WAIT = 40001,         // the run now waits
    XML_STEP_BREAK_SYNC = 40004,   // exit, break, continue, assert in a synchronous run
    XML_STEP_END_SESSION = 40005,  // the session is to end
    XML_STEP_END_RUN = 40009,      // the run is finished
    XML_STEP_RETURN = 40013,       // return from a function
    XML_STEP_CALL = 40014          // enter a function
};

class CXmlNextStep {
public:
    CXmlElement* GetElement() const { return m_pElement; }
    XmlStepHandler GetHandler() const { return m_handler; }
    int SetElement(CXmlElement* element) {
        m_pElement = element;
        return 0;
    }
    int SetHandler(XmlStepHandler handler) {
        m_handler = handler;
        return 0;
    }

private:
    CXmlElement* m_pElement = nullptr;
    XmlStepHandler m_handler = nullptr;
};

class CXmlVM : public CValueObject {
public:
    enum EState { STATE_ATTACHED = 0, STATE_RUNNING = 1, STATE_WAITING = 2, STATE_TERMINATED = 3 };

    explicit CXmlVM(CMarkupvm* engine);
    ~CXmlVM() override;

    // Drops every context above the root, the call sites and the wait, and
    // forgets the links.
    void Reset() override;

    // Binds the run to a router's session; the session's root context becomes
    // the bottom of the context stack.
    int Attach(CXmlEventRouter* router);
    // The first step of the run: (element, ExecBegin).
    int SetEntry(CXmlElement* element);
    // Starts a handler run in a new context holding event (owned from here on).
    int RunHandler(CXmlEvent* event, CValueObject* target);
    // Resumes a waiting run with an arriving event (owned from here on).
    int ResumeWithEvent(CXmlEvent* event, CValueObject* target);
    int OnWaitTimeout(const std::string& elementName);
    // The run loop.
    int Run();
    // Registers keys with the router and starts the wait timer; state 2.
    int Wait(const std::vector<std::string>& keys, int64_t timeout, const std::string& elementName);
    // Inline: every step names the next one.
    int SetNextStep(CXmlElement* element, XmlStepHandler handler) {
        m_nextStep.SetElement(element);
        m_nextStep.SetHandler(handler);
        return AW_OK;
    }
    const CXmlNextStep& GetNextStep() const { return m_nextStep; }
    int PopContext();
    int GetCurrentContext(CXmlContext** out) const;
    CXmlContext* GetCurrentContext() const { return m_pCurrentContext; }
    void PushScope(CXmlElement* element) { m_scopes.push_back(element); }
    CXmlElement* PopScope();
    int FindLabel(const std::string& name, CXmlElement** out);
    int JumpToLabel(const std::string& name);
    int Terminate();

    int GetState() const { return m_nState; }
    int GetSession(CXmlSession** out) const;
    CXmlSession* GetSession() const { return m_pSession; }
    int GetJSEngineMgr(CJSEngineMgr** out) const;
    CXmlEventRouter* GetRouter() const { return m_pRouter; }
    // 0 while the run is in its router's pool, 10011 otherwise.
    int IsLive();
    int64_t GetWaitTimerId() const { return m_nWaitTimerId; }
    size_t GetContextDepth() const { return m_contexts.size(); }
    // Steps this run has executed.
    uint64_t GetStepCount() const { return m_nSteps; }
    size_t GetCallDepth() const { return m_callSites.size(); }
    size_t GetScopeDepth() const { return m_scopes.size(); }
    const std::list<std::string>& GetWaitKeys() const { return m_waitKeys; }

    // Most nested calls a run may have at once; a deeper call fails the run
    // instead of exhausting memory.
    static const size_t MAX_CALL_DEPTH = 10000;

private:
    // A new run context over the current one for element; null when none
    // can be made.
    CXmlContext* NewContext(CXmlElement* element);
    // Starts or resumes in a fresh context holding event.
    int StartInNewContext(CXmlEvent* event, CValueObject* target, bool inherit);
    void MakeCurrent(CXmlContext* context);
    int EnterCall(CXmlElement* caller);
    int ReturnFromCall();
    void Fail();
    void PopToRoot();
    void DestroyContext(CXmlContext* context);
    void ClearWait();

    CMarkupvm* m_pVMEngine;
    CXmlSession* m_pSession;
    CXmlEventRouter* m_pRouter;
    CJSEngineMgr* m_pScriptManager;
    // Vectors rather than deques: an empty vector allocates nothing, and a
    // run is made for every event.
    std::vector<CXmlContext*> m_contexts;
    std::vector<CXmlElement*> m_callSites;
    std::list<std::string> m_waitKeys;
    CXmlNextStep m_nextStep;
    int m_nState;
    CXmlContext* m_pCurrentContext;
    // The session's root context at the bottom of the stack (not owned).
    CXmlContext* m_pRootContext = nullptr;
    int64_t m_nWaitTimerId;
    std::vector<CXmlElement*> m_scopes;
    uint64_t m_nSteps = 0;
    // The session's step observer, taken when the run is attached.
    void (*m_pfnStepObserver)(CXmlElement*, bool, void*) = nullptr;
    void* m_pStepObserverUser = nullptr;
};
