// CAWIDAllocator: hands out 32-bit ids from a range and takes them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMutex.h"

// Ids come from the front of one line of free ids: after Init the range in
// ascending order (the lowest first); a freed id joins the back of the line,
// so it is handed out again only after every other free id.  Whoever still
// holds an id it was given (a late answer naming its request, say) thus
// reaches nothing rather than the next user of that id.  An id is never
// handed out twice while in use.  0 is never an id: AllocID answers 0 when
// none is left.  Thread-safe.
//
// The line is kept as runs of consecutive ids, so a wide range costs no
// memory per id.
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
    std::deque<Range> m_Free;  // the line of free ids, front first
    std::unordered_set<uint32_t> m_InUse;
    uint32_t m_nMin;
    uint32_t m_nMax;
};
