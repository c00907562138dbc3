/*
 * Tests each kind of thread the thread manager makes: user task threads with and without a timer
 * queue, a reactor thread, a dummy that registers a second type for a real thread, proxies that
 * post by type or by thread, and a heartbeat thread run by its owner. Every event is a
 * CCountedEvent that counts its firing and its disposal in a shared CCounters. That lets a test
 * check how each event ended: run and then disposed of, or refused and disposed of at once. The
 * fixture takes the manager singleton in SetUp and deletes it in TearDown, and several tests leave
 * their threads to that deletion.
 */
#include "nimbbase/AWThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThreadManager.h"
#include "wait_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts how events end: fired and disposed of.
struct CCounters {
    // Atomic because events fire and are disposed of on the worker thread while the test reads the
    // counts on its own thread.
    std::atomic<int> m_nFired{0};
    std::atomic<int> m_nDisposed{0};
};

// Deletes itself in OnDestorySelf, so the test never frees an event it posted. The queue decides
// when each one ends, even a refused one.
class CCountedEvent : public IAWEvent {
public:
    // With no aFn the event just returns AW_OK. The counters are held by reference, so each test
    // keeps its CCounters alive until Join or a returning SendEvent shows that no event is left.
    CCountedEvent(CCounters& aCounters, std::function<long()> aFn = nullptr)
        : m_Counters(aCounters), m_Fn(std::move(aFn)) {}
    // The value returned here is what SendEvent hands back to its caller, as
    // SendReturnsTheEventsResult checks.
    long OnEventFire() override {
        ++m_Counters.m_nFired;
        return m_Fn ? m_Fn() : AW_OK;
    }
    // The count is taken before delete this, because the object must not be touched afterwards.
    void OnDestorySelf() override {
        ++m_Counters.m_nDisposed;
        delete this;
    }

private:
    CCounters& m_Counters;
    std::function<long()> m_Fn;
};

// Records when it last fired, so a test can measure the delay from the moment it scheduled the
// timer.
class CTimerCount : public IAWTimerHandler {
public:
    std::atomic<int> m_nFired{0};
    Clock::time_point m_At;
    // m_At is a plain field, written before the atomic increment. A reader that sees the new count
    // therefore also sees the time.
    void OnTimeout(const CAWTimeValue&, void*) override {
        m_At = Clock::now();
        ++m_nFired;
    }
};

class ThreadKindsTest : public ::testing::Test {
protected:
    void SetUp() override { m_pMgr = CAWThreadManager::Instance(); }
    // Deleting the instance is the teardown for any thread a test did not destroy itself.
    void TearDown() override { delete CAWThreadManager::Instance(); }
    CAWThreadManager* m_pMgr = nullptr;
};

}  // namespace

// Runs once without a timer queue and once with one (the third argument). The gate event keeps the
// worker busy, so the three numbered events, both Stop calls and the refused post all happen while
// it is still blocked. Stop must still let the queued events run, in the order they were posted.
TEST_F(ThreadKindsTest, TaskThreadRunsWhatWasQueuedBeforeStopThenRefuses) {
    for (int withTimers = 0; withTimers <= 1; ++withTimers) {
        CAWThread* t = nullptr;
        ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(t, 1, withTimers));
        IAWEventQueue* q = t->GetEventQueue();
        CCounters c;
        std::atomic<bool> gate{false};
        std::vector<int> order;
        // The first event holds the thread so that the others queue up.
        ASSERT_EQ(AW_OK, q->PostEvent(new CCountedEvent(c, [&] {
            // The gate opens only after Stop and the refused post, so those are checked while the
            // events are still queued.
            while (!gate) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return AW_OK;
        })));
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(AW_OK, q->PostEvent(new CCountedEvent(c, [&order, i] {
                // order is written only on the worker thread. It is read only after Join, so no
                // lock is needed.
                order.push_back(i);
                return AW_OK;
            })));
        }
        EXPECT_EQ(AW_OK, t->Stop(nullptr));
        EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, t->Stop(nullptr));
        EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, q->PostEvent(new CCountedEvent(c)));
        // A refused event is disposed of inside PostEvent, before the gate opens, so the count is
        // already 1.
        EXPECT_EQ(1, c.m_nDisposed.load());  // the refused one, at once
        gate = true;
        EXPECT_EQ(AW_OK, t->Join());
        // The gate event plus the three numbered ones.
        EXPECT_EQ(4, c.m_nFired.load());
        // The four that ran and the refused one.
        EXPECT_EQ(5, c.m_nDisposed.load());
        EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
        // Destroyed only after Join has returned.
        t->Destory(0);
    }
}

// Posts racing with Stop: an event whose post was accepted always runs.
TEST_F(ThreadKindsTest, NoAcceptedEventIsDroppedByAConcurrentStop) {
    // Twenty rounds that alternate between no timer queue and a timer queue. Four posters spin on
    // go so that they start together, and Stop after 200 microseconds lands in the middle of their
    // posting. Each post is either accepted and later fired, or refused and disposed of, so the
    // disposals total 4 × 500 = 2000 in every round.
    for (int round = 0; round < 20; ++round) {
        CAWThread* t = nullptr;
        ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(t, 1, round % 2));
        IAWEventQueue* q = t->GetEventQueue();
        CCounters c;
        std::atomic<int> accepted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> posters;
        for (int p = 0; p < 4; ++p) {
            posters.emplace_back([&] {
                while (!go) {
                }
                for (int i = 0; i < 500; ++i) {
                    if (q->PostEvent(new CCountedEvent(c)) == AW_OK) {
                        ++accepted;
                    }
                }
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The result is not checked, because the posters race with this call.
        t->Stop(nullptr);
        for (auto& p : posters) {
            p.join();
        }
        ASSERT_EQ(AW_OK, t->Join());
        // Accepted equal to fired means no accepted event was dropped by the stop.
        EXPECT_EQ(accepted.load(), c.m_nFired.load());
        EXPECT_EQ(2000, c.m_nDisposed.load());
        t->Destory(0);
    }
}

// SendEvent waits until the event has run on the task thread and returns its result, here
// AW_ERROR_NOT_FOUND. ranOn is read only after that return.
TEST_F(ThreadKindsTest, SendReturnsTheEventsResult) {
    CAWThread* t = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(t, 1, 0));
    CCounters c;
    unsigned long ranOn = 0;
    EXPECT_EQ(AW_ERROR_NOT_FOUND, t->GetEventQueue()->SendEvent(new CCountedEvent(c, [&] {
        ranOn = CAWThreadManager::GetThreadSelfId();
        return AW_ERROR_NOT_FOUND;
    })));
    EXPECT_EQ(t->GetThreadId(), ranOn);
}

// A thread created with 0 as the third argument has no timer queue, and the manager's lookup by
// type also gives null. The second thread schedules its timer from inside its own loop through
// SendEvent. The timer is 50000 µs = 50 ms with a count of 1, so it must fire no sooner than 50 ms
// after start.
TEST_F(ThreadKindsTest, TaskThreadWakesForItsTimerAndEventOnlyHasNone) {
    CAWThread* only = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(only, 1, 0));
    EXPECT_EQ(nullptr, only->GetTimerQueue());
    EXPECT_EQ(nullptr, m_pMgr->GetThreadTimerQueue(only->GetThreadType()));

    CAWThread* t = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(t, 1, 1));
    ASSERT_NE(nullptr, t->GetTimerQueue());
    CTimerCount timer;
    CCounters c;
    Clock::time_point start;
    ASSERT_EQ(AW_OK, t->GetEventQueue()->SendEvent(new CCountedEvent(c, [&] {
        start = Clock::now();
        // The ScheduleTimer result becomes the Send result, so the ASSERT also checks that the
        // schedule succeeded.
        return t->GetTimerQueue()->ScheduleTimer(&timer, nullptr, CAWTimeValue(0, 50000), 1);
    })));
    ASSERT_TRUE(WaitFor([&] { return timer.m_nFired.load() == 1; }));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timer.m_At - start).count();
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 2000);
}

// A reactor thread's event queue is its reactor. A Stop with a timeout is refused, and the thread
// keeps running, since a send afterwards still fires. The two disposals are the sent event and the
// post refused after Join.
TEST_F(ThreadKindsTest, ReactorThreadRefusesATimedStop) {
    CAWThread* t = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateReactorThread(m_pMgr->GetAndIncreamUserType(),
                                                 CAWThreadManager::CreateNetworkReactor(), t));
    EXPECT_EQ(t->GetReactor(), static_cast<IAWReactor*>(t->GetEventQueue()));
    EXPECT_NE(nullptr, t->GetTimerQueue());
    CAWTimeValue wait(1, 0);
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, t->Stop(&wait));
    CCounters c;
    EXPECT_EQ(AW_OK, t->GetEventQueue()->SendEvent(new CCountedEvent(c)));
    EXPECT_EQ(1, c.m_nFired.load());
    EXPECT_EQ(AW_OK, t->Stop(nullptr));
    EXPECT_EQ(AW_OK, t->Join());
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, t->GetEventQueue()->PostEvent(new CCountedEvent(c)));
    EXPECT_EQ(2, c.m_nDisposed.load());
}

// A dummy that is not initialised rejects Create, Stop and an Init with no thread. Once it is
// initialised with a real thread, lookups of AW_THREAD_NETWORK give the dummy itself and the real
// thread's queues. A second Init of the same dummy, or a second dummy for the same type, is
// refused. Destroying the dummy frees the type and leaves the real thread under its own type.
TEST_F(ThreadKindsTest, DummyLendsASecondTypeToARealThread) {
    CAWThreadDummy* empty = new CAWThreadDummy();
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, empty->Create(4500, 1));
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, empty->Stop(nullptr));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, empty->Init(nullptr, 4500));
    empty->Destory(0);

    CAWThread* real = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(real));
    CAWThreadDummy* dummy = new CAWThreadDummy();
    ASSERT_EQ(AW_OK, dummy->Init(real, AW_THREAD_NETWORK));
    EXPECT_EQ(AW_ERROR_ALREADY_INITIALIZED, dummy->Init(real, AW_THREAD_NETWORK));
    EXPECT_EQ(dummy, m_pMgr->GetThread(AW_THREAD_NETWORK));
    EXPECT_EQ(real->GetEventQueue(), m_pMgr->GetThreadEventQueue(AW_THREAD_NETWORK));
    EXPECT_EQ(real->GetTimerQueue(), m_pMgr->GetThreadTimerQueue(AW_THREAD_NETWORK));
    CAWThreadDummy* clash = new CAWThreadDummy();
    EXPECT_EQ(AW_ERROR_FOUND, clash->Init(real, AW_THREAD_NETWORK));
    clash->Destory(0);
    dummy->Destory(0);
    EXPECT_EQ(nullptr, m_pMgr->GetThread(AW_THREAD_NETWORK));
    EXPECT_EQ(real, m_pMgr->GetThread(real->GetThreadType()));
}

// A proxy for a type with no thread registered refuses a null event with INVALID_ARG and refuses
// real events with UNEXPECTED, disposing of them unfired. Against a real thread, the post by type
// is queued before the send by thread. Once the send returns, both have therefore fired, and the
// count is 2.
TEST_F(ThreadKindsTest, ProxyPostsByTypeAndDisposesWhenNobodyListens) {
    CCounters c;
    CAWThreadProxyBase none(4999);
    EXPECT_EQ(AW_ERROR_INVALID_ARG, none.PostEvent_i(nullptr));
    EXPECT_EQ(AW_ERROR_UNEXPECTED, none.PostEvent_i(new CCountedEvent(c)));
    EXPECT_EQ(AW_ERROR_UNEXPECTED, none.SendEvent_i(new CCountedEvent(c)));
    EXPECT_EQ(2, c.m_nDisposed.load());
    EXPECT_EQ(0, c.m_nFired.load());

    CAWThread* t = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(t));
    CAWThreadProxyBase byType(t->GetThreadType());
    CAWThreadProxyBase byThread(t);
    EXPECT_EQ(AW_OK, byType.PostEvent_i(new CCountedEvent(c)));
    EXPECT_EQ(AW_OK, byThread.SendEvent_i(new CCountedEvent(c)));
    EXPECT_EQ(2, c.m_nFired.load());
}

// OnThreadInit is called on the test thread, which then acts as the heartbeat's owner. A posted
// event and a zero-interval timer wait until DoHeartBeat. A Stop made before the beat does not
// keep the beat from running them.
TEST_F(ThreadKindsTest, HeartBeatRunsEventsAndTimersWhenItsOwnerBeats) {
    CAWThreadHeartBeat* hb = new CAWThreadHeartBeat();
    hb->OnThreadInit();
    CCounters c;
    CTimerCount timer;
    ASSERT_EQ(AW_OK, hb->GetTimerQueue()->ScheduleTimer(&timer, nullptr, CAWTimeValue(0, 0), 1));
    // Posted from another thread and joined, so the post has finished before the count is checked.
    std::thread([&] { hb->GetEventQueue()->PostEvent(new CCountedEvent(c)); }).join();
    EXPECT_EQ(0, c.m_nFired.load());
    EXPECT_EQ(AW_OK, hb->Stop(nullptr));
    EXPECT_EQ(AW_OK, hb->DoHeartBeat());
    EXPECT_EQ(1, c.m_nFired.load());
    EXPECT_EQ(1, timer.m_nFired.load());
    // Queued events of a destroyed heartbeat are disposed of unrun.
    hb->GetEventQueue()->PostEvent(new CCountedEvent(c));
    hb->Destory(0);
    EXPECT_EQ(2, c.m_nDisposed.load());
    EXPECT_EQ(1, c.m_nFired.load());
}
