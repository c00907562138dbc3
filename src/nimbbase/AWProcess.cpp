#include "nimbbase/AWProcess.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long a process gets to end after SIGTERM, and after SIGKILL.
constexpr int kTermGraceMs = 1000;
constexpr int kKillWaitMs = 2000;

// glibc 2.36 declares the pidfd calls without C linkage for C++; the system
// calls are used directly.  A pidfd is always close-on-exec.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
}

int PidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// ---------------------------------------------------------------------------
// Environment set through VOS_SetEnv.  It is never written into the real
// environment: setenv may move the array that getenv on another thread is
// reading.  Children get it at spawn.  Never destroyed, so that calls made
// while static objects are being destroyed still find it.

struct EnvOverlay {
    std::mutex lock;
    std::map<std::string, std::string> vars;
};

EnvOverlay& Overlay() {
    static EnvOverlay* overlay = new EnvOverlay;
    return *overlay;
}

bool ValidEnvName(const CAWString& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (c == '=' || c == '\0') {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The children started by VOS_CreateProcess, each with a pidfd.  A reaper
// thread, started with the first child, waits on every pidfd and collects the
// child's exit status as soon as it ends, so that no zombie stays behind.

struct ChildTable {
    std::mutex lock;
    std::map<pid_t, int> children;  // pid -> pidfd, or -1 when none could be had
    int wakeFd = -1;
    bool reaperStarted = false;
};

ChildTable& Children() {
    static ChildTable* table = new ChildTable;
    return *table;
}

void WakeReaper(ChildTable& t) {
    if (t.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(t.wakeFd, &one, sizeof(one));
        (void)n;
    }
}

// Collects the child's status when it has ended; true when it is reaped (or
// was already reaped elsewhere).  Called with the table locked.
bool TryReapLocked(ChildTable& t, pid_t pid) {
    auto it = t.children.find(pid);
    if (it == t.children.end()) {
        return true;
    }
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    int rc;
    do {
        rc = it->second >= 0
                 ? waitid(P_PIDFD, static_cast<id_t>(it->second), &si, WEXITED | WNOHANG)
                 : waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    bool reaped = (rc == 0 && si.si_pid != 0) || (rc < 0 && errno == ECHILD);
    if (reaped) {
        if (it->second >= 0) {
            close(it->second);
        }
        t.children.erase(it);
        WakeReaper(t);
    }
    return reaped;
}

void ReaperLoop() {
    ChildTable& t = Children();
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    for (;;) {
        fds.clear();
        pids.clear();
        bool blind = false;
        {
            std::lock_guard<std::mutex> g(t.lock);
            fds.push_back(pollfd{t.wakeFd, POLLIN, 0});
            pids.push_back(0);
            for (const auto& c : t.children) {
                if (c.second >= 0) {
                    fds.push_back(pollfd{c.second, POLLIN, 0});
                    pids.push_back(c.first);
                } else {
                    blind = true;
                }
            }
        }
        // Children without a pidfd are looked at once a second.
        int n = poll(fds.data(), fds.size(), blind ? 1000 : -1);
        if (n < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(t.wakeFd, &v, sizeof(v));
            (void)r;
        }
        std::lock_guard<std::mutex> g(t.lock);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                TryReapLocked(t, pids[i]);
            }
        }
        if (blind) {
            std::vector<pid_t> blindPids;
            for (const auto& c : t.children) {
                if (c.second < 0) {
                    blindPids.push_back(c.first);
                }
            }
            for (pid_t p : blindPids) {
                TryReapLocked(t, p);
            }
        }
    }
}

void AddChild(pid_t pid) {
    int pidfd = PidfdOpen(pid);
    ChildTable& t = Children();
    std::lock_guard<std::mutex> g(t.lock);
    if (!t.reaperStarted) {
        t.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        try {
            std::thread(ReaperLoop).detach();
            t.reaperStarted = true;
        } catch (...) {
            // Without the reaper, children are still reaped by
            // VOS_KillProcess and by the next successful start.
        }
    }
    t.children[pid] = pidfd;
    WakeReaper(t);
}

// ---------------------------------------------------------------------------
// /proc helpers.

bool ReadLink(const std::string& path, std::string& target) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        if (buf.size() >= 65536) {
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The state letter and start time (clock ticks since boot) of a process.
bool ReadProcStat(pid_t pid, char& state, unsigned long long& startTime) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    // The command name is in parentheses and may itself hold ')' or blanks.
    const char* p = strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ') {
        return false;
    }
    p += 2;
    state = *p;
    // The start time is the 20th field after the command name.
    for (int field = 0; field < 19; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr) {
            return false;
        }
        ++p;
    }
    char* end = nullptr;
    startTime = strtoull(p, &end, 10);
    return end != p;
}

bool IsLiveState(char state) {
    return state != 'Z' && state != 'X' && state != 'x';
}

// Walks /proc in ascending id order; stops at the first live process whose
// executable file name equals name.
bool FindProcessByExeName(const char* name, pid_t& found) {
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return false;
    }
    std::vector<pid_t> pids;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long v = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && v > 1 && v <= INT_MAX) {
            pids.push_back(static_cast<pid_t>(v));
        }
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        std::string exe;
        if (!ReadLink("/proc/" + std::to_string(pid) + "/exe", exe)) {
            continue;
        }
        if (BaseName(exe) != name) {
            continue;
        }
        char state = 0;
        unsigned long long start = 0;
        if (ReadProcStat(pid, state, start) && IsLiveState(state)) {
            found = pid;
            return true;
        }
    }
    return false;
}

// Waits until the pidfd reports that its process has ended.
bool WaitGone(int pidfd, int timeoutMs) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsed =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        int left = timeoutMs - static_cast<int>(std::min<long long>(elapsed, timeoutMs));
        pollfd p{pidfd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n > 0) {
            return true;
        }
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return false;
        }
    }
}

// Opens a pidfd for a process that is not our child: it must be alive, its
// executable readable to us (our own user, or we are root), and still the
// same process once the pidfd is open.
int OpenCheckedPidfd(pid_t pid) {
    char state = 0;
    unsigned long long start = 0;
    if (!ReadProcStat(pid, state, start) || !IsLiveState(state)) {
        return -1;
    }
    std::string exe;
    if (!ReadLink("/proc/" + std::to_string(pid) + "/exe", exe)) {
        return -1;
    }
    int fd = PidfdOpen(pid);
    if (fd < 0) {
        return -1;
    }
    char state2 = 0;
    unsigned long long start2 = 0;
    if (!ReadProcStat(pid, state2, start2) || start2 != start) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ParseSigned(const CAWString& text, long long& out) {
    if (text.empty()) {
        return false;
    }
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (end == s || errno == ERANGE || errno == EINVAL || end != s + text.size()) {
        return false;
    }
    out = v;
    return true;
}

// Unsigned text of at most maxValue; a leading minus negates in the target
// width, as the C library's unsigned conversions do.
bool ParseUnsigned(const CAWString& text, unsigned long long maxValue, unsigned long long& out) {
    if (text.empty()) {
        return false;
    }
    const char* s = text.c_str();
    const char* p = s;
    while (isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (!isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long mag = strtoull(p, &end, 0);
    if (errno == ERANGE || errno == EINVAL || end != s + text.size() || mag > maxValue) {
        return false;
    }
    out = negative ? ((0ULL - mag) & maxValue) : mag;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Processes

int VOS_SpawnProgram(const char* path, char* const envp[], pid_t& child) {
    child = -1;
    std::string program(path);
    char* argv[] = {&program[0], nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        return rc;
    }
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    // Nothing but standard input, output and error crosses into the child,
    // whether or not its opener remembered O_CLOEXEC.
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Ignored signals (SIGPIPE in our programs) and blocked ones would stay so
    // in the child; it starts with the defaults instead.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(&attr, &none);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) {
        rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv, envp);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

AwResult VOS_CreateProcess(const char* program, unsigned long& pid) {
    if (program == nullptr || program[0] == '\0') {
        return AW_ERROR_FAILURE;
    }

    // The child's environment: ours, with what VOS_SetEnv set in place.
    std::vector<std::string> envStrings;
    {
        EnvOverlay& o = Overlay();
        std::lock_guard<std::mutex> g(o.lock);
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const char* eq = strchr(*e, '=');
            std::string name = eq ? std::string(*e, eq - *e) : std::string(*e);
            if (o.vars.count(name) == 0) {
                envStrings.emplace_back(*e);
            }
        }
        for (const auto& v : o.vars) {
            envStrings.push_back(v.first + "=" + v.second);
        }
    }
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& s : envStrings) {
        envp.push_back(&s[0]);
    }
    envp.push_back(nullptr);

    pid_t child = -1;
    const int rc = VOS_SpawnProgram(program, envp.data(), child);
    if (rc != 0 || child <= 0) {
        return AW_ERROR_FAILURE;
    }
    AddChild(child);
    pid = static_cast<unsigned long>(child);
    return AW_OK;
}

bool VOS_KillProcess(unsigned long pid) {
    // 0 and anything that reads back negative as a pid_t would signal a
    // process group or every process; 1 is init.
    if (pid <= 1 || pid > static_cast<unsigned long>(INT_MAX)) {
        return false;
    }
    pid_t target = static_cast<pid_t>(pid);
    if (target == getpid()) {
        fflush(nullptr);
        _exit(0);
    }

    ChildTable& t = Children();
    int fd = -1;
    bool ourChild = false;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.children.find(target);
        if (it != t.children.end()) {
            ourChild = true;
            if (it->second >= 0) {
                fd = fcntl(it->second, F_DUPFD_CLOEXEC, 0);
            }
        }
    }
    if (fd < 0) {
        fd = OpenCheckedPidfd(target);
    }
    if (fd < 0) {
        // A child of ours that has already ended is still a zombie until reaped.
        if (ourChild) {
            std::lock_guard<std::mutex> g(t.lock);
            return TryReapLocked(t, target);
        }
        return false;
    }

    bool gone = false;
    if (PidfdSendSignal(fd, SIGTERM) == 0 || errno == ESRCH) {
        gone = WaitGone(fd, kTermGraceMs);
        if (!gone && PidfdSendSignal(fd, SIGKILL) == 0) {
            gone = WaitGone(fd, kKillWaitMs);
        }
    }
    close(fd);
    if (gone && ourChild) {
        std::lock_guard<std::mutex> g(t.lock);
        TryReapLocked(t, target);
    }
    return gone;
}

uint32_t VOS_GetCurProcessID() {
    return static_cast<uint32_t>(getpid());
}

AwResult GetProcessIDByName(const char* name, unsigned long& pid) {
    pid_t found = 0;
    if (FindProcessByExeName(name, found)) {
        pid = static_cast<unsigned long>(found);
        return AW_OK;
    }
    pid = 0;
    return AW_ERROR_FAILURE;
}

bool CheckProcessIsRunning(const CAWString& name) {
    if (name.empty() || name.find('\0') != CAWString::npos) {
        return false;
    }
    pid_t found = 0;
    return FindProcessByExeName(name.c_str(), found);
}

CAWString GetProcessName() {
    std::string exe;
    if (!ReadLink("/proc/self/exe", exe)) {
        return CAWString();
    }
    std::string base = BaseName(exe);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
        base.erase(dot);
    }
    return CAWString(base.data(), base.size());
}

// ---------------------------------------------------------------------------
// Environment

bool VOS_FindEnv(const CAWString& name, CAWString& value) {
    if (!ValidEnvName(name)) {
        return false;
    }
    {
        EnvOverlay& o = Overlay();
        std::lock_guard<std::mutex> g(o.lock);
        auto it = o.vars.find(name.GetRawData());
        if (it != o.vars.end()) {
            value = CAWString(it->second.data(), it->second.size());
            return true;
        }
    }
    const char* v = getenv(name.c_str());
    if (v == nullptr) {
        return false;
    }
    value = CAWString(v);
    return true;
}

CAWString VOS_GetEnv(const CAWString& name) {
    CAWString value;
    if (!VOS_FindEnv(name, value)) {
        return CAWString();
    }
    return value;
}

AwResult VOS_SetEnv(const CAWString& name, const CAWString& value) {
    if (!ValidEnvName(name) || value.find('\0') != CAWString::npos) {
        return AW_ERROR_FAILURE;
    }
    EnvOverlay& o = Overlay();
    std::lock_guard<std::mutex> g(o.lock);
    o.vars[name.GetRawData()] = value.GetRawData();
    return AW_OK;
}

// ---------------------------------------------------------------------------
// Conversions

AwResult StrTo32(const CAWString& text, int32_t& value) {
    long long v = 0;
    if (!ParseSigned(text, v) || v < INT32_MIN || v > INT32_MAX) {
        return AW_ERROR_FAILURE;
    }
    value = static_cast<int32_t>(v);
    return AW_OK;
}

AwResult StrTo64(const CAWString& text, int64_t& value) {
    long long v = 0;
    if (!ParseSigned(text, v)) {
        return AW_ERROR_FAILURE;
    }
    value = static_cast<int64_t>(v);
    return AW_OK;
}

AwResult StrToU32(const CAWString& text, uint32_t& value) {
    unsigned long long v = 0;
    if (!ParseUnsigned(text, UINT32_MAX, v)) {
        return AW_ERROR_FAILURE;
    }
    value = static_cast<uint32_t>(v);
    return AW_OK;
}

AwResult StrToU64(const CAWString& text, uint64_t& value) {
    unsigned long long v = 0;
    if (!ParseUnsigned(text, UINT64_MAX, v)) {
        return AW_ERROR_FAILURE;
    }
    value = static_cast<uint64_t>(v);
    return AW_OK;
}

CAWString U32ToStr(uint32_t value) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%u", value);
    return CAWString(buf);
}

CAWString U64ToStr(uint64_t value) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(value));
    return CAWString(buf);
}

// ---------------------------------------------------------------------------
// Random text and clocks

CAWString RandString(char* buffer, int length) {
    if (buffer == nullptr) {
        return CAWString();
    }
    if (length <= 0) {
        buffer[0] = '\0';
        return CAWString();
    }
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kCount = sizeof(kAlphabet) - 1;
    // Bytes at or above the largest multiple of 62 are dropped so that every
    // character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kCount;
    unsigned char pool[256];
    size_t poolLen = 0, poolPos = 0;
    int filled = 0;
    while (filled < length) {
        if (poolPos == poolLen) {
            ssize_t n = getrandom(pool, sizeof(pool), 0);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                buffer[0] = '\0';
                return CAWString();
            }
            poolLen = static_cast<size_t>(n);
            poolPos = 0;
            continue;
        }
        unsigned char b = pool[poolPos++];
        if (b < kLimit) {
            buffer[filled++] = kAlphabet[b % kCount];
        }
    }
    buffer[length] = '\0';
    return CAWString(buffer, static_cast<size_t>(length));
}

int64_t getCurrentTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

int32_t GetCurrentTimerInMSec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}
