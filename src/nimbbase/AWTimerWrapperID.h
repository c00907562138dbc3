// Timer wrappers: a timer owned by its user and fired on the thread it was
// scheduled from, and precise timers ticked every 10 ms by a thread of their
// own and delivered to an owner thread as events.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWTimeValue.h"
#include "nimbbase/AWTimerQueue.h"

class CAWTimerWrapperID;

class AW_OS_EXPORT CAWTimerWrapperIDSink {
public:
    virtual void OnTimer(CAWTimerWrapperID* aId) = 0;

protected:
    virtual ~CAWTimerWrapperIDSink() = default;
};

// Bound, on its first Schedule, to the timer queue of the calling thread.
// Scheduling, cancelling and destruction happen on that thread; the sink may
// cancel or destroy the wrapper inside OnTimer.
class AW_OS_EXPORT CAWTimerWrapperID : public IAWTimerHandler {
public:
    CAWTimerWrapperID();
    ~CAWTimerWrapperID() override;

    // aCount 0 is unlimited.  The bound queue's result (0; 10012 when the
    // new schedule replaced a running one; 10008 for an interval of zero or
    // less with a count other than 1; 10002 when the reactor is not open),
    // or 10005 when the calling thread has no timer queue.
    AwResult Schedule(CAWTimerWrapperIDSink* aSink, const CAWTimeValue& aInterval,
                      unsigned long aCount = 0);
    // 0 when not scheduled; else the queue's result (10011 when the timer
    // had already run out).
    AwResult Cancel();

    void OnTimeout(const CAWTimeValue& aCurTime, void* aArg) override;

protected:
    int m_bScheduled;
    IAWTimerQueue* m_pTimerQueue;
};

class CAWTimerPreciseWrapperID;

class AW_OS_EXPORT CAWTimerPreciseWrapperIDSink {
public:
    virtual void OnTimer(CAWTimerPreciseWrapperID* aId) = 0;

protected:
    virtual ~CAWTimerPreciseWrapperIDSink() = default;
};

// What a precise wrapper shares with its expiry events still queued on the
// owner thread: an event finds out through it whether its wrapper is still
// there and still scheduled.
struct CAWTimerPreciseState {
    std::recursive_mutex m_Lock;
    CAWTimerPreciseWrapperID* m_pWrapper = nullptr;  // null once destroyed
    std::atomic<int> m_nStatus{0};
};

class AW_OS_EXPORT CAWTimerPreciseWrapperID : public IAWTimerHandler {
public:
    CAWTimerPreciseWrapperID();
    ~CAWTimerPreciseWrapperID() override;

    // Expiries go to the thread registered under aOwnerType.  0; 10008 for
    // owner type 4 or 5 or a refused interval; 10005 when there is no such
    // thread, it has no event queue, or there is no precise-timer manager.
    AwResult Schedule(CAWTimerPreciseWrapperIDSink* aSink, const CAWTimeValue& aInterval,
                      unsigned long aCount, int aOwnerType);
    // 10001 when not scheduled; 10005 without a manager; else the manager's
    // result (0, or 10011 when the timer had run out).
    AwResult Cancel();
    int GetStatus() const { return m_pState->m_nStatus.load(std::memory_order_acquire); }

    // On the precise-timer thread: posts the expiry to the owner thread.
    void OnTimeout(const CAWTimeValue& aCurTime, void* aArg) override;

private:
    std::shared_ptr<CAWTimerPreciseState> m_pState;
    int m_nOwnerType;
    CAWThread* m_pOwnerThread;
    // Read by the ticking thread while the owner may reschedule.
    std::atomic<IAWEventQueue*> m_pOwnerQueue;
};

// One expiry of a precise timer, run on the owner thread.
class AW_OS_EXPORT CEventTimer : public IAWEvent {
public:
    CEventTimer(CAWTimerPreciseWrapperIDSink* aSink, CAWTimerPreciseWrapperID* aWrapper,
                std::shared_ptr<CAWTimerPreciseState> aState);

    long OnEventFire() override;

private:
    CAWTimerPreciseWrapperIDSink* m_pSink;
    CAWTimerPreciseWrapperID* m_pWrapper;
    std::shared_ptr<CAWTimerPreciseState> m_pState;
};

// The precise-timer thread (type 5): a 10 ms periodic timerfd ticks a
// two-hour timing wheel.  Its Stop really ends the thread, so the thread
// manager's shutdown joins it; the next use makes a new one.
class AW_OS_EXPORT CAWTimerPreciseManager : public CAWThread, public CAWStopFlag {
public:
    enum { SLOT_MSEC = 10, MAX_INTERVAL_MSEC = 7200000 };

    // The process's manager, made on first use; null when it cannot be made.
    static CAWTimerPreciseManager* Instance();
    // The manager if one exists; never makes one.
    static CAWTimerPreciseManager* GetExisting();

    // The calendar's result (0, 10012 for a reschedule, 10007, 10008), or
    // 10005 without a calendar.
    AwResult Schedule(CAWTimerPreciseWrapperID* aWrapper, CAWTimerPreciseWrapperIDSink* aSink,
                      const CAWTimeValue& aInterval, unsigned long aCount);
    // 10005 for a null wrapper or without a calendar; else the calendar's.
    AwResult Cancel(CAWTimerPreciseWrapperID* aWrapper);

    void OnThreadInit() override;
    void OnThreadRun() override;
    long Stop(CAWTimeValue* aTimeout = nullptr) override;

protected:
    CAWTimerPreciseManager();
    ~CAWTimerPreciseManager() override;

private:
    CAWTimerQueueCalendar* m_pCalendar;
    CAWMutexThread m_Mutex;
    int m_nTimerFd;
    int m_nWakeFd;
};
