// Trace lines per second through the trace writer with FlushPerLines 1 and
// 100, each against fprintf of the same lines (time stamp included) with an
// fflush after the same number of lines.  Target: the trace writer at least
// 1.0x fprintf with the same flushes.
//
// Every line is distinct (it carries its own number), so that the trace's
// limit on identical lines per second ([Trace] RepeatLimit) never holds a
// line back: both sides write every line, and the bench measures the writer.
//
// A flush of the trace is two positioned writes (the lines with the end
// marker behind them, then the header that records the next offset, as the
// trace file format has it), a flush of the reference one write: with
// FlushPerLines 1 the system calls alone hold the trace near 0.5x.  The
// bench therefore also prints the trace against stdio writing the same
// layout (BM_FprintfSameLayout), the writer's cost with the file's cost
// taken out.  Submitting both writes of a flush in one io_uring_enter was
// tried and ran at about 0.2x: io_uring cannot complete a buffered write to
// ext4 or tmpfs inline and hands every one to a kernel worker thread, whose
// wake-up per flush costs far more than the system call it saves.
//
// The trace writes under the program's home, so the program copies itself
// into <tmp>/bin/ of a temporary root and runs from there; the root and the
// trace files are removed at the end.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "nimbbase/AWConfig.h"
#include "nimbbase/AWTrace.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char kRootEnv[] = "AW_BENCH_HOME_ROOT";
// Lines per run: bounds what a run writes to disk (about 12 MB).
const int64_t kLines = 100000;

// Line number aLine of a run: about 110 bytes, each one different.
const char* Text(char (&aBuf)[160], int64_t aLine) {
    snprintf(aBuf, sizeof(aBuf), "bench line %lld of a typical length with a value=%s",
             static_cast<long long>(aLine),
             "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv");
    return aBuf;
}

void WriteConfig(int aFlushPerLines) {
    std::string name = get_process_name();
    fs::path cfg = fs::path(getenv(kRootEnv)) / "conf" / (name + ".cfg");
    fs::create_directories(cfg.parent_path());
    std::ofstream out(cfg, std::ios::trunc);
    out << "[Trace]\nEnable=TRUE\n"
        << name << ".Info=TRUE\nFlushPerLines=" << aFlushPerLines << "\n"
        << name << "=1000000000\n";
}

void ClearLogs() {
    std::error_code ec;
    fs::remove_all(get_logs_path(), ec);
}

void BM_Trace(benchmark::State& state) {
    const int flush = static_cast<int>(state.range(0));
    WriteConfig(flush);
    ClearLogs();
    char buf[160];
    int64_t line = 0;
    int64_t written = 0;
    {
        CAWT120Trace trace("Log", g_AWT120TraceMap, nullptr, 0);
        for (auto _ : state) {
            trace.trace_string(AW_TRACE_LEVEL_INFO, Text(buf, line++), false);
        }
    }
    // Every line must have reached the files: a writer that dropped lines
    // would look fast for the wrong reason.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(get_logs_path(), ec)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            std::string text;
            while (std::getline(in, text)) {
                written += text.find("bench line ") != std::string::npos ? 1 : 0;
            }
        }
    }
    if (written != line) {
        state.SkipWithError(("the trace wrote " + std::to_string(written) + " of " +
                             std::to_string(line) + " lines")
                                .c_str());
    }
    state.SetItemsProcessed(state.iterations());
    ClearLogs();
}
BENCHMARK(BM_Trace)->ArgName("FlushPerLines")->Arg(1)->Arg(100)->Iterations(kLines);

// The reference's line: the trace's layout, time stamp included, written
// with fprintf; answers what fprintf answers.
int WriteLine(FILE* aFile, const char* aText, int aPid, int aTid) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    return fprintf(aFile, "[%02d/%02d/%04d %02d:%02d:%02d.%03d pid=%d tid=%d] %s:%s\n",
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000), aPid, aTid, "Info", aText);
}

// The reference: the same line, formatted the same way, written with
// fprintf and flushed after every FlushPerLines lines, as the trace does.
void BM_FprintfFflush(benchmark::State& state) {
    const int64_t flushEvery = state.range(0);
    int64_t unflushed = 0;
    ClearLogs();
    fs::create_directories(get_logs_path());
    std::string path = std::string(get_logs_path()) + "/reference.log";
    FILE* file = fopen(path.c_str(), "w");
    if (!file) {
        state.SkipWithError("cannot open the reference file");
        return;
    }
    char buf[160];
    int64_t line = 0;
    const int pid = getpid();
    const int tid = gettid();
    for (auto _ : state) {
        WriteLine(file, Text(buf, line++), pid, tid);
        if (++unflushed >= flushEvery) {
            fflush(file);
            unflushed = 0;
        }
    }
    fflush(file);
    fclose(file);
    state.SetItemsProcessed(state.iterations());
    ClearLogs();
}
BENCHMARK(BM_FprintfFflush)->ArgName("FlushPerLines")->Arg(1)->Arg(100)->Iterations(kLines);

// A second reference that keeps the trace file's layout with stdio: after
// every FlushPerLines lines it writes the end marker behind them and rewrites
// the 32-byte header with the next offset, flushing each, so it makes the
// same two writes per flush as the trace.  It shows how much of the gap to
// the plain reference is the file layout and how much the writer.
void BM_FprintfSameLayout(benchmark::State& state) {
    static const char kMarker[] =
        "************************* Current Trace Point *************************\n\n";
    const int64_t flushEvery = state.range(0);
    int64_t unflushed = 0;
    ClearLogs();
    fs::create_directories(get_logs_path());
    std::string path = std::string(get_logs_path()) + "/reference.log";
    FILE* file = fopen(path.c_str(), "w");
    if (!file) {
        state.SkipWithError("cannot open the reference file");
        return;
    }
    long next = 32;
    fprintf(file, "%-31ld\n", next);
    fflush(file);
    char buf[160];
    int64_t line = 0;
    const int pid = getpid();
    const int tid = gettid();
    for (auto _ : state) {
        int n = WriteLine(file, Text(buf, line++), pid, tid);
        next += n > 0 ? n : 0;
        if (++unflushed >= flushEvery) {
            fputs(kMarker, file);
            fflush(file);
            fseek(file, 0, SEEK_SET);
            fprintf(file, "%-31ld\n", next);
            fflush(file);
            fseek(file, next, SEEK_SET);
            unflushed = 0;
        }
    }
    fflush(file);
    fclose(file);
    state.SetItemsProcessed(state.iterations());
    ClearLogs();
}
BENCHMARK(BM_FprintfSameLayout)->ArgName("FlushPerLines")->Arg(1)->Arg(100)->Iterations(kLines);

// Prints the runs as usual and keeps each one's lines per second.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& aRuns) override {
        for (const Run& run : aRuns) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) {
                m_rates[run.benchmark_name()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(aRuns);
    }
    std::map<std::string, double> m_rates;
};

// Runs this program from a fresh temporary root; answers its exit code.
int RunInTempRoot(int argc, char** argv) {
    char tmpl[] = "/tmp/awtracebench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    fs::path root = tmpl;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return 1;
    }
    self[n] = '\0';
    fs::path prog = root / "bin" / fs::path(self).filename();
    std::error_code ec;
    fs::create_directories(prog.parent_path(), ec);
    fs::copy_file(self, prog, ec);
    int code = 1;
    if (!ec) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            env.push_back(*e);
        }
        env.push_back(std::string(kRootEnv) + "=" + root.string());
        std::vector<char*> envp;
        for (auto& s : env) {
            envp.push_back(&s[0]);
        }
        envp.push_back(nullptr);
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, args.data(), envp.data()) == 0) {
            int status = 0;
            if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
                code = WEXITSTATUS(status);
            }
        }
    }
    fs::remove_all(root, ec);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (!getenv(kRootEnv)) {
        return RunInTempRoot(argc, argv);
    }
    InitProcessPaths();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Each trace run against the reference that flushes as often.
    for (const auto& kv : reporter.m_rates) {
        if (kv.first.find("BM_Trace/") != 0) {
            continue;
        }
        const std::string args = kv.first.substr(std::string("BM_Trace").size());
        auto ref = reporter.m_rates.find("BM_FprintfFflush" + args);
        if (ref != reporter.m_rates.end() && ref->second > 0) {
            printf(
                "%-40s %12.0f lines/s  %.2fx fprintf with the same flushes (%.0f lines/s); "
                "target: at least 1.0x\n",
                kv.first.c_str(), kv.second, kv.second / ref->second, ref->second);
        }
        auto layout = reporter.m_rates.find("BM_FprintfSameLayout" + args);
        if (layout != reporter.m_rates.end() && layout->second > 0) {
            printf("%-40s %12s           %.2fx fprintf writing the same layout (%.0f lines/s)\n",
                   "", "", kv.second / layout->second, layout->second);
        }
    }
    return 0;
}
