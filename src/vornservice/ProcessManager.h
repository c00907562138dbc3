// The process manager: one record per process the node knows (the service
// itself, the programs it starts, processes that register on their own), the
// start chain of the application list, start, stop, restart and kill-all of
// programs, and the start-up report.
//
// Programs run as children of the service: each is started with posix_spawn
// and held through a pidfd, so that it is reaped when it ends and only a
// process this node started is ever signalled.  A running program is found by
// the exact path of its executable in its project's bin folder, so two nodes
// on one host never see each other's programs.  Every table is guarded by
// one lock; records of the name table live as long as the manager, so a
// pointer to one stays valid, and a thread that changes a record's fields
// holds GetLock() while it does.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWTimerWrapperID.h"
#include "vornservice/VornConfig.h"
#include "vornservice/VornJson.h"

class CProjectManager;
class CProcessManager;

class CProcessInfo {
public:
    CProcessInfo();

    void SetParams(const CVornKeyMap& aParams) { m_params = aParams; }
    const CVornKeyMap& GetParams() const { return m_params; }
    // The parameter's text; an absent key is added with empty text.
    CAWString GetParam(const CAWString& aKey);
    void SetOperation(const CAWString& aOperation, const CAWString& aState);
    // The current pid moves to lastpid.
    void SetPid(int32_t aPid);
    void SetPno(uint16_t aPno) { pno = aPno; }
    void SetLaunched(bool aLaunched) { m_launched = aLaunched; }
    // The process of this record registered with the service: its end is
    // then noticed when its connection goes.  Under the manager's lock.
    void SetJoined() { m_joined = true; }
    bool IsLaunched() const { return m_launched; }
    void ToJson(Json::Value& aOut) const;
    CAWString ToJsonString() const;

    CAWString processname;
    CAWString procfullpath;
    CAWString projectpath;
    int32_t pid;
    int32_t lastpid;
    uint32_t sysprocessflag;
    uint32_t bootflag;
    uint32_t restartcount;
    CAWString processoperation;
    CAWString operationstate;
    uint16_t pno;
    CAWString isapp;

private:
    friend class CProcessManager;

    CVornKeyMap m_params;
    bool m_launched;
    // The current process registered (see SetJoined); false from each start.
    bool m_joined;
    // Restart bookkeeping, in monotonic milliseconds.
    int64_t m_startedAtMs;   // when the current process was started; 0 unknown
    uint32_t m_quickExits;   // consecutive ends soon after a start
    int64_t m_restartDueMs;  // a deferred restart is due then; 0 none
    bool m_stoppedByUs;      // the latest end was asked for by a stop
};

// Carries one start-list entry to thread 0, where it is launched.
class CProcessToStart : public IAWEvent {
public:
    CProcessToStart(CProcessManager* aManager, const CAWString& aName, const CVornKeyMap& aParams);
    long OnEventFire() override;

private:
    CProcessManager* m_pManager;
    CAWString m_name;
    CVornKeyMap m_params;
};

class CProcessManager : public CAWTimerWrapperIDSink {
public:
    // How long a stop waits for a program after SIGTERM and after SIGKILL,
    // and how long a restart waits for the old process to be gone.
    static constexpr int kTermGraceMs = 3000;
    static constexpr int kKillWaitMs = 2000;
    static constexpr int kRestartWaitMs = 5000;
    // A program that ends within this time of its start counts as a quick
    // end; consecutive quick ends delay the next restart by a growing time.
    static constexpr int64_t kStableRunMs = 10000;
    static constexpr int64_t kBackoffBaseMs = 1000;
    static constexpr int64_t kBackoffMaxMs = 60000;
    // How long the start chain waits for a program's ready report when no
    // setting says otherwise.
    static constexpr int64_t kDefaultStartTimeoutMs = 30000;

    static CProcessManager* Instance();

    // A manager over the given project registry (the process-wide one when null).
    explicit CProcessManager(CProjectManager* aProjects = nullptr);
    ~CProcessManager() override;

    void OnTimer(CAWTimerWrapperID* aId) override;

    // Called when the start list runs empty on a ready report, and before
    // KillAll ends the process.
    void SetAllStartedHook(void (*aHook)()) { m_pAllStartedHook = aHook; }
    void SetExitHook(void (*aHook)()) { m_pExitHook = aHook; }

    int RegisterSelf(const CVornKeyMap& aKeys);
    // 0, or 10012 when the program already runs (the node must not start twice).
    int AddStartupApp(const CAWString& aName, const CVornKeyMap& aParams);
    void StartApps();
    void StartNext(const CAWString& aReportedName);
    int LaunchProcess(const CAWString& aName, const CVornKeyMap& aParams);
    // 0, 10001, or 10010 when the restart is deferred because the program
    // keeps ending soon after its start (it then starts later by itself).
    int RestartProcess(const CAWString& aName);
    int StopProcess(const CAWString& aName);
    // Ends every program of the name table and then the service (exit code 0).
    [[noreturn]] void KillAll();
    // Stops every process this node started and has not reaped, joined or
    // not (SIGTERM, then SIGKILL); for the end of the node.
    void TerminateAllChildren();
    // How long the start chain waits for the ready report of the program it
    // started before it reports it and starts the next one; 0 waits forever.
    void SetStartTimeoutMs(int64_t aMs) { m_startTimeoutMs = aMs; }
    // The first delay of the crash-loop back-off and the run below which an
    // end counts as quick (kBackoffBaseMs and kStableRunMs by default).
    void SetRestartTiming(int64_t aBaseMs, int64_t aStableRunMs) {
        m_backoffBaseMs = aBaseMs;
        m_stableRunMs = aStableRunMs;
    }

    // True with the pid when the program of aName's project runs.
    bool CheckProcessRunning(const CAWString& aName, int32_t& aPid);
    // Starts the program at aPath; its pid or -1.
    int32_t SpawnProcess(const CAWString& aPath);

    CProcessInfo* FindProcess(const CAWString& aName);
    CProcessInfo* FindProcessByLastPid(int32_t aPid);
    // Takes the record on success; 10012 when the key is present (the
    // caller keeps the record).
    int AddProcess(const CAWString& aKey, CProcessInfo* aRecord);
    CProcessInfo* FindByPno(uint16_t aPno);
    int AddByPno(uint16_t aPno, CProcessInfo* aRecord);
    void RemoveByPno(uint16_t aPno);
    bool AllBooted();
    void ListProcessesJson(Json::Value& aArray);
    void BuildStatusJson(CAWString& aOut);
    void PrintStartupReport();

    // Reaps the children that ended, restarts those that ended before they
    // registered (their end is noticed nowhere else), starts the deferred
    // restarts that are due and moves the start chain on past a program
    // that has not reported within the start time.  Runs on thread 0 from
    // the service timer.
    void CheckChildren();
    // True while aPid is a process this manager started and has not reaped.
    bool IsOwnChild(int32_t aPid);
    size_t GetStartListSize();
    size_t GetRecordCount();
    CAWMutexThread& GetLock() { return m_lock; }

private:
    struct Child {
        int pidfd;  // -1 when the kernel gave none
        CAWString name;
    };

    CProcessInfo* FindProcess_l(const CAWString& aName);
    CProjectManager* Projects();
    void PostStart(const CAWString& aName, const CVornKeyMap& aParams);
    int DoRestart(const CAWString& aName, bool aAllowDefer);
    void ReapChildren_l();
    bool ReapChild_l(int32_t aPid, bool aReport);
    // Signals the children among aPids (SIGTERM, then SIGKILL) and waits,
    // bounded, until they are gone.  Called without the lock held.
    void TerminateChildren(const std::vector<int32_t>& aPids);
    // Waits up to aMs for the child to end; true when it is gone.
    bool WaitChildGone(int32_t aPid, int aMs);

    CAWMutexThread m_lock;
    CProjectManager* m_pProjects;
    std::map<CAWString, std::unique_ptr<CProcessInfo>> m_names;
    std::map<uint16_t, std::unique_ptr<CProcessInfo>> m_pnos;
    std::list<std::pair<CAWString, CVornKeyMap>> m_startList;
    std::map<int32_t, Child> m_children;
    // Children reaped since the last CheckChildren.
    std::vector<int32_t> m_ended;
    // The program the start chain waits for and since when (0: none).
    CAWString m_chainWaitName;
    int64_t m_chainWaitSinceMs = 0;
    int64_t m_startTimeoutMs = kDefaultStartTimeoutMs;
    int64_t m_backoffBaseMs = kBackoffBaseMs;
    int64_t m_stableRunMs = kStableRunMs;
    void (*m_pAllStartedHook)();
    void (*m_pExitHook)();
};
