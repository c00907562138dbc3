/*
 * Checks the entry log of a consensus object through its public calls: appending, lookup by
 * 1-based index, reading contiguous runs, deleting from an index onward, and the size bounds. Each
 * test starts from a fresh object whose callbacks record into a probe. Entries are appended
 * through the fixture helper, and the tests assert on the current index, capacity, stored bytes
 * and callback effects. Several expectations depend on the log starting as a ring of 10 slots that
 * doubles when it fills.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "raft_test_support.h"

namespace {

class RaftLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        raft.reset(CRaftConsensus::Create());
        ASSERT_TRUE(raft);
        // The probe is the user-data pointer, so traces such as the log-bound message can be
        // checked later.
        raft->SetCallbacks(RaftProbe::Callbacks(), &probe);
    }
    CRaftLog& Log() { return raft->GetLog(); }
    // The owned entry keeps its data buffer alive for the whole Append call. The result is the
    // log's code: RAFT_OK, an error, or a callback's refusal code.
    int Append(uint32_t term, uint32_t id, const std::string& data = "d") {
        OwnedEntry e = MakeEntry(term, id, RAFT_ENTRY_NORMAL, data);
        return Log().Append(e.View());
    }

    RaftProbe probe;
    std::unique_ptr<CRaftConsensus> raft;
};

// A fresh log has index 0 and 10 slots. Index 0 and any index past the end give null, and deleting
// reports RAFT_ERR_NOTHING.
TEST_F(RaftLogTest, EmptyLog) {
    EXPECT_EQ(Log().CurrentIndex(), 0);
    EXPECT_EQ(Log().Capacity(), 10);
    EXPECT_EQ(Log().Get(0), nullptr);
    EXPECT_EQ(Log().Get(1), nullptr);
    // n starts non-zero so the test shows that GetFrom overwrites it with 0 when there is nothing
    // to return.
    int32_t n = 7;
    EXPECT_EQ(Log().GetFrom(1, n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(raft->LastLogTerm(), 0);
    EXPECT_EQ(Log().DeleteFrom(0), RAFT_ERR_NOTHING);
}

// Ten appends fill the 10-slot ring without growth. The eleventh doubles it to 20, and every entry
// must keep its index, its id 100+i and its term i.
TEST_F(RaftLogTest, EleventhAppendDoublesRingAndKeepsIndices) {
    for (uint32_t i = 1; i <= 10; ++i) {
        ASSERT_EQ(Append(i, 100 + i), RAFT_OK);
    }
    EXPECT_EQ(Log().Capacity(), 10);
    ASSERT_EQ(Append(11, 111), RAFT_OK);
    EXPECT_EQ(Log().Capacity(), 20);
    EXPECT_EQ(Log().CurrentIndex(), 11);
    for (int32_t i = 1; i <= 11; ++i) {
        const RaftEntry* e = Log().Get(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, 100u + i);
        EXPECT_EQ(e->term, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(raft->LastLogTerm(), 11);
    EXPECT_EQ(Log().Get(12), nullptr);
}

TEST_F(RaftLogTest, OwnsCopiesOfEntryData) {
    std::vector<uint8_t> buffer = {'a', 'b', 'c'};
    RaftEntry e{1, 7, RAFT_ENTRY_NORMAL, buffer.data(), 3};
    ASSERT_EQ(Log().Append(e), RAFT_OK);
    // The caller's buffer is overwritten and then released, so the check below passes only if
    // Append stored its own copy of "abc".
    memset(buffer.data(), 'z', buffer.size());
    buffer.clear();
    buffer.shrink_to_fit();
    // Growth moves the slots but not the data they point at.
    for (uint32_t i = 0; i < 30; ++i) {
        // These 30 appends take the log to 31 entries, growing the ring from 10 to 20 and then to
        // 40 slots.
        ASSERT_EQ(Append(1, i), RAFT_OK);
    }
    const RaftEntry* kept = Log().Get(1);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->dataLen, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept->data), 3), "abc");

    // A null pointer is accepted with length 0 and refused with length 5. The refused entry takes
    // no index, so 1 + 30 + 1 = 32.
    RaftEntry empty{1, 8, RAFT_ENTRY_NORMAL, nullptr, 0};
    EXPECT_EQ(Log().Append(empty), RAFT_OK);
    RaftEntry missing{1, 9, RAFT_ENTRY_NORMAL, nullptr, 5};
    EXPECT_EQ(Log().Append(missing), RAFT_ERR_INVALID);
    EXPECT_EQ(Log().CurrentIndex(), 32);
}

TEST_F(RaftLogTest, GetFromCountsContiguousSlotsAcrossWrap) {
    for (uint32_t i = 1; i <= 8; ++i) {
        ASSERT_EQ(Append(1, i), RAFT_OK);
    }
    int32_t n = 0;
    ASSERT_NE(Log().GetFrom(3, n), nullptr);
    EXPECT_EQ(n, 6);  // 3..8
    // Remove the newest five and append seven: the ring fills and the back wraps to slot 0.
    ASSERT_EQ(Log().DeleteFrom(4), RAFT_OK);
    EXPECT_EQ(Log().CurrentIndex(), 3);
    for (uint32_t i = 4; i <= 10; ++i) {
        ASSERT_EQ(Append(2, i), RAFT_OK);
    }
    // 3 kept entries plus 7 new ones exactly fill the 10 slots, so no doubling happens.
    EXPECT_EQ(Log().Capacity(), 10);
    // Index 9 lies in the last slot but one, so the contiguous run from it is 2. The returned
    // pointer addresses consecutive entries, which is why e[1] is index 10.
    const RaftEntry* e = Log().GetFrom(9, n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, 9u);
    EXPECT_EQ(n, 2);  // slots 8 and 9, the ring ends there
    EXPECT_EQ(e[1].id, 10u);
}

TEST_F(RaftLogTest, DeleteFromRemovesNewestFirstAndBelowBaseRemovesAll) {
    RaftCallbacks cb = RaftProbe::Callbacks();
    // The variable is static because a capture-less lambda, which the callback must be, cannot
    // reach a local.
    static std::vector<int32_t> removed;
    removed.clear();
    cb.entryRemoved = [](CRaftConsensus*, void*, const RaftEntry&, int32_t index) {
        removed.push_back(index);
        return 0;
    };
    raft->SetCallbacks(cb, &probe);
    for (uint32_t i = 1; i <= 5; ++i) {
        ASSERT_EQ(Append(1, i, std::string(100, 'q')), RAFT_OK);
    }
    // Five entries of 100 bytes each.
    EXPECT_EQ(Log().DataBytes(), 500u);
    ASSERT_EQ(Log().DeleteFrom(4), RAFT_OK);
    // Removal runs newest first: index 5 is removed before index 4.
    EXPECT_EQ(removed, (std::vector<int32_t>{5, 4}));
    EXPECT_EQ(Log().CurrentIndex(), 3);
    EXPECT_EQ(Log().DataBytes(), 300u);
    EXPECT_EQ(Log().DeleteFrom(9), RAFT_OK);  // beyond the end: nothing
    EXPECT_EQ(Log().CurrentIndex(), 3);
    // An index below the first entry removes every entry and brings the byte count back to 0.
    ASSERT_EQ(Log().DeleteFrom(-3), RAFT_OK);
    EXPECT_EQ(Log().CurrentIndex(), 0);
    EXPECT_EQ(Log().DataBytes(), 0u);
}

TEST_F(RaftLogTest, CallbacksCanRefuseAppendAndStopRemoval) {
    RaftCallbacks cb = RaftProbe::Callbacks();
    cb.entryAppended = [](CRaftConsensus*, void*, const RaftEntry& e, int32_t) {
        // A non-zero return refuses the entry and becomes Append's own result.
        return e.id == 13 ? 99 : 0;
    };
    cb.entryRemoved = [](CRaftConsensus*, void*, const RaftEntry& e, int32_t) {
        return e.id == 12 ? 77 : 0;
    };
    raft->SetCallbacks(cb, &probe);
    ASSERT_EQ(Append(1, 11), RAFT_OK);
    ASSERT_EQ(Append(1, 12), RAFT_OK);
    EXPECT_EQ(Append(1, 13), 99);
    // The refused entry took no index.
    EXPECT_EQ(Log().CurrentIndex(), 2);
    ASSERT_EQ(Append(1, 14), RAFT_OK);
    // Entry 14 takes index 3, the index that entry 13 would have had.
    EXPECT_EQ(Log().Get(3)->id, 14u);
    EXPECT_EQ(Log().DeleteFrom(1), 77);  // 14 goes, 12 refuses
    // Removal stops at the refusing entry and leaves it and everything before it in place.
    EXPECT_EQ(Log().CurrentIndex(), 2);
}

TEST_F(RaftLogTest, BoundsAnswerOutOfMemory) {
    // Each entry carries 4 MiB of data.
    std::string big(4u << 20, 'b');
    int rc = RAFT_OK;
    int appended = 0;
    while ((rc = Append(1, appended, big)) == RAFT_OK) {
        appended++;
        // Stops an endless loop if no bound is ever reached.
        ASSERT_LE(appended, 16);
    }
    EXPECT_EQ(rc, RAFT_ERR_NOMEM);
    // Every entry that fits under kMaxDataBytes is kept, and the one that would pass the bound is
    // refused.
    EXPECT_EQ(appended, static_cast<int>(CRaftLog::kMaxDataBytes / big.size()));
    EXPECT_TRUE(probe.Traced("log bound reached"));
    // What was kept stays intact.
    EXPECT_EQ(Log().CurrentIndex(), appended);
    EXPECT_EQ(Log().Get(appended)->dataLen, big.size());

    ASSERT_EQ(Log().DeleteFrom(1), RAFT_OK);
    // Entries without data test the count bound on its own, with no byte limit involved.
    for (int32_t i = 0; i < CRaftLog::kMaxEntries; ++i) {
        RaftEntry e{1, static_cast<uint32_t>(i), RAFT_ENTRY_NORMAL, nullptr, 0};
        ASSERT_EQ(Log().Append(e), RAFT_OK);
    }
    RaftEntry one_more{1, 0, RAFT_ENTRY_NORMAL, nullptr, 0};
    // One entry past kMaxEntries is refused, and the last kept entry is still the one with id
    // kMaxEntries - 1.
    EXPECT_EQ(Log().Append(one_more), RAFT_ERR_NOMEM);
    EXPECT_EQ(Log().CurrentIndex(), CRaftLog::kMaxEntries);
    EXPECT_EQ(Log().Get(CRaftLog::kMaxEntries)->id,
              static_cast<uint32_t>(CRaftLog::kMaxEntries - 1));
}

}  // namespace
