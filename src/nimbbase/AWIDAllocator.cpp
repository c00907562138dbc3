/*
 * Free ids live as runs in the deque m_Free, and every handed-out id sits in m_InUse; m_Mutex
 * guards both sets as well as the range bounds. Init adds a run, AllocID takes ids from the front
 * run, and FreeID returns an id to the back.
 */
#include "nimbbase/AWIDAllocator.h"

typedef CAWMutexGuardT<CAWMutexThread> IDGuard;

CAWIDAllocator::CAWIDAllocator() : m_nMin(0), m_nMax(0) {}

CAWIDAllocator::~CAWIDAllocator() {}

bool CAWIDAllocator::OverlapsLocked(uint32_t min, uint32_t max) const {
    for (const Range& r : m_Free) {
        if (r.next <= max && min <= r.last) {
            return true;
        }
    }
    for (uint32_t id : m_InUse) {
        if (id >= min && id <= max) {
            return true;
        }
    }
    return false;
}

AwResult CAWIDAllocator::Init(uint32_t min, uint32_t max) {
    if (min == 0 || max == 0 || min >= max) {
        return AW_ERROR_FAILURE;
    }
    IDGuard guard(m_Mutex);
    if (OverlapsLocked(min, max)) {
        return AW_ERROR_FAILURE;
    }
    m_Free.push_back(Range{min, max});
    m_nMin = min;
    m_nMax = max;
    return AW_OK;
}

uint32_t CAWIDAllocator::AllocID() {
    IDGuard guard(m_Mutex);
    if (m_Free.empty()) {
        return 0;
    }
    Range& r = m_Free.front();
    uint32_t id = r.next;
    if (r.next == r.last) {
        m_Free.pop_front();
    } else {
        ++r.next;
    }
    m_InUse.insert(id);
    return id;
}

bool CAWIDAllocator::FreeID(uint32_t id) {
    IDGuard guard(m_Mutex);
    if (id == 0 || id < m_nMin || id > m_nMax) {
        return false;
    }
    if (m_InUse.erase(id) == 0) {
        return false;
    }
    // To the back of the line; ids freed in ascending order share one run.
    if (!m_Free.empty() && m_Free.back().last != UINT32_MAX && m_Free.back().last + 1 == id) {
        m_Free.back().last = id;
    } else {
        m_Free.push_back(Range{id, id});
    }
    return true;
}

size_t CAWIDAllocator::GetAvaiableIDCount() {
    IDGuard guard(m_Mutex);
    size_t count = 0;
    for (const Range& r : m_Free) {
        // Example: the run 10..12 counts 12 - 10 + 1 = 3.
        count += static_cast<size_t>(r.last - r.next) + 1;
    }
    return count;
}
