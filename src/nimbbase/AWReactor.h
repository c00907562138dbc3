// Reactors: the event loop of one framework thread.  A reactor is an event
// queue that any thread may post to, a timer queue, and a repository of
// socket handlers whose readiness it dispatches, all served by one epoll
// loop on the thread that opened it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "nimbbase/AWCleanUp.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWTimeValue.h"
#include "nimbbase/AWTimerQueue.h"

typedef int AW_HANDLE;
#ifndef AW_INVALID_HANDLE
#define AW_INVALID_HANDLE (-1)
#endif

class AW_OS_EXPORT IAWEventHandler {
public:
    enum {
        NULL_MASK = 0,
        ACCEPT_MASK = (1 << 0),
        CONNECT_MASK = (1 << 1),
        READ_MASK = (1 << 2),
        WRITE_MASK = (1 << 3),
        EXCEPT_MASK = (1 << 4),
        TIMER_MASK = (1 << 5),
        ALL_EVENTS_MASK = 0x3F,
        SHOULD_CALL = (1 << 6),
        CLOSE_MASK = (1 << 7),
        EVENTQUEUE_MASK = (1 << 8)
    };
    typedef long MASK;

    virtual AW_HANDLE GetHandle() const { return AW_INVALID_HANDLE; }
    // 0 keeps the handler registered; anything else makes the reactor
    // remove it (and call OnClose).
    virtual int OnInput(AW_HANDLE aFd = AW_INVALID_HANDLE) {
        (void)aFd;
        return -1;
    }
    virtual int OnOutput(AW_HANDLE aFd = AW_INVALID_HANDLE) {
        (void)aFd;
        return -1;
    }
    virtual int OnException(AW_HANDLE aFd = AW_INVALID_HANDLE) {
        (void)aFd;
        return -1;
    }
    // The handler has been removed; aMask is the set of interests it had.
    virtual int OnClose(AW_HANDLE aFd, MASK aMask) {
        (void)aFd;
        (void)aMask;
        return -1;
    }
    virtual ~IAWEventHandler() = default;
};

class AW_OS_EXPORT IAWReactor : public IAWEventQueue, public IAWTimerQueue {
public:
    enum { REACTOR_TYPE_EPOLL = 8 };

    virtual int GetReactorType() = 0;
    // Prepares the reactor on the calling thread, which then runs its loop.
    virtual AwResult Open() = 0;
    virtual AwResult RegisterHandler(IAWEventHandler* aEh, IAWEventHandler::MASK aMask) = 0;
    virtual AwResult RemoveHandler(
        IAWEventHandler* aEh, IAWEventHandler::MASK aMask = IAWEventHandler::ALL_EVENTS_MASK) = 0;
    // Callable from any thread: queues a notification for the loop.
    virtual AwResult NotifyHandler(IAWEventHandler* aEh, IAWEventHandler::MASK aMask) = 0;
    virtual AwResult RunEventLoop() = 0;
    // Callable from any thread: the loop ends at its next turn.
    virtual AwResult StopEventLoop() = 0;
    virtual AwResult Close() = 0;
    virtual char* GetBufferPtr() = 0;
    virtual int GetBufferSize() = 0;
    virtual void* GetCookie() = 0;
    virtual void SetCookie(void* aCookie) = 0;

    ~IAWReactor() override = default;
};

// Socket handle -> {handler, interests}.  The generation tells a handle's
// registrations apart, so readiness reported for an earlier registration of
// a reused descriptor reaches nobody.
class AW_OS_EXPORT CAWEventHandlerRepository {
public:
    struct CElement {
        IAWEventHandler* m_pEh = nullptr;
        IAWEventHandler::MASK m_Mask = 0;
        uint32_t m_nGeneration = 0;
    };

    // 0 when found.
    AwResult Find(AW_HANDLE aFd, CElement& aEle) const;
    // 0 for a new handle, 10012 when an element was replaced, 10008 for
    // the invalid handle.
    AwResult Bind(AW_HANDLE aFd, const CElement& aEle);
    AwResult UnBind(AW_HANDLE aFd);
    bool IsEmpty() const { return m_Handlers.empty(); }
    size_t Size() const { return m_Handlers.size(); }
    void Clear() { m_Handlers.clear(); }

private:
    std::map<AW_HANDLE, CElement> m_Handlers;
};

class AW_OS_EXPORT CAWReactorBase : public IAWReactor,
                                    public CAWStopFlag,
                                    public CAWEventQueueUsingMutex {
public:
    enum { BUFFER_SIZE = 0xFFFF, MAX_EVENTS_PER_TURN = 100000 };

    CAWReactorBase();
    ~CAWReactorBase() override;

    AwResult PostEvent(IAWEvent* aEvent, EPriority aPri = EPRIORITY_NORMAL) override;
    AwResult SendEvent(IAWEvent* aEvent) override;
    unsigned long GetPendingEventsCount() override;

    int GetReactorType() override { return REACTOR_TYPE_EPOLL; }
    AwResult Open() override;
    AwResult RegisterHandler(IAWEventHandler* aEh, IAWEventHandler::MASK aMask) override;
    AwResult RemoveHandler(IAWEventHandler* aEh,
                           IAWEventHandler::MASK aMask = IAWEventHandler::ALL_EVENTS_MASK) override;
    AwResult StopEventLoop() override;
    AwResult Close() override;
    char* GetBufferPtr() override { return m_szBuffer; }
    int GetBufferSize() override { return BUFFER_SIZE; }
    void* GetCookie() override { return m_pCookie; }
    void SetCookie(void* aCookie) override { m_pCookie = aCookie; }

    AwResult ScheduleTimer(IAWTimerHandler* aTh, void* aArg, const CAWTimeValue& aInterval,
                           unsigned long aCount) override;
    AwResult CancelTimer(IAWTimerHandler* aTh) override;

    // Dispatches readiness or a notification for a handle; the invalid
    // handle serves the event queue.
    AwResult ProcessHandleEvent(AW_HANDLE aFd, IAWEventHandler::MASK aMask, AwResult aReason,
                                bool aIsNotify, bool aConnectFailed = false);
    // Fires the due timers; returns the time left to the next one.
    CAWTimeValue ProcessTimerTick();

protected:
    virtual void OnHandleRemoved(AW_HANDLE aFd) = 0;
    virtual AwResult OnHandleRegister(AW_HANDLE aFd, IAWEventHandler::MASK aMask,
                                      IAWEventHandler* aEh) = 0;
    // The interests or the generation of a registered handle changed.
    virtual void OnHandleModify(AW_HANDLE aFd, IAWEventHandler::MASK aMask, uint32_t aGeneration) {
        (void)aFd;
        (void)aMask;
        (void)aGeneration;
    }
    uint32_t NewGeneration();

    AwResult RemoveHandleWithoutFinding_i(AW_HANDLE aFd,
                                          const CAWEventHandlerRepository::CElement& aEle,
                                          IAWEventHandler::MASK aRemoveMask);
    // Runs at most MAX_EVENTS_PER_TURN queued events; true when more wait.
    bool ProcessEventQueue();

    CAWEnsureSingleThread m_OwnerThread;
    CAWTimerQueueOrderedList* m_pTimerQueue;
    CAWEventQueueBase::EventsType m_RunningEvents;
    CAWEventHandlerRepository m_Repository;
    // The generation of the latest registration; OnHandleRegister reads it.
    uint32_t m_nNextGeneration;
    char m_szBuffer[BUFFER_SIZE];
    void* m_pCookie;
};

// The main thread's reactor: posted events, notifications and timers on an
// epoll loop with an eventfd wake-up.  It refuses socket handlers.
class AW_OS_EXPORT CAWReactorWin32Message : public CAWReactorBase {
public:
    CAWReactorWin32Message();
    ~CAWReactorWin32Message() override;

    AwResult Open() override;
    AwResult NotifyHandler(IAWEventHandler* aEh, IAWEventHandler::MASK aMask) override;
    AwResult RunEventLoop() override;
    AwResult StopEventLoop() override;
    AwResult Close() override;

protected:
    void OnHandleRemoved(AW_HANDLE aFd) override;
    AwResult OnHandleRegister(AW_HANDLE aFd, IAWEventHandler::MASK aMask,
                              IAWEventHandler* aEh) override;

    // Handles one epoll readiness report of a socket.
    virtual void ProcessSocketEvent(uint64_t aData, uint32_t aEvents);
    // Takes the queued notifications and dispatches them.
    void ProcessNotifications();
    // Waits for input at most until the next timer is due.
    void WaitAndDispatch(const CAWTimeValue& aTimeLeft);
    void Wake();

    int m_nEpoll;
    // Made by the first Open and closed only by the destructor, so that a notifying
    // thread may write to it after releasing m_NotifyLock without meeting a closed (or
    // reused) descriptor; m_bNotifyOpen tells whether the loop takes notifications.
    int m_nWakeFd;

    struct CNotification {
        AW_HANDLE m_Fd;
        IAWEventHandler::MASK m_Mask;
    };
    CAWMutexThread m_NotifyLock;
    bool m_bNotifyOpen;
    std::deque<CNotification> m_Notifications;
    std::deque<CNotification> m_NotificationsRunning;
    // The length of m_Notifications, stored under m_NotifyLock, read by the loop without it.
    std::atomic<size_t> m_nNotifications;
    // True while the loop is in (or about to enter) its epoll wait: only then does a
    // notification need the wake-up write.  The loop sets it before looking at
    // m_nNotifications one last time and a notifier reads it after storing that count,
    // both sequentially consistent, so one of the two always sees the other.
    std::atomic<bool> m_bSleeping;
};

// The socket reactor of network and reactor threads.  Level-triggered epoll:
// reading is watched while READ or ACCEPT interest is held and writing only
// while WRITE or CONNECT interest is held, so a handler with nothing to send
// does not wake the loop.  Errors and hang-ups become CLOSE.
class AW_OS_EXPORT CAWReactorWin32AsyncSelect : public CAWReactorWin32Message {
public:
    CAWReactorWin32AsyncSelect();
    ~CAWReactorWin32AsyncSelect() override;

    // Watches exactly the events of aMask for the handle.
    AwResult DoAsyncSelect_i(AW_HANDLE aFd, IAWEventHandler::MASK aMask);
    AwResult CancelAsyncSelect(AW_HANDLE aFd);

protected:
    void OnHandleRemoved(AW_HANDLE aFd) override;
    AwResult OnHandleRegister(AW_HANDLE aFd, IAWEventHandler::MASK aMask,
                              IAWEventHandler* aEh) override;
    void OnHandleModify(AW_HANDLE aFd, IAWEventHandler::MASK aMask, uint32_t aGeneration) override;
    void ProcessSocketEvent(uint64_t aData, uint32_t aEvents) override;

private:
    AwResult Select_i(AW_HANDLE aFd, IAWEventHandler::MASK aMask, uint32_t aGeneration, bool aAdd);
};
