// CAWIDAllocator: hands out 32-bit ids from a range and takes them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMutex.h"

// Ids come out ascending after Init (the lowest first); a freed id is the next
// one handed out, last freed first.  An id is never handed out twice while in
// use.  0 is never an id: AllocID answers 0 when none is left.  Thread-safe.
//
// The free ids are kept as ranges of never-used ids plus a stack of freed
// ones, so a wide range costs no memory per id.
class AW_OS_EXPORT CAWIDAllocator {
public:
    CAWIDAllocator();
    ~CAWIDAllocator();

    // Needs min and max not 0 and min < max; a range that overlaps ids this
    // allocator already holds (free or in use) is refused too.  A second Init
    // adds its ids behind the ones still free and replaces the range that
    // FreeID accepts.  AW_OK, or AW_ERROR_FAILURE with nothing changed.
    AwResult Init(uint32_t min, uint32_t max);
    uint32_t AllocID();
    // False for 0, for an id outside the range, and for an id that is not in
    // use (never handed out, or freed already).
    bool FreeID(uint32_t id);
    size_t GetAvaiableIDCount();

    CAWIDAllocator(const CAWIDAllocator&) = delete;
    CAWIDAllocator& operator=(const CAWIDAllocator&) = delete;

private:
    struct Range {
        uint32_t next;
        uint32_t last;
    };
    bool OverlapsLocked(uint32_t min, uint32_t max) const;

    CAWMutexThread m_Mutex;
    std::vector<uint32_t> m_Freed;  // top is the next id handed out
    std::deque<Range> m_Unused;     // ranges of ids never handed out, in order
    std::unordered_set<uint32_t> m_InUse;
    uint32_t m_nMin;
    uint32_t m_nMax;
};
