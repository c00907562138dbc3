// Events and event queues: work handed to the thread that owns a queue, posted (return at
// once) or sent (block until it has run).
#pragma once

#include <atomic>
#include <deque>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWTimeValue.h"

// A unit of work.  OnEventFire runs on the thread that owns the queue; OnDestorySelf then
// disposes of the event.  A queue disposes of every event it is given exactly once, also
// when it refuses or discards it unrun.
class AW_OS_EXPORT IAWEvent {
public:
    virtual long OnEventFire() = 0;
    // Deletes the event; static or reused events override it to do nothing.
    virtual void OnDestorySelf();

protected:
    virtual ~IAWEvent() = default;
};

class AW_OS_EXPORT IAWEventQueue {
public:
    // Every caller passes EPRIORITY_NORMAL; the order of events never depends on it.
    enum EPriority {
        EPRIORITY_HIGH = 0,
        EPRIORITY_NORMAL = 1,
        EPRIORITY_LOW = 2,
    };

    // Queues the event in strict arrival order and returns at once: 0, 10008 for a null
    // event, 10002 when the queue is stopped (the event is disposed of).
    virtual AwResult PostEvent(IAWEvent* aEvent, EPriority aPri = EPRIORITY_NORMAL) = 0;
    // Runs the event on the owner thread and returns its result: at once when called on
    // the owner thread, else after blocking until it has run.  10009 when the event was
    // disposed of unrun (the queue discarded it or closed).
    virtual AwResult SendEvent(IAWEvent* aEvent) = 0;
    virtual unsigned long GetPendingEventsCount() = 0;

protected:
    virtual ~IAWEventQueue() = default;
};

// The list-based queue.  It has no lock of its own: a queue that more than one thread
// touches is one of the two locked forms below.
class AW_OS_EXPORT CAWEventQueueBase : public IAWEventQueue {
public:
    typedef std::deque<IAWEvent*> EventsType;

    CAWEventQueueBase();
    ~CAWEventQueueBase() override;

    AwResult PostEvent(IAWEvent* aEvent, EPriority aPri = EPRIORITY_NORMAL) override;
    AwResult SendEvent(IAWEvent* aEvent) override;
    unsigned long GetPendingEventsCount() override;

    // Fires and disposes of every non-null event of the list, in order; the list itself is
    // not changed.  0.
    static AwResult ProcessEvents(const EventsType& aEvents);
    // 10008 for null; else fires and disposes of the event; 0.
    static AwResult ProcessOneEvent(IAWEvent* aEvent);

    // Disposes of every queued event unrun and empties the queue.
    virtual void DestoryPendingEvents();

    // From now on posts and sends are refused (10002) and their events disposed of.
    void Stop() { m_bIsStopped.store(1, std::memory_order_release); }
    bool IsStopped() const { return m_bIsStopped.load(std::memory_order_acquire) != 0; }

    void Reset2CurrentThreadId() { m_Tid.store(AWGetThreadSelfId(), std::memory_order_release); }
    unsigned long GetOwnerThreadId() const { return m_Tid.load(std::memory_order_acquire); }
    bool IsOwnerThread() const { return GetOwnerThreadId() == AWGetThreadSelfId(); }

    static const CAWTimeValue s_tvReportInterval;

    CAWEventQueueBase(const CAWEventQueueBase&) = delete;
    CAWEventQueueBase& operator=(const CAWEventQueueBase&) = delete;

protected:
    // 10011 when empty; else the oldest event and, when asked, the count left.
    AwResult PopOnePendingEvent(IAWEvent*& aEvent, unsigned long* aRemain = nullptr);
    // 10011 when empty; else moves at most aMaxCount of the oldest events to the end of
    // aEvents and, when asked, stores the count left.
    AwResult PopPendingEvents(EventsType& aEvents, unsigned long aMaxCount = 0xFFFFFFFFul,
                              unsigned long* aRemain = nullptr);

    // Appends without disposing of a refused event: 0, 10008 null, 10002 stopped, 10010
    // when kMaxPendingEvents are already waiting.  The locked forms call it under their
    // mutex and dispose of a refused event outside it.
    AwResult PostEvent_i(IAWEvent* aEvent);
    // Takes every queued event into aEvents (which must be empty).
    void TakeAllEvents_i(EventsType& aEvents);
    // Disposes of a refused event and maps the refusal to its result.
    static AwResult DisposeRefused(IAWEvent* aEvent, AwResult aResult);

public:
    // A queue whose owner has stopped draining it must not grow without end: past this
    // many waiting events a post is refused (and the event disposed of).
    static constexpr unsigned long kMaxPendingEvents = 1ul << 20;

protected:
    EventsType m_Events;
    // Set by the first refusal at the bound, cleared by the next accepted post, so that
    // a full queue is traced once per episode rather than once per refused event.
    std::atomic<bool> m_bFullReported{false};
    // Kept equal to the list's length; atomic so that GetPendingEventsCount may be read
    // from any thread without the lock.
    std::atomic<unsigned long> m_dwSize;
    std::atomic<unsigned long> m_Tid;
    std::atomic<int> m_bIsStopped;
};

// The queue of reactor and heartbeat threads: every operation under one mutex.
class AW_OS_EXPORT CAWEventQueueUsingMutex : public CAWEventQueueBase {
public:
    CAWEventQueueUsingMutex() = default;
    ~CAWEventQueueUsingMutex() override;

    AwResult PostEvent(IAWEvent* aEvent, EPriority aPri = EPRIORITY_NORMAL) override;
    // Posts and reports how many events were queued before, so that a reactor wakes its
    // thread only when the queue was empty.
    AwResult PostEventWithOldSize(IAWEvent* aEvent, EPriority aPri, unsigned long* aOldSize);

    AwResult PopOnePendingEventWithoutWait(IAWEvent*& aEvent, unsigned long* aRemain = nullptr);
    AwResult PopPendingEventsWithoutWait(EventsType& aEvents,
                                         unsigned long aMaxCount = 0xFFFFFFFFul,
                                         unsigned long* aRemain = nullptr);
    void DestoryPendingEvents() override;

    CAWMutexThread& GetMutex() { return m_Mutex; }

protected:
    CAWMutexThread m_Mutex;
};

// The queue of task threads: posts signal a condition variable on which the owner waits.
class AW_OS_EXPORT CAWEventQueueUsingConditionVariable : public CAWEventQueueBase {
public:
    CAWEventQueueUsingConditionVariable();
    ~CAWEventQueueUsingConditionVariable() override;

    AwResult PostEvent(IAWEvent* aEvent, EPriority aPri = EPRIORITY_NORMAL) override;
    // Under the mutex: when nothing is queued, waits for at most aWait (null: no limit),
    // then takes at most aMaxCount events.  10011 when the wait ended with nothing queued.
    AwResult PopOrWaitPendingEvents(EventsType& aEvents, const CAWTimeValue* aWait = nullptr,
                                    unsigned long aMaxCount = 0xFFFFFFFFul);
    void DestoryPendingEvents() override;

    CAWMutexThread& GetMutex() { return m_Mutex; }
    CAWConditionVariableThread& GetConditionVariable() { return m_Condition; }

protected:
    CAWMutexThread m_Mutex;
    CAWConditionVariableThread m_Condition;
};

// Carries a sent event across threads.  The sender and the queue each hold a share of the
// wrapper; whichever lets go last deletes it, so the sender never touches a queue again
// after it has been released, and a queue that discards the wrapper unrun releases the
// sender with 10009.
class AW_OS_EXPORT CAWEventSynchronous : public IAWEvent {
public:
    CAWEventSynchronous(IAWEvent* aEventPost, CAWEventQueueBase* aEventQueue);

    long OnEventFire() override;
    // Disposes of the carried event, releases the sender and drops the queue's share.
    void OnDestorySelf() override;
    // Called by the sender: waits until the wrapper has been disposed of by the queue,
    // drops the sender's share and returns the event's result (10009 when it never ran).
    AwResult WaitResultAndDeleteThis();

protected:
    ~CAWEventSynchronous() override;

private:
    void ReleaseShare();

    IAWEvent* m_pEventPost;
    long m_Result;
    CAWEventQueueBase* m_pEventQueue;
    int m_bDisposed;
    CAWEventThread m_SendEventDone;
    std::atomic<int> m_nShares;
};
