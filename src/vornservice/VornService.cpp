#include "vornservice/VornService.h"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "nimbbase/AWByteStream.h"
#include "nimbbase/AWConfig.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWFile.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWProcess.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"
#include "vornservice/Controller.h"
#include "vornservice/VornPeerChannel.h"
#include "vornshutdown/VornShutdownGuard.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/ProjectManager.h"

bool g_bVornStandalone = false;

namespace {

// Bound on the banner file: the banner is a few lines of text.
const size_t kMaxBannerBytes = 64 * 1024;

CAWString BuiltInBanner() {
    const CAWString stars(90, '*');
    return CAWString("\n") + stars +
           "\n*\n*  Vorn node service: start and supervise the node's applications\n*\n" + stars +
           "\n";
}

CAWMutexThread& BannerLock() {
    static CAWMutexThread lock;
    return lock;
}

CAWString& BannerText() {
    static CAWString text = BuiltInBanner();
    return text;
}

// Prints a start-up problem on the console and in the trace.
void Report(const CAWString& aText) {
    printf("%s\n", aText.c_str());
    fflush(stdout);
    AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, aText);
}

// Runs a step of the service on thread 0.
class CServiceCall : public IAWEvent {
public:
    enum EWhat { FINISH_START_PHASE, STOP };
    CServiceCall(EWhat aWhat, int aCode) : m_what(aWhat), m_code(aCode) {}
    long OnEventFire() override {
        CVornService* svc = CVornService::Instance();
        if (m_what == FINISH_START_PHASE) {
            svc->FinishStartPhase();
        } else {
            svc->Shutdown();
            svc->RequestStop(m_code);
        }
        return 0;
    }

private:
    EWhat m_what;
    int m_code;
};

bool PostToMain(IAWEvent* aEvent) {
    IAWEventQueue* q = CAWThreadManager::Instance()->GetThreadEventQueue(AW_THREAD_MAIN);
    if (!q) {
        aEvent->OnDestorySelf();
        return false;
    }
    return q->PostEvent(aEvent, IAWEventQueue::EPRIORITY_NORMAL) == 0;
}

// The segment of a service that was killed outlives it; it is removed at
// start as the run-time folders are.
void RemoveStaleSegment(const CAWString& aName) {
    char sysName[300];
    if (CAWShmBase::MakeSystemName(aName.c_str(), sysName, sizeof(sysName))) {
        shm_unlink(sysName);
    }
    const CAWString lockName = aName + "lock";
    if (CAWShmBase::MakeSystemName(lockName.c_str(), sysName, sizeof(sysName))) {
        shm_unlink(sysName);
    }
}

void LayOutRoot(const CAWString& aRoot) {
    static const char* const kFolders[] = {"bin",  "conf", "logs",   "system",
                                           "libs", "Lib",  "scripts"};
    CAWFile f;
    for (const char* folder : kFolders) {
        const CAWString path = aRoot + "/" + folder;
        if (!f.IsDir(path)) {
            f.Mkdir(path);
            if (!f.IsDir(path)) {
                printf("Warning: can not create the folder %s\n", path.c_str());
            }
        }
    }
}

void ByteOrderSelfCheck() {
    typedef CAWByteStreamT<CAWMessageBlock, CAWHostNetworkConvertorNormal> NetStream;
    CAWMessageBlock out(15);
    {
        NetStream os(out);
        os << static_cast<uint8_t>(1);
        if (os.IsGood()) {
            os << static_cast<uint16_t>(2);
        }
        if (os.IsGood()) {
            os << static_cast<uint32_t>(4);
        }
        if (os.IsGood()) {
            os << static_cast<uint64_t>(5);
        }
    }
    char buffer[15] = {0};
    size_t got = 0;
    out.Read(buffer, sizeof(buffer), &got);
    CAWMessageBlock in(sizeof(buffer), buffer, 0, got);
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    NetStream is(in);
    is >> a >> b >> c >> d;
    printf("a=%d,b=%d,c=%d,d=%d\n", a, b, static_cast<int>(c), static_cast<int>(d));
}

// Waits for SIGTERM and SIGINT (blocked in every thread) and ends the
// service through thread 0; SIGUSR2 from RunService ends the wait.
void SignalWaiter() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (sig == SIGUSR2) {
            return;
        }
        printf("vornservice: signal %d, stopping\n", sig);
        fflush(stdout);
        CServiceCall* ev = new (std::nothrow) CServiceCall(CServiceCall::STOP, 0);
        if (!ev || !PostToMain(ev)) {
            CVornService::Instance()->RequestStop(0);
        }
    }
}

// The shutdown listener on 127.0.0.1:33333, on a network thread of its own;
// it lives until RunService returns.
CController* g_pController = nullptr;
// The peer listener that the server drives; it lives until RunService returns.
CVornPeerAcceptor* g_pPeerAcceptor = nullptr;

int StartShutdownListener() {
    g_pController = new (std::nothrow) CController(&CVornService::Instance()->GetServer());
    if (!g_pController) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    return static_cast<int>(g_pController->Listen("127.0.0.1", kVornShutdownPort));
}

}  // namespace

bool VornParseStandalone(int aArgc, char** aArgv) {
    return aArgc >= 2 && aArgv && aArgv[1] && strcmp(aArgv[1], "standlone") == 0;
}

CAWString GetVornBanner() {
    CAWMutexGuardT<CAWMutexThread> guard(BannerLock());
    return BannerText();
}

void PrintBanner() {
    const CAWString root = GetVornRoot();
    if (root.empty()) {
        return;
    }
    const CAWString path = root + "/conf/banner.txt";
    CAWMutexGuardT<CAWMutexThread> guard(BannerLock());
    if (FILE* f = fopen(path.c_str(), "rb")) {
        CAWString text;
        char chunk[4096];
        size_t n;
        bool done = false;
        while (!done && text.size() < kMaxBannerBytes &&
               (n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
            const char* nul = static_cast<const char*>(memchr(chunk, '\0', n));
            if (nul) {
                n = static_cast<size_t>(nul - chunk);
                done = true;
            }
            text.append(chunk, std::min(n, kMaxBannerBytes - text.size()));
        }
        fclose(f);
        BannerText() = text;
    }
    printf("Banner:\n%s\n", BannerText().c_str());
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// CVornService

CVornService* CVornService::Instance() {
    // Made once and kept for the life of the process: threads and timers may
    // still reach it while the process exits.
    static CVornService* instance = new CVornService();
    return instance;
}

CVornService::CVornService()
    : m_wPortInt(0),
      m_wPortExt(0),
      m_pRaftServer(nullptr),
      m_pSelfNode(nullptr),
      m_dwEchoInterval(2000),
      m_dwElapsed(0),
      m_bStopRequested(false),
      m_nExitCode(0) {
    m_pRaftServer = CRaftConsensus::Create();
    if (m_pRaftServer) {
        m_pRaftServer->SetRequestTimeout(1000);
        RaftCallbacks cb{};
        // Members of other nodes carry their peer channel, which sends.
        CVornPeerChannel::InstallRaftSend(cb);
        cb.persistTerm = &CVornService::PersistTerm;
        cb.persistVote = &CVornService::PersistVote;
        cb.log = &CVornService::RaftLog;
        m_pRaftServer->SetCallbacks(cb, this);
    } else {
        Report("CVornService: out of memory, the node runs without Raft");
    }
    CProcessManager::Instance()->SetAllStartedHook(
        [] { CVornService::Instance()->OnAllProcessStarted(); });
    CProcessManager::Instance()->SetExitHook([] { CVornService::Instance()->CloseShm(); });
}

CVornService::~CVornService() {
    m_timer.Cancel();
    CloseShm();
    delete m_pRaftServer;
}

CAWString CVornService::GetPersistPath() const {
    return GetBinHomePath() + "/system/vornservice.persis";
}

int CVornService::ApplySettings(const CVornKeyMap& aKeys) {
    CVornConfig* cfg = CVornConfig::Instance();
    cfg->Load(aKeys);
    CProcessManager::Instance()->SetStartTimeoutMs(cfg->StartTimeoutInMs);
    // The node's member is keyed by the loaded DataCenterId, before the
    // timer first drives Raft and before any peer can be linked.
    if (m_pRaftServer) {
        if (m_pSelfNode && m_pSelfNode->GetId() != cfg->DataCenterId) {
            m_pRaftServer->RemoveMember(m_pSelfNode);
            m_pSelfNode = nullptr;
        }
        if (!m_pSelfNode) {
            m_pSelfNode = m_pRaftServer->AddMember(this, cfg->DataCenterId, true);
            if (!m_pSelfNode) {
                Report("CVornService: the node could not join Raft");
            }
        }
    }
    return start();
}

int CVornService::start() {
    const CAWString root = GetVornRoot();
    printf("CVornService::start\n");
    if (root.empty()) {
        printf("CVornService::binpath is null\n");
        return -1;
    }
    CVornConfig* cfg = CVornConfig::Instance();
    m_strServerIP = cfg->VornServerIP;
    m_wPortInt = cfg->VornPortInt;
    m_wPortExt = cfg->VornPortExt;

    if (StartServer() != 0) {
        printf("CVornService::m_server.Init is error\n");
    }

    unsigned char record[VORN_WSF_SIZE];
    VornFillServiceAddress(record, m_strServerIP, m_wPortInt);

    const CAWString name = root + "/system/vornservice.wsf";
    CAWFile::mkdir(root + "/system");
    printf("CVornService::start=%s\n", name.c_str());
    CAWMutexGuardT<CAWMutexThread> guard(m_shmLock);
    if (m_shm.Create(name.c_str(), VORN_WSF_SIZE, 0) == -1) {
        Report("CVornService::start: can not create the shared memory " + name);
        return -1;
    }
    void* mem = m_shm.MemLock();
    if (!mem) {
        Report("CVornService::start: can not lock the shared memory " + name);
        return -1;
    }
    memcpy(mem, record, sizeof(record));
    m_shm.MemUnlock();
    return 0;
}

void CVornService::CloseShm() {
    CAWMutexGuardT<CAWMutexThread> guard(m_shmLock);
    m_shm.Close();
}

bool CVornService::ReadList(const CAWString& aPath, const CAWString& aShownName,
                            const char* aMember, Json::Value& aArray) {
    char* content = nullptr;
    size_t length = 0;
    if (NWFileGetFileContent(aPath.c_str(), &content, length) != 0 || length == 0) {
        if (content) {
            NWFileFreeFileContent(content);
        }
        printf("Start Process ,can not find the file,the filename is %s\n", aPath.c_str());
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "can not read " << aPath);
        return false;
    }
    Json::Value root;
    std::string error;
    const bool ok = VornParseJson(content, content + length, root, &error);
    NWFileFreeFileContent(content);
    if (!ok) {
        printf("Start Process ,can not parser apps.json ,the filename is %s\n", aShownName.c_str());
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "invalid JSON in " << aPath << ": " << error.c_str());
        return false;
    }
    if (!root.isObject() || !root.isMember(aMember) || root[aMember].isNull()) {
        printf("error, can not find json apps value\n");
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, aPath << " has no \"" << aMember << "\" member");
        return false;
    }
    if (!root[aMember].isArray()) {
        printf(" error, json apps is not array\n");
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, aPath << ": \"" << aMember << "\" is not an array");
        return false;
    }
    aArray = root[aMember];
    return true;
}

void CVornService::Startup() {
    const CAWString home = GetBinHomePath();

    const CAWString dbPath = GetPersistPath();
    sqlite3* db = nullptr;
    if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) {
        printf("Can't open database:%s\n", db ? sqlite3_errmsg(db) : "out of memory");
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "Can't open database " << dbPath);
    } else {
        // A reader of the file (a tool, a test) must not make the creation
        // fail with "database is locked": wait for it a little.
        sqlite3_busy_timeout(db, 2000);
        char* err = nullptr;
        if (sqlite3_exec(db,
                         "CREATE TABLE VORNDATA(URL TEXT PRIMARY KEY     NOT NULL,VALUE           "
                         "TEXT    NOT NULL);",
                         nullptr, nullptr, &err) != SQLITE_OK) {
            AW_FATAL_TRACE("SQL error: " << (err ? err : ""));
            sqlite3_free(err);
        }
    }
    sqlite3_close(db);
    RestoreRaftState();

    const CAWString cfgPath = home + "/conf/vornservice.cfg";
    if (CConfigFile::Instance()->Open(cfgPath) != 0) {
        Report("Warning: can not load " + cfgPath +
               " (missing or malformed), every setting takes its default");
    }
    CVornKeyMap keys;
    CVornConfig::ReadSettings(*CConfigFile::Instance(), keys);
    if (ApplySettings(keys) != 0) {
        Report("CVornService: the service address could not be published");
    }
    CProcessManager::Instance()->RegisterSelf(keys);

    Json::Value projects;
    if (!ReadList(home + "/conf/" + keys["Projects"], keys["Projects"], "projects", projects)) {
        return;
    }
    for (const Json::Value& p : projects) {
        const Json::Value loc = p.isObject() ? p.get("location", Json::Value()) : Json::Value();
        AddProject(loc.isString() ? CAWString(loc.asCString()) : CAWString());
    }
    AddProject(home);

    if (g_bVornStandalone) {
        CProcessManager::Instance()->PrintStartupReport();
        BootEnd();
        ScheduleTimer(500);
    } else {
        LoadStartupApps();
    }
    if (IsStopRequested()) {
        return;
    }
    ScheduleTimer(1000);
}

void CVornService::ScheduleTimer(int aPeriodMs) {
    // A new period replaces the running one.
    m_timer.Cancel();
    AwResult rv =
        m_timer.Schedule(this, CAWTimeValue(aPeriodMs / 1000, (aPeriodMs % 1000) * 1000), 0);
    if (rv != 0) {
        Report("CVornService: the service timer could not be scheduled, error " + U32ToStr(rv));
    }
}

void CVornService::AddProject(const CAWString& aLocation) {
    if (aLocation.empty()) {
        printf("Error no process name\n");
        return;
    }
    printf("Load Project................%s\n", aLocation.c_str());
    CAWFile f;
    if (!f.IsDir(aLocation)) {
        Report("Warning: the project folder " + aLocation + " does not exist");
    }
    CProjectManager::Instance()->LoadProject(aLocation);
}

void CVornService::LoadStartupApps() {
    const CAWString home = GetBinHomePath();
    const CAWString cfgPath = home + "/conf/vornservice.cfg";
    CConfigFile::Instance()->Open(cfgPath);
    const CAWString value =
        CConfigFile::Instance()->GetStringParam("VornService", "StartupApps", "apps.json");
    const CAWString path = home + "/conf/" + value;
    Json::Value apps;
    if (!ReadList(path, path, "apps", apps)) {
        return;
    }
    static const char* const kMembers[] = {"ProcessName", "AutoRestart", "Version", "Category",
                                           "Origin",      "Title",       "Desc",    "URL"};
    for (const Json::Value& app : apps) {
        CVornKeyMap params;
        if (app.isObject()) {
            for (const char* m : kMembers) {
                const Json::Value& v = app[m];
                if (!v.isNull() && v.isConvertibleTo(Json::stringValue)) {
                    params[m] = CAWString(v.asString().c_str(), v.asString().size());
                }
            }
        }
        const CAWString name = params["ProcessName"];
        if (name.empty()) {
            printf("Error start process ,but have not process name\n");
            AW_TRACE_AT(AW_TRACE_LEVEL_FATAL,
                        path << ": an application without ProcessName, no application starts");
            return;
        }
        if (CProcessManager::Instance()->AddStartupApp(name, params) != 0) {
            Report("vornservice: " + name +
                   " of this node already runs, the node is not started again");
            RequestStop(1);
            return;
        }
    }
    CProcessManager::Instance()->StartApps();
}

void CVornService::OnTimer(CAWTimerWrapperID* aId) {
    (void)aId;
    CProcessManager::Instance()->CheckChildren();
    if (m_pRaftServer) {
        m_pRaftServer->Periodic(500);
    }
    m_dwElapsed += 500;
    if (m_dwElapsed >= m_dwEchoInterval) {
        SendEcho(m_pRaftServer ? static_cast<uint32_t>(m_pRaftServer->GetRole()) : 0u);
        m_dwElapsed = 0;
    }
}

void CVornService::OnProcessStarted(const CAWString& aName) {
    CProcessManager::Instance()->StartNext(aName);
}

bool CVornService::OnAllProcessStarted() {
    if (CAWThreadManager::IsEqualCurrentThread(static_cast<int>(AW_THREAD_MAIN))) {
        FinishStartPhase();
        return true;
    }
    CServiceCall* ev = new (std::nothrow) CServiceCall(CServiceCall::FINISH_START_PHASE, 0);
    if (!ev || !PostToMain(ev)) {
        Report("CVornService: the end of the start phase could not be handed to thread 0");
    }
    return true;
}

void CVornService::FinishStartPhase() {
    CProcessManager::Instance()->PrintStartupReport();
    BootEnd();
    ScheduleTimer(500);
}

int CVornService::StartServer() {
    if (!g_pPeerAcceptor) {
        g_pPeerAcceptor = new (std::nothrow) CVornPeerAcceptor(
            [this](const CAWInetAddr& aAddr) { return m_server.FindPeerChannel(aAddr); },
            [this](uint32_t aIp, uint16_t aPort, bool aListening) {
                m_server.NotifyPeerListener(aIp, aPort, aListening);
            });
        m_server.SetPeerListener(g_pPeerAcceptor);
    }
    m_server.SetPeerChannelFactory(CVornPeerChannel::MakeFactory(m_pRaftServer));
    m_server.SetProcessStartedHook(
        [](const CAWString& aName) { CVornService::Instance()->OnProcessStarted(aName); });
    return m_server.Init(m_strServerIP.c_str(), m_wPortInt, m_wPortExt) == AW_OK ? 0
                                                                                 : AW_ERROR_FAILURE;
}

void CVornService::BootEnd() {
    m_server.BootEnd();
}

void CVornService::SendEcho(uint32_t aRole) {
    m_server.SendEcho(aRole);
}

void CVornService::RequestStop(int aExitCode) {
    m_nExitCode = aExitCode;
    m_bStopRequested = true;
    CAWThread* main = CAWThreadManager::Instance()->GetThread(AW_THREAD_MAIN);
    if (main) {
        main->Stop();
    }
}

void CVornService::Shutdown() {
    m_timer.Cancel();
    // The listeners go (the local socket file with them) before the address does.
    m_server.Stop();
    CloseShm();
}

int CVornService::OnRequestVote(CRaftMember* aPeer, const RaftRequestVote& aMsg,
                                RaftRequestVoteResponse& aResponse) {
    if (!aPeer || !m_pRaftServer) {
        return RAFT_ERR_NOTHING;
    }
    return m_pRaftServer->RecvRequestVote(aPeer, aMsg, aResponse);
}

int CVornService::OnRequestVoteResponse(CRaftMember* aPeer, const RaftRequestVoteResponse& aMsg) {
    if (!aPeer || !m_pRaftServer) {
        return RAFT_ERR_NOTHING;
    }
    return m_pRaftServer->RecvRequestVoteResponse(aPeer, aMsg);
}

int CVornService::OnAppendEntries(CRaftMember* aPeer, const RaftAppendEntries& aMsg,
                                  RaftAppendEntriesResponse& aResponse) {
    if (!aPeer || !m_pRaftServer) {
        return RAFT_ERR_NOTHING;
    }
    return m_pRaftServer->RecvAppendEntries(aPeer, aMsg, aResponse);
}

int CVornService::OnAppendEntriesResponse(CRaftMember* aPeer,
                                          const RaftAppendEntriesResponse& aMsg) {
    if (!aPeer || !m_pRaftServer) {
        return RAFT_ERR_NOTHING;
    }
    return m_pRaftServer->RecvAppendEntriesResponse(aPeer, aMsg);
}

// ---------------------------------------------------------------------------
// Raft persistence

int CVornService::WriteData(const char* const* aKeys, const CAWString* aValues, int aCount) {
    sqlite3* db = nullptr;
    if (sqlite3_open(GetPersistPath().c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 1000);
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO VORNDATA(URL,VALUE) VALUES(?1,?2)",
                                  -1, &st, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < aCount; ++i) {
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, aKeys[i], -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, aValues[i].c_str(), static_cast<int>(aValues[i].size()),
                          SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "Raft state not stored: " << sqlite3_errmsg(db));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return ok ? 0 : -1;
}

int CVornService::PersistTerm(CRaftConsensus* aRaft, void* aUser, int32_t aTerm, int32_t aVote) {
    (void)aRaft;
    const char* keys[] = {RAFT_PERSIST_KEY_TERM, RAFT_PERSIST_KEY_VOTE};
    const CAWString values[] = {CAWString(std::to_string(aTerm).c_str()),
                                CAWString(std::to_string(aVote).c_str())};
    return static_cast<CVornService*>(aUser)->WriteData(keys, values, 2);
}

int CVornService::PersistVote(CRaftConsensus* aRaft, void* aUser, int32_t aMemberId) {
    (void)aRaft;
    const char* keys[] = {RAFT_PERSIST_KEY_VOTE};
    const CAWString values[] = {CAWString(std::to_string(aMemberId).c_str())};
    return static_cast<CVornService*>(aUser)->WriteData(keys, values, 1);
}

void CVornService::RaftLog(CRaftConsensus* aRaft, void* aUser, CRaftMember* aMember,
                           const char* aText) {
    (void)aRaft;
    (void)aUser;
    (void)aMember;
    AW_INFO_TRACE("raft: " << (aText ? aText : ""));
}

void CVornService::RestoreRaftState() {
    if (!m_pRaftServer) {
        return;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(GetPersistPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    auto read = [db](const char* key, int32_t& out) {
        sqlite3_stmt* st = nullptr;
        bool found = false;
        if (sqlite3_prepare_v2(db, "SELECT VALUE FROM VORNDATA WHERE URL=?1", -1, &st, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* t = sqlite3_column_text(st, 0);
                found = t && StrTo32(reinterpret_cast<const char*>(t), out) == 0;
            }
        }
        sqlite3_finalize(st);
        return found;
    };
    int32_t term = 0;
    int32_t vote = -1;
    if (read(RAFT_PERSIST_KEY_TERM, term)) {
        if (!read(RAFT_PERSIST_KEY_VOTE, vote)) {
            vote = -1;
        }
        if (m_pRaftServer->RestoreState(term, vote) != RAFT_OK) {
            AW_TRACE_AT(AW_TRACE_LEVEL_FATAL,
                        "stored Raft state refused: term=" << term << " vote=" << vote);
        }
    }
    sqlite3_close(db);
}

// ---------------------------------------------------------------------------
// RunService

int RunService(int aArgc, char** aArgv) {
    const CAWString root = GetVornRoot();
    if (root.empty()) {
        return -1;
    }
    CAWFile files;
    files.DeleteDir(root + "/system/vornservice.wsf");
    files.DeleteDir(root + "/system/vornshmm");
    files.DeleteDir(root + "/system/ipc");
    files.DeleteDir(root + "/system/shmipc");
    RemoveStaleSegment(root + "/system/vornservice.wsf");
    LayOutRoot(root);

    // Termination requests are taken by one waiting thread; every thread
    // made from here on inherits the blocked set.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    long rv = CAWThreadManager::Instance()->InitMainThread(aArgc, aArgv);
    if (rv != 0) {
        printf("ERROR: the main thread could not be set up, error %ld\n", rv);
        return static_cast<int>(rv);
    }
    CAWThread* mainThread = CAWThreadManager::Instance()->GetThread(AW_THREAD_MAIN);
    if (!mainThread) {
        printf("ERROR: Get the Engine thread failed!");
        printf("\n");
        return 10001;
    }

    // The listener's result is reported, loudly, and start-up goes on.
    const int listen = StartShutdownListener();
    if (listen != 0) {
        Report("ERROR: the shutdown listener on 127.0.0.1:33333 did not start (error " +
               U32ToStr(static_cast<uint32_t>(listen)) + "); stop the node with SIGTERM");
    }

    ByteOrderSelfCheck();

    CVornService* service = CVornService::Instance();
    std::thread waiter;
    try {
        waiter = std::thread(SignalWaiter);
    } catch (...) {
        Report("ERROR: no thread for the termination signals");
    }

    service->Startup();
    fflush(stdout);
    if (!service->IsStopRequested()) {
        mainThread->OnThreadRun();
    }
    service->Shutdown();
    // No process that this node started outlives it.
    CProcessManager::Instance()->TerminateAllChildren();

    if (waiter.joinable()) {
        pthread_kill(waiter.native_handle(), SIGUSR2);
        waiter.join();
    }
    delete g_pController;
    g_pController = nullptr;
    if (g_pPeerAcceptor) {
        service->GetServer().SetPeerListener(nullptr);
        g_pPeerAcceptor->StopListen();
        delete g_pPeerAcceptor;
        g_pPeerAcceptor = nullptr;
    }
    fflush(stdout);
    return service->GetExitCode();
}
