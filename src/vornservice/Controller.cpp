/*
 * Receives shutdown requests as UDP datagrams on a network thread of its own and drives the node's
 * orderly stop. Listen creates the thread and a UDP acceptor, and OnConnectIndication routes each
 * accepted transport's datagrams to OnReceive. A datagram whose first four bytes match
 * kVornShutdownGuard records its sender, snapshots the processes, asks the server to notify
 * shutdown and arms a one-second timer. OnTimer waits for the server's endpoint table to empty or
 * for the deadline to pass, then Finish stops the server, answers every recorded sender, closes
 * the shared memory, ends the known processes and ends the service.
 */
#include "vornservice/Controller.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWProcess.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/VornServer.h"
#include "vornservice/VornService.h"
#include "vornshutdown/VornShutdownGuard.h"

namespace {

// Monotonic milliseconds, so a change of the wall clock cannot shorten or stretch the shutdown
// deadline.
int64_t NowMs() {
    return static_cast<int64_t>(CAWTimeValue::GetMonotonicTime().GetTotalInMsec());
}

}  // namespace

// A deadline of 0 means no shutdown has been requested yet; OnReceive sets it only while it is
// still 0.
CController::CController(CVornServer* aServer)
    : m_pServer(aServer),
      m_pThread(nullptr),
      m_stopWaitMs(kDefaultStopWaitMs),
      m_deadlineMs(0),
      m_bFinished(false) {}

CController::~CController() {
    if (m_pThread) {
        // The acceptor, the transports and the timer belong to the
        // listener's thread: they are let go there before it ends.
        CAWFunctorEvent<std::function<void()>>* ev =
            new (std::nothrow) CAWFunctorEvent<std::function<void()>>([this] {
                Close(0);
                m_timer.Cancel();
                m_requesters.clear();
            });
        // If the thread has no queue, the event is destroyed by hand so it does not leak, and its
        // cleanup does not run.
        IAWEventQueue* q = m_pThread->GetEventQueue();
        if (ev && q) {
            q->SendEvent(ev);
        } else if (ev) {
            ev->OnDestorySelf();
        }
        // Stop is given a two-second time value before Join waits for the thread to end.
        CAWTimeValue tv(2, 0);
        m_pThread->Stop(&tv);
        m_pThread->Join();
        m_pThread->Destory(0);
        m_pThread = nullptr;
    } else {
        // Without a listener thread, Close runs directly on the caller's thread.
        Close(0);
    }
}

// A later call reuses the thread that already exists. On failure the thread is kept, so the
// destructor still stops and destroys it.
long CController::Listen(const char* aIp, uint16_t aPort) {
    CAWInetAddr addr(aIp, aPort);
    CAWThreadManager* tm = CAWThreadManager::Instance();
    if (!m_pThread) {
        IAWReactor* reactor = CAWThreadManager::CreateNetworkReactor();
        if (!reactor) {
            return AW_ERROR_FAILURE;
        }
        CAWThread* thread = nullptr;
        if (tm->CreateNetworkThread(tm->GetAndIncreamUserType(), reactor, thread) != AW_OK ||
            !thread) {
            return AW_ERROR_FAILURE;
        }
        m_pThread = thread;
    }
    m_pAcceptor = nullptr;
    // m_pAcceptor is filled through the reference argument, bound to m_pThread.
    long rv = CAWConnectionManager::Instance()->CreateAcceptorWithThread(
        CAWConnectionManager::CTYPE_UDP, m_pAcceptor, m_pThread);
    if (rv != AW_OK) {
        Close(rv);
        return rv;
    }
    rv = m_pAcceptor->StartListen(this, addr);
    if (rv != AW_OK) {
        printf("CController::Listen: can not listen on %s:%d\n", aIp, aPort);
        Close(rv);
        return rv;
    }
    return AW_OK;
}

// Each member is checked before use and cleared afterwards, so a second call does nothing. The
// result is always AW_OK.
long CController::Close(long aReason) {
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(static_cast<AwResult>(aReason));
        m_pAcceptor = nullptr;
    }
    if (m_pTransport.Get()) {
        m_pTransport->Disconnect(static_cast<AwResult>(aReason));
        m_pTransport = nullptr;
    }
    return AW_OK;
}

void CController::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                      IAWAcceptorConnectorId* aRequestId) {
    (void)aRequestId;
    // Only an error-free indication with a transport is kept. OpenWithSink makes this object the
    // transport's sink, so its datagrams arrive in OnReceive.
    if (aReason != 0 || !aTrpt) {
        return;
    }
    aTrpt->OpenWithSink(this);
    if (m_pTransport.Get() != aTrpt) {
        m_pTransport = aTrpt;
    }
}

void CController::OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                            CAWTransportParameter* aPara) {
    (void)aPara;
    unsigned char head[4];
    uint32_t guard = 0;
    // When the datagram is shorter than four bytes, guard stays 0, and the length test below
    // rejects it either way.
    if (aData.GetTopLevelLength() >= sizeof(head)) {
        memcpy(head, aData.GetTopLevelReadPtr(), sizeof(head));
        memcpy(&guard, head, sizeof(guard));
    }
    // The guard is compared in network byte order. Once Finish has run, every datagram is ignored.
    if (aData.GetTopLevelLength() < sizeof(head) || ntohl(guard) != kVornShutdownGuard ||
        m_bFinished) {
        // The sender of a datagram that asks for nothing is not kept: the
        // UDP layer then lets its transport go.
        if (m_pTransport.Get() == aTrptId) {
            m_pTransport = nullptr;
        }
        return;
    }
    // Every sender of a valid datagram is answered, whichever transport the
    // acceptor reported last.
    bool known = false;
    // Linear de-duplication: a sender that repeats its request is stored once and gets a single
    // "ok".
    for (auto& t : m_requesters) {
        known = known || t.Get() == aTrptId;
    }
    if (!known && aTrptId) {
        m_requesters.push_back(CAWAutoPtr<IAWTransport>(aTrptId));
    }
    // Each valid request refreshes the snapshot of pids and names that Finish later ends.
    m_pServer->CollectProcesses(m_processes);
    m_pServer->NotifyShutdown();
    printf("vornservice is going to shutdown all process\n");
    printf("waitting process shutdown...................................\n");
    fflush(stdout);
    // The deadline is set only once, so repeated requests do not stretch the wait. For example,
    // with 10000 ms and a first request at 5000 ms, the deadline is 15000; a second request at
    // 8000 keeps it at 15000.
    if (m_deadlineMs == 0) {
        m_deadlineMs = NowMs() + m_stopWaitMs;
    }
    m_timer.Schedule(this, CAWTimeValue(1, 0), 0);
}

// Each tick either logs and waits, or, once the table is empty or the deadline has passed, hands
// over to Finish exactly once.
void CController::OnTimer(CAWTimerWrapperID* aId) {
    (void)aId;
    if (m_bFinished) {
        return;
    }
    if (!m_pServer->IsEndpointTableEmpty()) {
        if (NowMs() < m_deadlineMs) {
            printf("wait all process to shutdown.............................\n");
            fflush(stdout);
            return;
        }
        printf("processes still connected after %d ms, they are terminated\n", m_stopWaitMs);
        // Those that stayed connected are ended by their current pid.
        m_pServer->CollectProcesses(m_processes);
        Finish(true);
        return;
    }
    Finish(false);
}

// The flag is set first, so later ticks and datagrams return at once.
void CController::Finish(bool aTimedOut) {
    m_bFinished = true;
    m_timer.Cancel();
    // No process connects to a node that is going away; its socket goes too.
    m_pServer->Stop();
    if (!aTimedOut) {
        printf("all process is disconnect to vorn service!\n\n");
    }
    for (auto& t : m_requesters) {
        // A two-byte "ok" datagram goes to each recorded sender.
        CAWMessageBlock ok(2, "ok", 0, 2);
        t->SendData(ok);
    }
    // The hooks, when set, replace the service core's close and stop.
    if (m_closeShm) {
        m_closeShm();
    } else {
        CVornService::Instance()->CloseShm();
    }
    printf("Total Process :%d\n", static_cast<int>(m_processes.size()));
    const int self = static_cast<int>(VOS_GetCurProcessID());
    CProcessManager* pm = CProcessManager::Instance();
    std::vector<int> done;
    for (auto& p : m_processes) {
        const int pid = p.first;
        // pid 0, init (1) and the service itself are never ended.
        if (pid <= 1 || pid == self) {
            continue;
        }
        bool seen = false;
        // A pid that appears twice in the snapshot is handled only once.
        for (int d : done) {
            seen = seen || d == pid;
        }
        if (seen) {
            continue;
        }
        done.push_back(pid);
        // A match is first searched by the record's previous pid, then by name if the record's
        // current pid equals this one; a pid matching neither is skipped and not signalled.
        CProcessInfo* rec = pm->FindProcessByLastPid(pid);
        if (!rec) {
            CProcessInfo* named = pm->FindProcess(p.second);
            if (named && named->pid == pid) {
                rec = named;
            }
        }
        if (!rec) {
            continue;
        }
        printf("Terminate %s process(%d)!\n", p.second.c_str(), pid);
        // Only a process this node started is signalled (checked inside).
        VOS_KillProcess(static_cast<unsigned long>(pid));
    }
    // Every process this node started goes with it, also one that never
    // registered (a program that hangs before it joins).
    pm->TerminateAllChildren();
    printf("All Process is terminated! terminate vornservice process!\n\n");
    fflush(stdout);
    // Runs last, after every answer and termination has been issued.
    if (m_end) {
        m_end();
    } else {
        CVornService::Instance()->RequestStop(0);
    }
}
