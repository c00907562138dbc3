// The time from SIGKILL of an AutoRestart libvorn program to its new process
// having registered with the service (its loop has started), against a bare
// start of the same program (posix_spawn until it has ended, with the same
// libraries loaded).  One run prints both and their ratio.
//
// The service delays the restart of a program that ended soon after its
// start, so each measured kill waits until the program has run longer than
// that (about 10 s): the restart benchmark takes a minute.
//
// Both sides wait on the event itself, never on a polling period: the bare
// start on the child's pidfd, the restart on inotify of the logs folder,
// where the program renames its ".started" file into place as soon as its
// registration has been answered.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <memory>
#include <set>

#include "libvorn_test_support.h"
#include "vorn_service_test_support.h"

namespace {

using libvorntest::Child;
using libvorntest::TempRoot;
using libvorntest::WaitFor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Past the service's "ended soon after its start" window.
constexpr int kStableMs = 10500;

double g_restartSeconds = 0;
double g_bareSeconds = 0;

std::set<int> StartedPids(const std::string& aLogs, const std::string& aName) {
    std::set<int> pids;
    std::error_code ec;
    const std::string prefix = aName + ".";
    const std::string suffix = ".started";
    for (fs::directory_iterator it(aLogs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        if (f.size() > prefix.size() + suffix.size() && f.compare(0, prefix.size(), prefix) == 0 &&
            f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) {
            pids.insert(atoi(f.c_str() + prefix.size()));
        }
    }
    return pids;
}

// Waits on the inotify descriptor (watching the logs folder) until aFound
// holds or aMs have passed; aFound is checked after every batch of events,
// so a file that appeared before the wait is seen at once.
bool WaitForFile(int aInotify, const std::function<bool()>& aFound, int aMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(aMs);
    char events[4096];
    while (!aFound()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{aInotify, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0) {
            while (read(aInotify, events, sizeof(events)) > 0) {
            }
        }
    }
    return true;
}

// Waits on the child's pidfd until it has ended; its exit code, or -1.
int WaitForExit(pid_t aPid, int aMs) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, aPid, 0));
    int ready = -1;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ready = poll(&p, 1, aMs);
        close(pidfd);
    }
    if (ready != 1) {
        kill(aPid, SIGKILL);
    }
    int status = 0;
    if (waitpid(aPid, &status, 0) != aPid || ready != 1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A node root whose service runs the client program as an AutoRestart application.
class Node {
public:
    Node() {
        vorntest::CopyProgram(VORN_SERVICE_BIN, m_root / "bin/vornservice");
        vorntest::CopyProgram(LIBVORN_CLIENT_APP, m_root / "bin/benchapp");
        vorntest::WriteFile(
            m_root / "conf/vornservice.cfg",
            "[VornService]\nVornPortInt=" + std::to_string(libvorntest::FreePort()) +
                "\nVornPortExt=" + std::to_string(libvorntest::FreePort()) + "\n");
        vorntest::WriteFile(m_root / "conf/projects.json", "{\"projects\": []}\n");
        vorntest::WriteFile(m_root / "conf/apps.json",
                            "{\"apps\": [{\"ProcessName\": \"benchapp\", \"AutoRestart\": "
                            "\"Enable\"}]}\n");
        m_service.reset(new Child(m_root / "bin/vornservice", {}, m_root.Path(), m_root.Path()));
    }
    ~Node() {
        if (m_service && m_service->Pid() > 0) {
            kill(m_service->Pid(), SIGTERM);
            m_service->Wait(20000);
        }
        for (int pid : vorntest::ProcessesUnder(m_root.Path())) {
            kill(pid, SIGKILL);
        }
        WaitFor([&] { return vorntest::ProcessesUnder(m_root.Path()).empty(); }, 10000);
    }
    std::string Logs() const { return m_root / "logs"; }

private:
    TempRoot m_root;
    std::unique_ptr<Child> m_service;
};

void BM_RestartAfterSigkill(benchmark::State& aState) {
    Node node;
    std::set<int> known;
    if (!WaitFor([&] { return !(known = StartedPids(node.Logs(), "benchapp")).empty(); }, 30000)) {
        aState.SkipWithError("the service did not start the program");
        return;
    }
    int current = *known.rbegin();
    auto startedAt = Clock::now();
    double total = 0;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, node.Logs().c_str(),
                                       IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE) < 0) {
        aState.SkipWithError("cannot watch the logs folder");
        if (watch >= 0) {
            close(watch);
        }
        return;
    }
    for (auto _ : aState) {
        std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(kStableMs));
        const auto killedAt = Clock::now();
        kill(current, SIGKILL);
        int fresh = 0;
        const bool back = WaitForFile(
            watch,
            [&] {
                for (int pid : StartedPids(node.Logs(), "benchapp")) {
                    if (!known.count(pid)) {
                        fresh = pid;
                        return true;
                    }
                }
                return false;
            },
            30000);
        const auto registeredAt = Clock::now();
        if (!back) {
            aState.SkipWithError("the program was not restarted within 30 s");
            close(watch);
            return;
        }
        const double seconds = std::chrono::duration<double>(registeredAt - killedAt).count();
        aState.SetIterationTime(seconds);
        total += seconds;
        known.insert(fresh);
        current = fresh;
        startedAt = registeredAt;
    }
    close(watch);
    g_restartSeconds = total / static_cast<double>(aState.iterations());
}
BENCHMARK(BM_RestartAfterSigkill)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_BareStart(benchmark::State& aState) {
    double total = 0;
    for (auto _ : aState) {
        const auto t0 = Clock::now();
        pid_t pid = -1;
        char* argv[] = {const_cast<char*>(LIBVORN_CLIENT_APP), const_cast<char*>("--exit-at-once"),
                        nullptr};
        if (posix_spawn(&pid, LIBVORN_CLIENT_APP, nullptr, nullptr, argv, environ) != 0 ||
            WaitForExit(pid, 10000) != 0) {
            aState.SkipWithError("the program did not end by itself");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        aState.SetIterationTime(seconds);
        total += seconds;
    }
    g_bareSeconds = total / static_cast<double>(aState.iterations());
}
BENCHMARK(BM_BareStart)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_restartSeconds > 0 && g_bareSeconds > 0) {
        printf("restart after SIGKILL to registered: %.2f ms; bare start: %.2f ms; ratio %.1f\n",
               g_restartSeconds * 1000, g_bareSeconds * 1000, g_restartSeconds / g_bareSeconds);
    }
    return 0;
}
