/*
 * Implements one node of the Raft consensus protocol. It keeps the current term, the vote, the
 * role, the member list, the commit and applied indexes and a log, all guarded by m_lock, and it
 * reaches the outside world only through the RaftCallbacks given to SetCallbacks. The host drives
 * time by calling Periodic, which ages the timers, starts elections, sends heartbeats, makes a
 * leader step down once it loses a majority, and applies committed entries. Peer messages come in
 * through the Recv methods, which fill response structs for the host to send back. When a new term
 * or vote is adopted and a persistence callback is set, the value is written through that callback
 * before memory changes, so a failed write leaves the state as it was. Membership entries change
 * the member set when appended, are undone if truncated and are finalized when applied.
 */
#include "vornservice/RaftConsensus.h"

#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <new>

namespace {

// Narrows an entry's term to the int32_t that every term comparison in this file uses.
int32_t TermOf(const RaftEntry& entry) {
    return static_cast<int32_t>(entry.term);
}

// True for the membership-changing entry types. This relies on their constants running
// contiguously from RAFT_ENTRY_ADD_NONVOTING to RAFT_ENTRY_REMOVE, so any type value that lies
// between them counts as well.
bool IsConfiguration(int32_t type) {
    return type >= RAFT_ENTRY_ADD_NONVOTING && type <= RAFT_ENTRY_REMOVE;
}

// Formats a vote result for traces: 1 is a grant, 0 a refusal, and anything else (RecvRequestVote
// uses -1 when it cannot resolve the sender) is unknown.
const char* VoteText(int32_t vote) {
    if (vote == 1) {
        return "granted";
    }
    return vote == 0 ? "not granted" : "unknown";
}

// Seeds the generator from the kernel without blocking. If getrandom fails or returns fewer than
// eight bytes, two random_device draws are combined instead, one of them shifted into the high
// half.
uint64_t SeedFromKernel() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(seed))) {
        return seed;
    }
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

// The body runs after every member is constructed, so the first randomized election timeout
// already uses the seeded generator.
CRaftConsensus::CRaftConsensus() : m_random(SeedFromKernel()), m_log(this) {
    RandomizeElectionTimeout();
}

CRaftConsensus::~CRaftConsensus() = default;

// Returns null when allocation fails and also when the log's Init fails, deleting the half-built
// object in that case. A bare constructor call skips the Init step.
CRaftConsensus* CRaftConsensus::Create() {
    CRaftConsensus* consensus = new (std::nothrow) CRaftConsensus();
    if (!consensus) {
        return nullptr;
    }
    if (!consensus->m_log.Init()) {
        delete consensus;
        return nullptr;
    }
    return consensus;
}

// Does nothing without a log callback, so no formatting work is done. Messages longer than
// kTraceBufferSize are truncated by vsnprintf, and member may be null for node-wide events.
void CRaftConsensus::Trace(CRaftMember* member, const char* format, ...) {
    if (!m_callbacks.log) {
        return;
    }
    char text[kTraceBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_callbacks.log(this, m_userData, member, text);
}

// Returns a value in 0..bound-1, or 0 when bound is zero or negative. For example, a bound of 1000
// yields 0..999 (the result of a modulo over the full 64-bit draw).
int32_t CRaftConsensus::RandomBelow(int32_t bound) {
    if (bound <= 0) {
        return 0;
    }
    return static_cast<int32_t>(m_random() % static_cast<uint64_t>(bound));
}

// Picks a timeout in [T, 2T-1], where T is m_electionTimeout; with T = 1000 the result lies in
// 1000..1999. Spreading the timeouts this way makes it less likely that two followers stand for
// election on the same step.
void CRaftConsensus::RandomizeElectionTimeout() {
    m_randomizedElectionTimeout = m_electionTimeout + RandomBelow(m_electionTimeout);
    Trace(nullptr, "randomize election timeout to %d", m_randomizedElectionTimeout);
}

// Replaces the whole callback set at once. Each step checks its own callback for null before
// calling it, so a callback that is absent turns that step into a no-op.
void CRaftConsensus::SetCallbacks(const RaftCallbacks& callbacks, void* userData) {
    Guard guard(m_lock);
    m_callbacks = callbacks;
    m_userData = userData;
}

// Clamps the heartbeat interval to between 1 and half the election timeout. With an election
// timeout of 1000, a request of 600 becomes 500 and a request of 0 becomes 1, so a leader sends at
// least two heartbeats per election timeout.
void CRaftConsensus::SetRequestTimeout(int32_t ms) {
    Guard guard(m_lock);
    m_requestTimeout = std::clamp(ms, 1, std::max(1, m_electionTimeout / 2));
}

// Reseeding makes later timeouts reproducible. The current timeout is drawn again right away so
// that it also comes from the new seed.
void CRaftConsensus::SetRandomSeed(uint64_t seed) {
    Guard guard(m_lock);
    m_random.seed(seed);
    RandomizeElectionTimeout();
}

// Loads a stored term and vote without calling any persistence callback. It rejects a negative
// term, a vote below -1 (where -1 means no vote) and any term lower than the one already held; the
// same term is allowed again.
int CRaftConsensus::RestoreState(int32_t term, int32_t votedFor) {
    Guard guard(m_lock);
    if (term < 0 || votedFor < -1 || term < m_currentTerm) {
        return RAFT_ERR_INVALID;
    }
    m_currentTerm = term;
    m_votedFor = votedFor;
    return RAFT_OK;
}

// Uses the same threshold at which BecomeCandidate refuses to start a new term.
bool CRaftConsensus::IsTermExhausted() {
    Guard guard(m_lock);
    return m_currentTerm >= kTermCeiling - 1;
}

// Adds the delta in 64 bits so it cannot overflow. The result is clamped to 0..INT32_MAX-1, so the
// +1 in QuorumBase stays in range; for example, 2 plus -5 gives 0.
void CRaftConsensus::ChangeConfiguredPeers(int32_t delta) {
    Guard guard(m_lock);
    int64_t n = static_cast<int64_t>(m_configuredPeers) + delta;
    m_configuredPeers = static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX - 1));
}

int32_t CRaftConsensus::GetConfiguredPeers() {
    Guard guard(m_lock);
    return m_configuredPeers;
}

int32_t CRaftConsensus::QuorumSize() {
    Guard guard(m_lock);
    return QuorumBase();
}

// The quorum base is the larger of the active voters and the configured peers plus this node, and
// a majority means more than half of it. With 2 voters linked and 4 peers configured, the base is
// 5 and a majority needs 3, so peers that have not connected yet cannot shrink the quorum.
int32_t CRaftConsensus::QuorumBase() const {
    return std::max(ActiveVotingCount(), m_configuredPeers + 1);
}

// Terms at or below the current term always pass; callers handle them as stale. A higher term is
// refused when it reaches kTermCeiling or jumps more than kMaxTermJump ahead. The gap is computed
// in 64 bits so that large values cannot overflow. The what argument only labels the trace.
bool CRaftConsensus::TermAcceptable(CRaftMember* member, int32_t term, const char* what) {
    if (term <= m_currentTerm) {
        return true;
    }
    const int32_t id = member ? member->m_id : -1;
    if (term >= kTermCeiling) {
        Trace(member, "%s term %d from %d refused: beyond the usable term space (%d)", what, term,
              id, kTermCeiling - 1);
        return false;
    }
    if (static_cast<int64_t>(term) - m_currentTerm > kMaxTermJump) {
        Trace(member, "%s term %d from %d refused: more than %d above the current term %d", what,
              term, id, kMaxTermJump, m_currentTerm);
        return false;
    }
    return true;
}

// If the id is already present, a voting member makes the call fail with null, while a non-voting
// member is promoted to voting and returned; in that case userData and isSelf are ignored. A new
// member is owned by m_members, and its raw pointer stays valid until RemoveMember erases it.
CRaftMember* CRaftConsensus::AddMember(void* userData, int32_t id, bool isSelf) {
    Guard guard(m_lock);
    CRaftMember* existing = GetMember(id);
    if (existing) {
        if (existing->IsVoting()) {
            return nullptr;
        }
        existing->m_flags |= RAFT_MEMBER_VOTING;
        return existing;
    }
    std::unique_ptr<CRaftMember> member(new (std::nothrow) CRaftMember(userData, id));
    if (!member) {
        return nullptr;
    }
    CRaftMember* added = member.get();
    m_members.push_back(std::move(member));
    if (isSelf) {
        m_self = added;
    }
    return added;
}

void CRaftConsensus::RemoveMember(CRaftMember* member) {
    Guard guard(m_lock);
    auto it =
        std::find_if(m_members.begin(), m_members.end(),
                     [member](const std::unique_ptr<CRaftMember>& m) { return m.get() == member; });
    if (it == m_members.end()) {
        return;
    }
    // Nothing may keep pointing at a freed member.
    if (m_self == member) {
        m_self = nullptr;
    }
    if (m_currentLeader == member) {
        m_currentLeader = nullptr;
    }
    // Erasing the entry destroys the member, so any CRaftMember pointer a caller still holds
    // becomes invalid.
    m_members.erase(it);
}

// A linear search that returns the first member with this id, or null if none matches.
CRaftMember* CRaftConsensus::GetMember(int32_t id) {
    Guard guard(m_lock);
    for (auto& member : m_members) {
        if (member->m_id == id) {
            return member.get();
        }
    }
    return nullptr;
}

// Goes through an id lookup, so it returns null whenever no self member is set.
CRaftMember* CRaftConsensus::GetMyMember() {
    Guard guard(m_lock);
    return GetMember(SelfId());
}

// Returns -1 when there is no self member. That is also the "no vote" value of m_votedFor, so a
// candidate without a self member records no vote for itself.
int32_t CRaftConsensus::SelfId() const {
    return m_self ? m_self->m_id : -1;
}

// Counts this node as well. Members marked inactive by a pending removal no longer count toward
// quorums.
int32_t CRaftConsensus::ActiveVotingCount() const {
    int32_t count = 0;
    for (auto& member : m_members) {
        if (member->IsActive() && member->IsVoting()) {
            count++;
        }
    }
    return count;
}

int32_t CRaftConsensus::VotingMemberCount() {
    Guard guard(m_lock);
    return ActiveVotingCount();
}

int32_t CRaftConsensus::MemberCount() {
    Guard guard(m_lock);
    return static_cast<int32_t>(m_members.size());
}

// Compares by pointer identity and never dereferences the argument, so it can test a pointer whose
// member may already be freed.
bool CRaftConsensus::HasMember(const CRaftMember* member) const {
    for (auto& m : m_members) {
        if (m.get() == member) {
            return true;
        }
    }
    return false;
}

// Maps any pointer that is not in the list to null, so the receive methods never dereference a
// member that is gone.
CRaftMember* CRaftConsensus::Known(CRaftMember* member) const {
    return member && HasMember(member) ? member : nullptr;
}

// Loops that call out to callbacks iterate over this copy, because a callback may change
// m_members. Each entry must be checked with HasMember again before use.
std::vector<CRaftMember*> CRaftConsensus::SnapshotMembers() const {
    std::vector<CRaftMember*> members;
    members.reserve(m_members.size());
    for (auto& member : m_members) {
        members.push_back(member.get());
    }
    return members;
}

int32_t CRaftConsensus::GetRole() {
    Guard guard(m_lock);
    return m_role;
}

int32_t CRaftConsensus::GetCurrentTerm() {
    Guard guard(m_lock);
    return m_currentTerm;
}

int32_t CRaftConsensus::GetVotedFor() {
    Guard guard(m_lock);
    return m_votedFor;
}

int32_t CRaftConsensus::GetCommitIndex() {
    Guard guard(m_lock);
    return m_commitIndex;
}

int32_t CRaftConsensus::GetLastAppliedIndex() {
    Guard guard(m_lock);
    return m_lastAppliedIndex;
}

int32_t CRaftConsensus::GetCurrentIndex() {
    return m_log.CurrentIndex();
}

int32_t CRaftConsensus::GetElapsed() {
    Guard guard(m_lock);
    return m_elapsed;
}

int32_t CRaftConsensus::GetRequestTimeout() {
    Guard guard(m_lock);
    return m_requestTimeout;
}

int32_t CRaftConsensus::GetRandomizedElectionTimeout() {
    Guard guard(m_lock);
    return m_randomizedElectionTimeout;
}

int32_t CRaftConsensus::GetVotingChangeIndex() {
    Guard guard(m_lock);
    return m_votingChangeIndex;
}

CRaftMember* CRaftConsensus::GetCurrentLeader() {
    Guard guard(m_lock);
    return m_currentLeader;
}

void* CRaftConsensus::GetUserData() {
    Guard guard(m_lock);
    return m_userData;
}

// Only raises the term: an equal or lower term returns RAFT_OK with nothing changed. The new term
// is stored with no vote (-1) first; if that fails, the callback's code is returned and the term
// stays as it was.
int CRaftConsensus::SetCurrentTerm(int32_t term) {
    Guard guard(m_lock);
    if (term <= m_currentTerm) {
        return RAFT_OK;
    }
    if (m_callbacks.persistTerm) {
        int rc = m_callbacks.persistTerm(this, m_userData, term, -1);
        if (rc != 0) {
            return rc;
        }
    }
    m_currentTerm = term;
    m_votedFor = -1;
    return RAFT_OK;
}

int CRaftConsensus::Periodic(int32_t elapsedMs) {
    Guard guard(m_lock);
    if (elapsedMs > 0) {
        // Saturating add: with m_elapsed at INT32_MAX-5 and 10 ms passed, the result is INT32_MAX
        // rather than a wrapped negative value. Zero or negative steps do not advance the clock.
        m_elapsed = m_elapsed > INT32_MAX - elapsedMs ? INT32_MAX : m_elapsed + elapsedMs;
    }
    CRaftMember* me = GetMyMember();
    // Only an active voting self member can stand for election or count itself.
    bool meVotes = me && me->IsVoting() && me->IsActive();

    if (m_role != RAFT_ROLE_LEADER && meVotes && m_currentTerm >= kTermCeiling - 1) {
        // No term is left to stand in: said once per election timeout
        // rather than on every step.
        if (m_elapsed >= m_randomizedElectionTimeout) {
            Trace(nullptr, "term exhausted: %d; the stored term must be reset by the operator",
                  m_currentTerm);
            m_elapsed = 0;
        }
        meVotes = false;
    }

    if (m_role != RAFT_ROLE_LEADER && meVotes && QuorumBase() == 1) {
        // The only voter still takes a term of its own, so that it never
        // leads in a term in which it voted for another node.
        int rc = BecomeCandidate();
        if (rc != 0) {
            return rc;
        }
        // If the vote for itself could not be stored, m_votedFor stays -1. The node then remains a
        // candidate and tries again on the next call.
        if (m_role == RAFT_ROLE_CANDIDATE && m_votedFor == SelfId()) {
            BecomeLeader();
        }
    }

    // CheckQuorum also ages each peer's m_sinceHeard. Losing a majority turns the leader into a
    // follower that knows no leader.
    if (m_role == RAFT_ROLE_LEADER && !CheckQuorum(elapsedMs)) {
        BecomeFollower();
        m_currentLeader = nullptr;
    }
    if (m_role == RAFT_ROLE_LEADER) {
        // SendAppendEntriesToAll resets m_elapsed, so heartbeats go out once per request timeout.
        // Its result does not fail this step.
        if (m_elapsed >= m_requestTimeout) {
            SendAppendEntriesToAll();
        }
    } else if (m_elapsed >= m_randomizedElectionTimeout && !m_snapshotInProgress &&
               ActiveVotingCount() > 1 && meVotes) {
        // linked counts only the active voters, while base also counts configured peers that are
        // not yet present. For example, with 2 linked and a base of 5, 2 <= 2, so the election is
        // deferred.
        const int32_t linked = ActiveVotingCount();
        const int32_t base = QuorumBase();
        if (linked <= base / 2) {
            // No election can be won: standing would only raise the term.
            Trace(nullptr, "election deferred: %d of %d voters linked, a majority is needed",
                  linked, base);
            m_elapsed = 0;
        } else {
            Trace(nullptr, "election starting: %d %d, term: %d ci: %d", m_randomizedElectionTimeout,
                  m_elapsed, m_currentTerm, m_log.CurrentIndex());
            int rc = BecomeCandidate();
            if (rc != 0) {
                return rc;
            }
        }
    }

    // Commits learned in any branch above are applied in the same step, unless a snapshot is in
    // progress.
    if (m_lastAppliedIndex < m_commitIndex && !m_snapshotInProgress) {
        int rc = ApplyAll();
        if (rc != 0) {
            return rc;
        }
    }
    return RAFT_OK;
}

// Counts this node plus every active voting peer heard from within the non-randomized election
// timeout. m_sinceHeard saturates at INT32_MAX. With a base of 3, self plus one recent peer gives
// 2 > 1, so the leader keeps its role.
bool CRaftConsensus::CheckQuorum(int32_t elapsedMs) {
    int32_t heard = 0;
    CRaftMember* me = GetMyMember();
    if (me && me->IsVoting() && me->IsActive()) {
        heard++;
    }
    for (auto& member : m_members) {
        if (member.get() == m_self || !member->IsActive() || !member->IsVoting()) {
            continue;
        }
        if (elapsedMs > 0) {
            member->m_sinceHeard = member->m_sinceHeard > INT32_MAX - elapsedMs
                                       ? INT32_MAX
                                       : member->m_sinceHeard + elapsedMs;
        }
        if (member->m_sinceHeard < m_electionTimeout) {
            heard++;
        }
    }
    const int32_t base = QuorumBase();
    if (heard > base / 2) {
        return true;
    }
    Trace(nullptr, "check quorum: heard from %d of %d voters within %d ms, stepping down", heard,
          base, m_electionTimeout);
    return false;
}

// Leaves the term, the vote and m_currentLeader untouched; the callers clear the leader themselves
// when they need to.
void CRaftConsensus::BecomeFollower() {
    Guard guard(m_lock);
    Trace(nullptr, "becoming follower");
    m_role = RAFT_ROLE_FOLLOWER;
    RandomizeElectionTimeout();
    m_elapsed = 0;
}

// Refuses once the term space is used up. With persistTerm set, the term and the self-vote are
// stored in one write. Otherwise the term is raised in memory, and the vote is kept only if
// persistVote is absent or succeeds; the node becomes a candidate either way. Every VOTED_FOR_ME
// flag is then cleared and vote requests go to all active voting peers.
int CRaftConsensus::BecomeCandidate() {
    Guard guard(m_lock);
    Trace(nullptr, "becoming candidate");
    if (m_currentTerm >= kTermCeiling - 1) {
        Trace(nullptr, "term exhausted: %d; the stored term must be reset by the operator",
              m_currentTerm);
        return RAFT_ERR_INVALID;
    }
    int32_t selfId = SelfId();
    if (m_callbacks.persistTerm) {
        // The new term and the vote for this node are stored together: one
        // write before the vote requests go out keeps the window in which
        // another node can stand at the same time small.
        int rc = m_callbacks.persistTerm(this, m_userData, m_currentTerm + 1, selfId);
        if (rc != 0) {
            return rc;
        }
        m_currentTerm++;
        m_votedFor = selfId;
    } else {
        m_currentTerm++;
        m_votedFor = -1;
        if (!m_callbacks.persistVote || m_callbacks.persistVote(this, m_userData, selfId) == 0) {
            m_votedFor = selfId;
        }
    }
    for (auto& member : m_members) {
        member->m_flags &= ~RAFT_MEMBER_VOTED_FOR_ME;
    }
    m_currentLeader = nullptr;
    m_role = RAFT_ROLE_CANDIDATE;
    RandomizeElectionTimeout();
    m_elapsed = 0;

    // One request serves all peers. LastLogTerm reports 0 when the entry at the current index is
    // not in the log.
    RaftRequestVote request{m_currentTerm, selfId, m_log.CurrentIndex(), LastLogTerm()};
    for (CRaftMember* member : SnapshotMembers()) {
        // A callback may have removed members on the way.
        if (member == m_self || !HasMember(member) || !member->IsActive() || !member->IsVoting()) {
            continue;
        }
        Trace(member, "sending requestvote to: %d", member->m_id);
        if (m_callbacks.sendRequestVote) {
            m_callbacks.sendRequestVote(this, m_userData, member, request);
        }
    }
    return RAFT_OK;
}

// Forces an election: it skips the checks that Periodic makes on the timers, the self member's
// voting state and the linked majority, but BecomeCandidate's term-space check still applies.
int CRaftConsensus::StartElection() {
    Guard guard(m_lock);
    Trace(nullptr, "election starting: %d %d, term: %d ci: %d", m_randomizedElectionTimeout,
          m_elapsed, m_currentTerm, m_log.CurrentIndex());
    return BecomeCandidate();
}

// Resetting m_sinceHeard gives every peer a full election timeout before CheckQuorum can make the
// leader step down. Every active peer, voting or not, starts at the leader's next index with no
// match; with a current index of 7 that is next 8, so the first AppendEntries checks entry 7.
void CRaftConsensus::BecomeLeader() {
    Guard guard(m_lock);
    Trace(nullptr, "becoming leader term:%d", m_currentTerm);
    m_role = RAFT_ROLE_LEADER;
    m_currentLeader = m_self;
    m_elapsed = 0;
    for (auto& member : m_members) {
        member->m_sinceHeard = 0;
    }
    int32_t next = std::max(m_log.CurrentIndex() + 1, 1);
    for (CRaftMember* member : SnapshotMembers()) {
        if (member == m_self || !HasMember(member) || !member->IsActive()) {
            continue;
        }
        member->m_nextIndex = next;
        member->m_matchIndex = 0;
        if (m_callbacks.sendAppendEntries) {
            BuildAndSendAppendEntries(member);
        }
    }
}

// An empty log accepts any candidate. Otherwise our last term comes from the log or from the
// snapshot boundary, and if neither is available the vote is refused. With our log at term 3,
// index 10, a candidate at (3, 9) is refused and one at (4, 2) is accepted.
bool CRaftConsensus::CandidateLogIsCurrent(const RaftRequestVote& request) {
    int32_t current = m_log.CurrentIndex();
    if (current == 0) {
        return true;
    }
    int32_t lastTerm;
    const RaftEntry* entry = m_log.Get(current);
    if (entry) {
        lastTerm = TermOf(*entry);
    } else if (current == m_snapshotLastIndex) {
        lastTerm = m_snapshotLastTerm;
    } else {
        return false;
    }
    return lastTerm < request.lastLogTerm ||
           (lastTerm == request.lastLogTerm && current <= request.lastLogIndex);
}

// The sender is resolved by its link pointer, or else by the candidateId. A newer term always
// makes this node a follower, either in one write together with the vote or through
// SetCurrentTerm. A grant also needs the request's term to be at least ours and no vote already
// cast in the term. The response always carries the term held afterwards.
int CRaftConsensus::RecvRequestVote(CRaftMember* member, const RaftRequestVote& request,
                                    RaftRequestVoteResponse& response) {
    Guard guard(m_lock);
    member = Known(member);
    if (!member) {
        member = GetMember(request.candidateId);
    }
    int rc = RAFT_OK;
    int32_t vote = 0;
    CRaftMember* me = GetMyMember();
    // A vote goes only to a known member, and only under the identity of
    // the link it came over.
    const bool eligible = member && member->m_id == request.candidateId && me && me->IsVoting() &&
                          CandidateLogIsCurrent(request);
    bool voted = false;
    // A refused term leaves rc as RAFT_ERR_INVALID and the vote at 0, and nothing else changes.
    if (!TermAcceptable(member, request.term, "requestvote")) {
        rc = RAFT_ERR_INVALID;
    } else if (request.term > m_currentTerm && eligible && m_callbacks.persistTerm) {
        // A newer term whose vote will be granted: term and vote are stored
        // in one write, so the candidate hears back sooner.
        rc = m_callbacks.persistTerm(this, m_userData, request.term, request.candidateId);
        if (rc == RAFT_OK) {
            m_currentTerm = request.term;
            m_votedFor = request.candidateId;
            BecomeFollower();
            m_currentLeader = nullptr;
            vote = 1;
            voted = true;
        }
    } else if (request.term > m_currentTerm) {
        rc = SetCurrentTerm(request.term);
        if (rc == RAFT_OK) {
            BecomeFollower();
            m_currentLeader = nullptr;
        }
    }
    if (rc == RAFT_OK && !voted) {
        // After a term change, m_votedFor is -1, so an eligible candidate of the new term is
        // granted the vote here.
        bool grant = eligible && request.term >= m_currentTerm && m_votedFor == -1;
        if (grant) {
            int persisted = m_callbacks.persistVote
                                ? m_callbacks.persistVote(this, m_userData, request.candidateId)
                                : 0;
            if (persisted == 0) {
                m_votedFor = request.candidateId;
                vote = 1;
            } else {
                rc = persisted;
            }
            // Granting the vote (or trying to) restarts this node's election timer and forgets the
            // leader, so it does not stand against the candidate right away.
            m_currentLeader = nullptr;
            m_elapsed = 0;
        } else {
            // -1 is reported only when no member could be resolved for the request.
            vote = member ? 0 : -1;
        }
    }
    Trace(member, "node requested vote: %d replying: %s", member ? member->m_id : -1,
          VoteText(vote));
    response.term = m_currentTerm;
    response.voteGranted = vote;
    return rc;
}

// The checks run in order: the term must be acceptable, the node must still be a candidate, a
// higher term makes it step down, and a reply for another term is ignored. Only then is a grant
// from a known member counted. Once BecomeLeader has run, later replies return early because the
// role is no longer candidate.
int CRaftConsensus::RecvRequestVoteResponse(CRaftMember* member,
                                            const RaftRequestVoteResponse& response) {
    Guard guard(m_lock);
    member = Known(member);
    Trace(member, "node responded to requestvote status: %s", VoteText(response.voteGranted));
    if (!TermAcceptable(member, response.term, "requestvote response")) {
        return RAFT_ERR_INVALID;
    }
    if (m_role != RAFT_ROLE_CANDIDATE) {
        return RAFT_OK;
    }
    if (response.term > m_currentTerm) {
        int rc = SetCurrentTerm(response.term);
        if (rc != 0) {
            return rc;
        }
        BecomeFollower();
        m_currentLeader = nullptr;
        return RAFT_OK;
    }
    if (response.term != m_currentTerm) {
        return RAFT_OK;
    }
    Trace(member, "node responded to requestvote status:%s ct:%d rt:%d",
          VoteText(response.voteGranted), m_currentTerm, response.term);
    if (!member) {
        return RAFT_ERR_NOTHING;
    }
    if (response.voteGranted == 1) {
        member->m_flags |= RAFT_MEMBER_VOTED_FOR_ME;
        int32_t votes = 0;
        // Flags from members that have since become inactive or lost their vote are not counted.
        // With a base of 5, self plus two flagged peers makes 3 > 2, which is enough to lead.
        for (auto& m : m_members) {
            if (m.get() != m_self && m->IsActive() && m->IsVoting() &&
                (m->m_flags & RAFT_MEMBER_VOTED_FOR_ME)) {
                votes++;
            }
        }
        if (m_self && m_votedFor == m_self->m_id) {
            votes++;
        }
        // A majority of the whole cluster, linked or not.
        if (votes > QuorumBase() / 2) {
            BecomeLeader();
        }
    }
    return RAFT_OK;
}

// Returns 0 both for an empty log and when the last entry is not held in the log.
int32_t CRaftConsensus::LastLogTerm() {
    Guard guard(m_lock);
    const RaftEntry* entry = m_log.Get(m_log.CurrentIndex());
    return entry ? TermOf(*entry) : 0;
}

// The caller holds m_lock and has checked that sendAppendEntries is set, because it is called here
// without a check. The aggregate is positional: the term first, the commit index fourth, and the
// entries null until they are filled in. A follower whose nextIndex lies before the snapshot's
// last index is sent the snapshot instead, and RAFT_ERR_NEEDS_SNAPSHOT is returned.
int CRaftConsensus::BuildAndSendAppendEntries(CRaftMember* member) {
    RaftAppendEntries message{m_currentTerm, 0, 0, m_commitIndex, 0, nullptr};
    if (m_snapshotLastIndex > 0 && member->m_nextIndex < m_snapshotLastIndex) {
        if (m_callbacks.sendSnapshot) {
            m_callbacks.sendSnapshot(this, m_userData, member);
        }
        return RAFT_ERR_NEEDS_SNAPSHOT;
    }
    int32_t count = 0;
    message.entries = m_log.GetFrom(member->m_nextIndex, count);
    message.entryCount = count;
    // With nextIndex 1 the previous index and term stay 0/0. If the previous entry has been
    // compacted away, the snapshot boundary stands in for it; for example, with the snapshot
    // ending at 50 and nextIndex 51, the previous index is 50 with the snapshot's term.
    if (member->m_nextIndex > 1) {
        const RaftEntry* prev = m_log.Get(member->m_nextIndex - 1);
        if (prev) {
            message.prevLogIndex = member->m_nextIndex - 1;
            message.prevLogTerm = TermOf(*prev);
        } else {
            message.prevLogIndex = m_snapshotLastIndex;
            message.prevLogTerm = m_snapshotLastTerm;
        }
    }
    Trace(member, "sending appendentries node: ci:%d comi:%d t:%d lc:%d pli:%d plt:%d",
          m_log.CurrentIndex(), m_commitIndex, m_currentTerm, message.leaderCommit,
          message.prevLogIndex, message.prevLogTerm);
    return m_callbacks.sendAppendEntries(this, m_userData, member, message);
}

// Returns RAFT_ERR_NOTHING both for a member that is not in the list and for a missing send
// callback.
int CRaftConsensus::SendAppendEntries(CRaftMember* member) {
    Guard guard(m_lock);
    member = Known(member);
    if (!member) {
        return RAFT_ERR_NOTHING;
    }
    if (!m_callbacks.sendAppendEntries) {
        return RAFT_ERR_NOTHING;
    }
    return BuildAndSendAppendEntries(member);
}

int CRaftConsensus::SendAppendEntriesToAll() {
    Guard guard(m_lock);
    // Resetting m_elapsed first restarts the heartbeat timer even if every send fails.
    m_elapsed = 0;
    int result = RAFT_OK;
    for (CRaftMember* member : SnapshotMembers()) {
        if (member == m_self || !HasMember(member) || !member->IsActive()) {
            continue;
        }
        // With no peers to send to, the result is RAFT_OK even when the callback is missing.
        if (!m_callbacks.sendAppendEntries) {
            return RAFT_ERR_NOTHING;
        }
        // One member that cannot be reached must not starve the others of
        // their heartbeat: the first failure is reported after the loop.
        int rc = BuildAndSendAppendEntries(member);
        if (rc != 0 && result == RAFT_OK) {
            result = rc;
        }
    }
    return result;
}

int CRaftConsensus::RecvAppendEntries(CRaftMember* member, const RaftAppendEntries& message,
                                      RaftAppendEntriesResponse& response) {
    Guard guard(m_lock);
    member = Known(member);
    Trace(member, "recvd appendentries t:%d ci:%d lc:%d pli:%d plt:%d #%d, nodeid:%d", message.term,
          m_log.CurrentIndex(), message.leaderCommit, message.prevLogIndex, message.prevLogTerm,
          message.entryCount, member ? member->m_id : -1);
    int rc = RAFT_OK;
    int32_t success = 0;
    const int64_t prev = message.prevLogIndex;
    response.currentIndex = 0;

    // The last index, prev + entryCount, is computed in 64 bits and must stay below INT32_MAX.
    // Entries must be present whenever the count is positive.
    bool wellFormed = message.prevLogIndex >= 0 && message.entryCount >= 0 &&
                      (message.entryCount == 0 || message.entries) &&
                      prev + message.entryCount < INT32_MAX;
    // An entry that claims a data length must also carry a data pointer.
    for (int32_t i = 0; wellFormed && i < message.entryCount; ++i) {
        if (message.entries[i].dataLen > 0 && !message.entries[i].data) {
            wellFormed = false;
        }
    }
    if (!wellFormed) {
        Trace(member, "AE malformed: pli:%d #%d", message.prevLogIndex, message.entryCount);
        rc = RAFT_ERR_INVALID;
        goto done;
    }
    if (!TermAcceptable(member, message.term, "appendentries")) {
        rc = RAFT_ERR_INVALID;
        goto done;
    }

    // A candidate yields to a leader of its own term, and a higher term is adopted. A lower term
    // is answered with success 0 and our term, so the sender learns it is stale.
    if (m_role == RAFT_ROLE_CANDIDATE && message.term == m_currentTerm) {
        BecomeFollower();
    } else if (message.term > m_currentTerm) {
        rc = SetCurrentTerm(message.term);
        if (rc != 0) {
            goto done;
        }
        BecomeFollower();
    } else if (message.term < m_currentTerm) {
        Trace(member, "AE term %d is less than current term %d", message.term, m_currentTerm);
        goto done;
    } else if (m_role == RAFT_ROLE_LEADER) {
        // Two leaders in one term cannot both be right; keep this one.
        Trace(member, "AE from another leader of term %d", message.term);
        goto done;
    }

    // Reached only for the leader of the current term. An unknown sender leaves m_currentLeader
    // null while the election timer still resets.
    m_currentLeader = member;
    m_elapsed = 0;

    // The entry at prevLogIndex must agree with the leader's. At the snapshot boundary, a
    // different term contradicts committed state, so processing stops. An entry missing from our
    // log fails without an error so that the leader backs off. A term mismatch above the commit
    // index truncates from prevLogIndex on, and this message still fails.
    if (prev > 0) {
        if (prev == m_snapshotLastIndex) {
            if (message.prevLogTerm != m_snapshotLastTerm) {
                Trace(member, "Snapshot AE prev conflicts with committed entry");
                rc = RAFT_ERR_STOP;
                goto done;
            }
        } else {
            const RaftEntry* entry = m_log.Get(message.prevLogIndex);
            if (!entry) {
                Trace(member, "AE no log at prev_idx %d", message.prevLogIndex);
                goto done;
            }
            if (TermOf(*entry) != message.prevLogTerm) {
                Trace(member,
                      "AE term doesn't match prev_term (ie. %d vs %d) ci:%d comi:%d lcomi:%d "
                      "pli:%d",
                      TermOf(*entry), message.prevLogTerm, m_log.CurrentIndex(), m_commitIndex,
                      message.leaderCommit, message.prevLogIndex);
                if (prev <= m_commitIndex) {
                    Trace(member, "AE prev conflicts with committed entry");
                    rc = RAFT_ERR_STOP;
                    goto done;
                }
                // A truncation at or below a pending voting change drops that change, since its
                // entry is being removed.
                if (prev <= m_votingChangeIndex) {
                    m_votingChangeIndex = -1;
                }
                rc = m_log.DeleteFrom(message.prevLogIndex);
                goto done;
            }
        }
    }

    {
        // Entries that already match are skipped, the log is truncated at the first term conflict,
        // and the rest is appended. For example, with prev 5 and three entries, where our 6
        // matches and our 7 differs: currentIndex becomes 6, the log is cut from 7, and new
        // entries 7 and 8 are appended, giving 8.
        success = 1;
        response.currentIndex = message.prevLogIndex;
        int32_t i = 0;
        for (; i < message.entryCount; ++i) {
            int32_t index = static_cast<int32_t>(prev + 1 + i);
            const RaftEntry* entry = m_log.Get(index);
            if (!entry) {
                break;
            }
            if (TermOf(*entry) == TermOf(message.entries[i])) {
                response.currentIndex = index;
                continue;
            }
            if (index <= m_commitIndex) {
                Trace(member,
                      "AE entry conflicts with committed entry ci:%d comi:%d lcomi:%d pli:%d",
                      m_log.CurrentIndex(), m_commitIndex, message.leaderCommit,
                      message.prevLogIndex);
                success = 0;
                rc = RAFT_ERR_STOP;
                goto done;
            }
            if (index <= m_votingChangeIndex) {
                m_votingChangeIndex = -1;
            }
            rc = m_log.DeleteFrom(index);
            if (rc != 0) {
                success = 0;
                goto done;
            }
            break;
        }
        for (; i < message.entryCount; ++i) {
            const RaftEntry& entry = message.entries[i];
            // While m_votingChangeIndex is not -1, a voting change counts as pending. The leader
            // then does not flag members as having a sufficient log, and ApplyAll clears the mark
            // once it applies that index.
            if (entry.type == RAFT_ENTRY_ADD_VOTING || entry.type == RAFT_ENTRY_DEMOTE) {
                m_votingChangeIndex = m_log.CurrentIndex();
            }
            // On failure, success stays 1 and currentIndex shows how far the append got, while rc
            // carries the error and the commit index is left alone.
            rc = m_log.Append(entry);
            if (rc != 0) {
                if (rc == RAFT_ERR_NOMEM) {
                    Trace(member, "AE append failed at index %d", m_log.CurrentIndex() + 1);
                }
                goto done;
            }
            response.currentIndex = static_cast<int32_t>(prev + 1 + i);
        }
        // Only entries known to match the leader's log may be committed: the
        // last one this message covered, never a stale entry beyond it.
        if (m_commitIndex < message.leaderCommit) {
            // For example, with a leaderCommit of 20 and the message covering up to 8, the commit
            // index moves to 8, never past what was just checked.
            int32_t commit = std::min(message.leaderCommit, response.currentIndex);
            if (commit > m_commitIndex) {
                m_commitIndex = commit;
            }
        }
    }

done:
    // Every exit fills the response. A failure reports our last index so the leader can jump
    // nextIndex back, and firstIndex is prev + 1, saturated at INT32_MAX.
    response.term = m_currentTerm;
    response.success = success;
    if (success == 0) {
        response.currentIndex = m_log.CurrentIndex();
    }
    response.firstIndex = prev < INT32_MAX ? static_cast<int32_t>(prev + 1) : INT32_MAX;
    return rc;
}

// Replies are only useful to a leader. A same-term reply counts as contact for CheckQuorum, a
// higher term makes this node step down, and an older term is ignored.
int CRaftConsensus::RecvAppendEntriesResponse(CRaftMember* member,
                                              const RaftAppendEntriesResponse& response) {
    Guard guard(m_lock);
    member = Known(member);
    Trace(member, "received appendentries response %s ci:%d rci:%d 1stidx:%d",
          response.success == 1 ? "SUCCESS" : "fail", m_log.CurrentIndex(), response.currentIndex,
          response.firstIndex);
    if (!member) {
        return RAFT_ERR_NOTHING;
    }
    if (m_role != RAFT_ROLE_LEADER) {
        return RAFT_ERR_NOT_LEADER;
    }
    if (!TermAcceptable(member, response.term, "appendentries response")) {
        return RAFT_ERR_INVALID;
    }
    if (response.term == m_currentTerm) {
        member->m_sinceHeard = 0;
    }
    if (response.term > m_currentTerm) {
        int rc = SetCurrentTerm(response.term);
        if (rc != 0) {
            return rc;
        }
        BecomeFollower();
        m_currentLeader = nullptr;
        return RAFT_OK;
    }
    if (response.term < m_currentTerm) {
        return RAFT_OK;
    }
    const int32_t current = m_log.CurrentIndex();

    if (response.success != 1) {
        // The follower has already confirmed everything before nextIndex, so backing off would
        // move below a known match.
        if (member->m_matchIndex == member->m_nextIndex - 1) {
            return RAFT_OK;
        }
        // Steps back one entry, or jumps to just after the follower's last index, capped at our
        // own. With nextIndex 20: a report of 12 (ours at 30) gives 13, and a report of 25 gives
        // 19. The result is never below 1, and the retry is sent at once.
        int64_t next = static_cast<int64_t>(member->m_nextIndex) - 1;
        if (response.currentIndex < next) {
            next = std::min<int64_t>(static_cast<int64_t>(response.currentIndex) + 1, current);
        }
        member->m_nextIndex = static_cast<int32_t>(std::max<int64_t>(next, 1));
        SendAppendEntries(member);
        return RAFT_OK;
    }

    // A follower cannot hold more of this leader's entries than the leader has.
    if (response.currentIndex < 0 || response.currentIndex > current) {
        Trace(member, "appendentries response index %d out of range", response.currentIndex);
        return RAFT_ERR_INVALID;
    }
    // Duplicate or reordered acknowledgements are ignored, so matchIndex never decreases.
    if (response.currentIndex <= member->m_matchIndex) {
        return RAFT_OK;
    }
    member->m_nextIndex = response.currentIndex + 1;
    member->m_matchIndex = response.currentIndex;

    // A non-voting member that is within one entry of the leader, with no voting change pending,
    // is offered to memberHasSufficientLog once; a return of 0 sets the flag so the check is not
    // asked again. For example, leader at 100 and member at 99 qualifies.
    if (!member->IsVoting() && m_votingChangeIndex == -1 &&
        static_cast<int64_t>(current) <= static_cast<int64_t>(response.currentIndex) + 1 &&
        !(member->m_flags & RAFT_MEMBER_VOTING_COMMITTED) && m_callbacks.memberHasSufficientLog &&
        !(member->m_flags & RAFT_MEMBER_HAS_SUFFICIENT_LOG) &&
        m_callbacks.memberHasSufficientLog(this, m_userData, member) == 0) {
        member->m_flags |= RAFT_MEMBER_HAS_SUFFICIENT_LOG;
    }

    // Only an entry of the current term is committed by counting replicas, which also commits
    // everything before it. The count starts at 1 for the leader. With a base of 3, one peer
    // matching at or beyond the index gives 2 > 1.
    if (response.currentIndex > 0) {
        const RaftEntry* entry = m_log.Get(response.currentIndex);
        if (entry && m_commitIndex < response.currentIndex && TermOf(*entry) == m_currentTerm) {
            int32_t votes = 1;
            for (auto& m : m_members) {
                if (m.get() != m_self && m->IsActive() && m->IsVoting() &&
                    m->m_matchIndex >= response.currentIndex) {
                    votes++;
                }
            }
            if (votes > QuorumBase() / 2) {
                m_commitIndex = response.currentIndex;
            }
        }
    }

    // The member is checked again because the callback above ran user code. Sending continues only
    // while entries remain at its nextIndex.
    if (HasMember(member) && m_log.Get(member->m_nextIndex)) {
        SendAppendEntries(member);
    }
    return RAFT_OK;
}

// Applies committed entries in order. With 4 applied and a commit index of 6, it applies 5 and
// then 6. A gap in the log stops it with RAFT_ERR_NOTHING. The entry struct is copied before user
// code runs, so later steps do not read through a pointer into the log.
int CRaftConsensus::ApplyAll() {
    Guard guard(m_lock);
    if (m_snapshotInProgress) {
        return RAFT_OK;
    }
    while (m_lastAppliedIndex < m_commitIndex) {
        int32_t index = m_lastAppliedIndex + 1;
        const RaftEntry* found = m_log.Get(index);
        if (!found) {
            return RAFT_ERR_NOTHING;
        }
        RaftEntry entry = *found;
        Trace(nullptr, "applying log: %d, id: %d size: %d", m_lastAppliedIndex,
              static_cast<int32_t>(entry.id), static_cast<int32_t>(entry.dataLen));
        // The index counts as applied before the callback, so a RAFT_ERR_STOP leaves that entry
        // marked as applied and skips its configuration step.
        m_lastAppliedIndex = index;
        if (m_callbacks.applyEntry &&
            m_callbacks.applyEntry(this, m_userData, entry, index) == RAFT_ERR_STOP) {
            return RAFT_ERR_STOP;
        }
        if (index == m_votingChangeIndex) {
            m_votingChangeIndex = -1;
        }
        ApplyConfiguration(entry, index);
    }
    return RAFT_OK;
}

// Works only for configuration entries when memberIdOfEntry is set. The id is written even when no
// member has it, so callers can add that member.
CRaftMember* CRaftConsensus::MemberOfEntry(const RaftEntry& entry, int32_t index, int32_t* id) {
    if (!IsConfiguration(entry.type) || !m_callbacks.memberIdOfEntry) {
        return nullptr;
    }
    *id = m_callbacks.memberIdOfEntry(this, m_userData, entry, index);
    return GetMember(*id);
}

// Membership changes when an entry is appended, is reversed by OnLogEntryRemoved and is finalized
// by ApplyConfiguration. Without entryAppended this returns at once and no membership change is
// made here, and an error from that callback aborts before any change.
int CRaftConsensus::OnLogEntryAppended(const RaftEntry& entry, int32_t index) {
    if (!m_callbacks.entryAppended) {
        return RAFT_OK;
    }
    int rc = m_callbacks.entryAppended(this, m_userData, entry, index);
    if (rc != 0) {
        return rc;
    }
    if (!IsConfiguration(entry.type) || !m_callbacks.memberIdOfEntry) {
        return RAFT_OK;
    }
    int32_t id = -1;
    CRaftMember* member = MemberOfEntry(entry, index, &id);
    bool isSelf = m_self && id == m_self->m_id;
    switch (entry.type) {
        // A non-voting addition of this node is ignored. An existing member is reactivated and
        // keeps its voting state, while a new one is added with the voting flag cleared.
        case RAFT_ENTRY_ADD_NONVOTING:
            if (!isSelf) {
                if (member) {
                    member->m_flags &= ~RAFT_MEMBER_INACTIVE;
                } else {
                    member = AddMember(nullptr, id, false);
                    if (member) {
                        member->m_flags &= ~RAFT_MEMBER_VOTING;
                    }
                }
            }
            break;
        case RAFT_ENTRY_ADD_VOTING:
            // Creates a voting member or promotes a non-voting one. If the member already votes,
            // AddMember returns null and nothing changes. isSelf sets m_self only when a new
            // member is created.
            AddMember(nullptr, id, isSelf);
            break;
        case RAFT_ENTRY_DEMOTE:
            if (member) {
                member->m_flags &= ~RAFT_MEMBER_VOTING;
            }
            break;
        // A removal only marks the member inactive, so it stops counting toward quorums until the
        // entry is applied, at which point ApplyConfiguration deletes it.
        case RAFT_ENTRY_REMOVE:
            if (member) {
                member->m_flags |= RAFT_MEMBER_INACTIVE;
            }
            break;
        default:
            break;
    }
    return RAFT_OK;
}

// Undoes the append-time change for a truncated entry. Unlike the append hook, entryRemoved is
// optional here. Undoing a non-voting addition deletes the member outright.
int CRaftConsensus::OnLogEntryRemoved(const RaftEntry& entry, int32_t index) {
    if (m_callbacks.entryRemoved) {
        int rc = m_callbacks.entryRemoved(this, m_userData, entry, index);
        if (rc != 0) {
            return rc;
        }
    }
    int32_t id = -1;
    CRaftMember* member = MemberOfEntry(entry, index, &id);
    if (!member) {
        return RAFT_OK;
    }
    switch (entry.type) {
        case RAFT_ENTRY_ADD_NONVOTING:
            RemoveMember(member);
            break;
        case RAFT_ENTRY_ADD_VOTING:
            member->m_flags &= ~RAFT_MEMBER_VOTING;
            break;
        case RAFT_ENTRY_DEMOTE:
            member->m_flags |= RAFT_MEMBER_VOTING;
            break;
        case RAFT_ENTRY_REMOVE:
            member->m_flags &= ~RAFT_MEMBER_INACTIVE;
            break;
        default:
            break;
    }
    return RAFT_OK;
}

// Marks a committed addition or voting grant and clears a committed vote on demotion. ADD_VOTING
// also sets HAS_SUFFICIENT_LOG, so the leader's catch-up check skips that member from then on. A
// removal deletes the member, and RemoveMember clears m_self and m_currentLeader if they pointed
// at it.
void CRaftConsensus::ApplyConfiguration(const RaftEntry& entry, int32_t index) {
    int32_t id = -1;
    CRaftMember* member = MemberOfEntry(entry, index, &id);
    if (!member) {
        return;
    }
    switch (entry.type) {
        case RAFT_ENTRY_ADD_NONVOTING:
            member->m_flags |= RAFT_MEMBER_ADDITION_COMMITTED;
            break;
        case RAFT_ENTRY_ADD_VOTING:
            member->m_flags |= RAFT_MEMBER_ADDITION_COMMITTED | RAFT_MEMBER_VOTING_COMMITTED |
                               RAFT_MEMBER_HAS_SUFFICIENT_LOG;
            break;
        case RAFT_ENTRY_DEMOTE:
            member->m_flags &= ~RAFT_MEMBER_VOTING_COMMITTED;
            break;
        case RAFT_ENTRY_REMOVE:
            RemoveMember(member);
            break;
        default:
            break;
    }
}
