/*
 * Keeps an intrusive singly linked list of clean-up objects, newest at the head: constructors push
 * onto it, destructors unlink, and CleanupAll pops each entry and calls its CleanUp.
 * AWSingletonSlot maps a type name to an atomic slot that lives as long as the process, so
 * instances made through it are found by name. One recursive mutex, built in static storage and
 * never destroyed, guards both the list and the slot map. CAWSignalStop stops the main thread
 * through the thread manager, either called directly or fired as a posted event.
 */
#include "nimbbase/AWCleanUp.h"

#include <cstdio>
#include <map>
#include <string>

#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

CAWCleanUpBase* CAWCleanUpBase::s_pHeader = nullptr;

CAWMutexThreadRecursive* CAWCleanUpBase::GetSingletonMutex() {
    // Built once and never destroyed: singletons may be made or cleaned up
    // from static destructors and from threads that outlive main.
    alignas(
        CAWMutexThreadRecursive) static unsigned char s_Storage[sizeof(CAWMutexThreadRecursive)];
    // Placement new into static storage with no destructor ever run; C++ makes the first call
    // build it exactly once, even when threads race.
    static CAWMutexThreadRecursive* const s_pMutex = new (s_Storage) CAWMutexThreadRecursive();
    return s_pMutex;
}

std::atomic<void*>* AWSingletonSlot(const char* aTypeKey) {
    if (!aTypeKey) {
        return nullptr;
    }
    CAWMutexGuardT<CAWMutexThreadRecursive> guard(*CAWCleanUpBase::GetSingletonMutex());
    // Never destroyed, like the slots it holds: a slot address handed out
    // stays valid for the life of the process.
    static std::map<std::string, std::atomic<void*>*>* const s_pSlots =
        new std::map<std::string, std::atomic<void*>*>();
    auto it = s_pSlots->find(aTypeKey);
    if (it != s_pSlots->end()) {
        return it->second;
    }
    // With nothrow, an allocation failure answers null and stores nothing, so the next call for
    // the same key tries again.
    std::atomic<void*>* slot = new (std::nothrow) std::atomic<void*>(nullptr);
    if (slot) {
        s_pSlots->emplace(aTypeKey, slot);
    }
    return slot;
}

// Pushing at the head makes CleanupAll handle the newest object first.
CAWCleanUpBase::CAWCleanUpBase() : m_pNext(nullptr), m_bLinked(false) {
    CAWMutexGuardT<CAWMutexThreadRecursive> guard(*GetSingletonMutex());
    m_pNext = s_pHeader;
    s_pHeader = this;
    m_bLinked = true;
}

CAWCleanUpBase::~CAWCleanUpBase() {
    CAWMutexGuardT<CAWMutexThreadRecursive> guard(*GetSingletonMutex());
    // Entries already popped by CleanupAll are marked unlinked, so their destruction skips the
    // list walk.
    if (!m_bLinked) {
        return;
    }
    // Walking the link pointers, not the nodes, unlinks the head and inner nodes the same way.
    for (CAWCleanUpBase** pp = &s_pHeader; *pp; pp = &(*pp)->m_pNext) {
        if (*pp == this) {
            *pp = m_pNext;
            break;
        }
    }
    m_bLinked = false;
    m_pNext = nullptr;
}

void CAWCleanUpBase::CleanUp() {
    // The default assumes the object was made with new; an object made any other way has to
    // override CleanUp.
    delete this;
}

void CAWCleanUpBase::CleanupAll() {
    CAWMutexGuardT<CAWMutexThreadRecursive> guard(*GetSingletonMutex());
    // Each entry is unlinked before CleanUp runs. An object registered from inside a CleanUp is
    // pushed on the same thread through the recursive lock and is cleaned up in this same loop.
    while (s_pHeader) {
        CAWCleanUpBase* entry = s_pHeader;
        s_pHeader = entry->m_pNext;
        entry->m_pNext = nullptr;
        entry->m_bLinked = false;
        entry->CleanUp();
    }
}

CAWSignalStop CAWSignalStop::s_SignalStopSingleton;

CAWSignalStop::CAWSignalStop() : m_pReserved(nullptr) {}

CAWSignalStop::~CAWSignalStop() = default;

CAWSignalStop* CAWSignalStop::Instance() {
    return &s_SignalStopSingleton;
}

// The signal number plays no part.
AwResult CAWSignalStop::Launch(int aSig) {
    (void)aSig;
    CAWThread* main = CAWThreadManager::Instance()->GetThread(CAWThreadManager::AW_THREAD_MAIN);
    if (!main) {
        return AW_ERROR_FAILURE;
    }
    return main->Stop(nullptr);
}

// Logs the firing thread's id before stopping the main thread; a missing main thread answers
// AW_ERROR_NULL_POINTER here, where Launch answers AW_ERROR_FAILURE.
long CAWSignalStop::OnEventFire() {
    std::printf("CAWSignalStop::OnEventFire. tid=%d.\n",
                static_cast<int>(CAWThreadManager::GetThreadSelfId()));
    std::fflush(stdout);
    CAWThread* main = CAWThreadManager::Instance()->GetThread(CAWThreadManager::AW_THREAD_MAIN);
    if (!main) {
        return AW_ERROR_NULL_POINTER;
    }
    return main->Stop(nullptr);
}

// Empty, as the event is the one static object and nothing is freed after it fires.
void CAWSignalStop::OnDestorySelf() {}
