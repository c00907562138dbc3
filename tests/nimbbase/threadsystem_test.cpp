// A whole program's threads: the main thread on its reactor, a network
// thread, a reactor thread and two task threads post and send to each
// other, run timers on each, and shut down without leaving a thread, a
// descriptor or an undisposed event behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "nimbbase/AWCleanUp.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTimerWrapperID.h"

namespace {

// Counts the entries whose names do not start with a dot, which skips "." and "..". The 1
// subtracted is the stream's own descriptor, listed under /proc/self/fd. For /proc/self/task the
// callers add it back with + 1.
int CountEntries(const char* aDir) {
    int n = 0;
    if (DIR* d = opendir(aDir)) {
        while (dirent* e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n - 1;  // the directory stream's own descriptor, for /proc/self/fd
}

const int kPostsPerPair = 200;
const int kSendsPerPair = 5;
const int kThreads = 5;
// 5 × 5 × (200 + 5) + 64 = 5189 ledger slots. The run creates 5081 counted events plus 4 teardown
// sends, 5085 ids in all, which fits.
const int kMaxEvents = kThreads * kThreads * (kPostsPerPair + kSendsPerPair) + 64;

// Per-event fire and dispose counts, indexed by the id each event takes from m_nNext. The vectors
// are sized once at construction because atomics cannot be moved, so the vectors must never grow.
struct CLedger {
    std::vector<std::atomic<int>> m_Fired = std::vector<std::atomic<int>>(kMaxEvents);
    std::vector<std::atomic<int>> m_Disposed = std::vector<std::atomic<int>>(kMaxEvents);
    std::atomic<int> m_nNext{0};
    std::atomic<int> m_nAccepted{0};
    std::atomic<int> m_nWrongThread{0};
};

class CTrackedEvent : public IAWEvent {
public:
    // The id comes from an atomic increment, so it is unique even when many threads create events
    // at once. An aExpectTid of 0 means the event does not check which thread runs it.
    CTrackedEvent(CLedger& aLedger, unsigned long aExpectTid, std::function<void()> aFn = nullptr)
        : m_Ledger(aLedger), m_Id(aLedger.m_nNext++), m_Tid(aExpectTid), m_Fn(std::move(aFn)) {}
    long OnEventFire() override {
        ++m_Ledger.m_Fired[m_Id];
        if (m_Tid && m_Tid != CAWThreadManager::GetThreadSelfId()) {
            ++m_Ledger.m_nWrongThread;
        }
        if (m_Fn) {
            m_Fn();
        }
        return AW_OK;
    }
    // Each slot must end at exactly 1, which catches an event disposed of twice or never.
    void OnDestorySelf() override {
        ++m_Ledger.m_Disposed[m_Id];
        delete this;
    }

private:
    CLedger& m_Ledger;
    int m_Id;
    unsigned long m_Tid;
    std::function<void()> m_Fn;
};

// The timers of one thread, made, fired and destroyed on that thread.
struct CThreadTimers : CAWTimerWrapperIDSink {
    CAWTimerWrapperID m_Once;
    CAWTimerWrapperID m_Repeat;
    std::atomic<int> m_nOnce{0};
    std::atomic<int> m_nRepeat{0};
    std::atomic<int> m_nWrongThread{0};
    unsigned long m_Tid = 0;
    // m_Tid is set by work() on the owning thread before the timers are scheduled. Any call made
    // elsewhere is counted as on the wrong thread. Every id other than m_Once counts as the
    // repeating timer.
    void OnTimer(CAWTimerWrapperID* aId) override {
        if (CAWThreadManager::GetThreadSelfId() != m_Tid) {
            ++m_nWrongThread;
        }
        if (aId == &m_Once) {
            ++m_nOnce;
        } else {
            ++m_nRepeat;
        }
    }
};

// The check waits for three firings of the precise timer.
struct CPreciseSink : CAWTimerPreciseWrapperIDSink {
    std::atomic<int> m_nFired{0};
    void OnTimer(CAWTimerPreciseWrapperID*) override { ++m_nFired; }
};

// Driven by the repeating check timer on the main thread. The first time m_Done holds, it marks
// the run finished and stops the main loop. The one-shot guard timer stops the loop in any case,
// leaving m_bFinished false so that the test fails.
class CCheck : public CAWTimerWrapperIDSink {
public:
    std::function<bool()> m_Done;
    CAWThread* m_pMain = nullptr;
    CAWTimerWrapperID* m_pGuard = nullptr;
    bool m_bFinished = false;
    void OnTimer(CAWTimerWrapperID* aId) override {
        // m_bFinished keeps later firings, before the loop actually ends, from stopping the main
        // thread again.
        if (!m_bFinished && m_Done()) {
            m_bFinished = true;
            m_pMain->Stop(nullptr);
        } else if (aId == m_pGuard) {
            m_pMain->Stop(nullptr);  // bounded: the test fails, it does not hang
        }
    }
};

}  // namespace

TEST(ThreadSystem, ProgramRunsAndShutsDownCleanly) {
    const int fdsBefore = CountEntries("/proc/self/fd");
    // The + 1 cancels the 1 that CountEntries subtracts, since the task directory holds no
    // descriptor entry.
    const int threadsBefore = CountEntries("/proc/self/task") + 1;

    CLedger ledger;
    std::vector<std::unique_ptr<CThreadTimers>> timers;
    CPreciseSink preciseSink;
    CCheck check;
    CAWTimerWrapperID checkTimer;
    CAWTimerWrapperID guardTimer;
    CAWTimerPreciseWrapperID* precise = nullptr;
    {
        CAWThreadManager* mgr = CAWThreadManager::Instance();
        // The calling thread becomes the main thread. Its loop runs later, right here, through
        // OnThreadRun.
        ASSERT_EQ(AW_OK, mgr->InitMainThread(0, nullptr));
        CAWThread* main = mgr->GetThread(AW_THREAD_MAIN);
        CAWThread *net = nullptr, *reactor = nullptr, *task1 = nullptr, *task2 = nullptr;
        ASSERT_EQ(AW_OK, mgr->CreateNetworkThread(AW_THREAD_NETWORK,
                                                  CAWThreadManager::CreateNetworkReactor(), net));
        ASSERT_EQ(AW_OK,
                  mgr->CreateReactorThread(mgr->GetAndIncreamUserType(),
                                           CAWThreadManager::CreateNetworkReactor(), reactor));
        ASSERT_EQ(AW_OK, mgr->CreateUserTaskThread(task1));
        ASSERT_EQ(AW_OK, mgr->CreateUserTaskThread(task2));
        // The order matters: main is index 0, and sends only go from a lower or equal index to a
        // higher one.
        std::vector<CAWThread*> all{main, net, reactor, task1, task2};

        for (size_t i = 0; i < all.size(); ++i) {
            timers.emplace_back(new CThreadTimers());
        }

        // Each thread posts to every thread; sends only go to threads later
        // in the list, so no two threads ever wait for each other.
        auto work = [&](size_t src) {
            CThreadTimers& tm = *timers[src];
            // Set on the running thread, so the timers and the events can both check that they
            // fire where they were scheduled.
            tm.m_Tid = CAWThreadManager::GetThreadSelfId();
            // A 15 ms one-shot and a 10 ms timer limited to 5 firings. The check waits for exactly
            // 1 and 5.
            EXPECT_EQ(AW_OK, tm.m_Once.Schedule(&tm, CAWTimeValue(0, 15000), 1));
            EXPECT_EQ(AW_OK, tm.m_Repeat.Schedule(&tm, CAWTimeValue(0, 10000), 5));
            for (size_t dst = 0; dst < all.size(); ++dst) {
                IAWEventQueue* q = all[dst]->GetEventQueue();
                unsigned long tid = all[dst]->GetThreadId();
                for (int i = 0; i < kPostsPerPair; ++i) {
                    // Each event carries its destination's thread id, so one that runs anywhere
                    // else is counted in m_nWrongThread.
                    ledger.m_nAccepted += q->PostEvent(new CTrackedEvent(ledger, tid)) == AW_OK;
                }
                // With dst >= src, source i sends to 5 − i threads, counting itself: 5 + 4 + 3 + 2
                // + 1 = 15 pairs × 5 = 75 sends.
                if (dst >= src) {
                    for (int i = 0; i < kSendsPerPair; ++i) {
                        ledger.m_nAccepted += q->SendEvent(new CTrackedEvent(ledger, tid)) == AW_OK;
                    }
                }
            }
        };
        // Each thread's work starts from an event on its own queue. Its tid is 0 because the event
        // checks no thread, and the scheduling and posting then happen on that thread.
        for (size_t src = 0; src < all.size(); ++src) {
            ledger.m_nAccepted += all[src]->GetEventQueue()->PostEvent(new CTrackedEvent(
                                      ledger, 0, [&work, src] { work(src); })) == AW_OK;
        }

        // The start events, the main thread's own start event, the posts
        // and the sends.
        const int expectedEvents = kThreads + 1 + kThreads * kThreads * kPostsPerPair +
                                   kSendsPerPair * kThreads * (kThreads + 1) / 2;
        check.m_pMain = main;
        check.m_pGuard = &guardTimer;
        // Runs on the main thread every 20 ms. It sums the fire counts up to m_nNext and compares
        // them with 5 + 1 + 25 × 200 + 75 = 5081, and it also requires every timer to have reached
        // its count.
        check.m_Done = [&] {
            int fired = 0;
            for (int i = 0; i < ledger.m_nNext.load(); ++i) {
                fired += ledger.m_Fired[i].load();
            }
            bool timersDone = preciseSink.m_nFired.load() == 3;
            for (auto& tm : timers) {
                timersDone = timersDone && tm->m_nOnce.load() == 1 && tm->m_nRepeat.load() == 5;
            }
            return fired == expectedEvents && timersDone;
        };
        // Started from the main thread's own loop, like a program would.
        main->GetEventQueue()->PostEvent(new CTrackedEvent(ledger, 0, [&] {
            // The check repeats every 20 ms until it is cancelled at teardown. The guard fires
            // once, after 20 seconds.
            EXPECT_EQ(AW_OK, checkTimer.Schedule(&check, CAWTimeValue(0, 20000), 0));
            EXPECT_EQ(AW_OK, guardTimer.Schedule(&check, CAWTimeValue(20, 0), 1));
            // Created on the main thread from its own loop, and deleted only after the loop has
            // ended.
            precise = new CAWTimerPreciseWrapperID();
            EXPECT_EQ(AW_OK,
                      precise->Schedule(&preciseSink, CAWTimeValue(0, 10000), 3, AW_THREAD_MAIN));
        }));
        // Blocks here, running the main loop, until CCheck stops it.
        main->OnThreadRun();
        EXPECT_TRUE(check.m_bFinished) << "the main loop ended before the work was done";

        // The timers go on the threads they are bound to, before those end.
        for (size_t i = 1; i < all.size(); ++i) {
            all[i]->GetEventQueue()->SendEvent(
                new CTrackedEvent(ledger, 0, [&, i] { timers[i].reset(); }));
        }
        timers[0].reset();
        // Cancelled before the threads stop and the manager is deleted.
        checkTimer.Cancel();
        guardTimer.Cancel();
        delete precise;

        // All threads are stopped, joined and the manager deleted before the counts are read, so
        // no event can still change them.
        EXPECT_EQ(AW_OK, mgr->StopAllThreads(nullptr));
        EXPECT_EQ(AW_OK, mgr->JoinAllThreads());
        delete mgr;
    }

    // After shutdown, every event must have fired once and been disposed of once, and no thread or
    // descriptor may be left over.
    EXPECT_EQ(0, ledger.m_nWrongThread.load());
    for (int i = 0; i < ledger.m_nNext.load(); ++i) {
        EXPECT_EQ(1, ledger.m_Disposed[i].load()) << "event " << i;
        EXPECT_EQ(1, ledger.m_Fired[i].load()) << "event " << i;
    }
    EXPECT_EQ(threadsBefore, CountEntries("/proc/self/task") + 1);
    EXPECT_EQ(fdsBefore, CountEntries("/proc/self/fd"));
}
