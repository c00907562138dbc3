/*
 * Keeps the engine's sessions and their wait timers. Each wait timer is a value object scheduled
 * to fire once. When it fires it leaves its table, destroys itself, and passes the timeout on only
 * if the run is still in its session's pool and still waiting on that timer's id. A session is
 * created through SetUp, Init and the startup event, kept in a map guarded by m_lock, and removed
 * either at once or, while it is dispatching, when its outermost dispatch returns. Class instances
 * are collected only when no dispatch is under way; a request made during one waits until the
 * count is back at zero.
 */
#include "engine/XmlSessionContainer.h"

#include <cstdio>

#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlMsg.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"
#include "nimbbase/AWTimeValue.h"

// ---- wait timers ----

CXmlWaitTimer::CXmlWaitTimer(CMarkupvm* engine)
    : CValueObject(engine, VALUE_TYPE_WAITERTIMER, "waittimer") {}

CXmlWaitTimer::~CXmlWaitTimer() {
    // Cancelling here keeps the timer from firing for an object that is destroyed.
    m_timer.Cancel();
}

int CXmlWaitTimer::Start(CXmlWaitTimerTable* table, int64_t timerId, int sessionId, CXmlVM* vm,
                         const std::string& target, int64_t timeoutMs) {
    // Example: -5 becomes 0, and 2500 ms becomes an interval of 2 s plus 500000 µs.
    if (timeoutMs < 0) {
        timeoutMs = 0;
    } else if (timeoutMs > kMaxTimeoutMs) {
        timeoutMs = kMaxTimeoutMs;
    }
    m_pTable = table;
    m_nTimerId = timerId;
    m_nSessionId = sessionId;
    m_pVM = vm;
    m_strTarget = target;
    m_nTimeoutMs = timeoutMs;
    CAWTimeValue interval(static_cast<long>(timeoutMs / 1000),
                          static_cast<long>((timeoutMs % 1000) * 1000));
    // A count of 1 makes the timer fire only once.
    return m_timer.Schedule(this, interval, 1);
}

void CXmlWaitTimer::Cancel() {
    // After Cancel, an OnTimer that still runs erases nothing and, with no run left to deliver to,
    // delivers nothing.
    m_pTable = nullptr;
    m_timer.Cancel();
    m_pVM = nullptr;
}

void CXmlWaitTimer::OnTimer(CAWTimerWrapperID* id) {
    (void)id;
    CMarkupvm* engine = GetEngine();
    CXmlWaitTimerTable* table = m_pTable;
    if (table != nullptr) {
        // The timer leaves the table first, so a later CancelTimer for this id answers not found
        // instead of destroying the timer a second time.
        table->Erase(m_nTimerId);
    }
    // The run and the target are copied into locals because the timer destroys itself before the
    // delivery.
    CXmlVM* vm = m_pVM;
    m_pVM = nullptr;
    m_pTable = nullptr;
    CXmlSession* session = nullptr;
    if (vm != nullptr && engine != nullptr) {
        session = engine->GetSessionContainer().FindSession(m_nSessionId);
    }
    // Delivered only to a run still in its session's pool whose current
    // timer this is: a released run, or one waiting on a newer timer, gets
    // nothing.
    std::string target = m_strTarget;
    const bool deliver = session != nullptr && session->GetRouter().HasVM(vm) == AW_OK &&
                         vm->GetWaitTimerId() == m_nTimerId;
    if (engine != nullptr) {
        // No member is used after this; the delivery works only from locals.
        engine->DestroyDataType(this);
    }
    if (deliver) {
        engine->OnWaitTimeout(vm, target);
    }
}

int CXmlWaitTimerTable::CreateTimer(int sessionId, int64_t timeoutMs, CXmlVM* vm, int64_t& timerId,
                                    const std::string& target) {
    CValueObject* made =
        m_pEngine != nullptr ? m_pEngine->CreateDataType(VALUE_TYPE_WAITERTIMER) : nullptr;
    if (made == nullptr) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    CXmlWaitTimer* timer = static_cast<CXmlWaitTimer*>(made);
    // Ids count up for each table, and the timer is started with the id it is stored under.
    timerId = m_nNextTimerId++;
    timer->Start(this, timerId, sessionId, vm, target, timeoutMs);
    m_timers[timerId] = timer;
    return AW_OK;
}

int CXmlWaitTimerTable::CancelTimer(int64_t timerId) {
    auto it = m_timers.find(timerId);
    if (it == m_timers.end()) {
        return AW_ERROR_NOT_FOUND;
    }
    CXmlWaitTimer* timer = it->second;
    // The entry is erased before the timer is destroyed; a null entry is still erased and gives
    // AW_ERROR_FAILURE.
    m_timers.erase(it);
    if (timer == nullptr) {
        return AW_ERROR_FAILURE;
    }
    timer->Cancel();
    m_pEngine->DestroyDataType(timer);
    return AW_OK;
}

void CXmlWaitTimerTable::Clear() {
    std::unordered_map<int64_t, CXmlWaitTimer*> timers;
    // The swap leaves the table empty while its timers are cancelled and destroyed.
    timers.swap(m_timers);
    for (auto& entry : timers) {
        if (entry.second != nullptr) {
            entry.second->Cancel();
            m_pEngine->DestroyDataType(entry.second);
        }
    }
}

// ---- sessions ----

CXmlSessionContainer::CXmlSessionContainer(CMarkupvm* engine)
    : m_timers(engine), m_pEngine(engine), m_classes(engine) {}

CXmlSessionContainer::~CXmlSessionContainer() {
    printf("CXmlSessionContainer::~CXmlSessionContainer\n");
    // StopAll releases every session, timer and the global context that are still held.
    StopAll();
}

int CXmlSessionContainer::Init(const std::string& applicationFile, int mainId) {
    m_strMainPage = applicationFile;
    // The global context is made once and kept across Init calls; each session picks it up from
    // the container in SetUp.
    if (m_pGlobalContext == nullptr) {
        CValueObject* made = m_pEngine->CreateDataType(VALUE_TYPE_CONTEXT);
        if (made == nullptr) {
            return AW_ERROR_OUT_OF_MEMORY;
        }
        m_pGlobalContext = static_cast<CXmlContext*>(made);
        m_pGlobalContext->InitRoot(m_pEngine, nullptr, nullptr, nullptr);
    }
    int result = CreateSession(mainId, applicationFile);
    if (result == AW_OK) {
        // The stop flag is cleared only when the main session was created.
        m_bStopFlag = false;
    }
    return result;
}

void CXmlSessionContainer::ReleaseSession(CXmlSession* session) {
    const int id = session->GetSessionId();
    session->Destroy();
    // The main id 0 is never the allocator's.
    if (id > 0) {
        // The id goes back to the allocator only after its session is destroyed.
        m_pEngine->FreeID(static_cast<uint32_t>(id));
    }
    // Instances that the session's variables held, and that hold one
    // another, go with it.
    CollectWhenIdle();
}

void CXmlSessionContainer::CollectWhenIdle() {
    // While any dispatch is under way, collection is only marked as pending; LeaveDispatch runs it
    // once the count falls to zero.
    if (m_nDispatching > 0) {
        m_bCollectPending = true;
        return;
    }
    m_bCollectPending = false;
    m_classes.Collect();
}

void CXmlSessionContainer::LeaveDispatch() {
    if (m_nDispatching > 0) {
        --m_nDispatching;
    }
    if (m_nDispatching == 0 &&
        (m_bCollectPending || m_classes.GetWaitingCount() >= kCollectAfter)) {
        CollectWhenIdle();
    }
}

int CXmlSessionContainer::CreateSession(int sessionId, const std::string& page) {
    if (m_bClosed) {
        // Once StopAll has run, no session can be created.
        return AW_ERROR_NOT_AVAILABLE;
    }
    if (FindSession(sessionId) != nullptr) {
        // Checked before the new session runs its page: the one in the table
        // keeps the id, so the id is not given back either.
        return AW_ERROR_FOUND;
    }
    CValueObject* made = m_pEngine->CreateDataType(VALUE_TYPE_SESSION);
    if (made == nullptr) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    CXmlSession* session = static_cast<CXmlSession*>(made);
    // SetUp with an id attaches the session to the engine under sessionId before its page runs.
    session->SetUp(page, this, sessionId);
    int result = session->Init();
    if (result != AW_OK) {
        // The failure is reported with the session's error text, and the session is released,
        // which gives back an id above 0.
        m_pEngine->ReportParseFailure(sessionId, session->GetErrorText());
        ReleaseSession(session);
        return result;
    }
    {
        // The page's top level may have made a session of the same id (a
        // createbundle of its own id): that one keeps the id and this one
        // is not entered.  Replacing the entry would lose the earlier
        // session, never to be released.
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        if (!m_sessions.emplace(sessionId, session).second) {
            guard.UnLock();
            session->Destroy();
            return AW_ERROR_FOUND;
        }
    }
    // The startup event is raised only once the session is in the map, so lookups by its id find
    // it.
    session->RaiseStartupEvent();
    return AW_OK;
}

CXmlSession* CXmlSessionContainer::FindSession(int sessionId) {
    auto it = m_sessions.find(sessionId);
    return it == m_sessions.end() ? nullptr : it->second;
}

int CXmlSessionContainer::DeleteSession(int sessionId) {
    CXmlSession* session = FindSession(sessionId);
    if (session != nullptr) {
        RemoveSession(session);
    }
    // An unknown id still answers AW_OK.
    return AW_OK;
}

int CXmlSessionContainer::RemoveSession(CXmlSession* session) {
    if (session == nullptr) {
        return AW_OK;
    }
    // A session still dispatching (an end inside a handler reached from its
    // own dispatch) is removed when its outermost dispatch returns.
    if (session->IsDispatching()) {
        session->MarkEnded();
        return AW_OK;
    }
    const int id = session->GetSessionId();
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        auto it = m_sessions.find(id);
        // The entry is erased only when it names this session, so another session that holds the
        // same id keeps its entry.
        if (it != m_sessions.end() && it->second == session) {
            m_sessions.erase(it);
        }
    }
    ReleaseSession(session);
    return AW_OK;
}

int CXmlSessionContainer::DispatchEvent(CXmlEvent* event) {
    if (event == nullptr) {
        return AW_OK;
    }
    CXmlSession* session = FindSession(event->GetSessionId());
    if (session == nullptr) {
        // The container owns the event here, so an event for an unknown session is destroyed here.
        event->Destroy();
        return AW_OK;
    }
    return session->DispatchEvent(event);
}

int CXmlSessionContainer::PostInterEvent(CXmlEvent* event) {
    if (event == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The event is queued as a message and dispatched when the message fires on the engine thread,
    // not inside the current handler.
    CXmlInterEventMsg* msg = new CXmlInterEventMsg(m_pEngine, event);
    return m_pEngine->PostMsg(msg);
}

int CXmlSessionContainer::OnWaitTimeout(CXmlVM* vm, const std::string& target) {
    CXmlSession* session = nullptr;
    // The session is the one the run reports as its own.
    if (vm == nullptr || vm->GetSession(&session) != AW_OK || session == nullptr) {
        return AW_ERROR_FAILURE;
    }
    return session->OnWaitTimeout(vm, target);
}

void CXmlSessionContainer::StopAll() {
    // The container is closed first, so code run while sessions are released cannot create a new
    // one.
    m_bClosed = true;
    std::unordered_map<int, CXmlSession*> sessions;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        // The map is swapped out under the lock, and the sessions are released outside it.
        sessions.swap(m_sessions);
    }
    for (auto& entry : sessions) {
        ReleaseSession(entry.second);
    }
    // Timers are cleared only after every session is released.
    m_timers.Clear();
    if (m_pGlobalContext != nullptr) {
        CXmlContext* global = m_pGlobalContext;
        m_pGlobalContext = nullptr;
        m_pEngine->DestroyDataType(global);
    }
    // Nothing runs any more: whatever only rings of instances hold goes.
    m_nDispatching = 0;
    m_bCollectPending = false;
    m_classes.Collect();
}
