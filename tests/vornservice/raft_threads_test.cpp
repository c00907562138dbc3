// The periodic step and the message handlers arrive on different threads;
// the object's own lock keeps them apart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "raft_test_support.h"

namespace {

TEST(RaftThreads, StepMembersAndMessagesFromTwoThreads) {
    std::unique_ptr<CRaftConsensus> raft(CRaftConsensus::Create());
    RaftCallbacks cb{};
    cb.sendRequestVote = [](CRaftConsensus*, void*, CRaftMember* m, const RaftRequestVote&) {
        return m->GetId() > 0 ? 0 : 1;
    };
    cb.sendAppendEntries = [](CRaftConsensus*, void*, CRaftMember* m, const RaftAppendEntries& r) {
        // Reads what the message points at while the other thread runs.
        uint32_t sum = 0;
        for (int32_t i = 0; i < r.entryCount; ++i) {
            sum += r.entries[i].term + r.entries[i].dataLen;
        }
        return m->GetId() > 0 && sum < UINT32_MAX ? 0 : 1;
    };
    raft->SetCallbacks(cb, nullptr);
    raft->AddMember(nullptr, 1, true);
    for (int32_t id = 2; id <= 4; ++id) {
        raft->AddMember(nullptr, id, false);
    }

    std::atomic<bool> stop{false};
    std::thread timer([&] {
        // Thread 0 of the service: the periodic step, and links that come and go.
        for (int i = 0; i < 3000; ++i) {
            raft->Periodic(300);
            int32_t id = 10 + i % 20;
            if (CRaftMember* m = raft->GetMember(id)) {
                raft->RemoveMember(m);
            } else {
                raft->AddMember(nullptr, id, false);
            }
            if (i % 50 == 0) {
                raft->StartElection();
            }
        }
        stop = true;
    });

    // The peer thread: votes, answers and entries from every member.
    int32_t term = 0;
    int32_t index = 0;
    while (!stop) {
        term++;
        for (int32_t id = 2; id <= 29; ++id) {
            CRaftMember* from = raft->GetMember(id);
            RaftRequestVoteResponse vr{};
            raft->RecvRequestVote(from, {term, id, index, term}, vr);
            raft->RecvRequestVoteResponse(from, {raft->GetCurrentTerm(), 1});
            OwnedAppendEntries ae;
            ae.term = raft->GetCurrentTerm();
            ae.prevLogIndex = raft->GetCurrentIndex();
            ae.prevLogTerm = raft->LastLogTerm();
            ae.leaderCommit = ae.prevLogIndex;
            ae.entries.push_back(MakeEntry(static_cast<uint32_t>(ae.term), 1, RAFT_ENTRY_NORMAL,
                                           std::string(64, 'e')));
            RaftAppendEntriesResponse ar{};
            raft->RecvAppendEntries(from, ae.View(), ar);
            raft->RecvAppendEntriesResponse(from, {ar.term, 1, raft->GetCurrentIndex(), 1});
            index = raft->GetCurrentIndex();
        }
    }
    timer.join();
    EXPECT_GT(term, 0);
    EXPECT_LE(raft->GetCommitIndex(), raft->GetCurrentIndex());
    EXPECT_LE(raft->GetLastAppliedIndex(), raft->GetCommitIndex());
}

}  // namespace
