// The process-wide clean-up registry of framework singletons, the singleton
// template built on it, the event that stops the main thread's loop and the
// stop flag of looping threads.
#pragma once

#include <atomic>
#include <new>
#include <typeinfo>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWMutex.h"

// A singleton that must be destroyed before the thread manager registers
// here; the thread manager's destruction runs the list once, newest first.
class AW_OS_EXPORT CAWCleanUpBase {
public:
    // Cleans up every registered object, the most recently registered first.
    static void CleanupAll();

    // The process-wide re-entrant lock of singleton creation and of this
    // list.  It lives as long as the process, whatever happens to the
    // thread manager that hands it out.
    static CAWMutexThreadRecursive* GetSingletonMutex();

    static CAWCleanUpBase* s_pHeader;

protected:
    CAWCleanUpBase();
    // An object deleted outside CleanupAll takes itself off the list.
    virtual ~CAWCleanUpBase();
    virtual void CleanUp();

private:
    CAWCleanUpBase* m_pNext;
    bool m_bLinked;

    CAWCleanUpBase(const CAWCleanUpBase&) = delete;
    CAWCleanUpBase& operator=(const CAWCleanUpBase&) = delete;
};

// The slot that holds the one instance of a singleton type, kept by
// libnimbbase.so under the type's name so that every shared library of the
// process finds the same instance.  The slot itself is never freed.
AW_OS_EXPORT std::atomic<void*>* AWSingletonSlot(const char* aTypeKey);

template <class T>
class CAWSingletonT : public CAWCleanUpBase {
public:
    // The one T of the process, made on first use; null when it cannot be
    // made.  After clean-up the next call makes a new one.
    static T* Instance() {
        static std::atomic<void*>* const s_pSlot = AWSingletonSlot(typeid(CAWSingletonT).name());
        if (!s_pSlot) {
            return nullptr;
        }
        void* p = s_pSlot->load(std::memory_order_acquire);
        if (!p) {
            CAWMutexGuardT<CAWMutexThreadRecursive> guard(*GetSingletonMutex());
            p = s_pSlot->load(std::memory_order_acquire);
            if (!p) {
                CAWSingletonT* made = new (std::nothrow) CAWSingletonT(s_pSlot);
                if (!made) {
                    return nullptr;
                }
                p = made;
                s_pSlot->store(p, std::memory_order_release);
            }
        }
        return &static_cast<CAWSingletonT*>(p)->m_Instance;
    }

protected:
    explicit CAWSingletonT(std::atomic<void*>* aSlot) : m_pSlot(aSlot) {}
    ~CAWSingletonT() override {
        void* self = this;
        m_pSlot->compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

    std::atomic<void*>* m_pSlot;
    T m_Instance;
};

// Stops the main thread's loop: directly with Launch, or on the thread it
// is posted to.  It is one static object and may be posted any number of
// times.
class AW_OS_EXPORT CAWSignalStop : public IAWEvent {
public:
    static CAWSignalStop* Instance();

    AwResult Launch(int aSig = 0);

    long OnEventFire() override;
    void OnDestorySelf() override;

    static CAWSignalStop s_SignalStopSingleton;

    ~CAWSignalStop() override;

private:
    CAWSignalStop();
    void* m_pReserved;
};

// The stop flag that looping threads test at the top of each turn; a new
// flag reads stopped.  The flag may be set from any thread.
class AW_OS_EXPORT CAWStopFlag {
public:
    CAWStopFlag() : m_bStoppedFlag(1) {}

    int IsFlagStopped() const { return m_bStoppedFlag.load(std::memory_order_acquire); }
    void SetStartFlag() { m_bStoppedFlag.store(0, std::memory_order_release); }
    void SetStopFlag() { m_bStoppedFlag.store(1, std::memory_order_release); }

    CAWEnsureSingleThread m_Est;

protected:
    std::atomic<int> m_bStoppedFlag;
};
