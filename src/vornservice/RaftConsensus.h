// Raft state of one node: members, roles and terms, the vote, the log and its
// replication.  The object knows nothing of sockets: it sends through the
// callbacks that its owner installs and is driven by the owner's periodic
// step and by the messages that the peer channels decode.
//
// Threads: every public operation of CRaftConsensus and of its CRaftLog takes
// the object's own (recursive) lock, so the periodic step and the message
// handlers may run on different threads.  Callbacks run with the lock held:
// a callback may call back into the same object on its own thread, but must
// not wait for another thread that calls into this object.
//
// Persistence: the current term and the vote survive a restart so that a
// node never votes twice in one term.  The owner installs persistTerm and
// persistVote, stores what they hand over, and at start, before the first
// periodic step, hands the stored pair back with RestoreState.  The service
// keeps them in its VORNDATA table (URL, VALUE) under the keys below, the
// value as decimal text; persistTerm (term, vote) writes both rows in one
// transaction, persistVote (id) the vote row.  A candidate's new term and
// its own vote, and a voter's new term with the vote it grants, go in one
// persistTerm call.
//
// Terms from outside: a term that would leave less than kTermMargin of the
// 32-bit term space, or that lies more than kMaxTermJump above our own, is
// refused with a trace line and never adopted or stored, so one forged or
// broken message cannot end elections for good.  Usable terms lie below
// kTermCeiling; a node whose own term is the last usable one is exhausted:
// it cannot stand for election any more until the operator resets its
// stored term.
//
// Quorum: the cluster is this node plus its configured peers (the peer
// channels count themselves in with ChangeConfiguredPeers), whether their
// links are up or not.  Winning an election, committing and keeping the
// leadership need more than half of that cluster; a node with configured
// peers therefore never leads alone, and it does not stand for election
// while fewer than a majority of the cluster are linked.  A leader that has
// not heard from a majority within one election timeout steps down
// (check-quorum).
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "vornservice/RaftLog.h"

inline constexpr const char* RAFT_PERSIST_KEY_TERM = "raft.currentterm";
inline constexpr const char* RAFT_PERSIST_KEY_VOTE = "raft.votedfor";

// Results of the operations.
enum {
    RAFT_OK = 0,
    RAFT_ERR_NOTHING = -1,  // nothing to do, no callback, or no member
    RAFT_ERR_NOT_LEADER = -2,
    RAFT_ERR_STOP = -4,   // applyEntry stopped, or conflict with a committed entry
    RAFT_ERR_NOMEM = -5,  // out of memory or a log bound reached
    RAFT_ERR_NEEDS_SNAPSHOT = -6,
    RAFT_ERR_INVALID = -7,  // malformed message, bad argument, or term exhausted
};

enum {
    RAFT_ROLE_FOLLOWER = 1,
    RAFT_ROLE_CANDIDATE = 2,
    RAFT_ROLE_LEADER = 3,
};

// Member flag bits.
enum {
    RAFT_MEMBER_VOTED_FOR_ME = 1,
    RAFT_MEMBER_VOTING = 2,
    RAFT_MEMBER_HAS_SUFFICIENT_LOG = 4,
    RAFT_MEMBER_INACTIVE = 8,
    RAFT_MEMBER_VOTING_COMMITTED = 16,
    RAFT_MEMBER_ADDITION_COMMITTED = 32,
};

// Messages in host order; their wire forms are the peer frames 55 to 58.
struct RaftRequestVote {
    int32_t term;
    int32_t candidateId;
    int32_t lastLogIndex;
    int32_t lastLogTerm;
};

struct RaftRequestVoteResponse {
    int32_t term;
    int32_t voteGranted;  // 1 granted, 0 not granted, -1 candidate unknown to the voter
};

// entries points at entryCount contiguous entries.  In a message handed to
// sendAppendEntries they are the leader's own log entries, valid only during
// the call; a sender may carry just the first k of them (a frame has a size
// limit) and state k as its count: the follower's answer tells the leader how
// far it got.
struct RaftAppendEntries {
    int32_t term;
    int32_t prevLogIndex;
    int32_t prevLogTerm;
    int32_t leaderCommit;
    int32_t entryCount;
    const RaftEntry* entries;
};

struct RaftAppendEntriesResponse {
    int32_t term;
    int32_t success;  // 1 or 0
    int32_t currentIndex;
    int32_t firstIndex;
};

// A member's id and user data never change; its indices and flags change
// under the consensus object's lock, so other threads read them only through
// operations of the consensus object or while no other thread drives it.
class CRaftMember {
public:
    void* GetUserData() const { return m_userData; }
    int32_t GetId() const { return m_id; }
    int32_t GetNextIndex() const { return m_nextIndex; }
    int32_t GetMatchIndex() const { return m_matchIndex; }
    int32_t GetFlags() const { return m_flags; }
    bool IsVoting() const { return (m_flags & RAFT_MEMBER_VOTING) != 0; }
    bool IsActive() const { return (m_flags & RAFT_MEMBER_INACTIVE) == 0; }

private:
    friend class CRaftConsensus;
    CRaftMember(void* userData, int32_t id) : m_userData(userData), m_id(id) {}

    void* m_userData;
    // Milliseconds since the leader last heard an answer of the current term
    // from this member.
    int32_t m_sinceHeard = 0;
    int32_t m_nextIndex = 1;
    int32_t m_matchIndex = 0;
    int32_t m_flags = RAFT_MEMBER_VOTING;
    int32_t m_id;
};

// Every callback gets the consensus object and its user data first; any slot
// may be left null.
struct RaftCallbacks {
    int (*sendRequestVote)(CRaftConsensus*, void*, CRaftMember*, const RaftRequestVote&);
    int (*sendAppendEntries)(CRaftConsensus*, void*, CRaftMember*, const RaftAppendEntries&);
    int (*sendSnapshot)(CRaftConsensus*, void*, CRaftMember*);
    // -4 stops applying.
    int (*applyEntry)(CRaftConsensus*, void*, const RaftEntry&, int32_t index);
    // Non-zero keeps the old vote.
    int (*persistVote)(CRaftConsensus*, void*, int32_t memberId);
    // (new term, the vote that goes with it: -1, or the member this node
    // votes for in the new term, stored with it in one write); non-zero keeps
    // the old term and vote.
    int (*persistTerm)(CRaftConsensus*, void*, int32_t term, int32_t vote);
    // Non-zero refuses the entry.
    int (*entryAppended)(CRaftConsensus*, void*, const RaftEntry&, int32_t index);
    int (*entryPolled)(CRaftConsensus*, void*, const RaftEntry&, int32_t index);
    // Non-zero stops the removal.
    int (*entryRemoved)(CRaftConsensus*, void*, const RaftEntry&, int32_t index);
    int32_t (*memberIdOfEntry)(CRaftConsensus*, void*, const RaftEntry&, int32_t index);
    // 0 marks the member as having a sufficient log.
    int (*memberHasSufficientLog)(CRaftConsensus*, void*, CRaftMember*);
    void (*log)(CRaftConsensus*, void*, CRaftMember*, const char* text);
};

class CRaftConsensus {
public:
    static constexpr int32_t kElectionTimeout = 1000;
    static constexpr int32_t kInitialRequestTimeout = 200;
    static constexpr size_t kTraceBufferSize = 1024;
    // The last 2^20 terms of the 32-bit space are never entered.
    static constexpr int32_t kTermMargin = 1 << 20;
    static constexpr int32_t kTermCeiling = INT32_MAX - kTermMargin + 1;  // 2^31 - 2^20
    // The furthest a term from outside may lie above our own.
    static constexpr int32_t kMaxTermJump = 1 << 20;

    // A new object, or null when memory is short.
    static CRaftConsensus* Create();
    ~CRaftConsensus();
    CRaftConsensus(const CRaftConsensus&) = delete;
    CRaftConsensus& operator=(const CRaftConsensus&) = delete;

    void SetCallbacks(const RaftCallbacks& callbacks, void* userData);
    // The leader's heartbeat period.  It is kept at no more than half the
    // election timeout, so that a follower hears a healthy leader at least
    // twice within its shortest timeout.
    void SetRequestTimeout(int32_t ms);
    // Each object seeds its own random source from getrandom; this replaces
    // the seed (for reproducible runs) and draws a new election timeout.
    void SetRandomSeed(uint64_t seed);
    // Hands back the persisted term and vote at start.  RAFT_ERR_INVALID for a
    // negative term, a vote below -1, or a term below the current one.
    int RestoreState(int32_t term, int32_t votedFor);
    // True when the current term is the last usable one (kTermCeiling - 1)
    // or beyond: the node can no longer stand for election.
    bool IsTermExhausted();

    // Peers configured for this node (linked or not) join and leave the
    // cluster size; a negative delta removes.
    void ChangeConfiguredPeers(int32_t delta);
    int32_t GetConfiguredPeers();
    // The number of voters a majority is taken of: this node and its
    // configured peers, or the active voting members when they are more.
    int32_t QuorumSize();

    CRaftMember* AddMember(void* userData, int32_t id, bool isSelf);
    void RemoveMember(CRaftMember* member);
    CRaftMember* GetMember(int32_t id);
    CRaftMember* GetMyMember();
    int32_t VotingMemberCount();
    int32_t MemberCount();

    int32_t GetRole();
    int32_t GetCurrentTerm();
    int32_t GetVotedFor();
    int32_t GetCommitIndex();
    int32_t GetLastAppliedIndex();
    int32_t GetCurrentIndex();
    int32_t GetElapsed();
    int32_t GetRequestTimeout();
    int32_t GetRandomizedElectionTimeout();
    int32_t GetVotingChangeIndex();
    CRaftMember* GetCurrentLeader();
    void* GetUserData();
    CRaftLog& GetLog() { return m_log; }

    int SetCurrentTerm(int32_t term);
    int Periodic(int32_t elapsedMs);
    void BecomeFollower();
    void BecomeLeader();
    int BecomeCandidate();
    int StartElection();

    int RecvRequestVote(CRaftMember* member, const RaftRequestVote& request,
                        RaftRequestVoteResponse& response);
    int RecvRequestVoteResponse(CRaftMember* member, const RaftRequestVoteResponse& response);

    int32_t LastLogTerm();
    int SendAppendEntries(CRaftMember* member);
    int SendAppendEntriesToAll();
    int RecvAppendEntries(CRaftMember* member, const RaftAppendEntries& message,
                          RaftAppendEntriesResponse& response);
    int RecvAppendEntriesResponse(CRaftMember* member, const RaftAppendEntriesResponse& response);
    int ApplyAll();

private:
    friend class CRaftLog;
    CRaftConsensus();

    using Guard = std::lock_guard<std::recursive_mutex>;

    void Trace(CRaftMember* member, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int32_t RandomBelow(int32_t bound);
    void RandomizeElectionTimeout();
    bool HasMember(const CRaftMember* member) const;
    CRaftMember* Known(CRaftMember* member) const;
    std::vector<CRaftMember*> SnapshotMembers() const;
    int32_t ActiveVotingCount() const;
    int32_t QuorumBase() const;
    // False (with a trace line) for a term from outside that must not be
    // adopted: beyond kTermCeiling or more than kMaxTermJump above ours.
    bool TermAcceptable(CRaftMember* member, int32_t term, const char* what);
    // The leader's check that a majority answered within an election timeout.
    bool CheckQuorum(int32_t elapsedMs);
    int32_t SelfId() const;
    bool CandidateLogIsCurrent(const RaftRequestVote& request);
    int BuildAndSendAppendEntries(CRaftMember* member);

    // Configuration handling of entries that enter, leave or are applied from the log.
    CRaftMember* MemberOfEntry(const RaftEntry& entry, int32_t index, int32_t* id);
    int OnLogEntryAppended(const RaftEntry& entry, int32_t index);
    int OnLogEntryRemoved(const RaftEntry& entry, int32_t index);
    void ApplyConfiguration(const RaftEntry& entry, int32_t index);

    std::recursive_mutex m_lock;
    std::mt19937_64 m_random;
    RaftCallbacks m_callbacks{};
    void* m_userData = nullptr;
    CRaftLog m_log;

    int32_t m_currentTerm = 0;
    int32_t m_votedFor = -1;
    int32_t m_commitIndex = 0;
    int32_t m_lastAppliedIndex = 0;
    int32_t m_role = RAFT_ROLE_FOLLOWER;
    int32_t m_elapsed = 0;
    int32_t m_electionTimeout = kElectionTimeout;
    int32_t m_randomizedElectionTimeout = kElectionTimeout;
    int32_t m_requestTimeout = kInitialRequestTimeout;
    int32_t m_votingChangeIndex = -1;
    int32_t m_configuredPeers = 0;
    bool m_snapshotInProgress = false;
    int32_t m_snapshotLastIndex = 0;
    int32_t m_snapshotLastTerm = 0;

    std::vector<std::unique_ptr<CRaftMember>> m_members;
    CRaftMember* m_self = nullptr;
    CRaftMember* m_currentLeader = nullptr;
};
