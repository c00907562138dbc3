// Clusters of consensus objects over a simulated network that delays, drops,
// duplicates and partitions messages, with stepped time, seeded randomness
// and node restarts that keep only the persisted term and vote.  After every
// event the safety properties are checked: at most one leader per term, terms
// that only grow, commit never beyond the log, the persisted term and vote in
// step with the object's, and one history of applied entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <sstream>

#include "raft_test_support.h"

namespace {

// Defaults for one simulated run. ConfigForSeed and the individual tests override fields.
struct SimConfig {
    int nodes = 3;
    int tickMs = 100;  // each node's periodic step
    // Each message gets its own delay, drawn uniformly from this range. Since the minimum is at
    // least 1, a reply is always due strictly after the message that caused it.
    int minDelayMs = 1;
    int maxDelayMs = 50;
    // Per-message probabilities, checked in Send. Heal sets both to 0.
    double dropRate = 0.0;
    double dupRate = 0.0;
    bool partitions = false;
    bool restarts = false;
    // When set, each 100-ms event has a 30% chance to append one entry at the current leader.
    bool clientAppends = true;
    // A channel carries at most this many entries per message (0: all), as a
    // frame size limit makes it cut a long batch.
    int maxEntriesPerMessage = 0;
    // Passed to every node through SetRequestTimeout.
    int32_t requestTimeout = 1000;
    // Length of the chaotic phase. The calm phase that Run adds afterwards lasts healMs.
    int64_t chaosMs = 60000;
    int64_t healMs = 20000;
};

// One-line summary of seed and settings, used in SCOPED_TRACE so a failing run can be reproduced.
std::string Describe(uint64_t seed, const SimConfig& c) {
    std::ostringstream os;
    os << "seed " << seed << ": " << c.nodes << " nodes, tick " << c.tickMs << " ms, delay "
       << c.minDelayMs << "-" << c.maxDelayMs << " ms, drop " << c.dropRate << ", dup " << c.dupRate
       << ", batch " << c.maxEntriesPerMessage << (c.partitions ? ", partitions" : "")
       << (c.restarts ? ", restarts" : "");
    return os.str();
}

// Discrete-event simulation. Messages wait in a queue ordered by due time, each node ticks on its
// own timer, and chaos events fire every 100 ms. The state of each node is checked after every
// tick and every delivery.
class Sim {
public:
    // Ids are 101 + index. Each node's first tick falls at a random phase in [1, tickMs]. All Node
    // objects must exist before Start, because Start registers every peer.
    Sim(uint64_t seed, const SimConfig& config) : m_config(config), m_rng(seed) {
        for (int i = 0; i < config.nodes; ++i) {
            auto node = std::make_unique<Node>();
            node->sim = this;
            node->idx = i;
            node->id = 101 + i;
            node->nextTick = Uniform(1, config.tickMs);
            m_nodes.push_back(std::move(node));
        }
        m_group.assign(config.nodes, 0);
        for (int i = 0; i < config.nodes; ++i) {
            Start(i);
        }
    }

    // Runs the chaotic phase, then a calm one, checking after every event.
    void Run() {
        RunUntil(m_config.chaosMs, true);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        // Heal rejoins the partitions, turns off loss and duplication, and restarts downed nodes
        // before the calm phase.
        Heal();
        RunUntil(m_now + m_config.healMs, false);
    }

    void Heal() {
        m_group.assign(m_config.nodes, 0);
        m_config.dropRate = 0;
        m_config.dupRate = 0;
        for (auto& n : m_nodes) {
            if (!n->raft) {
                Start(n->idx);
            }
        }
    }

    // Time jumps to the earliest of: end, the next event, any node's tick, or the head of the
    // queue. At that instant, due messages are delivered first, then ticks, then events. Example:
    // at start m_now and m_nextEvent are 0, so the first events fire at time 0 and the next ones
    // at 100.
    void RunUntil(int64_t end, bool chaos) {
        m_chaos = chaos;
        while (m_now < end && !::testing::Test::HasFatalFailure()) {
            int64_t next = std::min(end, m_nextEvent);
            for (auto& n : m_nodes) {
                next = std::min(next, n->nextTick);
            }
            if (!m_queue.empty()) {
                next = std::min(next, m_queue.begin()->first.first);
            }
            m_now = next;
            while (!m_queue.empty() && m_queue.begin()->first.first <= m_now) {
                Msg msg = std::move(m_queue.begin()->second);
                m_queue.erase(m_queue.begin());
                Deliver(msg);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
            for (auto& n : m_nodes) {
                if (n->nextTick <= m_now) {
                    // A downed node's tick time still advances, so it keeps its phase after a
                    // restart.
                    n->nextTick += m_config.tickMs;
                    if (n->raft) {
                        int rc = n->raft->Periodic(m_config.tickMs);
                        ASSERT_EQ(rc, RAFT_OK) << "node " << n->id << " at " << m_now;
                        Check(*n);
                    }
                }
            }
            if (m_now >= m_nextEvent) {
                m_nextEvent = m_now + 100;
                Events(chaos);
            }
        }
    }

    // The leader of the highest term among the running nodes, or null.
    CRaftConsensus* Leader() {
        CRaftConsensus* leader = nullptr;
        for (auto& n : m_nodes) {
            if (n->raft && n->raft->GetRole() == RAFT_ROLE_LEADER &&
                (!leader || n->raft->GetCurrentTerm() > leader->GetCurrentTerm())) {
                leader = n->raft.get();
            }
        }
        return leader;
    }

    // Entry ids are counted across the whole run, so every entry is distinct. The payload is
    // "op<id>".
    void ClientAppend() {
        CRaftConsensus* leader = Leader();
        if (!leader) {
            return;
        }
        uint32_t id = ++m_entryIds;
        OwnedEntry e = MakeEntry(static_cast<uint32_t>(leader->GetCurrentTerm()), id,
                                 RAFT_ENTRY_NORMAL, "op" + std::to_string(id));
        int rc = leader->GetLog().Append(e.View());
        ASSERT_EQ(rc, RAFT_OK);
    }

    // After the calm phase: one leader that everybody follows, and (without
    // restarts, whose nodes lose their in-memory logs) one replicated history.
    void CheckSettled(const std::string& what) {
        CRaftConsensus* leader = Leader();
        ASSERT_NE(leader, nullptr) << what;
        int leaders = 0;
        for (auto& n : m_nodes) {
            // Every node is dereferenced, so this needs Heal to have restarted all of them.
            CRaftConsensus& r = *n->raft;
            leaders += r.GetRole() == RAFT_ROLE_LEADER ? 1 : 0;
            EXPECT_EQ(r.GetCurrentTerm(), leader->GetCurrentTerm()) << what;
            if (&r != leader) {
                ASSERT_NE(r.GetCurrentLeader(), nullptr) << what;
                EXPECT_EQ(r.GetCurrentLeader()->GetId(), leader->GetMyMember()->GetId()) << what;
            }
        }
        EXPECT_EQ(leaders, 1) << what;
        if (m_config.restarts) {
            return;
        }
        // Random appends are turned off. One more entry is added at the leader's current term, and
        // 3 calm seconds follow, after which every node must have committed and applied through
        // the leader's last index.
        m_config.clientAppends = false;
        ClientAppend();
        RunUntil(m_now + 3000, false);
        int32_t last = leader->GetCurrentIndex();
        EXPECT_EQ(leader->GetCommitIndex(), last) << what;
        for (auto& n : m_nodes) {
            // A follower may still hold a stale tail beyond the leader's log.
            EXPECT_EQ(n->raft->GetCommitIndex(), last) << what;
            EXPECT_EQ(n->raft->GetLastAppliedIndex(), last) << what;
            EXPECT_EQ(static_cast<int32_t>(n->applied.size()), last) << what;
        }
    }

    // Cuts node idx off from all others (messages either way are lost).
    void Isolate(int idx) {
        // Group 1 holds only idx and group 0 holds everyone else. Send and Deliver pass messages
        // only within a group.
        m_group.assign(m_config.nodes, 0);
        m_group[static_cast<size_t>(idx)] = 1;
    }
    CRaftConsensus* Raft(int idx) { return m_nodes[static_cast<size_t>(idx)]->raft.get(); }
    int Nodes() const { return m_config.nodes; }

    int64_t Now() const { return m_now; }
    // The highest term in which a leader was seen, or 0 if none was.
    int32_t HighestTerm() const {
        return m_leaderOfTerm.empty() ? 0 : m_leaderOfTerm.rbegin()->first;
    }
    size_t LeaderTerms() const { return m_leaderOfTerm.size(); }
    // The number of distinct indices in the shared history. Under restarts it stays 0, because
    // Applied records nothing then.
    int32_t Applied() const { return static_cast<int32_t>(m_history.size()); }
    int Restarts() const { return m_restarts; }

private:
    // Msg carries every payload kind. Only the member matching `kind` is used.
    enum Kind { kVote, kVoteResponse, kAppend, kAppendResponse };
    struct Msg {
        int from = 0;
        int to = 0;
        Kind kind = kVote;
        RaftRequestVote vote{};
        RaftRequestVoteResponse voteResponse{};
        OwnedAppendEntries append;
        RaftAppendEntriesResponse appendResponse{};
    };
    struct Node {
        Sim* sim = nullptr;
        int idx = 0;
        int32_t id = 0;
        std::unique_ptr<CRaftConsensus> raft;
        int32_t storedTerm = 0;  // the persisted store survives restarts
        int32_t storedVote = -1;
        // The Node object outlives restarts, so a restarted node is still held to its earlier
        // highest term. Restoring storedTerm is what satisfies this.
        int32_t lastTerm = 0;
        int64_t nextTick = 0;
        std::vector<std::pair<uint32_t, uint32_t>> applied;  // (term, id) per index
    };

    static Node* Of(void* ud) { return static_cast<Node*>(ud); }
    // Peers are registered with user data index + 1, so that index 0 is not a null pointer. The
    // node's own member has null user data.
    static int IndexOf(CRaftMember* m) {
        return static_cast<int>(reinterpret_cast<intptr_t>(m->GetUserData())) - 1;
    }

    int64_t Uniform(int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(m_rng);
    }
    // With p = 0, no number is drawn, so zero rates leave the random sequence untouched.
    bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>()(m_rng) < p; }

    // Builds a fresh node with an empty log and an empty applied list. Its term and vote come from
    // the persisted store. Its random seed is drawn from the simulation's generator, so the whole
    // run depends only on the seed.
    void Start(int i) {
        Node& n = *m_nodes[i];
        n.raft.reset(CRaftConsensus::Create());
        ASSERT_TRUE(n.raft);
        n.applied.clear();
        RaftCallbacks cb{};
        cb.sendRequestVote = [](CRaftConsensus*, void* ud, CRaftMember* m,
                                const RaftRequestVote& r) {
            Msg msg;
            msg.kind = kVote;
            msg.vote = r;
            Of(ud)->sim->Send(Of(ud)->idx, IndexOf(m), std::move(msg));
            return 0;
        };
        cb.sendAppendEntries = [](CRaftConsensus*, void* ud, CRaftMember* m,
                                  const RaftAppendEntries& r) {
            Msg msg;
            msg.kind = kAppend;
            msg.append = OwnedAppendEntries::From(r);
            // The batch is trimmed before sending, the way a frame limit would cut it.
            Of(ud)->sim->Cut(msg.append);
            Of(ud)->sim->Send(Of(ud)->idx, IndexOf(m), std::move(msg));
            return 0;
        };
        cb.applyEntry = [](CRaftConsensus*, void* ud, const RaftEntry& e, int32_t index) {
            Of(ud)->sim->Applied(*Of(ud), e, index);
            return 0;
        };
        cb.persistVote = [](CRaftConsensus*, void* ud, int32_t id) {
            Of(ud)->storedVote = id;
            return 0;
        };
        // persistTerm writes term and vote together. persistVote changes only the vote. Check
        // compares both with the object after every step.
        cb.persistTerm = [](CRaftConsensus*, void* ud, int32_t term, int32_t vote) {
            Of(ud)->storedTerm = term;
            Of(ud)->storedVote = vote;
            return 0;
        };
        n.raft->SetCallbacks(cb, &n);
        n.raft->SetRandomSeed(m_rng());
        n.raft->SetRequestTimeout(m_config.requestTimeout);
        ASSERT_EQ(n.raft->RestoreState(n.storedTerm, n.storedVote), RAFT_OK);
        n.raft->AddMember(nullptr, n.id, true);
        for (auto& peer : m_nodes) {
            if (peer->idx != i) {
                n.raft->AddMember(reinterpret_cast<void*>(static_cast<intptr_t>(peer->idx + 1)),
                                  peer->id, false);
            }
        }
    }

    void Cut(OwnedAppendEntries& message) {
        if (m_config.maxEntriesPerMessage > 0) {
            // While the network is unruly a message may even lose all its
            // entries; in calm times a frame has room for at least one.
            size_t keep =
                static_cast<size_t>(Uniform(m_chaos ? 0 : 1, m_config.maxEntriesPerMessage));
            if (message.entries.size() > keep) {
                message.entries.resize(keep);
            }
        }
    }

    void Send(int from, int to, Msg msg) {
        msg.from = from;
        msg.to = to;
        if (m_group[from] != m_group[to] || Chance(m_config.dropRate)) {
            return;
        }
        // The copy gets its own delay, so duplicates may arrive in either order or far apart.
        if (Chance(m_config.dupRate)) {
            Msg copy = msg;
            Enqueue(std::move(copy));
        }
        Enqueue(std::move(msg));
    }

    void Enqueue(Msg msg) {
        int64_t due = m_now + Uniform(m_config.minDelayMs, m_config.maxDelayMs);
        // The sequence number breaks ties, so messages due at the same millisecond arrive in send
        // order.
        m_queue.emplace(std::make_pair(due, m_seq++), std::move(msg));
    }

    void Deliver(Msg& msg) {
        Node& to = *m_nodes[msg.to];
        // The group is checked again at delivery time. A partition that forms while a message is
        // in flight still stops it, and a message to a downed node is lost.
        if (!to.raft || m_group[msg.from] != m_group[msg.to]) {
            return;
        }
        CRaftConsensus& r = *to.raft;
        CRaftMember* sender = r.GetMember(m_nodes[msg.from]->id);
        switch (msg.kind) {
            case kVote: {
                Msg reply;
                reply.kind = kVoteResponse;
                r.RecvRequestVote(sender, msg.vote, reply.voteResponse);
                Send(msg.to, msg.from, std::move(reply));
                break;
            }
            case kVoteResponse:
                r.RecvRequestVoteResponse(sender, msg.voteResponse);
                break;
            case kAppend: {
                Msg reply;
                reply.kind = kAppendResponse;
                int rc = r.RecvAppendEntries(sender, msg.append.View(), reply.appendResponse);
                if (!m_config.restarts) {
                    // Without lost logs no follower ever conflicts with a committed entry.
                    ASSERT_EQ(rc, RAFT_OK) << "node " << to.id << " at " << m_now;
                }
                Send(msg.to, msg.from, std::move(reply));
                break;
            }
            case kAppendResponse:
                r.RecvAppendEntriesResponse(sender, msg.appendResponse);
                break;
        }
        // Safety is checked on the receiver after every delivery, not only on ticks.
        Check(to);
    }

    void Applied(Node& n, const RaftEntry& e, int32_t index) {
        // Each node incarnation must apply index 1, 2, 3, … with no gaps or repeats, because Start
        // clears its list.
        ASSERT_EQ(static_cast<size_t>(index), n.applied.size() + 1) << "node " << n.id;
        n.applied.emplace_back(e.term, e.id);
        if (m_config.restarts) {
            return;
        }
        // The first node to apply an index fixes its (term, id). Any later node that applies a
        // different entry there fails.
        auto it = m_history.find(index);
        if (it == m_history.end()) {
            m_history.emplace(index, std::make_pair(e.term, e.id));
        } else {
            ASSERT_EQ(it->second, std::make_pair(e.term, e.id))
                << "node " << n.id << " applied another entry at " << index;
        }
    }

    // A term may never go back. The persisted term and vote must equal the object's. The first
    // leader seen in a term is recorded, and any other node leading in that term fails. Applied ≤
    // commit ≤ last index must also hold.
    void Check(Node& n) {
        CRaftConsensus& r = *n.raft;
        int32_t term = r.GetCurrentTerm();
        ASSERT_GE(term, n.lastTerm) << "term went back on node " << n.id << " at " << m_now;
        n.lastTerm = term;
        ASSERT_EQ(n.storedTerm, term) << "node " << n.id;
        ASSERT_EQ(n.storedVote, r.GetVotedFor()) << "node " << n.id;
        if (r.GetRole() == RAFT_ROLE_LEADER) {
            auto [it, fresh] = m_leaderOfTerm.emplace(term, n.id);
            ASSERT_EQ(it->second, n.id) << "two leaders in term " << term << " at " << m_now;
            (void)fresh;
        }
        ASSERT_LE(r.GetCommitIndex(), r.GetCurrentIndex()) << "node " << n.id << " at " << m_now;
        ASSERT_LE(r.GetLastAppliedIndex(), r.GetCommitIndex()) << "node " << n.id;
        ASSERT_GE(r.GetCommitIndex(), 0);
    }

    void Events(bool chaos) {
        if (m_config.clientAppends && Chance(0.3)) {
            ClientAppend();
        }
        if (!chaos) {
            return;
        }
        // Each event has a 1% chance to give every node a random group 0 or 1 (which may leave all
        // of them together). Otherwise there is a 2% chance to rejoin everyone.
        if (m_config.partitions) {
            if (Chance(0.01)) {
                for (auto& g : m_group) {
                    g = static_cast<int>(Uniform(0, 1));
                }
            } else if (Chance(0.02)) {
                m_group.assign(m_config.nodes, 0);
            }
        }
        if (m_config.restarts) {
            for (auto& n : m_nodes) {
                // A running node goes down with a chance of 0.3% per event. A downed node returns
                // with a chance of 10% per event.
                if (n->raft && Chance(0.003)) {
                    n->raft.reset();  // down; its in-memory log is gone
                    m_restarts++;
                } else if (!n->raft && Chance(0.1)) {
                    Start(n->idx);
                }
            }
        }
    }

    SimConfig m_config;
    std::mt19937_64 m_rng;
    std::vector<std::unique_ptr<Node>> m_nodes;
    // Keyed by (due time, send sequence). The multimap's begin() is always the next message to
    // deliver.
    std::multimap<std::pair<int64_t, uint64_t>, Msg> m_queue;
    std::vector<int> m_group;
    // Term → id of the first node seen leading in it.
    std::map<int32_t, int32_t> m_leaderOfTerm;
    // Index → (term, id) of the first entry applied there, across all nodes.
    std::map<int32_t, std::pair<uint32_t, uint32_t>> m_history;
    int64_t m_now = 0;
    int64_t m_nextEvent = 0;
    uint64_t m_seq = 0;
    uint32_t m_entryIds = 0;
    int m_restarts = 0;
    bool m_chaos = false;
};

SimConfig ConfigForSeed(uint64_t seed) {
    // A generator separate from the simulation's, so picking the settings does not shift the run's
    // random sequence. choose takes pick() modulo the list's length. Listing 3 twice makes
    // three-node clusters about twice as common as four or five.
    std::mt19937_64 pick(seed * 7919 + 17);
    auto choose = [&](std::initializer_list<double> v) { return *(v.begin() + pick() % v.size()); };
    SimConfig c;
    c.nodes = static_cast<int>(choose({3, 3, 5, 4}));
    c.tickMs = static_cast<int>(choose({50, 100, 250, 500}));
    c.maxDelayMs = static_cast<int>(choose({5, 50, 150}));
    c.dropRate = choose({0.0, 0.05, 0.2});
    c.dupRate = choose({0.0, 0.03});
    c.partitions = pick() % 2 == 0;
    c.restarts = pick() % 2 == 0;
    c.maxEntriesPerMessage = static_cast<int>(choose({0, 2, 5}));
    return c;
}

TEST(RaftCluster, SafetyHoldsOverManySeededRuns) {
    int32_t terms = 0;
    int32_t applied = 0;
    int restarts = 0;
    // Stops at the first fatal failure, whose trace names the seed.
    for (uint64_t seed = 1; seed <= 120; ++seed) {
        SimConfig config = ConfigForSeed(seed);
        std::string what = Describe(seed, config);
        SCOPED_TRACE(what);
        Sim sim(seed, config);
        sim.Run();
        if (HasFatalFailure()) {
            return;
        }
        sim.CheckSettled(what);
        terms += sim.HighestTerm();
        applied += sim.Applied();
        restarts += sim.Restarts();
    }
    // The runs did exercise elections, replication and restarts.
    EXPECT_GT(terms, 120);
    EXPECT_GT(applied, 1000);
    EXPECT_GT(restarts, 20);
}

TEST(RaftCluster, HealthyLeaderIsNeverTimedOut) {
    // The service's pace: 500-ms steps, request timeout 1000, a fast network
    // without loss, each node's timer at its own phase.
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SimConfig config;
        // 3 to 5 nodes. After 20 s to settle, 600 s of calm must bring no new leader and no new
        // leader term.
        config.nodes = 3 + seed % 3;
        config.tickMs = 500;
        config.maxDelayMs = 100;
        config.clientAppends = false;
        SCOPED_TRACE(Describe(seed, config));
        Sim sim(seed, config);
        sim.RunUntil(20000, false);
        ASSERT_FALSE(HasFatalFailure());
        CRaftConsensus* leader = sim.Leader();
        ASSERT_NE(leader, nullptr);
        int32_t term = leader->GetCurrentTerm();
        size_t leaderTerms = sim.LeaderTerms();
        sim.RunUntil(sim.Now() + 600000, false);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(sim.Leader(), leader);
        EXPECT_EQ(leader->GetCurrentTerm(), term);
        EXPECT_EQ(sim.LeaderTerms(), leaderTerms);
    }
}

TEST(RaftCluster, ReplicatesUnderLossWithoutPartitions) {
    for (uint64_t seed = 200; seed < 210; ++seed) {
        SimConfig config;
        // Partitions and restarts keep their defaults (off), so the shared history is checked
        // throughout. Over 30 s of chaos and 20 s of calm there are about 500 events, so a 30%
        // chance gives about 150 append attempts, each made only while a leader exists.
        config.nodes = 5;
        config.dropRate = 0.1;
        config.dupRate = 0.05;
        config.maxDelayMs = 80;
        config.chaosMs = 30000;
        std::string what = Describe(seed, config);
        SCOPED_TRACE(what);
        Sim sim(seed, config);
        sim.Run();
        ASSERT_FALSE(HasFatalFailure());
        sim.CheckSettled(what);
        EXPECT_GT(sim.Applied(), 50);
    }
}

// A leader cut off from the others steps down within about one election
// timeout (check-quorum), so that two nodes call themselves leader only
// briefly while the others elect a new one.
TEST(RaftCluster, IsolatedLeaderStepsDownWithinAboutOneElectionTimeout) {
    for (uint64_t seed = 300; seed < 310; ++seed) {
        SimConfig config;
        config.nodes = 3 + static_cast<int>(seed % 3);
        config.tickMs = 50;
        config.maxDelayMs = 20;
        config.clientAppends = false;
        SCOPED_TRACE(Describe(seed, config));
        Sim sim(seed, config);
        sim.RunUntil(10000, false);
        ASSERT_FALSE(HasFatalFailure());
        CRaftConsensus* old = sim.Leader();
        ASSERT_NE(old, nullptr);
        int oldIdx = -1;
        // Finds the index of the node that leads.
        for (int i = 0; i < sim.Nodes(); ++i) {
            oldIdx = sim.Raft(i) == old ? i : oldIdx;
        }
        sim.Isolate(oldIdx);
        const int64_t cut = sim.Now();
        int64_t stepDown = -1;
        int64_t twoLeadersMs = 0;
        bool newLeader = false;
        // Steps 10 ms at a time for 8 s after the cut. It counts 10 ms for each step in which more
        // than one node calls itself leader, and notes when the old leader first stops leading.
        while (sim.Now() < cut + 8000) {
            sim.RunUntil(sim.Now() + 10, false);
            ASSERT_FALSE(HasFatalFailure());
            int leaders = 0;
            for (int i = 0; i < sim.Nodes(); ++i) {
                if (sim.Raft(i)->GetRole() == RAFT_ROLE_LEADER) {
                    leaders++;
                    newLeader = newLeader || i != oldIdx;
                }
            }
            twoLeadersMs += leaders > 1 ? 10 : 0;
            if (stepDown < 0 && old->GetRole() != RAFT_ROLE_LEADER) {
                stepDown = sim.Now() - cut;
            }
        }
        ASSERT_GE(stepDown, 0) << "the cut-off leader never stepped down";
        EXPECT_LE(stepDown, CRaftConsensus::kElectionTimeout + 600)
            << "at most one election timeout after its last answer (a heartbeat period before)";
        EXPECT_LE(twoLeadersMs, CRaftConsensus::kElectionTimeout);
        EXPECT_TRUE(newLeader) << "the majority elected another leader";
        EXPECT_NE(old->GetRole(), RAFT_ROLE_LEADER) << "alone it never leads again";
    }
}

}  // namespace
