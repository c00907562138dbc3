// A TCP server in the completion-port style: one shared epoll set armed one
// shot at a time, a pool of worker threads that also run the server's
// timers and events, and per-connection context records handed to a sink.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWSocket.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWTimeValue.h"
#include "nimbbase/AWTimerQueue.h"

#define IOCP_BUFFER_SIZE 0x4000
// What an accept may carry with the connection: the buffer less the room the
// platform keeps for the two addresses.
#define IOCP_ACCEPT_DATA_SIZE (IOCP_BUFFER_SIZE - 64)
#define IOCP_STATUS_PENDING 259

enum EIOCPOperation {
    IOCP_OP_ACCEPT = 0,
    IOCP_OP_SEND = 1,
    IOCP_OP_RECV = 2,
    IOCP_OP_IDLE = 3,
};

// The status and byte-count words of an outstanding operation.
struct CAWOverlapped {
    // IOCP_STATUS_PENDING while the operation is outstanding, 0 once done.
    unsigned long m_nStatus;
    // Bytes moved by the last completion.
    unsigned long m_nBytes;
};

// One record per accepted connection waiting for its first data, per
// connected client and per send.
class AW_OS_EXPORT CIOCPSocketContext {
public:
    CAWOverlapped m_Overlapped;
    // Length (at most IOCP_BUFFER_SIZE) and pointer: for a send context the
    // sink sets the length of the data it put into m_Buffer.
    iovec m_WsaBuf;
    AW_HANDLE m_Socket;
    sockaddr_in m_PeerAddr;
    char m_Buffer[IOCP_BUFFER_SIZE];
    int m_nOperation;
    unsigned long m_nExpectedLen;
    unsigned long m_nByteCount;

    void Reset();

private:
    friend class CIOCPServer;
    // Bytes of a send already written.
    unsigned long m_nSent;
};

class AW_OS_EXPORT IAWIOCPProactorSink {
public:
    // A connection has been accepted with its first data: the accept
    // context holds the socket, the data in m_Buffer and its length in
    // m_nByteCount.  Sends for it go through a context with that socket.
    virtual void OnAccept(CIOCPSocketContext* aAcceptContext) = 0;
    // The client is gone; the context is reused after this returns.
    virtual void OnDisconnect(CIOCPSocketContext* aClientContext) = 0;
    // Every byte of a send context has been written; the context returns to
    // the server after this.
    virtual void OnSend(CIOCPSocketContext* aContext, unsigned long aBytes) = 0;
    // Data in m_Buffer, m_Overlapped.m_nBytes of it.  Callbacks for one
    // client never overlap; different clients are served in parallel.
    virtual void OnReceive(CIOCPSocketContext* aClientContext) = 0;
    virtual ~IAWIOCPProactorSink() = default;
};

class AW_OS_EXPORT IAWIOCPProactor {
public:
    virtual AwResult Open(IAWIOCPProactorSink* aSink, const CAWInetAddr& aAddr) = 0;
    virtual AwResult Close() = 0;
    // A context from the free pool or new, registered as used, idle.
    virtual CIOCPSocketContext* AllocateSocketContext() = 0;
    virtual AwResult PostReceive(CIOCPSocketContext* aContext) = 0;
    virtual AwResult DisconnectClient(CIOCPSocketContext* aContext) = 0;
    virtual AwResult ScheduleTimer(IAWTimerHandler* aHandler, void* aArg,
                                   const CAWTimeValue& aInterval, unsigned long aCount) = 0;
    virtual AwResult CancelTimer(IAWTimerHandler* aHandler) = 0;
    virtual AwResult AttachSocket(AW_HANDLE aSocket) = 0;
    virtual AwResult SendEvent(IAWEvent* aEvent) = 0;
    virtual AwResult PostEvent(IAWEvent* aEvent) = 0;
    // The overlapped send: writes m_WsaBuf.iov_len bytes of the context's
    // buffer to the client whose socket is m_Socket, in order after earlier
    // sends to it, and reports OnSend on a worker once all of them are
    // written.  The server owns the context from this call; AW_OK, or
    // AW_ERROR_NOT_FOUND for a socket that is not a connected client and
    // AW_ERROR_INVALID_ARG for a bad length (the context then goes back to
    // the free pool).
    virtual AwResult PostSend(CIOCPSocketContext* aContext) = 0;
    virtual ~IAWIOCPProactor() = default;
};

class CIOCPServer;

// A worker of the server: its loop serves completions, timers and events.
class AW_OS_EXPORT CAWThreadIOCP : public CAWThread {
public:
    explicit CAWThreadIOCP(CIOCPServer* aServer);

    void OnThreadRun() override;
    // Workers end only with their server: 0 without a time limit, 10004
    // with one.
    long Stop(CAWTimeValue* aTimeout = nullptr) override;
    IAWEventQueue* GetEventQueue() override;
    IAWTimerQueue* GetTimerQueue() override;

protected:
    ~CAWThreadIOCP() override;

private:
    CIOCPServer* m_pServer;
};

class AW_OS_EXPORT CIOCPServer : public IAWIOCPProactor, public CAWEventQueueUsingMutex {
public:
    // Contexts given back beyond this many are freed rather than pooled.
    static const size_t kMaxFreeContexts = 256;
    // Connections accepted and still waiting for their first data; beyond
    // this the server stops accepting until one completes.
    static const size_t kMaxPendingAccepts = 8192;
    static const unsigned long kMaxEventsPerPass = 100000;

    CIOCPServer();
    ~CIOCPServer() override;

    AwResult Open(IAWIOCPProactorSink* aSink, const CAWInetAddr& aAddr) override;
    AwResult Close() override;
    CIOCPSocketContext* AllocateSocketContext() override;
    AwResult PostReceive(CIOCPSocketContext* aContext) override;
    AwResult DisconnectClient(CIOCPSocketContext* aContext) override;
    AwResult ScheduleTimer(IAWTimerHandler* aHandler, void* aArg, const CAWTimeValue& aInterval,
                           unsigned long aCount) override;
    AwResult CancelTimer(IAWTimerHandler* aHandler) override;
    AwResult AttachSocket(AW_HANDLE aSocket) override;
    // Runs at once on a worker; from any other thread it waits until a
    // worker has run it.
    AwResult SendEvent(IAWEvent* aEvent) override;
    AwResult PostEvent(IAWEvent* aEvent) override;
    AwResult PostEvent(IAWEvent* aEvent, EPriority aPri) override;
    AwResult PostSend(CIOCPSocketContext* aContext) override;

    // The address listened on (with the port the system chose for port 0).
    const CAWInetAddr& GetAddr() const { return m_Addr; }
    size_t GetWorkerCount() const { return m_Workers.size(); }
    // Contexts in use: accepts waiting for data, clients, sends in flight.
    size_t GetUsedContextCount();
    // Wake-up markers written so far.
    unsigned long GetWakeupCount() const { return m_nWakeups.load(); }
    IAWTimerQueue* GetLockedTimerQueue() { return &m_TimerFacade; }
    // Whether the calling thread is one of this server's workers.
    bool IsWorkerThread() const;

private:
    friend class CAWThreadIOCP;
    struct CConnection;

    // Hands the workers' timer queue to code that finds it through the
    // thread (timer wrappers): every call goes through the server's lock.
    class CTimerFacade : public IAWTimerQueue {
    public:
        explicit CTimerFacade(CIOCPServer* aServer) : m_pServer(aServer) {}
        AwResult ScheduleTimer(IAWTimerHandler* aHandler, void* aArg, const CAWTimeValue& aInterval,
                               unsigned long aCount) override {
            return m_pServer->ScheduleTimer(aHandler, aArg, aInterval, aCount);
        }
        AwResult CancelTimer(IAWTimerHandler* aHandler) override {
            return m_pServer->CancelTimer(aHandler);
        }

    private:
        CIOCPServer* m_pServer;
    };

    void WorkerLoop();
    int RunTimers();
    void RunEvents();
    AwResult WriteWakeup();
    void OnListenReady();
    void ResumeAccepting_l();
    void HandleConnection(CConnection* aConn, uint32_t aEvents);
    bool ReadAccept(CConnection* aConn);
    bool ReadClient(CConnection* aConn);
    void FlushSends(CConnection* aConn);
    void Finalize(CConnection* aConn);
    AwResult Arm(CConnection* aConn, int aOp);
    CConnection* FindClient_l(AW_HANDLE aSocket);
    CConnection* AllocConnection_l(AW_HANDLE aSocket, CIOCPSocketContext* aAccept,
                                   CIOCPSocketContext* aClient);
    void FreeConnection_l(CConnection* aConn);
    void MoveToFreePool(CIOCPSocketContext* aContext);
    void MoveToFreePool_l(CIOCPSocketContext* aContext);
    void ReleaseAll();

    // Guards the pools, the client table and the connection set.
    CAWMutexThread m_PoolLock;
    std::vector<CIOCPSocketContext*> m_FreePool;
    std::unordered_set<CIOCPSocketContext*> m_UsedPool;
    std::unordered_map<AW_HANDLE, CConnection*> m_Clients;
    // Live connections; every record ever made; records ready for reuse.
    std::unordered_set<CConnection*> m_Connections;
    std::vector<CConnection*> m_AllConnections;
    std::vector<CConnection*> m_FreeConnections;
    size_t m_nPendingAccepts;
    bool m_bListenParked;

    int m_nEpoll;
    int m_nWakeFd;
    int m_nStopFd;
    AW_HANDLE m_nListen;
    std::atomic<bool> m_bStop;
    bool m_bOpen;
    std::vector<CAWThreadIOCP*> m_Workers;
    std::vector<unsigned long> m_WorkerIds;
    // Workers still inside their loop; Close waits for none.
    int m_nRunning;
    CAWMutexThread m_RunningLock;
    CAWConditionVariableThread m_RunningDone;

    CAWMutexThread m_TimerLock;
    CAWTimerQueueOrderedList* m_pTimerQueue;
    // Monotonic milliseconds of the next timer; INT64_MAX when none.
    std::atomic<int64_t> m_nNextTimerMs;
    CTimerFacade m_TimerFacade;

    IAWIOCPProactorSink* m_pSink;
    CAWInetAddr m_Addr;
    std::atomic<unsigned long> m_nWakeups;
};

// Makes a server (null when memory fails); DestroyIOCP closes and frees it
// (0; a null server is ignored).  Called on one of the server's own worker
// threads it refuses with AW_ERROR_FAILURE and a trace line and leaves the
// server running: the workers must have stopped before it can go.
AW_OS_EXPORT IAWIOCPProactor* CreateIOCP();
AW_OS_EXPORT AwResult DestroyIOCP(IAWIOCPProactor* aProactor);
