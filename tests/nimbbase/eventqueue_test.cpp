/*
 * Tests the event queues and the round trip of an event through them. A post appends the event to
 * a pending list. A pop moves the oldest events into an EventsType list. ProcessEvents then fires
 * each one and has it dispose of itself. CountedEvent records every fire and disposal in a shared
 * Tally and can append its one-letter name to a log string, so run order and once-only disposal
 * become plain string and count checks. SendEvent is exercised on the owner thread set by
 * Reset2CurrentThreadId and from other threads against an OwnerThread loop. Those tests require
 * every sender to return and every event to be disposed of exactly once, even when the queue is
 * stopped, drained or destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWEventQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts how often each event was fired and disposed of.
struct Tally {
    // Atomic because events fire on an owner thread while the test thread reads the counts.
    std::atomic<int> fired{0};
    std::atomic<int> disposed{0};
};

// Returns a fixed result from OnEventFire, so tests can check that SendEvent hands back exactly
// what the event returned, and logs its name only when given a log.
class CountedEvent : public IAWEvent {
public:
    CountedEvent(Tally* aTally, long aResult = AW_OK, std::string* aLog = nullptr, char aName = '?')
        : m_pTally(aTally), m_lResult(aResult), m_pLog(aLog), m_cName(aName) {}
    long OnEventFire() override {
        ++m_pTally->fired;
        if (m_pLog != nullptr) {
            m_pLog->push_back(m_cName);
        }
        return m_lResult;
    }
    // The counter is bumped before delete this, while the object is still valid; nothing may touch
    // the event after this call.
    void OnDestorySelf() override {
        ++m_pTally->disposed;
        delete this;
    }

private:
    // Not owned; the Tally must outlive every event that points to it, which is why each test
    // declares it before its queue.
    Tally* m_pTally;
    long m_lResult;
    std::string* m_pLog;
    char m_cName;
};

// Exposes the protected pops of the base queue.
class TestQueue : public CAWEventQueueBase {
public:
    using CAWEventQueueBase::PopOnePendingEvent;
    using CAWEventQueueBase::PopPendingEvents;
};

// Runs a condition-variable queue on a thread of its own, like a task thread.
class OwnerThread {
public:
    // started lives on this constructor's stack; the thread writes it once and never touches it
    // again, so spinning until it is set keeps that reference from outliving the frame and ensures
    // the queue's owner is set before the constructor returns.
    explicit OwnerThread(CAWEventQueueUsingConditionVariable& aQueue) : m_Queue(aQueue) {
        std::atomic<bool> started{false};
        m_Thread = std::thread([this, &started] {
            m_Queue.Reset2CurrentThreadId();
            started = true;
            // A bounded wait, so the loop wakes to recheck m_bStop even when no event arrives;
            // Join relies on this to end an idle loop.
            CAWTimeValue wait(0, 20000);
            while (!m_bStop) {
                CAWEventQueueBase::EventsType events;
                // Only AW_OK hands over events; after a time-out the loop just checks m_bStop
                // again.
                if (m_Queue.PopOrWaitPendingEvents(events, &wait) == AW_OK) {
                    CAWEventQueueBase::ProcessEvents(events);
                }
            }
        });
        while (!started) {
            std::this_thread::yield();
        }
    }
    // Stopping only ends the loop; events posted after its last pop stay in the queue for its own
    // destructor or a later drain.
    ~OwnerThread() { Join(); }
    void Join() {
        m_bStop = true;
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }

private:
    // A reference, so the queue must outlive this object; tests destroy the OwnerThread before its
    // queue.
    CAWEventQueueUsingConditionVariable& m_Queue;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

// The priority argument does not reorder: LOW A, HIGH B and default C come out as "ABC", in
// arrival order.
TEST(EventQueue, RunsInArrivalOrderWhateverThePriority) {
    Tally tally;
    std::string log;
    TestQueue q;
    EXPECT_EQ(q.PostEvent(new CountedEvent(&tally, 0, &log, 'A'), IAWEventQueue::EPRIORITY_LOW),
              AW_OK);
    EXPECT_EQ(q.PostEvent(new CountedEvent(&tally, 0, &log, 'B'), IAWEventQueue::EPRIORITY_HIGH),
              AW_OK);
    EXPECT_EQ(q.PostEvent(new CountedEvent(&tally, 0, &log, 'C')), AW_OK);
    EXPECT_EQ(q.GetPendingEventsCount(), 3u);
    CAWEventQueueBase::EventsType events;
    // remain starts at 99 so the test sees that the pop really writes the count left behind, here
    // 0 after taking all 3.
    unsigned long remain = 99;
    ASSERT_EQ(q.PopPendingEvents(events, 0xFFFFFFFFul, &remain), AW_OK);
    EXPECT_EQ(remain, 0u);
    EXPECT_EQ(q.GetPendingEventsCount(), 0u);
    // ProcessEvents fires each event and then disposes of it, so fired and disposed both reach 3.
    EXPECT_EQ(CAWEventQueueBase::ProcessEvents(events), AW_OK);
    EXPECT_EQ(log, "ABC");
    EXPECT_EQ(tally.fired, 3);
    EXPECT_EQ(tally.disposed, 3);
}

TEST(EventQueue, SendOnOwnerThreadRunsAheadOfQueuedEvents) {
    Tally tally;
    std::string log;
    CAWEventQueueUsingMutex q;
    // This thread becomes the owner, which makes the SendEvent below run inline instead of
    // waiting.
    q.Reset2CurrentThreadId();
    q.PostEvent(new CountedEvent(&tally, 0, &log, 'A'));
    q.PostEvent(new CountedEvent(&tally, 0, &log, 'B'));
    // The send runs S at once and returns S's own result, ahead of the queued A and B, so the
    // later pop and process extend the log to "SAB".
    EXPECT_EQ(q.SendEvent(new CountedEvent(&tally, AW_ERROR_FOUND, &log, 'S')), AW_ERROR_FOUND);
    EXPECT_EQ(log, "S");
    CAWEventQueueBase::EventsType events;
    ASSERT_EQ(q.PopPendingEventsWithoutWait(events), AW_OK);
    CAWEventQueueBase::ProcessEvents(events);
    EXPECT_EQ(log, "SAB");
    EXPECT_EQ(tally.disposed, 3);
}

TEST(EventQueue, PopsTakeTheOldestAndReportTheRest) {
    struct Case {
        unsigned long max, moved, remaining;
    };
    // Each case is {max, moved, remaining} over five queued events: max 2 takes a and b and leaves
    // 3, max 5 and max 9 take all five, and max 0 takes none, still returns AW_OK and leaves 5.
    const Case cases[] = {{2, 2, 3}, {5, 5, 0}, {9, 5, 0}, {0, 0, 5}};
    for (const Case& c : cases) {
        Tally tally;
        std::string log;
        TestQueue q;
        for (char n : std::string("abcde")) {
            q.PostEvent(new CountedEvent(&tally, 0, &log, n));
        }
        CAWEventQueueBase::EventsType events;
        unsigned long remain = 99;
        ASSERT_EQ(q.PopPendingEvents(events, c.max, &remain), AW_OK);
        EXPECT_EQ(events.size(), c.moved) << "max " << c.max;
        EXPECT_EQ(remain, c.remaining) << "max " << c.max;
        EXPECT_EQ(q.GetPendingEventsCount(), c.remaining);
        CAWEventQueueBase::ProcessEvents(events);
        // The events moved are the oldest ones, so the log is the matching prefix of "abcde".
        EXPECT_EQ(log, std::string("abcde").substr(0, c.moved));
        // The rest goes with the queue, unrun.
    }
    TestQueue empty;
    CAWEventQueueBase::EventsType events;
    IAWEvent* one = nullptr;
    // An empty queue answers AW_ERROR_NOT_FOUND to both pops, and a null remain pointer is
    // accepted.
    EXPECT_EQ(empty.PopPendingEvents(events, 5, nullptr), AW_ERROR_NOT_FOUND);
    EXPECT_EQ(empty.PopOnePendingEvent(one, nullptr), AW_ERROR_NOT_FOUND);
}

TEST(EventQueue, PopOneAndOldSize) {
    Tally tally;
    std::string log;
    CAWEventQueueUsingMutex q;
    unsigned long old = 99;
    EXPECT_EQ(q.PostEventWithOldSize(new CountedEvent(&tally, 0, &log, 'a'),
                                     IAWEventQueue::EPRIORITY_NORMAL, &old),
              AW_OK);
    // The count reported is the one before this post: 0 for a; after a and b it is 2 for c.
    EXPECT_EQ(old, 0u);
    q.PostEvent(new CountedEvent(&tally, 0, &log, 'b'));
    EXPECT_EQ(q.PostEventWithOldSize(new CountedEvent(&tally, 0, &log, 'c'),
                                     IAWEventQueue::EPRIORITY_NORMAL, &old),
              AW_OK);
    EXPECT_EQ(old, 2u);
    IAWEvent* ev = nullptr;
    unsigned long remain = 99;
    ASSERT_EQ(q.PopOnePendingEventWithoutWait(ev, &remain), AW_OK);
    // Taking a from three leaves 2.
    EXPECT_EQ(remain, 2u);
    EXPECT_EQ(CAWEventQueueBase::ProcessOneEvent(ev), AW_OK);
    EXPECT_EQ(log, "a");
    // A null event is refused rather than fired.
    EXPECT_EQ(CAWEventQueueBase::ProcessOneEvent(nullptr), AW_ERROR_INVALID_ARG);
}

TEST(EventQueue, NullEventsAreRefused) {
    CAWEventQueueUsingConditionVariable q;
    // Null is refused before anything is queued, so the count stays 0.
    EXPECT_EQ(q.PostEvent(nullptr), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(q.SendEvent(nullptr), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(q.GetPendingEventsCount(), 0u);
}

TEST(EventQueue, StoppedQueueDisposesOfRefusedEventsOnce) {
    Tally tally;
    CAWEventQueueUsingMutex mq;
    CAWEventQueueUsingConditionVariable cq;
    TestQueue bq;
    IAWEventQueue* queues[] = {&mq, &cq, &bq};
    mq.Stop();
    cq.Stop();
    bq.Stop();
    // Every queue kind, once stopped, refuses with AW_ERROR_NOT_INITIALIZED but still disposes of
    // the refused event.
    for (IAWEventQueue* q : queues) {
        EXPECT_EQ(q->PostEvent(new CountedEvent(&tally)), AW_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(q->SendEvent(new CountedEvent(&tally)), AW_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(q->GetPendingEventsCount(), 0u);
    }
    unsigned long old = 0;
    EXPECT_EQ(
        mq.PostEventWithOldSize(new CountedEvent(&tally), IAWEventQueue::EPRIORITY_NORMAL, &old),
        AW_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(tally.fired, 0);
    // Three queues times a post and a send is 6, plus the PostEventWithOldSize is 7 disposals,
    // none of them fired.
    EXPECT_EQ(tally.disposed, 7);
}

// A queue nobody drains stops growing at its bound: the refused post reports
// 10010 and disposes of its event, and the queue accepts again once drained.
TEST(EventQueue, FullQueueRefusesAndDisposesUntilDrained) {
    Tally tally;
    CAWEventQueueUsingMutex q;
    for (unsigned long i = 0; i < CAWEventQueueBase::kMaxPendingEvents; ++i) {
        ASSERT_EQ(q.PostEvent(new CountedEvent(&tally)), AW_OK);
    }
    // Both the post and the send are refused once the bound is reached.
    EXPECT_EQ(q.PostEvent(new CountedEvent(&tally)), AW_ERROR_WOULD_BLOCK);
    EXPECT_EQ(q.SendEvent(new CountedEvent(&tally)), AW_ERROR_WOULD_BLOCK);
    // Only the two refused events are disposed of; the queued ones stay unrun.
    EXPECT_EQ(tally.disposed, 2);
    EXPECT_EQ(q.GetPendingEventsCount(), CAWEventQueueBase::kMaxPendingEvents);

    CAWEventQueueBase::EventsType events;
    // Popping one frees one slot, so the next post is accepted and exactly one event has fired.
    ASSERT_EQ(q.PopPendingEventsWithoutWait(events, 1), AW_OK);
    CAWEventQueueBase::ProcessEvents(events);
    EXPECT_EQ(q.PostEvent(new CountedEvent(&tally)), AW_OK);
    EXPECT_EQ(tally.fired, 1);
}

TEST(EventQueue, DestroyingAQueueDisposesOfQueuedEventsUnrun) {
    Tally tally;
    {
        CAWEventQueueUsingConditionVariable q;
        q.PostEvent(new CountedEvent(&tally));
        q.PostEvent(new CountedEvent(&tally));
    }
    {
        CAWEventQueueUsingMutex q;
        q.PostEvent(new CountedEvent(&tally));
    }
    EXPECT_EQ(tally.fired, 0);
    // Two events from the first queue and one from the second are disposed of when their queues go
    // out of scope, none fired.
    EXPECT_EQ(tally.disposed, 3);
}

TEST(EventQueue, WaitForEventsTimesOutWhenNothingArrives) {
    CAWEventQueueUsingConditionVariable q;
    CAWEventQueueBase::EventsType events;
    CAWTimeValue wait(0, 30000);
    auto start = Clock::now();
    EXPECT_EQ(q.PopOrWaitPendingEvents(events, &wait), AW_ERROR_NOT_FOUND);
    // Only a lower bound is checked, so a late wake-up never fails the test.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(25));
    EXPECT_TRUE(events.empty());
}

TEST(SendEvent, FromAnotherThreadReturnsTheEventsResult) {
    Tally tally;
    CAWEventQueueUsingConditionVariable q;
    OwnerThread owner(q);
    const long results[] = {AW_OK, AW_ERROR_NOT_FOUND, AW_ERROR_FAILURE};
    for (long r : results) {
        // From a non-owner thread the send blocks until the owner has run the event, then returns
        // that event's result unchanged, for success and errors alike.
        EXPECT_EQ(q.SendEvent(new CountedEvent(&tally, r)), r);
    }
    EXPECT_EQ(tally.fired, 3);
    // The event is disposed of before its sender is released.
    EXPECT_EQ(tally.disposed, 3);
}

TEST(SendEvent, QueuedBehindEarlierPosts) {
    Tally tally;
    std::string log;
    CAWEventQueueUsingConditionVariable q;
    q.PostEvent(new CountedEvent(&tally, 0, &log, 'a'));
    q.PostEvent(new CountedEvent(&tally, 0, &log, 'b'));
    OwnerThread owner(q);
    // The send queues behind a and b, which were posted before the owner started, so the log reads
    // "abs"; the log is written on the owner thread and read only after the send returns.
    EXPECT_EQ(q.SendEvent(new CountedEvent(&tally, 0, &log, 's')), AW_OK);
    EXPECT_EQ(log, "abs");
}

TEST(SendEvent, WrapperWithoutEventAnswersNullPointer) {
    CAWEventQueueUsingConditionVariable q;
    auto* sync = new CAWEventSynchronous(nullptr, &q);
    // With no wrapped event, firing answers AW_ERROR_NULL_POINTER.
    EXPECT_EQ(sync->OnEventFire(), AW_ERROR_NULL_POINTER);
    // The calls follow the queue's order: fire, dispose, then the sender collects the stored
    // result; sync is not used after the last call.
    sync->OnDestorySelf();
    EXPECT_EQ(sync->WaitResultAndDeleteThis(), AW_ERROR_NULL_POINTER);
}

// A sender whose event is discarded unrun, or whose queue is destroyed, is released with
// 10009 instead of blocking for ever; the event is disposed of once and never fired.
TEST(SendEvent, DiscardedOrClosedQueueReleasesTheSender) {
    enum How { kDiscard, kDestroy, kStopAndDiscard };
    for (How how : {kDiscard, kDestroy, kStopAndDiscard}) {
        Tally tally;
        auto q = std::make_unique<CAWEventQueueUsingMutex>();
        q->Reset2CurrentThreadId();  // the owner is this thread, which never runs it
        // Starts at -1 so a sender that never got an answer is told apart from any result.
        std::atomic<AwResult> result{-1};
        std::thread sender([&] { result = q->SendEvent(new CountedEvent(&tally)); });
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // Waits, for at most 5 seconds, until the sender's event is actually queued, so the
        // discard or destroy acts on it rather than racing ahead of it.
        while (q->GetPendingEventsCount() == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(q->GetPendingEventsCount(), 1u);
        switch (how) {
            case kDiscard:
                q->DestoryPendingEvents();
                break;
            case kDestroy:
                q.reset();
                break;
            case kStopAndDiscard:
                q->Stop();
                q->DestoryPendingEvents();
                break;
        }
        sender.join();
        // In each of the three cases the blocked sender returns AW_ERROR_NOT_AVAILABLE.
        EXPECT_EQ(result.load(), AW_ERROR_NOT_AVAILABLE) << "case " << how;
        EXPECT_EQ(tally.fired, 0);
        EXPECT_EQ(tally.disposed, 1);
    }
}

// Many senders against one owner that is torn down half-way: every sender comes back,
// with the event's result or 10009, and every event is disposed of exactly once.
TEST(SendEvent, ConcurrentSendersAllReturnWhenTheOwnerStops) {
    Tally tally;
    auto q = std::make_unique<CAWEventQueueUsingConditionVariable>();
    auto owner = std::make_unique<OwnerThread>(*q);
    // Three outcomes: the event ran, it was dropped while its sender waited, or the stopped queue
    // refused it outright.
    std::atomic<int> ok{0}, unavailable{0}, refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                AwResult rv = q->SendEvent(new CountedEvent(&tally));
                if (rv == AW_OK) {
                    ++ok;
                } else if (rv == AW_ERROR_NOT_AVAILABLE) {
                    ++unavailable;
                } else if (rv == AW_ERROR_NOT_INITIALIZED) {
                    ++refused;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The order matters: Stop makes new sends be refused, Join ensures nothing more fires, and
    // only then does the discard release the senders still waiting on queued events.
    q->Stop();
    owner->Join();
    q->DestoryPendingEvents();
    for (auto& t : senders) {
        t.join();
    }
    // 4 senders times 200 sends is 800; the sum shows that every send returned with one of the
    // three codes.
    EXPECT_EQ(ok + unavailable + refused, 800);
    // CountedEvent returns AW_OK by default, so only events that actually ran count as ok.
    EXPECT_EQ(tally.fired.load(), ok.load());
    EXPECT_EQ(tally.disposed, 800);
    // The owner holds a reference to the queue, so it goes first.
    owner.reset();
    q.reset();
}

// The owner waits without a time-out, so a lost wake-up would stall the round trips; the
// test bounds its own wait and then releases the owner with one more post.
TEST(SendEvent, NoWakeUpIsLostWithoutATimeLimit) {
    Tally tally;
    CAWEventQueueUsingConditionVariable q;
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        q.Reset2CurrentThreadId();
        while (!stop) {
            CAWEventQueueBase::EventsType events;
            // A null wait means no time-out, so the owner wakes only when something is posted.
            if (q.PopOrWaitPendingEvents(events, nullptr) == AW_OK) {
                CAWEventQueueBase::ProcessEvents(events);
            }
        }
    });
    const int kSenders = 3, kRounds = 3000;
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Sends and posts alternate, so each round trip's wake-up races with a post from
                // another sender.
                q.SendEvent(new CountedEvent(&tally));
                q.PostEvent(new CountedEvent(&tally));
            }
            ++done;
        });
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (done < kSenders && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done.load(), kSenders);
    // Wake the owner (and any stalled sender) so that the threads can be joined.
    while (done < kSenders) {
        q.PostEvent(new CountedEvent(&tally));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : senders) {
        t.join();
    }
    stop = true;
    // Sets stop first, then posts, so the owner wakes from its untimed wait and sees the flag.
    q.PostEvent(new CountedEvent(&tally));
    owner.join();
    EXPECT_EQ(tally.disposed, tally.fired + static_cast<int>(q.GetPendingEventsCount()));
}

// Producer p's events carry (p, sequence); the owner checks per-producer order.
class SeqEvent : public IAWEvent {
public:
    SeqEvent(int aProducer, int aSeq, std::vector<int>* aNext, std::atomic<int>* aFired,
             std::atomic<int>* aDisposed, std::atomic<int>* aOutOfOrder)
        : m_nProducer(aProducer),
          m_nSeq(aSeq),
          m_pNext(aNext),
          m_pFired(aFired),
          m_pDisposed(aDisposed),
          m_pOutOfOrder(aOutOfOrder) {}
    // Each producer's expected next sequence number lives in a vector touched only on the owner
    // thread. For example, if producer 2's event 1 arrived while next was still 0, the mismatch
    // counts as one out-of-order event.
    long OnEventFire() override {
        int& next = (*m_pNext)[m_nProducer];
        if (next != m_nSeq) {
            ++*m_pOutOfOrder;
        }
        // Resynchronises on the event just seen, so one displaced event is counted without every
        // later one also counting.
        next = m_nSeq + 1;
        ++*m_pFired;
        return AW_OK;
    }
    void OnDestorySelf() override {
        ++*m_pDisposed;
        delete this;
    }

private:
    int m_nProducer, m_nSeq;
    std::vector<int>* m_pNext;
    std::atomic<int>*m_pFired, *m_pDisposed, *m_pOutOfOrder;
};

TEST(EventQueueThreads, FourProducersEveryEventOnceInProducerOrder) {
    // 4 producers times 100000 events is 400000 events through one queue.
    const int kProducers = 4, kPerProducer = 100000;
    CAWEventQueueUsingConditionVariable q;
    std::vector<int> next(kProducers, 0);  // touched only on the owner thread
    std::atomic<int> fired{0}, disposed{0}, outOfOrder{0}, postFailures{0};
    {
        OwnerThread owner(q);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; ++i) {
                    if (q.PostEvent(new SeqEvent(p, i, &next, &fired, &disposed, &outOfOrder)) !=
                        AW_OK) {
                        ++postFailures;
                    }
                }
            });
        }
        for (auto& t : producers) {
            t.join();
        }
        auto deadline = Clock::now() + std::chrono::seconds(60);
        // Waits, for at most 60 seconds, until every event has fired before the owner is
        // destroyed, because stopping the owner leaves unpopped events behind.
        while (fired < kProducers * kPerProducer && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(postFailures, 0);
    EXPECT_EQ(fired, kProducers * kPerProducer);
    EXPECT_EQ(disposed, kProducers * kPerProducer);
    EXPECT_EQ(outOfOrder, 0);
    for (int p = 0; p < kProducers; ++p) {
        // Each producer's counter ends at 100000, showing that its last event was the last one
        // seen.
        EXPECT_EQ(next[p], kPerProducer);
    }
}

}  // namespace
