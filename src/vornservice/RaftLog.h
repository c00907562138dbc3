// The Raft log of one node: a ring of entries numbered from 1, growing by
// doubling, that owns a copy of every entry's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class CRaftConsensus;

// Entry types.  Types 1 to 4 change the member set; which member an entry
// concerns is answered by the memberIdOfEntry callback.
enum {
    RAFT_ENTRY_NORMAL = 0,
    RAFT_ENTRY_ADD_NONVOTING = 1,
    RAFT_ENTRY_ADD_VOTING = 2,
    RAFT_ENTRY_DEMOTE = 3,
    RAFT_ENTRY_REMOVE = 4,
};

struct RaftEntry {
    uint32_t term;
    uint32_t id;
    int32_t type;
    // Caller memory when handed to Append; inside the log it points at the
    // log's own copy, valid for as long as the entry stays in the log.
    const uint8_t* data;
    uint32_t dataLen;
};

// The log is reached through its consensus object: every operation takes the
// consensus object's lock, and appending or removing runs the consensus
// object's entryAppended / entryRemoved callbacks and configuration handling.
// Pointers returned by Get and GetFrom stay valid until the log next changes.
class CRaftLog {
public:
    static constexpr int32_t kInitialCapacity = 10;
    // Bounds on what peers can make a node keep in memory; Append answers -5
    // at either bound, as for memory that cannot be had.
    static constexpr int32_t kMaxEntries = 1 << 16;
    static constexpr uint64_t kMaxDataBytes = 64ull << 20;

    explicit CRaftLog(CRaftConsensus* consensus);
    ~CRaftLog();
    CRaftLog(const CRaftLog&) = delete;
    CRaftLog& operator=(const CRaftLog&) = delete;

    // Allocates the first ring; false when memory is short.
    bool Init();

    // 0, -5 when memory is short or a bound is reached, or the non-zero
    // answer of entryAppended (the entry is then not kept).
    int Append(const RaftEntry& entry);
    // Removes the entries from index to the newest, newest first.  0; -1 for
    // index 0; or the non-zero answer of entryRemoved, which stops removing.
    int DeleteFrom(int32_t index);
    const RaftEntry* Get(int32_t index) const;
    // The entry at index and, in n, how many entries follow it contiguously
    // in the ring (itself included); none and 0 when there is no such entry.
    const RaftEntry* GetFrom(int32_t index, int32_t& n) const;
    int32_t CurrentIndex() const;

    int32_t Count() const;
    int32_t Capacity() const;
    int32_t Base() const;
    uint64_t DataBytes() const;

private:
    // Slot of the entry at index, or -1.
    int32_t SlotOf(int64_t index) const;
    bool Grow();

    CRaftConsensus* m_consensus;
    std::unique_ptr<RaftEntry[]> m_entries;
    std::unique_ptr<std::unique_ptr<uint8_t[]>[]> m_data;
    int32_t m_capacity = 0;
    int32_t m_count = 0;
    int32_t m_front = 0;
    int32_t m_back = 0;
    int32_t m_base = 0;
    uint64_t m_dataBytes = 0;
};
