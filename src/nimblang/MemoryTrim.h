// Gives the memory that the C library's allocator holds free back to the
// system at a fixed period.
//
// Under a steady load of requests the host's threads allocate and free many
// short-lived blocks (request texts, script values, database rows).  glibc
// keeps the freed pages of its arenas, so the process's resident size creeps
// upwards although its live heap does not grow.  malloc_trim releases the
// free pages of every arena; run every few seconds it keeps the resident size
// flat for as long as the live heap is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CMemoryTrimmer {
public:
    explicit CMemoryTrimmer(std::chrono::milliseconds aPeriod);
    ~CMemoryTrimmer();
    CMemoryTrimmer(const CMemoryTrimmer&) = delete;
    CMemoryTrimmer& operator=(const CMemoryTrimmer&) = delete;

    // Ends the thread; returns at once even in the middle of a period.
    void Stop();
    // How many trims have run.
    uint64_t Trims() const;

private:
    void Loop();

    const std::chrono::milliseconds m_period;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bStop = false;
    uint64_t m_nTrims = 0;
    std::thread m_thread;
};
