/*
 * Starts, tracks, restarts and stops the node's child programs. CProcessInfo holds one program's
 * record; CProcessManager keeps the records by bin path plus name (m_names) and by pno (m_pnos), a
 * queue of programs to start one after another, and a map of the children it spawned with their
 * pidfds. AddStartupApp queues programs, StartApps posts the first one to the main thread as a
 * CProcessToStart event that calls LaunchProcess, and StartNext moves the chain on. CheckChildren
 * reaps ended children, runs due delayed restarts, restarts programs that died before registering
 * and pushes an overdue chain on. Only pids in the child map are ever signalled; m_lock guards
 * every table, and the methods ending in _l expect it held.
 */
#include "vornservice/ProcessManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nimbbase/AWFile.h"
#include "nimbbase/AWProcess.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"
#include "vornservice/ProjectManager.h"
#include "vornservice/VornService.h"

// The service's own environment, copied (minus LD_LIBRARY_PATH) into each spawned child.
extern char** environ;

namespace {

// Raw syscall; it returns -1 on failure, and callers then fall back to the plain pid.
int PidfdOpen(pid_t aPid) {
    return static_cast<int>(syscall(SYS_pidfd_open, aPid, 0u));
}

// Signalling through a pidfd cannot reach another process that has reused the pid.
int PidfdSendSignal(int aPidfd, int aSig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, aPidfd, aSig, nullptr, 0u));
}

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, tv_sec 12 and tv_nsec 345678901 give 12345 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the pidfd reports its process ended, at most aMs.
bool PollGone(int aPidfd, int aMs) {
    // A pidfd becomes readable when its process ends. poll is retried on EINTR with the time that
    // is left. A negative remainder is clamped to 0, so an expired wait still makes one
    // non-blocking check.
    const int64_t deadline = NowMs() + aMs;
    for (;;) {
        int64_t left = deadline - NowMs();
        pollfd p{aPidfd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (n > 0) {
            return true;
        }
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return false;
        }
    }
}

// Requires a regular file that the service's user may execute.
bool IsExecutableFile(const char* aPath) {
    struct stat st;
    return stat(aPath, &st) == 0 && S_ISREG(st.st_mode) && access(aPath, X_OK) == 0;
}

// realpath resolves symbolic links, as /proc/<pid>/exe does, so the two can be compared byte for
// byte. On failure it returns an empty string, which FindProcessByExePath rejects.
std::string CanonicalPath(const char* aPath) {
    char* real = realpath(aPath, nullptr);
    if (!real) {
        return std::string();
    }
    std::string out(real);
    free(real);
    return out;
}

// The first live process (lowest pid) whose executable is exactly aExe; an
// ended process that is not yet reaped has no executable link and is skipped.
bool FindProcessByExePath(const std::string& aExe, pid_t& aPid) {
    if (aExe.empty()) {
        return false;
    }
    DIR* dir = opendir("/proc");
    if (!dir) {
        return false;
    }
    pid_t best = 0;
    std::string link = "/proc/";
    // Two bytes larger than the path, so a longer link reads more bytes than aExe and fails the
    // length test instead of being cut into a false match. For example, aExe "/a/b" (4) gives a
    // buffer of 6, and a link "/a/bc" reads 5.
    std::vector<char> buf(aExe.size() + 2);
    while (struct dirent* e = readdir(dir)) {
        char* end = nullptr;
        long v = strtol(e->d_name, &end, 10);
        // Only all-digit names that fit an int and are above 1 are taken, so entries such as
        // "self" and init are skipped.
        if (end == e->d_name || *end != '\0' || v <= 1 || v > INT_MAX) {
            continue;
        }
        std::string path = link + e->d_name + "/exe";
        // A link that cannot be read (no permission, or the process has ended) skips that entry.
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) != aExe.size() ||
            memcmp(buf.data(), aExe.data(), aExe.size()) != 0) {
            continue;
        }
        pid_t pid = static_cast<pid_t>(v);
        if (best == 0 || pid < best) {
            best = pid;
        }
    }
    closedir(dir);
    if (best == 0) {
        return false;
    }
    aPid = best;
    return true;
}

// The line goes both to standard output and to the trace at fatal level.
void ReportLine(const char* aText) {
    printf("%s\n", aText);
    AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, aText);
}

}  // namespace

// ---------------------------------------------------------------------------
// CProcessInfo

CProcessInfo::CProcessInfo()
    : pid(-1),
      lastpid(0),
      sysprocessflag(0),
      bootflag(0),
      restartcount(0),
      pno(0),
      m_launched(false),
      m_joined(false),
      m_startedAtMs(0),
      m_quickExits(0),
      m_restartDueMs(0),
      m_stoppedByUs(false) {}

CAWString CProcessInfo::GetParam(const CAWString& aKey) {
    return m_params[aKey];
}

void CProcessInfo::SetOperation(const CAWString& aOperation, const CAWString& aState) {
    processoperation = aOperation;
    operationstate = aState;
}

// The previous pid moves to lastpid. For example, pid 1200 followed by SetPid(-1) leaves lastpid
// 1200, which DoRestart waits on and a shutdown lookup by last pid finds.
void CProcessInfo::SetPid(int32_t aPid) {
    lastpid = pid;
    pid = aPid;
}

// The parameters are written as a nested object under "jsonparam".
void CProcessInfo::ToJson(Json::Value& aOut) const {
    aOut = Json::Value(Json::objectValue);
    aOut["processname"] = VornJsonText(processname);
    aOut["procfullpath"] = VornJsonText(procfullpath);
    aOut["projectpath"] = VornJsonText(projectpath);
    aOut["pid"] = Json::Int(pid);
    aOut["sysprocessflag"] = Json::UInt(sysprocessflag);
    aOut["bootflag"] = Json::UInt(bootflag);
    aOut["restartcount"] = Json::UInt(restartcount);
    aOut["processoperation"] = VornJsonText(processoperation);
    aOut["operationstate"] = VornJsonText(operationstate);
    aOut["pno"] = Json::Int(pno);
    aOut["isapp"] = VornJsonText(isapp);
    Json::Value params(Json::objectValue);
    for (const auto& p : m_params) {
        params[std::string(p.first.c_str(), p.first.size())] = VornJsonText(p.second);
    }
    aOut["jsonparam"] = params;
}

CAWString CProcessInfo::ToJsonString() const {
    Json::Value v;
    ToJson(v);
    std::string s = VornStyledJson(v);
    return CAWString(s.data(), s.size());
}

// ---------------------------------------------------------------------------
// CProcessToStart

CProcessToStart::CProcessToStart(CProcessManager* aManager, const CAWString& aName,
                                 const CVornKeyMap& aParams)
    : m_pManager(aManager), m_name(aName), m_params(aParams) {}

// Runs on the thread that owns the queue; LaunchProcess's result is dropped.
long CProcessToStart::OnEventFire() {
    if (m_pManager) {
        m_pManager->LaunchProcess(m_name, m_params);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// CProcessManager

CProcessManager* CProcessManager::Instance() {
    // Never destroyed: threads may still reach it while the process exits.
    static CProcessManager* instance = new CProcessManager();
    return instance;
}

// With a null project manager, Projects() falls back to CProjectManager::Instance().
CProcessManager::CProcessManager(CProjectManager* aProjects)
    : m_pProjects(aProjects), m_pAllStartedHook(nullptr), m_pExitHook(nullptr) {}

CProcessManager::~CProcessManager() {
    // Children still running are left alone; only their pidfds are closed.
    for (auto& c : m_children) {
        if (c.second.pidfd >= 0) {
            close(c.second.pidfd);
        }
    }
}

void CProcessManager::OnTimer(CAWTimerWrapperID* aId) {
    (void)aId;
}

CProjectManager* CProcessManager::Projects() {
    return m_pProjects ? m_pProjects : CProjectManager::Instance();
}

// Records the service itself with its own pid and bootflag 1. Its pid is never added to
// m_children, so TerminateChildren never signals it. Returns 10012 if the key already exists, and
// the record is then freed.
int CProcessManager::RegisterSelf(const CVornKeyMap& aKeys) {
    std::unique_ptr<CProcessInfo> rec(new (std::nothrow) CProcessInfo());
    if (!rec) {
        return 10001;
    }
    rec->SetParams(aKeys);
    rec->SetOperation("vornservice", "start");
    rec->SetPid(static_cast<int32_t>(VOS_GetCurProcessID()));
    rec->sysprocessflag = 0;
    rec->bootflag = 1;
    rec->restartcount = 0;
    CAWString root = GetVornRoot();
    rec->projectpath = root;
    rec->procfullpath = root + "/bin";
    rec->processname = "vornservice";
    int rv = AddProcess(root + "/bin/vornservice", rec.get());
    if (rv == 0) {
        rec.release();
    }
    return rv;
}

// Refuses with 10012 when an executable at the same path is already running, whether or not this
// node started it.
int CProcessManager::AddStartupApp(const CAWString& aName, const CVornKeyMap& aParams) {
    int32_t running = 0;
    if (CheckProcessRunning(aName, running)) {
        printf("#$%%@# process(%s) is running, vorn can not to continue start\n", aName.c_str());
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "process(" << aName << ") is running, pid=" << running
                                                     << ", vorn can not to continue start");
        return 10012;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    m_startList.emplace_back(aName, aParams);
    return 0;
}

// The wait is recorded before the event is posted. If the start is dropped, CheckChildren still
// finds the wait overdue and moves the chain on.
void CProcessManager::PostStart(const CAWString& aName, const CVornKeyMap& aParams) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        m_chainWaitName = aName;
        m_chainWaitSinceMs = NowMs();
    }
    IAWEventQueue* queue = CAWThreadManager::Instance()->GetThreadEventQueue(AW_THREAD_MAIN);
    if (!queue) {
        printf("Start Process %s: thread 0 has no event queue, the start is dropped\n",
               aName.c_str());
        return;
    }
    CProcessToStart* ev = new (std::nothrow) CProcessToStart(this, aName, aParams);
    if (!ev) {
        printf("Start Process %s: out of memory, the start is dropped\n", aName.c_str());
        return;
    }
    // The queue disposes of the event also when it refuses it.
    queue->PostEvent(ev, IAWEventQueue::EPRIORITY_NORMAL);
}

// Only the first entry is started here; the rest follow one by one through StartNext.
void CProcessManager::StartApps() {
    std::pair<CAWString, CVornKeyMap> entry;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        if (m_startList.empty()) {
            printf("no process\n");
            return;
        }
        entry = m_startList.front();
        m_startList.pop_front();
    }
    PostStart(entry.first, entry.second);
}

// Clears the pending wait first. An empty queue ends the chain and runs the all-started hook.
void CProcessManager::StartNext(const CAWString& aReportedName) {
    std::pair<CAWString, CVornKeyMap> entry;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        m_chainWaitName.clear();
        m_chainWaitSinceMs = 0;
        if (!m_startList.empty()) {
            entry = m_startList.front();
            m_startList.pop_front();
        }
    }
    if (entry.first.empty()) {
        printf("all process is started start check timer\n");
        if (m_pAllStartedHook) {
            m_pAllStartedHook();
        }
        return;
    }
    printf("%s ok, next is %s\n", aReportedName.c_str(), entry.first.c_str());
    PostStart(entry.first, entry.second);
}

int CProcessManager::LaunchProcess(const CAWString& aName, const CVornKeyMap& aParams) {
    CProjectInfo* project = Projects()->FindProjectByProcess(aName);
    if (!project) {
        printf("#######################################################\n");
        printf("#   Create Process, name=%s, error,\n", aName.c_str());
        printf("#   The Process File is not exist!\n");
        printf("#######################################################\n\t");
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL,
                    "Create Process, name=" << aName << ", error, no project holds it");
        Projects()->Print();
        return 10001;
    }
    // m_lock stays held through the spawn; CheckProcessRunning, SpawnProcess and AddProcess lock
    // it again inside this hold.
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    if (FindProcess_l(aName)) {
        printf("Create Process, name=%s, error, already have\n", aName.c_str());
        return 10001;
    }
    std::unique_ptr<CProcessInfo> rec(new (std::nothrow) CProcessInfo());
    if (!rec) {
        return 10001;
    }
    rec->SetLaunched(true);
    rec->SetParams(aParams);
    rec->SetOperation("vornservice", "start");
    const CAWString bin = project->GetBinPath();
    const CAWString path = bin + "/" + aName;

    int32_t pid = -1;
    // A taken-over pid is not in m_children, so IsOwnChild is false for it and no stop or restart
    // ever signals it.
    if (CheckProcessRunning(aName, pid)) {
        // Started outside the service: the record follows it, but the node
        // never signals a process it did not start.
        printf("Create Process, name=%s, takes over the running process %d\n", aName.c_str(), pid);
    } else {
        pid = SpawnProcess(path);
        if (pid == -1) {
            printf("CreateProcess failure\n");
            AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "CreateProcess failure, path=" << path);
            return 10001;
        }
        printf("Create Process, name=%s, pid=%d\n", aName.c_str(), pid);
    }
    rec->SetPid(pid);
    rec->sysprocessflag = 0;
    rec->restartcount = 0;
    rec->projectpath = project->GetProjectPath();
    rec->procfullpath = bin;
    rec->processname = aName;
    // Start time used by DoRestart to decide whether a run ended quickly.
    rec->m_startedAtMs = NowMs();
    if (AddProcess(path, rec.get()) != 0) {
        return 10001;
    }
    rec.release();
    return 0;
}

int CProcessManager::RestartProcess(const CAWString& aName) {
    return DoRestart(aName, true);
}

// Returns 0 when started, 10010 when the start is deferred, and 10001 on failure. endedAtMs is
// taken before any wait, so it stands for when the end was noticed.
int CProcessManager::DoRestart(const CAWString& aName, bool aAllowDefer) {
    const int64_t endedAtMs = NowMs();
    CProjectInfo* project = Projects()->FindProjectByProcess(aName);
    if (!project) {
        printf("RestartProcess no project\n");
        return 10001;
    }
    int32_t oldPid = -1;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        CProcessInfo* rec = FindProcess_l(aName);
        if (!rec) {
            printf("RestartProcess no pProcess\n");
            return 10001;
        }
        // While a delayed start is pending, a deferrable request does not start early.
        // CheckChildren later calls with aAllowDefer false when the start is due.
        if (aAllowDefer && rec->m_restartDueMs != 0) {
            return 10010;
        }
        // pid -1 means StopProcess or KillAll cleared it, so lastpid names the process that may
        // still be ending.
        if (rec->pid == -1) {
            oldPid = rec->lastpid;
        }
    }
    // The process of a stop just before (a restart request is a stop and a
    // start) may still be ending: give it a bounded time to go.
    if (oldPid > 1 && IsOwnChild(oldPid) && !WaitChildGone(oldPid, kRestartWaitMs)) {
        printf("RestartProcess %s: the old process %d did not end within %d ms\n", aName.c_str(),
               oldPid, kRestartWaitMs);
    }

    // The record is looked up again because the lock was released during the wait.
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    CProcessInfo* rec = FindProcess_l(aName);
    if (!rec) {
        printf("RestartProcess no pProcess\n");
        return 10001;
    }
    int32_t running = 0;
    // Another instance at the same executable path (for example one started outside) blocks the
    // restart.
    if (CheckProcessRunning(aName, running)) {
        printf("RestartProcess no CheckProcessRunning true\n");
        return 10001;
    }
    // The run is measured from its start to its end, which is when the end
    // was noticed (the call of this restart), not when a delayed start
    // comes due: a program that keeps dying gets ever longer delays.
    if (aAllowDefer) {
        const int64_t ran = endedAtMs - rec->m_startedAtMs;
        // A run counts as quick only if this node did not stop it, it has a start time, and it
        // lasted under m_stableRunMs.
        const bool quickEnd = !rec->m_stoppedByUs && rec->m_startedAtMs != 0 && ran < m_stableRunMs;
        if (!quickEnd) {
            rec->m_quickExits = 0;
        } else {
            ++rec->m_quickExits;
            int shift = static_cast<int>(std::min<uint32_t>(rec->m_quickExits - 1, 16));
            // Each quick end doubles the delay up to kBackoffMaxMs, and the shift is capped at 16.
            // With a base of 500 ms, the first quick end waits 500, the second 1000 and the third
            // 2000.
            int64_t delay = std::min<int64_t>(m_backoffBaseMs << shift, kBackoffMaxMs);
            rec->m_restartDueMs = NowMs() + delay;
            printf("RestartProcess %s: it ended %lld ms after its start, next start in %lld ms\n",
                   aName.c_str(), static_cast<long long>(ran), static_cast<long long>(delay));
            AW_TRACE_AT(AW_TRACE_LEVEL_FATAL,
                        "RestartProcess " << aName << " deferred by " << static_cast<int>(delay)
                                          << " ms after " << rec->m_quickExits << " quick ends");
            return 10010;
        }
    }
    int32_t pid = SpawnProcess(project->GetBinPath() + "/" + aName);
    if (pid == -1) {
        printf("RestartProcess no pinfo->pid==-1\n");
        return 10001;
    }
    // SetPid keeps the old pid in lastpid. Clearing m_joined lets CheckChildren again treat an end
    // before registration as lost.
    rec->SetPid(pid);
    ++rec->restartcount;
    rec->m_joined = false;
    rec->m_startedAtMs = NowMs();
    rec->m_restartDueMs = 0;
    rec->m_stoppedByUs = false;
    return 0;
}

// Marks the record as stopped by this node before signalling, so its end is neither counted as a
// quick exit nor restarted by CheckChildren.
int CProcessManager::StopProcess(const CAWString& aName) {
    if (!Projects()->FindProjectByProcess(aName)) {
        printf("StopProcess no project\n");
        return 10001;
    }
    int32_t pid = -1;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        CProcessInfo* rec = FindProcess_l(aName);
        if (!rec) {
            printf("StopProcess no pProcess\n");
            return 10001;
        }
        pid = rec->pid;
        rec->m_stoppedByUs = true;
        rec->m_restartDueMs = 0;
    }
    if (pid > 1) {
        if (IsOwnChild(pid)) {
            // This blocks for up to the SIGTERM grace time plus the SIGKILL wait.
            TerminateChildren(std::vector<int32_t>{pid});
        } else {
            printf("StopProcess %s: process %d was not started by this node, it is left running\n",
                   aName.c_str(), pid);
        }
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    CProcessInfo* rec = FindProcess_l(aName);
    // pid -1 with the old pid in lastpid lets a following restart wait for that process; bootflag
    // 0 makes AllBooted false.
    rec->SetPid(-1);
    rec->bootflag = 0;
    return 0;
}

// Never returns. Its own children are collected under the lock and signalled outside it, since
// TerminateChildren waits.
void CProcessManager::KillAll() {
    std::vector<int32_t> pids;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        const int32_t self = static_cast<int32_t>(VOS_GetCurProcessID());
        printf("Total Process :%d\n", static_cast<int>(m_names.size()));
        for (auto& entry : m_names) {
            CProcessInfo* rec = entry.second.get();
            printf("%s:%d\n", rec->processname.c_str(), rec->pid);
            if (rec->pid == -1 || rec->pid == self) {
                continue;
            }
            printf("Terminate %s process!\n", rec->processname.c_str());
            if (IsOwnChild(rec->pid)) {
                pids.push_back(rec->pid);
            } else {
                printf("%s: process %d was not started by this node, it is left running\n",
                       rec->processname.c_str(), rec->pid);
            }
            rec->SetPid(-1);
        }
    }
    TerminateChildren(pids);
    // Those that never registered or left the table's sight are children too.
    TerminateAllChildren();
    printf("All Process is terminated! terminate vornservice process!\n\n");
    if (m_pExitHook) {
        m_pExitHook();
    }
    fflush(nullptr);
    VOS_KillProcess(VOS_GetCurProcessID());
    // _exit ends the process without running atexit handlers or static destructors.
    _exit(0);
}

// Reaps first, so ends are reported and queued for CheckChildren. The scan then finds the lowest
// live pid running that executable, whether or not this node started it.
bool CProcessManager::CheckProcessRunning(const CAWString& aName, int32_t& aPid) {
    CProjectInfo* project = Projects()->FindProjectByProcess(aName);
    if (!project) {
        return false;
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        ReapChildren_l();
    }
    const CAWString path = project->GetBinPath() + "/" + aName;
    pid_t pid = 0;
    if (!FindProcessByExePath(CanonicalPath(path.c_str()), pid)) {
        return false;
    }
    aPid = static_cast<int32_t>(pid);
    return true;
}

int32_t CProcessManager::SpawnProcess(const CAWString& aPath) {
    if (aPath.empty() || !IsExecutableFile(aPath.c_str())) {
        printf("SpawnProcess: %s is not an executable program\n", aPath.c_str());
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL,
                    "SpawnProcess: " << aPath << " is not an executable program");
        return -1;
    }

    // The child's environment is the service's, with the projects' library
    // folders in LD_LIBRARY_PATH; the service's own environment is never changed.
    const CAWString libPath = Projects()->GetLibraryPath();
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        // Any inherited LD_LIBRARY_PATH (16 characters with "=") is dropped, so the child sees
        // only the projects' library folders.
        if (strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) {
            env.emplace_back(*e);
        }
    }
    if (!libPath.empty()) {
        env.emplace_back(std::string("LD_LIBRARY_PATH=") + libPath.c_str());
    }
    // envp points into the strings of env, which must stay alive until the spawn call returns.
    std::vector<char*> envp;
    for (auto& s : env) {
        envp.push_back(&s[0]);
    }
    envp.push_back(nullptr);
    // Only standard input, output and error cross into the child, and it
    // starts with the default signal dispositions and an empty mask.
    pid_t child = -1;
    const int rc = VOS_SpawnProgram(aPath.c_str(), envp.data(), child);
    // rc is an errno-style code, which is why strerror formats it.
    if (rc != 0 || child <= 0) {
        printf("SpawnProcess: %s could not be started (%s)\n", aPath.c_str(), strerror(rc));
        AW_TRACE_AT(AW_TRACE_LEVEL_FATAL,
                    "SpawnProcess: " << aPath << " could not be started: " << strerror(rc));
        return -1;
    }
    // The child is not reaped before its pidfd is open, so the pid is still its own.
    Child c;
    // pidfd may be -1; later waits and signals then use the pid.
    c.pidfd = PidfdOpen(child);
    c.name = CAWFile::GetFileNameFromPath(aPath);
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    m_children[child] = c;
    return static_cast<int32_t>(child);
}

// Reaps this pid first, so a child that has already ended is no longer counted. A pid never
// spawned here gives false.
bool CProcessManager::IsOwnChild(int32_t aPid) {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    ReapChild_l(aPid, true);
    return m_children.find(aPid) != m_children.end();
}

// Returns true when the pid is not tracked or has ended and is reaped, and false while it still
// runs. WNOHANG keeps the check non-blocking.
bool CProcessManager::ReapChild_l(int32_t aPid, bool aReport) {
    auto it = m_children.find(aPid);
    if (it == m_children.end()) {
        return true;
    }
    siginfo_t si;
    // si_pid stays 0 when WNOHANG finds no change, which is how a running child is told apart from
    // an ended one.
    memset(&si, 0, sizeof(si));
    int rc;
    do {
        rc = it->second.pidfd >= 0
                 ? waitid(P_PIDFD, static_cast<id_t>(it->second.pidfd), &si, WEXITED | WNOHANG)
                 : waitid(P_PID, static_cast<id_t>(aPid), &si, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // ECHILD means the child was already collected elsewhere, so it is treated as ended without a
    // status.
    const bool ended = (rc == 0 && si.si_pid != 0) || (rc < 0 && errno == ECHILD);
    if (!ended) {
        return false;
    }
    if (aReport) {
        char line[512];
        // si_status is the exit code for CLD_EXITED and the signal number otherwise.
        if (rc == 0 && si.si_code == CLD_EXITED) {
            snprintf(line, sizeof(line), "Process %s(%d) ended with exit code %d",
                     it->second.name.c_str(), aPid, si.si_status);
        } else if (rc == 0) {
            snprintf(line, sizeof(line), "Process %s(%d) ended by signal %d",
                     it->second.name.c_str(), aPid, si.si_status);
        } else {
            snprintf(line, sizeof(line), "Process %s(%d) ended", it->second.name.c_str(), aPid);
        }
        ReportLine(line);
    }
    if (it->second.pidfd >= 0) {
        close(it->second.pidfd);
    }
    m_children.erase(it);
    // Queued so that CheckChildren can see ends that were reaped by any caller since its last
    // pass.
    m_ended.push_back(aPid);
    return true;
}

// The pids are copied first because ReapChild_l erases from m_children.
void CProcessManager::ReapChildren_l() {
    std::vector<int32_t> pids;
    for (const auto& c : m_children) {
        pids.push_back(c.first);
    }
    for (int32_t pid : pids) {
        ReapChild_l(pid, true);
    }
}

// Waits without holding m_lock. The pidfd is duplicated, so a concurrent reap that closes the
// original cannot break the poll.
bool CProcessManager::WaitChildGone(int32_t aPid, int aMs) {
    int fd = -1;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        if (ReapChild_l(aPid, true)) {
            return true;
        }
        auto it = m_children.find(aPid);
        // The entry exists here, because ReapChild_l returned false only for a tracked pid.
        if (it->second.pidfd >= 0) {
            fd = fcntl(it->second.pidfd, F_DUPFD_CLOEXEC, 0);
        }
    }
    if (fd >= 0) {
        PollGone(fd, aMs);
        close(fd);
    } else {
        // No pidfd: look again every 50 ms.
        for (int waited = 0; waited < aMs; waited += 50) {
            {
                CAWMutexGuardT<CAWMutexThread> guard(m_lock);
                if (ReapChild_l(aPid, true)) {
                    return true;
                }
            }
            // For example, aMs 120 checks at 0, 50 and 100 ms, then once more after the loop.
            usleep(50 * 1000);
        }
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    return ReapChild_l(aPid, true);
}

// All SIGTERMs go out first, then the waits share one deadline, so the total is bounded by
// kTermGraceMs plus kKillWaitMs however many pids there are. Untracked or already-ended pids are
// skipped.
void CProcessManager::TerminateChildren(const std::vector<int32_t>& aPids) {
    std::vector<int32_t> pending;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        for (int32_t pid : aPids) {
            auto it = m_children.find(pid);
            if (it == m_children.end() || ReapChild_l(pid, true)) {
                continue;
            }
            it = m_children.find(pid);
            if (it->second.pidfd >= 0) {
                PidfdSendSignal(it->second.pidfd, SIGTERM);
            } else {
                // Unreaped, so the pid still names our child.
                kill(pid, SIGTERM);
            }
            pending.push_back(pid);
        }
    }
    const int64_t termDeadline = NowMs() + kTermGraceMs;
    std::vector<int32_t> stubborn;
    for (int32_t pid : pending) {
        int left = static_cast<int>(std::max<int64_t>(termDeadline - NowMs(), 0));
        if (!WaitChildGone(pid, left)) {
            stubborn.push_back(pid);
        }
    }
    if (stubborn.empty()) {
        return;
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        for (int32_t pid : stubborn) {
            // A pid reaped in the meantime is no longer in the map and is skipped.
            auto it = m_children.find(pid);
            if (it == m_children.end()) {
                continue;
            }
            if (it->second.pidfd >= 0) {
                PidfdSendSignal(it->second.pidfd, SIGKILL);
            } else {
                kill(pid, SIGKILL);
            }
        }
    }
    const int64_t killDeadline = NowMs() + kKillWaitMs;
    for (int32_t pid : stubborn) {
        int left = static_cast<int>(std::max<int64_t>(killDeadline - NowMs(), 0));
        if (!WaitChildGone(pid, left)) {
            printf("Process %d did not end after SIGKILL\n", pid);
        }
    }
}

// Decisions are collected under the lock and acted on after it is released, since DoRestart and
// StartNext lock and may wait.
void CProcessManager::CheckChildren() {
    std::vector<CAWString> due;
    std::vector<CAWString> lost;
    CAWString overdue;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        ReapChildren_l();
        const int64_t now = NowMs();
        std::vector<int32_t> ended;
        // Swapping takes each queued end exactly once.
        ended.swap(m_ended);
        for (auto& entry : m_names) {
            CProcessInfo* rec = entry.second.get();
            if (rec->m_restartDueMs != 0 && now >= rec->m_restartDueMs) {
                rec->m_restartDueMs = 0;
                due.push_back(rec->processname);
                continue;
            }
            // A program that ended before it registered has no connection
            // whose end would restart it: its end is handled here.
            if (rec->pid <= 0 || rec->m_joined ||
                std::find(ended.begin(), ended.end(), rec->pid) == ended.end()) {
                continue;
            }
            // Only a record whose parameter "AutoRestart" equals "Enable" is restarted; any other
            // is marked stopped with pid -1.
            if (!rec->m_stoppedByUs && rec->m_restartDueMs == 0 &&
                rec->GetParam("AutoRestart") == "Enable") {
                lost.push_back(rec->processname);
            } else {
                rec->SetPid(-1);
                rec->bootflag = 0;
            }
        }
        if (m_startTimeoutMs > 0 && m_chainWaitSinceMs != 0 &&
            now - m_chainWaitSinceMs >= m_startTimeoutMs) {
            overdue = m_chainWaitName;
            // Reset so the overdue start is reported only once.
            m_chainWaitSinceMs = 0;
        }
    }
    for (const CAWString& name : due) {
        printf("RestartProcess %s: the delayed start is due\n", name.c_str());
        // No deferral: the backoff has already been served.
        DoRestart(name, false);
    }
    for (const CAWString& name : lost) {
        printf("RestartProcess %s: it ended before it registered\n", name.c_str());
        DoRestart(name, true);
    }
    if (!overdue.empty()) {
        char line[512];
        snprintf(line, sizeof(line),
                 "Start Process %s: no ready report within %lld ms, the start chain goes on",
                 overdue.c_str(), static_cast<long long>(m_startTimeoutMs));
        ReportLine(line);
        StartNext(overdue);
    }
}

// Marks every record as stopped by this node before signalling, so CheckChildren does not restart
// the ends it causes.
void CProcessManager::TerminateAllChildren() {
    std::vector<int32_t> pids;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        ReapChildren_l();
        for (const auto& c : m_children) {
            pids.push_back(c.first);
        }
        // Nothing is restarted once the node stops its children.
        for (auto& entry : m_names) {
            entry.second->m_restartDueMs = 0;
            entry.second->m_stoppedByUs = true;
        }
    }
    if (pids.empty()) {
        return;
    }
    printf("Terminate %d process(es) started by this node\n", static_cast<int>(pids.size()));
    TerminateChildren(pids);
}

// The key is the project's bin path, "/" and the name, the same key LaunchProcess adds under.
CProcessInfo* CProcessManager::FindProcess_l(const CAWString& aName) {
    CProjectInfo* project = Projects()->FindProjectByProcess(aName);
    if (!project) {
        return nullptr;
    }
    auto it = m_names.find(project->GetBinPath() + "/" + aName);
    return it == m_names.end() ? nullptr : it->second.get();
}

CProcessInfo* CProcessManager::FindProcess(const CAWString& aName) {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    return FindProcess_l(aName);
}

// Returns the first record in map order whose previous pid matches.
CProcessInfo* CProcessManager::FindProcessByLastPid(int32_t aPid) {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    for (auto& entry : m_names) {
        if (entry.second->lastpid == aPid) {
            return entry.second.get();
        }
    }
    return nullptr;
}

// Ownership passes to the table only on 0; on 10012 the caller still owns the record.
int CProcessManager::AddProcess(const CAWString& aKey, CProcessInfo* aRecord) {
    if (!aRecord) {
        return 10001;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    if (m_names.find(aKey) != m_names.end()) {
        return 10012;
    }
    m_names[aKey].reset(aRecord);
    return 0;
}

CProcessInfo* CProcessManager::FindByPno(uint16_t aPno) {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    auto it = m_pnos.find(aPno);
    return it == m_pnos.end() ? nullptr : it->second.get();
}

// Same ownership rule as AddProcess, keyed by pno.
int CProcessManager::AddByPno(uint16_t aPno, CProcessInfo* aRecord) {
    if (!aRecord) {
        return 10001;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    if (m_pnos.find(aPno) != m_pnos.end()) {
        return 10012;
    }
    m_pnos[aPno].reset(aRecord);
    return 0;
}

void CProcessManager::RemoveByPno(uint16_t aPno) {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    m_pnos.erase(aPno);
}

// An empty table counts as all booted.
bool CProcessManager::AllBooted() {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    for (const auto& entry : m_names) {
        if (entry.second->bootflag == 0) {
            return false;
        }
    }
    return true;
}

// Appends the name-keyed records and then the pno-keyed ones to whatever aArray already holds.
void CProcessManager::ListProcessesJson(Json::Value& aArray) {
    if (!aArray.isArray()) {
        aArray = Json::Value(Json::arrayValue);
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    for (const auto& entry : m_names) {
        Json::Value v;
        entry.second->ToJson(v);
        aArray.append(v);
    }
    for (const auto& entry : m_pnos) {
        Json::Value v;
        entry.second->ToJson(v);
        aArray.append(v);
    }
}

void CProcessManager::BuildStatusJson(CAWString& aOut) {
    Json::Value root(Json::objectValue);
    Json::Value list(Json::arrayValue);
    ListProcessesJson(list);
    root["processes"] = list;
    std::string s = VornStyledJson(root);
    aOut = CAWString(s.data(), s.size());
}

void CProcessManager::PrintStartupReport() {
    printf("----------------------------------------------------\n");
    printf("\n");
    printf("Vorn Process:\n");
    CAWString text;
    BuildStatusJson(text);
    Json::Value root;
    // The status text is built as JSON and parsed back, so a text that will not parse is printed
    // as is.
    if (!VornParseJson(text.c_str(), text.c_str() + text.size(), root)) {
        printf("VornBOOT error invalid json=%s\n", text.c_str());
    } else if (!root.isObject() || !root.isMember("processes") || root["processes"].isNull()) {
        printf("no process\n");
    } else if (!root["processes"].isArray()) {
        printf(" process is not array\n");
    } else {
        for (const Json::Value& p : root["processes"]) {
            std::string name = p.get("processname", "").isString()
                                   ? p.get("processname", "").asString()
                                   : std::string();
            // A missing or non-integer pid prints as -1.
            int pid = p.get("pid", -1).isInt() ? p.get("pid", -1).asInt() : -1;
            printf("Start %s success!, pid=%d\n", name.c_str(), pid);
        }
        printf("\n");
        printf("All Process is started. \n");
    }
    printf("Vorn release version %d.%d.%d Build %s %s\n", 1, 8, 4, __DATE__, __TIME__);
    printf("############ Vorn Node Service #################\n");
    printf("Vorn: the node service of the Vorn platform for network control and management\n");
    printf("OK!\n");
    PrintBanner();
    fflush(stdout);
}

size_t CProcessManager::GetStartListSize() {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    return m_startList.size();
}

size_t CProcessManager::GetRecordCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    return m_names.size() + m_pnos.size();
}
