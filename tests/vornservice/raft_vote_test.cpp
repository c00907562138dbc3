// Roles, terms, the vote and its persistence.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "raft_test_support.h"

namespace {

// One row of the request-vote table: the node's restored term, vote and log terms, the sender, and
// the persist results. It also holds the expected grant, term, vote and return code after the
// call.
struct VoteCase {
    const char* name;
    int32_t term;
    int32_t votedFor;
    std::vector<uint32_t> log;
    int32_t linkMember;  // member the request arrives from; 0: none, looked up by candidate id
    // When false, the self member is removed before the request arrives.
    bool withSelf;
    // The fields are, in order: term, candidateId, lastLogIndex and lastLogTerm.
    RaftRequestVote request;
    int persistVoteResult;
    int persistTermResult;
    // expected
    int32_t vote;
    int32_t term_after;
    int32_t votedFor_after;
    int rc;
};

// Prints the row name, so failure output and parameter names use it.
void PrintTo(const VoteCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestVoteTable : public ::testing::TestWithParam<VoteCase> {};

TEST_P(RequestVoteTable, Handles) {
    const VoteCase& c = GetParam();
    RaftProbe probe;
    // The node is member 1 with voting peers 2 and 3, and its log comes from the row's term list.
    auto raft = MakeRaft(probe, 1, {2, 3});
    FillLog(*raft, c.log);
    ASSERT_EQ(raft->RestoreState(c.term, c.votedFor), RAFT_OK);
    if (!c.withSelf) {
        raft->RemoveMember(raft->GetMyMember());
    }
    probe.persistVoteResult = c.persistVoteResult;
    probe.persistTermResult = c.persistTermResult;
    // Row value 0 sends no member, so the handler must find the candidate by its id.
    CRaftMember* from = c.linkMember ? raft->GetMember(c.linkMember) : nullptr;

    // Both fields start at -5 so the test shows the handler writes each of them.
    RaftRequestVoteResponse response{-5, -5};
    // Example: in CandidateLastTermOlder the node holds log terms {1,2} at term 2. The request
    // {3,3,5,1} has last log term 1 < 2, so the vote is refused, term 3 is still adopted, and
    // votedFor stays -1. In PersistTermFails, persistTerm returns 6, so term 3 is not adopted and
    // 6 is returned.
    int rc = raft->RecvRequestVote(from, c.request, response);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(response.voteGranted, c.vote);
    EXPECT_EQ(response.term, c.term_after);
    EXPECT_EQ(raft->GetCurrentTerm(), c.term_after);
    EXPECT_EQ(raft->GetVotedFor(), c.votedFor_after);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);
    // A granted vote must reach the store and restart the election timer.
    if (c.vote == 1) {
        EXPECT_EQ(probe.storedVote, c.request.candidateId);
        EXPECT_EQ(raft->GetElapsed(), 0);
    }
    const char* text = c.vote == 1 ? "replying: granted"
                                   : (c.vote == 0 ? "replying: not granted" : "replying: unknown");
    EXPECT_TRUE(probe.Traced(text));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, RequestVoteTable, ::testing::Values(
    VoteCase{"NewerTermGranted", 1, -1, {}, 2, true, {2, 2, 0, 0}, 0, 0, 1, 2, 2, 0},
    VoteCase{"SameTermNotYetVoted", 2, -1, {}, 2, true, {2, 2, 0, 0}, 0, 0, 1, 2, 2, 0},
    VoteCase{"LowerTermRefused", 3, -1, {}, 2, true, {2, 2, 0, 0}, 0, 0, 0, 3, -1, 0},
    VoteCase{"AlreadyVotedForAnother", 2, 3, {}, 2, true, {2, 2, 0, 0}, 0, 0, 0, 2, 3, 0},
    VoteCase{"RepeatRequestInSameTerm", 2, 2, {}, 2, true, {2, 2, 0, 0}, 0, 0, 0, 2, 2, 0},
    VoteCase{"HigherTermClearsOldVote", 2, 3, {}, 2, true, {3, 2, 0, 0}, 0, 0, 1, 3, 2, 0},
    VoteCase{"LookedUpByCandidateId", 2, -1, {}, 0, true, {2, 3, 0, 0}, 0, 0, 1, 2, 3, 0},
    VoteCase{"UnknownCandidate", 2, -1, {}, 0, true, {2, 9, 0, 0}, 0, 0, -1, 2, -1, 0},
    VoteCase{"CandidateIdNotTheLinkMember", 2, -1, {}, 3, true, {2, 2, 0, 0}, 0, 0, 0, 2, -1, 0},
    VoteCase{"CandidateLastTermOlder", 2, -1, {1, 2}, 3, true, {3, 3, 5, 1}, 0, 0, 0, 3, -1, 0},
    VoteCase{"CandidateLogShorter", 2, -1, {1, 2}, 3, true, {3, 3, 1, 2}, 0, 0, 0, 3, -1, 0},
    VoteCase{"CandidateLogEqual", 2, -1, {1, 2}, 3, true, {3, 3, 2, 2}, 0, 0, 1, 3, 3, 0},
    VoteCase{"CandidateLastTermNewer", 2, -1, {1, 2}, 3, true, {3, 3, 1, 3}, 0, 0, 1, 3, 3, 0},
    VoteCase{"NoSelfMember", 2, -1, {}, 2, false, {2, 2, 0, 0}, 0, 0, 0, 2, -1, 0},
    VoteCase{"PersistVoteFails", 3, -1, {}, 2, true, {3, 2, 0, 0}, 5, 0, 0, 3, -1, 5},
    VoteCase{"PersistTermFails", 2, -1, {}, 2, true, {3, 2, 0, 0}, 0, 6, 0, 2, -1, 6}),
    [](const ::testing::TestParamInfo<VoteCase>& info) { return info.param.name; });
// clang-format on

TEST(RaftElection, SingleNodeLeadsOnFirstStepInATermOfItsOwn) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 7, {});
    // The timeouts drawn in other tests lie in 1000–2000 ms, yet the lone node is expected to lead
    // after one 500 ms step.
    EXPECT_EQ(raft->Periodic(500), RAFT_OK);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);
    EXPECT_EQ(raft->GetCurrentTerm(), 1);
    EXPECT_EQ(raft->GetVotedFor(), 7);
    EXPECT_EQ(raft->GetCurrentLeader(), raft->GetMyMember());
    EXPECT_EQ(probe.storedTerm, 1);
    EXPECT_EQ(probe.storedVote, 7);
    EXPECT_TRUE(probe.Traced("becoming leader term:1"));
    EXPECT_TRUE(probe.votes.empty());
}

TEST(RaftElection, SoleVoterThatVotedForAnotherDoesNotLeadThatTerm) {
    // It voted for 2 in term 4; then 2 went away.  Leading in term 4 would
    // make two leaders of term 4.
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2});
    RaftRequestVoteResponse response{};
    // The node votes for 2 in term 4.
    ASSERT_EQ(raft->RecvRequestVote(raft->GetMember(2), {4, 2, 0, 0}, response), RAFT_OK);
    ASSERT_EQ(response.voteGranted, 1);
    raft->RemoveMember(raft->GetMember(2));
    raft->Periodic(500);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);
    // The node stands in term 5 rather than term 4, where its vote already went to 2.
    EXPECT_EQ(raft->GetCurrentTerm(), 5);
}

TEST(RaftElection, TwoNodesNeedBothVotes) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2});
    // Candidacy moves to term 1 and asks the only peer.
    ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_CANDIDATE);
    ASSERT_EQ(probe.votes.size(), 1u);
    EXPECT_EQ(probe.votes[0].to, 2);
    EXPECT_EQ(probe.votes[0].request.term, 1);
    EXPECT_EQ(probe.votes[0].request.candidateId, 1);

    CRaftMember* peer = raft->GetMember(2);
    // Refusals, stale terms and unknown senders elect nobody.
    EXPECT_EQ(raft->RecvRequestVoteResponse(peer, {1, 0}), RAFT_OK);
    // A grant carrying term 0 is stale against term 1 and does not count.
    EXPECT_EQ(raft->RecvRequestVoteResponse(peer, {0, 1}), RAFT_OK);
    EXPECT_EQ(raft->RecvRequestVoteResponse(nullptr, {1, 1}), RAFT_ERR_NOTHING);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_CANDIDATE);

    EXPECT_EQ(raft->RecvRequestVoteResponse(peer, {1, 1}), RAFT_OK);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);
    // With an empty log the peer's next index is 1, one past the last index 0.
    EXPECT_EQ(peer->GetNextIndex(), 1);
    // The new leader sends one append to the peer at once.
    ASSERT_EQ(probe.appends.size(), 1u);
    EXPECT_EQ(probe.appends[0].to, 2);
}

// Each write of the store takes time during which another node may stand
// too: a candidacy, and a vote granted in a newer term, are one write each.
TEST(RaftElection, CandidacyAndAVoteInANewerTermAreOneWriteEach) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2, 3});
    ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    // The candidacy stores term 1 and the self vote through the single persistTerm call.
    EXPECT_EQ(probe.termWrites, 1);
    EXPECT_EQ(probe.voteWrites, 0);
    EXPECT_EQ(probe.storedTerm, 1);
    EXPECT_EQ(probe.storedVote, 1);

    RaftRequestVoteResponse response{};
    raft->RecvRequestVote(raft->GetMember(2), {5, 2, 0, 0}, response);
    EXPECT_EQ(response.voteGranted, 1);
    // Term 5 and the vote for 2 go out in one persistTerm write, with no persistVote call.
    EXPECT_EQ(probe.termWrites, 2);
    EXPECT_EQ(probe.voteWrites, 0);
    EXPECT_EQ(probe.storedTerm, 5);
    EXPECT_EQ(probe.storedVote, 2);
    EXPECT_EQ(raft->GetElapsed(), 0);
    // A newer term whose vote is refused stores the term alone.
    raft->RecvRequestVote(raft->GetMember(3), {6, 3, 0, 0}, response);
    EXPECT_EQ(response.voteGranted, 1);
    // The node now holds an entry of term 6, while the candidate 2 below reports an empty log.
    FillLog(*raft, {6});
    raft->RecvRequestVote(raft->GetMember(2), {7, 2, 0, 0}, response);
    EXPECT_EQ(response.voteGranted, 0) << "its log is behind";
    EXPECT_EQ(probe.storedTerm, 7);
    // Term 7 is stored with no vote, since the vote was refused.
    EXPECT_EQ(probe.storedVote, -1);
}

TEST(RaftElection, VotesOfANewElectionStartFromScratch) {
    RaftProbe probe;
    // Five voters need 3 votes.
    auto raft = MakeRaft(probe, 1, {2, 3, 4, 5});
    ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    // Self plus member 2 gives 2 of 5.
    raft->RecvRequestVoteResponse(raft->GetMember(2), {1, 1});
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_CANDIDATE);  // 2 of 5
    ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);      // term 2: the vote of term 1 is gone
    raft->RecvRequestVoteResponse(raft->GetMember(3), {2, 1});
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_CANDIDATE);
    raft->RecvRequestVoteResponse(raft->GetMember(3), {2, 1});  // a duplicate counts once
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_CANDIDATE);
    raft->RecvRequestVoteResponse(raft->GetMember(4), {2, 1});
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);
}

TEST(RaftElection, HigherTermInAResponseMakesFollower) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2, 3});
    ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    EXPECT_EQ(raft->RecvRequestVoteResponse(raft->GetMember(2), {9, 0}), RAFT_OK);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);
    EXPECT_EQ(raft->GetCurrentTerm(), 9);
    EXPECT_EQ(raft->GetVotedFor(), -1);
    EXPECT_EQ(probe.storedTerm, 9);
}

// With a timeout in [1000, 2000) and 500 ms steps, the follower stands at step 2 for a timeout of
// 1000 and by step 4 for 1999, since elapsed then reaches 2000.
TEST(RaftElection, FollowerWithoutHeartbeatsStartsElectionAfterTwoToFourSteps) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        RaftProbe probe;
        auto raft = MakeRaft(probe, 1, {2, 3}, seed);
        int32_t timeout = raft->GetRandomizedElectionTimeout();
        ASSERT_GE(timeout, 1000);
        ASSERT_LT(timeout, 2000);
        int steps = 0;
        while (raft->GetRole() == RAFT_ROLE_FOLLOWER && steps < 10) {
            raft->Periodic(500);
            steps++;
        }
        EXPECT_GE(steps, 2);
        EXPECT_LE(steps, 4);
        EXPECT_EQ(raft->GetRole(), RAFT_ROLE_CANDIDATE);
        // One vote request goes to each of the two peers.
        EXPECT_EQ(probe.votes.size(), 2u);
    }
}

TEST(RaftElection, NodesDrawDifferentTimeoutsWithoutAGivenSeed) {
    std::set<int32_t> timeouts;
    for (int i = 0; i < 16; ++i) {
        std::unique_ptr<CRaftConsensus> raft(CRaftConsensus::Create());
        timeouts.insert(raft->GetRandomizedElectionTimeout());
    }
    // Unseeded objects must not all draw the same timeout.
    EXPECT_GT(timeouts.size(), 1u);
}

TEST(RaftElection, HeartbeatPeriodStaysWellBelowTheElectionTimeout) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2, 3});
    raft->SetRequestTimeout(1000);  // what the service asks for
    // The requested 1000 ms is capped at half the election timeout, and 0 is raised to 1.
    EXPECT_LE(raft->GetRequestTimeout(), CRaftConsensus::kElectionTimeout / 2);
    raft->SetRequestTimeout(0);
    EXPECT_EQ(raft->GetRequestTimeout(), 1);
    raft->SetRequestTimeout(1000);

    ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    raft->RecvRequestVoteResponse(raft->GetMember(2), {1, 1});
    ASSERT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);
    probe.appends.clear();
    // With a 500-ms step a heartbeat goes to every peer on every step.
    for (int step = 1; step <= 6; ++step) {
        raft->Periodic(500);
        // Each step adds one heartbeat for each of the two peers.
        EXPECT_EQ(probe.appends.size(), static_cast<size_t>(2 * step));
        // Member 2's answer keeps 2 of 3 heard, so check quorum keeps the node leading.
        raft->RecvAppendEntriesResponse(raft->GetMember(2), {1, 1, 0, 1});
    }
}

TEST(RaftElection, ElapsedTimeSaturatesAndNegativeStepsAreIgnored) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2});
    raft->RemoveMember(raft->GetMyMember());  // no self member: it never stands
    EXPECT_EQ(raft->Periodic(INT32_MAX), RAFT_OK);
    EXPECT_EQ(raft->Periodic(INT32_MAX), RAFT_OK);
    // The second step would pass INT32_MAX, so the elapsed time stays at INT32_MAX.
    EXPECT_EQ(raft->GetElapsed(), INT32_MAX);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);
    raft->BecomeFollower();
    raft->Periodic(-700);
    // After BecomeFollower a negative step leaves the elapsed time at 0, not below it.
    EXPECT_EQ(raft->GetElapsed(), 0);
}

TEST(RaftElection, ExhaustedTermIsAnErrorNotAnOverflow) {
    // The last usable term is kTermCeiling - 1. Both it and INT32_MAX count as exhausted.
    const int32_t last = CRaftConsensus::kTermCeiling - 1;
    for (int32_t stored : {last, INT32_MAX}) {
        RaftProbe probe;
        auto raft = MakeRaft(probe, 1, {2});
        ASSERT_EQ(raft->RestoreState(stored, -1), RAFT_OK);
        EXPECT_TRUE(raft->IsTermExhausted());
        EXPECT_EQ(raft->BecomeCandidate(), RAFT_ERR_INVALID);
        EXPECT_EQ(raft->GetCurrentTerm(), stored);
        EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);
        EXPECT_TRUE(probe.Traced("term exhausted"));
        // Stepped on, it says so once per election timeout, not on every step.
        probe.traces.clear();
        // The loop covers 200 × 50 = 10000 ms. With one trace per election timeout of 1000–2000
        // ms, that gives between 10000/2000 = 5 and 10000/1000 = 10 traces.
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(raft->Periodic(50), RAFT_OK);
        }
        int said = 0;
        for (auto& t : probe.traces) {
            said += t.find("term exhausted") != std::string::npos ? 1 : 0;
        }
        EXPECT_GE(said, 5);
        EXPECT_LE(said, 10);
        EXPECT_EQ(raft->GetCurrentTerm(), stored);
    }
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2});
    // One term below the last can still stand once, and that candidacy exhausts the term.
    ASSERT_EQ(raft->RestoreState(last - 1, -1), RAFT_OK);
    EXPECT_FALSE(raft->IsTermExhausted());
    EXPECT_EQ(raft->BecomeCandidate(), RAFT_OK);
    EXPECT_EQ(raft->GetCurrentTerm(), last);
    EXPECT_TRUE(raft->IsTermExhausted());
}

// A term from outside that would use up the term space, or that lies too far
// above ours, is refused whatever message carries it: nothing is adopted or
// stored, and a trace line says why.  One forged vote request of term
// 0x7FFFFFFF used to end elections for good.
TEST(RaftTerms, TermsBeyondTheMarginOrTooFarAheadAreRefusedInEveryMessage) {
    // The node is at term 40, reached from a restored 39.
    const int32_t ours = 40;
    struct Case {
        const char* name;
        int32_t term;
        bool refused;
    };
    const Case cases[] = {
        {"0x7FFFFFFF", INT32_MAX, true},
        {"first term beyond the margin", CRaftConsensus::kTermCeiling, true},
        {"more than the jump bound ahead", ours + CRaftConsensus::kMaxTermJump + 1, true},
        {"just within the jump bound", ours + CRaftConsensus::kMaxTermJump, false},
        {"next term", ours + 1, false},
    };
    enum Kind { kVote, kVoteResponse, kAppend, kAppendResponse };
    for (const Case& c : cases) {
        for (Kind kind : {kVote, kVoteResponse, kAppend, kAppendResponse}) {
            SCOPED_TRACE(std::string(c.name) + " in message kind " + std::to_string(kind));
            RaftProbe probe;
            auto raft = MakeRaft(probe, 1, {2, 3});
            ASSERT_EQ(raft->RestoreState(ours - 1, -1), RAFT_OK);
            CRaftMember* peer = raft->GetMember(2);
            if (kind == kVoteResponse || kind == kAppendResponse) {
                // In the three-member cluster, self plus member 2 is a majority, so the next vote
                // makes the node leader.
                ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);  // term 40
                if (kind == kAppendResponse) {
                    raft->RecvRequestVoteResponse(peer, {ours, 1});
                    ASSERT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);
                }
            } else {
                ASSERT_EQ(raft->SetCurrentTerm(ours), RAFT_OK);
            }
            ASSERT_EQ(probe.storedTerm, ours);
            int rc = RAFT_OK;
            switch (kind) {
                case kVote: {
                    RaftRequestVoteResponse response{};
                    rc = raft->RecvRequestVote(peer, {c.term, 2, 0, 0}, response);
                    EXPECT_EQ(response.voteGranted, c.refused ? 0 : 1);
                    // A refused message gets the node's unchanged term 40 in its reply.
                    EXPECT_EQ(response.term, c.refused ? ours : c.term);
                    break;
                }
                case kVoteResponse:
                    rc = raft->RecvRequestVoteResponse(peer, {c.term, 0});
                    break;
                case kAppend: {
                    RaftAppendEntriesResponse response{};
                    // The append has prevLogIndex 0 and no entries, so an accepted one always
                    // succeeds.
                    rc = raft->RecvAppendEntries(peer, {c.term, 0, 0, 0, 0, nullptr}, response);
                    EXPECT_EQ(response.success, c.refused ? 0 : 1);
                    EXPECT_EQ(response.term, c.refused ? ours : c.term);
                    break;
                }
                case kAppendResponse:
                    rc = raft->RecvAppendEntriesResponse(peer, {c.term, 0, 0, 1});
                    break;
            }
            if (c.refused) {
                EXPECT_EQ(rc, RAFT_ERR_INVALID);
                EXPECT_EQ(raft->GetCurrentTerm(), ours);
                EXPECT_EQ(probe.storedTerm, ours);
                EXPECT_TRUE(probe.Traced("refused"));
            } else {
                EXPECT_EQ(rc, RAFT_OK);
                EXPECT_EQ(raft->GetCurrentTerm(), c.term);
                EXPECT_EQ(probe.storedTerm, c.term);
                // An accepted higher term turns even a leader or candidate into a follower.
                EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);
            }
        }
    }
}

// A node with configured peers is one voter of that cluster: it leads only
// with a majority of it, linked or not, and does not stand for election while
// a majority cannot even be asked.
TEST(RaftQuorum, NodeWithConfiguredPeersNeverLeadsAlone) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {});
    // With two configured peers the quorum is 3, even though only the self member is linked.
    raft->ChangeConfiguredPeers(2);
    EXPECT_EQ(raft->QuorumSize(), 3);
    // 100 × 50 = 5000 ms passes any election timeout, yet no candidacy starts.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(raft->Periodic(50), RAFT_OK);
    }
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);
    EXPECT_EQ(raft->GetCurrentTerm(), 0) << "no term of its own without a majority";
    EXPECT_TRUE(probe.votes.empty());

    // One of the two peers linked: two of three can elect.
    raft->AddMember(nullptr, 2, false);
    int steps = 0;
    while (raft->GetRole() != RAFT_ROLE_CANDIDATE && steps++ < 100) {
        ASSERT_EQ(raft->Periodic(50), RAFT_OK);
    }
    ASSERT_EQ(raft->GetRole(), RAFT_ROLE_CANDIDATE);
    EXPECT_EQ(raft->GetCurrentTerm(), 1);
    raft->RecvRequestVoteResponse(raft->GetMember(2), {1, 1});
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);

    // Without configured peers (none given) the single node leads at once.
    RaftProbe alone;
    auto single = MakeRaft(alone, 7, {});
    single->Periodic(50);
    EXPECT_EQ(single->GetRole(), RAFT_ROLE_LEADER);
    // Once peers are configured, the lone leader no longer has a majority.
    single->ChangeConfiguredPeers(2);
    single->Periodic(50);
    EXPECT_EQ(single->GetRole(), RAFT_ROLE_FOLLOWER);
    EXPECT_TRUE(alone.Traced("check quorum"));
    // After this call the configured count reads 0, and the lone node leads again on its next
    // step.
    single->ChangeConfiguredPeers(-2);
    EXPECT_EQ(single->GetConfiguredPeers(), 0);
    single->Periodic(50);
    EXPECT_EQ(single->GetRole(), RAFT_ROLE_LEADER);
}

// A leader that has not heard from a majority within one election timeout
// steps down; a majority that keeps answering keeps it leading.
TEST(RaftQuorum, LeaderStepsDownWhenAMajorityFallsSilent) {
    RaftProbe probe;
    // Five voters need 3 heard, counting self.
    auto raft = MakeRaft(probe, 1, {2, 3, 4, 5});
    raft->SetRequestTimeout(1000);
    ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    raft->RecvRequestVoteResponse(raft->GetMember(2), {1, 1});
    raft->RecvRequestVoteResponse(raft->GetMember(3), {1, 1});
    ASSERT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);
    auto answer = [&](int32_t id) {
        raft->RecvAppendEntriesResponse(raft->GetMember(id), {1, 1, 0, 1});
    };
    // Members 2 and 3 answer every heartbeat: 3 of 5 heard.
    for (int ms = 0; ms < 10000; ms += 50) {
        ASSERT_EQ(raft->Periodic(50), RAFT_OK);
        // Members 2 and 3 answer every 500 ms.
        if (ms % 500 == 0) {
            answer(2);
            answer(3);
        }
    }
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_LEADER);
    // Only member 2 answers from now on: 2 of 5.
    int ms = 0;
    while (raft->GetRole() == RAFT_ROLE_LEADER && ms < 5000) {
        ASSERT_EQ(raft->Periodic(50), RAFT_OK);
        ms += 50;
        answer(2);
    }
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);
    // The node steps down between 500 ms and one election timeout after the last answer from 3.
    EXPECT_GE(ms, 500) << "the last answer of member 3 still counted for a while";
    EXPECT_LE(ms, CRaftConsensus::kElectionTimeout + 50);
    EXPECT_EQ(raft->GetCurrentLeader(), nullptr);
    EXPECT_TRUE(probe.Traced("check quorum: heard from 2 of 5"));
    EXPECT_EQ(raft->GetCurrentTerm(), 1) << "stepping down changes no term";
}

TEST(RaftElection, FailedTermPersistenceKeepsTheNodeAFollower) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2, 3});
    probe.persistTermResult = 3;
    // The failed persist code is returned unchanged. The term stays 0 and no vote request is sent.
    EXPECT_EQ(raft->BecomeCandidate(), 3);
    EXPECT_EQ(raft->GetCurrentTerm(), 0);
    EXPECT_EQ(raft->GetRole(), RAFT_ROLE_FOLLOWER);
    EXPECT_TRUE(probe.votes.empty());
    // A step past the timeout tries to stand again and returns the same persist failure.
    EXPECT_EQ(raft->Periodic(5000), 3);
    EXPECT_EQ(raft->SetCurrentTerm(4), 3);
    probe.persistTermResult = 0;
    EXPECT_EQ(raft->SetCurrentTerm(4), RAFT_OK);
    // A lower term returns RAFT_OK but leaves term 4 in place.
    EXPECT_EQ(raft->SetCurrentTerm(2), RAFT_OK);  // terms only grow
    EXPECT_EQ(raft->GetCurrentTerm(), 4);
}

TEST(RaftElection, RestartedNodeDoesNotVoteTwiceInOneTerm) {
    RaftProbe probe;  // its stored term and vote outlive the objects
    {
        auto raft = MakeRaft(probe, 1, {2, 3});
        RaftRequestVoteResponse response{};
        raft->RecvRequestVote(raft->GetMember(2), {5, 2, 0, 0}, response);
        ASSERT_EQ(response.voteGranted, 1);
    }
    ASSERT_EQ(probe.storedTerm, 5);
    ASSERT_EQ(probe.storedVote, 2);

    // Only the object is new, while the store carries term 5 with a vote for 2.
    auto restarted = MakeRaft(probe, 1, {2, 3}, 99);
    ASSERT_EQ(restarted->RestoreState(probe.storedTerm, probe.storedVote), RAFT_OK);
    RaftRequestVoteResponse response{};
    // Term 5 already has a vote for 2, so candidate 3 is refused.
    restarted->RecvRequestVote(restarted->GetMember(3), {5, 3, 0, 0}, response);
    EXPECT_EQ(response.voteGranted, 0);
    EXPECT_EQ(response.term, 5);
    EXPECT_EQ(restarted->GetVotedFor(), 2);
    // The next term is free again.
    restarted->RecvRequestVote(restarted->GetMember(3), {6, 3, 0, 0}, response);
    EXPECT_EQ(response.voteGranted, 1);

    // Without the stored state the same node would have voted again in term 5.
    RaftProbe amnesiac;
    auto fresh = MakeRaft(amnesiac, 1, {2, 3}, 99);
    fresh->RecvRequestVote(fresh->GetMember(3), {5, 3, 0, 0}, response);
    EXPECT_EQ(response.voteGranted, 1);
}

TEST(RaftElection, RestartedCandidateKeepsItsOwnVote) {
    RaftProbe probe;
    {
        auto raft = MakeRaft(probe, 1, {2, 3});
        ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    }
    ASSERT_EQ(probe.storedTerm, 1);
    ASSERT_EQ(probe.storedVote, 1);
    auto restarted = MakeRaft(probe, 1, {2, 3}, 5);
    ASSERT_EQ(restarted->RestoreState(probe.storedTerm, probe.storedVote), RAFT_OK);
    RaftRequestVoteResponse response{};
    // The stored self vote refuses member 2 in term 1.
    restarted->RecvRequestVote(restarted->GetMember(2), {1, 2, 0, 0}, response);
    EXPECT_EQ(response.voteGranted, 0);
    // Term 0 and a vote below -1 are refused by RestoreState.
    EXPECT_EQ(restarted->RestoreState(0, -1), RAFT_ERR_INVALID);
    EXPECT_EQ(restarted->RestoreState(3, -2), RAFT_ERR_INVALID);
}

TEST(RaftMembers, AddRemoveAndLookUp) {
    RaftProbe probe;
    auto raft = MakeRaft(probe, 1, {2, 3});
    EXPECT_EQ(raft->MemberCount(), 3);
    EXPECT_EQ(raft->VotingMemberCount(), 3);
    // Adding an id that is already present returns null.
    EXPECT_EQ(raft->AddMember(nullptr, 2, false), nullptr);  // already there and voting
    EXPECT_EQ(raft->GetMyMember()->GetId(), 1);
    EXPECT_EQ(raft->GetMember(3)->GetFlags(), RAFT_MEMBER_VOTING);

    // A zero step must not change the outcome of the candidacy below.
    raft->Periodic(0);
    ASSERT_EQ(raft->BecomeCandidate(), RAFT_OK);
    raft->RecvRequestVoteResponse(raft->GetMember(2), {1, 1});
    ASSERT_EQ(raft->GetCurrentLeader(), raft->GetMyMember());
    // Removing the self member leaves no pointer to it behind.
    raft->RemoveMember(raft->GetMyMember());
    EXPECT_EQ(raft->GetMyMember(), nullptr);
    EXPECT_EQ(raft->GetCurrentLeader(), nullptr);
    EXPECT_EQ(raft->MemberCount(), 2);

    // A message naming a member that is gone is handled as from no member.
    CRaftMember* gone = raft->GetMember(3);
    raft->RemoveMember(gone);
    // A member already removed is skipped, so the second call has no effect.
    raft->RemoveMember(gone);  // not in the set: nothing
    RaftRequestVoteResponse response{};
    raft->RecvRequestVote(gone, {9, 3, 0, 0}, response);
    // A sender that is no longer a member is treated like an unknown candidate, so the reply is
    // -1.
    EXPECT_EQ(response.voteGranted, -1);
    EXPECT_EQ(raft->RecvAppendEntriesResponse(gone, {9, 1, 0, 1}), RAFT_ERR_NOTHING);
}

}  // namespace
