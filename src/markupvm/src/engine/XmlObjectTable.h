// CXmlObjectTable: the engine's map from object ids to live values.  Every
// value the registry makes is entered and removed again, several times for
// every event a page handles, so the table keeps its entries in one array
// (open addressing, linear probing) instead of allocating a node per entry.
// Ids are never 0: 0 marks a free slot.  Not locked: the engine guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CValueObject;

class CXmlObjectTable {
public:
    // Enters value under id, replacing what id named before.
    void Insert(uint64_t id, CValueObject* value);
    // The value entered under id, or null.
    CValueObject* Find(uint64_t id) const;
    // Removes the entry of id when it names value: true when removed.
    bool Erase(uint64_t id, const CValueObject* value);
    size_t Size() const { return m_nSize; }

private:
    struct SSlot {
        uint64_t id = 0;
        CValueObject* value = nullptr;
    };
    // The slot id lives in, or the free slot where it would go.
    size_t Probe(uint64_t id) const;
    size_t Home(uint64_t id) const {
        return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> m_nShift);
    }
    void Resize(size_t capacity);

    std::vector<SSlot> m_slots;
    size_t m_nSize = 0;
    unsigned m_nShift = 64;
};
