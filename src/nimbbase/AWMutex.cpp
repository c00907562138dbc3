#include "nimbbase/AWMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <climits>

namespace {
// Absolute CLOCK_MONOTONIC deadline aMilliseconds from now.
timespec DeadlineAfter(long aMilliseconds) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += aMilliseconds / 1000;
    ts.tv_nsec += (aMilliseconds % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

long TimeoutToMsec(const CAWTimeValue* aTimeout) {
    long ms = aTimeout->GetTotalInMsec();
    return ms < 0 ? 0 : ms;
}

// Sleeps while *aWord holds aExpected, at most until the absolute CLOCK_MONOTONIC
// aDeadline (null: no limit).  0 when woken, else the errno: EAGAIN when the word had
// changed already, EINTR, ETIMEDOUT.  A wake-up may be spurious; callers look again.
int FutexWaitUntil(std::atomic<uint32_t>* aWord, uint32_t aExpected, const timespec* aDeadline) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is 32 bits");
    if (::syscall(SYS_futex, reinterpret_cast<uint32_t*>(aWord), FUTEX_WAIT_BITSET_PRIVATE,
                  aExpected, aDeadline, nullptr, FUTEX_BITSET_MATCH_ANY) == 0) {
        return 0;
    }
    return errno;
}

// Wakes at most aCount threads sleeping on the word; the count woken, or -1.
long FutexWake(std::atomic<uint32_t>* aWord, int aCount) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(aWord), FUTEX_WAKE_PRIVATE, aCount,
                     nullptr, nullptr, 0);
}
}  // namespace

unsigned long AWGetThreadSelfId() {
    thread_local unsigned long s_tid = static_cast<unsigned long>(syscall(SYS_gettid));
    return s_tid;
}

CAWMutexThreadBase::CAWMutexThreadBase() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_Lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

CAWMutexThreadBase::~CAWMutexThreadBase() {
    pthread_mutex_destroy(&m_Lock);
}

// ---------------------------------------------------------------------------------------

CAWSemaphore::CAWSemaphore(long aInitialCount, const char* /*aName*/, long aMaximumCount)
    : m_lMaximumCount(aMaximumCount) {
    if (aInitialCount < 0) {
        aInitialCount = 0;
    }
    if (aInitialCount > SEM_VALUE_MAX) {
        aInitialCount = SEM_VALUE_MAX;
    }
    sem_init(&m_Semaphore, 0, static_cast<unsigned int>(aInitialCount));
}

CAWSemaphore::~CAWSemaphore() {
    sem_destroy(&m_Semaphore);
}

AwResult CAWSemaphore::Lock() {
    while (sem_wait(&m_Semaphore) != 0) {
        if (errno != EINTR) {
            return AW_ERROR_FAILURE;
        }
    }
    return AW_OK;
}

AwResult CAWSemaphore::Lock(long aMilliseconds) {
    if (aMilliseconds < 0) {
        aMilliseconds = 0;
    }
    timespec deadline = DeadlineAfter(aMilliseconds);
    while (sem_clockwait(&m_Semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) {
            return AW_ERROR_TIMEOUT;
        }
        if (errno != EINTR) {
            return AW_ERROR_FAILURE;
        }
    }
    return AW_OK;
}

AwResult CAWSemaphore::UnLock() {
    return PostN(1);
}

AwResult CAWSemaphore::PostN(long aCount) {
    if (aCount <= 0) {
        return AW_ERROR_FAILURE;
    }
    // Like a Windows semaphore, a release that would pass the maximum fails whole.
    int current = 0;
    sem_getvalue(&m_Semaphore, &current);
    if (aCount > m_lMaximumCount - current) {
        return AW_ERROR_FAILURE;
    }
    for (long i = 0; i < aCount; ++i) {
        if (sem_post(&m_Semaphore) != 0) {
            return AW_ERROR_FAILURE;
        }
    }
    return AW_OK;
}

// ---------------------------------------------------------------------------------------

CAWEventThread::CAWEventThread(bool aManualReset, bool aInitialState, const char* /*aName*/)
    : m_nWakeSeq(0),
      m_bManualReset(aManualReset),
      m_bState(aInitialState),
      m_nGeneration(0),
      m_nPulseReleases(0),
      m_nWaiters(0) {
    pthread_mutex_init(&m_Mutex, nullptr);
}

CAWEventThread::~CAWEventThread() {
    pthread_mutex_destroy(&m_Mutex);
}

AwResult CAWEventThread::Signal() {
    pthread_mutex_lock(&m_Mutex);
    m_bState = true;
    const bool wake = m_nWaiters > 0;
    const int count = m_bManualReset ? INT_MAX : 1;
    if (wake) {
        m_nWakeSeq.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&m_Mutex);
    // From here on no member is read: a waiter that saw the state may already have
    // returned and destroyed the event.  Waking the word of a destroyed event wakes
    // nobody (or causes a spurious wake-up, which every futex waiter allows for), and its
    // failure can only mean that the memory is gone with its waiters, so it is not an
    // error.  An automatic-reset event is taken by one waiter, so one is woken; whichever
    // waiter wakes takes the state, and one that was about to sleep sees the word changed.
    if (wake) {
        FutexWake(&m_nWakeSeq, count);
    }
    return AW_OK;
}

AwResult CAWEventThread::Pulse() {
    pthread_mutex_lock(&m_Mutex);
    const bool wake = m_nWaiters > 0;
    if (wake) {
        // Waiters of the current generation are released; the state stays clear, so
        // nobody who arrives later sees the pulse.
        ++m_nGeneration;
        m_nPulseReleases = m_bManualReset ? m_nWaiters : 1;
        m_nWakeSeq.fetch_add(1, std::memory_order_relaxed);
    }
    m_bState = false;
    pthread_mutex_unlock(&m_Mutex);
    // Every waiter wakes: only those of the pulsed generation may take a release.  As in
    // Signal, no member is read once the mutex is released.
    if (wake) {
        FutexWake(&m_nWakeSeq, INT_MAX);
    }
    return AW_OK;
}

AwResult CAWEventThread::Wait(const CAWTimeValue* aTimeout) {
    timespec deadline{};
    if (aTimeout != nullptr) {
        deadline = DeadlineAfter(TimeoutToMsec(aTimeout));
    }
    AwResult rv = AW_OK;
    bool timedOut = false;
    pthread_mutex_lock(&m_Mutex);
    unsigned long generation = m_nGeneration;
    ++m_nWaiters;
    for (;;) {
        // The state is looked at once more after a time-out, so a signal that raced
        // with it is taken rather than left for nobody.
        if (m_bState) {
            if (!m_bManualReset) {
                m_bState = false;
            }
            break;
        }
        if (m_nGeneration != generation && m_nPulseReleases > 0) {
            --m_nPulseReleases;
            break;
        }
        if (timedOut) {
            rv = AW_ERROR_TIMEOUT;
            break;
        }
        const uint32_t seq = m_nWakeSeq.load(std::memory_order_relaxed);
        pthread_mutex_unlock(&m_Mutex);
        const int err = FutexWaitUntil(&m_nWakeSeq, seq, aTimeout != nullptr ? &deadline : nullptr);
        pthread_mutex_lock(&m_Mutex);
        if (err == ETIMEDOUT) {
            timedOut = true;
        } else if (err != 0 && err != EAGAIN && err != EINTR) {
            rv = AW_ERROR_FAILURE;
            break;
        }
    }
    --m_nWaiters;
    pthread_mutex_unlock(&m_Mutex);
    return rv;
}

// ---------------------------------------------------------------------------------------

CAWConditionVariableThread::CAWConditionVariableThread(CAWMutexThread& aMutex)
    : m_MutexExternal(aMutex),
      m_nWaiters(0),
      m_Sema(0, nullptr, 2147483647L),
      m_WaitersDone(false, false),
      m_bBroadcast(false) {}

CAWConditionVariableThread::~CAWConditionVariableThread() = default;

AwResult CAWConditionVariableThread::Wait(const CAWTimeValue* aTimeout) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_MutexWaiters);
        ++m_nWaiters;
    }
    AwResult rv = m_MutexExternal.UnLock();
    if (rv != AW_OK) {
        CAWMutexGuardT<CAWMutexThread> guard(m_MutexWaiters);
        --m_nWaiters;
        return rv;
    }
    rv = aTimeout == nullptr ? m_Sema.Lock() : m_Sema.Lock(TimeoutToMsec(aTimeout));

    bool lastWaiter = false;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_MutexWaiters);
        --m_nWaiters;
        lastWaiter = m_bBroadcast && m_nWaiters == 0;
    }
    if (lastWaiter) {
        m_WaitersDone.Signal();
    }
    m_MutexExternal.Lock();
    if (rv == AW_OK || rv == AW_ERROR_TIMEOUT) {
        return rv;
    }
    return AW_ERROR_FAILURE;
}

AwResult CAWConditionVariableThread::Signal() {
    if (m_nWaiters.load(std::memory_order_acquire) > 0) {
        return m_Sema.UnLock() == AW_OK ? AW_OK : AW_ERROR_FAILURE;
    }
    return AW_OK;
}

AwResult CAWConditionVariableThread::Broadcast() {
    int waiters = 0;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_MutexWaiters);
        if (m_nWaiters > 0) {
            m_bBroadcast = true;
            waiters = m_nWaiters;
        }
    }
    if (waiters == 0) {
        return AW_OK;
    }
    AwResult rvRelease = m_Sema.PostN(waiters);
    AwResult rvWait = rvRelease == AW_OK ? m_WaitersDone.Wait(nullptr) : AW_ERROR_FAILURE;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_MutexWaiters);
        m_bBroadcast = false;
    }
    return (rvRelease == AW_OK && rvWait == AW_OK) ? AW_OK : AW_ERROR_FAILURE;
}
