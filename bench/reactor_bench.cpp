// Reactor threads against Asio: throughput of events posted to a reactor
// thread against boost::asio::post to an io_context thread, and the
// lateness of one-shot timers of 1, 10 and 100 ms (median and p99) against
// asio::steady_timer.  Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counter that every posted event bumps in both post benchmarks, so a reactor event and an asio
// handler do the same atomic add; nothing in this file reads it back.
std::atomic<long> g_nRun{0};

// Reactor-side event for BM_ReactorPost, doing the same work as the asio lambda in BM_AsioPost.
class CCountEvent : public IAWEvent {
public:
    long OnEventFire() override {
        g_nRun.fetch_add(1, std::memory_order_relaxed);
        return AW_OK;
    }
};

// Sent after a burst of posts in BM_ReactorPost, purely for its place in the queue.
class CNoopEvent : public IAWEvent {
public:
    long OnEventFire() override { return AW_OK; }
};

// Adapts any callable to IAWEvent so that a lambda can run on the reactor thread; the timer
// benchmark uses it to take the start time and arm the timer on that thread.
template <class F>
class CFnEvent : public IAWEvent {
public:
    explicit CFnEvent(F aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override {
        m_Fn();
        return AW_OK;
    }

private:
    F m_Fn;
};

// Deduces F from the argument, so callers can pass a lambda without naming its type.
template <class F>
IAWEvent* MakeEvent(F aFn) {
    return new CFnEvent<F>(std::move(aFn));
}

// One reactor thread for the whole run.
CAWThread* ReactorThread() {
    // Built once on first call; the lambda runs only then, so every reactor benchmark shares one
    // thread and its start-up stays outside the timed loops. t is passed as the out-argument that
    // receives the new thread.
    static CAWThread* s_pThread = [] {
        CAWThreadManager* mgr = CAWThreadManager::Instance();
        CAWThread* t = nullptr;
        mgr->CreateReactorThread(mgr->GetAndIncreamUserType(),
                                 CAWThreadManager::CreateNetworkReactor(), t);
        return t;
    }();
    return s_pThread;
}

// Asio's counterpart of ReactorThread. Members are built in declaration order, so m_Io and m_Guard
// exist before m_Thread starts running m_Io.
struct CAsioThread {
    boost::asio::io_context m_Io;
    // Keeps run() from returning whenever the handler queue is briefly empty, which would end the
    // thread between benchmarks.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Guard{
        m_Io.get_executor()};
    std::thread m_Thread{[this] { m_Io.run(); }};
    ~CAsioThread() {
        m_Guard.reset();
        m_Io.stop();
        m_Thread.join();
    }
};

// Function-local static: constructed on first use and destroyed at program exit through
// ~CAsioThread.
CAsioThread& AsioThread() {
    static CAsioThread s_Thread;
    return s_Thread;
}

// A one-shot completion that the benchmark thread waits for.
struct CDone {
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    // Predicate for the wait: it covers a Set that happens before Wait begins and spurious
    // wake-ups.
    bool m_bDone = false;
    void Set() {
        std::lock_guard<std::mutex> g(m_Lock);
        m_bDone = true;
        m_Cond.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Cond.wait(g, [this] { return m_bDone; });
        // Reset under the lock so that the same CDone can be waited on again in the next iteration
        // of a timer loop.
        m_bDone = false;
    }
};

void BM_ReactorPost(benchmark::State& state) {
    IAWEventQueue* q = ReactorThread()->GetEventQueue();
    for (auto _ : state) {
        q->PostEvent(new CCountEvent());
    }
    // Everything posted has run when a send behind it returns.
    q->SendEvent(new CNoopEvent());
    // Items equal iterations, so the run gets the items_per_second counter that main reads.
    state.SetItemsProcessed(state.iterations());
}
// Wall time, because the events run on another thread and this thread's CPU time would miss them;
// it also appends "/real_time" to the name that main looks up.
BENCHMARK(BM_ReactorPost)->UseRealTime();

void BM_AsioPost(benchmark::State& state) {
    boost::asio::io_context& io = AsioThread().m_Io;
    for (auto _ : state) {
        boost::asio::post(io, [] { g_nRun.fetch_add(1, std::memory_order_relaxed); });
    }
    CDone done;
    // The thread waits for a handler posted behind the loop's handlers, so the measured time
    // includes running them.
    boost::asio::post(io, [&done] { done.Set(); });
    done.Wait();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsioPost)->UseRealTime();

// Sorts in place, then sets counters; with no samples it sets none, and main's lookups then print
// 0. The median index is size/2 (500 samples give index 250). The p99 index is (n*99+99)/100-1,
// clamped to n-1: 500 gives 494, 200 gives 197, 30 gives 29 (the maximum), and 1 gives 0.
void Report(benchmark::State& state, std::vector<double>& aLateUs) {
    std::sort(aLateUs.begin(), aLateUs.end());
    if (aLateUs.empty()) {
        return;
    }
    state.counters["median_us"] = aLateUs[aLateUs.size() / 2];
    size_t p99 = std::min(aLateUs.size() - 1, (aLateUs.size() * 99 + 99) / 100 - 1);
    state.counters["p99_us"] = aLateUs[p99];
    state.counters["max_us"] = aLateUs.back();
}

// One handler reused for every iteration; m_Done is reset by each Wait.
struct CReactorTimer : IAWTimerHandler {
    Clock::time_point m_Fired;
    CDone m_Done;
    void OnTimeout(const CAWTimeValue&, void*) override {
        // Written on the reactor thread before Set; the benchmark thread reads it only after Wait,
        // and the mutex orders the two.
        m_Fired = Clock::now();
        m_Done.Set();
    }
};

// Lateness is fire time minus start minus the requested delay. start is taken inside the event, on
// the reactor thread, just before arming, so the cost of handing the event over is not counted.
void BM_ReactorTimerLateness(benchmark::State& state) {
    const long ms = state.range(0);
    IAWReactor* reactor = ReactorThread()->GetReactor();
    CReactorTimer timer;
    std::vector<double> late;
    for (auto _ : state) {
        Clock::time_point start;
        reactor->SendEvent(MakeEvent([&] {
            start = Clock::now();
            // The first field gets whole seconds and the second the remainder times 1000: 10 ms
            // gives (0, 10000), 1500 ms would give (1, 500000).
            reactor->ScheduleTimer(&timer, nullptr, CAWTimeValue(ms / 1000, (ms % 1000) * 1000), 1);
        }));
        timer.m_Done.Wait();
        // In microseconds: a 10 ms timer firing 10120 us after start records 120.
        late.push_back(std::chrono::duration<double, std::micro>(timer.m_Fired - start).count() -
                       ms * 1000.0);
    }
    Report(state, late);
}
// Fixed iteration counts bound the run to at least 0.5 s, 2 s and 3 s of timer waits; they also
// add "/iterations:N" to the names that main matches.
BENCHMARK(BM_ReactorTimerLateness)
    ->Arg(1)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReactorTimerLateness)
    ->Arg(10)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReactorTimerLateness)
    ->Arg(100)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The timer is built here but armed inside a posted handler, so, as in the reactor case, start and
// arming happen on the loop's own thread.
void BM_AsioTimerLateness(benchmark::State& state) {
    const long ms = state.range(0);
    boost::asio::io_context& io = AsioThread().m_Io;
    boost::asio::steady_timer timer(io);
    std::vector<double> late;
    CDone done;
    for (auto _ : state) {
        Clock::time_point start, fired;
        // Captures locals by reference; done.Wait keeps them alive until the callback has run.
        boost::asio::post(io, [&] {
            start = Clock::now();
            timer.expires_after(std::chrono::milliseconds(ms));
            timer.async_wait([&](const boost::system::error_code&) {
                fired = Clock::now();
                done.Set();
            });
        });
        done.Wait();
        late.push_back(std::chrono::duration<double, std::micro>(fired - start).count() -
                       ms * 1000.0);
    }
    Report(state, late);
}
BENCHMARK(BM_AsioTimerLateness)
    ->Arg(1)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioTimerLateness)
    ->Arg(10)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioTimerLateness)
    ->Arg(100)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps what the ratios need while printing as usual.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by full benchmark name; a later run with the same name overwrites the earlier one.
    std::map<std::string, benchmark::BenchmarkReporter::Run> m_Runs;
    void ReportRuns(const std::vector<Run>& aRuns) override {
        for (const Run& r : aRuns) {
            m_Runs[r.benchmark_name()] = r;
        }
        ConsoleReporter::ReportRuns(aRuns);
    }
    // Answers 0 when either the run or the counter is missing; main prints that 0 and skips the
    // post ratio.
    double Counter(const std::string& aName, const char* aCounter) {
        auto it = m_Runs.find(aName);
        if (it == m_Runs.end()) {
            return 0;
        }
        auto c = it->second.counters.find(aCounter);
        return c == it->second.counters.end() ? 0 : static_cast<double>(c->second);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double ours = reporter.Counter("BM_ReactorPost/real_time", "items_per_second");
    double asio = reporter.Counter("BM_AsioPost/real_time", "items_per_second");
    std::printf("\npost to a reactor thread: %.0f events/s, asio::post: %.0f/s, ratio %.2f\n", ours,
                asio, asio > 0 ? ours / asio : 0.0);
    for (int ms : {1, 10, 100}) {
        // Matched as a prefix, so "/1/iterations:" selects
        // "BM_ReactorTimerLateness/1/iterations:500/real_time" but not the "/10/" run, because the
        // slash follows the number.
        std::string suffix = "/" + std::to_string(ms) + "/iterations:";
        // Answers the first stored run whose name starts with prefix plus suffix, or 0 when there
        // is none.
        auto find = [&](const char* aPrefix, const char* aCounter) {
            for (auto& kv : reporter.m_Runs) {
                if (kv.first.rfind(std::string(aPrefix) + suffix, 0) == 0) {
                    return reporter.Counter(kv.first, aCounter);
                }
            }
            return 0.0;
        };
        std::printf(
            "%3d ms timer lateness: reactor median %.0f us p99 %.0f us; steady_timer median %.0f "
            "us p99 %.0f us\n",
            ms, find("BM_ReactorTimerLateness", "median_us"),
            find("BM_ReactorTimerLateness", "p99_us"), find("BM_AsioTimerLateness", "median_us"),
            find("BM_AsioTimerLateness", "p99_us"));
    }
    // Deletes the manager singleton through which ReactorThread made its thread, before the
    // benchmark library shuts down.
    delete CAWThreadManager::Instance();
    benchmark::Shutdown();
    return 0;
}
