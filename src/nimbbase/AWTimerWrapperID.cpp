/*
 * Two kinds of timer wrapper are implemented here. CAWTimerWrapperID binds on its first Schedule
 * to the calling thread's timer queue, and that queue's OnTimeout calls the sink directly.
 * CAWTimerPreciseWrapperID schedules into a process-wide CAWTimerPreciseManager, whose own thread
 * ticks a CAWTimerQueueCalendar from a periodic timerfd. Each expiry is wrapped in a CEventTimer
 * and posted to the owner thread's event queue. The wrapper and every queued event hold one shared
 * CAWTimerPreciseState (a recursive lock, a back-pointer and a status), so an event that runs late
 * can tell that its wrapper was destroyed or cancelled. The manager's Stop sets the stop flag and
 * writes an eventfd, which wakes the thread's poll loop.
 */
#include "nimbbase/AWTimerWrapperID.h"

#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "nimbbase/AWThreadManager.h"

// ---------------------------------------------------------------------------
// CAWTimerWrapperID

CAWTimerWrapperID::CAWTimerWrapperID() : m_bScheduled(0), m_pTimerQueue(nullptr) {}

// Cancels only while scheduled, so the bound queue is left holding no pointer to a freed handler.
CAWTimerWrapperID::~CAWTimerWrapperID() {
    if (m_bScheduled) {
        Cancel();
    }
}

// Later calls reuse the queue bound by the first call, even when made from another thread. If the
// calling thread has no queue, the call answers AW_ERROR_NULL_POINTER and the wrapper stays
// unbound.
AwResult CAWTimerWrapperID::Schedule(CAWTimerWrapperIDSink* aSink, const CAWTimeValue& aInterval,
                                     unsigned long aCount) {
    if (!m_pTimerQueue) {
        CAWThread* thread = CAWThreadManager::Instance()->GetThread(AW_THREAD_CURRENT);
        IAWTimerQueue* queue = thread ? thread->GetTimerQueue() : nullptr;
        if (!queue) {
            return AW_ERROR_NULL_POINTER;
        }
        m_pTimerQueue = queue;
    }
    AwResult rv = m_pTimerQueue->ScheduleTimer(this, aSink, aInterval, aCount);
    // AW_ERROR_FOUND also counts as scheduled, since the queue then still holds a timer for this
    // handler. Any other failure leaves m_bScheduled as it was.
    if (rv == AW_OK || rv == AW_ERROR_FOUND) {
        m_bScheduled = 1;
    }
    return rv;
}

AwResult CAWTimerWrapperID::Cancel() {
    if (!m_bScheduled) {
        return AW_OK;
    }
    // The flag is cleared whatever the queue answers, so a second Cancel answers AW_OK without
    // reaching the queue. m_pTimerQueue is non-null here because the flag is only ever set after
    // binding.
    m_bScheduled = 0;
    return m_pTimerQueue->CancelTimer(this);
}

void CAWTimerWrapperID::OnTimeout(const CAWTimeValue& aCurTime, void* aArg) {
    (void)aCurTime;
    // The sink may cancel or delete this wrapper: nothing of it is touched
    // after the call.
    if (aArg) {
        // aArg is the sink that Schedule passed to ScheduleTimer, handed back by the queue on each
        // expiry.
        static_cast<CAWTimerWrapperIDSink*>(aArg)->OnTimer(this);
    }
}

// ---------------------------------------------------------------------------
// CAWTimerPreciseWrapperID and its expiry event

CAWTimerPreciseWrapperID::CAWTimerPreciseWrapperID()
    : m_pState(std::make_shared<CAWTimerPreciseState>()),
      m_nOwnerType(CAWThreadManager::TT_UNKNOWN),
      m_pOwnerThread(nullptr),
      m_pOwnerQueue(nullptr) {
    // The back-pointer lets queued events check identity. Instance() is called here so that the
    // manager and its thread exist before the first Schedule, which only looks up an existing
    // manager.
    m_pState->m_pWrapper = this;
    CAWTimerPreciseManager::Instance();
}

CAWTimerPreciseWrapperID::~CAWTimerPreciseWrapperID() {
    // Out of the calendar first, so the ticking thread cannot reach this
    // object any more; then expiry events still queued find it gone.
    std::lock_guard<std::recursive_mutex> guard(m_pState->m_Lock);
    // With m_Lock held, an OnEventFire running on another thread must finish before the wrapper
    // goes. Because the lock is recursive, a sink that destroys the wrapper inside OnTimer on the
    // same thread re-enters without blocking.
    if (GetStatus() == 1) {
        Cancel();
    }
    m_pState->m_nStatus.store(0, std::memory_order_release);
    m_pState->m_pWrapper = nullptr;
}

AwResult CAWTimerPreciseWrapperID::Schedule(CAWTimerPreciseWrapperIDSink* aSink,
                                            const CAWTimeValue& aInterval, unsigned long aCount,
                                            int aOwnerType) {
    // These two types are refused before the lock is taken, and no state changes.
    if (aOwnerType == AW_THREAD_CURRENT || aOwnerType == AW_THREAD_PRECISE_TIMER) {
        return AW_ERROR_INVALID_ARG;
    }
    std::lock_guard<std::recursive_mutex> guard(m_pState->m_Lock);
    // The owner type is recorded even when a later lookup fails.
    m_nOwnerType = aOwnerType;
    CAWThread* owner = CAWThreadManager::Instance()->GetThread(aOwnerType);
    if (!owner) {
        return AW_ERROR_NULL_POINTER;
    }
    IAWEventQueue* queue = owner->GetEventQueue();
    if (!queue) {
        return AW_ERROR_NULL_POINTER;
    }
    CAWTimerPreciseManager* manager = CAWTimerPreciseManager::GetExisting();
    if (!manager) {
        return AW_ERROR_NULL_POINTER;
    }
    m_pOwnerThread = owner;
    m_pOwnerQueue = queue;
    // Status goes to 1 before the calendar call, so a tick arriving right after scheduling already
    // passes OnTimeout's check. On failure the previous value comes back; a failed reschedule of a
    // running timer therefore stays at 1.
    int previous = m_pState->m_nStatus.exchange(1, std::memory_order_acq_rel);
    AwResult rv = manager->Schedule(this, aSink, aInterval, aCount);
    if (rv != AW_OK && rv != AW_ERROR_FOUND) {
        m_pState->m_nStatus.store(previous, std::memory_order_release);
    }
    return rv;
}

AwResult CAWTimerPreciseWrapperID::Cancel() {
    std::lock_guard<std::recursive_mutex> guard(m_pState->m_Lock);
    // Unlike CAWTimerWrapperID::Cancel, this answers a failure when the timer is not scheduled.
    if (GetStatus() != 1) {
        return AW_ERROR_FAILURE;
    }
    CAWTimerPreciseManager* manager = CAWTimerPreciseManager::GetExisting();
    // Status is cleared before the calendar is touched. Events already queued are then dropped in
    // OnEventFire even if the cancel itself fails.
    m_pState->m_nStatus.store(0, std::memory_order_release);
    if (!manager) {
        return AW_ERROR_NULL_POINTER;
    }
    m_pState->m_nStatus.store(0, std::memory_order_release);
    return manager->Cancel(this);
}

void CAWTimerPreciseWrapperID::OnTimeout(const CAWTimeValue& aCurTime, void* aArg) {
    (void)aCurTime;
    // Runs on the precise-timer thread. The queue pointer is read atomically because the owner may
    // reschedule and replace it meanwhile.
    IAWEventQueue* queue = m_pOwnerQueue.load(std::memory_order_acquire);
    if (GetStatus() != 1 || !aArg || !queue) {
        return;
    }
    // The event holds its own reference to the shared state, so the state outlives the wrapper. If
    // allocation fails, this one expiry is dropped.
    CEventTimer* ev = new (std::nothrow)
        CEventTimer(static_cast<CAWTimerPreciseWrapperIDSink*>(aArg), this, m_pState);
    if (ev) {
        queue->PostEvent(ev, IAWEventQueue::EPRIORITY_NORMAL);
    }
}

CEventTimer::CEventTimer(CAWTimerPreciseWrapperIDSink* aSink, CAWTimerPreciseWrapperID* aWrapper,
                         std::shared_ptr<CAWTimerPreciseState> aState)
    : m_pSink(aSink), m_pWrapper(aWrapper), m_pState(std::move(aState)) {}

long CEventTimer::OnEventFire() {
    // Held across OnTimer: a wrapper destroyed on another thread waits for
    // the call to end, one destroyed by the sink itself goes through.
    std::lock_guard<std::recursive_mutex> guard(m_pState->m_Lock);
    // The sink is called only while the state still names this wrapper and its status is 1, so a
    // wrapper destroyed or cancelled after posting gets no call.
    if (m_pState->m_pWrapper == m_pWrapper &&
        m_pState->m_nStatus.load(std::memory_order_acquire) == 1 && m_pSink) {
        m_pSink->OnTimer(m_pWrapper);
    }
    return AW_OK;
}

// ---------------------------------------------------------------------------
// CAWTimerPreciseManager

namespace {

// Published by Instance(). The destructor clears it only while it still points at that manager.
std::atomic<CAWTimerPreciseManager*> s_pPreciseManager{nullptr};

std::mutex& PreciseInstanceLock() {
    static std::mutex s_Lock;
    return s_Lock;
}

}  // namespace

CAWTimerPreciseManager* CAWTimerPreciseManager::GetExisting() {
    return s_pPreciseManager.load(std::memory_order_acquire);
}

// Double-checked creation: a lock-free fast path first, then a re-check under the mutex, so two
// first callers make only one manager.
CAWTimerPreciseManager* CAWTimerPreciseManager::Instance() {
    CAWTimerPreciseManager* p = s_pPreciseManager.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    std::lock_guard<std::mutex> guard(PreciseInstanceLock());
    p = s_pPreciseManager.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    p = new (std::nothrow) CAWTimerPreciseManager();
    if (!p) {
        return nullptr;
    }
    // The pointer is published before Create, so the new thread and other callers already find the
    // manager.
    s_pPreciseManager.store(p, std::memory_order_release);
    // A failed start leaves a manager whose timers never tick.
    p->Create(AW_THREAD_PRECISE_TIMER, CAWThreadManager::TF_JOINABLE);
    return p;
}

CAWTimerPreciseManager::CAWTimerPreciseManager()
    : m_pCalendar(nullptr), m_nTimerFd(-1), m_nWakeFd(-1) {
    // The calendar uses 10 ms slots spanning MAX_INTERVAL_MSEC. Any of the three resources may
    // fail: without a calendar, Schedule and Cancel answer AW_ERROR_NULL_POINTER; with a bad
    // descriptor, OnThreadRun returns at once.
    m_pCalendar = new (std::nothrow) CAWTimerQueueCalendar(SLOT_MSEC, MAX_INTERVAL_MSEC, nullptr);
    m_nTimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    m_nWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CAWTimerPreciseManager::~CAWTimerPreciseManager() {
    CAWTimerPreciseManager* self = this;
    // The compare-exchange leaves a newer manager published.
    s_pPreciseManager.compare_exchange_strong(self, nullptr);
    {
        // The calendar is deleted under m_Mutex, so no tick, schedule or cancel can be in it at
        // the same time.
        CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
        delete m_pCalendar;
        m_pCalendar = nullptr;
    }
    if (m_nTimerFd >= 0) {
        ::close(m_nTimerFd);
    }
    if (m_nWakeFd >= 0) {
        ::close(m_nWakeFd);
    }
}

AwResult CAWTimerPreciseManager::Schedule(CAWTimerPreciseWrapperID* aWrapper,
                                          CAWTimerPreciseWrapperIDSink* aSink,
                                          const CAWTimeValue& aInterval, unsigned long aCount) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    if (!m_pCalendar) {
        return AW_ERROR_NULL_POINTER;
    }
    return m_pCalendar->ScheduleTimer(aWrapper, aSink, aInterval, aCount);
}

AwResult CAWTimerPreciseManager::Cancel(CAWTimerPreciseWrapperID* aWrapper) {
    if (!aWrapper) {
        return AW_ERROR_NULL_POINTER;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    if (!m_pCalendar) {
        return AW_ERROR_NULL_POINTER;
    }
    return m_pCalendar->CancelTimer(aWrapper);
}

void CAWTimerPreciseManager::OnThreadInit() {
    CAWStopFlag::m_Est.Reset2CurrentThreadId();
    SetStartFlag();
}

void CAWTimerPreciseManager::OnThreadRun() {
    if (m_nTimerFd < 0 || m_nWakeFd < 0) {
        return;
    }
    itimerspec period;
    period.it_interval.tv_sec = 0;
    // SLOT_MSEC 10 gives 10,000,000 ns. it_value equals the interval, so the first expiry comes
    // one period after start.
    period.it_interval.tv_nsec = SLOT_MSEC * 1000000L;
    period.it_value = period.it_interval;
    if (::timerfd_settime(m_nTimerFd, 0, &period, nullptr) != 0) {
        return;
    }
    pollfd fds[2];
    fds[0].fd = m_nTimerFd;
    fds[0].events = POLLIN;
    fds[1].fd = m_nWakeFd;
    fds[1].events = POLLIN;
    while (!IsFlagStopped()) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        // A timeout of -1 waits indefinitely. A poll error is taken as an interruption and the
        // loop re-checks the stop flag.
        if (::poll(fds, 2, -1) < 0) {
            continue;  // interrupted by a signal
        }
        // Reading drains the eventfd counter, so the descriptor does not stay readable and keep
        // poll spinning.
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            ssize_t r = ::read(m_nWakeFd, &n, sizeof(n));
            (void)r;
        }
        if (IsFlagStopped()) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t expirations = 0;
            // A timerfd read yields the number of periods that expired since the previous read.
            if (::read(m_nTimerFd, &expirations, sizeof(expirations)) != sizeof(expirations)) {
                continue;
            }
            // Ticks missed while the thread was held up are caught up, so
            // the wheel keeps time; a long stall catches up one wheel turn
            // at most.
            if (expirations > MAX_INTERVAL_MSEC / SLOT_MSEC) {
                // 7200000 / 10 caps the catch-up at 720000 ticks.
                expirations = MAX_INTERVAL_MSEC / SLOT_MSEC;
            }
            for (uint64_t i = 0; i < expirations && !IsFlagStopped(); ++i) {
                // The mutex is taken per tick rather than across the loop, so Schedule and Cancel
                // from other threads can run between ticks.
                CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
                if (m_pCalendar) {
                    m_pCalendar->TimerTick();
                }
            }
        }
    }
}

long CAWTimerPreciseManager::Stop(CAWTimeValue* aTimeout) {
    (void)aTimeout;
    // The flag is set before the wake write, so the woken loop sees it and ends. aTimeout is
    // ignored, and this call does not join the thread.
    SetStopFlag();
    if (m_nWakeFd >= 0) {
        uint64_t one = 1;
        ssize_t w = ::write(m_nWakeFd, &one, sizeof(one));
        (void)w;
    }
    return AW_OK;
}
