/*
 * Brings up and runs the node service. RunService clears the run-time files and shared segment
 * that a killed instance left behind, lays out the root folders, blocks the termination signals
 * for every thread, sets up thread 0 and the shutdown listener, starts a signal-waiting thread,
 * then calls CVornService::Startup and runs thread 0's loop until a stop is requested. Startup
 * checks the SQLite persistence store, restores the Raft term and vote, loads the settings,
 * publishes the service address in a shared segment, and loads the projects and startup
 * applications. Two timers drive the running node: a service timer checks the children and sends
 * echoes carrying the Raft role, and a Raft timer steps the consensus. Steps that must run on
 * thread 0 are posted there as CServiceCall events, and RunService tears everything down after the
 * loop returns.
 */
#include "vornservice/VornService.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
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

// When true, Startup starts no applications and ends the start phase at once with the steps of
// FinishStartPhase.
bool g_bVornStandalone = false;

namespace {

// Bound on the banner file: the banner is a few lines of text.
const size_t kMaxBannerBytes = 64 * 1024;

// The banner that is used until PrintBanner reads conf/banner.txt, framed by lines of 90 stars.
CAWString BuiltInBanner() {
    const CAWString stars(90, '*');
    return CAWString("\n") + stars +
           "\n*\n*  Vorn node service: start and supervise the node's applications\n*\n" + stars +
           "\n";
}

// A function-local static, so the mutex exists on first use from any thread; it guards BannerText
// between GetVornBanner and PrintBanner.
CAWMutexThread& BannerLock() {
    static CAWMutexThread lock;
    return lock;
}

// Set to the built-in banner on its first call; it is only read or replaced while BannerLock is
// held.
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
    // FINISH_START_PHASE runs FinishStartPhase; STOP runs Shutdown and then RequestStop with
    // m_code.
    enum EWhat { FINISH_START_PHASE, STOP };
    CServiceCall(EWhat aWhat, int aCode) : m_what(aWhat), m_code(aCode) {}
    long OnEventFire() override {
        CVornService* svc = CVornService::Instance();
        if (m_what == FINISH_START_PHASE) {
            svc->FinishStartPhase();
        } else {
            // Shutdown goes first, while thread 0 still runs: timers are cancelled and listeners
            // stopped, and then RequestStop ends the loop so that OnThreadRun in RunService
            // returns.
            svc->Shutdown();
            svc->RequestStop(m_code);
        }
        return 0;
    }

private:
    EWhat m_what;
    int m_code;
};

// Hands aEvent to thread 0's queue. When there is no queue, the event is destroyed here and false
// is returned; otherwise the result is whether PostEvent returned 0. Callers act on false
// themselves, as SignalWaiter does by calling RequestStop directly.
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
    // When MakeSystemName cannot form the system name in these 300 bytes, that unlink is skipped.
    char sysName[300];
    if (CAWShmBase::MakeSystemName(aName.c_str(), sysName, sizeof(sysName))) {
        shm_unlink(sysName);
    }
    // The companion segment is the name with "lock" appended, for example
    // ".../vornservice.wsflock", and it is removed the same way.
    const CAWString lockName = aName + "lock";
    if (CAWShmBase::MakeSystemName(lockName.c_str(), sysName, sizeof(sysName))) {
        shm_unlink(sysName);
    }
}

// The list file that a setting names must lie inside <home>/conf: no
// absolute path, no "..", no symbolic link that leads out of it.
bool InsideConf(const CAWString& aHome, const CAWString& aName) {
    // Empty names and absolute paths are refused before the file system is touched.
    if (aName.empty() || aName[0] == '/') {
        return false;
    }
    // Checks each '/'-separated component; the bound at <= size lets the last component through
    // the loop too. For "a/../b" the components are "a", "..", "b", and the second one returns
    // false. Only a component that is exactly ".." matches, since compare also checks the length,
    // so "..x" passes.
    for (size_t at = 0; at <= aName.size();) {
        size_t end = aName.find('/', at);
        if (end == CAWString::npos) {
            end = aName.size();
        }
        if (aName.compare(at, end - at, "..") == 0) {
            return false;
        }
        at = end + 1;
    }
    // The lexical check cannot see symbolic links, so conf and the file are both resolved with
    // realpath, and the file must lie under conf's resolved path.
    char* conf = realpath((aHome + "/conf").c_str(), nullptr);
    if (!conf) {
        return true;  // nothing there to escape from; the read reports it
    }
    // The trailing '/' keeps a sibling out: with conf at /n/conf, a file resolved to /n/conf2/a
    // starts with "/n/conf" but not with "/n/conf/".
    const std::string base = std::string(conf) + "/";
    free(conf);
    char* file = realpath((aHome + "/conf/" + aName).c_str(), nullptr);
    if (!file) {
        return true;  // missing: the read reports it
    }
    const bool inside = std::string(file).compare(0, base.size(), base) == 0;
    free(file);
    return inside;
}

// The persistence file holds the node's state: only the service's user
// reads it.
void MakePrivateFile(const CAWString& aPath) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the mode is never applied through one.
    // O_CREAT makes a new file 0600, and fchmod narrows an existing file that was wider. A failed
    // open changes nothing.
    int fd = open(aPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
}

// Creates each of the seven folders that is not already a directory; a folder that still cannot be
// made only prints a warning, and start-up goes on.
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

// Writes 1, 2, 4 and 5 as u8, u16, u32 and u64 through the network-order stream (1+2+4+8 = 15
// bytes, the block's size), reads them back and prints them. Each write after the first happens
// only while the stream is still good. The check only prints; nothing stops on a mismatch.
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
    // The input block wraps only the got bytes that were actually read out of the output block.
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
    // The same set that RunService blocks in every thread; sigwait takes a signal only because it
    // is blocked, so only this thread receives it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        int sig = 0;
        // A failed sigwait is simply retried.
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (sig == SIGUSR2) {
            return;
        }
        printf("vornservice: signal %d, stopping\n", sig);
        fflush(stdout);
        // The loop goes on after a STOP, so each later signal posts another stop. When allocation
        // or posting fails, RequestStop is called from this thread; thread 0's loop ends without
        // Shutdown here, and RunService runs Shutdown after the loop anyway.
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

// True only when the first argument is exactly "standlone"; no other argument is looked at.
bool VornParseStandalone(int aArgc, char** aArgv) {
    return aArgc >= 2 && aArgv && aArgv[1] && strcmp(aArgv[1], "standlone") == 0;
}

CAWString GetVornBanner() {
    // The text is returned by value while the lock is held, so a concurrent PrintBanner cannot
    // change it in the middle of the copy.
    CAWMutexGuardT<CAWMutexThread> guard(BannerLock());
    return BannerText();
}

// Without a root nothing is printed. When conf/banner.txt opens, its content replaces the banner,
// even when it is empty. When it cannot be opened, the current text is kept and printed.
void PrintBanner() {
    const CAWString root = GetVornRoot();
    if (root.empty()) {
        return;
    }
    const CAWString path = root + "/conf/banner.txt";
    CAWMutexGuardT<CAWMutexThread> guard(BannerLock());
    if (FILE* f = fopen(path.c_str(), "rbe")) {
        CAWString text;
        char chunk[4096];
        size_t n;
        bool done = false;
        // Reads 4096-byte chunks until end of file, a NUL byte or kMaxBannerBytes. Each append is
        // capped by the room left: with 64000 bytes held and a full chunk read, only 1536 are
        // appended, reaching 65536, and the loop stops.
        while (!done && text.size() < kMaxBannerBytes &&
               (n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
            // Only this chunk is searched. Text before the first NUL is kept, and the rest of the
            // file is not read.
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

// The echo interval is 2000 ms, counted in OnTimer's 500 ms steps. When CRaftConsensus cannot be
// made, every Raft path below checks m_pRaftServer and skips the work.
CVornService::CVornService()
    : m_wPortInt(0),
      m_wPortExt(0),
      m_bRaftTimerRunning(false),
      m_llRaftLastMs(0),
      m_nLastRole(RAFT_ROLE_FOLLOWER),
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
        // SetCallbacks passes this as the user pointer, and PersistTerm and PersistVote cast it
        // back to write through WriteData.
        cb.persistTerm = &CVornService::PersistTerm;
        cb.persistVote = &CVornService::PersistVote;
        cb.log = &CVornService::RaftLog;
        m_pRaftServer->SetCallbacks(cb, this);
    } else {
        Report("CVornService: out of memory, the node runs without Raft");
    }
    // The hook may fire on any thread; OnAllProcessStarted hands the work to thread 0 when needed.
    CProcessManager::Instance()->SetAllStartedHook(
        [] { CVornService::Instance()->OnAllProcessStarted(); });
    // A kill-all ends the process at once: the listeners go first, so that
    // the local socket file does not outlive the service.
    CProcessManager::Instance()->SetExitHook([] {
        CVornService::Instance()->GetServer().Stop();
        CVornService::Instance()->CloseShm();
    });
}

CVornService::~CVornService() {
    // The timers are cancelled before the Raft object is deleted, so no tick can step a deleted
    // server.
    m_timer.Cancel();
    m_raftTimer.Cancel();
    CloseShm();
    delete m_pRaftServer;
}

CAWString CVornService::GetPersistPath() const {
    // The store lies at <bin home>/system/vornservice.persis. MakePrivateFile, OpenPersistStore,
    // RestoreRaftState and every WriteData use this path.
    return GetBinHomePath() + "/system/vornservice.persis";
}

// The node's own Raft member is keyed by DataCenterId. When a later call loads a different id, the
// old member is removed and a new one is added; an unchanged id keeps the member. The result is
// start()'s.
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

// Reads the address settings and initializes the server. A server failure is only printed, and the
// address is still published. The record is then written into the shared segment vornservice.wsf.
// It returns -1 without a root or when the segment cannot be created or locked.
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

    // The record has VORN_WSF_SIZE bytes, the same size the segment is created with, so the memcpy
    // fills it exactly.
    unsigned char record[VORN_WSF_SIZE];
    VornFillServiceAddress(record, m_strServerIP, m_wPortInt);

    const CAWString name = root + "/system/vornservice.wsf";
    CAWFile::mkdir(root + "/system");
    printf("CVornService::start=%s\n", name.c_str());
    // Held across create and write so that CloseShm, called from Shutdown, the exit hook and the
    // destructor, cannot close the segment midway.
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

// Serialized with start's write. It is reached from Shutdown, the kill-all exit hook and the
// destructor, so it can run more than once.
void CVornService::CloseShm() {
    CAWMutexGuardT<CAWMutexThread> guard(m_shmLock);
    m_shm.Close();
}

// Reads the whole file, parses it as JSON and requires an object whose aMember is a non-null
// array, which is copied into aArray. An empty file counts as unreadable. aShownName is used only
// in a console line. Every failure prints, traces and returns false, leaving aArray untouched.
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

// The order matters. The store is made private and checked before the Raft state is read from it.
// Settings and ClusterKey are set before ApplySettings, whose start() runs StartServer, and
// StartServer hands the key to the peer channel factory. Projects come next, then the
// applications, then the timer.
void CVornService::Startup() {
    const CAWString home = GetBinHomePath();

    MakePrivateFile(GetPersistPath());
    OpenPersistStore();
    RestoreRaftState();

    const CAWString cfgPath = home + "/conf/vornservice.cfg";
    if (CConfigFile::Instance()->Open(cfgPath) != 0) {
        Report("Warning: can not load " + cfgPath +
               " (missing or malformed), every setting takes its default");
    }
    CVornKeyMap keys;
    CVornConfig::ReadSettings(*CConfigFile::Instance(), keys);
    CVornConfig::Instance()->ClusterKey =
        CConfigFile::Instance()->GetStringParam("VornService", "ClusterKey", "");
    if (!CVornConfig::Instance()->ClusterKey.empty()) {
        // Its length only: the key itself is never shown.
        printf("Peers must prove the cluster key (%u bytes)\n",
               static_cast<unsigned>(CVornConfig::Instance()->ClusterKey.size()));
    }
    if (ApplySettings(keys) != 0) {
        Report("CVornService: the service address could not be published");
    }
    CProcessManager::Instance()->RegisterSelf(keys);

    Json::Value projects;
    // An empty or escaping Projects value stops Startup here: no projects, no applications, and no
    // service or Raft timer is scheduled.
    if (!InsideConf(home, keys["Projects"])) {
        Report("ERROR: the setting Projects=" + keys["Projects"] +
               " names a file outside conf/; no project list is read");
        return;
    }
    // A failed read also returns before any timer is scheduled.
    if (!ReadList(home + "/conf/" + keys["Projects"], keys["Projects"], "projects", projects)) {
        return;
    }
    // An entry that is not an object, or whose location is not a string, gives an empty location,
    // which AddProject prints and skips.
    for (const Json::Value& p : projects) {
        const Json::Value loc = p.isObject() ? p.get("location", Json::Value()) : Json::Value();
        AddProject(loc.isString() ? CAWString(loc.asCString()) : CAWString());
    }
    // The bin home is always loaded as a project, after the listed ones.
    AddProject(home);

    if (g_bVornStandalone) {
        CProcessManager::Instance()->PrintStartupReport();
        BootEnd();
        ScheduleTimer(500);
    } else {
        LoadStartupApps();
    }
    // LoadStartupApps calls RequestStop(1) when an application of this node already runs; no timer
    // is then scheduled, and RunService skips thread 0's loop.
    if (IsStopRequested()) {
        return;
    }
    ScheduleTimer(1000);
}

// The period is split into seconds and microseconds, so 1500 ms becomes (1, 500000). The Raft
// timer is started only once, at RAFT_TICK_MS; m_bRaftTimerRunning keeps later calls from
// rescheduling it, and setting m_llRaftLastMs to now makes the first tick measure from here.
void CVornService::ScheduleTimer(int aPeriodMs) {
    // A new period replaces the running one.
    m_timer.Cancel();
    AwResult rv =
        m_timer.Schedule(this, CAWTimeValue(aPeriodMs / 1000, (aPeriodMs % 1000) * 1000), 0);
    if (rv != 0) {
        Report("CVornService: the service timer could not be scheduled, error " + U32ToStr(rv));
    }
    // Raft is stepped from the first scheduling of the service timer on,
    // whatever that timer's period.
    if (m_pRaftServer && !m_bRaftTimerRunning) {
        m_llRaftLastMs = CAWTimeValue::GetMonotonicTime().GetTotalInMsec();
        rv = m_raftTimer.Schedule(this, CAWTimeValue(0, RAFT_TICK_MS * 1000), 0);
        if (rv != 0) {
            Report("CVornService: the Raft timer could not be scheduled, error " + U32ToStr(rv));
        } else {
            m_bRaftTimerRunning = true;
        }
    }
}

// An empty location is printed and skipped. A missing folder only draws a warning, and LoadProject
// is still called with it.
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

// Reopens the config to read StartupApps, which defaults to apps.json. All entries are added
// before StartApps runs. One entry without ProcessName returns before StartApps, so none of the
// entries added before it are started either.
void CVornService::LoadStartupApps() {
    const CAWString home = GetBinHomePath();
    const CAWString cfgPath = home + "/conf/vornservice.cfg";
    CConfigFile::Instance()->Open(cfgPath);
    const CAWString value =
        CConfigFile::Instance()->GetStringParam("VornService", "StartupApps", "apps.json");
    const CAWString path = home + "/conf/" + value;
    if (!InsideConf(home, value)) {
        Report("ERROR: the setting StartupApps=" + value +
               " names a file outside conf/; no application is started");
        return;
    }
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
                // JSON numbers and booleans are convertible and kept as text, so AutoRestart: true
                // becomes "true". Arrays and objects are not convertible, and those members are
                // left out.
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
        // A nonzero result means the name already runs on this node: the service stops with exit
        // code 1, and StartApps is never reached.
        if (CProcessManager::Instance()->AddStartupApp(name, params) != 0) {
            Report("vornservice: " + name +
                   " of this node already runs, the node is not started again");
            RequestStop(1);
            return;
        }
    }
    CProcessManager::Instance()->StartApps();
}

// Steps Raft by the time that really passed. A tick 3000 ms late counts as 500, and a negative
// difference counts as 0. When this node led at the last tick and no longer does, an echo with the
// new role goes out at once instead of waiting for the interval.
void CVornService::RaftTick() {
    if (!m_pRaftServer) {
        return;
    }
    // The time that really passed, so that a late timer does not stretch the
    // election timeout; a long stall counts as one bounded step.
    const int64_t now = CAWTimeValue::GetMonotonicTime().GetTotalInMsec();
    const int64_t elapsed = std::clamp<int64_t>(now - m_llRaftLastMs, 0, 500);
    m_llRaftLastMs = now;
    m_pRaftServer->Periodic(static_cast<int32_t>(elapsed));
    const int32_t role = m_pRaftServer->GetRole();
    if (m_nLastRole == RAFT_ROLE_LEADER && role != RAFT_ROLE_LEADER) {
        // The applications must not go on believing this node leads.
        SendEcho(static_cast<uint32_t>(role));
    }
    m_nLastRole = role;
}

// Both timers call here, and the Raft timer is told apart by its address. Each service tick counts
// as 500 ms, whatever the period, so the 2000 ms echo interval means every 4 ticks: 2 s at a 500
// ms period, 4 s at 1000 ms. Without Raft the echo carries role 0.
void CVornService::OnTimer(CAWTimerWrapperID* aId) {
    if (aId == &m_raftTimer) {
        RaftTick();
        return;
    }
    CProcessManager::Instance()->CheckChildren();
    m_dwElapsed += 500;
    if (m_dwElapsed >= m_dwEchoInterval) {
        SendEcho(m_pRaftServer ? static_cast<uint32_t>(m_pRaftServer->GetRole()) : 0u);
        m_dwElapsed = 0;
    }
}

// The server's hook for a process's ready report; passing the name to StartNext moves the start
// chain on to the next application.
void CVornService::OnProcessStarted(const CAWString& aName) {
    CProcessManager::Instance()->StartNext(aName);
}

// Runs FinishStartPhase directly on thread 0 and posts it otherwise. It returns true in every
// case, also when the hand-off failed and only a report is made.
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

// After the report and BootEnd, the service timer's period changes to 500 ms.
void CVornService::FinishStartPhase() {
    CProcessManager::Instance()->PrintStartupReport();
    BootEnd();
    ScheduleTimer(500);
}

// The peer acceptor is made once, in a global, with callbacks that look up and notify through
// m_server. When that allocation fails, SetPeerListener gets null, and the next call tries again.
// The factory and hook are set on every call. The result is 0 or AW_ERROR_FAILURE.
int CVornService::StartServer() {
    if (!g_pPeerAcceptor) {
        g_pPeerAcceptor = new (std::nothrow) CVornPeerAcceptor(
            [this](const CAWInetAddr& aAddr) { return m_server.FindPeerChannel(aAddr); },
            [this](uint32_t aIp, uint16_t aPort, bool aListening) {
                m_server.NotifyPeerListener(aIp, aPort, aListening);
            });
        m_server.SetPeerListener(g_pPeerAcceptor);
    }
    m_server.SetPeerChannelFactory(
        CVornPeerChannel::MakeFactory(m_pRaftServer, CVornConfig::Instance()->ClusterKey));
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

// The code and flag are stored before thread 0 is stopped, so RunService reads the code after
// OnThreadRun returns. Without a main thread only the flag is set, which Startup checks. The last
// call's code wins.
void CVornService::RequestStop(int aExitCode) {
    m_nExitCode = aExitCode;
    m_bStopRequested = true;
    CAWThread* main = CAWThreadManager::Instance()->GetThread(AW_THREAD_MAIN);
    if (main) {
        main->Stop();
    }
}

// After a signal-driven stop this runs twice, once from the STOP event and again from RunService
// after the loop.
void CVornService::Shutdown() {
    m_timer.Cancel();
    m_raftTimer.Cancel();
    m_bRaftTimerRunning = false;
    // The listeners go (the local socket file with them) before the address does.
    m_server.Stop();
    CloseShm();
}

// These four handlers forward to Raft. A null peer or a missing Raft object gives RAFT_ERR_NOTHING
// and leaves the response untouched.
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
    // Opens the store on each call and writes all pairs in one BEGIN IMMEDIATE transaction, so the
    // term and vote are stored together or not at all. Any failed step rolls back and returns -1.
    // A failed open still closes the handle SQLite may return.
    sqlite3* db = nullptr;
    if (sqlite3_open(GetPersistPath().c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 1000);
    // IMMEDIATE takes the write lock at the start, and the 1000 ms busy timeout waits for a reader
    // holding the file.
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO VORNDATA(URL,VALUE) VALUES(?1,?2)",
                                  -1, &st, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < aCount; ++i) {
        // Resetting before each bind lets one prepared statement insert every pair.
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

// Stores the term and vote together; term 7 with vote 3 becomes the texts "7" and "3".
int CVornService::PersistTerm(CRaftConsensus* aRaft, void* aUser, int32_t aTerm, int32_t aVote) {
    (void)aRaft;
    const char* keys[] = {RAFT_PERSIST_KEY_TERM, RAFT_PERSIST_KEY_VOTE};
    const CAWString values[] = {CAWString(std::to_string(aTerm).c_str()),
                                CAWString(std::to_string(aVote).c_str())};
    return static_cast<CVornService*>(aUser)->WriteData(keys, values, 2);
}

// Only the vote key is rewritten; the stored term stays.
int CVornService::PersistVote(CRaftConsensus* aRaft, void* aUser, int32_t aMemberId) {
    (void)aRaft;
    const char* keys[] = {RAFT_PERSIST_KEY_VOTE};
    const CAWString values[] = {CAWString(std::to_string(aMemberId).c_str())};
    return static_cast<CVornService*>(aUser)->WriteData(keys, values, 1);
}

// A null text is logged as empty.
void CVornService::RaftLog(CRaftConsensus* aRaft, void* aUser, CRaftMember* aMember,
                           const char* aText) {
    (void)aRaft;
    (void)aUser;
    (void)aMember;
    AW_INFO_TRACE("raft: " << (aText ? aText : ""));
}

namespace {

const char* const kCreateVornData =
    "CREATE TABLE VORNDATA(URL TEXT PRIMARY KEY     NOT NULL,VALUE           TEXT    NOT NULL);";

// "ok" when the store passes SQLite's integrity check, else what the check
// or the failing call said.
std::string CheckStore(sqlite3* aDb, int* aCode) {
    // Returns the first row of integrity_check, which is "ok" for an intact store, or else the
    // error message. *aCode becomes SQLITE_OK after a row, or else the failing call's code. Only
    // the first row is read.
    sqlite3_stmt* st = nullptr;
    *aCode = sqlite3_prepare_v2(aDb, "PRAGMA integrity_check", -1, &st, nullptr);
    std::string result;
    if (*aCode == SQLITE_OK) {
        *aCode = sqlite3_step(st);
        if (*aCode == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            result = text ? reinterpret_cast<const char*>(text) : "";
            *aCode = SQLITE_OK;
        } else {
            result = sqlite3_errmsg(aDb);
        }
    } else {
        result = sqlite3_errmsg(aDb);
    }
    sqlite3_finalize(st);
    return result;
}

// *aCode is SQLITE_OK after a row or no row and holds the error otherwise, so the caller can tell
// "absent" from "could not ask".
bool TableExists(sqlite3* aDb, const char* aName, int* aCode) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    *aCode = sqlite3_prepare_v2(aDb, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1",
                                -1, &st, nullptr);
    if (*aCode == SQLITE_OK) {
        sqlite3_bind_text(st, 1, aName, -1, SQLITE_TRANSIENT);
        *aCode = sqlite3_step(st);
        found = *aCode == SQLITE_ROW;
        if (*aCode == SQLITE_ROW || *aCode == SQLITE_DONE) {
            *aCode = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return found;
}

// The low byte is the primary result code, so extended codes built on SQLITE_CORRUPT or
// SQLITE_NOTADB count as well.
bool IsCorruption(int aCode) {
    return (aCode & 0xFF) == SQLITE_CORRUPT || (aCode & 0xFF) == SQLITE_NOTADB;
}

// A free name beside aPath for a store that is moved aside:
// <path>.corrupt-<YYYYMMDD-HHMMSS>[-n].
CAWString AsideName(const CAWString& aPath) {
    // Tries <path>.corrupt-<stamp>, then -1 up to -999. After 999 taken names the last one is
    // returned whether it exists or not.
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
    CAWString base = aPath + ".corrupt-" + stamp;
    CAWString name = base;
    for (int n = 1; access(name.c_str(), F_OK) == 0 && n < 1000; ++n) {
        name = base + "-" + U32ToStr(static_cast<uint32_t>(n));
    }
    return name;
}

}  // namespace

// Opens or creates the store and runs the integrity check. A damaged store is moved aside together
// with its companion files, then made again as a private file and reopened. A busy or
// out-of-memory check leaves the file in place. VORNDATA is created when absent. Every failure is
// only reported, and Startup goes on.
void CVornService::OpenPersistStore() {
    const CAWString path = GetPersistPath();
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        printf("Can't open database:%s\n", db ? sqlite3_errmsg(db) : "out of memory");
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "Can't open database " << path);
        sqlite3_close(db);
        return;
    }
    // A reader of the file (a tool, a test) must not make the check or the
    // creation fail with "database is locked": wait for it a little.
    sqlite3_busy_timeout(db, 2000);
    int code = SQLITE_OK;
    const std::string verdict = CheckStore(db, &code);
    // The store counts as damaged when the check's code is corruption, or when the check ran but
    // its first row is not "ok".
    if (IsCorruption(code) || (code == SQLITE_OK && verdict != "ok")) {
        // The damaged file is kept for whoever wants to look at it; the node
        // goes on with a new, empty store (its Raft term and vote start afresh).
        sqlite3_close(db);
        db = nullptr;
        const CAWString aside = AsideName(path);
        // Companion files are renamed only when the main file moved, so they stay paired with it
        // under the aside name.
        bool moved = rename(path.c_str(), aside.c_str()) == 0;
        for (const char* tail : {"-journal", "-wal", "-shm"}) {
            const CAWString extra = path + tail;
            if (moved && access(extra.c_str(), F_OK) == 0) {
                rename(extra.c_str(), (aside + tail).c_str());
            }
        }
        // When the move fails, the function returns without reopening or creating the table.
        if (!moved) {
            Report("ERROR: the store " + path + " failed its integrity check (" +
                   CAWString(verdict.c_str()) + ") and could not be moved aside: " +
                   CAWString(strerror(errno)) + "; the node runs without stored Raft state");
            return;
        }
        Report("ERROR: the store " + path + " failed its integrity check (" +
               CAWString(verdict.c_str()) + "); it was moved aside to " + aside +
               " and a new store is made: the stored Raft term and vote start afresh");
        MakePrivateFile(path);
        rc =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            printf("Can't open database:%s\n", db ? sqlite3_errmsg(db) : "out of memory");
            AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "Can't open database " << path);
            sqlite3_close(db);
            return;
        }
        sqlite3_busy_timeout(db, 2000);
    } else if (code != SQLITE_OK) {
        // Busy or out of memory: not a verdict on the file, which stays.
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL,
                    "the store " << path << " could not be checked: " << verdict.c_str());
    }
    // When the lookup itself fails, creation is not attempted, and the lookup's error is traced.
    if (!TableExists(db, "VORNDATA", &code)) {
        char* err = nullptr;
        if (code != SQLITE_OK ||
            sqlite3_exec(db, kCreateVornData, nullptr, nullptr, &err) != SQLITE_OK) {
            AW_FATAL_TRACE("SQL error: " << (err ? err : sqlite3_errmsg(db)));
        }
        sqlite3_free(err);
    }
    sqlite3_close(db);
}

// Opens the store read-only. Without a term row nothing is restored, and the node starts fresh. A
// term that does not parse or is negative is reported and skipped. The vote defaults to -1 when
// there is no vote row.
void CVornService::RestoreRaftState() {
    if (!m_pRaftServer) {
        return;
    }
    const CAWString path = GetPersistPath();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 2000);
    // Found: the row exists; its text is handed back whatever it holds.
    auto read = [db](const char* key, CAWString& out) {
        sqlite3_stmt* st = nullptr;
        bool found = false;
        if (sqlite3_prepare_v2(db, "SELECT VALUE FROM VORNDATA WHERE URL=?1", -1, &st, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* t = sqlite3_column_text(st, 0);
                out = t ? CAWString(reinterpret_cast<const char*>(t)) : CAWString();
                found = true;
            }
        }
        sqlite3_finalize(st);
        return found;
    };
    // The instruction for clearing both keys, quoted in the reports below.
    const CAWString reset = "stop the node and run: sqlite3 " + path +
                            " \"DELETE FROM VORNDATA WHERE URL IN ('" + RAFT_PERSIST_KEY_TERM +
                            "','" + RAFT_PERSIST_KEY_VOTE + "');\" then start it again";
    CAWString termText;
    CAWString voteText;
    int32_t term = 0;
    int32_t vote = -1;
    const bool haveTerm = read(RAFT_PERSIST_KEY_TERM, termText);
    const bool haveVote = read(RAFT_PERSIST_KEY_VOTE, voteText);
    sqlite3_close(db);
    if (!haveTerm) {
        return;
    }
    if (StrTo32(termText, term) != 0 || term < 0) {
        Report("ERROR: the stored Raft term \"" + termText + "\" in " + path +
               " is not a term number; it is not used and the node starts from term 0 "
               "(to clear it, " +
               reset + ")");
        return;
    }
    // Example: term "12" with vote "abc" restores term 12 with vote INT32_MAX, so the node counts
    // its vote in term 12 as given.
    if (haveVote && (StrTo32(voteText, vote) != 0 || vote < -1)) {
        Report("ERROR: the stored Raft vote \"" + voteText + "\" in " + path +
               " is not a member id; the node keeps term " + U32ToStr(static_cast<uint32_t>(term)) +
               " and counts its vote in that term as given, so it does not vote again in it");
        // Not knowing whom it voted for, it must not vote a second time in
        // the stored term: a vote for no real member stands in for it.
        vote = INT32_MAX;
    }
    // When Raft refuses the state, nothing is restored.
    if (m_pRaftServer->RestoreState(term, vote) != RAFT_OK) {
        Report("ERROR: the stored Raft state (term " + termText + ", vote " + voteText +
               ") was refused");
        return;
    }
    if (m_pRaftServer->IsTermExhausted()) {
        Report("ERROR: the stored Raft term " + termText + " in " + path +
               " is exhausted: this node runs but cannot stand for leader election any more. "
               "To reset the stored term, " +
               reset);
    }
}

// ---------------------------------------------------------------------------
// RunService

int RunService(int aArgc, char** aArgv) {
    // Run-time state left by a killed instance is removed before anything creates new state.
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
        // 10001 is the exit status when there is no thread 0.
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
    // std::thread throws when no thread can be made. The failure is reported, and the blocked
    // termination signals then stay pending and are not handled here.
    try {
        waiter = std::thread(SignalWaiter);
    } catch (...) {
        Report("ERROR: no thread for the termination signals");
    }

    service->Startup();
    fflush(stdout);
    // The loop is skipped when Startup already requested a stop, for example exit code 1 for an
    // application that already runs.
    if (!service->IsStopRequested()) {
        mainThread->OnThreadRun();
    }
    // Runs on every path out of the loop, including after a STOP event that already ran it.
    service->Shutdown();
    // No process that this node started outlives it.
    CProcessManager::Instance()->TerminateAllChildren();

    if (waiter.joinable()) {
        // SIGUSR2 is in the waiter's set, so sigwait returns it and SignalWaiter returns; the join
        // then cannot hang.
        pthread_kill(waiter.native_handle(), SIGUSR2);
        waiter.join();
    }
    delete g_pController;
    g_pController = nullptr;
    if (g_pPeerAcceptor) {
        // The server drops its pointer to the acceptor before the acceptor stops listening and is
        // deleted.
        service->GetServer().SetPeerListener(nullptr);
        g_pPeerAcceptor->StopListen();
        delete g_pPeerAcceptor;
        g_pPeerAcceptor = nullptr;
    }
    fflush(stdout);
    // The code given to RequestStop, or 0 when no stop set one.
    return service->GetExitCode();
}
