/*
 * Tests the timer queues. The ordered-list queue and the heap-based priority queue run one shared
 * set of typed tests: argument checks, replacement on reschedule, counted timers, cancelling from
 * inside a handler, late checks and expiry order. Tests specific to each kind follow: the list's
 * observer and its order for equal expiries, the heap checked against a model, and the calendar
 * wheel's tick arithmetic. Handler counts its calls, keeps the last argument and time, can log its
 * name, and runs an optional action inside OnTimeout, so tests can cancel or delete timers from
 * within a firing. NodeAccess exposes the queues' node operations, which take exact expiries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWTimerQueue.h"

namespace {

void SleepMs(int aMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(aMs));
}

// Records its calls and runs an optional action inside OnTimeout.
class Handler : public IAWTimerHandler {
public:
    // aLog is shared by several handlers to record the firing order by name. The handler does not
    // own it.
    explicit Handler(std::string aName = "h", std::vector<std::string>* aLog = nullptr)
        : m_Name(std::move(aName)), m_pLog(aLog) {}
    ~Handler() override = default;
    // The action runs after the count is raised, so an action that reads m_nCalls sees the current
    // call included.
    void OnTimeout(const CAWTimeValue& aCurTime, void* aArg) override {
        ++m_nCalls;
        m_LastArg = aArg;
        m_LastTime = aCurTime;
        if (m_pLog != nullptr) {
            m_pLog->push_back(m_Name);
        }
        if (m_Action) {
            m_Action();
        }
    }
    int m_nCalls = 0;
    void* m_LastArg = nullptr;
    CAWTimeValue m_LastTime;
    std::function<void()> m_Action;

private:
    std::string m_Name;
    std::vector<std::string>* m_pLog;
};

// 20 ms, written as microseconds.
const CAWTimeValue kMs20(0, 20000);

// The list and heap queues share their contract.
template <class Q>
class TimerQueueContract : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so every test starts with an empty queue.
    Q m_Queue;
};
using QueueTypes = ::testing::Types<CAWTimerQueueOrderedList, CAWTimerPriorityQueue>;
TYPED_TEST_SUITE(TimerQueueContract, QueueTypes);

// The rejected cases are a null handler, a zero interval with a count other than 1 (2, or 0 for
// unlimited), and a negative interval of −1000 µs. Only the zero-interval one-shot is accepted.
// Scheduling it again returns AW_ERROR_FOUND and replaces the entry, so the single firing carries
// the new &arg.
TYPED_TEST(TimerQueueContract, ArgumentChecks) {
    Handler h;
    auto& q = this->m_Queue;
    struct Case {
        IAWTimerHandler* eh;
        CAWTimeValue interval;
        unsigned long count;
        AwResult want;
    };
    const Case cases[] = {
        {nullptr, CAWTimeValue(1), 1, AW_ERROR_INVALID_ARG},
        {&h, CAWTimeValue(0), 2, AW_ERROR_INVALID_ARG},
        {&h, CAWTimeValue(0), 0, AW_ERROR_INVALID_ARG},
        {&h, CAWTimeValue(0, -1000), 3, AW_ERROR_INVALID_ARG},
        {&h, CAWTimeValue(0), 1, AW_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(q.ScheduleTimer(c.eh, nullptr, c.interval, c.count), c.want)
            << c.interval.GetTotalInMsec() << "ms x" << c.count;
    }
    EXPECT_EQ(q.CancelTimer(nullptr), AW_ERROR_INVALID_ARG);
    // The zero-interval one-shot fires at the next check.
    int arg = 0;
    EXPECT_EQ(q.ScheduleTimer(&h, &arg, CAWTimeValue(0), 1), AW_ERROR_FOUND);
    // CheckExpire returns the number of timers it fired.
    EXPECT_EQ(q.CheckExpire(nullptr), 1);
    EXPECT_EQ(h.m_LastArg, &arg);
    // The handler gets the wall clock.
    EXPECT_LE((CAWTimeValue::GetTimeOfDay() - h.m_LastTime).GetTotalInMsec(), 5000);
    // A one-shot leaves the queue when it fires.
    EXPECT_EQ(q.CancelTimer(&h), AW_ERROR_NOT_FOUND);
}

// On an empty queue both the remaining time and the earliest time are s_tvMax. A 2 s timer leaves
// a remaining time above 1000 ms and at most 2000 ms. GetEarliestTime is an absolute monotonic
// time, so subtracting GetMonotonicTime gives the same range.
TYPED_TEST(TimerQueueContract, EmptyQueueAndRemainingTime) {
    auto& q = this->m_Queue;
    CAWTimeValue remain;
    EXPECT_EQ(q.CheckExpire(&remain), 0);
    EXPECT_EQ(remain, CAWTimeValue::s_tvMax);
    EXPECT_EQ(q.GetEarliestTime(), CAWTimeValue::s_tvMax);
    Handler h;
    ASSERT_EQ(q.ScheduleTimer(&h, nullptr, CAWTimeValue(2), 1), AW_OK);
    EXPECT_EQ(q.CheckExpire(&remain), 0);
    EXPECT_GT(remain.GetTotalInMsec(), 1000);
    EXPECT_LE(remain.GetTotalInMsec(), 2000);
    CAWTimeValue fromNow = q.GetEarliestTime() - CAWTimeValue::GetMonotonicTime();
    EXPECT_GT(fromNow.GetTotalInMsec(), 1000);
    EXPECT_LE(fromNow.GetTotalInMsec(), 2000);
    EXPECT_EQ(q.CancelTimer(&h), AW_OK);
    EXPECT_EQ(q.CheckExpire(&remain), 0);
    EXPECT_EQ(remain, CAWTimeValue::s_tvMax);
    EXPECT_EQ(h.m_nCalls, 0);
    // An absurd interval saturates rather than overflowing the expiry.
    ASSERT_EQ(q.ScheduleTimer(&h, nullptr, CAWTimeValue(9223372036854775807L), 0), AW_OK);
    EXPECT_EQ(q.CheckExpire(&remain), 0);
    EXPECT_GT(remain, CAWTimeValue::s_tvMax);
    EXPECT_EQ(q.CancelTimer(&h), AW_OK);
}

// The first schedule is 500 ms. Replacing it with 1 s returns FOUND, and a remaining time over 600
// ms shows that the 1 s value won. Replacing again with 20 ms and a count of 1 brings the
// remaining time to 20 ms or less. After 30 ms that timer fires and the queue is empty.
TYPED_TEST(TimerQueueContract, RescheduleReplaces) {
    auto& q = this->m_Queue;
    Handler h;
    EXPECT_EQ(q.ScheduleTimer(&h, nullptr, CAWTimeValue(0, 500000), 0), AW_OK);
    EXPECT_EQ(q.ScheduleTimer(&h, nullptr, CAWTimeValue(1), 0), AW_ERROR_FOUND);
    CAWTimeValue remain;
    q.CheckExpire(&remain);
    EXPECT_GT(remain.GetTotalInMsec(), 600);
    // Replacing with an earlier expiry moves it forward as well.
    EXPECT_EQ(q.ScheduleTimer(&h, nullptr, kMs20, 1), AW_ERROR_FOUND);
    q.CheckExpire(&remain);
    EXPECT_LE(remain.GetTotalInMsec(), 20);
    SleepMs(30);
    EXPECT_EQ(q.CheckExpire(&remain), 1);
    EXPECT_EQ(remain, CAWTimeValue::s_tvMax);
}

// The interval is 20 ms and the checks come 25 ms apart, so a count of 3 fires over the first
// three checks and then stops. The cancel made during the third call returns NOT_FOUND, which
// shows the entry was removed before its last call ran.
TYPED_TEST(TimerQueueContract, CountedTimerIsGoneBeforeItsLastCall) {
    auto& q = this->m_Queue;
    Handler h;
    std::vector<AwResult> cancelInside;
    h.m_Action = [&] {
        if (h.m_nCalls == 3) {
            cancelInside.push_back(q.CancelTimer(&h));
        }
    };
    ASSERT_EQ(q.ScheduleTimer(&h, nullptr, kMs20, 3), AW_OK);
    for (int i = 0; i < 5; ++i) {
        SleepMs(25);
        q.CheckExpire(nullptr);
    }
    EXPECT_EQ(h.m_nCalls, 3);
    ASSERT_EQ(cancelInside.size(), 1u);
    EXPECT_EQ(cancelInside[0], AW_ERROR_NOT_FOUND);
}

// An unlimited timer cancelled during its first call returns AW_OK. It then stays silent over the
// three checks left.
TYPED_TEST(TimerQueueContract, PeriodicHandlerCancelsItselfInside) {
    auto& q = this->m_Queue;
    Handler h;
    AwResult rv = -1;
    h.m_Action = [&] { rv = q.CancelTimer(&h); };
    ASSERT_EQ(q.ScheduleTimer(&h, nullptr, kMs20, 0), AW_OK);
    for (int i = 0; i < 4; ++i) {
        SleepMs(25);
        q.CheckExpire(nullptr);
    }
    EXPECT_EQ(h.m_nCalls, 1);
    EXPECT_EQ(rv, AW_OK);
}

// After 70 ms with a 20 ms period, the check makes one call only, with no catch-up for the missed
// periods. The next expiry counts from the check, so the remaining time is above 15 ms and at most
// 20 ms.
TYPED_TEST(TimerQueueContract, LateCheckFiresOnceAndCountsFromTheCheck) {
    auto& q = this->m_Queue;
    Handler h;
    ASSERT_EQ(q.ScheduleTimer(&h, nullptr, kMs20, 0), AW_OK);
    SleepMs(70);  // 3.5 periods late
    CAWTimeValue remain;
    EXPECT_EQ(q.CheckExpire(&remain), 1);
    EXPECT_EQ(h.m_nCalls, 1);
    EXPECT_GT(remain.GetTotalInMsec(), 15);
    EXPECT_LE(remain.GetTotalInMsec(), 20);
}

// After 2 ms, both the killer (zero interval) and the victim (1 µs) are due in the same check. A
// fire count of 1 together with rv == AW_OK means the victim was still queued when it was
// cancelled, and was not reached after its deletion.
TYPED_TEST(TimerQueueContract, HandlerDeletedByAnotherInTheSameCheckIsNotCalled) {
    auto& q = this->m_Queue;
    auto* victim = new Handler("victim");
    Handler killer("killer");
    AwResult rv = -1;
    killer.m_Action = [&] {
        rv = q.CancelTimer(victim);
        delete victim;
        victim = nullptr;
    };
    // Whichever fires first, the other must not be reached once deleted.
    ASSERT_EQ(q.ScheduleTimer(&killer, nullptr, CAWTimeValue(0), 1), AW_OK);
    ASSERT_EQ(q.ScheduleTimer(victim, nullptr, CAWTimeValue(0, 1), 1), AW_OK);
    SleepMs(2);
    EXPECT_EQ(q.CheckExpire(nullptr), 1);
    EXPECT_EQ(rv, AW_OK);
    EXPECT_EQ(victim, nullptr);
}

// The expiries are 180, 60, 120, 20, 160 and 40 ms. Cancelling handlers[2], the 120 ms one, leaves
// five, all due by 250 ms, and the log must list them by expiry.
TYPED_TEST(TimerQueueContract, ManyTimersFireInExpiryOrder) {
    auto& q = this->m_Queue;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Handler>> handlers;
    const int delays[] = {9, 3, 6, 1, 8, 2};
    // Expiries 20 ms apart: each delay counts from its own schedule call, so
    // a loaded machine that stalls between two calls must not swap them.
    for (int d : delays) {
        handlers.push_back(std::make_unique<Handler>(std::to_string(d), &log));
        ASSERT_EQ(q.ScheduleTimer(handlers.back().get(), nullptr, CAWTimeValue(0, d * 20000), 1),
                  AW_OK);
    }
    // Cancel one in the middle of the order.
    EXPECT_EQ(q.CancelTimer(handlers[2].get()), AW_OK);
    SleepMs(250);
    EXPECT_EQ(q.CheckExpire(nullptr), 5);
    EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "3", "8", "9"}));
}

// data starts non-null, so a test can tell that a notification overwrote it with nullptr.
class Observer : public IAWObserver {
public:
    void OnObserve(const char* aTopic, void* aData) override {
        topics.push_back(aTopic);
        data = aData;
    }
    std::vector<std::string> topics;
    void* data = reinterpret_cast<void*>(1);
};

// The observer hears "TimerQueue" with null data when a timer goes into an empty queue. The second
// schedule, into a non-empty queue, is silent. Once both are cancelled, the next schedule notifies
// again, making two topics.
TEST(TimerQueueOrderedList, ObserverHearsOfTheFirstTimer) {
    Observer obs;
    CAWTimerQueueOrderedList q(&obs);
    Handler a, b;
    q.ScheduleTimer(&a, nullptr, CAWTimeValue(5), 1);
    q.ScheduleTimer(&b, nullptr, CAWTimeValue(5), 1);
    ASSERT_EQ(obs.topics, (std::vector<std::string>{"TimerQueue"}));
    EXPECT_EQ(obs.data, nullptr);
    q.CancelTimer(&a);
    q.CancelTimer(&b);
    q.ScheduleTimer(&a, nullptr, CAWTimeValue(5), 1);
    EXPECT_EQ(obs.topics.size(), 2u);
}

// Reaches the node operations to place nodes at exact expiries.
template <class Q>
class NodeAccess : public Q {
public:
    using Q::EraseNode_l;
    using Q::GetEarliestTime_l;
    using Q::PopFirstNode_l;
    using Q::PushNode_l;
    using Q::RePushNode_l;
    using typename Q::CNode;
};

// PushNode_l returns 0 for a new handler and 1 when it replaces that handler's node. a and b share
// the expiry 100, and b, pushed later, pops first. c moves from 50 to 200 and pops last. On the
// empty queue, GetEarliestTime_l returns −1 and erasing an absent handler returns 1.
TEST(TimerQueueOrderedList, EqualExpiriesLastScheduledFirst) {
    NodeAccess<CAWTimerQueueOrderedList> q;
    Handler a, b, c;
    NodeAccess<CAWTimerQueueOrderedList>::CNode node(&a, nullptr);
    node.m_tvExpired = CAWTimeValue(100);
    EXPECT_EQ(q.PushNode_l(node), 0);
    node.m_pEh = &b;
    EXPECT_EQ(q.PushNode_l(node), 0);
    node.m_pEh = &c;
    node.m_tvExpired = CAWTimeValue(50);
    EXPECT_EQ(q.PushNode_l(node), 0);
    node.m_tvExpired = CAWTimeValue(200);
    EXPECT_EQ(q.PushNode_l(node), 1);  // c replaced
    std::vector<IAWTimerHandler*> order;
    while (q.PopFirstNode_l(node) == 0) {
        order.push_back(node.m_pEh);
    }
    EXPECT_EQ(order, (std::vector<IAWTimerHandler*>{&b, &a, &c}));
    CAWTimeValue t;
    EXPECT_EQ(q.GetEarliestTime_l(t), -1);
    EXPECT_EQ(q.EraseNode_l(&a), 1);
}

// Cancelling a handler that was never scheduled returns NOT_FOUND and leaves the 1 ms and 2 ms
// timers in place. Both are due after 5 ms.
TEST(TimerPriorityQueue, CancelUnknownLeavesOthers) {
    CAWTimerPriorityQueue q;
    Handler a, b, stranger;
    q.ScheduleTimer(&a, nullptr, CAWTimeValue(0, 1000), 1);
    q.ScheduleTimer(&b, nullptr, CAWTimeValue(0, 2000), 1);
    EXPECT_EQ(q.CancelTimer(&stranger), AW_ERROR_NOT_FOUND);
    SleepMs(5);
    EXPECT_EQ(q.CheckExpire(nullptr), 2);
    EXPECT_EQ(a.m_nCalls, 1);
    EXPECT_EQ(b.m_nCalls, 1);
}

// Random pushes, replacements and erases against a model: the heap must hand out exactly
// the model's nodes in expiry order.
TEST(TimerPriorityQueue, HeapMatchesAModelUnderReplaceAndErase) {
    using Access = NodeAccess<CAWTimerPriorityQueue>;
    // A fixed seed, so every run makes the same sequence of operations.
    std::mt19937 rng(12345);
    std::vector<std::unique_ptr<Handler>> handlers;
    for (int i = 0; i < 40; ++i) {
        handlers.push_back(std::make_unique<Handler>());
    }
    for (int round = 0; round < 50; ++round) {
        Access q;
        std::map<IAWTimerHandler*, long> model;  // handler -> expiry seconds
        for (int op = 0; op < 200; ++op) {
            IAWTimerHandler* h = handlers[rng() % handlers.size()].get();
            // About one operation in three erases. EraseNode_l must return 0 exactly when the
            // model held that handler, and 1 otherwise.
            if (rng() % 3 == 0) {
                EXPECT_EQ(q.EraseNode_l(h), model.erase(h) ? 0 : 1);
            } else {
                Access::CNode node(h, nullptr);
                long expiry = static_cast<long>(rng() % 1000);
                node.m_tvExpired = CAWTimeValue(expiry);
                // A push of a handler the model already holds must report a replacement, with 1.
                int want = model.count(h) ? 1 : 0;
                EXPECT_EQ(q.PushNode_l(node), want);
                model[h] = expiry;
            }
        }
        long last = -1;
        Access::CNode node;
        size_t popped = 0;
        // Every popped node must be in the model with its latest expiry, and the expiries must not
        // decrease. Matching the model's size shows that no replaced or erased node was left
        // behind.
        while (q.PopFirstNode_l(node) == 0) {
            ASSERT_TRUE(model.count(node.m_pEh));
            EXPECT_EQ(node.m_tvExpired.GetSec(), model[node.m_pEh]);
            EXPECT_GE(node.m_tvExpired.GetSec(), last);
            last = node.m_tvExpired.GetSec();
            ++popped;
        }
        EXPECT_EQ(popped, model.size());
    }
}

// ---------------------------------------------------------------------------------------

TEST(TimerQueueCalendar, WheelGeometry) {
    // In these cases the slot interval is never below 10 ms. M is max/slot − 1 but never below 10.
    // For example, 500/10 − 1 = 49 and 7200000/10 − 1 = 719999, while 100/10 − 1 = 9 is raised to
    // 10.
    struct Case {
        unsigned long slot, max, wantSlot, wantM;
    };
    const Case cases[] = {
        {10, 100, 10, 10}, {10, 7200000, 10, 719999}, {1, 50, 10, 10},
        {20, 10, 20, 10},  {10, 500, 10, 49},
    };
    for (const Case& c : cases) {
        CAWTimerQueueCalendar cal(c.slot, c.max);
        EXPECT_EQ(cal.GetSlotInterval(), c.wantSlot);
        EXPECT_EQ(cal.GetMaxSlotIndex(), c.wantM);
        EXPECT_EQ(cal.GetCurrentSlotIndex(), 0u);
    }
}

// Ticks until h fires or aLimit ticks have passed; returns the number of ticks.
int TicksUntilFired(CAWTimerQueueCalendar& aCal, Handler& aH, int aLimit) {
    // Compares against the call count on entry, so earlier firings are ignored. The result is
    // 1-based.
    int before = aH.m_nCalls;
    for (int i = 1; i <= aLimit; ++i) {
        aCal.TimerTick();
        if (aH.m_nCalls != before) {
            return i;
        }
    }
    return -1;
}

// With 10 ms slots, 35 ms rounds up to 4 slots and fires on tick 5. 10 ms and 1 ms are both 1
// slot, firing on tick 2. 100 ms is 10 slots, firing on tick 11. 500 ms is cut to M = 10 slots, so
// it also fires on tick 11. Each one-shot is gone afterwards, so the cancel returns NOT_FOUND.
TEST(TimerQueueCalendar, IntervalsRoundUpToSlotsAndAreCut) {
    struct Case {
        long ms;
        int wantTicks;
    };
    // Inserted outside a tick, an entry d slots ahead is drained by the (d+1)-th tick.
    const Case cases[] = {{35, 5}, {10, 2}, {1, 2}, {100, 11}, {500, 11}};
    for (const Case& c : cases) {
        CAWTimerQueueCalendar cal(10, 100);
        Handler h;
        ASSERT_EQ(cal.ScheduleTimer(&h, nullptr, CAWTimeValue(0, c.ms * 1000), 1), AW_OK);
        EXPECT_EQ(TicksUntilFired(cal, h, 30), c.wantTicks) << c.ms << " ms";
        EXPECT_EQ(cal.CancelTimer(&h), AW_ERROR_NOT_FOUND);
    }
}

TEST(TimerQueueCalendar, WrapsAroundTheWheelAndReinsertsFromTheTick) {
    // After 8 ticks the index is 8. 50 ms is 5 slots, and (8 + 5) mod 11 = 2 across the 11 lists 0
    // to 10. After the tick at index 2 fires it, the index is 3.
    CAWTimerQueueCalendar cal(10, 100);  // M = 10
    for (int i = 0; i < 8; ++i) {
        cal.TimerTick();
    }
    ASSERT_EQ(cal.GetCurrentSlotIndex(), 8u);
    Handler h;
    int arg = 7;
    ASSERT_EQ(cal.ScheduleTimer(&h, &arg, CAWTimeValue(0, 50000), 3), AW_OK);
    // Lands in list 2: drained by the ticks at 8, 9, 10, 0, 1, 2.
    EXPECT_EQ(TicksUntilFired(cal, h, 20), 6);
    EXPECT_EQ(h.m_LastArg, &arg);
    EXPECT_EQ(cal.GetCurrentSlotIndex(), 3u);
    // Re-inserted during that tick: exactly 5 ticks later, and so on until the count ends.
    EXPECT_EQ(TicksUntilFired(cal, h, 20), 5);
    EXPECT_EQ(TicksUntilFired(cal, h, 20), 5);
    EXPECT_EQ(TicksUntilFired(cal, h, 30), -1);
    EXPECT_EQ(h.m_nCalls, 3);
}

// Replacing 30 ms with 20 ms returns FOUND. The first firing comes on tick 3 (2 slots + 1). After
// that the timer is put back from the tick, so it fires every 2 ticks until it is cancelled.
TEST(TimerQueueCalendar, ScheduleCancelAndResults) {
    CAWTimerQueueCalendar cal(10, 100);
    Handler h;
    EXPECT_EQ(cal.ScheduleTimer(nullptr, nullptr, CAWTimeValue(1), 1), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(cal.CancelTimer(nullptr), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(cal.CancelTimer(&h), AW_ERROR_NOT_FOUND);
    EXPECT_EQ(cal.ScheduleTimer(&h, nullptr, CAWTimeValue(0, 30000), 0), AW_OK);
    EXPECT_EQ(cal.ScheduleTimer(&h, nullptr, CAWTimeValue(0, 20000), 0), AW_ERROR_FOUND);
    EXPECT_EQ(TicksUntilFired(cal, h, 10), 3);
    EXPECT_EQ(TicksUntilFired(cal, h, 10), 2);  // unlimited keeps going
    EXPECT_EQ(cal.CancelTimer(&h), AW_OK);
    EXPECT_EQ(TicksUntilFired(cal, h, 15), -1);
    EXPECT_EQ(cal.CancelTimer(&h), AW_ERROR_NOT_FOUND);
}

// A zero interval goes to the immediate list and fires once on the next tick whatever its count,
// here 5. The replacing schedule's arg2 is the one delivered. The calendar is also an event:
// sending it fires the immediate list, and a second send still succeeds, so disposal did not free
// it. Rescheduling a wheel entry with a zero interval moves it to the immediate list. The 12 ticks
// that follow, more than the 11 lists, find nothing left on the wheel.
TEST(TimerQueueCalendar, ImmediateEntriesFireOnceOnTickOrAsEvent) {
    CAWTimerQueueCalendar cal(10, 100);
    Handler h, g;
    int arg1 = 1, arg2 = 2;
    EXPECT_EQ(cal.ScheduleTimer(&h, &arg1, CAWTimeValue(0), 5), AW_OK);
    EXPECT_EQ(cal.ScheduleTimer(&h, &arg2, CAWTimeValue(0), 5), AW_OK);  // replaces
    cal.TimerTick();
    EXPECT_EQ(h.m_nCalls, 1);
    EXPECT_EQ(h.m_LastArg, &arg2);
    cal.TimerTick();
    EXPECT_EQ(h.m_nCalls, 1);

    // As an event: fires the immediate list and survives its disposal.
    cal.ScheduleTimer(&g, &arg1, CAWTimeValue(0), 1);
    CAWEventQueueBase q;
    // The test expects SendEvent on this queue to have run the event by the time it returns, as
    // the count checks right after show.
    q.Reset2CurrentThreadId();
    EXPECT_EQ(q.SendEvent(&cal), AW_OK);
    EXPECT_EQ(g.m_nCalls, 1);
    EXPECT_EQ(q.SendEvent(&cal), AW_OK);
    EXPECT_EQ(g.m_nCalls, 1);

    // A wheel entry rescheduled with a zero interval moves to the immediate list.
    cal.ScheduleTimer(&g, nullptr, CAWTimeValue(0, 50000), 1);
    EXPECT_EQ(cal.ScheduleTimer(&g, nullptr, CAWTimeValue(0), 1), AW_OK);
    cal.TimerTick();
    EXPECT_EQ(g.m_nCalls, 2);
    EXPECT_EQ(TicksUntilFired(cal, g, 12), -1);
}

// All four land in the same 10 ms slot and fire together on the second tick. The expected order
// comes from sorting (address, name) pairs.
TEST(TimerQueueCalendar, OneTickFiresInHandlerAddressOrder) {
    CAWTimerQueueCalendar cal(10, 100);
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Handler>> hs;
    for (int i = 0; i < 4; ++i) {
        hs.push_back(std::make_unique<Handler>(std::to_string(i), &log));
        cal.ScheduleTimer(hs.back().get(), nullptr, CAWTimeValue(0, 10000), 1);
    }
    // The expected order: names of the handlers sorted by address.
    std::vector<std::pair<Handler*, std::string>> byAddress;
    for (size_t i = 0; i < hs.size(); ++i) {
        byAddress.emplace_back(hs[i].get(), std::to_string(i));
    }
    std::sort(byAddress.begin(), byAddress.end());
    std::vector<std::string> want;
    for (auto& entry : byAddress) {
        want.push_back(entry.second);
    }
    cal.TimerTick();
    EXPECT_TRUE(log.empty());
    cal.TimerTick();
    EXPECT_EQ(log, want);
}

// The killer is the lower address of the two and fires first within the tick. It cancels the
// unlimited victim (AW_OK) and deletes it before the victim is reached. Twelve more ticks, more
// than the 11 lists, show that no entry is left for the deleted handler.
TEST(TimerQueueCalendar, HandlerCancelledAndDeletedInTheSameTickIsNotCalled) {
    CAWTimerQueueCalendar cal(10, 100);
    // The killer must come first in address order, so allocate until it does.
    auto* a = new Handler("a");
    auto* b = new Handler("b");
    Handler* killer = std::min(a, b);
    Handler* victim = std::max(a, b);
    AwResult rv = -1;
    killer->m_Action = [&] {
        rv = cal.CancelTimer(victim);
        delete victim;
        victim = nullptr;
    };
    cal.ScheduleTimer(killer, nullptr, CAWTimeValue(0, 10000), 1);
    cal.ScheduleTimer(victim, nullptr, CAWTimeValue(0, 10000), 0);
    cal.TimerTick();
    cal.TimerTick();
    EXPECT_EQ(killer->m_nCalls, 1);
    EXPECT_EQ(rv, AW_OK);
    EXPECT_EQ(victim, nullptr);
    for (int i = 0; i < 12; ++i) {
        cal.TimerTick();
    }
    delete killer;
}

// A calendar or list destroyed with entries still pending, on the wheel, on the immediate list or
// in the list, calls none of their handlers.
TEST(TimerQueueCalendar, DestroyingFreesEntriesWithoutCalling) {
    Handler h, g;
    {
        CAWTimerQueueCalendar cal(10, 100);
        cal.ScheduleTimer(&h, nullptr, CAWTimeValue(0, 50000), 0);
        cal.ScheduleTimer(&g, nullptr, CAWTimeValue(0), 1);
    }
    {
        CAWTimerQueueOrderedList list;
        list.ScheduleTimer(&h, nullptr, CAWTimeValue(0), 1);
    }
    EXPECT_EQ(h.m_nCalls, 0);
    EXPECT_EQ(g.m_nCalls, 0);
}

}  // namespace
