/*
 * Exercises the two timer wrappers on threads made by the thread manager. The fixture creates a
 * user task thread and a network reactor thread, and Run hands a lambda to one of them, so that
 * Schedule, Cancel and delete happen on the thread that owns the timer. CSink counts callbacks,
 * stamps the first one and records the calling thread; its optional hooks let a test cancel or
 * delete the wrapper from inside the callback. The plain wrapper fires on the thread that
 * scheduled it, while the precise wrapper takes a target thread type and fires on that thread.
 * TearDown deletes the manager singleton, so each test starts with fresh threads.
 */
#include "nimbbase/AWTimerWrapperID.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "wait_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the entries of /proc/self/task, one per thread of this process; if the directory cannot
// be opened the result is 0.
int CountThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            // Skips the "." and ".." entries, which are the only names here that start with a dot.
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

// Implements both sink interfaces, so one object can serve a plain and a precise wrapper alike.
class CSink : public CAWTimerWrapperIDSink, public CAWTimerPreciseWrapperIDSink {
public:
    // Atomic because the callback runs on a worker thread while the test thread polls it through
    // WaitFor.
    std::atomic<int> m_nFired{0};
    // Overwritten on every callback, so it holds the thread id of the latest firing.
    std::atomic<unsigned long> m_Tid{0};
    // Not atomic: it is written only on the first firing and read only after WaitFor has seen the
    // count reach 1.
    Clock::time_point m_First;
    // Optional hook, run after Record, that lets a test cancel or delete the wrapper from inside
    // OnTimer.
    std::function<void(CAWTimerWrapperID*)> m_OnTimer;
    std::function<void(CAWTimerPreciseWrapperID*)> m_OnPrecise;

    void OnTimer(CAWTimerWrapperID* aId) override {
        Record();
        if (m_OnTimer) {
            m_OnTimer(aId);
        }
    }
    void OnTimer(CAWTimerPreciseWrapperID* aId) override {
        Record();
        if (m_OnPrecise) {
            m_OnPrecise(aId);
        }
    }

private:
    void Record() {
        // The post-increment returns the old count, so only the call that moves it from 0 to 1
        // sets m_First. A second call sees 1 and leaves the stamp alone.
        if (m_nFired++ == 0) {
            m_First = Clock::now();
        }
        m_Tid = CAWThreadManager::GetThreadSelfId();
    }
};

class TimerWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pMgr = CAWThreadManager::Instance();
        // The task thread is stored in m_pTask, and the reactor thread gets a fresh user type from
        // GetAndIncreamUserType.
        ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(m_pTask, 1, 1));
        ASSERT_EQ(AW_OK, m_pMgr->CreateReactorThread(m_pMgr->GetAndIncreamUserType(),
                                                     CAWThreadManager::CreateNetworkReactor(),
                                                     m_pReactorThread));
    }
    // Deleting the singleton stops the threads it created, as the last test checks. The next
    // Instance() builds a new manager.
    void TearDown() override { delete CAWThreadManager::Instance(); }
    long Run(CAWThread* aThread, std::function<long()> aFn) {
        // The tests compare Run's result with the lambda's own return value, so they rely on
        // SendEvent running the event on aThread and handing back its result.
        return aThread->GetEventQueue()->SendEvent(new CFnEvent(std::move(aFn)));
    }

    CAWThreadManager* m_pMgr = nullptr;
    CAWThread* m_pTask = nullptr;
    CAWThread* m_pReactorThread = nullptr;
};

}  // namespace

TEST_F(TimerWrapperTest, ScheduleNeedsATimerQueueOnTheCallingThread) {
    CSink sink;
    CAWTimerWrapperID onTest;
    // The test thread has no timer queue, so Schedule fails before anything is armed.
    EXPECT_EQ(AW_ERROR_NULL_POINTER, onTest.Schedule(&sink, CAWTimeValue(0, 10000), 1));
    CAWThread* only = nullptr;
    // Unlike the fixture's task thread, this one is made with 0 as its last argument, and
    // scheduling from it fails in the same way as from the test thread.
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(only, 1, 0));
    CAWTimerWrapperID onQueueOnly;
    EXPECT_EQ(AW_ERROR_NULL_POINTER,
              Run(only, [&] { return onQueueOnly.Schedule(&sink, CAWTimeValue(0, 10000), 1); }));
    EXPECT_EQ(AW_OK, onTest.Cancel());  // never scheduled
}

TEST_F(TimerWrapperTest, OneShotFiresOnceOnTheSchedulingThread) {
    // The same checks run once on the task thread and once on the reactor thread.
    for (CAWThread* t : {m_pTask, m_pReactorThread}) {
        CSink sink;
        CAWTimerWrapperID w;
        // 20000 microseconds is 20 ms. A count of 1 fires once, whereas the repeating tests pass 0
        // and see several firings.
        ASSERT_EQ(AW_OK, Run(t, [&] { return w.Schedule(&sink, CAWTimeValue(0, 20000), 1); }));
        ASSERT_TRUE(WaitFor([&] { return sink.m_nFired.load() == 1; }));
        // 60 ms is three more intervals, long enough for a wrongly repeated firing to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(1, sink.m_nFired.load());
        EXPECT_EQ(t->GetThreadId(), sink.m_Tid.load());
        // Once the one-shot has expired, the first Cancel reports AW_ERROR_NOT_FOUND and a second
        // one reports AW_OK, so the two calls do not return the same code.
        EXPECT_EQ(AW_ERROR_NOT_FOUND, Run(t, [&] { return w.Cancel(); }));
        EXPECT_EQ(AW_OK, Run(t, [&] { return w.Cancel(); }));
        // A zero interval with count 0 is refused as an argument error.
        EXPECT_EQ(AW_ERROR_INVALID_ARG,
                  Run(t, [&] { return w.Schedule(&sink, CAWTimeValue(0, 0), 0); }));
    }
}

TEST_F(TimerWrapperTest, RescheduleReplacesTheInterval) {
    CSink sink;
    CAWTimerWrapperID w;
    ASSERT_EQ(AW_OK, Run(m_pTask, [&] { return w.Schedule(&sink, CAWTimeValue(0, 10000), 0); }));
    ASSERT_TRUE(WaitFor([&] { return sink.m_nFired.load() >= 2; }));
    // Scheduling an armed wrapper returns AW_ERROR_FOUND, yet the new 150 ms interval replaces the
    // 10 ms one.
    ASSERT_EQ(AW_ERROR_FOUND, Run(m_pTask, [&] {
                  // The reset happens in the same event as the reschedule, on the timer's own
                  // thread, so no 10 ms firing can land between the reset and the new Schedule.
                  sink.m_nFired = 0;
                  return w.Schedule(&sink, CAWTimeValue(0, 150000), 0);
              }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int fired = sink.m_nFired.load();
    // With 150 ms over 250 ms, one or two firings are expected. Had the 10 ms interval stayed,
    // there would be about 25.
    EXPECT_GE(fired, 1);
    EXPECT_LE(fired, 2);
    // Cancelled so that the timer cannot call the sink after the sink goes out of scope.
    Run(m_pTask, [&] { return w.Cancel(); });
}

TEST_F(TimerWrapperTest, DestroyedWrapperIsNeverCalled) {
    CSink sink;
    CAWTimerWrapperID* w = new CAWTimerWrapperID();
    ASSERT_EQ(AW_OK,
              Run(m_pReactorThread, [&] { return w->Schedule(&sink, CAWTimeValue(0, 30000), 0); }));
    Run(m_pReactorThread, [&] {
        // The wrapper is deleted on its own thread before its 30 ms expiry, and the 100 ms wait
        // covers three intervals with no callback.
        delete w;
        return AW_OK;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, sink.m_nFired.load());
}

TEST_F(TimerWrapperTest, SinkMayCancelOrDeleteItsWrapperInsideOnTimer) {
    for (CAWThread* t : {m_pTask, m_pReactorThread}) {
        CSink cancelling;
        CAWTimerWrapperID kept;
        // One sink cancels its wrapper inside OnTimer while the other deletes its own. Both use
        // the same 10 ms repeating interval on the same thread.
        cancelling.m_OnTimer = [](CAWTimerWrapperID* id) { EXPECT_EQ(AW_OK, id->Cancel()); };
        CSink deleting;
        CAWTimerWrapperID* owned = new CAWTimerWrapperID();
        // The callback frees owned, so the test never deletes it itself.
        deleting.m_OnTimer = [](CAWTimerWrapperID* id) { delete id; };
        ASSERT_EQ(AW_OK, Run(t, [&] {
                      kept.Schedule(&cancelling, CAWTimeValue(0, 10000), 0);
                      return owned->Schedule(&deleting, CAWTimeValue(0, 10000), 0);
                  }));
        ASSERT_TRUE(WaitFor(
            [&] { return cancelling.m_nFired.load() == 1 && deleting.m_nFired.load() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(1, cancelling.m_nFired.load());
        EXPECT_EQ(1, deleting.m_nFired.load());
    }
}

TEST_F(TimerWrapperTest, PreciseTimerFiresOnTheOwnerThreadInWholeSlots) {
    CSink sink;
    CAWTimerPreciseWrapperID w;
    // Before any Schedule, the precise wrapper's Cancel reports AW_ERROR_FAILURE, where the plain
    // wrapper's reports AW_OK.
    EXPECT_EQ(AW_ERROR_FAILURE, w.Cancel());  // not scheduled
    // The last argument is a thread type. The values 5 and 4 are refused as arguments, while 4999
    // passes that check and fails later with AW_ERROR_NULL_POINTER.
    EXPECT_EQ(AW_ERROR_INVALID_ARG, w.Schedule(&sink, CAWTimeValue(0, 25000), 1, 5));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, w.Schedule(&sink, CAWTimeValue(0, 25000), 1, 4));
    EXPECT_EQ(AW_ERROR_NULL_POINTER, w.Schedule(&sink, CAWTimeValue(0, 25000), 1, 4999));
    // GetStatus is 0 while unscheduled, becomes 1 once armed and returns to 0 after the final
    // Cancel.
    EXPECT_EQ(0, w.GetStatus());
    // The start time is taken before both Schedule calls. A first firing between 20 ms and 2 s
    // therefore shows that the 25 ms interval replaced the 5 s one.
    auto start = Clock::now();
    // A second schedule replaces the first and says so.
    ASSERT_EQ(AW_OK, w.Schedule(&sink, CAWTimeValue(5, 0), 1, m_pTask->GetThreadType()));
    ASSERT_EQ(AW_ERROR_FOUND,
              w.Schedule(&sink, CAWTimeValue(0, 25000), 1, m_pTask->GetThreadType()));
    EXPECT_EQ(1, w.GetStatus());
    ASSERT_TRUE(WaitFor([&] { return sink.m_nFired.load() == 1; }));
    double ms =
        std::chrono::duration_cast<std::chrono::microseconds>(sink.m_First - start).count() /
        1000.0;
    EXPECT_GE(ms, 20.0);
    EXPECT_LT(ms, 2000.0);
    // The test thread called Schedule, but the callback ran on m_pTask, the thread of the type
    // that was passed.
    EXPECT_EQ(m_pTask->GetThreadId(), sink.m_Tid.load());
    // After the one-shot has expired, Cancel reports AW_ERROR_NOT_FOUND.
    EXPECT_EQ(AW_ERROR_NOT_FOUND, w.Cancel());
    EXPECT_EQ(0, w.GetStatus());
}

// The tick has already posted the expiry when the owner cancels or destroys
// the wrapper: the queued event must not call the sink, nor touch a
// destroyed wrapper.
TEST_F(TimerWrapperTest, PreciseExpiryQueuedBehindACancelOrDestroyIsDropped) {
    // Pass 0 cancels the wrapper and pass 1 deletes it, both from inside the event that scheduled
    // it.
    for (int destroy = 0; destroy <= 1; ++destroy) {
        CSink sink;
        CAWTimerPreciseWrapperID* w = new CAWTimerPreciseWrapperID();
        std::atomic<bool> stopped{false};
        // PostEvent, unlike Run, does not wait. The lambda holds the task thread for 80 ms while
        // the 10 ms timer queues expiries behind it.
        m_pTask->GetEventQueue()->PostEvent(new CFnEvent([&] {
            EXPECT_EQ(AW_OK,
                      w->Schedule(&sink, CAWTimeValue(0, 10000), 0, m_pTask->GetThreadType()));
            // Several ticks post their expiries behind this event.
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            if (destroy) {
                delete w;
                w = nullptr;
            } else {
                EXPECT_EQ(AW_OK, w->Cancel());
            }
            stopped = true;
            return AW_OK;
        }));
        ASSERT_TRUE(WaitFor([&] { return stopped.load(); }));
        // The empty event is queued after those expiries, so once it returns every one of them has
        // been handled.
        Run(m_pTask, [] { return AW_OK; });  // the queued expiries have run by now
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(0, sink.m_nFired.load()) << (destroy ? "destroyed" : "cancelled");
        // In the destroy pass w is already null and the delete does nothing; in the cancel pass it
        // frees the wrapper.
        delete w;
    }
}

TEST_F(TimerWrapperTest, PreciseSinkMayDestroyItsWrapper) {
    CSink sink;
    CAWTimerPreciseWrapperID* w = new CAWTimerPreciseWrapperID();
    // The sink deletes the repeating precise wrapper inside its first callback. A single firing
    // over the next 60 ms shows that the delete also stops later expiries.
    sink.m_OnPrecise = [](CAWTimerPreciseWrapperID* id) { delete id; };
    ASSERT_EQ(AW_OK,
              w->Schedule(&sink, CAWTimeValue(0, 10000), 0, m_pReactorThread->GetThreadType()));
    ASSERT_TRUE(WaitFor([&] { return sink.m_nFired.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(1, sink.m_nFired.load());
}

TEST_F(TimerWrapperTest, PreciseManagerThreadEndsWithTheThreadManager) {
    // The fixture's manager is deleted first, so the baseline count excludes its threads.
    delete m_pMgr;
    int before = CountThreads();
    m_pMgr = CAWThreadManager::Instance();
    // Making the manager and the precise manager together adds exactly one thread, which the
    // manager lists under AW_THREAD_PRECISE_TIMER.
    ASSERT_NE(nullptr, CAWTimerPreciseManager::Instance());
    ASSERT_NE(nullptr, m_pMgr->GetThread(AW_THREAD_PRECISE_TIMER));
    EXPECT_EQ(before + 1, CountThreads());
    delete m_pMgr;
    // Stopped and joined: gone at once, not left running past the join.
    EXPECT_EQ(before, CountThreads());
    // GetExisting reports the current precise manager without creating one, unlike Instance.
    EXPECT_EQ(nullptr, CAWTimerPreciseManager::GetExisting());
    // The next use makes a new one.
    m_pMgr = CAWThreadManager::Instance();
    // Constructing a precise wrapper is enough to bring a new precise manager into being. The new
    // m_pMgr is deleted by TearDown.
    CAWTimerPreciseWrapperID w;
    EXPECT_NE(nullptr, CAWTimerPreciseManager::GetExisting());
}
