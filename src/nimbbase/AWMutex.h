// Locks and waits: the re-entrant mutex and its guard, the no-op mutex of single-thread
// objects, a condition variable, an event with Pulse, a counting semaphore and the errno guard.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWTimeValue.h"

// The kernel id of the calling thread (gettid), cached per thread.
AW_OS_EXPORT unsigned long AWGetThreadSelfId();

// Records the thread an object belongs to.  The check itself does nothing: objects built
// on CAWMutexNullSingleThread declare their affinity, they do not enforce it.
class AW_OS_EXPORT CAWEnsureSingleThread {
public:
    CAWEnsureSingleThread() : m_ThreadIdOpen(AWGetThreadSelfId()) {}
    void EnsureSingleThread() const {}
    void Reset2CurrentThreadId() { m_ThreadIdOpen = AWGetThreadSelfId(); }
    void Reset2ThreadId(unsigned long aThreadId) { m_ThreadIdOpen = aThreadId; }
    unsigned long GetThreadId() const { return m_ThreadIdOpen; }

private:
    unsigned long m_ThreadIdOpen;
};

// A re-entrant mutex: the holding thread may lock it again and must unlock it as often.
class AW_OS_EXPORT CAWMutexThreadBase {
public:
    AwResult Lock() {
        pthread_mutex_lock(&m_Lock);
        return AW_OK;
    }
    AwResult TryLock() { return pthread_mutex_trylock(&m_Lock) == 0 ? AW_OK : AW_ERROR_FAILURE; }
    AwResult UnLock() {
        pthread_mutex_unlock(&m_Lock);
        return AW_OK;
    }
    pthread_mutex_t& GetMutexType() { return m_Lock; }

    CAWMutexThreadBase(const CAWMutexThreadBase&) = delete;
    CAWMutexThreadBase& operator=(const CAWMutexThreadBase&) = delete;

protected:
    CAWMutexThreadBase();
    ~CAWMutexThreadBase();

    pthread_mutex_t m_Lock;
};

class AW_OS_EXPORT CAWMutexThread : public CAWMutexThreadBase {};

class AW_OS_EXPORT CAWMutexThreadRecursive : public CAWMutexThreadBase {};

// The lock of objects that live on one thread: every operation succeeds at once.
class AW_OS_EXPORT CAWMutexNullSingleThread {
public:
    AwResult Lock() {
        m_Est.EnsureSingleThread();
        return AW_OK;
    }
    AwResult TryLock() {
        m_Est.EnsureSingleThread();
        return AW_OK;
    }
    AwResult UnLock() {
        m_Est.EnsureSingleThread();
        return AW_OK;
    }

private:
    CAWEnsureSingleThread m_Est;
};

template <class MutexType>
class CAWMutexGuardT {
public:
    explicit CAWMutexGuardT(MutexType& aMutex) : m_Mutex(aMutex), m_bLocked(0) { Lock(); }
    ~CAWMutexGuardT() { UnLock(); }

    AwResult Lock() {
        AwResult rv = m_Mutex.Lock();
        m_bLocked = (rv == AW_OK) ? 1 : 0;
        return rv;
    }

    AwResult UnLock() {
        if (m_bLocked) {
            m_bLocked = 0;
            return m_Mutex.UnLock();
        }
        return AW_OK;
    }

    CAWMutexGuardT(const CAWMutexGuardT&) = delete;
    CAWMutexGuardT& operator=(const CAWMutexGuardT&) = delete;

private:
    MutexType& m_Mutex;
    int m_bLocked;
};

// A counting semaphore.  Names are accepted for compatibility and not used: every
// semaphore is private to the process.
class AW_OS_EXPORT CAWSemaphore {
public:
    explicit CAWSemaphore(long aInitialCount = 0, const char* aName = nullptr,
                          long aMaximumCount = 2147483647L);
    virtual ~CAWSemaphore();

    AwResult Lock();
    // Waits at most aMilliseconds (negative counts as 0); 0 when acquired, 10014 on time-out.
    AwResult Lock(long aMilliseconds);
    AwResult UnLock();
    AwResult PostN(long aCount);
    sem_t& GetSemaphoreType() { return m_Semaphore; }

    CAWSemaphore(const CAWSemaphore&) = delete;
    CAWSemaphore& operator=(const CAWSemaphore&) = delete;

private:
    sem_t m_Semaphore;
    long m_lMaximumCount;
};

// An event in the Windows sense: manual or automatic reset, Signal, Pulse and Wait.
// The state is kept under a mutex with a generation counter, so that Pulse releases
// exactly the threads waiting at that moment.  Waiters sleep on a futex word that Signal
// and Pulse advance under the mutex and wake after releasing it, so a woken waiter never
// finds the mutex still held by the thread that woke it (which would put it to sleep again,
// a second scheduling delay per wake-up under load).
class AW_OS_EXPORT CAWEventThread {
public:
    explicit CAWEventThread(bool aManualReset = false, bool aInitialState = false,
                            const char* aName = nullptr);
    ~CAWEventThread();

    AwResult Signal();
    AwResult Pulse();
    // Null waits without limit; otherwise the value's milliseconds, negative taken as 0.
    // 0 when set, 10014 on time-out.
    AwResult Wait(const CAWTimeValue* aTimeout = nullptr);

    CAWEventThread(const CAWEventThread&) = delete;
    CAWEventThread& operator=(const CAWEventThread&) = delete;

private:
    pthread_mutex_t m_Mutex;
    // The futex word the waiters sleep on: advanced under m_Mutex whenever waiters are to
    // look at the state again.
    std::atomic<uint32_t> m_nWakeSeq;
    bool m_bManualReset;
    bool m_bState;
    unsigned long m_nGeneration;
    // Waiters an automatic-reset Pulse still has to release (at most one).
    unsigned int m_nPulseReleases;
    unsigned int m_nWaiters;
};

// A condition variable over an external CAWMutexThread that the waiters hold.
class AW_OS_EXPORT CAWConditionVariableThread {
public:
    explicit CAWConditionVariableThread(CAWMutexThread& aMutex);
    ~CAWConditionVariableThread();

    // Called with the external mutex held; returns with it held again.  0 when woken,
    // 10014 after the time-out, 10001 on another failure.  Null waits without limit.
    AwResult Wait(const CAWTimeValue* aTimeout = nullptr);
    AwResult Signal();
    // Wakes every waiter and returns once all of them have left Wait.
    AwResult Broadcast();
    CAWMutexThread& GetUnderlyingMutex() { return m_MutexExternal; }

    CAWConditionVariableThread(const CAWConditionVariableThread&) = delete;
    CAWConditionVariableThread& operator=(const CAWConditionVariableThread&) = delete;

private:
    CAWMutexThread& m_MutexExternal;
    // Changed under the waiters lock; Signal reads it without, which is race-free for
    // callers that signal after changing their predicate under the external mutex.
    std::atomic<int> m_nWaiters;
    CAWMutexThread m_MutexWaiters;
    CAWSemaphore m_Sema;
    CAWEventThread m_WaitersDone;
    bool m_bBroadcast;
};

// Saves errno and restores it when it goes out of scope.
class CAWErrnoGuard {
public:
    CAWErrnoGuard() : m_nErrno(errno) {}
    CAWErrnoGuard(const CAWErrnoGuard& aOther) = default;
    CAWErrnoGuard& operator=(const CAWErrnoGuard& aOther) = default;
    ~CAWErrnoGuard() { errno = m_nErrno; }

private:
    int m_nErrno;
};
