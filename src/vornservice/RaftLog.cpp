/*
 * Keeps the log as a ring of RaftEntry slots beside a parallel ring of owned data buffers. Slot
 * positions follow from m_front, m_count and m_base, and m_back marks where the next entry goes.
 * Init must succeed before Append keeps anything. Append grows the ring by doubling when it is
 * full, and DeleteFrom trims from the newest end. Both run the consensus object's
 * OnLogEntryAppended / OnLogEntryRemoved handling while the entry is still in its slot. Every
 * public operation takes the consensus object's recursive lock, so that handling may call back
 * into the log.
 */
#include "vornservice/RaftLog.h"

#include <cstring>
#include <new>

#include "vornservice/RaftConsensus.h"

CRaftLog::CRaftLog(CRaftConsensus* consensus) : m_consensus(consensus) {}

CRaftLog::~CRaftLog() = default;

bool CRaftLog::Init() {
    m_entries.reset(new (std::nothrow) RaftEntry[kInitialCapacity]());
    m_data.reset(new (std::nothrow) std::unique_ptr<uint8_t[]>[kInitialCapacity]);
    // A half-done allocation is dropped, so a null m_entries alone marks an unusable log, which
    // Append answers with RAFT_ERR_NOMEM.
    if (!m_entries || !m_data) {
        m_entries.reset();
        m_data.reset();
        return false;
    }
    m_capacity = kInitialCapacity;
    return true;
}

int32_t CRaftLog::SlotOf(int64_t index) const {
    // Valid indices lie in (m_base, m_base + m_count], and the 64-bit arithmetic keeps the upper
    // sum from wrapping. Example: base 0, front 8, capacity 10 and index 4 give slot (8 + 3) % 10
    // = 1.
    if (index <= m_base || index > static_cast<int64_t>(m_base) + m_count) {
        return -1;
    }
    return static_cast<int32_t>((m_front + (index - m_base - 1)) % m_capacity);
}

bool CRaftLog::Grow() {
    // Append calls this only when the count equals the capacity and is below kMaxEntries, so the
    // clamp caps the last step: from 10 the ring goes 20, 40, … 40960, then 65536 instead of
    // 81920.
    int64_t wanted = static_cast<int64_t>(m_capacity) * 2;
    if (wanted > kMaxEntries) {
        wanted = kMaxEntries;
    }
    int32_t capacity = static_cast<int32_t>(wanted);
    std::unique_ptr<RaftEntry[]> entries(new (std::nothrow) RaftEntry[capacity]());
    std::unique_ptr<std::unique_ptr<uint8_t[]>[]> data(new (std::nothrow)
                                                           std::unique_ptr<uint8_t[]>[capacity]);
    if (!entries || !data) {
        return false;
    }
    // Oldest first to the start of the new ring; entry data keeps its address.
    for (int32_t i = 0; i < m_count; ++i) {
        int32_t slot = (m_front + i) % m_capacity;
        entries[i] = m_entries[slot];
        data[i] = std::move(m_data[slot]);
    }
    m_entries = std::move(entries);
    m_data = std::move(data);
    m_capacity = capacity;
    m_front = 0;
    // The moved entries fill slots 0 to m_count - 1 and the new ring is larger, so the next free
    // slot is m_count.
    m_back = m_count % m_capacity;
    return true;
}

int CRaftLog::Append(const RaftEntry& entry) {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    if (!m_entries) {
        return RAFT_ERR_NOMEM;
    }
    // The bytes bound is checked as a subtraction so the sum cannot wrap; m_dataBytes never
    // exceeds kMaxDataBytes, so the difference cannot underflow.
    if (m_count >= kMaxEntries || entry.dataLen > kMaxDataBytes - m_dataBytes) {
        m_consensus->Trace(nullptr, "log bound reached: %d entries, %llu bytes", m_count,
                           static_cast<unsigned long long>(m_dataBytes));
        return RAFT_ERR_NOMEM;
    }
    if (m_count == m_capacity && !Grow()) {
        return RAFT_ERR_NOMEM;
    }
    // An entry with dataLen 0 is kept with a null data pointer, whatever pointer the caller
    // passed.
    std::unique_ptr<uint8_t[]> copy;
    if (entry.dataLen > 0) {
        if (!entry.data) {
            return RAFT_ERR_INVALID;
        }
        copy.reset(new (std::nothrow) uint8_t[entry.dataLen]);
        if (!copy) {
            return RAFT_ERR_NOMEM;
        }
        memcpy(copy.get(), entry.data, entry.dataLen);
    }
    int32_t slot = m_back;
    m_entries[slot] = entry;
    m_entries[slot].data = copy.get();
    m_data[slot] = std::move(copy);

    // The handler sees the log's copy at the index it will take, one past the current one, before
    // the count changes. On refusal the slot is emptied and m_count, m_back and m_dataBytes stay
    // as they were.
    int rc = m_consensus->OnLogEntryAppended(m_entries[slot], CurrentIndex() + 1);
    if (rc != 0) {
        m_data[slot].reset();
        m_entries[slot] = RaftEntry{};
        return rc;
    }
    m_dataBytes += entry.dataLen;
    m_count++;
    m_back = (m_back + 1) % m_capacity;
    return RAFT_OK;
}

int CRaftLog::DeleteFrom(int32_t index) {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    if (index == 0) {
        return RAFT_ERR_NOTHING;
    }
    // An index at or below the base empties the whole log, because every kept entry has an index
    // above m_base.
    if (index < m_base) {
        index = m_base;
    }
    while (index <= CurrentIndex() && m_count > 0) {
        int32_t current = CurrentIndex();
        // The newest entry sits just before m_back, wrapping to the last slot when m_back is 0.
        int32_t slot = (m_back + m_capacity - 1) % m_capacity;
        int rc = m_consensus->OnLogEntryRemoved(m_entries[slot], current);
        // Entries already removed stay removed, so the log is left ending just below the refused
        // one.
        if (rc != 0) {
            return rc;
        }
        m_dataBytes -= m_entries[slot].dataLen;
        m_data[slot].reset();
        m_entries[slot] = RaftEntry{};
        m_back = slot;
        m_count--;
    }
    return RAFT_OK;
}

const RaftEntry* CRaftLog::Get(int32_t index) const {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    int32_t slot = SlotOf(index);
    return slot < 0 ? nullptr : &m_entries[slot];
}

const RaftEntry* CRaftLog::GetFrom(int32_t index, int32_t& n) const {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    int32_t slot = SlotOf(index);
    if (slot < 0) {
        n = 0;
        return nullptr;
    }
    // Counts up to m_back when the run does not wrap, otherwise up to the ring's end; a caller
    // that wants more calls again at index + n.
    n = slot < m_back ? m_back - slot : m_capacity - slot;
    return &m_entries[slot];
}

int32_t CRaftLog::CurrentIndex() const {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    return m_base + m_count;
}

int32_t CRaftLog::Count() const {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    return m_count;
}

int32_t CRaftLog::Capacity() const {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    return m_capacity;
}

int32_t CRaftLog::Base() const {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    return m_base;
}

uint64_t CRaftLog::DataBytes() const {
    std::lock_guard<std::recursive_mutex> guard(m_consensus->m_lock);
    return m_dataBytes;
}
