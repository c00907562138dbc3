/*
 * Exercises the threading primitives: a re-entrant thread mutex and its scoped guard, the
 * do-nothing single-thread mutex, a condition variable bound to a mutex, automatic- and
 * manual-reset events, a counting semaphore, an errno-restoring guard and the thread id helpers.
 * Most checks that a lock is still held run TryLock on a second thread through
 * TryLockFromOtherThread, because on the owning thread a TryLock would simply re-enter. Timing
 * checks use steady_clock with generous upper bounds. WaitFor gives up after two seconds, so a
 * lost wake-up shows as a failure rather than a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "nimbbase/AWMutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// The difference is truncated to whole milliseconds on the monotonic clock, so a wall-clock change
// cannot distort the bounds placed on how long a wait took.
long ElapsedMs(Clock::time_point aStart) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count());
}

// Polls aPred for at most two seconds.
template <class Pred>
bool WaitFor(Pred aPred) {
    // The deadline is fixed once and the predicate is tested before each sleep. A predicate that
    // already holds returns at once, and a false one costs at most about two seconds plus one
    // millisecond.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!aPred()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// TryLock runs on a fresh thread so that the result reflects ownership by another thread rather
// than re-entry. A successful try is undone at once, leaving the mutex as it was, and the join
// orders the thread's write to rv before it is read here.
AwResult TryLockFromOtherThread(CAWMutexThread& aMutex) {
    AwResult rv = AW_ERROR_UNEXPECTED;
    std::thread t([&] {
        rv = aMutex.TryLock();
        if (rv == AW_OK) {
            aMutex.UnLock();
        }
    });
    t.join();
    return rv;
}

// The owner takes the lock three times (two Lock calls and one TryLock), so it needs three UnLock
// calls. After only two of them, the other thread is still refused, and the third frees the mutex.
TEST(MutexThread, ReentrantOnOwnerAndExclusiveAgainstOthers) {
    CAWMutexThread m;
    EXPECT_EQ(m.Lock(), AW_OK);
    EXPECT_EQ(m.Lock(), AW_OK);
    EXPECT_EQ(m.TryLock(), AW_OK);
    EXPECT_EQ(TryLockFromOtherThread(m), AW_ERROR_FAILURE);
    m.UnLock();
    m.UnLock();
    EXPECT_EQ(TryLockFromOtherThread(m), AW_ERROR_FAILURE);
    m.UnLock();
    EXPECT_EQ(TryLockFromOtherThread(m), AW_OK);
}

TEST(MutexGuard, ExplicitUnlockIsNotRepeated) {
    CAWMutexThread m;
    {
        // The inner guard's first explicit UnLock releases only its own acquisition. The second
        // finds nothing held by that guard and must return AW_OK without touching the outer
        // guard's hold, which the cross-thread TryLock then confirms.
        CAWMutexGuardT<CAWMutexThread> outer(m);
        {
            CAWMutexGuardT<CAWMutexThread> inner(m);
            EXPECT_EQ(inner.UnLock(), AW_OK);
            EXPECT_EQ(inner.UnLock(), AW_OK);  // not held: nothing happens
        }
        // The outer guard still holds the lock.
        EXPECT_EQ(TryLockFromOtherThread(m), AW_ERROR_FAILURE);
    }
    // Leaving the outer scope runs the outer guard's destructor, which makes the last release, so
    // another thread can now take the lock.
    EXPECT_EQ(TryLockFromOtherThread(m), AW_OK);
}

// This mutex does no locking: TryLock succeeds even while a guard is holding it, and both unlocks
// report AW_OK.
TEST(MutexGuard, NullMutexAlwaysSucceeds) {
    CAWMutexNullSingleThread m;
    CAWMutexGuardT<CAWMutexNullSingleThread> g(m);
    EXPECT_EQ(m.TryLock(), AW_OK);
    EXPECT_EQ(m.UnLock(), AW_OK);
    EXPECT_EQ(g.UnLock(), AW_OK);
}

TEST(MutexThread, ProtectsACounterAcrossThreads) {
    CAWMutexThread m;
    long counter = 0;
    std::vector<std::thread> threads;
    // Four threads each increment 20000 times under a guard made fresh for each increment, so the
    // expected total is 4 × 20000 = 80000. An increment that raced another would be lost and leave
    // a smaller count.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CAWMutexGuardT<CAWMutexThread> g(m);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
}

// The elapsed-time checks treat CAWTimeValue(0, 50000) as 50 ms. The lower bound of 45 allows for
// clock granularity, and the upper bound of 1000 allows for a loaded machine.
TEST(ConditionVariable, TimedWaitTimesOutHoldingTheMutex) {
    CAWMutexThread m;
    CAWConditionVariableThread cv(m);
    EXPECT_EQ(&cv.GetUnderlyingMutex(), &m);
    m.Lock();
    CAWTimeValue fifty(0, 50000);
    auto start = Clock::now();
    EXPECT_EQ(cv.Wait(&fifty), AW_ERROR_TIMEOUT);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 45);
    EXPECT_LT(elapsed, 1000);
    // A Wait that timed out must return with the mutex held again, so another thread's TryLock
    // fails.
    EXPECT_EQ(TryLockFromOtherThread(m), AW_ERROR_FAILURE);

    // A negative limit must time out at once instead of being read as a long wait; 40 ms is the
    // allowance for that.
    CAWTimeValue negative(0, -5000);
    start = Clock::now();
    EXPECT_EQ(cv.Wait(&negative), AW_ERROR_TIMEOUT);
    EXPECT_LT(ElapsedMs(start), 40);
    m.UnLock();
}

// Signal with no thread waiting is not stored, so a later Wait still runs out its short limit.
TEST(ConditionVariable, SignalWithoutWaiterIsLost) {
    CAWMutexThread m;
    CAWConditionVariableThread cv(m);
    EXPECT_EQ(cv.Signal(), AW_OK);
    m.Lock();
    CAWTimeValue wait(0, 30000);
    EXPECT_EQ(cv.Wait(&wait), AW_ERROR_TIMEOUT);
    m.UnLock();
}

TEST(ConditionVariable, SignalWakesAWaiter) {
    CAWMutexThread m;
    CAWConditionVariableThread cv(m);
    // ready is a plain bool that is only read and written while holding m. The waiter loops on it
    // so that a spurious wake-up sends it back to waiting, and the limit turns a missed signal
    // into a time-out instead of a hang.
    bool ready = false;
    std::atomic<bool> entered{false};
    std::atomic<AwResult> rv{AW_ERROR_UNEXPECTED};
    std::thread waiter([&] {
        m.Lock();
        entered = true;
        CAWTimeValue limit(5);
        // Any result other than AW_OK ends the loop, and rv keeps that result for the final check.
        while (!ready) {
            rv = cv.Wait(&limit);
            if (rv != AW_OK) {
                break;
            }
        }
        m.UnLock();
    });
    // The waiter holds the mutex from before it says so until its wait
    // releases it: once the lock below is ours, the waiter is waiting (on a
    // loaded machine it may start only after a fixed sleep has passed).
    while (!entered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Setting ready under the mutex, and signalling before unlocking, means the waiter either sees
    // ready before it waits or is already waiting when Signal arrives.
    m.Lock();
    ready = true;
    EXPECT_EQ(cv.Signal(), AW_OK);
    m.UnLock();
    waiter.join();
    EXPECT_EQ(rv.load(), AW_OK);
}

// Three waiters each take m, count themselves and call Wait. Broadcast must release all of them,
// and each reacquires m in turn before counting itself out.
TEST(ConditionVariable, BroadcastReturnsAfterAllWaitersLeft) {
    CAWMutexThread m;
    CAWConditionVariableThread cv(m);
    std::atomic<int> inWait{0};
    std::atomic<int> left{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            m.Lock();
            ++inWait;
            CAWTimeValue limit(5);
            EXPECT_EQ(cv.Wait(&limit), AW_OK);
            ++left;
            m.UnLock();
        });
    }
    ASSERT_TRUE(WaitFor([&] { return inWait.load() == 3; }));
    // The last waiter has released the mutex inside Wait once inWait reads 3 under it.
    m.Lock();
    m.UnLock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto start = Clock::now();
    // The test expects Broadcast to return well within two seconds, even though each woken waiter
    // must reacquire m.
    EXPECT_EQ(cv.Broadcast(), AW_OK);
    EXPECT_LT(ElapsedMs(start), 2000);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(left.load(), 3);
    EXPECT_EQ(cv.Broadcast(), AW_OK);  // nobody waits
}

// An automatic-reset event starts clear, so the first short Wait times out. One Signal lets
// exactly one Wait through, and the state is then clear again.
TEST(EventThread, AutoResetReleasesOneWaitThenClears) {
    CAWEventThread ev;
    CAWTimeValue shortWait(0, 20000);
    EXPECT_EQ(ev.Wait(&shortWait), AW_ERROR_TIMEOUT);
    ev.Signal();
    EXPECT_EQ(ev.Wait(&shortWait), AW_OK);
    EXPECT_EQ(ev.Wait(&shortWait), AW_ERROR_TIMEOUT);
}

TEST(EventThread, ManualResetStaysSet) {
    // Built with (true, true), the event is expected to be set already and to stay set, so two
    // zero-length waits both succeed.
    CAWEventThread ev(true, true);
    CAWTimeValue zero;
    EXPECT_EQ(ev.Wait(&zero), AW_OK);
    EXPECT_EQ(ev.Wait(&zero), AW_OK);
}

// Pulse must release only the threads waiting at that moment and leave the event clear. That is
// all three threads for a manual-reset event and one for an automatic one, whose other two waiters
// run out their limit and count as timedOut.
TEST(EventThread, PulseReleasesOnlyCurrentWaiters) {
    for (bool manual : {true, false}) {
        CAWEventThread ev(manual, false);
        std::atomic<int> released{0};
        std::atomic<int> timedOut{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                CAWTimeValue limit(1);
                if (ev.Wait(&limit) == AW_OK) {
                    ++released;
                } else {
                    ++timedOut;
                }
            });
        }
        // Give the three threads ample time to be waiting before the pulse.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(ev.Pulse(), AW_OK);
        for (auto& t : waiters) {
            t.join();
        }
        EXPECT_EQ(released.load(), manual ? 3 : 1) << "manual=" << manual;
        // The pulse left the event clear.
        CAWTimeValue zero;
        EXPECT_EQ(ev.Wait(&zero), AW_ERROR_TIMEOUT);
    }
}

// Two threads hand the turn back and forth through two automatic-reset events; a
// signal lost between a waiter's look at the state and its sleep shows as a time-out.
// Then a signal racing a waiter's time-out: either the waiter takes it or the event is
// left set, never neither.
TEST(EventThread, SignalsAreNeitherLostNorDoubled) {
    // The loop runs kTurns round trips. This thread signals ping and waits on pong while the other
    // thread does the reverse, so each event is set at most once before it is consumed.
    CAWEventThread ping;
    CAWEventThread pong;
    const int kTurns = 20000;
    std::atomic<int> failures{0};
    std::thread other([&] {
        CAWTimeValue limit(10);
        for (int i = 0; i < kTurns; ++i) {
            // On a failure the other thread stops at once, and the main loop sees failures and
            // stops as well, so neither side sits through the remaining turns.
            if (ping.Wait(&limit) != AW_OK) {
                ++failures;
                return;
            }
            pong.Signal();
        }
    });
    CAWTimeValue limit(10);
    for (int i = 0; i < kTurns && failures == 0; ++i) {
        ping.Signal();
        if (pong.Wait(&limit) != AW_OK) {
            ++failures;
        }
    }
    other.join();
    EXPECT_EQ(failures.load(), 0);
    CAWTimeValue zero;
    // After matched signals and waits, neither event may be left set; a doubled signal would leave
    // one of them set.
    EXPECT_EQ(ping.Wait(&zero), AW_ERROR_TIMEOUT);
    EXPECT_EQ(pong.Wait(&zero), AW_ERROR_TIMEOUT);

    // lost counts rounds in which both or neither of the waiter and the zero-length check took the
    // signal. taken counts rounds the waiter won, which must happen at least once for the race to
    // have been tried.
    int lost = 0;
    int taken = 0;
    for (int i = 0; i < 300; ++i) {
        CAWEventThread ev;
        AwResult waited = AW_ERROR_FAILURE;
        std::thread waiter([&] {
            CAWTimeValue tiny(0, 1000);
            waited = ev.Wait(&tiny);
        });
        // One round in three signals at once. The rest signal after 900 to 1099 microseconds,
        // close to the waiter's own short limit, so the signal falls on either side of its
        // time-out.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 0 : 900 + i % 200));
        ev.Signal();
        waiter.join();
        // A zero-length Wait reports whether the signal is still pending, and it also consumes it.
        const AwResult left = ev.Wait(&zero);
        taken += waited == AW_OK;
        // Exactly one of the two took the signal.
        lost += (waited == AW_OK) == (left == AW_OK);
    }
    EXPECT_EQ(lost, 0);
    EXPECT_GT(taken, 0);
}

// CAWSemaphore(2, nullptr, 3) starts with two units and, as the refused UnLock shows, has a
// maximum of three. Two Locks drain it, the limited Lock(20) times out, PostN(3) fills it to the
// maximum, and one more post is refused.
TEST(Semaphore, CountsAndTimesOut) {
    CAWSemaphore sem(2, nullptr, 3);
    EXPECT_EQ(sem.Lock(), AW_OK);
    EXPECT_EQ(sem.Lock(), AW_OK);
    EXPECT_EQ(sem.Lock(20), AW_ERROR_TIMEOUT);
    EXPECT_EQ(sem.PostN(3), AW_OK);
    EXPECT_EQ(sem.UnLock(), AW_ERROR_FAILURE);  // past the maximum of 3
    // Lock(0) takes a unit without waiting, and it succeeds three times on the full semaphore.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sem.Lock(0), AW_OK);
    }
    // The semaphore is empty now, so the blocking Lock below can return only after the poster's
    // UnLock about 20 ms later.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sem.UnLock();
    });
    EXPECT_EQ(sem.Lock(), AW_OK);
    poster.join();
}

TEST(ErrnoGuard, RestoresErrno) {
    errno = EAGAIN;
    {
        // Destruction runs in reverse order, the copy first and g last, so whatever the copy
        // restores, g's restore decides the final value. The test expects the value that was in
        // place when g was built.
        CAWErrnoGuard g;
        errno = ENOENT;
        CAWErrnoGuard copy(g);
    }
    EXPECT_EQ(errno, EAGAIN);
}

// The id must be the same on repeated calls in one thread, non-zero, and different on another
// thread. CAWEnsureSingleThread records the id of the thread that constructs it, can be set to any
// id, and can be reset to the caller's id.
TEST(ThreadId, DiffersBetweenThreadsAndIsStable) {
    unsigned long mine = AWGetThreadSelfId();
    EXPECT_EQ(mine, AWGetThreadSelfId());
    unsigned long other = 0;
    std::thread t([&] { other = AWGetThreadSelfId(); });
    t.join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    CAWEnsureSingleThread est;
    EXPECT_EQ(est.GetThreadId(), mine);
    est.Reset2ThreadId(42);
    EXPECT_EQ(est.GetThreadId(), 42u);
    est.Reset2CurrentThreadId();
    EXPECT_EQ(est.GetThreadId(), mine);
}

}  // namespace
