// CXmlSession: one running page of the engine: its root context, its event
// router with the pool of runs, and what runs ask of their session (the
// handler of an event name, wait timers, the end of the session).
//
// This holds what the interpreter and contexts need now; the engine's session
// container, page loading and the wait-timer table build on it.  Wait timers
// and the end of the session are virtual so that the owner (the container,
// or a test driving the engine by hand) decides how time passes and what
// ending means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/XmlPageLoader.h"
#include "engine/XmlEventRouter.h"
#include "values/ValueObject.h"

class CMarkupvm;
class CXmlContext;
class CXmlElement;
class CXmlEvent;
class CXmlVM;
class CJSEngineMgr;
class CXmlPage;
class CXmlSessionContainer;
class CApplication;

// A value of type 51 ("session"): the engine's container makes its sessions
// through the value-type registry.
class CXmlSession : public CValueObject {
public:
    // A session without an id (-1) until SetUp gives it one.
    explicit CXmlSession(CMarkupvm* engine);
    CXmlSession(CMarkupvm* engine, int sessionId);
    ~CXmlSession() override;

    // Destroys every run.
    void Reset() override;

    // Makes the root context for the page root element; 10001 when no
    // context can be made, 10003 when there is one already.
    int InitRootContext(CXmlElement* pageRoot);

    CMarkupvm* GetEngine() const { return m_pEngine; }
    int GetSessionId() const { return m_nSessionId; }
    CXmlContext* GetRootContext() const { return m_pRootContext; }
    CXmlElement* GetPageRoot() const { return m_pPageRoot; }
    // The global context shared by the sessions of an engine; not owned.
    CXmlContext* GetGlobalContext() const { return m_pGlobalContext; }
    void SetGlobalContext(CXmlContext* context);
    CJSEngineMgr* GetJSEngineMgr() const;
    CXmlEventRouter& GetRouter() { return m_router; }
    // The session's application object, made by Init; null before.
    CApplication* GetApplication() const { return m_pApplication; }

    // The page root's handler for the event name; 10011 when there is none
    // (or no page root).
    virtual int FindEventHandler(const std::string& eventName, CXmlElement** out);

    // Routes an event (owned from here on) to a waiting run or a new run of
    // its handler: 0, or 40005 when the run ended the session.
    int DispatchEvent(CXmlEvent* event);

    // Starts the timer of a waiting run: timeout in milliseconds, the id the
    // run keeps, and the label to go to when it expires.  The default keeps no
    // timer and hands out increasing ids.
    virtual int StartWaitTimer(CXmlVM* vm, int64_t timeout, int64_t& timerId,
                               const std::string& elementName);
    virtual int CancelWaitTimer(int64_t timerId);

    // A run failed or ended the session: the session is to be ended by its
    // owner.  The default remembers it; a session of a container has the
    // engine end it (its shutdown event first) on a later turn.
    virtual void RequestEnd();
    bool IsEndRequested() const { return m_bEndRequested; }

    // Tells observer of every step the runs of this session take (before the
    // step runs); for tools and tests.  Runs made afterwards see it.
    typedef void (*PFN_StepObserver)(CXmlElement* element, bool entering, void* user);
    void SetStepObserver(PFN_StepObserver observer, void* user) {
        m_pfnStepObserver = observer;
        m_pStepObserverUser = user;
    }
    PFN_StepObserver GetStepObserver() const { return m_pfnStepObserver; }
    void* GetStepObserverUser() const { return m_pStepObserverUser; }

    // Destroys every run of the session.
    void ReleaseAll();

    // Run contexts kept for later runs: every event's run makes a context,
    // and one taken from here saves making and destroying it.  A kept context
    // is reset and out of the engine's object map; Take enters it again under
    // a new object id (so nothing that named it before finds it) and answers
    // null when none is kept.  Keep answers false when the context is not
    // kept (no room, or the session is ending): the caller destroys it.
    CXmlContext* TakeSpareContext();
    bool KeepSpareContext(CXmlContext* context);
    size_t GetSpareContextCount() const { return m_spareContexts.size(); }
    static const size_t MAX_SPARE_CONTEXTS = 4;

    // ---- sessions of the engine's container ----
    // Remembers the page source and the container; the page loader's home is
    // the engine's project home.
    void SetUp(const std::string& pageSource, CXmlSessionContainer* container);
    // As above for a session made without an id: it takes sessionId and the
    // engine finds it under that id from now on.
    void SetUp(const std::string& pageSource, CXmlSessionContainer* container, int sessionId);
    // Makes the application object, loads and builds the page, registers its
    // labels, makes the root context and runs the page's top level: 0; the
    // loader's code (error text set), 10001 when the page cannot be built or
    // its root's scope is neither "application" nor "class", 10007 when no
    // application object or root context can be made.
    int Init();
    CXmlSessionContainer* GetContainer() const { return m_pContainer; }
    const std::string& GetErrorText() const { return m_strErrorText; }
    const std::string& GetPageURL() const { return m_strPageURL; }
    int GetRootKind() const { return m_nRootKind; }
    CXmlPage* GetPage() const { return m_pPage; }
    void RaiseStartupEvent();
    void RaiseShutdownEvent();
    // A wait timer expired: the run goes on at target; 40005 when the
    // session ended (it is then gone).
    int OnWaitTimeout(CXmlVM* vm, const std::string& target);
    // Removal asked for while a dispatch of this session is on the stack is
    // done by the outermost dispatch when it returns.
    bool IsDispatching() const { return m_nDispatchDepth > 0; }
    void MarkEnded() { m_bEnded = true; }
    bool IsShuttingDown() const { return m_bShuttingDown; }
    // Marks the session as shutting down: true the first time, false when
    // it already was (its shutdown event is then not raised again).
    bool BeginShutdown() {
        const bool first = !m_bShuttingDown;
        m_bShuttingDown = true;
        return first;
    }

    CXmlSession(const CXmlSession&) = delete;
    CXmlSession& operator=(const CXmlSession&) = delete;

private:
    CMarkupvm* m_pEngine;
    int m_nSessionId;
    CXmlEventRouter m_router;
    CXmlContext* m_pRootContext;
    CXmlContext* m_pGlobalContext;
    CXmlElement* m_pPageRoot;
    int m_nNextTimerId;
    bool m_bEndRequested;
    PFN_StepObserver m_pfnStepObserver = nullptr;
    void* m_pStepObserverUser = nullptr;

    // Opens a dispatch; the outermost one tells the container.
    void BeginDispatch();
    // Wraps a dispatch: keeps the session alive until the outermost one
    // returns and removes it then when it was ended meanwhile.
    int Finish(int result);
    void RaiseOwnEvent(const char* name);

    CXmlSessionContainer* m_pContainer = nullptr;
    CXmlPageLoader m_loader;
    CXmlPage* m_pPage = nullptr;
    std::string m_strPageURL;
    std::string m_strErrorText;
    int m_nRootKind = 0;
    int m_nDispatchDepth = 0;
    bool m_bEnded = false;
    bool m_bShuttingDown = false;
    // Owned; lives from Init to the session's end.
    CApplication* m_pApplication = nullptr;
    // Owned, at most MAX_SPARE_CONTEXTS; none are kept once the session ends.
    std::vector<CXmlContext*> m_spareContexts;
    bool m_bKeepSpares = true;
    void DropSpareContexts();
};
