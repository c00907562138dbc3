// The table of a host manager whose objects pages address by a small number
// (their "transportid"): the ids, handed out from 1 to 8000, and the objects
// under them, each entry holding one reference on its object.  A freed id
// goes to the back of the allocator's line, so a page that still names an
// object that has gone reaches nothing rather than the object made next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWIDAllocator.h"

template <class T>
class CIdTable {
public:
    CIdTable() { m_Ids.Init(1, 8000); }

    // A free id, or 0 when none is left.
    uint32_t AllocId() { return m_Ids.AllocID(); }
    // Gives back an id that never reached the table.
    void FreeId(uint32_t aId) { m_Ids.FreeID(aId); }

    // Enters aObject under aId with the table's reference.
    void Insert(uint32_t aId, T* aObject) {
        aObject->AddReference();
        std::lock_guard<std::mutex> g(m_Lock);
        m_Objects[aId] = aObject;
    }

    // The object with a reference for the caller, or null.
    CAWAutoPtr<T> Find(uint32_t aId) {
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Objects.find(aId);
        return CAWAutoPtr<T>(it == m_Objects.end() ? nullptr : it->second);
    }

    // Takes aId's object out of the table, ends it with aEnd (outside the
    // lock), frees the id and drops the table's reference; false when the id
    // has no entry.
    template <class End>
    bool Remove(uint32_t aId, End aEnd) {
        T* object = nullptr;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            auto it = m_Objects.find(aId);
            if (it == m_Objects.end()) {
                return false;
            }
            object = it->second;
            m_Objects.erase(it);
        }
        aEnd(object);
        m_Ids.FreeID(aId);
        object->ReleaseReference();
        return true;
    }

    // The ids in the table now.
    std::vector<uint32_t> Ids() {
        std::vector<uint32_t> ids;
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto& entry : m_Objects) {
            ids.push_back(entry.first);
        }
        return ids;
    }

    size_t Count() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Objects.size();
    }

private:
    CAWIDAllocator m_Ids;
    std::unordered_map<uint32_t, T*> m_Objects;
    std::mutex m_Lock;
};
