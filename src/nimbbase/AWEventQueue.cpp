/*
 * Implements the unlocked list queue, its mutex-locked and condition-variable forms, and the
 * wrapper that carries a sent event across threads. Events are pointers in a deque: a post appends
 * one under a bound, and the owner thread pops them and runs ProcessEvents, which fires each event
 * and then disposes of it. A refused event is disposed of at once by DisposeRefused, so every
 * event handed to a queue is disposed of exactly once. When a thread other than the owner sends an
 * event, the event is wrapped in a CAWEventSynchronous. The sender and the queue each hold one
 * share of that wrapper, and the sender blocks until the queue has disposed of it.
 */
#include "nimbbase/AWEventQueue.h"

#include <iterator>

#include "nimbbase/AWTrace.h"

// The default assumes the event was created with new. The DNS manager, posted again and again,
// overrides this to do nothing.
void IAWEvent::OnDestorySelf() {
    delete this;
}

// ---------------------------------------------------------------------------------------

const CAWTimeValue CAWEventQueueBase::s_tvReportInterval(0, 100000);

// The owner id stays 0 until Reset2CurrentThreadId runs on the owner thread, and IsOwnerThread
// compares against it.
CAWEventQueueBase::CAWEventQueueBase() : m_dwSize(0), m_Tid(0), m_bIsStopped(0) {}

// The qualified call names this class's form. The locked forms' destructors have already drained
// the queue under their own lock.
CAWEventQueueBase::~CAWEventQueueBase() {
    CAWEventQueueBase::DestoryPendingEvents();
}

AwResult CAWEventQueueBase::DisposeRefused(IAWEvent* aEvent, AwResult aResult) {
    if (aEvent != nullptr) {
        aEvent->OnDestorySelf();
    }
    return aResult;
}

// Checks run in this order: null, then stopped, then full. For example, with 1048576 events
// waiting, the next post gets 10010, and only the first refusal in that episode is traced.
AwResult CAWEventQueueBase::PostEvent_i(IAWEvent* aEvent) {
    if (aEvent == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (IsStopped()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    if (m_Events.size() >= kMaxPendingEvents) {
        if (!m_bFullReported.exchange(true, std::memory_order_relaxed)) {
            AW_ERROR_TRACE("CAWEventQueueBase::PostEvent, queue full, " << m_Events.size()
                                                                        << " events waiting");
        }
        return AW_ERROR_WOULD_BLOCK;
    }
    m_Events.push_back(aEvent);
    m_dwSize.store(m_Events.size(), std::memory_order_relaxed);
    // Any accepted post clears the flag, so the next time the queue fills, the first refusal is
    // traced again.
    m_bFullReported.store(false, std::memory_order_relaxed);
    return AW_OK;
}

AwResult CAWEventQueueBase::PostEvent(IAWEvent* aEvent, EPriority /*aPri*/) {
    AwResult rv = PostEvent_i(aEvent);
    return rv == AW_OK ? AW_OK : DisposeRefused(aEvent, rv);
}

// Only the owner thread may run an event inline, and it runs ahead of anything already queued. A
// refused post has already disposed of the wrapper and signalled it, so the wait below returns at
// once, and the refusal code is returned instead of 10009.
AwResult CAWEventQueueBase::SendEvent(IAWEvent* aEvent) {
    if (aEvent == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (IsStopped()) {
        return DisposeRefused(aEvent, AW_ERROR_NOT_INITIALIZED);
    }
    if (IsOwnerThread()) {
        // On the owner thread the event runs at once, ahead of everything queued.
        long result = aEvent->OnEventFire();
        aEvent->OnDestorySelf();
        return static_cast<AwResult>(result);
    }
    CAWEventSynchronous* sync = new CAWEventSynchronous(aEvent, this);
    // The locked forms lock and signal in their own PostEvent; a refusing post has
    // disposed of the wrapper (and with it the event), which has released this sender.
    AwResult rv = PostEvent(sync, EPRIORITY_NORMAL);
    // Blocks until the owner has run and disposed of the wrapper, or discarded it unrun.
    AwResult result = sync->WaitResultAndDeleteThis();
    return rv != AW_OK ? rv : result;
}

unsigned long CAWEventQueueBase::GetPendingEventsCount() {
    return m_dwSize.load(std::memory_order_relaxed);
}

// Takes no lock, so the locked forms call it under their mutex.
AwResult CAWEventQueueBase::PopOnePendingEvent(IAWEvent*& aEvent, unsigned long* aRemain) {
    if (m_Events.empty()) {
        return AW_ERROR_NOT_FOUND;
    }
    aEvent = m_Events.front();
    m_Events.pop_front();
    m_dwSize.store(m_Events.size(), std::memory_order_relaxed);
    if (aRemain != nullptr) {
        *aRemain = m_Events.size();
    }
    return AW_OK;
}

// With aMaxCount 3 and 5 events queued, the oldest 3 are appended to aEvents and 2 remain. With
// aMaxCount 0 and a non-empty queue, nothing moves but the result is still 0.
AwResult CAWEventQueueBase::PopPendingEvents(EventsType& aEvents, unsigned long aMaxCount,
                                             unsigned long* aRemain) {
    if (m_Events.empty()) {
        return AW_ERROR_NOT_FOUND;
    }
    if (aMaxCount < m_Events.size()) {
        auto last = m_Events.begin() + static_cast<EventsType::difference_type>(aMaxCount);
        aEvents.insert(aEvents.end(), m_Events.begin(), last);
        m_Events.erase(m_Events.begin(), last);
    } else {
        TakeAllEvents_i(aEvents);
    }
    m_dwSize.store(m_Events.size(), std::memory_order_relaxed);
    if (aRemain != nullptr) {
        *aRemain = m_Events.size();
    }
    return AW_OK;
}

void CAWEventQueueBase::TakeAllEvents_i(EventsType& aEvents) {
    if (aEvents.empty()) {
        // When the destination is empty, the two lists are swapped instead of copied; otherwise
        // the events are appended.
        aEvents.swap(m_Events);
    } else {
        aEvents.insert(aEvents.end(), m_Events.begin(), m_Events.end());
    }
    m_Events.clear();
    m_dwSize.store(0, std::memory_order_relaxed);
}

// The events' results are ignored. Disposing right after firing lets each event delete itself
// before the next one runs.
AwResult CAWEventQueueBase::ProcessEvents(const EventsType& aEvents) {
    for (IAWEvent* event : aEvents) {
        if (event != nullptr) {
            event->OnEventFire();
            event->OnDestorySelf();
        }
    }
    return AW_OK;
}

AwResult CAWEventQueueBase::ProcessOneEvent(IAWEvent* aEvent) {
    if (aEvent == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    aEvent->OnEventFire();
    aEvent->OnDestorySelf();
    return AW_OK;
}

// The unlocked form, for a queue that only one thread touches.
void CAWEventQueueBase::DestoryPendingEvents() {
    EventsType events;
    TakeAllEvents_i(events);
    for (IAWEvent* event : events) {
        event->OnDestorySelf();
    }
}

// ---------------------------------------------------------------------------------------

CAWEventQueueUsingMutex::~CAWEventQueueUsingMutex() {
    CAWEventQueueUsingMutex::DestoryPendingEvents();
}

// The lock covers only the append. A refusal is disposed of after the lock is released, as in
// DestoryPendingEvents.
AwResult CAWEventQueueUsingMutex::PostEvent(IAWEvent* aEvent, EPriority /*aPri*/) {
    AwResult rv;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
        rv = PostEvent_i(aEvent);
    }
    return rv == AW_OK ? AW_OK : DisposeRefused(aEvent, rv);
}

// The old size is read under the same lock as the append, so a reactor can tell whether this post
// ended an empty queue. It is written even when the post is refused.
AwResult CAWEventQueueUsingMutex::PostEventWithOldSize(IAWEvent* aEvent, EPriority /*aPri*/,
                                                       unsigned long* aOldSize) {
    AwResult rv;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
        if (aOldSize != nullptr) {
            *aOldSize = m_Events.size();
        }
        rv = PostEvent_i(aEvent);
    }
    return rv == AW_OK ? AW_OK : DisposeRefused(aEvent, rv);
}

AwResult CAWEventQueueUsingMutex::PopOnePendingEventWithoutWait(IAWEvent*& aEvent,
                                                                unsigned long* aRemain) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    return PopOnePendingEvent(aEvent, aRemain);
}

AwResult CAWEventQueueUsingMutex::PopPendingEventsWithoutWait(EventsType& aEvents,
                                                              unsigned long aMaxCount,
                                                              unsigned long* aRemain) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    return PopPendingEvents(aEvents, aMaxCount, aRemain);
}

void CAWEventQueueUsingMutex::DestoryPendingEvents() {
    // Disposed of outside the lock: an event's OnDestorySelf may post again.
    EventsType events;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
        TakeAllEvents_i(events);
    }
    for (IAWEvent* event : events) {
        event->OnDestorySelf();
    }
}

// ---------------------------------------------------------------------------------------

CAWEventQueueUsingConditionVariable::CAWEventQueueUsingConditionVariable() : m_Condition(m_Mutex) {}

CAWEventQueueUsingConditionVariable::~CAWEventQueueUsingConditionVariable() {
    CAWEventQueueUsingConditionVariable::DestoryPendingEvents();
}

AwResult CAWEventQueueUsingConditionVariable::PostEvent(IAWEvent* aEvent, EPriority /*aPri*/) {
    AwResult rv;
    bool wasEmpty;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
        wasEmpty = m_Events.empty();
        rv = PostEvent_i(aEvent);
    }
    if (rv != AW_OK) {
        return DisposeRefused(aEvent, rv);
    }
    // The owner waits only on an empty queue, so only the post that ends the emptiness
    // needs to wake it; one wake-up per burst instead of one per event.  It is signalled
    // after the mutex is released so that the woken owner does not block on it at once.
    // No wake-up is lost: the owner counts itself as a waiter under the mutex after finding
    // the queue empty, so either it sees this event or Signal sees the waiter.
    if (wasEmpty) {
        m_Condition.Signal();
    }
    return AW_OK;
}

// Waits at most once: after a timeout or a spurious wake the queue may still be empty, and
// PopPendingEvents then returns 10011.
AwResult CAWEventQueueUsingConditionVariable::PopOrWaitPendingEvents(EventsType& aEvents,
                                                                     const CAWTimeValue* aWait,
                                                                     unsigned long aMaxCount) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    if (m_Events.empty()) {
        m_Condition.Wait(aWait);
    }
    return PopPendingEvents(aEvents, aMaxCount, nullptr);
}

void CAWEventQueueUsingConditionVariable::DestoryPendingEvents() {
    EventsType events;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
        TakeAllEvents_i(events);
    }
    for (IAWEvent* event : events) {
        event->OnDestorySelf();
    }
}

// ---------------------------------------------------------------------------------------

CAWEventSynchronous::CAWEventSynchronous(IAWEvent* aEventPost, CAWEventQueueBase* aEventQueue)
    : m_pEventPost(aEventPost),
      m_Result(AW_ERROR_NOT_AVAILABLE),
      m_pEventQueue(aEventQueue),
      m_bDisposed(0),
      m_SendEventDone(false, false),
      m_nShares(2) {}

// Releases the carried event only if OnDestorySelf has not already done so; after that call the
// pointer is null.
CAWEventSynchronous::~CAWEventSynchronous() {
    if (m_pEventPost != nullptr) {
        m_pEventPost->OnDestorySelf();
        m_pEventPost = nullptr;
    }
}

// Does nothing after disposal. Otherwise the result is kept for WaitResultAndDeleteThis before the
// done signal.
long CAWEventSynchronous::OnEventFire() {
    if (m_bDisposed) {
        return AW_OK;
    }
    m_Result = m_pEventPost != nullptr ? m_pEventPost->OnEventFire() : AW_ERROR_NULL_POINTER;
    return m_Result;
}

// The flag makes a second disposal do nothing, so the queue's share is dropped once. The signal
// must come before ReleaseShare, because the sender's release may delete the wrapper.
void CAWEventSynchronous::OnDestorySelf() {
    if (m_bDisposed) {
        return;
    }
    m_bDisposed = 1;
    // The carried event is disposed of before the sender is released, so a sender that
    // returns knows its event is gone.
    if (m_pEventPost != nullptr) {
        IAWEvent* event = m_pEventPost;
        m_pEventPost = nullptr;
        event->OnDestorySelf();
    }
    m_pEventQueue = nullptr;
    m_SendEventDone.Signal();
    ReleaseShare();
}

// With no time limit, the wait ends only when OnDestorySelf signals, or with the wait's own error.
// That error is then returned in place of the event's result.
AwResult CAWEventSynchronous::WaitResultAndDeleteThis() {
    AwResult rv = m_SendEventDone.Wait(nullptr);
    // The result was written before the done signal, under the event's mutex.
    long result = rv == AW_OK ? m_Result : rv;
    ReleaseShare();
    return static_cast<AwResult>(result);
}

// Shares start at 2, one for the sender and one for the queue. fetch_sub returns the count before
// the decrement, so the caller that sees 1 holds the last share and deletes the wrapper.
void CAWEventSynchronous::ReleaseShare() {
    if (m_nShares.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}
