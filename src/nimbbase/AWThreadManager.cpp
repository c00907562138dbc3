/*
 * Keeps the process-wide registry of thread objects and manages their lifetime. Instance lazily
 * builds one CAWThreadManagerImp; InitMainThread adopts the caller as the main thread; the Create
 * helpers build reactor or task threads and register them by type. Lookups by type or by current
 * thread id go through the registry under m_RegistryLock. Bulk stop and join are allowed only on
 * the main thread, and destroying the manager stops, joins and destroys every registered thread.
 */
#include "nimbbase/AWThreadManager.h"

#include <csignal>
#include <ctime>
#include <mutex>
#include <new>

#include "nimbbase/AWCleanUp.h"
#include "nimbbase/AWConfig.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWThread.h"

namespace {

// Set once by Instance and cleared only by the manager's own destructor.
std::atomic<CAWThreadManager*> s_pManager{nullptr};
std::atomic<int> s_bSocketStarted{0};

std::mutex& InstanceLock() {
    static std::mutex s_Lock;
    return s_Lock;
}

}  // namespace

CAWThreadManager::CAWThreadManager() = default;

CAWThreadManager::~CAWThreadManager() = default;

// The fast path is a lock-free load; the lock is taken only while no manager exists yet. Because
// of the nothrow new, the result can be null.
CAWThreadManager* CAWThreadManager::Instance() {
    CAWThreadManager* p = s_pManager.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    std::lock_guard<std::mutex> guard(InstanceLock());
    p = s_pManager.load(std::memory_order_acquire);
    if (!p) {
        p = new (std::nothrow) CAWThreadManagerImp();
        s_pManager.store(p, std::memory_order_release);
    }
    return p;
}

IAWReactor* CAWThreadManager::CreateNetworkReactor() {
    return new (std::nothrow) CAWReactorWin32AsyncSelect();
}

AwResult CAWThreadManager::SocketStartup() {
    // Only the first call since the last cleanup installs the handler.
    if (s_bSocketStarted.exchange(1)) {
        return AW_OK;
    }
    // A peer that closes while we write must give EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    return AW_OK;
}

AwResult CAWThreadManager::SocketCleanup() {
    // Resets the flag, so the next SocketStartup does the work again.
    s_bSocketStarted.store(0);
    return AW_OK;
}

unsigned long CAWThreadManager::GetThreadSelfId() {
    return AWGetThreadSelfId();
}

int CAWThreadManager::IsEqualCurrentThread(unsigned long aId) {
    return aId == AWGetThreadSelfId() ? 1 : 0;
}

int CAWThreadManager::IsThreadEqual(unsigned long aId1, unsigned long aId2) {
    return aId1 == aId2 ? 1 : 0;
}

// False when no thread of that type is registered.
int CAWThreadManager::IsEqualCurrentThread(int aType) {
    CAWThread* thread = Instance()->GetThread(aType);
    return (thread && thread->GetThreadId() == AWGetThreadSelfId()) ? 1 : 0;
}

void CAWThreadManager::SleepMs(unsigned long aMsec) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(aMsec / 1000);
    ts.tv_nsec = static_cast<long>(aMsec % 1000) * 1000000L;
    // nanosleep writes the time still left back into ts, so an interrupted sleep resumes for the
    // remainder. For example, 1500 ms becomes 1 s and 500,000,000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

CAWThreadManagerImp::CAWThreadManagerImp() : m_nUserType(AW_THREAD_USER_BASE) {}

void CAWThreadManagerImp::CleanupOnlyOne() {
    // The manager is left alive at exit: threads may still use it, and
    // nothing is stopped or joined here.
}

// Callers iterate over the copy so that Stop and Join run without holding the registry lock.
std::vector<CAWThread*> CAWThreadManagerImp::CopyRegistry() {
    CAWMutexGuardT<CAWMutexThread> guard(m_RegistryLock);
    return std::vector<CAWThread*>(m_Threads.begin(), m_Threads.end());
}

// Allows bulk operations when no main thread is registered or when the caller is the main thread.
bool CAWThreadManagerImp::MainThreadMissingOrCaller() {
    CAWThread* main = GetThread(AW_THREAD_MAIN);
    return !main || main->GetThreadId() == AWGetThreadSelfId();
}

CAWThreadManagerImp::~CAWThreadManagerImp() {
    // Shutdown stops and joins the threads whatever thread destroys the
    // manager: objects the threads use are destroyed right after.
    std::vector<CAWThread*> threads = CopyRegistry();
    // All threads are asked to stop before any join, so they wind down in parallel; each Join then
    // waits at most 100 ms.
    for (CAWThread* t : threads) {
        if (t->GetThreadType() != AW_THREAD_MAIN) {
            t->Stop(nullptr);
        }
    }
    for (CAWThread* t : threads) {
        if (t->GetThreadType() != AW_THREAD_MAIN) {
            t->Join();
        }
    }

    // Runs only after the threads have been joined or detached.
    CAWCleanUpBase::CleanupAll();

    std::list<CAWThread*> taken;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_RegistryLock);
        // Empties the registry under the lock, then destroys the objects outside it.
        taken.swap(m_Threads);
    }
    for (CAWThread* t : taken) {
        // Out of the registry already: Destory must not look for it there.
        t->m_bRegistered = 0;
        t->Destory(0);
    }

    if (s_bSocketStarted.load()) {
        SocketCleanup();
    }
    CAWThreadManager* self = this;
    // Clears the global only if it still points to this manager.
    s_pManager.compare_exchange_strong(self, nullptr);
}

long CAWThreadManagerImp::InitMainThread(int aArgc, char** aArgv) {
    (void)aArgc;
    (void)aArgv;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_RegistryLock);
        // A non-empty registry means the main thread already exists.
        if (!m_Threads.empty()) {
            return AW_ERROR_ALREADY_INITIALIZED;
        }
    }
    CAWAtomicOperationT<CAWMutexThread>::init_functions();
    InitProcessPaths();

    long rv = SocketStartup();
    if (rv != AW_OK) {
        return rv;
    }

    CAWThread* main = nullptr;
    IAWReactor* reactor = new (std::nothrow) CAWReactorWin32Message();
    if (reactor) {
        rv = CreateReactorThread(AW_THREAD_MAIN, reactor, main);
        if (rv != AW_OK) {
            return rv;
        }
    } else {
        // When no reactor can be allocated, a task thread serves as the main thread instead.
        CAWThreadTask* task = new (std::nothrow) CAWThreadTask();
        if (!task) {
            return AW_ERROR_OUT_OF_MEMORY;
        }
        rv = task->Create(AW_THREAD_MAIN, TF_JOINABLE);
        if (rv != AW_OK) {
            task->Destory(0);
            return rv;
        }
        main = task;
    }
    // The adopted main thread is never started by Create, so its init hook runs here on the
    // caller.
    main->OnThreadInit();
    return AW_OK;
}

long CAWThreadManagerImp::MainThreadDetachRun(CAWThread* aThread) {
    if (!aThread || aThread->GetThreadType() != AW_THREAD_MAIN) {
        return AW_ERROR_FAILURE;
    }
    // Only a thread registered under the main type may be detached this way.
    return aThread->DetachRun();
}

CAWThread* CAWThreadManagerImp::GetThread(int aType) {
    CAWMutexGuardT<CAWMutexThread> guard(m_RegistryLock);
    // Matches by id in registration order; a dummy shares its real thread's id, so whichever was
    // registered first is returned.
    if (aType == AW_THREAD_CURRENT) {
        unsigned long self = AWGetThreadSelfId();
        for (CAWThread* t : m_Threads) {
            if (t->GetThreadId() == self) {
                return t;
            }
        }
        return nullptr;
    }
    // Types are unique in the registry, so at most one entry matches.
    for (CAWThread* t : m_Threads) {
        if (t->GetThreadType() == aType) {
            return t;
        }
    }
    return nullptr;
}

IAWReactor* CAWThreadManagerImp::GetThreadReactor(int aType) {
    CAWThread* t = GetThread(aType);
    return t ? t->GetReactor() : nullptr;
}

IAWEventQueue* CAWThreadManagerImp::GetThreadEventQueue(int aType) {
    CAWThread* t = GetThread(aType);
    return t ? t->GetEventQueue() : nullptr;
}

IAWTimerQueue* CAWThreadManagerImp::GetThreadTimerQueue(int aType) {
    CAWThread* t = GetThread(aType);
    return t ? t->GetTimerQueue() : nullptr;
}

long CAWThreadManagerImp::CreateUserTaskThread(CAWThread*& aThread, int aFlag,
                                               int aWithTimerQueue) {
    CAWThread* t = nullptr;
    // A nonzero aWithTimerQueue selects the timed task loop.
    if (aWithTimerQueue) {
        t = new (std::nothrow) CAWThreadTask();
    } else {
        t = new (std::nothrow) CAWThreadTaskWithEventQueueOnly();
    }
    if (!t) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    // Each user thread takes a fresh type; the first one is AW_THREAD_USER_BASE + 1.
    long rv = t->Create(GetAndIncreamUserType(), aFlag);
    if (rv != AW_OK) {
        t->Destory(0);
        return rv;
    }
    // aThread is left unchanged on failure.
    aThread = t;
    return AW_OK;
}

int CAWThreadManagerImp::GetAndIncreamUserType() {
    CAWMutexGuardT<CAWMutexThread> guard(m_RegistryLock);
    // Increments before returning under the registry lock, so concurrent callers never get the
    // same type.
    return ++m_nUserType;
}

long CAWThreadManagerImp::DisableSignal(int aSig) {
    (void)aSig;
    // aSig is ignored and nothing is changed.
    return AW_OK;
}

long CAWThreadManagerImp::CreateNetworkThread(int aType, IAWReactor* aReactor,
                                              CAWThread*& aThread) {
    return CreateReactorThread(aType, aReactor, aThread);
}

// aReactor is consumed in every case: it is deleted directly when the thread cannot be allocated,
// and otherwise by the thread's destructor when Destory runs. A null reactor fails in Init.
long CAWThreadManagerImp::CreateReactorThread(int aType, IAWReactor* aReactor,
                                              CAWThread*& aThread) {
    CAWThreadReactor* t = new (std::nothrow) CAWThreadReactor();
    if (!t) {
        delete aReactor;
        return AW_ERROR_OUT_OF_MEMORY;
    }
    long rv = t->Init(aReactor);
    if (rv != AW_OK) {
        t->Destory(0);
        return rv;
    }
    rv = t->Create(aType, TF_JOINABLE);
    if (rv != AW_OK) {
        t->Destory(0);
        return rv;
    }
    aThread = t;
    return AW_OK;
}

long CAWThreadManagerImp::StopAllThreads(CAWTimeValue* aTimeout) {
    // Refused on any thread other than the main one while a main thread exists.
    if (!MainThreadMissingOrCaller()) {
        return AW_ERROR_FAILURE;
    }
    for (CAWThread* t : CopyRegistry()) {
        // The main thread is never stopped here; its loop belongs to the caller.
        if (t->GetThreadType() != AW_THREAD_MAIN) {
            t->Stop(aTimeout);
        }
    }
    return AW_OK;
}

long CAWThreadManagerImp::JoinAllThreads() {
    if (!MainThreadMissingOrCaller()) {
        return AW_ERROR_FAILURE;
    }
    for (CAWThread* t : CopyRegistry()) {
        if (t->GetThreadType() != AW_THREAD_MAIN) {
            t->Join();
        }
    }
    return AW_OK;
}

long CAWThreadManagerImp::RegisterThread(CAWThread* aThread) {
    if (!aThread) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_RegistryLock);
    for (CAWThread* t : m_Threads) {
        // Rejects the same object and any second object of the same type with AW_ERROR_FOUND.
        if (t == aThread || t->GetThreadType() == aThread->GetThreadType()) {
            return AW_ERROR_FOUND;
        }
    }
    m_Threads.push_back(aThread);
    return AW_OK;
}

long CAWThreadManagerImp::UnregisterThread(CAWThread* aThread) {
    if (!aThread) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_RegistryLock);
    for (auto it = m_Threads.begin(); it != m_Threads.end(); ++it) {
        // Removes the first entry with the same pointer or the same type.
        if (*it == aThread || (*it)->GetThreadType() == aThread->GetThreadType()) {
            m_Threads.erase(it);
            return AW_OK;
        }
    }
    return AW_ERROR_NOT_FOUND;
}

void CAWThreadManagerImp::GetSingletonMutex(CAWMutexThreadRecursive*& aMutex) {
    aMutex = CAWCleanUpBase::GetSingletonMutex();
}

void CAWThreadManagerImp::GetReferenceControlMutex(CAWMutexThread*& aMutex) {
    // The mutex lives inside the manager, so it stays valid only as long as the manager does.
    aMutex = &m_ReferenceControlMutex;
}
