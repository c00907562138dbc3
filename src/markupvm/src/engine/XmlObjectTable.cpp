#include "engine/XmlObjectTable.h"

namespace {

// The table starts at this many slots, keeps at most three quarters of them
// in use, and gives memory back once a burst of values has gone again.
const size_t kMinCapacity = 64;

}  // namespace

size_t CXmlObjectTable::Probe(uint64_t id) const {
    const size_t mask = m_slots.size() - 1;
    size_t at = Home(id);
    while (m_slots[at].id != 0 && m_slots[at].id != id) {
        at = (at + 1) & mask;
    }
    return at;
}

void CXmlObjectTable::Insert(uint64_t id, CValueObject* value) {
    if (id == 0) {
        return;
    }
    if (m_slots.empty() || (m_nSize + 1) * 4 > m_slots.size() * 3) {
        Resize(m_slots.empty() ? kMinCapacity : m_slots.size() * 2);
    }
    SSlot& slot = m_slots[Probe(id)];
    if (slot.id == 0) {
        slot.id = id;
        ++m_nSize;
    }
    slot.value = value;
}

CValueObject* CXmlObjectTable::Find(uint64_t id) const {
    if (id == 0 || m_slots.empty()) {
        return nullptr;
    }
    const SSlot& slot = m_slots[Probe(id)];
    return slot.id == id ? slot.value : nullptr;
}

bool CXmlObjectTable::Erase(uint64_t id, const CValueObject* value) {
    if (id == 0 || m_slots.empty()) {
        return false;
    }
    size_t hole = Probe(id);
    if (m_slots[hole].id != id || m_slots[hole].value != value) {
        return false;
    }
    // Backward shift: every entry of the run after the hole that may move
    // back into it does, so that no search stops early at a free slot.
    const size_t mask = m_slots.size() - 1;
    for (size_t next = (hole + 1) & mask; m_slots[next].id != 0; next = (next + 1) & mask) {
        const size_t home = Home(m_slots[next].id);
        // The entry stays when its home lies cyclically within (hole, next].
        const bool stays =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            m_slots[hole] = m_slots[next];
            hole = next;
        }
    }
    m_slots[hole] = SSlot();
    --m_nSize;
    if (m_slots.size() > kMinCapacity * 16 && m_nSize * 8 < m_slots.size()) {
        Resize(m_slots.size() / 2);
    }
    return true;
}

void CXmlObjectTable::Resize(size_t capacity) {
    std::vector<SSlot> old;
    old.swap(m_slots);
    m_slots.resize(capacity);
    unsigned bits = 0;
    while ((static_cast<size_t>(1) << bits) < capacity) {
        ++bits;
    }
    m_nShift = 64 - bits;
    for (const SSlot& slot : old) {
        if (slot.id != 0) {
            m_slots[Probe(slot.id)] = slot;
        }
    }
}
