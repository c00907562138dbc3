#include "nimbbase/AWIDAllocator.h"

typedef CAWMutexGuardT<CAWMutexThread> IDGuard;

CAWIDAllocator::CAWIDAllocator() : m_nMin(0), m_nMax(0) {}

CAWIDAllocator::~CAWIDAllocator() {}

bool CAWIDAllocator::OverlapsLocked(uint32_t min, uint32_t max) const {
    for (const Range& r : m_Unused) {
        if (r.next <= max && min <= r.last) {
            return true;
        }
    }
    for (uint32_t id : m_Freed) {
        if (id >= min && id <= max) {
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
    m_Unused.push_back(Range{min, max});
    m_nMin = min;
    m_nMax = max;
    return AW_OK;
}

uint32_t CAWIDAllocator::AllocID() {
    IDGuard guard(m_Mutex);
    uint32_t id = 0;
    if (!m_Freed.empty()) {
        id = m_Freed.back();
        m_Freed.pop_back();
    } else if (!m_Unused.empty()) {
        Range& r = m_Unused.front();
        id = r.next;
        if (r.next == r.last) {
            m_Unused.pop_front();
        } else {
            ++r.next;
        }
    }
    if (id != 0) {
        m_InUse.insert(id);
    }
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
    m_Freed.push_back(id);
    return true;
}

size_t CAWIDAllocator::GetAvaiableIDCount() {
    IDGuard guard(m_Mutex);
    size_t count = m_Freed.size();
    for (const Range& r : m_Unused) {
        count += static_cast<size_t>(r.last - r.next) + 1;
    }
    return count;
}
