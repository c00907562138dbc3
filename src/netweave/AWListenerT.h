// The part that every acceptor of a stream socket shares: a listening socket
// on a reactor whose waiting connections are accepted a batch per turn, that
// stops accepting for a while when the process is out of descriptors (rather
// than spin on a listener that stays readable), and that stops once, from any
// thread or at its last release.  Header-only, like the stream transport.
//
// The derived class opens the socket on the reactor's thread and hands it to
// Watch, takes each accepted socket in OnAccepted, names the listener for
// trace lines in ListenerText and ends what else it holds in OnStopped_l.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWTimerQueue.h"
#include "nimbbase/AWTrace.h"

template <class Interface, class Sink, class Addr>
class CAWListenerT : public CAWCountedT<Interface, IAWEventHandler, IAWTimerHandler> {
public:
    enum { ACCEPTS_PER_TURN = 64 };

    explicit CAWListenerT(CAWThread* aThread)
        : m_pThread(aThread), m_pReactor(aThread->GetReactor()) {}

    bool IsConnector() override { return false; }

    AwResult StopListen(AwResult aReason) override {
        (void)aReason;
        AWStopOnReactor(m_pThread, m_pReactor, [this]() { Stop(); });
        return AW_OK;
    }

    AW_HANDLE GetHandle() const override { return m_nFd; }

    int OnInput(AW_HANDLE) override {
        CAWAutoPtr<CAWListenerT> self(this);
        for (int i = 0; i < ACCEPTS_PER_TURN && m_nFd >= 0; ++i) {
            int fd = AWAcceptOne(m_nFd);
            if (fd >= 0) {
                OnAccepted(fd);
                continue;
            }
            int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                AW_ERROR_TRACE(ListenerText() << ": accepting paused, errno " << err);
                m_pReactor->RemoveHandler(this, IAWEventHandler::ACCEPT_MASK);
                m_pReactor->ScheduleTimer(this, nullptr, CAWTimeValue(0, 100000), 1);
            } else if (err != EAGAIN && err != EWOULDBLOCK) {
                AW_ERROR_TRACE(ListenerText() << ": accept failed, errno " << err);
            }
            break;
        }
        return 0;
    }

    int OnClose(AW_HANDLE, IAWEventHandler::MASK) override { return 0; }

    void OnTimeout(const CAWTimeValue&, void*) override {
        if (m_nFd >= 0) {
            m_pReactor->RegisterHandler(this, IAWEventHandler::ACCEPT_MASK);
        }
    }

protected:
    void OnReferenceDestory() override {
        StopListen(AW_OK);
        delete this;
    }

    // Reactor thread: one accepted socket, non-blocking and close-on-exec,
    // now owned by the derived class.
    virtual void OnAccepted(int aFd) = 0;
    // The listener as trace lines name it.
    virtual CAWString ListenerText() = 0;
    // Stop lock held, the socket closed: ends what else the listener holds.
    virtual void OnStopped_l() {}

    // Reactor thread: aFd listens at aAddr for aSink from now on; on failure
    // the listener is stopped.
    AwResult Watch(int aFd, const Addr& aAddr, Sink* aSink) {
        m_nFd = aFd;
        m_Addr = aAddr;
        m_pSink = aSink;
        if (m_pReactor->RegisterHandler(this, IAWEventHandler::ACCEPT_MASK) != AW_OK) {
            AW_ERROR_TRACE(ListenerText() << ": the reactor refused the socket");
            Stop();
            return AW_ERROR_FAILURE;
        }
        return AW_OK;
    }

    void Stop() {
        std::lock_guard<std::mutex> guard(m_StopLock);
        if (m_nFd < 0) {
            return;
        }
        m_pReactor->RemoveHandler(this, IAWEventHandler::ALL_EVENTS_MASK);
        m_pReactor->CancelTimer(this);
        ::close(m_nFd);
        m_nFd = -1;
        m_pSink = nullptr;
        OnStopped_l();
    }

    CAWThread* m_pThread;
    IAWReactor* m_pReactor;
    int m_nFd = -1;
    Addr m_Addr;
    Sink* m_pSink = nullptr;

private:
    std::mutex m_StopLock;
};
