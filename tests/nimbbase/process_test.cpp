// Process, environment and system helpers, run against real child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "nimbbase/AWProcess.h"

#ifndef VORN_TEST_HELPER
#error "VORN_TEST_HELPER must name the child program"
#endif

namespace fs = std::filesystem;

namespace {

// The caller sets the limit because starting or ending a child can take seconds; the callers here
// allow ten. The predicate is polled every 10 ms.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A pid keeps its /proc directory while it is running or a zombie, so this turns false only once
// the process has been reaped.
bool ProcExists(unsigned long pid) {
    return fs::exists("/proc/" + std::to_string(pid));
}

// The state letter in /proc/<pid>/stat follows the command name, which is in parentheses.
// Searching from the last ')' copes with names that contain ')' or spaces. A missing or short
// file, for example after the process is reaped, gives '?'.
char ProcState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A temporary root holding a copy of the child program under a name that no
// other process on the machine has.
class ChildProcessTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX part and creates a private directory. The random eight-character
    // suffix on the copied program's name keeps the name lookups below from matching any other
    // process. The report path and the default mode reach the child through the environment, which
    // a child from VOS_CreateProcess is expected to inherit.
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-proc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Nine bytes hold eight characters plus the terminator that RandString writes.
        char rnd[9];
        RandString(rnd, 8);
        name_ = std::string("vornchild_") + rnd;
        program_ = root_ + "/" + name_;
        fs::copy_file(VORN_TEST_HELPER, program_);
        report_ = root_ + "/report";
        ASSERT_EQ(VOS_SetEnv("VORN_CHILD_REPORT", report_.c_str()), AW_OK);
        ASSERT_EQ(VOS_SetEnv("VORN_CHILD_MODE", "sleep"), AW_OK);
    }

    // Any child still present, running or a zombie, is killed and reaped so that no process
    // outlives the test. The mode is reset because tests change it, and the environment is shared
    // by the whole process.
    void TearDown() override {
        for (unsigned long pid : started_) {
            if (ProcExists(pid)) {
                kill(static_cast<pid_t>(pid), SIGKILL);
                waitpid(static_cast<pid_t>(pid), nullptr, 0);
            }
        }
        VOS_SetEnv("VORN_CHILD_MODE", "sleep");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The id is recorded only when one was returned, so TearDown never calls kill with 0, which
    // would signal this process's whole group.
    unsigned long Start() {
        unsigned long pid = 0;
        EXPECT_EQ(VOS_CreateProcess(program_.c_str(), pid), AW_OK);
        if (pid != 0) {
            started_.push_back(pid);
        }
        return pid;
    }

    // Starts the child without this library, so it is not one of its children.
    pid_t SpawnDirect(const char* mode) {
        // The child gets only these two variables, in NAME=value form, and posix_spawn takes
        // writable char pointers, hence &str[0]. Because this process spawned the child directly,
        // it is its parent, and only a waitpid here reaps it.
        std::string modeVar = std::string("VORN_CHILD_MODE=") + mode;
        std::string reportVar = "VORN_CHILD_REPORT=" + report_;
        char* envp[] = {&modeVar[0], &reportVar[0], nullptr};
        char* argv[] = {&program_[0], nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv, envp), 0);
        // pid stays -1 when spawning fails, and only real ids are recorded for cleanup.
        if (pid > 0) {
            started_.push_back(static_cast<unsigned long>(pid));
        }
        return pid;
    }

    // The child writes the report file once it is running, so its appearance shows the child has
    // started; up to ten seconds are allowed.
    bool WaitReport() {
        return WaitFor([&] { return fs::exists(report_); }, 10000);
    }

    std::string root_, name_, program_, report_;
    std::vector<unsigned long> started_;
};

TEST_F(ChildProcessTest, StartFindKillLeavesNothing) {
    // A descriptor opened without O_CLOEXEC must still not reach the child,
    // and an ignored SIGPIPE must not either.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // signal returns the previous disposition so it can be put back. The pipe and the ignored
    // SIGPIPE are undone only after Start, so both are in place while the child is created.
    void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(VOS_SetEnv("VORN_CHILD_PROBE", "from-parent"), AW_OK);

    unsigned long pid = Start();
    signal(SIGPIPE, oldPipe);
    close(fds[0]);
    close(fds[1]);
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(WaitReport());
    std::string report = ReadAll(report_);
    // The child echoes VORN_CHILD_PROBE, which proves that a variable set through VOS_SetEnv
    // reaches it.
    EXPECT_NE(report.find("probe=from-parent\n"), std::string::npos) << report;
    // Standard input, output and error only (whichever of them are open here).
    size_t at = report.find("fds=");
    ASSERT_NE(at, std::string::npos) << report;
    // The text taken is the comma-separated list between "fds=" and the end of that line, and
    // every number in it must be below 3.
    std::stringstream list(report.substr(at + 4, report.find('\n', at) - at - 4));
    for (std::string fd; std::getline(list, fd, ',');) {
        EXPECT_LT(std::stoi(fd), 3) << report;
    }
    EXPECT_NE(report.find("sigpipe=default\n"), std::string::npos) << report;

    // 12345 is only a marker. A match must overwrite it with the child's id, and each miss below
    // must reset it to 0.
    unsigned long found = 12345;
    EXPECT_EQ(GetProcessIDByName(name_.c_str(), found), AW_OK);
    EXPECT_EQ(found, pid);
    EXPECT_TRUE(CheckProcessIsRunning(name_.c_str()));

    // Only the exact executable name matches.
    std::string upper = name_;
    for (char& c : upper) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    // A name one character short, one character too long, upper-cased, the bare prefix or empty
    // must all fail, so matching is exact and case-sensitive.
    for (const std::string& other : {name_.substr(0, name_.size() - 1), name_ + "x", upper,
                                     std::string("vornchild_"), std::string()}) {
        found = 12345;
        EXPECT_EQ(GetProcessIDByName(other.c_str(), found), AW_ERROR_FAILURE) << other;
        EXPECT_EQ(found, 0u);
        EXPECT_FALSE(CheckProcessIsRunning(other.c_str())) << other;
    }
    EXPECT_EQ(GetProcessIDByName(nullptr, found), AW_ERROR_FAILURE);

    EXPECT_TRUE(VOS_KillProcess(pid));
    // Reaped before VOS_KillProcess returned: no zombie is left.
    EXPECT_FALSE(ProcExists(pid));
    EXPECT_FALSE(CheckProcessIsRunning(name_.c_str()));
    EXPECT_EQ(GetProcessIDByName(name_.c_str(), found), AW_ERROR_FAILURE);
    // A second kill of the id that has now been reaped must report failure.
    EXPECT_FALSE(VOS_KillProcess(pid));
    VOS_SetEnv("VORN_CHILD_PROBE", "");
}

// With the child in "stubborn" mode, VOS_KillProcess must still report success and leave no /proc
// entry, so it has to end and reap the child by itself before returning.
TEST_F(ChildProcessTest, KillEscalatesWhenTermIsIgnored) {
    ASSERT_EQ(VOS_SetEnv("VORN_CHILD_MODE", "stubborn"), AW_OK);
    unsigned long pid = Start();
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(WaitReport());
    EXPECT_TRUE(VOS_KillProcess(pid));
    EXPECT_FALSE(ProcExists(pid));
}

// A child started through the library that exits by itself must be reaped without any call from
// the test. A zombie left behind would keep its /proc entry, and the failure message prints its
// state letter.
TEST_F(ChildProcessTest, ChildThatEndsByItselfIsReaped) {
    ASSERT_EQ(VOS_SetEnv("VORN_CHILD_MODE", "exit"), AW_OK);
    unsigned long pid = Start();
    ASSERT_NE(pid, 0u);
    EXPECT_TRUE(WaitFor([&] { return !ProcExists(pid); }, 10000))
        << "state " << ProcState(static_cast<pid_t>(pid));
}

// The library is not this child's parent, so after the kill this test reaps the child itself and
// checks that it died of SIGTERM.
TEST_F(ChildProcessTest, KillsProcessItDidNotStart) {
    pid_t pid = SpawnDirect("sleep");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitReport());
    EXPECT_TRUE(VOS_KillProcess(static_cast<unsigned long>(pid)));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // Gone and reaped: the id names no process now.
    EXPECT_FALSE(VOS_KillProcess(static_cast<unsigned long>(pid)));
}

// This process is the spawned child's parent, so after the child exits it stays a zombie until the
// waitpid below. The name lookups must skip it and a kill must fail, and afterwards its exit
// status must be 3.
TEST_F(ChildProcessTest, ZombieIsNotRunning) {
    pid_t pid = SpawnDirect("exit");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return ProcState(pid) == 'Z'; }, 10000));
    unsigned long found = 1;
    EXPECT_FALSE(CheckProcessIsRunning(name_.c_str()));
    EXPECT_EQ(GetProcessIDByName(name_.c_str(), found), AW_ERROR_FAILURE);
    EXPECT_FALSE(VOS_KillProcess(static_cast<unsigned long>(pid)));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// Each failing call must leave pid at its earlier value of 77. The cases are a missing file, a
// file that is not a program, an empty path and a null path.
TEST_F(ChildProcessTest, StartFailures) {
    unsigned long pid = 77;
    EXPECT_EQ(VOS_CreateProcess((root_ + "/missing").c_str(), pid), AW_ERROR_FAILURE);
    std::string plain = root_ + "/plain";
    std::ofstream(plain) << "not a program";
    EXPECT_EQ(VOS_CreateProcess(plain.c_str(), pid), AW_ERROR_FAILURE);
    EXPECT_EQ(VOS_CreateProcess("", pid), AW_ERROR_FAILURE);
    EXPECT_EQ(VOS_CreateProcess(nullptr, pid), AW_ERROR_FAILURE);
    EXPECT_EQ(pid, 77u);
}

TEST(ProcessTest, KillRefusesGroupAndImpossibleIds) {
    // Run in a child that leads a process group of its own, so that a wrong
    // answer could reach no process but itself.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setpgid(0, 0) makes the forked child the leader of a new group. A kill aimed at id 0,
        // which means the caller's group, or at the ids below, would reach only itself. Truncated
        // to 32 bits, 1 << 32 becomes 0 and INT32_MAX + 1 becomes negative, and kill treats both
        // as group targets.
        setpgid(0, 0);
        bool any = VOS_KillProcess(0) || VOS_KillProcess(1ul << 32) ||
                   VOS_KillProcess(static_cast<unsigned long>(INT32_MAX) + 1);
        // _exit skips atexit handlers and the test framework's teardown in the forked copy. The
        // exit code reports whether any of the calls claimed success.
        _exit(any ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal means one of the calls reached it.
    ASSERT_TRUE(WIFEXITED(status)) << "the refusal child was signalled";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessTest, OwnIdAndName) {
    // The expected name is the file name of this test binary.
    EXPECT_EQ(VOS_GetCurProcessID(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(GetProcessName(), CAWString("nimbbase_process_test"));
    EXPECT_TRUE(CheckProcessIsRunning("nimbbase_process_test"));
}

TEST(ProcessTest, KillingOwnIdEndsWithExitCodeZero) {
    // The reaper thread may be running: the child starts afresh instead of forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Killing its own id, the process is expected to exit with code 0 rather than die by a signal.
    // EXPECT_EXIT runs the call in a child process, so the test runner itself survives.
    EXPECT_EXIT(VOS_KillProcess(VOS_GetCurProcessID()), ::testing::ExitedWithCode(0), "");
}

TEST(EnvironmentTest, SetGetAndRefusals) {
    // Setting a variable twice replaces its value. For an unset name, FindEnv leaves its output
    // untouched and GetEnv returns an empty string, while a variable set to empty is found with an
    // empty value.
    EXPECT_EQ(VOS_SetEnv("VORN_TEST_ENV_A", "value a"), AW_OK);
    EXPECT_EQ(VOS_GetEnv("VORN_TEST_ENV_A"), CAWString("value a"));
    EXPECT_EQ(VOS_SetEnv("VORN_TEST_ENV_A", "changed"), AW_OK);
    EXPECT_EQ(VOS_GetEnv("VORN_TEST_ENV_A"), CAWString("changed"));

    CAWString value("untouched");
    EXPECT_FALSE(VOS_FindEnv("VORN_TEST_ENV_UNSET", value));
    EXPECT_EQ(value, CAWString("untouched"));
    EXPECT_EQ(VOS_GetEnv("VORN_TEST_ENV_UNSET"), CAWString());
    EXPECT_EQ(VOS_SetEnv("VORN_TEST_ENV_EMPTY", ""), AW_OK);
    EXPECT_TRUE(VOS_FindEnv("VORN_TEST_ENV_EMPTY", value));
    EXPECT_EQ(value, CAWString());

    // The environment the process started with shows through.
    ASSERT_EQ(setenv("VORN_TEST_ENV_STARTUP", "from start", 1), 0);
    EXPECT_EQ(VOS_GetEnv("VORN_TEST_ENV_STARTUP"), CAWString("from start"));

    // The refusals are an empty name, a name with '=' or an embedded NUL, and a value with an
    // embedded NUL. The final read shows that the refused set left the earlier value in place.
    EXPECT_EQ(VOS_SetEnv("", "x"), AW_ERROR_FAILURE);
    EXPECT_EQ(VOS_SetEnv("A=B", "x"), AW_ERROR_FAILURE);
    EXPECT_EQ(VOS_SetEnv(CAWString("A\0B", 3), "x"), AW_ERROR_FAILURE);
    EXPECT_EQ(VOS_SetEnv("VORN_TEST_ENV_A", CAWString("x\0y", 3)), AW_ERROR_FAILURE);
    EXPECT_EQ(VOS_GetEnv("VORN_TEST_ENV_A"), CAWString("changed"));
}

// 20000 characters ending in 'E' catch truncation at any fixed buffer size, both for a value set
// through the library and for one set by setenv.
TEST(EnvironmentTest, LongValueComesBackWhole) {
    std::string big(20000, 'v');
    big.back() = 'E';
    ASSERT_EQ(VOS_SetEnv("VORN_TEST_ENV_LONG", big.c_str()), AW_OK);
    EXPECT_EQ(VOS_GetEnv("VORN_TEST_ENV_LONG").GetRawData(), big);
    ASSERT_EQ(setenv("VORN_TEST_ENV_LONG2", big.c_str(), 1), 0);
    EXPECT_EQ(VOS_GetEnv("VORN_TEST_ENV_LONG2").GetRawData(), big);
}

// Each row gives one text's expected outcome for all four parsers. Texts follow C prefixes (0x for
// hex, a leading 0 for octal) and may have leading space and a sign, but nothing after the number.
// The unsigned parsers accept a minus sign and wrap, so -1 gives 4294967295 and UINT64_MAX, and
// -2147483649 gives 4294967296 - 2147483649 = 2147483647.
TEST(ConversionTest, SignedAndUnsignedTexts) {
    struct Case {
        const char* text;
        bool ok32;
        int32_t v32;
        bool okU32;
        uint32_t vU32;
        bool ok64;
        int64_t v64;
        bool okU64;
        uint64_t vU64;
    };
    const Case cases[] = {
        {"0x1F", true, 31, true, 31, true, 31, true, 31},
        {"017", true, 15, true, 15, true, 15, true, 15},
        {" 42", true, 42, true, 42, true, 42, true, 42},
        {"+7", true, 7, true, 7, true, 7, true, 7},
        {"42 ", false, 0, false, 0, false, 0, false, 0},
        {"", false, 0, false, 0, false, 0, false, 0},
        {"0x", false, 0, false, 0, false, 0, false, 0},
        {"abc", false, 0, false, 0, false, 0, false, 0},
        {"- 1", false, 0, false, 0, false, 0, false, 0},
        {"--1", false, 0, false, 0, false, 0, false, 0},
        {"2147483647", true, INT32_MAX, true, 2147483647u, true, INT32_MAX, true, 2147483647u},
        {"2147483648", false, 0, true, 2147483648u, true, 2147483648LL, true, 2147483648u},
        {"-2147483648", true, INT32_MIN, true, 2147483648u, true, -2147483648LL, true,
         18446744071562067968ull},
        {"-2147483649", false, 0, true, 2147483647u, true, -2147483649LL, true,
         18446744071562067967ull},
        {"-1", true, -1, true, 4294967295u, true, -1, true, UINT64_MAX},
        {"4294967295", false, 0, true, 4294967295u, true, 4294967295LL, true, 4294967295u},
        {"4294967296", false, 0, false, 0, true, 4294967296LL, true, 4294967296ull},
        {"9223372036854775807", false, 0, false, 0, true, INT64_MAX, true, 9223372036854775807ull},
        {"9223372036854775808", false, 0, false, 0, false, 0, true, 9223372036854775808ull},
        {"18446744073709551616", false, 0, false, 0, false, 0, false, 0},
    };
    // The outputs start at -99 and 99, so a failed parse that writes anything is caught.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t v32 = -99;
        uint32_t vU32 = 99;
        int64_t v64 = -99;
        uint64_t vU64 = 99;
        EXPECT_EQ(StrTo32(c.text, v32), c.ok32 ? AW_OK : AW_ERROR_FAILURE);
        EXPECT_EQ(v32, c.ok32 ? c.v32 : -99);
        EXPECT_EQ(StrToU32(c.text, vU32), c.okU32 ? AW_OK : AW_ERROR_FAILURE);
        EXPECT_EQ(vU32, c.okU32 ? c.vU32 : 99u);
        EXPECT_EQ(StrTo64(c.text, v64), c.ok64 ? AW_OK : AW_ERROR_FAILURE);
        EXPECT_EQ(v64, c.ok64 ? c.v64 : -99);
        EXPECT_EQ(StrToU64(c.text, vU64), c.okU64 ? AW_OK : AW_ERROR_FAILURE);
        EXPECT_EQ(vU64, c.okU64 ? c.vU64 : 99u);
    }
    // A NUL inside the text is something left after the number.
    int32_t v = 5;
    // The four bytes are '1', '2', NUL and '3', and v must keep its value of 5.
    EXPECT_EQ(StrTo32(CAWString("12\0003", 4), v), AW_ERROR_FAILURE);
    EXPECT_EQ(v, 5);
}

TEST(ConversionTest, NumbersToText) {
    EXPECT_EQ(U64ToStr(UINT64_MAX), CAWString("18446744073709551615"));
    EXPECT_EQ(U64ToStr(0), CAWString("0"));
    EXPECT_EQ(U32ToStr(UINT32_MAX), CAWString("4294967295"));
}

// RandString fills n letters and digits, writes the terminator at buf[n] and returns the same
// text. The '#' prefill shows that the terminator was really written.
TEST(RandStringTest, LettersAndDigitsWithTerminator) {
    char buf[9];
    memset(buf, '#', sizeof(buf));
    CAWString a = RandString(buf, 8);
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(buf[8], '\0');
    EXPECT_EQ(a, CAWString(buf));
    for (char c : a) {
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
    }
    // Unlike a generator seeded with the time, two calls in one second differ.
    char buf2[9];
    EXPECT_NE(RandString(buf2, 8), a);

    char big[4001];
    // With 4000 draws, all 62 letters and digits must appear. Under a uniform choice, a given
    // character is missed with probability (61/62)^4000, which is about e^-65.
    CAWString b = RandString(big, 4000);
    std::set<char> seen(b.begin(), b.end());
    EXPECT_EQ(seen.size(), 62u);

    // A length of zero or below still writes a terminator at buf[0] and returns an empty string,
    // and a null buffer returns an empty string.
    char one = 'x';
    EXPECT_EQ(RandString(&one, 0), CAWString());
    EXPECT_EQ(one, '\0');
    one = 'x';
    EXPECT_EQ(RandString(&one, -3), CAWString());
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(RandString(nullptr, 5), CAWString());
}

TEST(ClockTest, MillisecondsAndSeconds) {
    // Only the low 32 bits are kept, and unsigned subtraction still gives the interval across a
    // wrap: a = 4294967200 and b = 154 give diff = 250.
    uint32_t a = static_cast<uint32_t>(GetCurrentTimerInMSec());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    uint32_t b = static_cast<uint32_t>(GetCurrentTimerInMSec());
    uint32_t diff = b - a;  // modulo 2^32, as callers compute it
    EXPECT_GE(diff, 250u);
    EXPECT_LT(diff, 2000u);

    // getCurrentTime must agree with time() to within one second, which allows for a second
    // boundary falling between the two reads.
    int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t t = getCurrentTime();
    EXPECT_LE(std::llabs(t - now), 1);
}

}  // namespace
