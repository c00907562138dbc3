// Shared by the transport layers: the network thread (type 1) that they
// create on first use, small events that run a function on a reactor's
// thread, and the parts every acceptor and connector is made of.
// Header-only so that every transport layer uses the same code.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <utility>

#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"

// The thread registered as AW_THREAD_NETWORK, made with a reactor of its own
// when the program has not made it.  The thread manager's singleton lock
// keeps two layers from making it twice.  Null when it cannot be made.
inline CAWThread* AWGetOrCreateNetworkThread() {
    CAWThreadManager* mgr = CAWThreadManager::Instance();
    if (!mgr) {
        return nullptr;
    }
    CAWThreadManager::SocketStartup();
    CAWMutexThreadRecursive* lock = nullptr;
    mgr->GetSingletonMutex(lock);
    if (lock) {
        lock->Lock();
    }
    CAWThread* thread = mgr->GetThread(AW_THREAD_NETWORK);
    if (!thread || !thread->GetReactor()) {
        thread = nullptr;
        IAWReactor* reactor = CAWThreadManager::CreateNetworkReactor();
        if (reactor) {
            CAWThread* made = nullptr;
            if (mgr->CreateNetworkThread(AW_THREAD_NETWORK, reactor, made) == AW_OK) {
                thread = made;
            }
        }
        if (!thread) {
            AW_ERROR_TRACE("network thread could not be made");
        }
    }
    if (lock) {
        lock->UnLock();
    }
    return thread;
}

// Runs a function object once on the thread that owns the queue.
template <class Fn>
class CAWFunctorEvent : public IAWEvent {
public:
    explicit CAWFunctorEvent(Fn&& aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override {
        m_Fn();
        return AW_OK;
    }

private:
    Fn m_Fn;
};

// Queues aFn for the reactor's thread; it does not run when the reactor has
// stopped (the function object is then destroyed unrun).
template <class Fn>
AwResult AWPostToReactor(IAWReactor* aReactor, Fn&& aFn) {
    if (!aReactor) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    auto* ev = new (std::nothrow) CAWFunctorEvent<Fn>(std::forward<Fn>(aFn));
    if (!ev) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    return aReactor->PostEvent(ev);
}

// Runs aFn on the reactor's thread and waits for it: at once when called on
// that thread.
template <class Fn>
AwResult AWRunOnReactor(IAWReactor* aReactor, Fn&& aFn) {
    if (!aReactor) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    auto* ev = new (std::nothrow) CAWFunctorEvent<Fn>(std::forward<Fn>(aFn));
    if (!ev) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    return aReactor->SendEvent(ev);
}

inline bool AWIsThreadOf(CAWThread* aThread) {
    return aThread && aThread->GetThreadId() == CAWThreadManager::GetThreadSelfId();
}

// Runs aFn, which returns a result code, on the reactor's thread and waits
// for it; the reactor's own code when it cannot run it.
template <class Fn>
AwResult AWCallOnReactor(IAWReactor* aReactor, Fn&& aFn) {
    AwResult result = AW_ERROR_FAILURE;
    AwResult rv = AWRunOnReactor(aReactor, [&result, &aFn]() { result = aFn(); });
    return rv != AW_OK ? rv : result;
}

// Runs aStop on aThread's reactor and then here as well, for a reactor that
// no longer runs events; aStop must be safe to run twice.
template <class Fn>
void AWStopOnReactor(CAWThread* aThread, IAWReactor* aReactor, Fn&& aStop) {
    if (!AWIsThreadOf(aThread)) {
        AWRunOnReactor(aReactor, [&aStop]() { aStop(); });
    }
    aStop();
}

// Makes an acceptor or connector of type Made, whose events run on aThread,
// into aOut.
template <class Made, class Interface>
AwResult AWMakeOnThread(CAWThread* aThread, CAWAutoPtr<Interface>& aOut) {
    if (!aThread || !aThread->GetReactor()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    Interface* made = new (std::nothrow) Made(aThread);
    if (!made) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    aOut = made;
    return AW_OK;
}

// One connection from a listening socket, non-blocking and close-on-exec;
// -1 with errno set when none waits or the accept failed.
inline int AWAcceptOne(int aListenFd) {
    int fd;
    do {
        fd = ::accept4(aListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    return fd;
}

// An object behind a reference-counted interface (and the handler interfaces
// in Others) whose count CAWReferenceControlT keeps.
template <class Interface, class... Others>
class CAWCountedT : public Interface,
                    public Others...,
                    public CAWReferenceControlT<CAWMutexThread> {
public:
    unsigned long AddReference() override {
        return CAWReferenceControlT<CAWMutexThread>::AddReference();
    }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
    }
};
