// CXmlSessionContainer: every session of the engine by id, the global
// context and the wait timers of waiting runs.  Engine thread only; the lock
// guards changes of the session table.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/ClassObjectCollector.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWTimerWrapperID.h"
#include "values/ValueObject.h"

class CMarkupvm;
class CXmlContext;
class CXmlEvent;
class CXmlSession;
class CXmlVM;
class CXmlWaitTimerTable;

// The timer of one waiting run (value type 50).  Fires on the thread that
// started it (the engine thread).
class CXmlWaitTimer : public CValueObject, public CAWTimerWrapperIDSink {
public:
    explicit CXmlWaitTimer(CMarkupvm* engine);
    ~CXmlWaitTimer() override;

    // Cancels the timer and forgets the table and the run.
    void Reset() override { Cancel(); }
    int Start(CXmlWaitTimerTable* table, int64_t timerId, int sessionId, CXmlVM* vm,
              const std::string& target, int64_t timeoutMs);
    void Cancel();
    void OnTimer(CAWTimerWrapperID* id) override;

    // Longest wait: about 24 days; longer and negative timeouts are clamped.
    static constexpr int64_t kMaxTimeoutMs = 0x7fffffff;

private:
    CXmlWaitTimerTable* m_pTable = nullptr;
    int64_t m_nTimerId = -1;
    int m_nSessionId = -1;
    CXmlVM* m_pVM = nullptr;
    std::string m_strTarget;
    int64_t m_nTimeoutMs = 0;
    CAWTimerWrapperID m_timer;
};

class CXmlWaitTimerTable {
public:
    explicit CXmlWaitTimerTable(CMarkupvm* engine) : m_pEngine(engine) {}
    ~CXmlWaitTimerTable() { Clear(); }

    // 0 and the new timer's id, or 10007 when no timer can be made.
    int CreateTimer(int sessionId, int64_t timeoutMs, CXmlVM* vm, int64_t& timerId,
                    const std::string& target);
    // 0; 10011 for an unknown id.
    int CancelTimer(int64_t timerId);
    void Clear();
    // Forgets the timer without destroying it (the timer does that itself).
    void Erase(int64_t timerId) { m_timers.erase(timerId); }
    size_t GetCount() const { return m_timers.size(); }
    CMarkupvm* GetEngine() const { return m_pEngine; }

    CXmlWaitTimerTable(const CXmlWaitTimerTable&) = delete;
    CXmlWaitTimerTable& operator=(const CXmlWaitTimerTable&) = delete;

private:
    std::unordered_map<int64_t, CXmlWaitTimer*> m_timers;
    int64_t m_nNextTimerId = 0;
    CMarkupvm* m_pEngine;
};

class CXmlSessionContainer {
public:
    explicit CXmlSessionContainer(CMarkupvm* engine);
    virtual ~CXmlSessionContainer();

    // Makes the global context and the main session from the application
    // file; the result of CreateSession.
    int Init(const std::string& applicationFile, int mainId);
    // 0 when the session was made, started and entered (its startup handler
    // may already have ended it); 10009 after StopAll or when no session can
    // be made; 10012 when the id is taken; else the load's failure code,
    // reported to the host.
    int CreateSession(int sessionId, const std::string& page);
    CXmlSession* FindSession(int sessionId);
    int DeleteSession(int sessionId);
    int RemoveSession(CXmlSession* session);
    int DispatchEvent(CXmlEvent* event);
    // Queues the event for the session named by its id, on a later turn of
    // the engine thread.
    int PostInterEvent(CXmlEvent* event);
    int OnWaitTimeout(CXmlVM* vm, const std::string& target);
    // Ends every session, clears the timers and the global context; later
    // CreateSession calls are refused.
    void StopAll();
    void SetStopFlag() { m_bStopFlag = true; }
    bool IsStopped() const { return m_bStopFlag; }
    bool IsClosed() const { return m_bClosed; }

    CMarkupvm* GetEngine() const { return m_pEngine; }
    CXmlContext* GetGlobalContext() const { return m_pGlobalContext; }
    CXmlWaitTimerTable& GetWaitTimerTable() { return m_timers; }
    size_t GetSessionCount() const { return m_sessions.size(); }
    CClassObjectCollector& GetClassCollector() { return m_classes; }

    // A session's outermost dispatch (or wait timeout) begins and ends.
    // Instances that only rings of instances hold are freed when no session
    // dispatches: after a session has been released (at the end of the
    // dispatch under way, if any), and at the end of a dispatch once
    // kCollectAfter instances wait to be looked at.
    void EnterDispatch() { ++m_nDispatching; }
    void LeaveDispatch();
    static constexpr size_t kCollectAfter = 64;

    CXmlSessionContainer(const CXmlSessionContainer&) = delete;
    CXmlSessionContainer& operator=(const CXmlSessionContainer&) = delete;

private:
    void ReleaseSession(CXmlSession* session);
    // Collects now when no session dispatches, else at the end of the
    // dispatch under way.
    void CollectWhenIdle();

    std::string m_strMainPage;
    bool m_bStopFlag = false;
    bool m_bClosed = false;
    CXmlWaitTimerTable m_timers;
    std::unordered_map<int, CXmlSession*> m_sessions;
    CAWMutexThread m_lock;
    CMarkupvm* m_pEngine;
    CXmlContext* m_pGlobalContext = nullptr;
    CClassObjectCollector m_classes;
    int m_nDispatching = 0;
    bool m_bCollectPending = false;
};
