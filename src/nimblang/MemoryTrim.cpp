/*
 * A thread started by the constructor calls malloc_trim(0) once per period until Stop sets the
 * flag and joins it.
 */
#include "nimblang/MemoryTrim.h"

#include <malloc.h>

CMemoryTrimmer::CMemoryTrimmer(std::chrono::milliseconds aPeriod)
    : m_period(aPeriod), m_thread([this] { Loop(); }) {}

CMemoryTrimmer::~CMemoryTrimmer() {
    Stop();
}

void CMemoryTrimmer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

uint64_t CMemoryTrimmer::Trims() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nTrims;
}

void CMemoryTrimmer::Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns true only on seeing the stop flag; the mutex is dropped around each trim so
    // Trims and setting the flag never wait on a trim.
    while (!m_wake.wait_for(lock, m_period, [this] { return m_bStop; })) {
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        ++m_nTrims;
    }
}
