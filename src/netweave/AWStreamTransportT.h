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
#include <string>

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
        if (m_SendQueue.size() == m_nSendOffset) {
            iovec iov[16];
            size_t count = aData.FillIov(iov, 16);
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
        size_t queued = m_SendQueue.size() - m_nSendOffset;
        size_t space = queued >= SEND_QUEUE_MAX ? 0 : SEND_QUEUE_MAX - queued;
        size_t take = length < space ? length : space;
        if (take > 0) {
            if (m_nSendOffset > 0 && m_nSendOffset == m_SendQueue.size()) {
                m_SendQueue.clear();
                m_nSendOffset = 0;
            }
            size_t old = m_SendQueue.size();
            m_SendQueue.resize(old + take);
            aData.Read(&m_SendQueue[old], take);
            ArmWrite_l();
        }
        if (take < length) {
            m_bNeedOnSend = true;
            AW_WARNING_TRACE("transport " << m_nHandle << ": send queue full, took " << take
                                          << " of " << length << " bytes");
            return AW_ERROR_PARTIAL_DATA;
        }
        return AW_OK;
    }

    AwResult SetOption(uint32_t aCommand, void* aArg) override {
        if (aCommand != AW_OPT_TRANSPORT_RCV_PAUSE && aCommand != AW_OPT_TRANSPORT_SEND_LOW_WATER) {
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
            *static_cast<size_t*>(aArg) = m_SendQueue.size() - m_nSendOffset;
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

    // Lock held: reading unless the sink paused it, writing while bytes wait.
    IAWEventHandler::MASK WantedMask_l() const {
        IAWEventHandler::MASK mask = m_bReadPaused ? 0 : IAWEventHandler::READ_MASK;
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
        while (m_nSendOffset < m_SendQueue.size()) {
            ssize_t n = ::send(m_nFd, m_SendQueue.data() + m_nSendOffset,
                               m_SendQueue.size() - m_nSendOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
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
            m_nSendOffset += static_cast<size_t>(n);
            Compact_l();
        }
        m_SendQueue.clear();
        m_nSendOffset = 0;
        return true;
    }

    // Lock held: drops the bytes already written once they make up most of
    // the queue, so that a queue that never empties does not grow.
    void Compact_l() {
        if (m_nSendOffset >= 65536 && m_nSendOffset * 2 >= m_SendQueue.size()) {
            m_SendQueue.erase(0, m_nSendOffset);
            m_nSendOffset = 0;
        }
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
                break;
            }
        }
        return 0;
    }

    int OnOutput() {
        CAWAutoPtr<CAWStreamTransportT> self(this);
        bool notify = false;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            if (m_nFd < 0 || m_bClosing) {
                return 0;
            }
            size_t before = m_SendQueue.size() - m_nSendOffset;
            if (!Flush_l()) {
                m_nCloseReason = AW_ERROR_NOT_AVAILABLE;
                return -1;
            }
            size_t after = m_SendQueue.size() - m_nSendOffset;
            // A sink that paces by the depth hears when it went down to its
            // mark, before the queue runs dry.
            notify = before > m_nLowWater && after <= m_nLowWater;
            if (m_SendQueue.empty() && m_bWriteArmed) {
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
            if (!aNotify && !m_bBroken && aReason == AW_OK) {
                Flush_l();  // what the owner sent before closing goes out if it can
            }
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

    CHandler m_Handler;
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
    AwResult m_nCloseReason = AW_OK;
    std::string m_SendQueue;
    size_t m_nSendOffset = 0;
    size_t m_nLowWater = SIZE_MAX;
};
