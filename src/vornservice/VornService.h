// The service core: start-up of the node, its settings, the service-address
// shared memory, the project and application lists, the Raft node and the
// service timer that drives it.
#pragma once

#include <atomic>
#include <cstdint>

#include "nimbbase/AWMutex.h"
#include "nimbbase/AWShmBase.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWTimerWrapperID.h"
#include "vornservice/RaftConsensus.h"
#include "vornservice/VornConfig.h"
#include "vornservice/VornServiceAddress.h"
#include "vornservice/VornServer.h"

// True when the program was started with "standlone" as its first argument.
extern bool g_bVornStandalone;
bool VornParseStandalone(int aArgc, char** aArgv);

// Prints "Banner:" and the banner: <root>/conf/banner.txt when it can be
// read (it then replaces the built-in banner), else the built-in one.
void PrintBanner();
CAWString GetVornBanner();

// The program: -1 without VORN_ROOT, the thread manager's code when the main
// thread cannot be set up, otherwise the service's exit code once its loop ends.
int RunService(int aArgc, char** aArgv);

class CVornService : public CAWTimerWrapperIDSink {
public:
    // The Raft step runs on a timer of its own, fine enough that the
    // randomised election timeout is not rounded to the service's 500-ms
    // duties.
    enum { RAFT_TICK_MS = 50 };

    static CVornService* Instance();

    void OnTimer(CAWTimerWrapperID* aId) override;
    virtual ~CVornService();
    virtual int ApplySettings(const CVornKeyMap& aKeys);

    // The start sequence, on thread 0.
    void Startup();
    // Publishes the service address; 0 or -1.
    int start();
    void AddProject(const CAWString& aLocation);
    void LoadStartupApps();
    // A process reported that it is ready (any thread).
    void OnProcessStarted(const CAWString& aName);
    // The start list ran empty: the start-up report, the end of the start
    // phase for the local processes and the 500 ms timer, done on thread 0.
    bool OnAllProcessStarted();
    void CloseShm();

    // Raft messages from a peer node, handed in by its channel with the
    // member the peer greeted as; the response is for the channel to send.
    int OnRequestVote(CRaftMember* aPeer, const RaftRequestVote& aMsg,
                      RaftRequestVoteResponse& aResponse);
    int OnRequestVoteResponse(CRaftMember* aPeer, const RaftRequestVoteResponse& aMsg);
    int OnAppendEntries(CRaftMember* aPeer, const RaftAppendEntries& aMsg,
                        RaftAppendEntriesResponse& aResponse);
    int OnAppendEntriesResponse(CRaftMember* aPeer, const RaftAppendEntriesResponse& aMsg);

    CRaftConsensus* GetRaft() { return m_pRaftServer; }
    CVornServer& GetServer() { return m_server; }
    CRaftMember* GetSelfNode() { return m_pSelfNode; }
    CAWString GetPersistPath() const;

    // Ends the service loop with the exit code (any thread).
    void RequestStop(int aExitCode);
    bool IsStopRequested() const { return m_bStopRequested.load(); }
    int GetExitCode() const { return m_nExitCode.load(); }
    // Cancels the timer and withdraws the service address (thread 0).
    void Shutdown();

    // Work of OnAllProcessStarted once it runs on thread 0.
    void FinishStartPhase();

private:
    CVornService();

    // The persistence store: checked, moved aside and made anew when it
    // fails its integrity check; the table is created only when missing.
    void OpenPersistStore();
    // Persistence of the Raft term and vote in the VORNDATA table.
    void RestoreRaftState();
    // One Raft step with the time that really passed; a leader that stepped
    // down tells the local processes at once.
    void RaftTick();
    static int PersistTerm(CRaftConsensus* aRaft, void* aUser, int32_t aTerm, int32_t aVote);
    static int PersistVote(CRaftConsensus* aRaft, void* aUser, int32_t aMemberId);
    static void RaftLog(CRaftConsensus* aRaft, void* aUser, CRaftMember* aMember,
                        const char* aText);
    int WriteData(const char* const* aKeys, const CAWString* aValues, int aCount);

    // The local IPC server's part of start-up, end of start-up and echo.
    int StartServer();
    void BootEnd();
    void SendEcho(uint32_t aRole);

    void ScheduleTimer(int aPeriodMs);
    bool ReadList(const CAWString& aPath, const CAWString& aShownName, const char* aMember,
                  Json::Value& aArray);

    CAWString m_strServerIP;
    uint16_t m_wPortInt;
    uint16_t m_wPortExt;
    CVornServer m_server;
    CAWTimerWrapperID m_timer;
    CAWTimerWrapperID m_raftTimer;
    bool m_bRaftTimerRunning;
    int64_t m_llRaftLastMs;
    int32_t m_nLastRole;
    CRaftConsensus* m_pRaftServer;
    CRaftMember* m_pSelfNode;
    uint32_t m_dwEchoInterval;
    uint32_t m_dwElapsed;
    CAWMutexThread m_shmLock;
    CAWShmBase m_shm;
    std::atomic<bool> m_bStopRequested;
    std::atomic<int> m_nExitCode;
};
