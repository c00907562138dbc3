#include "nimbbase/AWReactor.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// epoll data of the wake-up descriptor; sockets carry (generation << 32) | fd
// with a generation that is never 0xFFFFFFFF.
const uint64_t kWakeData = ~static_cast<uint64_t>(0);
const int kMaxEpollEvents = 256;
// The wake-up counter is read back once per this many reported wake-ups (a mask).
const uint32_t kWakeUpsPerDrain = 0xFFFF;

uint64_t PackData(AW_HANDLE aFd, uint32_t aGeneration) {
    return (static_cast<uint64_t>(aGeneration) << 32) | static_cast<uint32_t>(aFd);
}

uint32_t EpollEventsFor(IAWEventHandler::MASK aMask) {
    uint32_t events = EPOLLRDHUP;
    if (aMask & (IAWEventHandler::READ_MASK | IAWEventHandler::ACCEPT_MASK)) {
        events |= EPOLLIN;
    }
    if (aMask & (IAWEventHandler::WRITE_MASK | IAWEventHandler::CONNECT_MASK)) {
        events |= EPOLLOUT;
    }
    return events;
}

int SocketError(AW_HANDLE aFd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(aFd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return errno;
    }
    return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Repository

AwResult CAWEventHandlerRepository::Find(AW_HANDLE aFd, CElement& aEle) const {
    auto it = m_Handlers.find(aFd);
    if (it == m_Handlers.end()) {
        return AW_ERROR_NOT_FOUND;
    }
    aEle = it->second;
    return AW_OK;
}

AwResult CAWEventHandlerRepository::Bind(AW_HANDLE aFd, const CElement& aEle) {
    if (aFd == AW_INVALID_HANDLE) {
        return AW_ERROR_INVALID_ARG;
    }
    auto res = m_Handlers.insert(std::make_pair(aFd, aEle));
    if (!res.second) {
        res.first->second = aEle;
        return AW_ERROR_FOUND;
    }
    return AW_OK;
}

AwResult CAWEventHandlerRepository::UnBind(AW_HANDLE aFd) {
    return m_Handlers.erase(aFd) ? AW_OK : AW_ERROR_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// CAWReactorBase

CAWReactorBase::CAWReactorBase()
    : m_pTimerQueue(nullptr), m_nNextGeneration(0), m_pCookie(nullptr) {
    std::memset(m_szBuffer, 0, sizeof(m_szBuffer));
}

CAWReactorBase::~CAWReactorBase() {
    delete m_pTimerQueue;
    m_pTimerQueue = nullptr;
}

AwResult CAWReactorBase::PostEvent(IAWEvent* aEvent, EPriority aPri) {
    unsigned long oldSize = 0;
    AwResult rv = PostEventWithOldSize(aEvent, aPri, &oldSize);
    // Only the post into an empty queue wakes the loop; the rest are
    // picked up by the same batch or by its re-notification.
    if (rv == AW_OK && oldSize == 0) {
        NotifyHandler(nullptr, IAWEventHandler::EVENTQUEUE_MASK);
    }
    return rv;
}

AwResult CAWReactorBase::SendEvent(IAWEvent* aEvent) {
    return CAWEventQueueUsingMutex::SendEvent(aEvent);
}

unsigned long CAWReactorBase::GetPendingEventsCount() {
    return CAWEventQueueUsingMutex::GetPendingEventsCount();
}

uint32_t CAWReactorBase::NewGeneration() {
    if (++m_nNextGeneration == 0xFFFFFFFFu) {
        m_nNextGeneration = 1;
    }
    return m_nNextGeneration;
}

AwResult CAWReactorBase::Open() {
    m_OwnerThread.Reset2CurrentThreadId();
    CAWStopFlag::m_Est.Reset2CurrentThreadId();
    CAWEventQueueBase::Reset2CurrentThreadId();
    if (!m_pTimerQueue) {
        m_pTimerQueue = new (std::nothrow) CAWTimerQueueOrderedList(nullptr);
        if (!m_pTimerQueue) {
            return AW_ERROR_OUT_OF_MEMORY;
        }
    }
    if (!m_Repository.IsEmpty()) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    // A reactor opened again after Close takes events again.
    m_bIsStopped.store(0, std::memory_order_release);
    return AW_OK;
}

AwResult CAWReactorBase::StopEventLoop() {
    SetStopFlag();
    CAWEventQueueBase::Stop();
    return AW_OK;
}

AwResult CAWReactorBase::Close() {
    delete m_pTimerQueue;
    m_pTimerQueue = nullptr;
    m_Repository.Clear();
    // Nothing is accepted any more, and what is queued is disposed of unrun
    // (a waiting sender is released with 10009).
    CAWEventQueueBase::Stop();
    DestoryPendingEvents();
    SetStopFlag();
    return AW_OK;
}

AwResult CAWReactorBase::ScheduleTimer(IAWTimerHandler* aTh, void* aArg,
                                       const CAWTimeValue& aInterval, unsigned long aCount) {
    if (!m_pTimerQueue) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    return m_pTimerQueue->ScheduleTimer(aTh, aArg, aInterval, aCount);
}

AwResult CAWReactorBase::CancelTimer(IAWTimerHandler* aTh) {
    if (!m_pTimerQueue) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    return m_pTimerQueue->CancelTimer(aTh);
}

CAWTimeValue CAWReactorBase::ProcessTimerTick() {
    CAWTimeValue left = CAWTimeValue::s_tvMax;
    if (m_pTimerQueue) {
        m_pTimerQueue->CheckExpire(&left);
    }
    return left;
}

bool CAWReactorBase::ProcessEventQueue() {
    unsigned long remain = 0;
    m_RunningEvents.clear();
    if (PopPendingEventsWithoutWait(m_RunningEvents, MAX_EVENTS_PER_TURN, &remain) != AW_OK) {
        return false;
    }
    ProcessEvents(m_RunningEvents);
    m_RunningEvents.clear();
    return remain > 0;
}

AwResult CAWReactorBase::ProcessHandleEvent(AW_HANDLE aFd, IAWEventHandler::MASK aMask,
                                            AwResult aReason, bool aIsNotify, bool aConnectFailed) {
    (void)aReason;
    if (aFd == AW_INVALID_HANDLE) {
        if (ProcessEventQueue()) {
            // The rest runs after the input that is already waiting.
            NotifyHandler(nullptr, IAWEventHandler::EVENTQUEUE_MASK);
        }
        return AW_OK;
    }

    CAWEventHandlerRepository::CElement ele;
    if (m_Repository.Find(aFd, ele) != AW_OK) {
        return AW_ERROR_NOT_FOUND;
    }
    if (aMask & IAWEventHandler::CLOSE_MASK) {
        return RemoveHandleWithoutFinding_i(
            aFd, ele, IAWEventHandler::ALL_EVENTS_MASK | IAWEventHandler::SHOULD_CALL);
    }
    IAWEventHandler::MASK active = ele.m_Mask & aMask;
    if (!active && !aIsNotify) {
        return AW_OK;
    }

    // Whether the registration seen at the start is still the one in force:
    // a callback may remove, replace or delete its handler.
    auto stillSame = [&](CAWEventHandlerRepository::CElement& now) {
        return m_Repository.Find(aFd, now) == AW_OK && now.m_pEh == ele.m_pEh &&
               now.m_nGeneration == ele.m_nGeneration;
    };

    bool remove = false;
    if (aConnectFailed && (active & IAWEventHandler::CONNECT_MASK)) {
        remove = true;
    } else {
        if (active & (IAWEventHandler::ACCEPT_MASK | IAWEventHandler::READ_MASK)) {
            remove = ele.m_pEh->OnInput(aFd) != 0;
        }
        if (!remove && (active & (IAWEventHandler::CONNECT_MASK | IAWEventHandler::WRITE_MASK))) {
            CAWEventHandlerRepository::CElement now;
            if (!stillSame(now)) {
                return AW_OK;
            }
            remove = ele.m_pEh->OnOutput(aFd) != 0;
        }
    }
    if (remove) {
        CAWEventHandlerRepository::CElement now;
        if (stillSame(now)) {
            return RemoveHandleWithoutFinding_i(
                aFd, now, IAWEventHandler::ALL_EVENTS_MASK | IAWEventHandler::SHOULD_CALL);
        }
    }
    return AW_OK;
}

AwResult CAWReactorBase::RegisterHandler(IAWEventHandler* aEh, IAWEventHandler::MASK aMask) {
    IAWEventHandler::MASK m = aMask & IAWEventHandler::ALL_EVENTS_MASK;
    if (!aEh || !m) {
        return AW_ERROR_INVALID_ARG;
    }
    AW_HANDLE fd = aEh->GetHandle();
    CAWEventHandlerRepository::CElement ele;
    bool found = fd != AW_INVALID_HANDLE && m_Repository.Find(fd, ele) == AW_OK;
    if (found && ele.m_pEh == aEh && ele.m_Mask == m) {
        return AW_OK;
    }
    CAWEventHandlerRepository::CElement next;
    next.m_pEh = aEh;
    next.m_Mask = m;
    if (!found) {
        next.m_nGeneration = NewGeneration();
        AwResult rv = OnHandleRegister(fd, m, aEh);
        if (rv != AW_OK) {
            return rv;
        }
    } else {
        // Another handler on the handle starts a new generation, so that
        // readiness already reported for the old one does not reach it.
        next.m_nGeneration = ele.m_pEh == aEh ? ele.m_nGeneration : NewGeneration();
        OnHandleModify(fd, m, next.m_nGeneration);
    }
    return m_Repository.Bind(fd, next);
}

AwResult CAWReactorBase::RemoveHandler(IAWEventHandler* aEh, IAWEventHandler::MASK aMask) {
    IAWEventHandler::MASK m = aMask & IAWEventHandler::ALL_EVENTS_MASK;
    if (!aEh || !m) {
        return AW_ERROR_INVALID_ARG;
    }
    AW_HANDLE fd = aEh->GetHandle();
    if (fd == AW_INVALID_HANDLE) {
        return AW_OK;
    }
    CAWEventHandlerRepository::CElement ele;
    if (m_Repository.Find(fd, ele) != AW_OK) {
        return AW_OK;
    }
    return RemoveHandleWithoutFinding_i(fd, ele, m);
}

AwResult CAWReactorBase::RemoveHandleWithoutFinding_i(
    AW_HANDLE aFd, const CAWEventHandlerRepository::CElement& aEle,
    IAWEventHandler::MASK aRemoveMask) {
    IAWEventHandler::MASK newMask = aEle.m_Mask & ~(aRemoveMask & IAWEventHandler::ALL_EVENTS_MASK);
    if (newMask == aEle.m_Mask) {
        return AW_OK;
    }
    if (newMask) {
        CAWEventHandlerRepository::CElement next = aEle;
        next.m_Mask = newMask;
        OnHandleModify(aFd, newMask, next.m_nGeneration);
        return m_Repository.Bind(aFd, next);
    }
    m_Repository.UnBind(aFd);
    OnHandleRemoved(aFd);
    if (aRemoveMask & IAWEventHandler::SHOULD_CALL) {
        aEle.m_pEh->OnClose(aFd, aEle.m_Mask);
    }
    return AW_OK;
}

// ---------------------------------------------------------------------------
// CAWReactorWin32Message

CAWReactorWin32Message::CAWReactorWin32Message()
    : m_nEpoll(-1), m_nWakeFd(-1), m_bNotifyOpen(false), m_nNotifications(0), m_bSleeping(false) {}

CAWReactorWin32Message::~CAWReactorWin32Message() {
    CAWReactorWin32Message::Close();
    if (m_nWakeFd >= 0) {
        ::close(m_nWakeFd);
        m_nWakeFd = -1;
    }
}

AwResult CAWReactorWin32Message::Open() {
    if (m_nEpoll >= 0) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    AwResult rv = CAWReactorBase::Open();
    if (rv != AW_OK) {
        Close();
        return rv;
    }
    m_nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    int wakeFd = -1;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_NotifyLock);
        if (m_nWakeFd < 0) {
            m_nWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        }
        wakeFd = m_nWakeFd;
    }
    if (m_nEpoll < 0 || wakeFd < 0) {
        Close();
        return AW_ERROR_FAILURE;
    }
    // A wake-up left over from before a Close is dropped.
    uint64_t stale = 0;
    ssize_t drained = ::read(wakeFd, &stale, sizeof(stale));
    (void)drained;
    // Edge-triggered: every write is reported once, so the loop need not read the
    // counter back after each wake-up (one system call less per wake-up); it drains the
    // counter only now and then, long before it could fill.
    epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakeData;
    if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
        Close();
        return AW_ERROR_FAILURE;
    }
    // The loop waits exactly until its next timer; the default 50 us of
    // timer slack would only add to every timer's lateness.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_NotifyLock);
        m_bNotifyOpen = true;
    }
    SetStartFlag();
    // Events posted before the reactor was open found no loop to wake.
    if (GetPendingEventsCount() > 0) {
        NotifyHandler(nullptr, IAWEventHandler::EVENTQUEUE_MASK);
    }
    return AW_OK;
}

AwResult CAWReactorWin32Message::Close() {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_NotifyLock);
        m_bNotifyOpen = false;
        m_Notifications.clear();
        m_nNotifications.store(0, std::memory_order_seq_cst);
    }
    m_NotificationsRunning.clear();
    if (m_nEpoll >= 0) {
        ::close(m_nEpoll);
        m_nEpoll = -1;
    }
    return CAWReactorBase::Close();
}

void CAWReactorWin32Message::Wake() {
    int fd;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_NotifyLock);
        fd = m_nWakeFd;
    }
    // Written outside the lock: the loop takes m_NotifyLock as soon as it wakes.  The
    // descriptor stays open until the destructor.
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof(one));
        (void)n;
    }
}

AwResult CAWReactorWin32Message::NotifyHandler(IAWEventHandler* aEh, IAWEventHandler::MASK aMask) {
    CNotification n;
    n.m_Fd = aEh ? aEh->GetHandle() : AW_INVALID_HANDLE;
    n.m_Mask = aMask;
    bool wasEmpty;
    int fd;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_NotifyLock);
        if (!m_bNotifyOpen) {
            return AW_ERROR_UNEXPECTED;
        }
        wasEmpty = m_Notifications.empty();
        m_Notifications.push_back(n);
        m_nNotifications.store(m_Notifications.size(), std::memory_order_seq_cst);
        fd = m_nWakeFd;
    }
    // A notification behind others rides on the wake-up of the first.  The first needs
    // one only when the loop is asleep (or about to sleep): an awake loop looks at the
    // count before it waits again.  The write comes after the lock is released, so that
    // the woken loop does not block on it at once.
    if (wasEmpty && m_bSleeping.load(std::memory_order_seq_cst)) {
        uint64_t one = 1;
        ssize_t w = ::write(fd, &one, sizeof(one));
        (void)w;
    }
    return AW_OK;
}

AwResult CAWReactorWin32Message::StopEventLoop() {
    CAWReactorBase::StopEventLoop();
    Wake();
    return AW_OK;
}

void CAWReactorWin32Message::ProcessNotifications() {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_NotifyLock);
        m_NotificationsRunning.swap(m_Notifications);
        m_nNotifications.store(0, std::memory_order_seq_cst);
    }
    while (!m_NotificationsRunning.empty()) {
        CNotification n = m_NotificationsRunning.front();
        m_NotificationsRunning.pop_front();
        ProcessHandleEvent(n.m_Fd, n.m_Mask, AW_OK, true);
        if (m_nEpoll < 0) {
            break;  // closed from inside a callback
        }
    }
}

void CAWReactorWin32Message::WaitAndDispatch(const CAWTimeValue& aTimeLeft) {
    epoll_event events[kMaxEpollEvents];
    timespec ts;
    timespec* timeout = nullptr;
    if (aTimeLeft != CAWTimeValue::s_tvMax) {
        long sec = aTimeLeft.GetSec();
        long usec = aTimeLeft.GetUsec();
        if (sec < 0 || usec < 0) {
            sec = 0;
            usec = 0;
        }
        ts.tv_sec = sec;
        ts.tv_nsec = usec * 1000L;
        timeout = &ts;
    }
    // From here on a notifier writes the wake-up; one that came before is seen in the
    // count, and then the wait only collects input that is ready already.
    m_bSleeping.store(true, std::memory_order_seq_cst);
    if (m_nNotifications.load(std::memory_order_seq_cst) != 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
        timeout = &ts;
    }
    int n = ::epoll_pwait2(m_nEpoll, events, kMaxEpollEvents, timeout, nullptr);
    if (n < 0 && errno == ENOSYS) {
        // Kernels before 5.11: millisecond waits, rounded up so that a
        // timer is never checked before it is due.
        int ms = -1;
        if (timeout) {
            long long total =
                static_cast<long long>(ts.tv_sec) * 1000 + (ts.tv_nsec + 999999) / 1000000;
            ms = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
        }
        n = ::epoll_wait(m_nEpoll, events, kMaxEpollEvents, ms);
    }
    m_bSleeping.store(false, std::memory_order_relaxed);
    for (int i = 0; i < n && m_nEpoll >= 0; ++i) {
        if (events[i].data.u64 == kWakeData) {
            // Counted per loop thread: a thread runs one loop at a time.
            thread_local uint32_t t_nWakeUps = 0;
            if ((++t_nWakeUps & kWakeUpsPerDrain) == 0) {
                uint64_t count;
                ssize_t r = ::read(m_nWakeFd, &count, sizeof(count));
                (void)r;
            }
            continue;
        }
        ProcessSocketEvent(events[i].data.u64, events[i].events);
    }
    // Also after a time-out or a signal: notifications made while the loop was awake
    // came without a wake-up.
    if (m_nEpoll >= 0 && m_nNotifications.load(std::memory_order_seq_cst) != 0) {
        ProcessNotifications();
    }
}

AwResult CAWReactorWin32Message::RunEventLoop() {
    if (m_nEpoll < 0) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    while (!IsFlagStopped() && m_nEpoll >= 0) {
        CAWTimeValue left = ProcessTimerTick();
        if (IsFlagStopped() || m_nEpoll < 0) {
            break;
        }
        WaitAndDispatch(left);
    }
    return AW_OK;
}

void CAWReactorWin32Message::ProcessSocketEvent(uint64_t aData, uint32_t aEvents) {
    (void)aData;
    (void)aEvents;
}

void CAWReactorWin32Message::OnHandleRemoved(AW_HANDLE aFd) {
    (void)aFd;
}

AwResult CAWReactorWin32Message::OnHandleRegister(AW_HANDLE aFd, IAWEventHandler::MASK aMask,
                                                  IAWEventHandler* aEh) {
    (void)aFd;
    (void)aMask;
    (void)aEh;
    return AW_ERROR_UNEXPECTED;
}

// ---------------------------------------------------------------------------
// CAWReactorWin32AsyncSelect

CAWReactorWin32AsyncSelect::CAWReactorWin32AsyncSelect() = default;

CAWReactorWin32AsyncSelect::~CAWReactorWin32AsyncSelect() = default;

AwResult CAWReactorWin32AsyncSelect::Select_i(AW_HANDLE aFd, IAWEventHandler::MASK aMask,
                                              uint32_t aGeneration, bool aAdd) {
    if (m_nEpoll < 0 || aFd == AW_INVALID_HANDLE) {
        return AW_ERROR_UNEXPECTED;
    }
    epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EpollEventsFor(aMask);
    ev.data.u64 = PackData(aFd, aGeneration);
    int rc = ::epoll_ctl(m_nEpoll, aAdd ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, aFd, &ev);
    if (rc != 0 && !aAdd && errno == ENOENT) {
        // The descriptor was closed and reused without being removed.
        rc = ::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, aFd, &ev);
    }
    return rc == 0 ? AW_OK : AW_ERROR_UNEXPECTED;
}

AwResult CAWReactorWin32AsyncSelect::OnHandleRegister(AW_HANDLE aFd, IAWEventHandler::MASK aMask,
                                                      IAWEventHandler* aEh) {
    (void)aEh;
    return Select_i(aFd, aMask, m_nNextGeneration, true);
}

void CAWReactorWin32AsyncSelect::OnHandleModify(AW_HANDLE aFd, IAWEventHandler::MASK aMask,
                                                uint32_t aGeneration) {
    Select_i(aFd, aMask, aGeneration, false);
}

void CAWReactorWin32AsyncSelect::OnHandleRemoved(AW_HANDLE aFd) {
    CancelAsyncSelect(aFd);
}

AwResult CAWReactorWin32AsyncSelect::DoAsyncSelect_i(AW_HANDLE aFd, IAWEventHandler::MASK aMask) {
    const IAWEventHandler::MASK io = IAWEventHandler::CONNECT_MASK | IAWEventHandler::ACCEPT_MASK |
                                     IAWEventHandler::READ_MASK | IAWEventHandler::WRITE_MASK;
    if (!(aMask & io)) {
        CancelAsyncSelect(aFd);
        return AW_OK;
    }
    CAWEventHandlerRepository::CElement ele;
    uint32_t generation = m_Repository.Find(aFd, ele) == AW_OK ? ele.m_nGeneration : 0;
    return Select_i(aFd, aMask, generation, false);
}

AwResult CAWReactorWin32AsyncSelect::CancelAsyncSelect(AW_HANDLE aFd) {
    if (m_nEpoll < 0 || aFd == AW_INVALID_HANDLE) {
        return AW_ERROR_UNEXPECTED;
    }
    // A descriptor closed before its removal has left epoll already.
    if (::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, aFd, nullptr) != 0 && errno != EBADF &&
        errno != ENOENT) {
        return AW_ERROR_UNEXPECTED;
    }
    return AW_OK;
}

void CAWReactorWin32AsyncSelect::ProcessSocketEvent(uint64_t aData, uint32_t aEvents) {
    AW_HANDLE fd = static_cast<AW_HANDLE>(static_cast<uint32_t>(aData));
    uint32_t generation = static_cast<uint32_t>(aData >> 32);
    CAWEventHandlerRepository::CElement ele;
    auto current = [&]() {
        return m_Repository.Find(fd, ele) == AW_OK && ele.m_nGeneration == generation;
    };
    if (!current()) {
        return;  // reported for a registration that has gone since
    }

    if (aEvents & EPOLLERR) {
        bool connecting = (ele.m_Mask & IAWEventHandler::CONNECT_MASK) != 0;
        IAWEventHandler::MASK mask = IAWEventHandler::CLOSE_MASK;
        if (connecting) {
            mask |= IAWEventHandler::CONNECT_MASK;
        }
        ProcessHandleEvent(fd, mask, AW_ERROR_FAILURE, false, connecting);
        return;
    }

    if (aEvents & (EPOLLRDHUP | EPOLLHUP)) {
        // A connection accepted and closed at once by the peer: the connect
        // completed first and is reported as such.
        if ((aEvents & EPOLLOUT) && (ele.m_Mask & IAWEventHandler::CONNECT_MASK) &&
            SocketError(fd) == 0) {
            ProcessHandleEvent(fd, IAWEventHandler::CONNECT_MASK | IAWEventHandler::WRITE_MASK,
                               AW_OK, false);
            if (!current()) {
                return;
            }
        }
        // The peer closed: hand over what is still readable while the
        // handler takes it, then close.
        for (;;) {
            int pending = 0;
            if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) {
                break;
            }
            ProcessHandleEvent(fd, IAWEventHandler::READ_MASK, AW_OK, false);
            if (!current()) {
                return;
            }
            int after = 0;
            if (::ioctl(fd, FIONREAD, &after) != 0 || after >= pending) {
                break;
            }
        }
        ProcessHandleEvent(fd, IAWEventHandler::CLOSE_MASK, AW_ERROR_FAILURE, false);
        return;
    }

    IAWEventHandler::MASK mask = 0;
    if (aEvents & EPOLLIN) {
        mask |= IAWEventHandler::READ_MASK | IAWEventHandler::ACCEPT_MASK;
    }
    if (aEvents & EPOLLOUT) {
        if (ele.m_Mask & IAWEventHandler::CONNECT_MASK) {
            if (SocketError(fd) != 0) {
                ProcessHandleEvent(fd, IAWEventHandler::CONNECT_MASK | IAWEventHandler::CLOSE_MASK,
                                   AW_ERROR_FAILURE, false, true);
                return;
            }
            mask |= IAWEventHandler::CONNECT_MASK;
        }
        mask |= IAWEventHandler::WRITE_MASK;
    }
    if (mask) {
        ProcessHandleEvent(fd, mask, AW_OK, false);
    }
}
