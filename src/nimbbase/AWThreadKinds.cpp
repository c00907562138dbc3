/*
 * Gives each thread kind its loop, queues and stop path. Reactor threads own their reactor and
 * hand it out as their event and timer queue. Task threads loop on a condition-variable queue
 * until a stop event, posted by Stop as the queue's last accepted event, sets the stop flag; the
 * timed variant first fires timers and bounds the wait by the next one. The heartbeat thread is
 * pumped by its owner through DoHeartBeat. The dummy forwards everything to the thread it was
 * registered for, and the proxy posts to a queue looked up once when it is built.
 */
#include <new>

#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThread.h"

namespace {

// Caps one batch of events so that timers are checked again even when the queue stays full.
const unsigned long kMaxEventsPerTurn = 100000;

// The condition wait counts whole milliseconds: a wait is rounded up so
// that the thread never wakes before its next timer and spins.
CAWTimeValue RoundUpToMsec(const CAWTimeValue& aWait) {
    long long usec = static_cast<long long>(aWait.GetSec()) * 1000000LL + aWait.GetUsec();
    // A zero or negative wait becomes an immediate poll.
    if (usec <= 0) {
        return CAWTimeValue::s_tvZero;
    }
    // For example, 1.0005 s is 1,000,500 us, which gives (1,000,500 + 999) / 1000 = 1001 ms, that
    // is 1 s and 1000 us; 1 us gives 1 ms.
    long long msec = (usec + 999) / 1000;
    return CAWTimeValue(static_cast<long>(msec / 1000), static_cast<long>(msec % 1000) * 1000);
}

}  // namespace

// ---------------------------------------------------------------------------
// CAWThreadReactor

CAWThreadReactor::CAWThreadReactor() : m_pReactor(nullptr) {}

// The thread owns its reactor, so the reactor dies with the thread object.
CAWThreadReactor::~CAWThreadReactor() {
    delete m_pReactor;
    m_pReactor = nullptr;
}

// A reactor can be set only once; a second Init leaves the first in place.
long CAWThreadReactor::Init(IAWReactor* aReactor) {
    if (m_pReactor) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    if (!aReactor) {
        return AW_ERROR_INVALID_ARG;
    }
    m_pReactor = aReactor;
    return AW_OK;
}

long CAWThreadReactor::Create(int aType, int aFlag) {
    long rv = CAWThread::Create(aType, aFlag);
    // An adopted main thread never runs OnThreadInit from Create, so the reactor is opened here
    // instead.
    if (rv == AW_OK && aType == CAWThreadManager::AW_THREAD_MAIN) {
        // The adopted main thread opens its reactor here, on the caller.
        return m_pReactor ? m_pReactor->Open() : AW_ERROR_NOT_INITIALIZED;
    }
    return rv;
}

void CAWThreadReactor::OnThreadInit() {
    // The main thread was opened in Create, so skipping it here keeps the reactor from being
    // opened twice when InitMainThread later calls OnThreadInit.
    if (m_Type != CAWThreadManager::AW_THREAD_MAIN && m_pReactor) {
        m_pReactor->Open();
    }
}

void CAWThreadReactor::OnThreadRun() {
    if (!m_pReactor) {
        return;
    }
    // RunEventLoop blocks until StopEventLoop; the reactor is closed on this same thread
    // afterwards.
    m_pReactor->RunEventLoop();
    m_pReactor->Close();
}

long CAWThreadReactor::Stop(CAWTimeValue* aTimeout) {
    if (aTimeout) {
        return AW_ERROR_NOT_IMPLEMENTED;
    }
    if (!m_pReactor) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    return m_pReactor->StopEventLoop();
}

IAWReactor* CAWThreadReactor::GetReactor() {
    return m_pReactor;
}

// The reactor serves as the thread's event queue and timer queue as well.
IAWEventQueue* CAWThreadReactor::GetEventQueue() {
    return m_pReactor;
}

IAWTimerQueue* CAWThreadReactor::GetTimerQueue() {
    return m_pReactor;
}

// ---------------------------------------------------------------------------
// Task threads

AwResult CAWTaskEventQueue::PostLastEvent(IAWEvent* aEvent) {
    AwResult rv;
    {
        // Posting, stopping and signalling under one lock wakes the waiting thread with the stop
        // event already queued.
        CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
        rv = PostEvent_i(aEvent);
        if (rv == AW_OK) {
            Stop();
            m_Condition.Signal();
        }
    }
    // A refused event is disposed of after the lock is released.
    if (rv != AW_OK) {
        return DisposeRefused(aEvent, rv);
    }
    return AW_OK;
}

CAWThreadTaskWithEventQueueOnly::CAWThreadTaskWithEventQueueOnly() = default;

CAWThreadTaskWithEventQueueOnly::~CAWThreadTaskWithEventQueueOnly() = default;

void CAWThreadTaskWithEventQueueOnly::OnThreadInit() {
    // Binds the queue and the stop flag to the new thread, which runs OnThreadInit.
    m_EventQueue.Reset2CurrentThreadId();
    CAWStopFlag::m_Est.Reset2CurrentThreadId();
    SetStartFlag();
}

void CAWThreadTaskWithEventQueueOnly::DiscardPending() {
    m_EventQueue.Stop();
    m_EventQueue.DestoryPendingEvents();
}

void CAWThreadTaskWithEventQueueOnly::OnThreadRun() {
    CAWEventQueueBase::EventsType events;
    while (!IsFlagStopped()) {
        events.clear();
        // A null limit waits without a bound, so an idle thread sleeps until an event arrives.
        m_EventQueue.PopOrWaitPendingEvents(events, nullptr);
        CAWEventQueueBase::ProcessEvents(events);
    }
    // Stops the queue so later posts are refused, then destroys whatever is left.
    DiscardPending();
}

// Returns without waiting; Join does the waiting. A second Stop is refused by the stopped queue
// with 10002.
long CAWThreadTaskWithEventQueueOnly::Stop(CAWTimeValue* aTimeout) {
    (void)aTimeout;
    CAWEventStopT<CAWThreadTaskWithEventQueueOnly>* ev =
        new (std::nothrow) CAWEventStopT<CAWThreadTaskWithEventQueueOnly>(this);
    if (!ev) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    // The stop event is the last event the queue accepts: posting it and
    // closing the queue happen under one lock.
    return m_EventQueue.PostLastEvent(ev);
}

IAWEventQueue* CAWThreadTaskWithEventQueueOnly::GetEventQueue() {
    return &m_EventQueue;
}

// This kind has no timers.
IAWTimerQueue* CAWThreadTaskWithEventQueueOnly::GetTimerQueue() {
    return nullptr;
}

CAWThreadTask::CAWThreadTask() : m_pTimerQueue(nullptr) {}

CAWThreadTask::~CAWThreadTask() {
    delete m_pTimerQueue;
    m_pTimerQueue = nullptr;
}

void CAWThreadTask::OnThreadInit() {
    if (!m_pTimerQueue) {
        // Created on the thread itself; if allocation fails, GetTimerQueue returns null and the
        // loop runs without timers.
        m_pTimerQueue = new (std::nothrow) CAWTimerQueueOrderedList(nullptr);
    }
    CAWThreadTaskWithEventQueueOnly::OnThreadInit();
}

void CAWThreadTask::OnThreadRun() {
    CAWEventQueueBase::EventsType events;
    while (!IsFlagStopped()) {
        CAWTimeValue wait = CAWTimeValue::s_tvMax;
        if (m_pTimerQueue) {
            // Fires expired timers and lowers wait to the time left until the next timer; it stays
            // s_tvMax when no timer is due.
            m_pTimerQueue->CheckExpire(&wait);
        }
        CAWTimeValue rounded;
        const CAWTimeValue* limit = nullptr;
        // With no timer pending, the wait is unbounded, as in the loop without timers.
        if (wait != CAWTimeValue::s_tvMax) {
            rounded = RoundUpToMsec(wait);
            limit = &rounded;
        }
        events.clear();
        m_EventQueue.PopOrWaitPendingEvents(events, limit, kMaxEventsPerTurn);
        CAWEventQueueBase::ProcessEvents(events);
    }
    DiscardPending();
}

IAWTimerQueue* CAWThreadTask::GetTimerQueue() {
    return m_pTimerQueue;
}

// ---------------------------------------------------------------------------
// CAWThreadHeartBeat

CAWThreadHeartBeat::CAWThreadHeartBeat() : m_pTimerQueue(nullptr) {}

CAWThreadHeartBeat::~CAWThreadHeartBeat() {
    delete m_pTimerQueue;
    m_pTimerQueue = nullptr;
}

void CAWThreadHeartBeat::OnThreadInit() {
    // OnThreadInit runs on the owner's thread, so the queue is bound to the caller.
    if (!m_pTimerQueue) {
        m_pTimerQueue = new (std::nothrow) CAWTimerQueueOrderedList(nullptr);
    }
    m_EventQueue.Reset2CurrentThreadId();
}

long CAWThreadHeartBeat::DoHeartBeat() {
    if (m_pTimerQueue) {
        // Fires expired timers only; there is no wait to compute because the owner decides when
        // the next beat comes.
        m_pTimerQueue->CheckExpire(nullptr);
    }
    CAWEventQueueBase::EventsType events;
    // Never blocks; a beat with nothing queued simply returns.
    if (m_EventQueue.PopPendingEventsWithoutWait(events) == AW_OK) {
        CAWEventQueueBase::ProcessEvents(events);
    }
    return AW_OK;
}

void CAWThreadHeartBeat::OnThreadRun() {
    DoHeartBeat();
}

// Nothing to stop: the loop belongs to the owner, which simply stops calling DoHeartBeat.
long CAWThreadHeartBeat::Stop(CAWTimeValue* aTimeout) {
    (void)aTimeout;
    return AW_OK;
}

IAWEventQueue* CAWThreadHeartBeat::GetEventQueue() {
    return &m_EventQueue;
}

IAWTimerQueue* CAWThreadHeartBeat::GetTimerQueue() {
    return m_pTimerQueue;
}

// ---------------------------------------------------------------------------
// CAWThreadDummy

CAWThreadDummy::CAWThreadDummy() : m_pActualThread(nullptr) {}

CAWThreadDummy::~CAWThreadDummy() = default;

// Shares the real thread's id and handle under another type; RegisterThread refuses a type already
// taken, so aType must differ from the real thread's.
long CAWThreadDummy::Init(CAWThread* aThread, int aType) {
    if (m_pActualThread) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    if (!aThread) {
        return AW_ERROR_INVALID_ARG;
    }
    m_Type = aType;
    SetThreadId(aThread->GetThreadId());
    // The handle is borrowed for reading only: the dummy never joins or
    // detaches the real thread.
    m_Handle = aThread->GetThreadHandle();
    m_pActualThread = aThread;
    long rv = CAWThreadManager::Instance()->RegisterThread(this);
    if (rv == AW_OK) {
        // Marks the dummy so that Destory unregisters it.
        m_bRegistered = 1;
    }
    return rv;
}

// A dummy is set up only through Init.
long CAWThreadDummy::Create(int aType, int aFlag) {
    (void)aType;
    (void)aFlag;
    return AW_ERROR_NOT_IMPLEMENTED;
}

void CAWThreadDummy::OnThreadInit() {}

void CAWThreadDummy::OnThreadRun() {}

// Stopping a dummy stops the real thread.
long CAWThreadDummy::Stop(CAWTimeValue* aTimeout) {
    if (!m_pActualThread) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    return m_pActualThread->Stop(aTimeout);
}

IAWReactor* CAWThreadDummy::GetReactor() {
    return m_pActualThread ? m_pActualThread->GetReactor() : nullptr;
}

IAWEventQueue* CAWThreadDummy::GetEventQueue() {
    return m_pActualThread ? m_pActualThread->GetEventQueue() : nullptr;
}

IAWTimerQueue* CAWThreadDummy::GetTimerQueue() {
    return m_pActualThread ? m_pActualThread->GetTimerQueue() : nullptr;
}

// ---------------------------------------------------------------------------
// CAWThreadProxyBase

CAWThreadProxyBase::CAWThreadProxyBase(int aType)
    : m_pEventQueue(CAWThreadManager::Instance()->GetThreadEventQueue(aType)) {}

CAWThreadProxyBase::CAWThreadProxyBase(CAWThread* aThread)
    : m_pEventQueue(aThread ? aThread->GetEventQueue() : nullptr) {}

CAWThreadProxyBase::~CAWThreadProxyBase() = default;

AwResult CAWThreadProxyBase::PostEvent_i(IAWEvent* aEvent) {
    if (!aEvent) {
        return AW_ERROR_INVALID_ARG;
    }
    // A null queue happens when the lookup at construction found no thread.
    if (!m_pEventQueue) {
        // Nobody will ever run it: dispose of it like a refusing queue.
        aEvent->OnDestorySelf();
        return AW_ERROR_UNEXPECTED;
    }
    return m_pEventQueue->PostEvent(aEvent, IAWEventQueue::EPRIORITY_NORMAL);
}

AwResult CAWThreadProxyBase::SendEvent_i(IAWEvent* aEvent) {
    if (!aEvent) {
        return AW_ERROR_INVALID_ARG;
    }
    if (!m_pEventQueue) {
        aEvent->OnDestorySelf();
        return AW_ERROR_UNEXPECTED;
    }
    return m_pEventQueue->SendEvent(aEvent);
}
