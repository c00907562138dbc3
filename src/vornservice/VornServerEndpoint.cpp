/*
 * Serves one local process's IPC stream. HandleMessage cuts the byte stream into frames by the
 * length at +2, and Dispatch routes each frame by the type at +0, either to a handler here or to
 * the CVornServer. Registration binds the endpoint to a process record: one the process manager
 * already lists by name (m_pListed), or one made under the process number (m_pOwn). Record_l picks
 * between them, and every caller takes the process manager lock before m_lock. Process control
 * steps run on the main thread, and table removal runs on the network thread through CRemoveEvent.
 * Drop and OnPeerDisconnect release the record and tell the server, and SendPacket lets a reader
 * go once its queue passes its share.
 */
#include "vornservice/VornServerEndpoint.h"

#include <cstdio>
#include <new>

#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/ProjectManager.h"
#include "vornservice/VornConfig.h"
#include "vornservice/VornJson.h"
#include "vornservice/VornProtocol.h"
#include "vornservice/VornServer.h"

namespace {

// Runs one process-control step on thread 0, where starts and stops of
// programs belong: a stop waits for the program to end, which must not hold
// up the delivery of every other process's frames.
class CProcessControlEvent : public IAWEvent {
public:
    // STOP only stops and RESTART only restarts. STOP_AND_RESTART does both, and OnEventFire
    // always stops before it restarts.
    enum EWhat { STOP, RESTART, STOP_AND_RESTART };
    CProcessControlEvent(EWhat aWhat, const CAWString& aName) : m_what(aWhat), m_name(aName) {}
    long OnEventFire() override {
        CProcessManager* pm = CProcessManager::Instance();
        if (m_what == STOP || m_what == STOP_AND_RESTART) {
            pm->StopProcess(m_name);
        }
        if (m_what == RESTART || m_what == STOP_AND_RESTART) {
            pm->RestartProcess(m_name);
        }
        return 0;
    }

private:
    EWhat m_what;
    CAWString m_name;
};

// Posts to the thread of that type; false (the event disposed of) when
// there is none.
bool PostTo(int aThreadType, IAWEvent* aEvent) {
    IAWEventQueue* q = CAWThreadManager::Instance()->GetThreadEventQueue(aThreadType);
    if (!q) {
        aEvent->OnDestorySelf();
        return false;
    }
    // True only when PostEvent returns AW_OK.
    return q->PostEvent(aEvent, IAWEventQueue::EPRIORITY_NORMAL) == AW_OK;
}

// A null event, which is what a failed nothrow allocation gives, is ignored, so the control step
// is then skipped. When there is no main-thread queue, the step runs on the calling thread and
// blocks it while a stop waits, and the event is disposed of right after it fires.
void RunOnMain(CProcessControlEvent* aEvent) {
    if (!aEvent) {
        return;
    }
    if (CAWThreadManager::Instance()->GetThreadEventQueue(AW_THREAD_MAIN)) {
        PostTo(AW_THREAD_MAIN, aEvent);
        return;
    }
    aEvent->OnEventFire();
    aEvent->OnDestorySelf();
}

// Copies exactly aLength bytes, so a frame body needs no terminator.
CAWString Bytes(const char* aAt, size_t aLength) {
    return CAWString(aAt, aLength);
}

// The operation owner that marks a record as started by the service itself. The DONE replies go
// out only when the owner differs from this.
const char* const kVornService = "vornservice";

}  // namespace

// Restarts by name on whichever thread runs the event. OnPeerDisconnect posts it to the main
// thread.
long CStartProcessEvent::OnEventFire() {
    CProcessManager::Instance()->RestartProcess(m_name);
    return 0;
}

// The reference keeps aOnly alive while the event waits in its queue, even after the server has
// let the endpoint go. The destructor releases it.
CRemoveEvent::CRemoveEvent(CVornServer* aServer, const CAWShmIPCAddr& aAddr,
                           CVornServerEndpoint* aOnly)
    : m_pServer(aServer), m_addr(aAddr), m_pOnly(aOnly) {
    if (m_pOnly) {
        m_pOnly->AddReference();
    }
}

CRemoveEvent::~CRemoveEvent() {
    if (m_pOnly) {
        m_pOnly->ReleaseReference();
    }
}

// The removal runs on the thread the event was posted to (the network thread, in Drop), not inside
// the frame handler that asked for it.
long CRemoveEvent::OnEventFire() {
    m_pServer->RemoveEndpointByAddress(m_addr, m_pOnly);
    return 0;
}

// Starts unregistered and with no record. m_peerPid 0 means no socket pid is known, so
// HandleRegister keeps the pid that the frame carries.
CVornServerEndpoint::CVornServerEndpoint(CVornServer* aServer)
    : m_pServer(aServer),
      m_bFirstConnection(false),
      m_peerPid(0),
      m_pListed(nullptr),
      m_pOwn(nullptr),
      m_bRegistered(false),
      m_groupId(0),
      m_ipv4(0),
      m_port(0),
      m_endpointId(0),
      m_subscriptionBytes(0) {}

// Covers an endpoint that got a record but did not reach the cleanup in OnPeerDisconnect. For
// example, a registration whose reply was too large leaves m_pOwn set with m_bRegistered false,
// and Drop then does not go through OnPeerDisconnect.
CVornServerEndpoint::~CVornServerEndpoint() {
    CProcessManager* pm = CProcessManager::Instance();
    CAWMutexGuardT<CAWMutexThread> guard(pm->GetLock());
    if (m_pOwn) {
        // Only while the pno table still holds our record under that number.
        if (pm->FindByPno(m_pOwn->pno) == m_pOwn) {
            pm->RemoveByPno(m_pOwn->pno);
        }
        m_pOwn = nullptr;
    }
    // A listed record belongs to the manager's table and stays there. Only its boot and launched
    // flags are reset, so it reads as not running.
    if (m_pListed) {
        m_pListed->bootflag = 0;
        m_pListed->SetLaunched(false);
        m_pListed = nullptr;
    }
}

// The listed record wins over the own one. Each caller holds the process manager lock and m_lock,
// because the records live in the manager's table.
CProcessInfo* CVornServerEndpoint::Record_l() {
    return m_pListed ? m_pListed : m_pOwn;
}

// Returns the number of bytes consumed, and 0 means wait for more. For example, with 30 bytes
// buffered: a length of 40 at +2 returns 0 and the bytes stay; a length of 20 dispatches 20 bytes
// and returns 20, and the other 10 bytes come back on the next call.
size_t CVornServerEndpoint::HandleMessage(const char* aData, size_t aLength) {
    if (aLength < VORN_FRAME_HEAD) {
        return 0;
    }
    const size_t total = VornGet16(aData + 2);
    if (total < VORN_FRAME_HEAD) {
        // Nothing of it could ever be consumed: the stream cannot go on.
        Drop("a frame shorter than its head");
        // Claims every buffered byte as consumed, so nothing of this stream is parsed again.
        return aLength;
    }
    if (total > aLength) {
        return 0;
    }
    // One frame per call. Bytes past total are left for the next call.
    Dispatch(aData, total);
    return total;
}

// Each case checks its own minimum length before it reads at fixed offsets. A frame that is too
// short is ignored with no reply.
void CVornServerEndpoint::Dispatch(const char* aFrame, size_t aLength) {
    const uint16_t type = VornGet16(aFrame);
    switch (type) {
        case VORN_MSG_REGISTER:
            HandleRegister(aFrame, aLength);
            break;
        case VORN_MSG_ADDR_ANNOUNCE:
            HandleAnnounce(aFrame, aLength);
            break;
        case VORN_MSG_KILL:
        case VORN_MSG_START:
        case VORN_MSG_RESTART:
            HandleProcessControl(type, aFrame, aLength);
            break;
        case VORN_MSG_KILL_ALL:
            CProcessManager::Instance()->KillAll();
            break;
        case VORN_MSG_PROCESS_REPORT:
            HandleProcessReport(aFrame, aLength);
            break;
        case VORN_MSG_ADD_PEER:
            // The body holds the ip at +8, the port at +12, the cluster at +16 and the data center
            // at +20. The last 32-bit field ends at 24.
            if (aLength >= 24) {
                m_pServer->AddPeerNode(VornGet32(aFrame + 8), VornGet16(aFrame + 12),
                                       VornGet32(aFrame + 16), VornGet32(aFrame + 20));
            }
            break;
        case VORN_MSG_REMOVE_PEER:
            if (aLength >= 12) {
                m_pServer->RemovePeerNode(VornGet32(aFrame + 8));
            }
            break;
        case VORN_MSG_LOCAL_FORWARD:
            // The frame goes unchanged to the endpoint whose id is at +8. When no endpoint has
            // that id, only a console line is printed.
            if (aLength >= 10) {
                const uint16_t id = VornGet16(aFrame + 8);
                CAWAutoPtr<CVornServerEndpoint> target = m_pServer->FindEndpointById(id);
                if (target.Get()) {
                    target->SendPacket(aFrame, aLength);
                } else {
                    printf("send packet to %d, but can not find the ep\n", id);
                }
            }
            break;
        case VORN_MSG_REMOTE_FORWARD:
            // The whole frame goes to the peers with no length check of its own.
            m_pServer->SendToPeers(aFrame, aLength);
            break;
        case VORN_MSG_PEER_LISTENER_RESTART:
            if (aLength >= 14) {
                m_pServer->RestartPeerListener(VornGet32(aFrame + 8), VornGet16(aFrame + 12));
            }
            break;
        case VORN_MSG_PEER_LISTENER_STOP:
            m_pServer->StopPeerListener();
            break;
        case VORN_MSG_PUBLISH:
            // The published name is everything from +8 to the end of the frame. A frame with no
            // body publishes nothing.
            if (aLength > VORN_FRAME_HEAD) {
                m_pServer->Publish(Bytes(aFrame + 8, aLength - 8));
            }
            break;
        case VORN_MSG_SUBSCRIBE:
            HandleSubscribe(aFrame, aLength);
            break;
        default:
            // 44, 45, 61 and every unknown type change nothing.
            break;
    }
}

// Closes the stream first. A registered endpoint then goes through OnPeerDisconnect, which handles
// its record, any restart and EndpointGone. An unregistered one only leaves the server table.
void CVornServerEndpoint::Drop(const char* aWhy) {
    AW_ERROR_TRACE("IPC endpoint " << m_addr.ToString() << " (" << GetProcessName() << "): " << aWhy
                                   << "; the stream is closed");
    Close(0);
    bool registered;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        registered = m_bRegistered;
    }
    if (registered) {
        // A registered process loses its link as on a disconnect.
        OnPeerDisconnect(0);
        return;
    }
    CRemoveEvent* ev = new (std::nothrow) CRemoveEvent(m_pServer, m_addr, this);
    // When the event cannot be made or posted, the removal runs inline on this thread.
    if (!ev || !PostTo(AW_THREAD_NETWORK, ev)) {
        m_pServer->RemoveEndpoint(this);
    }
}

// The frame holds a request value at +4, which the reply echoes, the process number at +8, the pid
// at +12, the marker at +16 and the name length at +20. The name follows VORN_REGISTER_HEAD, and
// the length must fill the frame exactly. For example, the name "abc" needs aLength equal to
// VORN_REGISTER_HEAD plus 3.
void CVornServerEndpoint::HandleRegister(const char* aFrame, size_t aLength) {
    if (aLength < VORN_REGISTER_HEAD) {
        return;
    }
    const uint32_t n = VornGet32(aFrame + 20);
    if (n != aLength - VORN_REGISTER_HEAD) {
        return;
    }
    const uint32_t value = VornGet32(aFrame + 4);
    if (VornGet16(aFrame + 16) != kVornRegisterMarker) {
        Drop("a registration without the registration marker");
        return;
    }
    // An empty name passes the marker check, then gets no reply and no record.
    if (n == 0) {
        return;
    }
    bool registered;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        registered = m_bRegistered;
    }
    // A repeated registration changes nothing. It only gets the status 1 reply and the listener
    // state again.
    if (registered) {
        SendRepeatReply(value);
        SendPeerListenerState();
        return;
    }
    // The number and name are kept even when the steps below refuse the registration.
    // OnPeerDisconnect restarts a process by m_processName.
    const uint16_t id = VornGet16(aFrame + 8);
    const CAWString name = Bytes(aFrame + VORN_REGISTER_HEAD, n);
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        m_endpointId = id;
        m_processName = name;
    }
    // A process that no project includes gets no reply and stays unregistered.
    if (!CProjectManager::Instance()->FindProjectByProcess(name)) {
        printf("No Project include the process, name=%s\n", name.c_str());
        return;
    }
    if (m_pServer->IsEndpointIdTaken(id, this)) {
        // Two live processes under one number would share one record, and
        // the first one's exit would free it under the second.
        AW_ERROR_TRACE("IPC endpoint " << m_addr.ToString() << ": process number " << id
                                       << " is registered by another process; " << name
                                       << " is refused");
        printf("Register refused, process number %d is in use, name=%s\n", id, name.c_str());
        Drop("a registration under a process number in use");
        return;
    }
    // The kernel's word on who is at the other end wins over the frame's.
    int32_t pid = static_cast<int32_t>(VornGet32(aFrame + 12));
    // Zero or less means no socket pid is known, and the frame's pid stands.
    if (m_peerPid > 0) {
        if (pid != m_peerPid) {
            AW_WARNING_TRACE("IPC endpoint " << m_addr.ToString() << ": " << name
                                             << " registered as pid " << pid
                                             << ", the socket's pid is " << m_peerPid);
        }
        pid = m_peerPid;
    }

    CProcessManager* pm = CProcessManager::Instance();
    CAWString json;
    {
        CAWMutexGuardT<CAWMutexThread> pmGuard(pm->GetLock());
        // A process the manager knows by name is bound as m_pListed, and its record stays in the
        // table. Any other process gets a record keyed by its process number, bound as m_pOwn and
        // removed when the link goes.
        CProcessInfo* listed = pm->FindProcess(name);
        CProcessInfo* rec = nullptr;
        if (listed) {
            listed->SetPno(id);
            listed->isapp = "false";
            if (listed->pid == pid) {
                // From here on the end of this process is noticed when its
                // connection goes.
                listed->SetJoined();
            }
            rec = listed;
            CAWMutexGuardT<CAWMutexThread> guard(m_lock);
            m_pListed = listed;
        } else {
            {
                CAWMutexGuardT<CAWMutexThread> guard(m_lock);
                // An own record that is already bound means an earlier attempt got this far.
                // Nothing is redone and no reply is sent.
                if (m_pOwn) {
                    return;
                }
            }
            // Reuses a record already filed under this number. IsEndpointIdTaken has ruled out
            // another registered endpoint holding the same number.
            rec = pm->FindByPno(id);
            if (!rec) {
                CProcessInfo* made = new (std::nothrow) CProcessInfo();
                // AddByPno returning 0 is taken as success. On failure, made is deleted, and
                // deleting a null pointer from a failed allocation does nothing.
                if (made && pm->AddByPno(id, made) == 0) {
                    rec = made;
                } else {
                    delete made;
                }
            }
            if (!rec) {
                Drop("no record for the process could be made");
                return;
            }
            // The own record is marked as started by the service, with fresh counters and no
            // paths. Unlike a listed record it gets isapp "true".
            rec->SetOperation(kVornService, "start");
            rec->SetPid(pid);
            rec->sysprocessflag = 0;
            rec->restartcount = 0;
            rec->projectpath = "";
            rec->procfullpath = "";
            rec->processname = name;
            rec->SetPno(id);
            rec->isapp = "true";
            CAWMutexGuardT<CAWMutexThread> guard(m_lock);
            m_pOwn = rec;
        }
        // The JSON is taken while the locks are held, so the reply can be sent after they are
        // released.
        json = rec->ToJsonString();
    }
    SendRegisterReply(value, json);
    SendPeerListenerState();
}

// The flag at +10 asks for a restart only on the first connection and only with AutoRestart on.
// The record JSON follows the head. m_bRegistered is set only after the send, so a record too
// large for a frame leaves the endpoint unregistered.
void CVornServerEndpoint::SendRegisterReply(uint32_t aValue, const CAWString& aJson) {
    const size_t total = VORN_REGISTER_REPLY_HEAD + aJson.size();
    if (total > VORN_FRAME_MAX) {
        AW_ERROR_TRACE("IPC endpoint " << m_addr.ToString() << ": the record of "
                                       << GetProcessName() << " takes " << aJson.size()
                                       << " bytes, more than a frame holds; no reply");
        return;
    }
    CVornConfig* cfg = CVornConfig::Instance();
    CVornFrame f(VORN_MSG_REGISTER_REPLY, total);
    f.Put16(8, 0);
    f.Put16(10, (m_bFirstConnection && cfg->AutoRestart) ? 1 : 0);
    f.Put32(12, static_cast<uint32_t>(cfg->ClusterId));
    f.Put32(16, static_cast<uint32_t>(cfg->DataCenterId));
    f.Put16(20, static_cast<uint16_t>(aJson.size()));
    f.Put16(22, cfg->IsAutoConnect ? 1 : 0);
    f.Put32(24, cfg->VornSHMSize);
    f.Put32(28, cfg->VornSendBufferSize);
    f.Put32(32, cfg->VornRcvBufferSize);
    f.Put32(36, cfg->ReConnectInMs);
    f.Put32(40, cfg->VornTransportTimeOutCounter);
    f.Put32(44, cfg->VornTransportEchoTimeOutInMs);
    f.PutBytes(48, aJson.data(), aJson.size());
    // The request's +4 value is handed back through Finish.
    f.Finish(aValue);
    SendPacket(f.Data(), f.Length());
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    m_bRegistered = true;
}

// Only the status at +8 (1, already registered) and the first-connection flag at +10 are set.
// Unlike the full reply, the flag here does not depend on AutoRestart.
void CVornServerEndpoint::SendRepeatReply(uint32_t aValue) {
    CVornFrame f(VORN_MSG_REGISTER_REPLY, VORN_REGISTER_REPLY_HEAD);
    f.Put16(8, 1);
    f.Put16(10, m_bFirstConnection ? 1 : 0);
    f.Finish(aValue);
    SendPacket(f.Data(), f.Length());
}

// Tells the process where this node's peer listener is: the configured server IP and the external
// port, with +14 set to zero.
void CVornServerEndpoint::SendPeerListenerState() {
    CVornConfig* cfg = CVornConfig::Instance();
    unsigned long ip = 0;
    CAWInetAddr::IpAddrStringTo4Bytes(cfg->VornServerIP.c_str(), ip);
    CVornFrame f(VORN_MSG_PEER_LISTENER, VORN_PEER_LISTENER_LENGTH);
    f.PutBytes(8, &ip, 4);  // already in network order
    f.Put16(12, cfg->VornPortExt);
    f.Put16(14, 0);
    f.Finish();
    SendPacket(f.Data(), f.Length());
}

// The length must match exactly. The process's frame is copied, the cluster and data center at +8
// and +12 are overwritten and +16 is cleared before the copy goes to the peers. The process's own
// group, IPv4 and port at +20, +24 and +28 are kept for GetAnnouncedAddress.
void CVornServerEndpoint::HandleAnnounce(const char* aFrame, size_t aLength) {
    if (aLength != VORN_ANNOUNCE_LENGTH) {
        return;
    }
    // Peers learn where the process lives from +8 and +12: they are this
    // node's, whatever the process wrote.
    CVornConfig* cfg = CVornConfig::Instance();
    CVornFrame f(VORN_MSG_ADDR_ANNOUNCE, VORN_ANNOUNCE_LENGTH);
    f.PutBytes(0, aFrame, VORN_ANNOUNCE_LENGTH);
    f.Put32(8, static_cast<uint32_t>(cfg->ClusterId));
    f.Put32(12, static_cast<uint32_t>(cfg->DataCenterId));
    f.Put32(16, 0);
    m_pServer->SendToPeers(f.Data(), f.Length());
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    m_groupId = VornGet32(aFrame + 20);
    m_ipv4 = VornGet32(aFrame + 24);
    m_port = VornGet16(aFrame + 28);
}

// The body holds the target name's length at +8 and the name at +12, filling the frame exactly.
// The requester is recorded as the owner of the target's operation, so the later report or
// disconnect of the target can send it the DONE reply.
void CVornServerEndpoint::HandleProcessControl(uint16_t aType, const char* aFrame, size_t aLength) {
    if (aLength < 12) {
        return;
    }
    const uint32_t n = VornGet32(aFrame + 8);
    if (n != aLength - 12 || n == 0) {
        return;
    }
    const CAWString target = Bytes(aFrame + 12, n);
    const CAWString requester = GetProcessName();
    const char* state = aType == VORN_MSG_KILL    ? "kill"
                        : aType == VORN_MSG_START ? "start"
                                                  : "restart";
    CProcessManager* pm = CProcessManager::Instance();
    {
        CAWMutexGuardT<CAWMutexThread> pmGuard(pm->GetLock());
        if (CProcessInfo* rec = pm->FindProcess(target)) {
            rec->SetOperation(requester, state);
        }
    }
    // Connected means the server holds an endpoint under that process name.
    const bool connected = m_pServer->FindEndpointByName(target).Get() != nullptr;
    // A kill acts only on a connected target, a start only on one that is not connected, and a
    // restart always acts.
    if (aType == VORN_MSG_KILL) {
        if (connected) {
            RunOnMain(new (std::nothrow) CProcessControlEvent(CProcessControlEvent::STOP, target));
        } else {
            printf("HandleKillProcessRequest, no connection\n");
        }
    } else if (aType == VORN_MSG_START) {
        if (!connected) {
            RunOnMain(new (std::nothrow)
                          CProcessControlEvent(CProcessControlEvent::RESTART, target));
        }
    } else {
        RunOnMain(new (std::nothrow)
                      CProcessControlEvent(CProcessControlEvent::STOP_AND_RESTART, target));
    }
}

// The reported name's length is at +12 and the name at +16. Unlike the other handlers, the name
// may end before the frame does. The endpoint's own record is marked booted and its JSON goes to
// every other endpoint.
void CVornServerEndpoint::HandleProcessReport(const char* aFrame, size_t aLength) {
    if (aLength < 16) {
        return;
    }
    const uint32_t n = VornGet32(aFrame + 12);
    if (n == 0 || n > aLength - 16) {
        return;
    }
    const CAWString reported = Bytes(aFrame + 16, n);
    CProcessManager* pm = CProcessManager::Instance();
    CAWString json;
    CAWString operation;
    CAWString state;
    bool own;
    bool launched;
    {
        CAWMutexGuardT<CAWMutexThread> pmGuard(pm->GetLock());
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        CProcessInfo* rec = Record_l();
        if (!rec) {
            return;
        }
        rec->bootflag = 1;
        json = rec->ToJsonString();
        operation = rec->processoperation;
        state = rec->operationstate;
        // True when the record is the one made at registration, not a listed one.
        own = rec == m_pOwn;
        launched = rec->IsLaunched();
    }
    m_pServer->NotifyRecordChanged(json, this);
    if (operation != kVornService) {
        // A start or restart that another process asked for is answered with the matching DONE.
        // The requester's own record then goes back to being owned by the service with state
        // "start".
        if (state == "start" || state == "restart") {
            CAWAutoPtr<CVornServerEndpoint> requester = m_pServer->FindEndpointByName(operation);
            if (requester.Get()) {
                requester->SendShort(state == "start" ? VORN_MSG_START_DONE
                                                      : VORN_MSG_RESTART_DONE);
                // The process manager lock is taken before the requester's m_lock, the same order
                // as everywhere else. This endpoint's m_lock was released above.
                CAWMutexGuardT<CAWMutexThread> pmGuard(pm->GetLock());
                CAWMutexGuardT<CAWMutexThread> guard(requester->m_lock);
                if (CProcessInfo* r = requester->Record_l()) {
                    r->SetOperation(kVornService, "start");
                }
            }
        }
    }
    if (own) {
        pm->PrintStartupReport();
        BootEndSelf();
    }
    // Both this check and the own-record check above can send a boot end from the same report.
    if (!launched && pm->AllBooted()) {
        BootEndSelf();
    }
    // Passes on the name written in the frame, not this endpoint's name.
    m_pServer->OnProcessStarted(reported);
}

// A name already held is ignored quietly. New names are limited in count and in total bytes.
void CVornServerEndpoint::HandleSubscribe(const char* aFrame, size_t aLength) {
    if (aLength <= VORN_FRAME_HEAD) {
        return;
    }
    std::string name(aFrame + 8, aLength - 8);
    size_t count;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        if (m_subscriptions.count(name)) {
            return;
        }
        count = m_subscriptions.size();
        // The byte check subtracts from the cap and never adds to the used total. The used total
        // stays at or below the cap because only names that fit are added. For example, with a cap
        // of 100 and 90 bytes used, a 15-byte name fails against the 10 bytes left.
        if (count < kMaxSubscriptions &&
            name.size() <= kMaxSubscriptionBytes - m_subscriptionBytes) {
            m_subscriptionBytes += name.size();
            m_subscriptions.insert(std::move(name));
            return;
        }
    }
    AW_WARNING_TRACE("IPC endpoint " << m_addr.ToString() << " (" << GetProcessName()
                                     << "): subscription refused, it holds "
                                     << static_cast<uint32_t>(count) << " names of at most "
                                     << static_cast<uint32_t>(kMaxSubscriptions) << " and "
                                     << static_cast<uint32_t>(kMaxSubscriptionBytes) << " bytes");
}

// Only an exact match among the subscribed names gets the frame. Its body is the name.
void CVornServerEndpoint::DeliverPublished(const CAWString& aName) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        if (!m_subscriptions.count(std::string(aName.data(), aName.size()))) {
            return;
        }
    }
    CVornFrame f(VORN_MSG_PUBLISHED, VORN_FRAME_HEAD + aName.size());
    f.PutBytes(8, aName.data(), aName.size());
    f.Finish();
    SendPacket(f.Data(), f.Length());
}

// A listed record with AutoRestart set to "Enable", while the service is not stopping, is
// restarted on the main thread. Otherwise the record is marked down and sent to every other
// endpoint, unless a requested restart is under way. A kill that another process requested is
// answered with KILL_DONE.
void CVornServerEndpoint::OnPeerDisconnect(long aReason) {
    (void)aReason;
    CProcessManager* pm = CProcessManager::Instance();
    CAWString name;
    CAWString json;
    CAWString operation;
    CAWString state;
    bool restart = false;
    bool changed = false;
    bool hasRecord = false;
    {
        CAWMutexGuardT<CAWMutexThread> pmGuard(pm->GetLock());
        CAWMutexGuardT<CAWMutexThread> guard(m_lock);
        name = m_processName;
        CProcessInfo* rec = Record_l();
        if (rec) {
            hasRecord = true;
            operation = rec->processoperation;
            state = rec->operationstate;
            // No restart once the node is stopping: the process would only
            // be asked to stop again, and the shutdown would wait for it.
            if (rec == m_pListed && rec->GetParam("AutoRestart") == "Enable" &&
                !m_pServer->IsStopping()) {
                // The stream ends before the process does: with its pid kept
                // as the last one, the restart waits for the old process to
                // be gone instead of finding it still running and giving up.
                rec->SetPid(-1);
                restart = true;
            } else if (state != "restart") {
                rec->SetPid(-1);
                rec->bootflag = 0;
                json = rec->ToJsonString();
                changed = true;
            }
            name = rec->processname;
        }
    }
    if (restart) {
        // The restart uses the name given at registration.
        CStartProcessEvent* ev = new (std::nothrow) CStartProcessEvent(m_processName);
        if (ev) {
            PostTo(AW_THREAD_MAIN, ev);
        }
    } else if (hasRecord) {
        printf("OnPeerDisconnect poperation=%s, state=%s, name=%s\n", operation.c_str(),
               state.c_str(), name.c_str());
        if (changed) {
            m_pServer->NotifyRecordChanged(json, this);
            if (state == "kill" && operation != kVornService) {
                CAWAutoPtr<CVornServerEndpoint> requester =
                    m_pServer->FindEndpointByName(operation);
                if (requester.Get()) {
                    requester->SendShort(VORN_MSG_KILL_DONE);
                    CAWMutexGuardT<CAWMutexThread> pmGuard(pm->GetLock());
                    CAWMutexGuardT<CAWMutexThread> guard(requester->m_lock);
                    if (CProcessInfo* r = requester->Record_l()) {
                        r->SetOperation(kVornService, "start");
                    }
                }
            }
        }
    }
    // The server lets the endpoint go before the own record is removed under the locks below.
    m_pServer->EndpointGone(this);
    // The number is free for the next process at once: the record goes with
    // the link rather than with the last reference to this endpoint.
    CAWMutexGuardT<CAWMutexThread> pmGuard(pm->GetLock());
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    m_bRegistered = false;
    if (m_pOwn) {
        if (pm->FindByPno(m_pOwn->pno) == m_pOwn) {
            pm->RemoveByPno(m_pOwn->pno);
        }
        m_pOwn = nullptr;
    }
}

void CVornServerEndpoint::OnRcvBufferOverFlow(unsigned int aSize) {
    (void)aSize;
    // Closing alone would leave the endpoint in the table with its record.
    Drop("the receive buffer overflowed");
}

// Sends first, then compares what waits for this process with the server's share. When the
// endpoint is let go, AW_ERROR_WOULD_BLOCK replaces the send result.
long CVornServerEndpoint::SendPacket(const void* aData, size_t aLength) {
    long rv = SendMessage(static_cast<const char*>(aData), aLength);
    // A process that does not read its frames must not make the service
    // hold them without end: past its share of the bound it is let go.
    const size_t queued = GetQueuedBytes();
    if (queued > 0 && m_pServer) {
        const size_t share = m_pServer->GetQueueShare();
        // Several threads send to one endpoint: only the first lets it go.
        if (queued > share && IsConnected() && !m_bSlowDropped.exchange(true)) {
            // snprintf cuts any longer text to fit the buffer.
            char why[160];
            snprintf(why, sizeof(why),
                     "a slow reader: %zu bytes wait for it, more than its share of %zu", queued,
                     share);
            Drop(why);
            return AW_ERROR_WOULD_BLOCK;
        }
    }
    return rv;
}

void CVornServerEndpoint::GetAnnouncedAddress(uint32_t& aGroupId, uint32_t& aIpv4,
                                              uint16_t& aPort) {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    aGroupId = m_groupId;
    aIpv4 = m_ipv4;
    aPort = m_port;
}

// False when registration has bound no record to this endpoint yet.
bool CVornServerEndpoint::GetRecordPid(int32_t& aPid) {
    CAWMutexGuardT<CAWMutexThread> pmGuard(CProcessManager::Instance()->GetLock());
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    CProcessInfo* rec = Record_l();
    if (!rec) {
        return false;
    }
    aPid = rec->pid;
    return true;
}

// Empty until a record is bound, even when the name from the frame is already stored in
// m_processName.
CAWString CVornServerEndpoint::GetProcessName() {
    CAWMutexGuardT<CAWMutexThread> pmGuard(CProcessManager::Instance()->GetLock());
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    CProcessInfo* rec = Record_l();
    return rec ? rec->processname : CAWString();
}

uint16_t CVornServerEndpoint::GetEndpointId() {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    return m_endpointId;
}

bool CVornServerEndpoint::IsRegistered() {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    return m_bRegistered;
}

// Sends the manager's whole process list to this endpoint only, as styled JSON under "processes".
void CVornServerEndpoint::BootEndSelf() {
    printf("BootEndSelf\n");
    Json::Value root(Json::objectValue);
    Json::Value list(Json::arrayValue);
    CProcessManager::Instance()->ListProcessesJson(list);
    root["processes"] = list;
    const std::string text = VornStyledJson(root);
    SendText(VORN_MSG_BOOT_END, CAWString(text.data(), text.size()));
}

void CVornServerEndpoint::SendRecordChanged(const CAWString& aJson) {
    SendText(VORN_MSG_RECORD_CHANGED, aJson);
}

// A frame of 12 bytes that only Finish fills.
void CVornServerEndpoint::SendShort(uint16_t aType) {
    CVornFrame f(aType, 12);
    f.Finish();
    SendPacket(f.Data(), f.Length());
}

// The body holds a 32-bit length at +8 and the text at +12. Text up to VORN_FRAME_MAX minus 12
// bytes keeps the whole frame within VORN_FRAME_MAX.
void CVornServerEndpoint::SendText(uint16_t aType, const CAWString& aText) {
    if (aText.size() > VORN_FRAME_MAX - 12) {
        AW_ERROR_TRACE("IPC endpoint " << m_addr.ToString() << ": a type " << aType << " of "
                                       << aText.size()
                                       << " bytes does not fit a frame; it is not sent");
        return;
    }
    CVornFrame f(aType, 12 + aText.size());
    f.Put32(8, static_cast<uint32_t>(aText.size()));
    f.PutBytes(12, aText.data(), aText.size());
    f.Finish();
    SendPacket(f.Data(), f.Length());
}
