// Event queue throughput and synchronous round trips, each against its Boost.Asio or
// standard-library reference in the same run; the ratios are printed at the end.
//   post-and-run: N events posted by 1 or 4 producer threads, run by one owner thread;
//   send-and-wait: one sender, one owner thread, SendEvent against asio::post + promise,
//   to a task thread's condition-variable queue and to a reactor thread's epoll loop
//   (the way an engine thread is reached).  The reactor is made by the library's
//   factory, so this case also runs against an older build of the library.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThreadManager.h"

namespace {

// Events per iteration, split among the producers. Integer division drops any remainder: with 4
// producers each posts 50000.
const int kBatch = 200000;

std::mutex g_ResultsLock;
// Keys have the form "post/4/ours" or "send/promise". Record writes them and PrintRatio compares
// pairs of them after the run.
std::map<std::string, double> g_Rates;  // name -> items per second

// The rate is the item total divided by the summed time of the timed loops for one benchmark call;
// a later call with the same name replaces it.
void Record(const std::string& aName, double aItems, double aSeconds) {
    std::lock_guard<std::mutex> lock(g_ResultsLock);
    g_Rates[aName] = aItems / aSeconds;
}

// Each fired event bumps the shared counter, which lets the benchmarks see when every posted event
// has run. Relaxed ordering is enough because only the count is read.
class CountEvent : public IAWEvent {
public:
    explicit CountEvent(std::atomic<long>* aCounter) : m_pCounter(aCounter) {}
    long OnEventFire() override {
        m_pCounter->fetch_add(1, std::memory_order_relaxed);
        return AW_OK;
    }

private:
    std::atomic<long>* m_pCounter;
};

// One owner thread draining a condition-variable queue the way a task thread does.
class QueueOwner {
public:
    // The constructor spins until the worker has called Reset2CurrentThreadId, so the queue's
    // owner is the worker thread before any event is posted. started lives on the constructor's
    // stack, and the constructor does not return until the worker has written it.
    QueueOwner() {
        std::atomic<bool> started{false};
        m_Thread = std::thread([this, &started] {
            m_Queue.Reset2CurrentThreadId();
            started = true;
            // A bounded wait, so the loop rechecks m_bStop even when no event arrives.
            CAWTimeValue wait(0, 10000);
            while (!m_bStop.load(std::memory_order_relaxed)) {
                CAWEventQueueBase::EventsType events;
                if (m_Queue.PopOrWaitPendingEvents(events, &wait, 100000) == AW_OK) {
                    CAWEventQueueBase::ProcessEvents(events);
                }
            }
        });
        while (!started) {
            std::this_thread::yield();
        }
    }
    ~QueueOwner() {
        m_bStop = true;
        m_Thread.join();
    }
    CAWEventQueueUsingConditionVariable m_Queue;

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

// A network reactor running its loop on a thread of its own, like a reactor thread.
class ReactorOwner {
public:
    // Open, RunEventLoop and Close all run on the worker thread. The constructor waits until Open
    // has returned, so SendEvent is never called on a reactor that is not yet open.
    ReactorOwner() : m_pReactor(CAWThreadManager::CreateNetworkReactor()) {
        std::atomic<bool> started{false};
        m_Thread = std::thread([this, &started] {
            m_pReactor->Open();
            started = true;
            m_pReactor->RunEventLoop();
            m_pReactor->Close();
        });
        while (!started) {
            std::this_thread::yield();
        }
    }
    // StopEventLoop is called from another thread to make RunEventLoop return, after which the
    // worker closes the reactor. The reactor is deleted only after the join.
    ~ReactorOwner() {
        m_pReactor->StopEventLoop();
        m_Thread.join();
        delete m_pReactor;
    }
    IAWReactor* m_pReactor;

private:
    std::thread m_Thread;
};

class AsioOwner {
public:
    // m_Work is declared before m_Thread, so the guard exists before run() starts; without it,
    // run() could return at once with nothing queued.
    AsioOwner() : m_Work(boost::asio::make_work_guard(m_Io)), m_Thread([this] { m_Io.run(); }) {}
    // The guard is released, the loop stopped and the thread joined before m_Io is destroyed.
    ~AsioOwner() {
        m_Work.reset();
        m_Io.stop();
        m_Thread.join();
    }
    boost::asio::io_context m_Io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
    std::thread m_Thread;
};

void WaitForCount(const std::atomic<long>& aCounter, long aTarget) {
    while (aCounter.load(std::memory_order_relaxed) < aTarget) {
        std::this_thread::yield();
    }
}

// Runs aPost(count) on aProducers threads and waits until every item has run.
template <class PostFn>
void RunProducers(int aProducers, std::atomic<long>& aCounter, PostFn aPost) {
    // The counter is never reset across iterations, so the target is the current value plus this
    // batch; for example, 200000 + 4 * 50000 = 400000 in the second iteration with 4 producers.
    const int perProducer = kBatch / aProducers;
    long target = aCounter.load() + static_cast<long>(perProducer) * aProducers;
    std::vector<std::thread> producers;
    for (int p = 0; p < aProducers; ++p) {
        // Captures aPost and perProducer by reference; that holds because every thread is joined
        // before this function returns.
        producers.emplace_back([&] { aPost(perProducer); });
    }
    for (auto& t : producers) {
        t.join();
    }
    // Joined producers may have posted events that have not run yet, so the timed span also covers
    // draining the queue.
    WaitForCount(aCounter, target);
}

void BM_PostAndRun_EventQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    QueueOwner owner;
    std::atomic<long> counter{0};
    double seconds = 0, items = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        RunProducers(producers, counter, [&](int aCount) {
            for (int i = 0; i < aCount; ++i) {
                owner.m_Queue.PostEvent(new CountEvent(&counter));
            }
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Uses the same integer division as RunProducers so items matches the events actually
        // counted.
        items += kBatch / producers * producers;
    }
    state.SetItemsProcessed(static_cast<int64_t>(items));
    Record("post/" + std::to_string(producers) + "/ours", items, seconds);
}

void BM_PostAndRun_AsioPost(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    AsioOwner owner;
    std::atomic<long> counter{0};
    double seconds = 0, items = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        RunProducers(producers, counter, [&](int aCount) {
            for (int i = 0; i < aCount; ++i) {
                boost::asio::post(owner.m_Io,
                                  [&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
            }
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        items += kBatch / producers * producers;
    }
    state.SetItemsProcessed(static_cast<int64_t>(items));
    Record("post/" + std::to_string(producers) + "/asio", items, seconds);
}

const int kRoundTrips = 20000;

// Round trips through aSend (which sends one event and waits for it),
// recorded under aName.
template <class Send>
void SendRounds(benchmark::State& state, const char* aName, Send aSend) {
    std::atomic<long> counter{0};
    double seconds = 0, items = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Each call returns only after its event has run, so the loop measures one round trip at a
        // time with no overlap.
        for (int i = 0; i < kRoundTrips; ++i) {
            aSend(new CountEvent(&counter));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        items += kRoundTrips;
    }
    state.SetItemsProcessed(static_cast<int64_t>(items));
    Record(aName, items, seconds);
}

void BM_SendAndWait_EventQueue(benchmark::State& state) {
    QueueOwner owner;
    SendRounds(state, "send/ours", [&](IAWEvent* aEvent) { owner.m_Queue.SendEvent(aEvent); });
}

void BM_SendAndWait_Reactor(benchmark::State& state) {
    ReactorOwner owner;
    SendRounds(state, "send/reactor",
               [&](IAWEvent* aEvent) { owner.m_pReactor->SendEvent(aEvent); });
}

// Builds the reference round trip: a fresh promise per trip, posted work that fulfils it, and a
// blocking get, which mirrors one SendEvent with its wait.
void BM_SendAndWait_PromiseFuture(benchmark::State& state) {
    AsioOwner owner;
    std::atomic<long> counter{0};
    double seconds = 0, items = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRoundTrips; ++i) {
            std::promise<long> done;
            std::future<long> result = done.get_future();
            boost::asio::post(owner.m_Io, [&] {
                counter.fetch_add(1, std::memory_order_relaxed);
                done.set_value(0);
            });
            // get() blocks until the handler has called set_value; DoNotOptimize keeps the result
            // from being discarded.
            benchmark::DoNotOptimize(result.get());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        items += kRoundTrips;
    }
    state.SetItemsProcessed(static_cast<int64_t>(items));
    Record("send/promise", items, seconds);
}

// The argument is the number of producer threads.
BENCHMARK(BM_PostAndRun_EventQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostAndRun_AsioPost)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendAndWait_EventQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendAndWait_Reactor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendAndWait_PromiseFuture)->UseRealTime()->Unit(benchmark::kMillisecond);

// Uses find rather than operator[], so a pair missing because a benchmark was filtered out prints
// nothing instead of a ratio against zero. For example, 4e6/s against 2e6/s prints a ratio of
// 2.00.
void PrintRatio(const char* aLabel, const std::string& aOurs, const std::string& aRef) {
    auto ours = g_Rates.find(aOurs);
    auto ref = g_Rates.find(aRef);
    if (ours == g_Rates.end() || ref == g_Rates.end()) {
        return;
    }
    std::printf("%-34s ours %12.0f/s  reference %12.0f/s  ratio %.2f\n", aLabel, ours->second,
                ref->second, ours->second / ref->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nRatios (ours / reference; >= 1.0 means ours is at least as fast):\n");
    PrintRatio("post-and-run, 1 producer vs asio", "post/1/ours", "post/1/asio");
    PrintRatio("post-and-run, 4 producers vs asio", "post/4/ours", "post/4/asio");
    PrintRatio("send-and-wait vs promise/future", "send/ours", "send/promise");
    PrintRatio("reactor send-and-wait vs promise", "send/reactor", "send/promise");
    return 0;
}
