/*
 * Joins the process to the node's service and runs its loop on thread 0. One never-destroyed
 * CVornProcessImpl owns the stream to the service. The stream's network-thread callbacks record
 * link state and the registration reply under one mutex and wake Init through a condition
 * variable. Init connects and sends the registration, then waits for the reply and the
 * peer-listener message, a lost link or the deadline. After the join, frames and a lost link are
 * posted to thread 0's reactor. There Deliver dispatches to the sink, and EndLoop stops the loop
 * whose result Loop returns.
 */
#include "libvorn/VornProcess.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWFile.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"

namespace {

class CVornProcessImpl;

// The stream to the service.  Its callbacks run on the network thread and
// only hand what they learn to the process object.
class CVornServiceLink : public CAWIPCStreamBase {
public:
    explicit CVornServiceLink(CVornProcessImpl* aOwner) : m_pOwner(aOwner) {}

    size_t HandleMessage(const char* aData, size_t aLength) override;
    void OnPeerDisconnect(long aReason) override;
    void OnConnected(long aResult) override;
    void OnRcvBufferOverFlow(unsigned int aSize) override;
    void OnConnectFailure(long aReason) override;

private:
    // Not owned; the owner is the singleton, which is never deleted.
    CVornProcessImpl* m_pOwner;
};

class CVornProcessImpl : public IVornProcess {
public:
    static CVornProcessImpl* Instance() {
        // Never destroyed: network-thread callbacks may still reach it while
        // the process exits.
        static CVornProcessImpl* s_pInstance = new CVornProcessImpl();
        return s_pInstance;
    }

    long Init(int argc, char** argv);
    long Loop(IVornProcessSink* aSink, unsigned short aArgument);

    uint16_t GetShmIPCId() override { return m_nIpcId; }
    long CreateIPCAcceptor(CAWAutoPtr<IAWIPCAcceptor>& aAcceptor) override;
    long Run() override;
    const CVornProcessSettings& GetSettings() override { return m_Settings; }
    const std::string& GetRecordJson() override { return m_strRecordJson; }
    const std::string& GetProcessName() override { return m_strName; }

    // Network thread.
    void OnFrame(const char* aFrame, size_t aLength);
    void OnLinkUp();
    void OnLinkDown(long aReason, const char* aWhy);

private:
    CVornProcessImpl() = default;

    // Writes the reason to standard error and the trace, closes the link and returns aCode
    // unchanged.
    long Fail(long aCode, const std::string& aWhy);
    // Thread 0.
    void Deliver(const std::string& aFrame);
    void EndLoop(long aResult);
    void PostToMain(std::string aFrame, bool aLost, long aReason);

    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    // Link and registration state below are written by network-thread callbacks and read by Init
    // and Run, all under m_Mutex.
    bool m_bLinkUp = false;
    bool m_bLinkDown = false;
    long m_nDownReason = 0;
    std::string m_strDownWhy;
    bool m_bReplied = false;
    bool m_bListenerSeen = false;
    bool m_bBadReply = false;
    // Set once Init succeeds. From then on OnFrame posts every frame to thread 0 and a lost link
    // ends the loop.
    bool m_bJoined = false;
    // Set when the ready report has gone out, so Run sends it once per process.
    bool m_bReported = false;
    // The process id sent as the registration's request value; a reply carrying another value is
    // taken as malformed.
    uint32_t m_nRequestValue = 0;

    uint16_t m_nIpcId = 0;
    std::string m_strName;
    CVornProcessSettings m_Settings;
    std::string m_strRecordJson;
    CAWAutoPtr<CVornServiceLink> m_pLink;
    IAWReactor* m_pMainReactor = nullptr;
    CAWThread* m_pMainThread = nullptr;

    // Thread 0 only.
    IVornProcessSink* m_pSink = nullptr;
    // m_bLoopEnded and m_nLoopResult keep the first end of the loop; later posted tasks see it and
    // do nothing.
    bool m_bLoopEnded = false;
    long m_nLoopResult = 0;
};

size_t CVornServiceLink::HandleMessage(const char* aData, size_t aLength) {
    size_t total = 0;
    // Partial data returns 0 so the stream keeps the bytes; any other failure means the frame head
    // itself is unusable.
    AwResult rv = VornSplitFrame(aData, aLength, total);
    if (rv == AW_ERROR_PARTIAL_DATA) {
        return 0;
    }
    if (rv != AW_OK) {
        AW_ERROR_TRACE("libvorn: the service sent a frame shorter than its head; the stream ends");
        Close(AW_ERROR_INVALID_ARG);
        // The end is reported to the owner directly, so a waiting Init or a running loop sees it;
        // OnLinkDown ignores any later second report.
        m_pOwner->OnLinkDown(AW_ERROR_INVALID_ARG, "the service sent a malformed frame");
        return aLength;
    }
    m_pOwner->OnFrame(aData, total);
    return total;
}

void CVornServiceLink::OnPeerDisconnect(long aReason) {
    m_pOwner->OnLinkDown(aReason, "the service closed the connection");
}

void CVornServiceLink::OnConnected(long aResult) {
    (void)aResult;
    m_pOwner->OnLinkUp();
}

void CVornServiceLink::OnRcvBufferOverFlow(unsigned int aSize) {
    (void)aSize;
    // An overflow is treated as the end of the link: Init fails, or the loop ends with
    // OnServiceLost.
    m_pOwner->OnLinkDown(AW_ERROR_PARTIAL_DATA, "the service's data overflowed the receive buffer");
}

void CVornServiceLink::OnConnectFailure(long aReason) {
    m_pOwner->OnLinkDown(aReason, "the service cannot be reached");
}

// readlink does not add a terminator, hence the size minus one and the explicit length. A program
// replaced on disk reads as "/a/b/srv (deleted)", which gives "srv". Without the link it falls
// back to argv[0]; a path with no slash is returned whole.
std::string OwnProgramName(int argc, char** argv) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string path;
    if (n > 0) {
        path.assign(buf, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.erase(path.size() - deleted.size());
        }
    } else if (argc > 0 && argv && argv[0]) {
        path = argv[0];
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

long CVornProcessImpl::Fail(long aCode, const std::string& aWhy) {
    fprintf(stderr, "VornProcessInit: %s\n", aWhy.c_str());
    fflush(stderr);
    AW_ERROR_TRACE("VornProcessInit: " << aWhy.c_str());
    // The link object stays: a callback of the network thread may still be
    // on its way into it.  A later init reconnects the same object.
    if (m_pLink.Get()) {
        m_pLink->Close(0);
    }
    return aCode;
}

long CVornProcessImpl::Init(int argc, char** argv) {
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        // A second Init after a join changes nothing. After a failed Init, the flags are reset so
        // a retry does not see the old link's state.
        if (m_bJoined) {
            return AW_OK;
        }
        m_bLinkUp = m_bLinkDown = m_bReplied = m_bListenerSeen = m_bBadReply = false;
        m_nDownReason = 0;
        m_strDownWhy.clear();
    }

    CAWThreadManager* mgr = CAWThreadManager::Instance();
    long rv = mgr->InitMainThread(argc, argv);
    // An already-initialized main thread is accepted, so Init can be called again after an earlier
    // failure.
    if (rv != AW_OK && rv != AW_ERROR_ALREADY_INITIALIZED) {
        return Fail(rv, "thread 0 cannot be set up (error " + std::to_string(rv) + ")");
    }
    m_pMainThread = mgr->GetThread(AW_THREAD_MAIN);
    m_pMainReactor = m_pMainThread ? m_pMainThread->GetReactor() : nullptr;
    // Init must run on the thread that InitMainThread adopted, since Loop later runs that thread's
    // reactor.
    if (!m_pMainReactor || m_pMainThread->GetThreadId() != CAWThreadManager::GetThreadSelfId()) {
        return Fail(AW_ERROR_UNEXPECTED, "thread 0 has no event loop or is another thread");
    }

    const CAWString root = GetVornRoot();
    if (root.empty()) {
        return Fail(AW_ERROR_NOT_INITIALIZED,
                    "VORN_ROOT is not set; the Vorn service cannot be found");
    }
    m_strName = OwnProgramName(argc, argv);
    // An empty name, or one longer than this bound, is refused before any registration frame is
    // built.
    if (m_strName.empty() || m_strName.size() > VORN_FRAME_MAX - VORN_FRAME_HEAD * 3) {
        return Fail(AW_ERROR_INVALID_ARG, "the program's own name cannot be read");
    }

    CAWIPCManager* ipc = CAWIPCManager::Instance();
    if (!ipc) {
        return Fail(AW_ERROR_NOT_INITIALIZED, "the network thread cannot be made");
    }
    m_nIpcId = ipc->GetClientId();
    // An IPC id of 0 means the manager could not give this process an id.
    if (m_nIpcId == 0) {
        return Fail(AW_ERROR_NOT_AVAILABLE,
                    "no IPC id can be had under " + std::string(root.c_str()) + "/system/ipc");
    }

    const CAWIPCAddr service = CAWShmIPCAddr(1, 0).ConvertToIPCAddr();
    const CAWIPCAddr self = CAWShmIPCAddr(m_nIpcId, 0).ConvertToIPCAddr();
    // A link kept by an earlier failed Init is reused rather than replaced, since network
    // callbacks may still point at it.
    if (!m_pLink.Get()) {
        m_pLink = new (std::nothrow) CVornServiceLink(this);
    }
    if (!m_pLink.Get()) {
        return Fail(AW_ERROR_OUT_OF_MEMORY, "out of memory");
    }
    rv = m_pLink->Connect(service, &self);
    if (rv != AW_OK) {
        return Fail(rv, "the service at " + std::string(service.GetPath().c_str()) +
                            " cannot be reached (error " + std::to_string(rv) + ")");
    }

    // A single deadline covers both waits, so connecting and registering together take at most
    // kVornRegisterWaitMs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kVornRegisterWaitMs);
    std::unique_lock<std::mutex> lock(m_Mutex);
    // wait_until returns false on timeout. The failure then reports "no answer" with
    // AW_ERROR_TIMEOUT; a lost link reports its own reason, but Init returns
    // AW_ERROR_NOT_AVAILABLE either way.
    if (!m_Cond.wait_until(lock, deadline, [this] { return m_bLinkUp || m_bLinkDown; }) ||
        m_bLinkDown) {
        const std::string why = m_bLinkDown ? m_strDownWhy : "no answer";
        const long code = m_bLinkDown ? m_nDownReason : AW_ERROR_TIMEOUT;
        lock.unlock();
        return Fail(AW_ERROR_NOT_AVAILABLE,
                    "the Vorn service at " + std::string(service.GetPath().c_str()) +
                        " cannot be reached: " + why + " (error " + std::to_string(code) + ")");
    }
    m_nRequestValue = static_cast<uint32_t>(getpid());
    const std::string frame =
        VornBuildRegistration(m_nIpcId, m_nRequestValue, m_nRequestValue, m_strName);
    // The mutex is released while sending, so network-thread callbacks that take it, such as an
    // early reply in OnFrame, are not held up.
    lock.unlock();
    rv = m_pLink->SendMessage(frame.data(), frame.size());
    lock.lock();
    if (rv != AW_OK) {
        lock.unlock();
        return Fail(rv, "the registration cannot be sent (error " + std::to_string(rv) + ")");
    }

    // Init waits until both the reply and the peer-listener message have come. A bad reply or a
    // lost link ends the wait early; a timeout falls through to the checks below.
    m_Cond.wait_until(lock, deadline, [this] {
        return (m_bReplied && m_bListenerSeen) || m_bBadReply || m_bLinkDown;
    });
    if (m_bBadReply) {
        lock.unlock();
        return Fail(AW_ERROR_INVALID_ARG, "the service's registration reply is malformed");
    }
    if (m_bLinkDown) {
        // Also right after a reply: nothing would end the loop of a process
        // whose stream is already gone.
        lock.unlock();
        return Fail(AW_ERROR_FAILURE, "the Vorn service refused the registration of " + m_strName +
                                          " and closed the connection");
    }
    if (!m_bReplied) {
        lock.unlock();
        return Fail(AW_ERROR_TIMEOUT, "the Vorn service did not answer the registration of " +
                                          m_strName + " within " +
                                          std::to_string(kVornRegisterWaitMs) +
                                          " ms (is the program listed in a project?)");
    }
    // A reply without a listener message by the deadline still joins; the listener fields of the
    // settings stay at their defaults.
    if (!m_bListenerSeen) {
        AW_WARNING_TRACE("VornProcessInit: no peer-listener message after the registration");
    }
    // Set while the lock is still held, so a frame handled after this point is posted to thread 0
    // instead of being consumed as a reply.
    m_bJoined = true;
    return AW_OK;
}

void CVornProcessImpl::OnLinkUp() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_bLinkUp = true;
    m_Cond.notify_all();
}

void CVornProcessImpl::OnLinkDown(long aReason, const char* aWhy) {
    bool joined;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        // Only the first report counts, so a malformed frame followed by a peer disconnect posts
        // one loss.
        if (m_bLinkDown) {
            return;
        }
        m_bLinkDown = true;
        m_nDownReason = aReason;
        m_strDownWhy = aWhy;
        joined = m_bJoined;
        m_Cond.notify_all();
    }
    // Before the join, the down state only wakes Init; after it, the loss is queued for thread 0
    // and ends the loop.
    if (joined) {
        AW_ERROR_TRACE("libvorn: " << aWhy << " (reason " << aReason << ")");
        PostToMain(std::string(), true, aReason);
    }
}

void CVornProcessImpl::OnFrame(const char* aFrame, size_t aLength) {
    const uint16_t type = VornGet16(aFrame);
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        // Before the join only two frames are taken here: the first reply, and one parsable
        // listener message after that reply. Any other frame, such as a type 30 arriving during
        // Init, is posted and reaches the sink once Loop runs the reactor.
        if (!m_bJoined) {
            if (type == VORN_MSG_REGISTER_REPLY && !m_bReplied) {
                uint32_t value = 0;
                if (VornParseRegistrationReply(aFrame, aLength, m_Settings, value,
                                               m_strRecordJson) != AW_OK ||
                    value != m_nRequestValue) {
                    m_bBadReply = true;
                } else {
                    m_bReplied = true;
                }
                m_Cond.notify_all();
                return;
            }
            if (type == VORN_MSG_PEER_LISTENER && m_bReplied && !m_bListenerSeen) {
                // A listener frame that fails to parse is neither counted nor passed on.
                if (VornParsePeerListener(aFrame, aLength, m_Settings) == AW_OK) {
                    m_bListenerSeen = true;
                    m_Cond.notify_all();
                }
                return;
            }
        }
    }
    PostToMain(std::string(aFrame, aLength), false, 0);
}

void CVornProcessImpl::PostToMain(std::string aFrame, bool aLost, long aReason) {
    // The frame is moved into the task, which runs on thread 0 in posting order. Once the loop has
    // ended, queued tasks do nothing.
    AwResult rv =
        AWPostToReactor(m_pMainReactor, [this, frame = std::move(aFrame), aLost, aReason]() {
            if (m_bLoopEnded) {
                return;
            }
            if (aLost) {
                if (m_pSink) {
                    m_pSink->OnServiceLost(aReason);
                }
                // A lost link ends the loop with AW_ERROR_NOT_AVAILABLE unless an earlier end
                // already set the result.
                EndLoop(AW_ERROR_NOT_AVAILABLE);
            } else {
                Deliver(frame);
            }
        });
    if (rv != AW_OK) {
        // A frame whose task cannot be queued is lost; the trace is the only sign of it.
        AW_ERROR_TRACE("libvorn: a service message cannot be queued for thread 0 (error "
                       << rv << "); it is dropped");
    }
}

void CVornProcessImpl::Deliver(const std::string& aFrame) {
    const char* f = aFrame.data();
    const size_t len = aFrame.size();
    const uint16_t type = VornGet16(f);
    // A shutdown ends the loop with 0 even when no sink is set.
    if (type == VORN_MSG_SHUTDOWN) {
        if (m_pSink) {
            m_pSink->OnProcessStop();
        }
        EndLoop(AW_OK);
        return;
    }
    if (!m_pSink) {
        return;
    }
    const char* text = nullptr;
    size_t textLength = 0;
    switch (type) {
        case VORN_MSG_BOOT_END:
        case VORN_MSG_RECORD_CHANGED:
            // A type 30 or 32 frame whose text length runs past the frame is dropped with a trace,
            // and no callback is made.
            if (VornParseText(f, len, text, textLength) != AW_OK) {
                AW_ERROR_TRACE("libvorn: type " << type << " from the service of " << len
                                                << " bytes has a text length past its end");
                return;
            }
            if (type == VORN_MSG_BOOT_END) {
                m_pSink->OnBootEnd(text, textLength);
            } else {
                m_pSink->OnRecordChanged(text, textLength);
            }
            return;
        case VORN_MSG_KILL_DONE:
        case VORN_MSG_START_DONE:
        case VORN_MSG_RESTART_DONE:
            m_pSink->OnOperationDone(type);
            return;
        case VORN_MSG_ECHO:
            // An echo shorter than the head plus four bytes is ignored.
            if (len >= VORN_FRAME_HEAD + 4) {
                m_pSink->OnEcho(VornGet32(f + VORN_FRAME_HEAD));
            }
            return;
        default:
            // The sink gets the whole frame, head included, so it reads fields at the same offsets
            // as the wire.
            m_pSink->OnServiceMessage(type, f, len);
            return;
    }
}

void CVornProcessImpl::EndLoop(long aResult) {
    // The first end wins: a shutdown followed by a lost link still returns 0.
    if (m_bLoopEnded) {
        return;
    }
    m_bLoopEnded = true;
    m_nLoopResult = aResult;
    m_pMainReactor->StopEventLoop();
}

long CVornProcessImpl::CreateIPCAcceptor(CAWAutoPtr<IAWIPCAcceptor>& aAcceptor) {
    CAWIPCManager* ipc = CAWIPCManager::Instance();
    if (!ipc) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    return ipc->CreateAcceptor(CAWIPCManager::IPC_TYPE_STREAM, aAcceptor);
}

long CVornProcessImpl::Run() {
    CAWAutoPtr<CVornServiceLink> link;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        // Run needs a joined process with a live link. The link is copied under the lock and used
        // outside it.
        if (!m_bJoined || m_bLinkDown || !m_pLink.Get()) {
            return AW_ERROR_NOT_INITIALIZED;
        }
        if (m_bReported) {
            return AW_ERROR_ALREADY_INITIALIZED;
        }
        m_bReported = true;
        link = m_pLink;
    }
    const std::string frame = VornBuildReadyReport(m_strName);
    AwResult rv = link->SendMessage(frame.data(), frame.size());
    // After a failed send the flag is cleared, so a later Run can try again.
    if (rv != AW_OK) {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_bReported = false;
    }
    return rv;
}

long CVornProcessImpl::Loop(IVornProcessSink* aSink, unsigned short aArgument) {
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        if (!m_bJoined) {
            return AW_ERROR_NOT_INITIALIZED;
        }
    }
    if (!aSink) {
        return AW_ERROR_INVALID_ARG;
    }
    if (m_pMainThread->GetThreadId() != CAWThreadManager::GetThreadSelfId()) {
        AW_ERROR_TRACE("VornProcessLoop: called on a thread other than thread 0");
        return AW_ERROR_UNEXPECTED;
    }
    // A second call after the loop has ended returns the first result without running again.
    if (m_bLoopEnded) {
        return m_nLoopResult;
    }
    m_pSink = aSink;
    aSink->OnProcessStart();
    aSink->OnProcessRun(static_cast<long>(aArgument), static_cast<long>(m_nIpcId), this);
    // An end that came during the two calls is queued and ends the loop at
    // its first turn.
    m_pMainThread->OnThreadRun();

    CAWAutoPtr<CVornServiceLink> link;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        link = m_pLink;
    }
    // Closing the link after the loop tells the service that the process has left.
    if (link.Get()) {
        link->Close(0);
    }
    m_pSink = nullptr;
    // If nothing here stopped the reactor, the loop counts as a normal end with result 0.
    if (!m_bLoopEnded) {
        // The loop was stopped by someone else.
        m_bLoopEnded = true;
        m_nLoopResult = AW_OK;
    }
    return m_nLoopResult;
}

}  // namespace

// The exported functions reach the single instance, which is made at the first call.
long VornProcessInit(int argc, char** argv) {
    return CVornProcessImpl::Instance()->Init(argc, argv);
}

long VornProcessLoop(IVornProcessSink* aSink, unsigned short aArgument) {
    return CVornProcessImpl::Instance()->Loop(aSink, aArgument);
}
