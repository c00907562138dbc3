// The connection of a stream socket (TCP or a local stream socket) on a
// reactor: it reads on the reactor's thread and hands every read to its
// sink, writes from any thread, keeps in order what the socket could not take
// (up to a bound) and reports the end of the connection once.
//
// Traits names the interface the transport implements (Interface), its sink
// (Sink), the session class that the transport keeps alive while it is that
// session's sink (Session), and the type of the two ends' addresses (Addr)
// with the options that read them (LOCAL_ADDR_OPTION, PEER_ADDR_OPTION).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <new>

#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWTrace.h"

// A positive number per transport, unique in the process.
inline int AWNextTransportHandle() {
    static std::atomic<int> s_next{0};
    for (;;) {
        int h = ++s_next;
        if (h > 0) {
            return h;
        }
        s_next.store(0);
    }
}

template <class Traits>
class CAWStreamTransportT : public CAWCountedT<typename Traits::Interface> {
public:
    typedef typename Traits::Interface InterfaceType;
    typedef typename Traits::Sink SinkType;
    typedef typename Traits::Session SessionType;
    typedef typename Traits::Addr AddrType;

    // Bytes that may wait for the socket before SendData takes only part.
    enum { SEND_QUEUE_MAX = 4 * 1024 * 1024, READS_PER_TURN = 8 };
    // Slices handed to the kernel by one sendmsg.
    enum { IOV_PER_SEND = 64 };
    // A slice of a reference-counted data block at least this long waits in
    // the queue by reference; shorter ones, and caller memory, are copied
    // into the queue's own blocks of COPY_BLOCK bytes or more.
    enum { SHARE_MIN = 8 * 1024, COPY_BLOCK = 16 * 1024 };

    // Takes over a connected, non-blocking, close-on-exec socket.
    CAWStreamTransportT(int aFd, IAWReactor* aReactor, CAWThread* aThread)
        : m_Handler(this),
          m_nFd(aFd),
          m_pReactor(aReactor),
          m_pThread(aThread),
          m_nHandle(AWNextTransportHandle()) {}

    AwResult OpenWithSink(SinkType* aSink) override {
        SessionType* oldSession = nullptr;
        bool registerNow = false;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            if (m_nFd < 0) {
                return AW_ERROR_NOT_AVAILABLE;
            }
            oldSession = m_pSession;
            m_pSink = aSink;
            m_pSession = aSink ? dynamic_cast<SessionType*>(aSink) : nullptr;
            if (m_pSession) {
                m_pSession->AddReference();
            }
            if (aSink && !m_bRegistered) {
                m_bRegistered = true;
                registerNow = true;
                this->AddReference();  // held by the reactor registration
            }
        }
        if (oldSession) {
            oldSession->ReleaseReference();
        }
        if (registerNow) {
            CAWAutoPtr<CAWStreamTransportT> self(this);
            if (AWIsThreadOf(m_pThread)) {
                Register();
            } else if (AWPostToReactor(m_pReactor, [self]() { self->Register(); }) != AW_OK) {
                AW_ERROR_TRACE("transport " << m_nHandle << ": reactor gone, cannot receive");
                return AW_ERROR_NOT_AVAILABLE;
            }
        }
        return AW_OK;
    }

    SinkType* GetSink() override {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        return m_pSink;
    }

    AwResult SendData(CAWMessageBlock& aData, CAWTransportParameter* aPara = nullptr) override {
        (void)aPara;
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_nFd < 0 || m_bBroken) {
            AW_WARNING_TRACE("transport " << m_nHandle << ": send after the connection ended");
            return AW_ERROR_NOT_AVAILABLE;
        }
        size_t length = aData.GetChainedLength();
        if (length == 0) {
            return AW_OK;
        }
        if (m_nQueued == 0) {
            iovec iov[IOV_PER_SEND];
            size_t count = aData.FillIov(iov, IOV_PER_SEND);
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            ssize_t n;
            do {
                n = ::sendmsg(m_nFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    int err = errno;
                    m_bBroken = true;
                    AW_ERROR_TRACE("transport " << m_nHandle << ": peer gone while sending, errno "
                                                << err);
                    return AW_ERROR_NOT_AVAILABLE;
                }
                n = 0;
            }
            aData.AdvanceChainedReadPtr(static_cast<size_t>(n));
            if (static_cast<size_t>(n) == length) {
                return AW_OK;
            }
            length -= static_cast<size_t>(n);
        }
        // Everything behind queued bytes waits for the socket, in order.
        size_t space = m_nQueued >= SEND_QUEUE_MAX ? 0 : SEND_QUEUE_MAX - m_nQueued;
        size_t want = length < space ? length : space;
        size_t take = want > 0 ? Enqueue_l(aData, want) : 0;
        if (take > 0) {
            ArmWrite_l();
        }
        if (take < length) {
            m_bNeedOnSend = true;
            if (take < want) {
                // Out of memory with room left in the queue: the write
                // interest still brings the OnSend that a partial send owes.
                AW_ERROR_TRACE("transport " << m_nHandle << ": no memory to queue " << want
                                            << " bytes, took " << take);
                ArmWrite_l();
            } else {
                AW_WARNING_TRACE("transport " << m_nHandle << ": send queue full, took " << take
                                              << " of " << length << " bytes");
            }
            return AW_ERROR_PARTIAL_DATA;
        }
        return AW_OK;
    }

    AwResult SetOption(uint32_t aCommand, void* aArg) override {
        if (aCommand != AW_OPT_TRANSPORT_RCV_PAUSE && aCommand != AW_OPT_TRANSPORT_SEND_LOW_WATER &&
            aCommand != AW_OPT_TRANSPORT_RCV_REST) {
            return AW_ERROR_NOT_IMPLEMENTED;
        }
        if (!aArg) {
            return AW_ERROR_INVALID_ARG;
        }
        if (aCommand == AW_OPT_TRANSPORT_SEND_LOW_WATER) {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            m_nLowWater = *static_cast<size_t*>(aArg);
            return AW_OK;
        }
        if (aCommand == AW_OPT_TRANSPORT_RCV_REST) {
            uint32_t rest = *static_cast<uint32_t*>(aArg);
            if (rest > AW_TRANSPORT_REST_MAX_US) {
                return AW_ERROR_INVALID_ARG;
            }
            // Read on the reactor's thread only; a rest under way ends on
            // its own.
            m_nRestUs.store(rest, std::memory_order_relaxed);
            return AW_OK;
        }
        bool pause = *static_cast<int*>(aArg) != 0;
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_nFd < 0 || m_bClosing) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        if (m_bReadPaused == pause) {
            return AW_OK;
        }
        m_bReadPaused = pause;
        if (AWIsThreadOf(m_pThread)) {
            UpdateMask_l();
            return AW_OK;
        }
        CAWAutoPtr<CAWStreamTransportT> self(this);
        AWPostToReactor(m_pReactor, [self]() {
            CAWMutexGuardT<CAWMutexThread> g(self->m_Lock);
            if (self->m_nFd >= 0 && !self->m_bClosing) {
                self->UpdateMask_l();
            }
        });
        return AW_OK;
    }

    AwResult GetOption(uint32_t aCommand, void* aArg) override {
        if (!aArg) {
            return AW_ERROR_INVALID_ARG;
        }
        if (aCommand == Traits::LOCAL_ADDR_OPTION) {
            *static_cast<AddrType*>(aArg) = m_Local;
            return AW_OK;
        }
        if (aCommand == Traits::PEER_ADDR_OPTION) {
            *static_cast<AddrType*>(aArg) = m_Peer;
            return AW_OK;
        }
        if (aCommand == AW_OPT_TRANSPORT_SEND_QUEUED) {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            *static_cast<size_t*>(aArg) = m_nQueued;
            return AW_OK;
        }
        return AW_ERROR_NOT_IMPLEMENTED;
    }

    AwResult Disconnect(AwResult aReason) override {
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            if (m_nFd < 0 || m_bClosing) {
                return AW_OK;
            }
            m_bClosing = true;
            // Nothing is delivered from now on, whichever thread asks.
            m_pSink = nullptr;
        }
        CAWAutoPtr<CAWStreamTransportT> self(this);
        if (AWIsThreadOf(m_pThread) || AWPostToReactor(m_pReactor, [self, aReason]() {
                                           self->Close(false, aReason);
                                       }) != AW_OK) {
            Close(false, aReason);
        }
        return AW_OK;
    }

    int GetHandle() override { return m_nHandle; }

    // The socket, for the options that read its addresses.
    int GetFd() const { return m_nFd; }

protected:
    // Set by the derived class when it is made.
    AddrType m_Local;
    AddrType m_Peer;

    ~CAWStreamTransportT() override {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
        if (m_pSession) {
            m_pSession->ReleaseReference();
        }
        ClearQueue_l();
    }

private:
    class CHandler : public IAWEventHandler {
    public:
        explicit CHandler(CAWStreamTransportT* aOwner) : m_pOwner(aOwner) {}
        AW_HANDLE GetHandle() const override { return m_nFd; }
        int OnInput(AW_HANDLE) override { return m_pOwner->OnInput(); }
        int OnOutput(AW_HANDLE) override { return m_pOwner->OnOutput(); }
        int OnClose(AW_HANDLE, MASK) override {
            m_pOwner->OnReactorClose();
            return 0;
        }
        AW_HANDLE m_nFd = AW_INVALID_HANDLE;

    private:
        CAWStreamTransportT* m_pOwner;
    };

    // Reactor thread: starts watching the socket.
    void Register() {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_nFd < 0 || m_bClosing || m_Handler.m_nFd >= 0) {
            return;
        }
        m_Handler.m_nFd = m_nFd;
        IAWEventHandler::MASK mask = WantedMask_l();
        if (mask && m_pReactor->RegisterHandler(&m_Handler, mask) != AW_OK) {
            m_Handler.m_nFd = AW_INVALID_HANDLE;
            m_bBroken = true;
            AW_ERROR_TRACE("transport " << m_nHandle << ": cannot watch its socket");
        }
    }

    // Lock held: reading unless the sink paused it or a rest is under way,
    // writing while bytes wait.
    IAWEventHandler::MASK WantedMask_l() const {
        IAWEventHandler::MASK mask =
            m_bReadPaused || m_bResting ? 0 : IAWEventHandler::READ_MASK;
        if (m_bWriteArmed) {
            mask |= IAWEventHandler::WRITE_MASK;
        }
        return mask;
    }

    // Lock held, reactor thread: the reactor watches what WantedMask_l says;
    // a socket with no interest at all is taken out of it until it has one.
    void UpdateMask_l() {
        if (m_Handler.m_nFd < 0) {
            return;
        }
        IAWEventHandler::MASK mask = WantedMask_l();
        if (mask) {
            m_pReactor->RegisterHandler(&m_Handler, mask);
        } else {
            m_pReactor->RemoveHandler(&m_Handler, IAWEventHandler::ALL_EVENTS_MASK);
        }
    }

    // Lock held: the reactor is to call OnOutput once the socket can take
    // data.
    void ArmWrite_l() {
        if (m_bWriteArmed) {
            return;
        }
        m_bWriteArmed = true;
        if (AWIsThreadOf(m_pThread)) {
            UpdateMask_l();
            return;
        }
        CAWAutoPtr<CAWStreamTransportT> self(this);
        AWPostToReactor(m_pReactor, [self]() { self->ArmWriteOnReactor(); });
    }

    void ArmWriteOnReactor() {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_nFd >= 0 && m_bWriteArmed) {
            UpdateMask_l();
        }
    }

    // Lock held: writes what waits; false when the connection broke.
    bool Flush_l() {
        while (m_nQueued > 0) {
            iovec iov[IOV_PER_SEND];
            size_t count = 0;
            for (auto it = m_SendQueue.begin(); it != m_SendQueue.end() && count < IOV_PER_SEND;
                 ++it) {
                iov[count].iov_base = it->m_pBlock->GetTopLevelReadPtr();
                iov[count].iov_len = it->m_pBlock->GetTopLevelLength();
                ++count;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            ssize_t n = ::sendmsg(m_nFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return true;
                }
                m_bBroken = true;
                return false;
            }
            Consume_l(static_cast<size_t>(n));
        }
        return true;
    }

    // Lock held: queues want bytes from the front of aData and moves its read
    // position past them; the number queued (less only when memory ran out).
    // A long slice of a data block is held by reference, since its bytes stay
    // as they are while referenced; caller memory, which the caller may
    // reuse as soon as this returns, and short slices are copied.
    size_t Enqueue_l(CAWMessageBlock& aData, size_t want) {
        size_t taken = 0;
        for (CAWMessageBlock* mb = &aData; mb && taken < want; mb = mb->GetNext()) {
            size_t len = mb->GetTopLevelLength();
            if (len == 0) {
                continue;
            }
            size_t part = len < want - taken ? len : want - taken;
            if (part == len && part >= SHARE_MIN) {
                // Shares a data block.  Caller memory comes back as a copy of
                // the buffer it wraps, which callers size to their bytes.
                CAWMessageBlock* dup = mb->DuplicateTopLevel();
                if (dup) {
                    if (!Push_l(dup, false)) {
                        delete dup;
                        break;
                    }
                    m_pCopyTail = nullptr;
                    mb->AdvanceTopLevelReadPtr(part);
                    m_nQueued += part;
                    taken += part;
                    continue;
                }
            }
            size_t copied = Copy_l(mb->GetTopLevelReadPtr(), part);
            mb->AdvanceTopLevelReadPtr(copied);
            taken += copied;
            if (copied < part) {
                break;
            }
        }
        return taken;
    }

    // Lock held: copies up to aLength bytes behind the queue; the number
    // copied.
    size_t Copy_l(const char* aData, size_t aLength) {
        size_t done = 0;
        while (done < aLength) {
            if (!m_pCopyTail || m_pCopyTail->GetTopLevelSpace() == 0) {
                size_t need = aLength - done;
                CAWMessageBlock* block = nullptr;
                if (m_pSpare && m_pSpare->GetTopLevelSpace() >= need) {
                    block = m_pSpare;
                    m_pSpare = nullptr;
                } else {
                    block = new (std::nothrow)
                        CAWMessageBlock(need > COPY_BLOCK ? need : size_t(COPY_BLOCK));
                    if (block && block->GetTopLevelSpace() == 0) {
                        delete block;
                        block = nullptr;
                    }
                }
                if (!block) {
                    break;
                }
                if (!Push_l(block, true)) {
                    delete block;
                    break;
                }
                m_pCopyTail = block;
            }
            size_t put = 0;
            m_pCopyTail->Write(aData + done, aLength - done, &put);
            done += put;
            m_nQueued += put;
        }
        return done;
    }

    bool Push_l(CAWMessageBlock* aBlock, bool aOwn) {
        try {
            m_SendQueue.push_back(CSlice{aBlock, aOwn});
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Lock held: drops n written bytes from the front of the queue.  A
    // block of the queue's own that went out whole is kept for the next
    // copy when it is not large.
    void Consume_l(size_t n) {
        m_nQueued -= n;
        while (n > 0 && !m_SendQueue.empty()) {
            CSlice slice = m_SendQueue.front();
            CAWMessageBlock* front = slice.m_pBlock;
            size_t len = front->GetTopLevelLength();
            size_t step = n < len ? n : len;
            front->AdvanceTopLevelReadPtr(step);
            n -= step;
            if (step < len) {
                break;
            }
            if (front == m_pCopyTail && front->GetTopLevelSpace() > 0) {
                break;  // more copies go behind what it held
            }
            m_SendQueue.pop_front();
            if (front == m_pCopyTail) {
                m_pCopyTail = nullptr;
            }
            if (slice.m_bOwn && !m_pSpare) {
                front->RewindChained();
                if (front->GetTopLevelSpace() <= 4 * COPY_BLOCK) {
                    m_pSpare = front;
                    continue;
                }
            }
            delete front;
        }
    }

    // Lock held: lets go of everything queued.
    void ClearQueue_l() {
        for (const CSlice& slice : m_SendQueue) {
            delete slice.m_pBlock;
        }
        m_SendQueue.clear();
        m_pCopyTail = nullptr;
        m_nQueued = 0;
        delete m_pSpare;
        m_pSpare = nullptr;
    }

    // Calls aFn with the sink while keeping the sink's session alive.
    template <class Fn>
    void CallSink(Fn&& aFn) {
        SinkType* sink;
        SessionType* hold;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            sink = m_pSink;
            hold = m_pSession;
            if (hold) {
                hold->AddReference();
            }
        }
        if (sink) {
            aFn(sink);
        }
        if (hold) {
            hold->ReleaseReference();
        }
    }

    int OnInput() {
        CAWAutoPtr<CAWStreamTransportT> self(this);
        char* buf = m_pReactor->GetBufferPtr();
        size_t size = static_cast<size_t>(m_pReactor->GetBufferSize());
        for (int turn = 0; turn < READS_PER_TURN; ++turn) {
            ssize_t n;
            {
                CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
                if (m_nFd < 0 || m_bClosing || m_bReadPaused) {
                    return 0;
                }
                do {
                    n = ::recv(m_nFd, buf, size, MSG_DONTWAIT);
                } while (n < 0 && errno == EINTR);
            }
            if (n == 0) {
                m_nCloseReason = AW_OK;
                return -1;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return 0;
                }
                m_nCloseReason = AW_ERROR_NOT_AVAILABLE;
                return -1;
            }
            CAWMessageBlock block(static_cast<size_t>(n), buf, 0, static_cast<size_t>(n));
            CallSink([&](SinkType* aSink) { aSink->OnReceive(block, this, nullptr); });
            if (static_cast<size_t>(n) < size) {
                // The socket is empty: a large read means the peer streams,
                // and its next writes are left to gather for a while.
                if (static_cast<size_t>(n) >= AW_TRANSPORT_REST_MIN_READ) {
                    StartRest();
                }
                break;
            }
        }
        return 0;
    }

    // Reactor thread: stops reading for the rest set by AW_OPT_TRANSPORT_RCV_REST.
    // The registration's reference keeps the transport while the timer waits;
    // Close cancels it.
    void StartRest() {
        uint32_t rest = m_nRestUs.load(std::memory_order_relaxed);
        if (rest == 0) {
            return;
        }
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_nFd < 0 || m_bClosing || m_bResting || m_Handler.m_nFd < 0) {
            return;
        }
        if (m_pReactor->ScheduleTimer(&m_RestTimer, nullptr,
                                      CAWTimeValue(0, static_cast<long>(rest)), 1) != AW_OK) {
            return;
        }
        m_bResting = true;
        UpdateMask_l();
    }

    // Reactor thread: the rest is over; whatever gathered is read at once.
    void EndRest() {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (!m_bResting) {
            return;
        }
        m_bResting = false;
        if (m_nFd >= 0 && !m_bClosing) {
            UpdateMask_l();
        }
    }

    int OnOutput() {
        CAWAutoPtr<CAWStreamTransportT> self(this);
        bool notify = false;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            if (m_nFd < 0 || m_bClosing) {
                return 0;
            }
            size_t before = m_nQueued;
            if (!Flush_l()) {
                m_nCloseReason = AW_ERROR_NOT_AVAILABLE;
                return -1;
            }
            size_t after = m_nQueued;
            // A sink that paces by the depth hears when it went down to its
            // mark, before the queue runs dry.
            notify = before > m_nLowWater && after <= m_nLowWater;
            if (m_nQueued == 0 && m_bWriteArmed) {
                m_bWriteArmed = false;
                UpdateMask_l();
                notify = notify || m_bNeedOnSend;
                m_bNeedOnSend = false;
            }
        }
        if (notify) {
            CallSink([&](SinkType* aSink) { aSink->OnSend(this, nullptr); });
        }
        return 0;
    }

    void OnReactorClose() {
        CAWAutoPtr<CAWStreamTransportT> self(this);
        m_Handler.m_nFd = AW_INVALID_HANDLE;
        Close(true, m_nCloseReason);
    }

    // Reactor thread: ends the connection once; the sink hears of it only
    // when the peer or the network ended it.
    void Close(bool aNotify, AwResult aReason) {
        CAWAutoPtr<CAWStreamTransportT> self(this);
        SinkType* sink = nullptr;
        SessionType* session = nullptr;
        bool wasRegistered;
        int fd;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            if (m_nFd < 0) {
                return;
            }
            if (aNotify && !m_bClosing) {
                sink = m_pSink;
            }
            m_bClosing = true;
            m_pSink = nullptr;
            session = m_pSession;
            m_pSession = nullptr;
            if (m_Handler.m_nFd >= 0) {
                m_pReactor->RemoveHandler(&m_Handler, IAWEventHandler::ALL_EVENTS_MASK);
                m_Handler.m_nFd = AW_INVALID_HANDLE;
            }
            if (m_bResting) {
                m_pReactor->CancelTimer(&m_RestTimer);
                m_bResting = false;
            }
            if (!aNotify && !m_bBroken && aReason == AW_OK) {
                Flush_l();  // what the owner sent before closing goes out if it can
            }
            ClearQueue_l();
            fd = m_nFd;
            m_nFd = -1;
            wasRegistered = m_bRegistered;
            m_bRegistered = false;
        }
        if (!aNotify) {
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
        if (sink) {
            sink->OnDisconnect(aReason, this);
        }
        if (session) {
            session->ReleaseReference();
        }
        if (wasRegistered) {
            this->ReleaseReference();
        }
    }

    // Ends a rest on the reactor's thread.
    class CRestTimer : public IAWTimerHandler {
    public:
        explicit CRestTimer(CAWStreamTransportT* aOwner) : m_pOwner(aOwner) {}
        void OnTimeout(const CAWTimeValue&, void*) override { m_pOwner->EndRest(); }

    private:
        CAWStreamTransportT* m_pOwner;
    };

    CHandler m_Handler;
    CRestTimer m_RestTimer{this};
    CAWMutexThread m_Lock;
    int m_nFd;
    IAWReactor* m_pReactor;
    CAWThread* m_pThread;
    int m_nHandle;
    SinkType* m_pSink = nullptr;
    SessionType* m_pSession = nullptr;
    bool m_bRegistered = false;
    bool m_bClosing = false;
    bool m_bBroken = false;
    bool m_bWriteArmed = false;
    bool m_bNeedOnSend = false;
    bool m_bReadPaused = false;
    bool m_bResting = false;
    std::atomic<uint32_t> m_nRestUs{0};
    AwResult m_nCloseReason = AW_OK;
    // What waits for the socket, in order: blocks that share a caller's data
    // block and blocks of the queue's own holding copies.
    struct CSlice {
        CAWMessageBlock* m_pBlock;
        bool m_bOwn;  // the queue's own copy, not a caller's data block
    };
    std::deque<CSlice> m_SendQueue;
    size_t m_nQueued = 0;
    // The last block of the queue when it is one of its own, with room for
    // more copies; a block of its own kept for reuse.
    CAWMessageBlock* m_pCopyTail = nullptr;
    CAWMessageBlock* m_pSpare = nullptr;
    size_t m_nLowWater = SIZE_MAX;
};
