// Append-entries on both sides: the follower's acceptance, the leader's
// replication, commit by majority, applying and configuration entries.
#include <gtest/gtest.h>

#include "raft_test_support.h"

namespace {

// One table row. The first block is the follower's starting state. `log` holds the term of each
// entry, with index 1 first. `commit` is the commit index reached before the tested message. The
// second block is the message that arrives from member 2. The rest is what the follower must
// return and where it must end up.
struct AppendCase {
    const char* name;
    std::vector<uint32_t> log;
    int32_t term;
    int32_t commit;
    bool candidate;
    int32_t msgTerm, prev, prevTerm, leaderCommit;
    std::vector<uint32_t> entryTerms;
    int32_t entryCount;  // -1: as many as entryTerms
    // expected
    int rc;
    // `term_after` is checked twice: against the term echoed in the response and against the
    // follower's own current term.
    int32_t success, currentIndex, firstIndex;
    std::vector<uint32_t> log_after;
    int32_t commit_after, term_after, role_after;
};

// GoogleTest calls this overload to print a parameter in failure output, so a failing row shows
// only its name instead of a byte dump of the struct.
void PrintTo(const AppendCase& c, std::ostream* os) {
    *os << c.name;
}

class AppendEntriesTable : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendEntriesTable, Handles) {
    const AppendCase& c = GetParam();
    RaftProbe probe;
    // Node 1 is the follower under test. Member 2 plays the leader and sends every message.
    auto raft = MakeRaft(probe, 1, {2, 3});
    FillLog(*raft, c.log);
    CRaftMember* leader = raft->GetMember(2);
    // A candidate starts one term below the row's term. The role assertion below then requires the
    // candidacy to have put it in candidate state before the message arrives, and
    // CandidateOfSameTermFollows expects it to end at term 2 as a follower.
    if (c.candidate) {
        ASSERT_EQ(raft->RestoreState(c.term - 1, -1), RAFT_OK);
        ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    } else {
        ASSERT_EQ(raft->RestoreState(c.term, -1), RAFT_OK);
    }
    // To reach a nonzero commit index, a heartbeat is sent first. It carries prev index = commit,
    // prev term read from the log, leaderCommit = commit and no entries. Example: log {1,1,2},
    // commit 1 gives prev 1, prevTerm log[0] = 1, and the commit index becomes 1.
    if (c.commit > 0) {
        RaftAppendEntries beat{c.term,   c.commit, static_cast<int32_t>(c.log[c.commit - 1]),
                               c.commit, 0,        nullptr};
        RaftAppendEntriesResponse r{};
        ASSERT_EQ(raft->RecvAppendEntries(leader, beat, r), RAFT_OK);
        ASSERT_EQ(raft->GetCommitIndex(), c.commit);
    }
    ASSERT_EQ(raft->GetRole(), c.candidate ? RAFT_ROLE_CANDIDATE : RAFT_ROLE_FOLLOWER);

    OwnedAppendEntries message;
    message.term = c.msgTerm;
    message.prevLogIndex = c.prev;
    message.prevLogTerm = c.prevTerm;
    message.leaderCommit = c.leaderCommit;
    // Entry ids 500, 501, … keep every carried entry distinct from the ones FillLog wrote.
    for (size_t i = 0; i < c.entryTerms.size(); ++i) {
        message.entries.push_back(MakeEntry(c.entryTerms[i], static_cast<uint32_t>(500 + i)));
    }
    RaftAppendEntries view = message.View();
    // Any value other than -1 replaces the count that View() derived from the entries, so a row
    // can claim a count that disagrees with the entries it carries. NegativeEntryCount sends -5
    // with no entries.
    if (c.entryCount >= 0 || c.entryCount < -1) {
        view.entryCount = c.entryCount;
    }
    // Each field is prefilled with -9, so any field the receiver leaves unwritten shows up as a
    // mismatch.
    RaftAppendEntriesResponse response{-9, -9, -9, -9};
    EXPECT_EQ(raft->RecvAppendEntries(leader, view, response), c.rc);
    // In every row firstIndex is prev + 1, even for invalid input (NegativePreviousIndex: -3 gives
    // -2). On success, currentIndex is prev plus the entries carried, not the log's length:
    // KnownEntriesAreSkipped has 3 entries, prev 0 and 2 carried, and expects 2.
    EXPECT_EQ(response.success, c.success);
    EXPECT_EQ(response.currentIndex, c.currentIndex);
    EXPECT_EQ(response.firstIndex, c.firstIndex);
    EXPECT_EQ(response.term, c.term_after);
    // A term mismatch at prev above the commit index drops the follower's entry there.
    // PreviousTermDiffersAboveCommit turns {1,1,2} into {1,1}. When the mismatching entry is
    // already committed, the log stays as it is and RAFT_ERR_STOP comes back.
    EXPECT_EQ(LogTerms(*raft), c.log_after);
    // Commit is capped by what the message vouches for. In StaleTailIsNotCommitted, leaderCommit
    // is 4 but prev is 2 with no entries, so the commit index stops at 2 even though the log holds
    // 4.
    EXPECT_EQ(raft->GetCommitIndex(), c.commit_after);
    EXPECT_LE(raft->GetCommitIndex(), raft->GetCurrentIndex());
    EXPECT_EQ(raft->GetCurrentTerm(), c.term_after);
    EXPECT_EQ(raft->GetRole(), c.role_after);
    // Only an accepted message makes the follower record the sender as leader and reset its
    // election clock.
    if (c.success == 1) {
        EXPECT_EQ(raft->GetCurrentLeader(), leader);
        EXPECT_EQ(raft->GetElapsed(), 0);
    }
}

// Short name for the role column of the table.
constexpr int32_t F = RAFT_ROLE_FOLLOWER;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, AppendEntriesTable, ::testing::Values(
    AppendCase{"HeartbeatToEmptyLog", {}, 1, 0, false, 1, 0, 0, 0, {}, -1,
               0, 1, 0, 1, {}, 0, 1, F},
    AppendCase{"HeartbeatToEmptyLogDoesNotCommitBeyondIt", {}, 1, 0, false, 1, 0, 0, 5, {}, -1,
               0, 1, 0, 1, {}, 0, 1, F},
    AppendCase{"OlderTermRefused", {1, 1}, 3, 0, false, 2, 2, 1, 2, {}, -1,
               0, 0, 2, 3, {1, 1}, 0, 3, F},
    AppendCase{"NoEntryAtPrevious", {1}, 1, 0, false, 1, 3, 1, 0, {1}, -1,
               0, 0, 1, 4, {1}, 0, 1, F},
    AppendCase{"PreviousTermDiffersAboveCommit", {1, 1, 2}, 3, 1, false, 3, 3, 3, 1, {3}, -1,
               0, 0, 2, 4, {1, 1}, 1, 3, F},
    AppendCase{"PreviousTermDiffersAtCommit", {1, 2}, 3, 2, false, 3, 2, 3, 2, {}, -1,
               RAFT_ERR_STOP, 0, 2, 3, {1, 2}, 2, 3, F},
    AppendCase{"AppendsNewEntries", {1}, 1, 0, false, 1, 1, 1, 1, {1, 1}, -1,
               0, 1, 3, 2, {1, 1, 1}, 1, 1, F},
    AppendCase{"ReplacesConflictingTailAboveCommit", {1, 1, 1}, 2, 1, false, 2, 1, 1, 1, {2, 2}, -1,
               0, 1, 3, 2, {1, 2, 2}, 1, 2, F},
    AppendCase{"ConflictWithCommittedEntry", {1, 1}, 2, 2, false, 2, 1, 1, 2, {2}, -1,
               RAFT_ERR_STOP, 0, 2, 2, {1, 1}, 2, 2, F},
    AppendCase{"KnownEntriesAreSkipped", {1, 1, 1}, 1, 0, false, 1, 0, 0, 0, {1, 1}, -1,
               0, 1, 2, 1, {1, 1, 1}, 0, 1, F},
    AppendCase{"StaleTailIsNotCommitted", {1, 1, 1, 1}, 2, 0, false, 2, 2, 1, 4, {}, -1,
               0, 1, 2, 3, {1, 1, 1, 1}, 2, 2, F},
    AppendCase{"CommitStopsAtTheLastEntryCarried", {}, 1, 0, false, 1, 0, 0, 10, {1, 1}, -1,
               0, 1, 2, 1, {1, 1}, 2, 1, F},
    AppendCase{"CandidateOfSameTermFollows", {}, 2, 0, true, 2, 0, 0, 0, {}, -1,
               0, 1, 0, 1, {}, 0, 2, F},
    AppendCase{"HigherTermIsTaken", {1}, 1, 0, false, 4, 1, 1, 0, {}, -1,
               0, 1, 1, 2, {1}, 0, 4, F},
    AppendCase{"NegativeEntryCount", {1}, 1, 0, false, 1, 1, 1, 1, {}, -5,
               RAFT_ERR_INVALID, 0, 1, 2, {1}, 0, 1, F},
    AppendCase{"NegativePreviousIndex", {1}, 1, 0, false, 1, -3, 1, 1, {}, -1,
               RAFT_ERR_INVALID, 0, 1, -2, {1}, 0, 1, F},
    AppendCase{"IndexRangeOverflow", {1}, 1, 0, false, 1, INT32_MAX - 1, 1, 1, {1, 1}, -1,
               RAFT_ERR_INVALID, 0, 1, INT32_MAX, {1}, 0, 1, F}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return info.param.name; });
// clang-format on

TEST(RaftAppendEntries, MissingEntryArrayIsMalformed) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2});
    RaftAppendEntriesResponse response{};
    // The message claims three entries but passes a null array. It must be refused with success
    // left at 0.
    RaftAppendEntries message{1, 0, 0, 0, 3, nullptr};
    EXPECT_EQ(raft->RecvAppendEntries(raft->GetMember(2), message, response), RAFT_ERR_INVALID);
    EXPECT_EQ(response.success, 0);
    // This entry has a null data pointer yet claims four bytes of data. It is refused, and the log
    // stays empty.
    RaftEntry bad{1, 1, RAFT_ENTRY_NORMAL, nullptr, 4};
    message = {1, 0, 0, 0, 1, &bad};
    EXPECT_EQ(raft->RecvAppendEntries(raft->GetMember(2), message, response), RAFT_ERR_INVALID);
    EXPECT_EQ(raft->GetCurrentIndex(), 0);
}

// A leader (id 1) with followers 2 and 3 whose messages the test carries by hand.
class Replication : public ::testing::Test {
protected:
    // Three independent nodes, each with its own probe. Before every test, node 1 stands for
    // election. Its vote requests are carried by hand, and it must end as leader.
    void SetUp() override {
        leader = MakeRaft(lp, 1, {2, 3}, 11);
        f2 = MakeRaft(p2, 2, {1, 3}, 12);
        f3 = MakeRaft(p3, 3, {1, 2}, 13);
        ASSERT_EQ(leader->BecomeCandidate(), RAFT_OK);
        DeliverVotes();
        ASSERT_EQ(leader->GetRole(), RAFT_ROLE_LEADER);
    }

    // Any id other than 2 maps to follower 3.
    CRaftConsensus* Follower(int32_t id) { return id == 2 ? f2.get() : f3.get(); }

    // The queued requests are copied out and the queue cleared before delivery, so the loop walks
    // a fixed list. Each follower's answer is handed to the leader as coming from member v.to.
    void DeliverVotes() {
        auto votes = lp.votes;
        lp.votes.clear();
        for (auto& v : votes) {
            CRaftConsensus* f = Follower(v.to);
            RaftRequestVoteResponse r{};
            f->RecvRequestVote(f->GetMember(1), v.request, r);
            leader->RecvRequestVoteResponse(leader->GetMember(v.to), r);
        }
    }

    // Carries every queued append-entries message and its answer; only to
    // the followers in `to` (the others lose theirs).
    void Deliver(std::vector<int32_t> to = {2, 3}) {
        // An answer can make the leader queue more messages, for example a retry after a refusal.
        // So delivery repeats in rounds, capped at 20 to stay finite. Messages addressed outside
        // `to` are discarded, not kept for later.
        for (int round = 0; round < 20 && !lp.appends.empty(); ++round) {
            // The moved-from vector is only valid-but-unspecified, so clear() puts it in a known
            // empty state to collect what the answers trigger.
            auto appends = std::move(lp.appends);
            lp.appends.clear();
            for (auto& a : appends) {
                if (std::find(to.begin(), to.end(), a.to) == to.end()) {
                    continue;
                }
                CRaftConsensus* f = Follower(a.to);
                RaftAppendEntriesResponse r{};
                // Each follower sees the sender as its member 1.
                f->RecvAppendEntries(f->GetMember(1), a.message.View(), r);
                EXPECT_LE(f->GetCommitIndex(), f->GetCurrentIndex());
                leader->RecvAppendEntriesResponse(leader->GetMember(a.to), r);
            }
        }
    }

    // Writes straight into the leader's log at its current term with payload "payload-<id>".
    // Nothing is sent until SendAppendEntriesToAll or Periodic.
    void LeaderAppends(uint32_t id) {
        OwnedEntry e = MakeEntry(static_cast<uint32_t>(leader->GetCurrentTerm()), id,
                                 RAFT_ENTRY_NORMAL, "payload-" + std::to_string(id));
        ASSERT_EQ(leader->GetLog().Append(e.View()), RAFT_OK);
    }

    RaftProbe lp, p2, p3;
    std::unique_ptr<CRaftConsensus> leader, f2, f3;
};

TEST_F(Replication, EmptyLeaderSendsEmptyHeartbeats) {
    // Drops whatever the leader queued on winning the election, so only the heartbeats sent next
    // are inspected.
    Deliver({});
    leader->SendAppendEntriesToAll();
    ASSERT_EQ(lp.appends.size(), 2u);
    for (auto& a : lp.appends) {
        EXPECT_EQ(a.message.term, 1);
        EXPECT_EQ(a.message.prevLogIndex, 0);
        EXPECT_EQ(a.message.prevLogTerm, 0);
        EXPECT_EQ(a.message.leaderCommit, 0);
        EXPECT_TRUE(a.message.entries.empty());
    }
    Deliver();
    EXPECT_EQ(f2->GetCurrentLeader(), f2->GetMember(1));
    EXPECT_EQ(f2->GetCommitIndex(), 0);
}

TEST_F(Replication, MajorityCommitsAndEveryNodeAppliesInOrder) {
    // Followers first learn who leads from the queued heartbeats.
    Deliver();
    for (uint32_t id = 1; id <= 3; ++id) {
        LeaderAppends(id);
    }
    // Only follower 2 answers: 2 of 3 is a majority.
    leader->SendAppendEntriesToAll();
    // Follower 3's copies are lost. The leader plus follower 2 still make 2 of 3.
    Deliver({2});
    EXPECT_EQ(leader->GetCommitIndex(), 3);
    EXPECT_EQ(leader->GetMember(2)->GetMatchIndex(), 3);
    EXPECT_EQ(leader->GetMember(3)->GetMatchIndex(), 0);
    EXPECT_EQ(f2->GetCommitIndex(), 0);  // learns it with the next message

    EXPECT_EQ(leader->Periodic(500), RAFT_OK);  // applies and sends the heartbeat
    Deliver();
    // Follower 3 missed the first batch and catches up to index 3 within the delivery rounds.
    EXPECT_EQ(f3->GetCurrentIndex(), 3);
    EXPECT_EQ(f2->GetCommitIndex(), 3);
    EXPECT_EQ(f3->GetCommitIndex(), 3);
    // Followers apply committed entries on their own periodic step.
    f2->Periodic(100);
    f3->Periodic(100);
    // Pairs of (index, entry id). The ids equal the indices because LeaderAppends was called with
    // 1, 2, 3.
    std::vector<std::pair<int32_t, uint32_t>> expected = {{1, 1}, {2, 2}, {3, 3}};
    EXPECT_EQ(lp.applied, expected);
    EXPECT_EQ(p2.applied, expected);
    EXPECT_EQ(p3.applied, expected);
    const RaftEntry* e = f3->GetLog().Get(2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->data), e->dataLen), "payload-2");
}

TEST_F(Replication, OnlyEntriesOfTheCurrentTermAreCommittedByCounting) {
    // An entry of an earlier term, already on a majority, is not committed by
    // counting until an entry of the leader's own term follows it.
    OwnedEntry old = MakeEntry(0, 42);
    // An entry of term 0 sits below the leader's term 1.
    ASSERT_EQ(leader->GetLog().Append(old.View()), RAFT_OK);
    leader->SendAppendEntriesToAll();
    Deliver();
    EXPECT_EQ(leader->GetMember(2)->GetMatchIndex(), 1);
    // Follower 2 holds the entry, so a majority has it, yet the commit index stays 0.
    EXPECT_EQ(leader->GetCommitIndex(), 0);
    LeaderAppends(43);
    leader->SendAppendEntriesToAll();
    Deliver();
    // Once the term-1 entry at index 2 reaches a majority, committing index 2 also covers the old
    // entry at 1.
    EXPECT_EQ(leader->GetCommitIndex(), 2);
}

TEST_F(Replication, LaggingFollowerIsWalkedBack) {
    for (uint32_t id = 1; id <= 4; ++id) {
        LeaderAppends(id);
    }
    leader->SendAppendEntriesToAll();
    // Entries 1–4, all of term 1, reach follower 2 only.
    Deliver({2});
    // A new leader term: follower 3 missed everything.
    ASSERT_EQ(leader->BecomeCandidate(), RAFT_OK);
    DeliverVotes();
    ASSERT_EQ(leader->GetRole(), RAFT_ROLE_LEADER);
    // A new leader starts follower 3 at next index 5, one past its own last entry, although
    // follower 3 holds nothing.
    EXPECT_EQ(leader->GetMember(3)->GetNextIndex(), 5);
    // The leader's 20-round cap must be enough to step follower 3's next index back and refill its
    // whole log.
    Deliver();
    // The terms are 1 because the entries were created in term 1, before the second election.
    EXPECT_EQ(LogTerms(*f3), (std::vector<uint32_t>{1, 1, 1, 1}));
    EXPECT_EQ(leader->GetMember(3)->GetMatchIndex(), 4);
}

TEST_F(Replication, ResponsesAreCheckedBeforeUse) {
    LeaderAppends(1);
    LeaderAppends(2);
    leader->BecomeLeader();  // next index 3, match index 0 for both followers
    CRaftMember* m2 = leader->GetMember(2);
    int32_t term = leader->GetCurrentTerm();
    // Discards the heartbeats BecomeLeader queued, so the emptiness check below sees only what the
    // answers cause.
    lp.appends.clear();
    // In these brace lists, the second value is the success flag and the third is the follower's
    // current index. A success reporting 2 sets match 2 and next 3.
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m2, {term, 1, 2, 1}), RAFT_OK);
    EXPECT_EQ(m2->GetMatchIndex(), 2);
    EXPECT_EQ(m2->GetNextIndex(), 3);
    // The same answer twice changes nothing.
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m2, {term, 1, 2, 1}), RAFT_OK);
    EXPECT_EQ(m2->GetMatchIndex(), 2);
    EXPECT_TRUE(lp.appends.empty());
    // More entries than the leader has, or a negative index: refused.
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m2, {term, 1, 9, 1}), RAFT_ERR_INVALID);
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m2, {term, 1, -4, 1}), RAFT_ERR_INVALID);
    EXPECT_EQ(m2->GetMatchIndex(), 2);
    // A failure with an absurd index does not wrap the next index.
    CRaftMember* m3 = leader->GetMember(3);
    // After a refusal, next index moves 3 → 2 → 1, one step at a time and never below 1. This
    // holds whether the reported index is INT32_MAX or INT32_MIN.
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m3, {term, 0, INT32_MAX, 1}), RAFT_OK);
    EXPECT_EQ(m3->GetNextIndex(), 2);
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m3, {term, 0, INT32_MIN, 1}), RAFT_OK);
    EXPECT_EQ(m3->GetNextIndex(), 1);
    // Stale terms are ignored; a newer one deposes the leader.
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m3, {term - 1, 1, 2, 1}), RAFT_OK);
    EXPECT_EQ(m3->GetMatchIndex(), 0);
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m3, {term + 3, 0, 0, 1}), RAFT_OK);
    EXPECT_EQ(leader->GetRole(), RAFT_ROLE_FOLLOWER);
    EXPECT_EQ(leader->GetCurrentTerm(), term + 3);
    // Once a follower, the node refuses further answers with RAFT_ERR_NOT_LEADER.
    EXPECT_EQ(leader->RecvAppendEntriesResponse(m3, {term + 3, 1, 0, 1}), RAFT_ERR_NOT_LEADER);
}

TEST_F(Replication, OneFailingSendDoesNotStarveTheOthers) {
    RaftCallbacks cb = RaftProbe::Callbacks();
    // The send for member 2 returns 10001, and every other send returns 0.
    cb.sendAppendEntries = [](CRaftConsensus*, void* ud, CRaftMember* m,
                              const RaftAppendEntries& r) {
        RaftProbe::Of(ud)->appends.push_back({m->GetId(), OwnedAppendEntries::From(r)});
        return m->GetId() == 2 ? 10001 : 0;
    };
    leader->SetCallbacks(cb, &lp);
    lp.appends.clear();
    // The error code from member 2 is returned, yet member 3's message still goes out after it.
    EXPECT_EQ(leader->SendAppendEntriesToAll(), 10001);
    ASSERT_EQ(lp.appends.size(), 2u);
    EXPECT_EQ(lp.appends[1].to, 3);
}

TEST(RaftApply, ApplyStopsOnRequestAndResumes) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2});
    RaftCallbacks cb = RaftProbe::Callbacks();
    // The callback returns RAFT_ERR_STOP for id 1001, the second of the three entries.
    cb.applyEntry = [](CRaftConsensus*, void* ud, const RaftEntry& e, int32_t index) {
        RaftProbe::Of(ud)->applied.push_back({index, e.id});
        return e.id == 1001 ? RAFT_ERR_STOP : 0;
    };
    raft->SetCallbacks(cb, &probe);
    OwnedAppendEntries m;
    m.term = 1;
    m.leaderCommit = 3;
    for (uint32_t i = 0; i < 3; ++i) {
        m.entries.push_back(MakeEntry(1, 1000 + i));
    }
    RaftAppendEntriesResponse r{};
    ASSERT_EQ(raft->RecvAppendEntries(raft->GetMember(2), m.View(), r), RAFT_OK);
    EXPECT_EQ(raft->GetCommitIndex(), 3);
    // Applying halts on the stop code. The entry that returned it still counts as applied, so the
    // last applied index is 2.
    EXPECT_EQ(raft->Periodic(0), RAFT_ERR_STOP);
    EXPECT_EQ(raft->GetLastAppliedIndex(), 2);
    // Resuming applies only index 3. Three callbacks in total show entry 2 is not applied again.
    EXPECT_EQ(raft->ApplyAll(), RAFT_OK);
    EXPECT_EQ(raft->GetLastAppliedIndex(), 3);
    EXPECT_EQ(probe.applied.size(), 3u);
    EXPECT_TRUE(probe.Traced("applying log: 2, id: 1002 size: 1"));
}

TEST(RaftConfiguration, EntriesChangeTheMemberSet) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2}, 1, /*withConfig=*/true);
    CRaftMember* leader = raft->GetMember(2);
    // A configuration entry names its member as a one-byte payload. The entry id is always 0.
    auto entry = [](uint32_t term, int32_t type, int32_t member) {
        return MakeEntry(term, 0, type, std::string(1, static_cast<char>(member)));
    };
    OwnedAppendEntries m;
    m.term = 1;
    m.entries = {entry(1, RAFT_ENTRY_ADD_VOTING, 9), entry(1, RAFT_ENTRY_ADD_NONVOTING, 8),
                 entry(1, RAFT_ENTRY_REMOVE, 2)};
    RaftAppendEntriesResponse r{};
    // The three entries take effect on receipt, before any commit. Member 9 votes, member 8 does
    // not, and the removed member 2 stays present but inactive.
    ASSERT_EQ(raft->RecvAppendEntries(leader, m.View(), r), RAFT_OK);
    ASSERT_NE(raft->GetMember(9), nullptr);
    EXPECT_TRUE(raft->GetMember(9)->IsVoting());
    EXPECT_EQ(raft->GetVotingChangeIndex(), 0);
    ASSERT_NE(raft->GetMember(8), nullptr);
    EXPECT_FALSE(raft->GetMember(8)->IsVoting());
    EXPECT_FALSE(leader->IsActive());
    EXPECT_EQ(raft->VotingMemberCount(), 2);  // 1 and 9

    // A new leader replaces the last two: their changes are undone.
    m.term = 2;
    // prev 1 keeps only the first entry. Entries 2 and 3 are replaced by a demotion of 9, so
    // member 8 disappears and member 2 becomes active again.
    m.prevLogIndex = 1;
    m.prevLogTerm = 1;
    m.leaderCommit = 1;
    m.entries = {entry(2, RAFT_ENTRY_DEMOTE, 9)};
    ASSERT_EQ(raft->RecvAppendEntries(leader, m.View(), r), RAFT_OK);
    EXPECT_EQ(raft->GetMember(8), nullptr);
    EXPECT_TRUE(leader->IsActive());
    EXPECT_FALSE(raft->GetMember(9)->IsVoting());

    raft->Periodic(0);  // applies entry 1
    // Applying the committed ADD_VOTING entry sets the committed-voting flag on member 9.
    EXPECT_EQ(raft->GetMember(9)->GetFlags() & RAFT_MEMBER_VOTING_COMMITTED,
              RAFT_MEMBER_VOTING_COMMITTED);
    m.term = 2;
    m.prevLogIndex = 2;
    m.prevLogTerm = 2;
    // leaderCommit 3 covers the new REMOVE at index 3. Once applied, member 9 is gone.
    m.leaderCommit = 3;
    m.entries = {entry(2, RAFT_ENTRY_REMOVE, 9)};
    ASSERT_EQ(raft->RecvAppendEntries(leader, m.View(), r), RAFT_OK);
    raft->Periodic(0);
    EXPECT_EQ(raft->GetMember(9), nullptr);
    EXPECT_EQ(raft->GetLastAppliedIndex(), 3);
}

}  // namespace
