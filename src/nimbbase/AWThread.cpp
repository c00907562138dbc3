/*
 * Runs an OS thread for a CAWThread object and decides who frees that object. Create registers the
 * object with CAWThreadManager and, except for the main-thread type, starts a pthread in
 * ThreadProc. StartAndWait blocks the creator on a one-shot event until the new thread signals.
 * CreateNotRun only registers the object, and DetachRun later starts the loop in DetachRunProc.
 * Destory and OnThreadEnded each set one bit of m_nEndState, and whichever call comes second
 * deletes the object.
 */
#include "nimbbase/AWThread.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <unistd.h>

#include "nimbbase/AWThreadManager.h"

namespace {

const long kJoinWaitMs = 100;

// Example: 1500 ms adds 1 s and 500000000 ns. Starting from a tv_nsec of 600000000 that gives
// 1100000000, which carries one second and leaves 100000000. One carry is enough because each part
// is below a second.
timespec MonotonicDeadline(long aMsec) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += aMsec / 1000;
    ts.tv_nsec += (aMsec % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

// A type of TT_UNKNOWN marks an object not yet created, which is how Create and CreateNotRun
// refuse a second call.
CAWThread::CAWThread()
    : m_Tid(0),
      m_Handle(),
      m_bHandleValid(false),
      m_Type(CAWThreadManager::TT_UNKNOWN),
      m_Flag(CAWThreadManager::TF_JOINABLE),
      m_pEvent4Start(nullptr),
      m_bRegistered(0),
      m_nEndState(0),
      m_bStartFailed(false),
      m_bStarted(false),
      m_bJoined(false) {}

CAWThread::~CAWThread() {
    if (m_bRegistered) {
        CAWThreadManager::Instance()->UnregisterThread(this);
        m_bRegistered = 0;
    }
    // A handle that was neither joined nor detached is detached here, so the system reclaims the
    // thread when it ends.
    if (m_bHandleValid) {
        pthread_detach(m_Handle);
        m_bHandleValid = false;
    }
}

long CAWThread::Create(int aType, int aFlag) {
    if (m_Type != CAWThreadManager::TT_UNKNOWN) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    if (aType == CAWThreadManager::TT_UNKNOWN) {
        return AW_ERROR_INVALID_ARG;
    }
    m_Type = aType;
    m_Flag = aFlag ? aFlag : CAWThreadManager::TF_JOINABLE;
    if (CAWThreadManager::Instance()->RegisterThread(this) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    m_bRegistered = 1;

    // The main-thread type starts no OS thread and takes the id of the calling thread.
    if (aType == CAWThreadManager::AW_THREAD_MAIN) {
        SetThreadId(CAWThreadManager::GetThreadSelfId());
        return AW_OK;
    }

    const long started = StartAndWait(ThreadProc);
    if (started != AW_OK) {
        return started;
    }
    // The new thread sets this flag before its signal, so the value is settled once StartAndWait
    // has returned.
    if (m_bStartFailed) {
        // OnCreate refused: the thread has ended without running its loop.
        pthread_join(m_Handle, nullptr);
        m_bHandleValid = false;
        m_bJoined = true;
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

long CAWThread::CreateNotRun(int aType, int aFlag) {
    if (m_Type != CAWThreadManager::TT_UNKNOWN) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    if (aType == CAWThreadManager::TT_UNKNOWN) {
        return AW_ERROR_INVALID_ARG;
    }
    m_Type = aType;
    m_Flag = aFlag ? aFlag : CAWThreadManager::TF_JOINABLE;
    if (CAWThreadManager::Instance()->RegisterThread(this) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    m_bRegistered = 1;
    // No OS thread exists yet, so the id is the caller's until DetachRunProc records the id of the
    // loop thread.
    SetThreadId(CAWThreadManager::GetThreadSelfId());
    return AW_OK;
}

long CAWThread::Stop(CAWTimeValue* aTimeout) {
    (void)aTimeout;
    return AW_ERROR_NOT_IMPLEMENTED;
}

long CAWThread::OnCreate() {
    return AW_OK;
}

void CAWThread::OnThreadInit() {}

IAWReactor* CAWThread::GetReactor() {
    return nullptr;
}

IAWEventQueue* CAWThread::GetEventQueue() {
    return nullptr;
}

IAWTimerQueue* CAWThread::GetTimerQueue() {
    return nullptr;
}

void* CAWThread::ThreadProc(void* aArgument) {
    CAWThread* self = static_cast<CAWThread*>(aArgument);
    self->SetThreadId(CAWThreadManager::GetThreadSelfId());
    // The event pointer is copied first because the creator deletes the event and nulls
    // m_pEvent4Start as soon as Wait returns.
    CAWEventThread* started = self->m_pEvent4Start;
    if (self->OnCreate() != AW_OK) {
        self->m_bStartFailed = true;
        started->Signal();
        return nullptr;
    }
    self->OnThreadInit();
    // From the signal on, the creator may use or even destroy the object;
    // destruction then waits for OnThreadEnded.
    if (self->m_Type != CAWThreadManager::AW_THREAD_MAIN && started) {
        started->Signal();
    }
    self->OnThreadRun();
    self->OnThreadEnded();
    return nullptr;
}

void* CAWThread::DetachRunProc(void* aArgument) {
    CAWThread* self = static_cast<CAWThread*>(aArgument);
    // Recording the loop thread's id makes a Join called from that thread refuse.
    self->SetThreadId(CAWThreadManager::GetThreadSelfId());
    // The queue now belongs to this thread: sends from the program's own
    // thread must wait for the loop instead of running inline.
    if (CAWEventQueueBase* queue = dynamic_cast<CAWEventQueueBase*>(self->GetEventQueue())) {
        queue->Reset2CurrentThreadId();
    }
    self->m_pEvent4Start->Signal();
    self->OnThreadRun();
    self->OnThreadEnded();
    return nullptr;
}

long CAWThread::DetachRun() {
    if (m_bStarted) {
        return AW_ERROR_ALREADY_INITIALIZED;
    }
    // Returns once the loop's thread owns the queue.
    return StartAndWait(DetachRunProc);
}

long CAWThread::StartAndWait(void* (*aProc)(void*)) {
    m_pEvent4Start = new (std::nothrow) CAWEventThread();
    if (!m_pEvent4Start) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    if (pthread_create(&m_Handle, nullptr, aProc, this) != 0) {
        // On this failure no thread exists and m_bStarted stays false, so Destory deletes the
        // object at once.
        delete m_pEvent4Start;
        m_pEvent4Start = nullptr;
        return AW_ERROR_UNEXPECTED;
    }
    m_bHandleValid = true;
    m_bStarted = true;
    // After Wait returns, the event is deleted, so a thread proc may signal it only once and must
    // not touch it afterwards.
    m_pEvent4Start->Wait(nullptr);
    delete m_pEvent4Start;
    m_pEvent4Start = nullptr;
    return AW_OK;
}

void CAWThread::OnThreadEnded() {
    // fetch_or returns the bits from before the call, so only one of OnThreadEnded and Destory
    // finds the other's bit already set. No member may be touched after the delete.
    int old = m_nEndState.fetch_or(END_RAN, std::memory_order_acq_rel);
    if (old & END_DESTROYED) {
        // The owner let go of the object while the loop still ran.
        delete this;
    }
}

long CAWThread::Destory(long aReason) {
    (void)aReason;
    if (m_bRegistered) {
        CAWThreadManager::Instance()->UnregisterThread(this);
        m_bRegistered = 0;
    }
    // The thread was never started or has already been joined, so no thread can still use the
    // object.
    if (m_bStarted && !m_bJoined) {
        // Our OS thread may still run the loop: it deletes the object when
        // the loop returns, unless it has already returned.
        if (m_bHandleValid) {
            pthread_detach(m_Handle);
            m_bHandleValid = false;
        }
        int old = m_nEndState.fetch_or(END_DESTROYED, std::memory_order_acq_rel);
        // Example: if the loop has already ended, the state holds END_RAN, fetch_or returns it,
        // and this call deletes the object. Otherwise the loop's OnThreadEnded deletes it.
        if (old & END_RAN) {
            delete this;
        }
        return AW_OK;
    }
    delete this;
    return AW_OK;
}

long CAWThread::Join() {
    // A thread joining itself would wait forever, so the call is refused.
    if (GetThreadId() == CAWThreadManager::GetThreadSelfId()) {
        return AW_ERROR_FAILURE;
    }
    if (!m_bStarted) {
        return AW_ERROR_FAILURE;
    }
    if (m_bJoined) {
        return AW_OK;
    }
    if (!m_bHandleValid) {
        // Detached after an earlier join ran out of time: wait for its end
        // mark instead, as long again.
        for (long waited = 0; waited < kJoinWaitMs; ++waited) {
            if (m_nEndState.load(std::memory_order_acquire) & END_RAN) {
                return AW_OK;
            }
            usleep(1000);
        }
        return (m_nEndState.load(std::memory_order_acquire) & END_RAN) ? AW_OK : AW_ERROR_TIMEOUT;
    }
    timespec deadline = MonotonicDeadline(kJoinWaitMs);
    // The deadline is an absolute CLOCK_MONOTONIC time, so changes to the wall clock do not
    // stretch the wait.
    int rc = pthread_clockjoin_np(m_Handle, nullptr, CLOCK_MONOTONIC, &deadline);
    if (rc == 0) {
        m_bHandleValid = false;
        m_bJoined = true;
        return AW_OK;
    }
    if (rc == ETIMEDOUT) {
        // Never killed: the thread runs on detached and frees its own
        // object once its owner has called Destory.
        pthread_detach(m_Handle);
        m_bHandleValid = false;
        return AW_ERROR_TIMEOUT;
    }
    // Any other error leaves the handle valid for a later Join or for the destructor.
    return AW_ERROR_FAILURE;
}

// Appends to aOut without clearing it. Adjacent separators give empty elements, and a trailing
// separator adds none: "a,,b," split on "," yields "a", "", "b".
void CAWThread::SplitString(const CAWString& aText, CAWStringVector& aOut, const CAWString& aSep) {
    if (aText.empty()) {
        return;
    }
    if (aSep.empty()) {
        aOut.push_back(aText);
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = aText.find(aSep, start);
        if (pos == CAWString::npos) {
            break;
        }
        aOut.push_back(aText.substr(start, pos - start));
        start = pos + aSep.size();
    }
    if (start < aText.size()) {
        aOut.push_back(aText.substr(start));
    }
}
