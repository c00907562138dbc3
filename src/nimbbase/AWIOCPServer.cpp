/*
 * Completion-port style server over epoll. Worker threads share one epoll set, and each turn they
 * run timers and posted events before a bounded epoll_wait. The listener and every connection are
 * armed one shot, so one worker handles each event. An accepted socket stays in its accept phase
 * until its first data. Then the sink gets OnAccept, and the connection becomes a client served
 * through OnReceive, OnSend and OnDisconnect. m_PoolLock guards the pools, connection sets and
 * accept count; each connection's m_Lock is taken after m_PoolLock whenever both are held. Close
 * must come from a thread outside the workers.
 */
#include "nimbbase/AWIOCPServer.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"

namespace {

// Tags of the server's own descriptors in the epoll set; connections carry
// their CConnection pointer instead.
char g_ListenTag;
char g_WakeTag;
char g_StopTag;

// The server whose worker loop runs on this thread, if any.
thread_local CIOCPServer* t_pWorkerOf = nullptr;

// EPOLLONESHOT disarms a socket after one delivery until an EPOLL_CTL_MOD re-arms it, and
// EPOLLRDHUP reports a peer's half-close as readable work.
const uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// Bounds one listener turn, so during a flood of connections a worker still gets back to its
// timers and events.
const int kAcceptsPerTurn = 64;
const int kCompletionsPerWait = 16;

// CLOCK_MONOTONIC does not jump when the wall clock changes, so stored timer deadlines stay
// consistent.
int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The emulation state of one socket: which context currently stands for it
// (the accept context until the first data, then the client context), its
// queue of sends, and who may touch it.  Exactly one worker handles a
// connection at a time; others that are handed an event for it record the
// event for that worker.  Records are pooled and freed only when the server
// closes: a worker may still hold an event delivered for a connection that
// has just been removed, and finds the record idle or reused, never freed.
struct CIOCPServer::CConnection {
    bool m_bInUse = false;
    AW_HANDLE m_Socket = AW_INVALID_HANDLE;
    // Set from accept until the first data completes it; null for an attached socket.
    CIOCPSocketContext* m_pAccept = nullptr;
    // Null during the accept phase, which is how HandleConnection chooses between ReadAccept and
    // ReadClient.
    CIOCPSocketContext* m_pClient = nullptr;
    CAWMutexThread m_Lock;
    std::deque<CIOCPSocketContext*> m_Sends;
    // Armed in the epoll set and nobody handles it.
    bool m_bArmed = false;
    // True while a worker is inside HandleConnection for this connection.
    bool m_bHandling = false;
    // Event bits handed to another worker while one handles the connection. This happens when
    // PostSend re-arms the socket between an event's delivery and its worker taking m_Lock; the
    // handling worker then runs another pass with those bits.
    uint32_t m_nPendingEvents = 0;
    // Set by a failed read, send, keepalive or context allocation, or by DisconnectClient; the
    // handling worker finalizes the connection at the end of its turn.
    bool m_bClosing = false;
    // Close with a zero linger, which resets the connection, instead of shutting it down first.
    bool m_bHardClose = false;
};

// Points the scatter buffer back at the context's own buffer with its full size, so a reused
// context never keeps an earlier pointer or length.
void CIOCPSocketContext::Reset() {
    memset(&m_Overlapped, 0, sizeof(m_Overlapped));
    m_WsaBuf.iov_base = m_Buffer;
    m_WsaBuf.iov_len = IOCP_BUFFER_SIZE;
    m_Socket = AW_INVALID_HANDLE;
    memset(&m_PeerAddr, 0, sizeof(m_PeerAddr));
    memset(m_Buffer, 0, sizeof(m_Buffer));
    m_nOperation = IOCP_OP_IDLE;
    m_nExpectedLen = 0;
    m_nByteCount = 0;
    m_nSent = 0;
}

// ---------------------------------------------------------------------------
// CAWThreadIOCP

// The life-cycle lines go to the trace, not to standard output: a server
// makes two workers per processor plus two at every start.
CAWThreadIOCP::CAWThreadIOCP(CIOCPServer* aServer) : m_pServer(aServer) {
    AW_INFO_TRACE("CAWThreadIOCP::CAWThreadIOCP");
}

CAWThreadIOCP::~CAWThreadIOCP() {
    AW_INFO_TRACE("CAWThreadIOCP::~CAWThreadIOCP");
}

void CAWThreadIOCP::OnThreadRun() {
    m_pServer->WorkerLoop();
}

long CAWThreadIOCP::Stop(CAWTimeValue* aTimeout) {
    return aTimeout != nullptr ? AW_ERROR_NOT_IMPLEMENTED : AW_OK;
}

// Events posted to any worker land in the server's single queue, which is drained by whichever
// worker turns next.
IAWEventQueue* CAWThreadIOCP::GetEventQueue() {
    return m_pServer;
}

IAWTimerQueue* CAWThreadIOCP::GetTimerQueue() {
    return m_pServer->GetLockedTimerQueue();
}

// ---------------------------------------------------------------------------
// CIOCPServer: life cycle

CIOCPServer::CIOCPServer()
    : m_nPendingAccepts(0),
      m_bListenParked(false),
      m_nEpoll(-1),
      m_nWakeFd(-1),
      m_nStopFd(-1),
      m_nListen(AW_INVALID_HANDLE),
      m_bStop(false),
      m_bOpen(false),
      m_nRunning(0),
      m_RunningDone(m_RunningLock),
      m_pTimerQueue(nullptr),
      m_nNextTimerMs(INT64_MAX),
      m_TimerFacade(this),
      m_pSink(nullptr),
      m_nWakeups(0) {}

CIOCPServer::~CIOCPServer() {
    Close();
}

AwResult CIOCPServer::Open(IAWIOCPProactorSink* aSink, const CAWInetAddr& aAddr) {
    if (m_bOpen) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    if (aSink == nullptr || aAddr.GetType() != AF_INET) {
        return AW_ERROR_FAILURE;
    }
    m_pSink = aSink;
    m_Addr = aAddr;
    m_bStop = false;
    m_bOpen = true;
    // Everything ReleaseAll frees starts out as -1 or null, so any failure below can roll back
    // through it; m_bOpen is already true, so a second Open during setup is refused.
    m_pTimerQueue = new (std::nothrow) CAWTimerQueueOrderedList(nullptr);
    m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_nStopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_pTimerQueue == nullptr || m_nEpoll < 0 || m_nWakeFd < 0 || m_nStopFd < 0) {
        ReleaseAll();
        return AW_ERROR_FAILURE;
    }
    epoll_event ev;
    // One shot, so each wakeup reaches a single worker, which reads the counter back to zero and
    // re-arms it.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &g_WakeTag;
    bool ok = epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nWakeFd, &ev) == 0;
    // Level-triggered and never read: once written, every worker sees it.
    ev.events = EPOLLIN;
    ev.data.ptr = &g_StopTag;
    ok = ok && epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nStopFd, &ev) == 0;

    m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    ok = ok && m_nListen >= 0 &&
         ::setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
         ::bind(m_nListen, m_Addr.GetPtr(), static_cast<socklen_t>(m_Addr.GetSize())) == 0 &&
         ::listen(m_nListen, SOMAXCONN) == 0;
    if (ok) {
        socklen_t len = static_cast<socklen_t>(CAWInetAddr::GetInetAddrSize());
        // With port 0 the system picks a port, and getsockname stores the real one in m_Addr.
        ok = ::getsockname(m_nListen, m_Addr.GetStoragePtr(), &len) == 0;
        m_Addr.base_set(AF_INET, static_cast<int>(len));
    }
    if (!ok) {
        ReleaseAll();
        return AW_ERROR_FAILURE;
    }

    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // Example: 4 online processors give 2 * 4 + 2 = 10 workers; an unknown count is taken as 1.
    size_t count = static_cast<size_t>(2 * (cores > 0 ? cores : 1) + 2);
    CAWThreadManager* tm = CAWThreadManager::Instance();
    for (size_t i = 0; i < count; ++i) {
        CAWThreadIOCP* worker = new (std::nothrow) CAWThreadIOCP(this);
        if (worker == nullptr) {
            ReleaseAll();
            return AW_ERROR_FAILURE;
        }
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_RunningLock);
            // Counted before the thread starts, so the worker's decrement at loop exit can never
            // come first, and ReleaseAll waits for this worker.
            ++m_nRunning;
        }
        if (worker->Create(tm->GetAndIncreamUserType(), CAWThreadManager::TF_JOINABLE) != AW_OK) {
            {
                CAWMutexGuardT<CAWMutexThread> guard(m_RunningLock);
                --m_nRunning;
            }
            worker->Destory(0);
            ReleaseAll();
            return AW_ERROR_FAILURE;
        }
        m_Workers.push_back(worker);
        m_WorkerIds.push_back(worker->GetThreadId());
    }

    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &g_ListenTag;
    // The listener joins the epoll set last, after all workers run, so no connection is accepted
    // before then.
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nListen, &ev) != 0) {
        ReleaseAll();
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

AwResult CIOCPServer::Close() {
    if (!m_bOpen) {
        return AW_OK;
    }
    if (IsWorkerThread()) {
        // Close waits for every worker to leave its loop, this one included.
        AW_ERROR_TRACE("CIOCPServer::Close called on one of the server's own workers; refused");
        return AW_ERROR_FAILURE;
    }
    ReleaseAll();
    return AW_OK;
}

void CIOCPServer::ReleaseAll() {
    // m_bStop ends the loops that test it between steps, and the stop descriptor stays readable,
    // which wakes every worker blocked in epoll_wait.
    m_bStop = true;
    if (m_nStopFd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(m_nStopFd, &one, sizeof(one));
        (void)n;
    }
    {
        // Workers may be inside a sink callback; they leave at their next turn.
        CAWMutexGuardT<CAWMutexThread> guard(m_RunningLock);
        while (m_nRunning > 0) {
            m_RunningDone.Wait();
        }
    }
    for (CAWThreadIOCP* worker : m_Workers) {
        worker->Join();
        worker->Destory(0);
    }
    m_Workers.clear();
    m_WorkerIds.clear();

    // Every worker has gone: what is left is ours alone.
    for (CConnection* c : m_Connections) {
        // Open connections are reset with a zero linger, and the sink gets no OnDisconnect for
        // them.
        linger lg{1, 0};
        ::setsockopt(c->m_Socket, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        ::close(c->m_Socket);
    }
    m_Connections.clear();
    m_Clients.clear();
    for (CConnection* c : m_AllConnections) {
        delete c;
    }
    m_AllConnections.clear();
    m_FreeConnections.clear();
    for (CIOCPSocketContext* ctx : m_UsedPool) {
        delete ctx;
    }
    m_UsedPool.clear();
    for (CIOCPSocketContext* ctx : m_FreePool) {
        delete ctx;
    }
    m_FreePool.clear();
    // The counters go back to their starting values, so a later Open begins clean.
    m_nPendingAccepts = 0;
    m_bListenParked = false;

    if (m_nListen != AW_INVALID_HANDLE) {
        ::close(m_nListen);
        m_nListen = AW_INVALID_HANDLE;
    }
    for (int* fd : {&m_nEpoll, &m_nWakeFd, &m_nStopFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_TimerLock);
        delete m_pTimerQueue;
        m_pTimerQueue = nullptr;
        m_nNextTimerMs = INT64_MAX;
    }
    // Events nobody will run are disposed of now.
    DestoryPendingEvents();
    m_pSink = nullptr;
    m_bOpen = false;
}

// ---------------------------------------------------------------------------
// Pools

CIOCPSocketContext* CIOCPServer::AllocateSocketContext() {
    // A context from the free pool, or a new one, is reset outside the lock and then entered in
    // m_UsedPool, the set MoveToFreePool_l checks against.
    CIOCPSocketContext* ctx = nullptr;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
        if (!m_FreePool.empty()) {
            ctx = m_FreePool.back();
            m_FreePool.pop_back();
        }
    }
    if (ctx == nullptr) {
        ctx = new (std::nothrow) CIOCPSocketContext;
        if (ctx == nullptr) {
            return nullptr;
        }
    }
    ctx->Reset();
    CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
    m_UsedPool.insert(ctx);
    return ctx;
}

size_t CIOCPServer::GetUsedContextCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
    return m_UsedPool.size();
}

void CIOCPServer::MoveToFreePool_l(CIOCPSocketContext* aContext) {
    // Only contexts in m_UsedPool are taken back, so returning one twice, or one this server never
    // gave out, does nothing.
    if (aContext == nullptr || m_UsedPool.erase(aContext) == 0) {
        return;
    }
    // The spare pool is capped at kMaxFreeContexts, and returned contexts beyond that are deleted.
    if (m_FreePool.size() < kMaxFreeContexts) {
        m_FreePool.push_back(aContext);
    } else {
        delete aContext;
    }
}

void CIOCPServer::MoveToFreePool(CIOCPSocketContext* aContext) {
    CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
    MoveToFreePool_l(aContext);
}

CIOCPServer::CConnection* CIOCPServer::AllocConnection_l(AW_HANDLE aSocket,
                                                         CIOCPSocketContext* aAccept,
                                                         CIOCPSocketContext* aClient) {
    CConnection* conn = nullptr;
    // The caller holds m_PoolLock. m_AllConnections owns every record ever made, and
    // m_FreeConnections lists the idle ones.
    if (!m_FreeConnections.empty()) {
        conn = m_FreeConnections.back();
        m_FreeConnections.pop_back();
    } else {
        conn = new (std::nothrow) CConnection;
        if (conn == nullptr) {
            return nullptr;
        }
        m_AllConnections.push_back(conn);
    }
    CAWMutexGuardT<CAWMutexThread> guard(conn->m_Lock);
    conn->m_bInUse = true;
    conn->m_Socket = aSocket;
    conn->m_pAccept = aAccept;
    conn->m_pClient = aClient;
    conn->m_Sends.clear();
    // Marked armed because the caller adds the socket to the epoll set right after.
    conn->m_bArmed = true;
    conn->m_bHandling = false;
    conn->m_nPendingEvents = 0;
    conn->m_bClosing = false;
    conn->m_bHardClose = false;
    m_Connections.insert(conn);
    return conn;
}

// The socket is left to the caller and the record is kept for reuse, so a late event finds
// m_bInUse false.
void CIOCPServer::FreeConnection_l(CConnection* aConn) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
        aConn->m_bInUse = false;
        aConn->m_pAccept = nullptr;
        aConn->m_pClient = nullptr;
        aConn->m_Sends.clear();
    }
    m_Connections.erase(aConn);
    m_FreeConnections.push_back(aConn);
}

CIOCPServer::CConnection* CIOCPServer::FindClient_l(AW_HANDLE aSocket) {
    // m_Clients holds only connections past their accept phase or attached ones, so a send or
    // disconnect aimed at an accept-phase socket finds nothing.
    auto it = m_Clients.find(aSocket);
    return it == m_Clients.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Timers and events

AwResult CIOCPServer::ScheduleTimer(IAWTimerHandler* aHandler, void* aArg,
                                    const CAWTimeValue& aInterval, unsigned long aCount) {
    AwResult rv;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_TimerLock);
        if (m_pTimerQueue == nullptr) {
            return AW_ERROR_NOT_INITIALIZED;
        }
        rv = m_pTimerQueue->ScheduleTimer(aHandler, aArg, aInterval, aCount);
    }
    // Wakes a worker so that its next epoll_wait timeout is recomputed from the changed timer
    // queue.
    WriteWakeup();
    return rv;
}

AwResult CIOCPServer::CancelTimer(IAWTimerHandler* aHandler) {
    AwResult rv;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_TimerLock);
        if (m_pTimerQueue == nullptr) {
            return AW_ERROR_NOT_INITIALIZED;
        }
        rv = m_pTimerQueue->CancelTimer(aHandler);
    }
    WriteWakeup();
    return rv;
}

// Fires what is due when no other worker is doing so, and returns the wait
// until the next timer in milliseconds (-1: none).
int CIOCPServer::RunTimers() {
    bool checked = false;
    // TryLock lets one worker fire timers while the others use the deadline it last stored in
    // m_nNextTimerMs.
    if (m_TimerLock.TryLock() == AW_OK) {
        checked = true;
        if (m_pTimerQueue != nullptr) {
            CAWTimeValue remain = CAWTimeValue::s_tvMax;
            m_pTimerQueue->CheckExpire(&remain);
            if (remain == CAWTimeValue::s_tvMax) {
                m_nNextTimerMs = INT64_MAX;
            } else {
                long ms = remain.GetTotalInMsec();
                // The deadline is stored as an absolute time plus 1 ms: with 250 ms left at time
                // T, it becomes T + 251.
                m_nNextTimerMs = NowMs() + (ms > 0 ? ms : 0) + 1;
            }
        }
        m_TimerLock.UnLock();
    }
    int64_t next = m_nNextTimerMs.load();
    if (next == INT64_MAX) {
        return -1;
    }
    int64_t wait = next - NowMs();
    if (wait <= 0) {
        // Another worker is firing the due timers: do not spin on them.
        return checked ? 0 : 1;
    }
    // epoll_wait takes an int timeout, so far-off deadlines are clamped to INT_MAX ms.
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

void CIOCPServer::RunEvents() {
    if (GetPendingEventsCount() == 0) {
        return;
    }
    EventsType events;
    unsigned long remain = 0;
    // At most kMaxEventsPerPass events run per turn; when more remain, another wakeup lets a
    // second worker share them.
    if (PopPendingEventsWithoutWait(events, kMaxEventsPerPass, &remain) != AW_OK) {
        return;
    }
    if (remain > 0) {
        WriteWakeup();
    }
    ProcessEvents(events);
}

AwResult CIOCPServer::PostEvent(IAWEvent* aEvent) {
    return PostEvent(aEvent, EPRIORITY_NORMAL);
}

AwResult CIOCPServer::PostEvent(IAWEvent* aEvent, EPriority aPri) {
    unsigned long old = 0;
    AwResult rv = PostEventWithOldSize(aEvent, aPri, &old);
    // Only a post that finds the queue empty writes a wakeup. Later posts rely on that one, and
    // RunEvents wakes another worker while events remain.
    if (rv == AW_OK && old == 0) {
        WriteWakeup();
    }
    return rv;
}

AwResult CIOCPServer::SendEvent(IAWEvent* aEvent) {
    // On one of this server's workers the event fires and is destroyed right here, and its result
    // is returned; other threads use the base queue.
    if (aEvent != nullptr && IsWorkerThread()) {
        long rv = aEvent->OnEventFire();
        aEvent->OnDestorySelf();
        return static_cast<AwResult>(rv);
    }
    return CAWEventQueueUsingMutex::SendEvent(aEvent);
}

bool CIOCPServer::IsWorkerThread() const {
    return t_pWorkerOf == this;
}

AwResult CIOCPServer::WriteWakeup() {
    if (m_nWakeFd < 0) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    uint64_t one = 1;
    if (::write(m_nWakeFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        return AW_ERROR_UNEXPECTED;
    }
    ++m_nWakeups;
    return AW_OK;
}

// ---------------------------------------------------------------------------
// The worker loop

void CIOCPServer::WorkerLoop() {
    // Marks the thread so that IsWorkerThread, and through it SendEvent, Close and DestroyIOCP,
    // can recognise this server's workers.
    t_pWorkerOf = this;
    // A worker takes a few completions per wait, as GetQueuedCompletionStatusEx
    // does: each connection is armed one shot, so no other worker holds them.
    epoll_event events[kCompletionsPerWait];
    bool stop = false;
    while (!stop && !m_bStop.load()) {
        int wait = RunTimers();
        RunEvents();
        if (m_bStop.load()) {
            break;
        }
        // The timer wait bounds the sleep: -1 blocks until an event arrives, and 0 only polls.
        int n = epoll_wait(m_nEpoll, events, kCompletionsPerWait, wait);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any error other than EINTR ends this worker's loop.
            break;
        }
        for (int i = 0; i < n && !stop; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &g_StopTag) {
                stop = true;
            } else if (tag == &g_WakeTag) {
                uint64_t value;
                // Reading resets the eventfd counter, and the one-shot arming delivers nothing
                // until the re-arm, so several wakeups written meanwhile wake this worker only
                // once.
                ssize_t r = ::read(m_nWakeFd, &value, sizeof(value));
                (void)r;
                epoll_event again;
                again.events = EPOLLIN | EPOLLONESHOT;
                again.data.ptr = &g_WakeTag;
                epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, m_nWakeFd, &again);
            } else {
                try {
                    if (tag == &g_ListenTag) {
                        OnListenReady();
                    } else {
                        HandleConnection(static_cast<CConnection*>(tag), events[i].events);
                    }
                } catch (...) {
                    // A sink that throws must not take the worker down with it.
                }
            }
        }
    }
    // Signals ReleaseAll, which waits for m_nRunning to reach 0.
    CAWMutexGuardT<CAWMutexThread> guard(m_RunningLock);
    --m_nRunning;
    m_RunningDone.Signal();
}

void CIOCPServer::ResumeAccepting_l() {
    // Resumes only a listener that was parked by the accept cap or by a descriptor shortage, and
    // only while the count is below the cap.
    if (!m_bListenParked || m_nPendingAccepts >= kMaxPendingAccepts || m_bStop.load()) {
        return;
    }
    m_bListenParked = false;
    epoll_event ev;
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &g_ListenTag;
    epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, m_nListen, &ev);
}

void CIOCPServer::OnListenReady() {
    // The listener is one shot, so this worker alone accepts; it re-arms the listener at the end
    // unless it parks it.
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
            // m_nPendingAccepts counts connections that have been accepted but have not yet sent
            // data.
            if (m_nPendingAccepts >= kMaxPendingAccepts) {
                // Re-armed when an accepted connection delivers its first data.
                AW_WARNING_TRACE("CIOCPServer::OnListenReady, "
                                 << static_cast<unsigned long>(m_nPendingAccepts)
                                 << " accepted connections wait for data; accepting paused");
                m_bListenParked = true;
                return;
            }
        }
        sockaddr_in peer;
        socklen_t len = sizeof(peer);
        AW_HANDLE fd = ::accept4(m_nListen, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: wait for a connection to go instead of
                // spinning on a listener that stays readable.
                AW_ERROR_TRACE("CIOCPServer::OnListenReady, accept failed, errno=" << errno);
                CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
                m_bListenParked = true;
                // With no connection left to close, nothing would ever resume a parked listener,
                // so it is re-armed at once instead.
                if (m_Connections.empty()) {
                    m_bListenParked = false;
                    break;
                }
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            // Any other error, such as a connection aborted before accept, moves on to the next
            // attempt.
            continue;
        }
        CIOCPSocketContext* ctx = AllocateSocketContext();
        if (ctx == nullptr) {
            ::close(fd);
            continue;
        }
        ctx->m_Socket = fd;
        ctx->m_PeerAddr = peer;
        ctx->m_nOperation = IOCP_OP_ACCEPT;
        ctx->m_Overlapped.m_nStatus = IOCP_STATUS_PENDING;
        CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
        CConnection* conn = AllocConnection_l(fd, ctx, nullptr);
        if (conn == nullptr) {
            MoveToFreePool_l(ctx);
            ::close(fd);
            continue;
        }
        // Counted under m_PoolLock together with the record, and undone if epoll refuses the
        // socket.
        ++m_nPendingAccepts;
        epoll_event ev;
        ev.events = kConnectionEvents;
        ev.data.ptr = conn;
        if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            --m_nPendingAccepts;
            MoveToFreePool_l(ctx);
            FreeConnection_l(conn);
            ::close(fd);
        }
    }
    epoll_event ev;
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &g_ListenTag;
    epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, m_nListen, &ev);
}

// ---------------------------------------------------------------------------
// Connections

void CIOCPServer::HandleConnection(CConnection* aConn, uint32_t aEvents) {
    {
        // m_bArmed turns false under the lock, so PostSend and DisconnectClient leave epoll alone
        // and leave the work to this worker.
        CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
        if (!aConn->m_bInUse) {
            return;  // delivered before its removal
        }
        if (aConn->m_bHandling) {
            aConn->m_nPendingEvents |= aEvents;
            return;
        }
        aConn->m_bHandling = true;
        aConn->m_bArmed = false;
    }
    uint32_t events = aEvents;
    for (;;) {
        bool closing;
        {
            CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
            closing = aConn->m_bClosing;
        }
        // A pass with only EPOLLOUT skips the read and just flushes sends, and a closing
        // connection is never read again.
        if (!closing && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            if (aConn->m_pClient == nullptr) {
                if (!ReadAccept(aConn)) {
                    return;  // the connection has gone with its accept
                }
            } else {
                ReadClient(aConn);
            }
        }
        FlushSends(aConn);
        CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
        // Bits recorded by another worker in the meantime start another pass before the socket is
        // re-armed.
        if (aConn->m_nPendingEvents != 0) {
            events = aConn->m_nPendingEvents;
            aConn->m_nPendingEvents = 0;
            continue;
        }
        if (aConn->m_bClosing) {
            guard.UnLock();
            Finalize(aConn);
            return;
        }
        epoll_event ev;
        // EPOLLOUT is requested only while sends remain queued, so an idle socket is not woken
        // merely for being writable.
        ev.events =
            kConnectionEvents | (aConn->m_Sends.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
        ev.data.ptr = aConn;
        // m_bHandling and m_bArmed change together under m_Lock before the re-arm, so a concurrent
        // PostSend either has its send seen here or re-arms the socket itself.
        aConn->m_bHandling = false;
        aConn->m_bArmed = true;
        epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, aConn->m_Socket, &ev);
        return;
    }
}

// The first data of an accepted connection completes its accept.  False
// when the connection has been dropped (it is gone on return).
bool CIOCPServer::ReadAccept(CConnection* aConn) {
    CIOCPSocketContext* acc = aConn->m_pAccept;
    // At most IOCP_ACCEPT_DATA_SIZE bytes go into the accept context, and the sink reads them in
    // OnAccept as the first data.
    ssize_t n = ::recv(aConn->m_Socket, acc->m_Buffer, IOCP_ACCEPT_DATA_SIZE, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        // Closed before saying anything: never reported to the sink.
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, aConn->m_Socket, nullptr);
        ::close(aConn->m_Socket);
        CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
        --m_nPendingAccepts;
        MoveToFreePool_l(acc);
        FreeConnection_l(aConn);
        ResumeAccepting_l();
        return false;
    }
    acc->m_nByteCount = static_cast<unsigned long>(n);
    acc->m_Overlapped.m_nBytes = static_cast<unsigned long>(n);
    acc->m_Overlapped.m_nStatus = 0;

    CIOCPSocketContext* client = AllocateSocketContext();
    // Without a client context the connection is reset at the end of the turn; m_pAccept stays set
    // so that Finalize gives back the pending-accept slot.
    if (client == nullptr) {
        CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
        aConn->m_bClosing = true;
        aConn->m_bHardClose = true;
        return true;
    }
    client->m_Socket = aConn->m_Socket;
    client->m_PeerAddr = acc->m_PeerAddr;
    {
        // Registered in m_Clients before OnAccept, so the sink can already call PostSend or
        // DisconnectClient from inside that callback.
        CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
        aConn->m_pClient = client;
        m_Clients[aConn->m_Socket] = aConn;
    }
    m_pSink->OnAccept(acc);

    int on = 1;
    // A failed keepalive option closes the connection gracefully, with a shutdown rather than a
    // reset.
    if (::setsockopt(aConn->m_Socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
        aConn->m_bClosing = true;
    }
    client->m_nOperation = IOCP_OP_RECV;
    client->m_Overlapped.m_nStatus = IOCP_STATUS_PENDING;

    // The accept context returns to the pool once OnAccept has returned, so the sink may use it
    // only during that call.
    CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
    aConn->m_pAccept = nullptr;
    MoveToFreePool_l(acc);
    --m_nPendingAccepts;
    ResumeAccepting_l();
    return true;
}

bool CIOCPServer::ReadClient(CConnection* aConn) {
    CIOCPSocketContext* ctx = aConn->m_pClient;
    // The previous data is cleared, as a fresh receive would find the buffer.
    if (ctx->m_Overlapped.m_nBytes > 0) {
        memset(ctx->m_Buffer, 0, ctx->m_Overlapped.m_nBytes);
    }
    ctx->m_Overlapped.m_nBytes = 0;
    ssize_t n = ::recv(aConn->m_Socket, ctx->m_Buffer, IOCP_BUFFER_SIZE, 0);
    // OnReceive sees the byte count in m_Overlapped.m_nBytes and a status of 0, and the status is
    // pending again after it returns.
    if (n > 0) {
        ctx->m_Overlapped.m_nBytes = static_cast<unsigned long>(n);
        ctx->m_Overlapped.m_nStatus = 0;
        m_pSink->OnReceive(ctx);
        ctx->m_Overlapped.m_nStatus = IOCP_STATUS_PENDING;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    // A recv of 0, meaning the peer closed, or any hard error resets the connection.
    CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
    aConn->m_bClosing = true;
    aConn->m_bHardClose = true;
    return false;
}

// Writes queued sends in order; a short write keeps the rest of its context
// at the head of the queue for the next writable turn.
void CIOCPServer::FlushSends(CConnection* aConn) {
    std::vector<CIOCPSocketContext*> done;
    {
        CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
        while (!aConn->m_Sends.empty() && !aConn->m_bClosing) {
            CIOCPSocketContext* ctx = aConn->m_Sends.front();
            // Data is taken from the context's own buffer, past the bytes already sent, whatever
            // iov_base points to; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
            ssize_t n = ::send(aConn->m_Socket, ctx->m_Buffer + ctx->m_nSent,
                               ctx->m_nExpectedLen - ctx->m_nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Any error other than a full socket buffer ends the connection with a reset.
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    aConn->m_bClosing = true;
                    aConn->m_bHardClose = true;
                }
                break;
            }
            ctx->m_nSent += static_cast<unsigned long>(n);
            if (ctx->m_nSent < ctx->m_nExpectedLen) {
                break;
            }
            aConn->m_Sends.pop_front();
            done.push_back(ctx);
        }
    }
    // OnSend runs outside m_Lock, so the sink may post more sends from it; each completed context
    // then goes back to the pool.
    for (CIOCPSocketContext* ctx : done) {
        ctx->m_Overlapped.m_nStatus = 0;
        ctx->m_Overlapped.m_nBytes = ctx->m_nSent;
        m_pSink->OnSend(ctx, ctx->m_nSent);
        MoveToFreePool(ctx);
    }
}

void CIOCPServer::Finalize(CConnection* aConn) {
    // The socket leaves the epoll set first, so no worker is handed another event for it. It also
    // leaves m_Clients, so PostSend and DisconnectClient no longer find it.
    epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, aConn->m_Socket, nullptr);
    std::deque<CIOCPSocketContext*> sends;
    CIOCPSocketContext* client = nullptr;
    CIOCPSocketContext* accept = nullptr;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
        m_Clients.erase(aConn->m_Socket);
        client = aConn->m_pClient;
        accept = aConn->m_pAccept;
        // The connection is still in its accept phase, so the slot counted at accept is given
        // back.
        if (accept != nullptr) {
            --m_nPendingAccepts;
        }
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(aConn->m_Lock);
        // Queued sends that have not completed are dropped without an OnSend.
        sends.swap(aConn->m_Sends);
    }
    // A hard close sets a zero linger so that close resets the connection; otherwise shutdown ends
    // the stream in the normal way first.
    if (aConn->m_bHardClose) {
        linger lg{1, 0};
        ::setsockopt(aConn->m_Socket, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    } else {
        ::shutdown(aConn->m_Socket, SHUT_RDWR);
    }
    ::close(aConn->m_Socket);
    // Only a connection that reached the client phase is reported, and its context shows an
    // invalid socket during OnDisconnect.
    if (client != nullptr) {
        client->m_Socket = AW_INVALID_HANDLE;
        client->m_Overlapped.m_nStatus = 0;
        m_pSink->OnDisconnect(client);
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_PoolLock);
    for (CIOCPSocketContext* ctx : sends) {
        MoveToFreePool_l(ctx);
    }
    MoveToFreePool_l(client);
    MoveToFreePool_l(accept);
    FreeConnection_l(aConn);
    // Freeing an accept-phase connection can drop the count below the cap and resume a parked
    // listener.
    ResumeAccepting_l();
}

AwResult CIOCPServer::PostSend(CIOCPSocketContext* aContext) {
    if (aContext == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // Any context that is not null now belongs to the server: a refused one goes straight back to
    // the pool.
    CAWMutexGuardT<CAWMutexThread> pool(m_PoolLock);
    // The length must lie between 1 and IOCP_BUFFER_SIZE bytes; an iov_len of 0, for example, is
    // refused.
    if (aContext->m_WsaBuf.iov_len == 0 || aContext->m_WsaBuf.iov_len > IOCP_BUFFER_SIZE) {
        MoveToFreePool_l(aContext);
        return AW_ERROR_INVALID_ARG;
    }
    CConnection* conn = FindClient_l(aContext->m_Socket);
    if (conn == nullptr) {
        MoveToFreePool_l(aContext);
        return AW_ERROR_NOT_FOUND;
    }
    CAWMutexGuardT<CAWMutexThread> guard(conn->m_Lock);
    if (conn->m_bClosing) {
        MoveToFreePool_l(aContext);
        return AW_ERROR_NOT_FOUND;
    }
    aContext->m_nOperation = IOCP_OP_SEND;
    aContext->m_Overlapped.m_nStatus = IOCP_STATUS_PENDING;
    aContext->m_nExpectedLen = static_cast<unsigned long>(aContext->m_WsaBuf.iov_len);
    aContext->m_nSent = 0;
    conn->m_Sends.push_back(aContext);
    // If a worker is handling the connection, its end-of-turn re-arm sees the queued send and
    // requests EPOLLOUT.
    if (conn->m_bArmed) {
        // Nobody handles the connection now: ask for a writable turn.
        epoll_event ev;
        ev.events = kConnectionEvents | EPOLLOUT;
        ev.data.ptr = conn;
        epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, conn->m_Socket, &ev);
    }
    return AW_OK;
}

AwResult CIOCPServer::PostReceive(CIOCPSocketContext* aContext) {
    if (aContext == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CAWMutexGuardT<CAWMutexThread> pool(m_PoolLock);
    CConnection* conn = FindClient_l(aContext->m_Socket);
    // Only checks that the context is the client context of a known connection, since reading is
    // driven by HandleConnection.
    if (conn == nullptr || conn->m_pClient != aContext) {
        return AW_ERROR_FAILURE;
    }
    // A receive is always outstanding for a client: it is re-posted after
    // every completion.
    return AW_OK;
}

AwResult CIOCPServer::DisconnectClient(CIOCPSocketContext* aContext) {
    if (aContext == nullptr) {
        return AW_OK;
    }
    CAWMutexGuardT<CAWMutexThread> pool(m_PoolLock);
    // An unknown or already closing connection is not treated as an error.
    CConnection* conn = FindClient_l(aContext->m_Socket);
    if (conn == nullptr) {
        return AW_OK;
    }
    CAWMutexGuardT<CAWMutexThread> guard(conn->m_Lock);
    if (conn->m_bClosing) {
        return AW_OK;
    }
    conn->m_bClosing = true;
    conn->m_bHardClose = true;
    if (conn->m_bArmed) {
        // Wakes the connection's next turn, which completes the removal on
        // a worker; a worker handling it now does so when it is done.
        ::shutdown(conn->m_Socket, SHUT_RD);
    }
    return AW_OK;
}

AwResult CIOCPServer::AttachSocket(AW_HANDLE aSocket) {
    // Takes an already connected socket straight to the client phase, with no OnAccept and no
    // pending-accept slot, so PostSend finds it at once.
    if (aSocket == AW_INVALID_HANDLE || m_nEpoll < 0) {
        return AW_ERROR_FAILURE;
    }
    CIOCPSocketContext* ctx = AllocateSocketContext();
    if (ctx == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The socket is made non-blocking to match the recv and send calls the workers make.
    int on = 1;
    ::ioctl(aSocket, FIONBIO, &on);
    socklen_t len = sizeof(ctx->m_PeerAddr);
    ::getpeername(aSocket, reinterpret_cast<sockaddr*>(&ctx->m_PeerAddr), &len);
    ctx->m_Socket = aSocket;
    ctx->m_nOperation = IOCP_OP_RECV;
    ctx->m_Overlapped.m_nStatus = IOCP_STATUS_PENDING;
    CAWMutexGuardT<CAWMutexThread> pool(m_PoolLock);
    CConnection* conn = AllocConnection_l(aSocket, nullptr, ctx);
    if (conn == nullptr) {
        MoveToFreePool_l(ctx);
        return AW_ERROR_FAILURE;
    }
    m_Clients[aSocket] = conn;
    epoll_event ev;
    ev.events = kConnectionEvents;
    ev.data.ptr = conn;
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, aSocket, &ev) != 0) {
        m_Clients.erase(aSocket);
        MoveToFreePool_l(ctx);
        FreeConnection_l(conn);
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// ---------------------------------------------------------------------------

IAWIOCPProactor* CreateIOCP() {
    CIOCPServer* server = new (std::nothrow) CIOCPServer;
    if (server != nullptr) {
        AW_INFO_TRACE("CIOCPServer::CIOCPServer");
    }
    return server;
}

AwResult DestroyIOCP(IAWIOCPProactor* aProactor) {
    if (aProactor == nullptr) {
        return AW_OK;
    }
    // A worker cannot wait for itself to stop: deleting the server from one
    // of its own workers would free it under the running workers.
    CIOCPServer* server = dynamic_cast<CIOCPServer*>(aProactor);
    // A proactor of another type is deleted without the worker check.
    if (server != nullptr && server->IsWorkerThread()) {
        AW_ERROR_TRACE(
            "DestroyIOCP called on one of the server's own workers; refused, "
            "destroy the server from another thread");
        return AW_ERROR_FAILURE;
    }
    AW_INFO_TRACE("CIOCPServer::~CIOCPServer");
    delete aProactor;
    return AW_OK;
}
