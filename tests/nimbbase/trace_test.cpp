// The trace facility is process-wide and writes under the program's home
// (<home>/logs, configured by <home>/conf/<process>.cfg).  Every scenario
// therefore runs in a process of its own: the test copies this program into
// <tmp>/bin/ of a fresh temporary root, writes the configuration there and
// runs one DISABLED_ child test in the copy, whose home is then <tmp>.  The
// build tree is never read or written, every child starts with a fresh trace
// object, and process exit is part of what is tested.  (A symlink would not
// do: the home is taken from the resolved /proc/self/exe.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWConfig.h"
#include "nimbbase/AWTrace.h"

// The parent copies its own environment for the child and adds kRootEnv to it.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Set only in children started by TempRoot::Run; it names the temporary root, whose logs folder
// the child checks.
const char kRootEnv[] = "AW_TEST_HOME_ROOT";
// The trace writer puts this text at the offset its header names, and ParseTraceFile checks that
// it stands exactly there.
const char kMarker[] =
    "************************* Current Trace Point *************************\n\n";
// sizeof counts the terminating null, so one is subtracted to get the text's length.
const size_t kMarkerLen = sizeof(kMarker) - 1;

std::string SelfPath() {
    char buf[4096];
    // readlink does not terminate the string, so one byte is kept free for the null written below.
    // On failure the result is empty.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return std::string();
    }
    buf[n] = '\0';
    return buf;
}

std::string ProgramName() {
    // The resolved file name is used for the copied program, the configuration file and every
    // expected log name.
    return fs::path(SelfPath()).filename();
}

std::string ReadAll(const fs::path& aPath) {
    // A file that cannot be opened reads as an empty string rather than throwing.
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const fs::path& aPath, const std::string& aText) {
    // Parent folders are created first. The same helper also puts a plain file where the logs
    // folder would go.
    fs::create_directories(aPath.parent_path());
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out << aText;
}

// "%P" in a configuration text stands for the program's name.
std::string WithProgram(std::string aText) {
    const std::string name = ProgramName();
    for (size_t pos = aText.find("%P"); pos != std::string::npos; pos = aText.find("%P", pos)) {
        aText.replace(pos, 2, name);
        // The search resumes after the inserted name, so a name that itself contains "%P" is not
        // replaced again.
        pos += name.size();
    }
    return aText;
}

struct ChildResult {
    int status = -1;  // exit code, or -1 when it did not exit normally
    pid_t pid = -1;
    std::string output;  // standard output and error
};

// A temporary node root holding a copy of this program in bin/.
class TempRoot {
public:
    TempRoot() {
        // mkdtemp replaces the X's in place. If it fails, m_root stays empty and nothing is
        // copied.
        char tmpl[] = "/tmp/awtracetest.XXXXXX";
        if (mkdtemp(tmpl)) {
            m_root = tmpl;
            fs::create_directories(m_root / "bin");
            fs::copy_file(SelfPath(), m_root / "bin" / ProgramName());
        }
    }
    ~TempRoot() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    const fs::path& Path() const { return m_root; }
    // The child's home is the root, so its trace files land in this folder.
    fs::path Logs() const { return m_root / "logs"; }

    void WriteConfig(const std::string& aText) {
        WriteAll(m_root / "conf" / (ProgramName() + ".cfg"), WithProgram(aText));
    }

    // Runs one child test in the copy and collects what it prints, bounded in
    // time; a child that overruns is killed.
    ChildResult Run(const std::string& aChildTest, int aTimeoutMs = 60000) {
        ChildResult result;
        std::string prog = (m_root / "bin" / ProgramName()).string();
        // Disabled tests run only with --gtest_also_run_disabled_tests, and the filter picks the
        // single scenario.
        std::vector<std::string> args = {prog, "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=TraceChild.DISABLED_" + aChildTest};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            env.push_back(*e);
        }
        env.push_back(std::string(kRootEnv) + "=" + m_root.string());
        std::vector<char*> argv, envp;
        // argv and envp point into the strings held in args and env, which must outlive the
        // posix_spawn call.
        for (auto& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        for (auto& e : env) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);

        int fds[2];
        // Close-on-exec keeps the pipe out of the child, except for the dup2 copies on descriptors
        // 1 and 2, which do not carry the flag. On failure the result keeps status and pid at -1.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        int rc =
            posix_spawn(&result.pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end so that read reports end of file once the child's copies
        // are closed.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return result;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
        bool timedOut = false;
        for (;;) {
            // The remaining time is recomputed on every pass. A poll that times out or is
            // interrupted simply loops back to the deadline check.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                timedOut = true;
                break;
            }
            struct pollfd pfd = {fds[0], POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof(buf));
            // Zero means every write end is closed, normally because the child exited.
            if (n <= 0) {
                break;
            }
            result.output.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (timedOut) {
            kill(result.pid, SIGKILL);
            result.output += "\n<child timed out>\n";
        }
        int status = 0;
        pid_t done = 0;
        // The wait goes on for up to five seconds past the deadline. After that the child is
        // killed and waited for blocking, so it is always reaped.
        while ((done = waitpid(result.pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(result.pid, SIGKILL);
            waitpid(result.pid, &status, 0);
        }
        // Only a normal exit keeps its code. Death by a signal or a timeout leaves -1, which fails
        // the callers' checks for 0.
        if (!timedOut && done == result.pid && WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
        // Reaped: a second look finds no such child.
        EXPECT_EQ(waitpid(result.pid, nullptr, WNOHANG), -1);
        return result;
    }

private:
    fs::path m_root;
};

std::vector<std::string> ListFiles(const fs::path& aDir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder yields an empty list through the error_code instead of an exception, which
    // the tests that expect no files rely on.
    for (const auto& entry : fs::directory_iterator(aDir, ec)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A trace file taken apart: its 32-byte header, the lines before the offset
// that the header names, and whether the marker stands at that offset.
struct TraceFile {
    bool headerOk = false;
    // The byte offset written in the header, where the next line goes and where the marker should
    // stand.
    long long header = 0;
    bool markerOk = false;
    size_t size = 0;
    std::vector<std::string> lines;  // without their line ends
    bool linesEnd = false;           // the last line ends with a line end
};

TraceFile ParseTraceFile(const fs::path& aPath) {
    TraceFile tf;
    std::string data = ReadAll(aPath);
    tf.size = data.size();
    // The header is 31 characters followed by '\n' at index 31. For example, "32" and 29 spaces
    // name offset 32, meaning no lines yet.
    if (data.size() < 32 || data[31] != '\n') {
        return tf;
    }
    std::string head = data.substr(0, 31);
    size_t digits = head.find_first_not_of("0123456789");
    // The head must start with a digit, and only spaces may follow the digits.
    if (digits == 0 ||
        (digits != std::string::npos && head.find_first_not_of(' ', digits) != std::string::npos)) {
        return tf;
    }
    tf.header = std::stoll(head);
    // A valid offset lies between the end of the header and the end of the file.
    tf.headerOk = tf.header >= 32 && static_cast<size_t>(tf.header) <= data.size();
    if (!tf.headerOk) {
        return tf;
    }
    // An offset at the end of the file compares unequal, so a file without a marker fails here.
    tf.markerOk = data.compare(static_cast<size_t>(tf.header), kMarkerLen, kMarker) == 0;
    // Only the bytes between the header and the offset become lines. Older bytes beyond the
    // offset, such as those left in a circular file, are ignored.
    std::string body = data.substr(32, static_cast<size_t>(tf.header) - 32);
    tf.linesEnd = body.empty() || body.back() == '\n';
    std::stringstream ss(body);
    for (std::string line; std::getline(ss, line);) {
        tf.lines.push_back(line);
    }
    return tf;
}

struct TraceLine {
    bool ok = false;
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, msec = 0;
    long pid = 0, tid = 0;
    std::string category, text;
};

TraceLine ParseLine(const std::string& aLine) {
    static const std::regex re(
        R"(^\[(\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) pid=(\d+) tid=(\d+)\] ([A-Za-z]+):(.*)$)");
    TraceLine tl;
    std::smatch m;
    if (!std::regex_match(aLine, m, re)) {
        return tl;
    }
    tl.month = std::stoi(m[1]);
    tl.day = std::stoi(m[2]);
    tl.year = std::stoi(m[3]);
    tl.hour = std::stoi(m[4]);
    tl.minute = std::stoi(m[5]);
    tl.second = std::stoi(m[6]);
    tl.msec = std::stoi(m[7]);
    tl.pid = std::stol(m[8]);
    tl.tid = std::stol(m[9]);
    tl.category = m[10];
    tl.text = m[11];
    // The range checks reject dates that match the pattern but cannot exist. Seconds up to 60 are
    // allowed.
    tl.ok = tl.month >= 1 && tl.month <= 12 && tl.day >= 1 && tl.day <= 31 && tl.hour < 24 &&
            tl.minute < 60 && tl.second < 61;
    return tl;
}

// <process>_<kind>_<MMDDYYYY>_<sequence>.<pid>.log for today.
std::string LevelFileName(const char* aKind, int aSequence, long aPid) {
    // The date is today's local date at the moment of the call, matching the date the trace puts
    // into its file names.
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char name[512];
    snprintf(name, sizeof(name), "%s_%s_%02d%02d%04d_%d.%ld.log", ProgramName().c_str(), aKind,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, aSequence, aPid);
    return name;
}

// The texts of a file's lines, each checked for the line format.
std::vector<std::string> Texts(const TraceFile& aFile, long aPid) {
    std::vector<std::string> texts;
    for (const std::string& line : aFile.lines) {
        TraceLine tl = ParseLine(line);
        // A malformed line fails the test but still adds its category and text, so the list
        // comparisons stay aligned.
        EXPECT_TRUE(tl.ok) << line;
        EXPECT_EQ(tl.pid, aPid) << line;
        texts.push_back(tl.category + ":" + tl.text);
    }
    return texts;
}

bool InTempRoot() {
    return getenv(kRootEnv) != nullptr;
}

// GTEST_SKIP returns from the test body, so a child scenario started without a temporary root
// never writes anywhere. The do-while makes the macro a single statement.
#define REQUIRE_TEMP_ROOT()                                    \
    do {                                                       \
        if (!InTempRoot()) {                                   \
            GTEST_SKIP() << "runs only from a temporary root"; \
        }                                                      \
    } while (0)

fs::path ChildLogs() {
    // Used only after REQUIRE_TEMP_ROOT, so the variable is set.
    return fs::path(getenv(kRootEnv)) / "logs";
}

// Child scenarios.  Each runs in a fresh process from a temporary root (see
// the top of the file); the parent tests below set them up and check them.

TEST(TraceChild, DISABLED_Silent) {
    // The parent runs this under configurations that leave tracing off. Not even a fatal line
    // creates a log file.
    REQUIRE_TEMP_ROOT();
    IAWTraceManager::Instance()->FatalTraceString(0, "must-not-show");
    IAWTraceManager::Instance()->TraceString(1, "must-not-show");
    AW_FATAL_TRACE("must-not-show");
    EXPECT_TRUE(ListFiles(ChildLogs()).empty());
}

TEST(TraceChild, DISABLED_Levels) {
    REQUIRE_TEMP_ROOT();
    IAWTraceManager* trace = IAWTraceManager::Instance();
    // Instance returns the same object on every call.
    EXPECT_EQ(trace, IAWTraceManager::Instance());
    trace->FatalTraceString(0, "echo-fatal");
    trace->TraceString(1, "err");
    trace->TraceString(11, "warn");
    trace->TraceString(21, "info");
    trace->TraceString(2, "server");
    trace->TraceString(3, "na3");      // switched on by %P.NA
    trace->TraceString(22, "state");   // switched off by %P.State
    trace->TraceString(23, "pdu");     // off by default
    trace->TraceString(26, "detail");  // never, although %P.Detail is TRUE
    // Levels beyond the category table, up to ULONG_MAX, are dropped quietly.
    trace->TraceString(27, "beyond-table");
    trace->TraceString(ULONG_MAX, "far-beyond");
    // Null text still writes a line, with an empty text under Info.
    trace->TraceString(21, nullptr);
    STrace("%s %d", "nothing", 1);
    trace->TraceString(0, "quiet-fatal");
    // ORDIX_HEX switches the rest of the stream to hexadecimal, so 255 appears as "ff".
    AW_INFO_TRACE("macro n=" << 5 << " hex=" << ORDIX_HEX << 255);
    AW_FATAL_TRACE("echo-macro");

    const long pid = getpid();
    std::vector<std::string> files = ListFiles(ChildLogs());
    std::vector<std::string> expectedFiles = {LevelFileName("fatal", 0, pid),
                                              LevelFileName("info", 0, pid)};
    // Only the fatal and info files exist, both at sequence 0, although Error, Warning, Server and
    // NA lines were written.
    ASSERT_EQ(files, expectedFiles);

    // The info file collects the lines of every enabled category, while the fatal file holds only
    // the Fatal ones.
    TraceFile info = ParseTraceFile(ChildLogs() / expectedFiles[1]);
    ASSERT_TRUE(info.headerOk);
    EXPECT_TRUE(info.markerOk);
    // The file ends right after the marker, with nothing stale behind it.
    EXPECT_EQ(info.size, static_cast<size_t>(info.header) + kMarkerLen);
    std::vector<std::string> expected = {
        "Fatal:echo-fatal",      "Error:err",       "Warning:warn", "Info:info",
        "Server:server",         "NA:na3",          "Info:",        "Fatal:quiet-fatal",
        "Info:macro n=5 hex=ff", "Fatal:echo-macro"};
    EXPECT_EQ(Texts(info, pid), expected);
    for (const std::string& line : info.lines) {
        TraceLine tl = ParseLine(line);
        // Every line carries the kernel thread id of the thread that wrote it.
        EXPECT_EQ(tl.tid, static_cast<long>(gettid()));
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        EXPECT_EQ(tl.year, tm.tm_year + 1900);
        EXPECT_EQ(tl.month, tm.tm_mon + 1);
    }

    TraceFile fatal = ParseTraceFile(ChildLogs() / expectedFiles[0]);
    ASSERT_TRUE(fatal.headerOk);
    EXPECT_TRUE(fatal.markerOk);
    expected = {"Fatal:echo-fatal", "Fatal:quiet-fatal", "Fatal:echo-macro"};
    EXPECT_EQ(Texts(fatal, pid), expected);
}

TEST(TraceChild, DISABLED_Threads) {
    REQUIRE_TEMP_ROOT();
    // The threads make the trace object together on their first line.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < 400; ++n) {
                // The padding is (t * 37 + n) % 300 copies of the thread's letter, so lines of
                // many lengths interleave; the parent checks each one.
                std::string text = "t=" + std::to_string(t) + " n=" + std::to_string(n) + " " +
                                   std::string(static_cast<size_t>((t * 37 + n) % 300),
                                               static_cast<char>('a' + t));
                IAWTraceManager::Instance()->TraceString(21, text.c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // 3200 lines at 7 per flush leave one line in the buffer: process exit
    // must write it.
}

TEST(TraceChild, DISABLED_Flush) {
    REQUIRE_TEMP_ROOT();
    // Called before CAWT120Trace is constructed directly, as every scenario that does so does
    // here.
    InitProcessPaths();
    const fs::path info = ChildLogs() / LevelFileName("info", 0, getpid());
    {
        // FlushPerLines 3 (the configuration written by the parent).
        CAWT120Trace trace("Log", g_AWT120TraceMap, nullptr, 0);
        trace.trace_string(21, "one", false);
        trace.trace_string(21, "two", false);
        // After two lines nothing has been flushed: the file holds only a header naming offset 32,
        // and no marker yet.
        EXPECT_EQ(ReadAll(info), std::string("32") + std::string(29, ' ') + "\n");
        trace.trace_string(21, "three", false);
        TraceFile tf = ParseTraceFile(info);
        ASSERT_TRUE(tf.headerOk);
        EXPECT_TRUE(tf.markerOk);
        ASSERT_EQ(tf.lines.size(), 3u);
        size_t bytes = 0;
        for (const auto& line : tf.lines) {
            bytes += line.size() + 1;
        }
        // The third line flushes all three, and the header names 32 plus the bytes of the lines
        // with their line ends.
        EXPECT_EQ(tf.header, static_cast<long long>(32 + bytes));
        EXPECT_EQ(tf.size, 32 + bytes + kMarkerLen);
        EXPECT_EQ(ParseLine(tf.lines[2]).text, "three");
    }
    // Over-long text with one line per flush: the line is cut to 2048 bytes
    // with its line end, and written.
    fs::path cfg = fs::path(getenv(kRootEnv)) / "conf" / (ProgramName() + ".cfg");
    // A newly constructed trace reads the rewritten configuration. The file is removed so that it
    // starts afresh.
    WriteAll(cfg, WithProgram("[Trace]\nEnable=TRUE\n%P.Info=TRUE\nFlushPerLines=1\n"));
    fs::remove(info);
    {
        CAWT120Trace trace("Log", g_AWT120TraceMap, nullptr, 0);
        std::string text(2100, 'x');
        text.replace(0, 5, "start");
        trace.trace_string(21, text.c_str(), false);
        trace.trace_string(21, "after", false);
        TraceFile tf = ParseTraceFile(info);
        ASSERT_TRUE(tf.headerOk);
        EXPECT_TRUE(tf.markerOk);
        ASSERT_EQ(tf.lines.size(), 2u);
        // The stored line, prefix included, is far shorter than the 2100-character text, yet it
        // still parses and keeps the start of the text.
        EXPECT_EQ(tf.lines[0].size() + 1, 2047u);
        TraceLine tl = ParseLine(tf.lines[0]);
        ASSERT_TRUE(tl.ok);
        EXPECT_EQ(tl.text.substr(0, 5), "start");
        EXPECT_EQ(ParseLine(tf.lines[1]).text, "after");
    }
    fs::remove(info);
    {
        // A table with an enabled entry behind the 27 of the category table:
        // levels from 27 on are never looked up.
        CAWT120TraceMapEntry table[AW_TRACE_TABLE_SIZE + 1];
        for (int i = 0; i < AW_TRACE_TABLE_SIZE; ++i) {
            table[i].id = g_AWT120TraceMap[i].id;
            table[i].name = g_AWT120TraceMap[i].name;
            // The global table's flag is atomic, so its value is loaded into the plain copy.
            table[i].enabled = g_AWT120TraceMap[i].enabled.load();
        }
        table[AW_TRACE_TABLE_SIZE].id = AW_TRACE_TABLE_SIZE;
        table[AW_TRACE_TABLE_SIZE].name = "Beyond";
        table[AW_TRACE_TABLE_SIZE].enabled = 1;
        CAWT120Trace trace("Log", table, nullptr, 0);
        trace.trace_string(AW_TRACE_TABLE_SIZE, "beyond", false);
        trace.trace_string(21, "inside", false);
        std::vector<std::string> expected = {"Info:inside"};
        EXPECT_EQ(Texts(ParseTraceFile(info), getpid()), expected);
    }
}

// Lets the test pretend that the date has changed since the last line.
class DayTrace : public CAWT120Trace {
public:
    using CAWT120Trace::CAWT120Trace;
    // The test relies on the next line then being taken as the start of a new day.
    void ForgetDate() { m_nDay = 0; }
};

TEST(TraceChild, DISABLED_Rollover) {
    REQUIRE_TEMP_ROOT();
    InitProcessPaths();
    const long pid = getpid();
    const fs::path logs = ChildLogs();
    std::vector<std::string> written;
    {
        // Maximum size 2000 (from the parent's configuration).
        DayTrace trace("Log", g_AWT120TraceMap, nullptr, 0);
        // Writes lines of just over 100 characters until sequence 1 appears. The limit of 200 only
        // stops a loop that never rolls over.
        for (int n = 0; n < 200 && !fs::exists(logs / LevelFileName("info", 1, pid)); ++n) {
            std::string text = "line " + std::to_string(n) + " " + std::string(100, 'r');
            trace.trace_string(21, text.c_str(), false);
            written.push_back("Info:" + text);
        }
        ASSERT_TRUE(fs::exists(logs / LevelFileName("info", 1, pid)));
        TraceFile first = ParseTraceFile(logs / LevelFileName("info", 0, pid));
        TraceFile second = ParseTraceFile(logs / LevelFileName("info", 1, pid));
        ASSERT_TRUE(first.headerOk && second.headerOk);
        EXPECT_TRUE(first.markerOk);
        // The flush that began at or beyond the maximum still wrote its line;
        // the one before began below it.
        ASSERT_GE(first.lines.size(), 2u);
        // Subtracting the last line and its line end from the header gives the offset where that
        // line began.
        long long lastStart = first.header - static_cast<long long>(first.lines.back().size() + 1);
        long long prevStart =
            lastStart - static_cast<long long>(first.lines[first.lines.size() - 2].size() + 1);
        EXPECT_GE(lastStart, 2000);
        EXPECT_LT(prevStart, 2000);
        // The line that made the file full was the last written, so the new
        // file is still empty; nothing was lost.
        EXPECT_EQ(Texts(first, pid), written);
        // The new file holds only its 32-byte header.
        EXPECT_EQ(second.size, 32u);

        trace.trace_string(21, "to-second", false);
        trace.ForgetDate();
        // The line that meets the changed day still goes to the current files: to the sequence-1
        // info file, and to a new warning file.
        trace.trace_string(11, "new-day", false);
        trace.trace_string(21, "first-of-day", false);
        second = ParseTraceFile(logs / LevelFileName("info", 1, pid));
        std::vector<std::string> expected = {"Info:to-second", "Warning:new-day"};
        EXPECT_EQ(Texts(second, pid), expected);
        // The new day starts again at sequence 0, for every open level.
        TraceFile day = ParseTraceFile(logs / LevelFileName("info", 0, pid));
        expected = {"Info:first-of-day"};
        EXPECT_EQ(Texts(day, pid), expected);
        TraceFile warning = ParseTraceFile(logs / LevelFileName("warning", 0, pid));
        expected = {"Warning:new-day"};
        EXPECT_EQ(Texts(warning, pid), expected);
    }
    // A maximum size of 1024 or less means 20 MiB.
    fs::path cfg = fs::path(getenv(kRootEnv)) / "conf" / (ProgramName() + ".cfg");
    // At 1000 the maximum is at most 1024, so the 20 MiB size applies and 40 lines of about 150
    // bytes stay in one file.
    WriteAll(cfg, WithProgram("[Trace]\nEnable=TRUE\n%P.Info=TRUE\n%P=1000\n"));
    fs::remove_all(logs);
    {
        CAWT120Trace trace("Log", g_AWT120TraceMap, nullptr, 0);
        for (int n = 0; n < 40; ++n) {
            trace.trace_string(21, std::string(100, 's').c_str(), false);
        }
        std::vector<std::string> files = {LevelFileName("info", 0, pid)};
        EXPECT_EQ(ListFiles(logs), files);
        EXPECT_EQ(ParseTraceFile(logs / files[0]).lines.size(), 40u);
    }
}

TEST(TraceChild, DISABLED_MaxFiles) {
    REQUIRE_TEMP_ROOT();
    InitProcessPaths();
    const long pid = getpid();
    const fs::path logs = ChildLogs();
    // Maximum size 2000 and at most 3 files (the parent's configuration).
    CAWT120Trace trace("Log", g_AWT120TraceMap, nullptr, 0);
    // Writes until sequence 8 exists. With MaxFiles 3, sequences 0 to 5 must have been removed,
    // oldest first.
    for (int n = 0; n < 200 && !fs::exists(logs / LevelFileName("info", 8, pid)); ++n) {
        std::string text = "line " + std::to_string(n) + " " + std::string(100, 'm');
        trace.trace_string(21, text.c_str(), false);
    }
    ASSERT_TRUE(fs::exists(logs / LevelFileName("info", 8, pid)));
    std::vector<std::string> expected = {LevelFileName("info", 6, pid),
                                         LevelFileName("info", 7, pid),
                                         LevelFileName("info", 8, pid)};
    // Sorted because ListFiles returns names in string order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListFiles(logs), expected);
}

TEST(TraceChild, DISABLED_RepeatLimit) {
    REQUIRE_TEMP_ROOT();
    InitProcessPaths();
    const long pid = getpid();
    const fs::path info = ChildLogs() / LevelFileName("info", 0, pid);
    {
        // At most 5 identical lines a second (the parent's configuration).
        CAWT120Trace trace("Log", g_AWT120TraceMap, nullptr, 0);
        for (int n = 0; n < 50; ++n) {
            // Only the first five copies within one second are written, and 45 are held back.
            trace.trace_string(21, "bad frame from peer 7", false);
        }
        // A different text, or the same text at another level, is counted apart and written at
        // once.
        trace.trace_string(21, "another line", false);
        trace.trace_string(11, "bad frame from peer 7", false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // After more than a second, the next copy first brings a summary line with the 45 it held
        // back, and is then written itself.
        trace.trace_string(21, "bad frame from peer 7", false);
    }
    std::vector<std::string> expected(5, "Info:bad frame from peer 7");
    expected.push_back("Info:another line");
    expected.push_back("Warning:bad frame from peer 7");
    expected.push_back(
        "Info:the line \"bad frame from peer 7\" was repeated 45 more times in one second, not "
        "written");
    expected.push_back("Info:bad frame from peer 7");
    EXPECT_EQ(Texts(ParseTraceFile(info), pid), expected);
}

TEST(TraceChild, DISABLED_Reopen) {
    REQUIRE_TEMP_ROOT();
    InitProcessPaths();
    const long pid = getpid();
    const fs::path logs = ChildLogs();
    // The parent put a plain file where the logs folder goes: no trace file
    // can be opened at first.
    ASSERT_TRUE(fs::is_regular_file(logs));
    CAWT120Trace trace("Log", g_AWT120TraceMap, nullptr, 0);
    // While logs is a plain file this line cannot be written, and it is not kept for later.
    trace.trace_string(21, "lost", false);
    fs::remove(logs);
    // After more than a second, the next line opens the file in the new folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    trace.trace_string(21, "found", false);
    std::vector<std::string> expected = {"Info:found"};
    EXPECT_EQ(Texts(ParseTraceFile(logs / LevelFileName("info", 0, pid)), pid), expected);
    struct stat st;
    ASSERT_EQ(0, stat((logs / LevelFileName("info", 0, pid)).c_str(), &st));
    // Group members get no write permission and others get no permissions at all.
    EXPECT_EQ(0u, st.st_mode & 027);
}

TEST(TraceChild, DISABLED_Shared) {
    REQUIRE_TEMP_ROOT();
    InitProcessPaths();
    const fs::path logs = ChildLogs();
    {
        // Circular file of at most 1100 bytes (key "circ.trc").
        CAWT120Trace trace("Log", g_AWT120TraceMap, "circ.trc", 1);
        const fs::path path = logs / "circ.trc";
        // The offset where the next line should start. It begins right after the 32-byte header.
        long long expected = 32;
        bool wrapped = false;
        for (int n = 0; n < 30; ++n) {
            std::string text = "c" + std::to_string(n) + " " + std::string(80, 'w');
            trace.trace_string(21, text.c_str(), false);
            std::string data = ReadAll(path);
            // Once the offset has reached 1100 the next line goes back to 32. A line that starts
            // below 1100 is written whole, even if it ends past that point.
            if (expected >= 1100) {
                expected = 32;
                wrapped = true;
            }
            long long start = expected;
            ASSERT_GT(data.size(), static_cast<size_t>(start));
            std::string line = data.substr(static_cast<size_t>(start));
            line = line.substr(0, line.find('\n'));
            TraceLine tl = ParseLine(line);
            ASSERT_TRUE(tl.ok) << line;
            EXPECT_EQ(tl.text, text);
            // Lines in this shared file carry zero milliseconds in their timestamps.
            EXPECT_EQ(tl.msec, 0);
            expected += static_cast<long long>(line.size() + 1);
            TraceFile tf = ParseTraceFile(path);
            ASSERT_TRUE(tf.headerOk);
            EXPECT_EQ(tf.header, expected);
            EXPECT_TRUE(tf.markerOk);
        }
        EXPECT_TRUE(wrapped);
        // The file never grows much beyond its maximum.
        EXPECT_LT(fs::file_size(path), 1100u + 2048u + kMarkerLen);
    }
    {
        // A named file that is not shared carries the process id.
        CAWT120Trace trace("Log", g_AWT120TraceMap, "named.trc", 0);
        trace.trace_string(21, "named", false);
        // The file name gets the process id appended: "named.trc.<pid>".
        TraceFile tf = ParseTraceFile(logs / ("named.trc." + std::to_string(getpid())));
        std::vector<std::string> expected = {"Info:named"};
        EXPECT_EQ(Texts(tf, getpid()), expected);
    }
    {
        // Without a name the lines carry the text alone.
        CAWT120Trace trace(nullptr, g_AWT120TraceMap, "plain.trc", 1);
        trace.trace_string(21, "bare", false);
        std::string data = ReadAll(logs / "plain.trc");
        // The text follows the closing bracket directly, with no category in front.
        EXPECT_NE(data.find(" tid=" + std::to_string(gettid()) + "] bare\n"), std::string::npos);
    }
}

TEST(TraceChild, DISABLED_Exit) {
    REQUIRE_TEMP_ROOT();
    IAWTraceManager* trace = IAWTraceManager::Instance();
    // With FlushPerLines 100, the last 50 of these 250 lines are still buffered when exit runs.
    for (int n = 0; n < 250; ++n) {
        std::string text = "main n=" + std::to_string(n);
        trace->TraceString(21, text.c_str());
    }
    std::atomic<bool> started{false};
    // Detached and endless, so it is still tracing while exit tears the process down.
    std::thread([&started] {
        for (long n = 0;; ++n) {
            std::string text = "bg n=" + std::to_string(n);
            IAWTraceManager::Instance()->TraceString(21, text.c_str());
            started = true;
        }
    }).detach();
    while (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exit while the other thread is still tracing.
    exit(0);
}

// Parent tests.

// Runs the child test under a fresh root with the configuration; the child
// checks what it wrote itself.
void ExpectChildPasses(const std::string& aChildTest, const std::string& aConfig) {
    // SCOPED_TRACE labels any failure with the scenario's name. The child's status is 0 only if
    // its own checks passed.
    SCOPED_TRACE(aChildTest);
    TempRoot root;
    root.WriteConfig(aConfig);
    ChildResult r = root.Run(aChildTest);
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(Trace, DisabledOrUnconfiguredTraceWritesNothing) {
    const char* configs[] = {
        nullptr,  // no configuration file at all
        "[Trace]\nEnable = FALSE\n%P.Info = TRUE\n%P.Fatal = TRUE\n",
        "[Trace]\n%P.Info = TRUE\n",  // Enable missing: off
    };
    for (const char* config : configs) {
        TempRoot root;
        if (config) {
            root.WriteConfig(config);
        }
        ChildResult r = root.Run("Silent");
        EXPECT_EQ(r.status, 0) << r.output;
        // A fatal line would be echoed on the console, so the output is searched for one as well.
        EXPECT_EQ(r.output.find("] Fatal:must-not-show"), std::string::npos) << r.output;
        EXPECT_TRUE(ListFiles(root.Logs()).empty());
    }
}

TEST(Trace, LevelsCategoriesAndConsoleEcho) {
    TempRoot root;
    // The checks in Levels show that this spelling is accepted: a lowercase section in spaces, a
    // quoted "TRUE", and "true" followed by a semicolon.
    root.WriteConfig(
        "[ trace ]\n"
        "Enable = \"TRUE\"\n"
        "%P.Info = TRUE\n"
        "%P.Fatal = true;\n"
        "%P.NA = TRUE\n"
        "%P.Detail = TRUE\n"
        "%P.State = FALSE\n");
    ChildResult r = root.Run("Levels");
    EXPECT_EQ(r.status, 0) << r.output;
    // FatalTraceString echoes its line followed by an empty line; TraceString
    // prints nothing.
    std::regex echo(
        R"(\[\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\.\d{3} pid=\d+ tid=\d+\] Fatal:echo-fatal\n\n)");
    EXPECT_TRUE(std::regex_search(r.output, echo)) << r.output;
    EXPECT_NE(r.output.find("] Fatal:echo-macro\n\n"), std::string::npos) << r.output;
    // TraceString at level 0 writes a Fatal line but echoes nothing; only FatalTraceString and
    // AW_FATAL_TRACE print.
    EXPECT_EQ(r.output.find("] Fatal:quiet-fatal"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("] Error:err"), std::string::npos) << r.output;
}

TEST(Trace, EightThreadsWriteWholeFormattedLines) {
    TempRoot root;
    root.WriteConfig("[Trace]\nEnable=TRUE\n%P.Info=TRUE\nFlushPerLines=7\n");
    ChildResult r = root.Run("Threads");
    ASSERT_EQ(r.status, 0) << r.output;

    // Info alone is switched on: one file, nothing else.
    std::vector<std::string> files = {LevelFileName("info", 0, r.pid)};
    ASSERT_EQ(ListFiles(root.Logs()), files);
    TraceFile tf = ParseTraceFile(root.Logs() / files[0]);
    ASSERT_TRUE(tf.headerOk);
    EXPECT_TRUE(tf.markerOk);
    // The last line is complete, so the line left in the buffer at exit was written whole.
    EXPECT_TRUE(tf.linesEnd);
    EXPECT_EQ(tf.size, static_cast<size_t>(tf.header) + kMarkerLen);
    ASSERT_EQ(tf.lines.size(), 3200u);

    // std::map gives 0 for a thread not seen yet, so each thread's first line must be n=0.
    std::map<int, int> next;   // thread -> next expected n
    std::map<int, long> tids;  // thread -> tid
    static const std::regex text(R"(^t=(\d) n=(\d+) ([a-h]*)$)");
    for (const std::string& line : tf.lines) {
        TraceLine tl = ParseLine(line);
        ASSERT_TRUE(tl.ok) << line;
        ASSERT_EQ(tl.pid, r.pid);
        ASSERT_EQ(tl.category, "Info");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(tl.text, m, text)) << line;
        int t = std::stoi(m[1]);
        int n = std::stoi(m[2]);
        ASSERT_EQ(next[t], n) << "lines of one thread keep their order: " << line;
        next[t] = n + 1;
        ASSERT_EQ(m[3].str(),
                  std::string(static_cast<size_t>((t * 37 + n) % 300), static_cast<char>('a' + t)));
        // Every line of one thread carries the same tid, and the final set shows eight different
        // ones.
        if (tids.count(t)) {
            ASSERT_EQ(tids[t], tl.tid);
        }
        tids[t] = tl.tid;
    }
    ASSERT_EQ(next.size(), 8u);
    for (const auto& kv : next) {
        EXPECT_EQ(kv.second, 400);
    }
    std::set<long> distinct;
    for (const auto& kv : tids) {
        distinct.insert(kv.second);
    }
    EXPECT_EQ(distinct.size(), 8u);
}

TEST(Trace, FlushPerLinesAndOverlongText) {
    ExpectChildPasses("Flush", "[Trace]\nEnable=TRUE\n%P.Info=TRUE\nFlushPerLines=3\n");
}

TEST(Trace, RolloverBySizeAndNewDay) {
    ExpectChildPasses(
        "Rollover",
        "[Trace]\nEnable=TRUE\n%P.Info=TRUE\n%P.Warning=TRUE\n%P=2000\nFlushPerLines=1\n");
}

TEST(Trace, RotatedFilesAreCappedOldestFirst) {
    ExpectChildPasses("MaxFiles",
                      "[Trace]\nEnable=TRUE\n%P.Info=TRUE\n%P=2000\nFlushPerLines=1\nMaxFiles=3\n");
}

TEST(Trace, RepeatedIdenticalLinesAreLimitedWithACount) {
    ExpectChildPasses("RepeatLimit",
                      "[Trace]\nEnable=TRUE\n%P.Info=TRUE\nFlushPerLines=1\nRepeatLimit=5\n");
}

TEST(Trace, FilesThatCannotBeOpenedAtFirstAreOpenedLater) {
    TempRoot root;
    root.WriteConfig("[Trace]\nEnable=TRUE\n%P.Info=TRUE\nFlushPerLines=1\n");
    // A plain file in place of the logs folder, so the child cannot open any trace file at first.
    WriteAll(root.Logs(), "not a folder");
    ChildResult r = root.Run("Reopen");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(Trace, SharedCircularAndNamedFiles) {
    ExpectChildPasses("Shared", "[Trace]\nEnable=TRUE\n%P.Info=TRUE\ncirc.trc=1100\n");
}

TEST(Trace, ExitWhileAnotherThreadTracesKeepsFilesWhole) {
    TempRoot root;
    root.WriteConfig("[Trace]\nEnable=TRUE\n%P.Info=TRUE\nFlushPerLines=100\n");
    ChildResult r = root.Run("Exit");
    ASSERT_EQ(r.status, 0) << r.output;
    // The child's output is searched for reports from the address and undefined-behaviour
    // sanitizers.
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;

    std::vector<std::string> files = {LevelFileName("info", 0, r.pid)};
    ASSERT_EQ(ListFiles(root.Logs()), files);
    TraceFile tf = ParseTraceFile(root.Logs() / files[0]);
    ASSERT_TRUE(tf.headerOk);
    EXPECT_TRUE(tf.markerOk);
    EXPECT_TRUE(tf.linesEnd);
    // The buffered lines of the main thread were flushed at exit.
    int mainLines = 0;
    for (const std::string& line : tf.lines) {
        TraceLine tl = ParseLine(line);
        ASSERT_TRUE(tl.ok) << line;
        // rfind with position 0 only matches at the start, so this is a prefix test.
        if (tl.text.rfind("main n=", 0) == 0) {
            // The main thread's lines arrive in order 0 to 249, with none lost between the flushes
            // and exit.
            EXPECT_EQ(tl.text, "main n=" + std::to_string(mainLines));
            ++mainLines;
        } else {
            ASSERT_EQ(tl.text.rfind("bg n=", 0), 0u) << line;
        }
    }
    EXPECT_EQ(mainLines, 250);
}

TEST(TraceClock, TickCountIsMonotonicMilliseconds) {
    uint32_t a = get_tick_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint32_t b = VOS_GetTickCount();
    // Unsigned subtraction gives the right small difference even if the counter wrapped between
    // the two reads.
    uint32_t diff = b - a;
    EXPECT_GE(diff, 30u);
    EXPECT_LT(diff, 5000u);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic milliseconds cut to 32 bits, compared with b to show that the tick follows
    // CLOCK_MONOTONIC.
    uint32_t now = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                                         static_cast<uint64_t>(ts.tv_nsec) / 1000000);
    EXPECT_LT(now - b, 5000u);
}

}  // namespace
