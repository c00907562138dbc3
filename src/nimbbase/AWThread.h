// The framework's thread base and its kinds: reactor threads, task threads
// with and without a timer queue, the owner-driven heartbeat thread, the
// dummy that lends a second type to a thread, and the proxy that posts to a
// thread found by type.
#pragma once

#include <pthread.h>

#include <atomic>

#include "nimbbase/AWCleanUp.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTimeValue.h"
#include "nimbbase/AWTimerQueue.h"

class IAWReactor;

class AW_OS_EXPORT CAWThread {
public:
    CAWThread();

    // Registers the object under aType and, for any type but 0, starts its
    // OS thread; returns once the new thread has run OnThreadInit.  Type 0
    // adopts the calling thread.
    virtual long Create(int aType, int aFlag = CAWThreadManager::TF_JOINABLE);
    // Registers the object and adopts the calling thread's id; no thread is
    // started and no hook runs.
    virtual long CreateNotRun(int aType, int aFlag = CAWThreadManager::TF_JOINABLE);
    virtual long Stop(CAWTimeValue* aTimeout = nullptr);
    virtual long OnCreate();
    virtual void OnThreadInit();
    virtual void OnThreadRun() = 0;
    virtual IAWReactor* GetReactor();
    virtual IAWEventQueue* GetEventQueue();
    virtual IAWTimerQueue* GetTimerQueue();

    // Unregisters the object and deletes it, or leaves that to its thread
    // when the thread still runs (see the flag rule in CAWThreadManager).
    long Destory(long aReason = 0);
    // Waits at most 100 ms for the thread to end: 0 when it ended; 10014
    // when it still runs, in which case it is detached and deletes its own
    // object when it ends; 10001 on the thread itself or for a thread that
    // was never started.
    long Join();

    unsigned long GetThreadId() const { return m_Tid.load(std::memory_order_acquire); }
    void SetThreadId(unsigned long aId) { m_Tid.store(aId, std::memory_order_release); }
    int GetThreadType() const { return m_Type; }
    pthread_t GetThreadHandle() const { return m_Handle; }
    bool IsThreadHandleValid() const { return m_bHandleValid; }
    CAWString GetCPUSet() const { return m_strCPUSet; }
    void SetCPUSet(const CAWString& aSet) { m_strCPUSet = aSet; }

    static long BlockSignal() { return 0; }

protected:
    virtual ~CAWThread();

    friend class CAWThreadManagerImp;
    // Runs OnThreadRun of an adopted main thread on a new OS thread.
    long DetachRun();

    std::atomic<unsigned long> m_Tid;
    pthread_t m_Handle;
    bool m_bHandleValid;
    int m_Type;
    int m_Flag;
    CAWEventThread* m_pEvent4Start;
    int m_bRegistered;
    CAWString m_strCPUSet;
    // End and destruction bookkeeping: the thread's loop has returned, the
    // owner has called Destory, the thread was detached after a join.
    std::atomic<int> m_nEndState;
    bool m_bStartFailed;
    bool m_bStarted;  // an OS thread of ours runs or ran the loop
    bool m_bJoined;

private:
    enum { END_RAN = 1, END_DESTROYED = 2, END_ORPHAN = 4 };

    static void* ThreadProc(void* aArgument);
    static void* DetachRunProc(void* aArgument);
    // Starts the OS thread on aProc and returns once aProc has signalled
    // m_pEvent4Start.
    long StartAndWait(void* (*aProc)(void*));
    // Called by the thread when its loop has returned: deletes the object
    // when the owner no longer waits for it.
    void OnThreadEnded();
    void SplitString(const CAWString& aText, CAWStringVector& aOut, const CAWString& aSep);

    CAWThread(const CAWThread&) = delete;
    CAWThread& operator=(const CAWThread&) = delete;
};

// A thread whose loop is a reactor's event loop: the main thread and every
// network or reactor thread.
class AW_OS_EXPORT CAWThreadReactor : public CAWThread {
public:
    CAWThreadReactor();

    long Init(IAWReactor* aReactor);
    long Create(int aType, int aFlag = CAWThreadManager::TF_JOINABLE) override;
    void OnThreadInit() override;
    void OnThreadRun() override;
    long Stop(CAWTimeValue* aTimeout = nullptr) override;
    IAWReactor* GetReactor() override;
    IAWEventQueue* GetEventQueue() override;
    IAWTimerQueue* GetTimerQueue() override;

protected:
    ~CAWThreadReactor() override;

    IAWReactor* m_pReactor;
};

// The event queue of a task thread: a condition-variable queue that can
// take the stop event and refuse everything after it in one step.
class AW_OS_EXPORT CAWTaskEventQueue : public CAWEventQueueUsingConditionVariable {
public:
    // Appends aEvent and marks the queue stopped under the queue's lock,
    // so no event is accepted behind it.  10002 when already stopped.
    AwResult PostLastEvent(IAWEvent* aEvent);
};

// A task thread without timers: it waits for events and runs every queued
// event per turn until its stop event runs.
class AW_OS_EXPORT CAWThreadTaskWithEventQueueOnly : public CAWThread, public CAWStopFlag {
public:
    CAWThreadTaskWithEventQueueOnly();

    void OnThreadInit() override;
    void OnThreadRun() override;
    long Stop(CAWTimeValue* aTimeout = nullptr) override;
    IAWEventQueue* GetEventQueue() override;
    IAWTimerQueue* GetTimerQueue() override;

protected:
    ~CAWThreadTaskWithEventQueueOnly() override;
    // Disposes of what is still queued when the loop has ended.
    void DiscardPending();

    CAWTaskEventQueue m_EventQueue;
};

template <class T>
class CAWEventStopT : public IAWEvent {
public:
    explicit CAWEventStopT(T* aThread) : m_pThread(aThread) {}

    static AwResult PostStopEvent(T* aThread) {
        CAWEventStopT* ev = new (std::nothrow) CAWEventStopT(aThread);
        if (!ev) {
            return AW_ERROR_OUT_OF_MEMORY;
        }
        return aThread->GetEventQueue()->PostEvent(ev, IAWEventQueue::EPRIORITY_NORMAL);
    }

    long OnEventFire() override {
        if (m_pThread) {
            m_pThread->SetStopFlag();
        }
        return AW_OK;
    }

private:
    T* m_pThread;
};

// A task thread with a timer queue: timers, then a wait bounded by the next
// timer, then at most 100,000 events per turn.
class AW_OS_EXPORT CAWThreadTask : public CAWThreadTaskWithEventQueueOnly {
public:
    CAWThreadTask();

    void OnThreadInit() override;
    void OnThreadRun() override;
    IAWTimerQueue* GetTimerQueue() override;

protected:
    ~CAWThreadTask() override;

    CAWTimerQueueOrderedList* m_pTimerQueue;
};

// A thread driven by its owner: OnThreadInit once on the owner's thread,
// then DoHeartBeat from the owner's loop.
class AW_OS_EXPORT CAWThreadHeartBeat : public CAWThread {
public:
    CAWThreadHeartBeat();

    void OnThreadInit() override;
    void OnThreadRun() override;
    long Stop(CAWTimeValue* aTimeout = nullptr) override;
    IAWEventQueue* GetEventQueue() override;
    IAWTimerQueue* GetTimerQueue() override;

    long DoHeartBeat();

protected:
    ~CAWThreadHeartBeat() override;

    CAWEventQueueUsingMutex m_EventQueue;
    CAWTimerQueueOrderedList* m_pTimerQueue;
};

// Lends a second thread type to an existing thread.
class AW_OS_EXPORT CAWThreadDummy : public CAWThread {
public:
    CAWThreadDummy();

    long Init(CAWThread* aThread, int aType);
    long Create(int aType, int aFlag = CAWThreadManager::TF_JOINABLE) override;
    void OnThreadInit() override;
    void OnThreadRun() override;
    long Stop(CAWTimeValue* aTimeout = nullptr) override;
    IAWReactor* GetReactor() override;
    IAWEventQueue* GetEventQueue() override;
    IAWTimerQueue* GetTimerQueue() override;

protected:
    ~CAWThreadDummy() override;

    CAWThread* m_pActualThread;
};

// Posts to the event queue of a thread found by type or given directly.
class AW_OS_EXPORT CAWThreadProxyBase {
public:
    explicit CAWThreadProxyBase(int aType);
    explicit CAWThreadProxyBase(CAWThread* aThread);
    virtual ~CAWThreadProxyBase();

    AwResult PostEvent_i(IAWEvent* aEvent);
    AwResult SendEvent_i(IAWEvent* aEvent);

protected:
    IAWEventQueue* m_pEventQueue;
};
