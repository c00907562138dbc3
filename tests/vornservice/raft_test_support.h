// Shared helpers of the Raft tests: a probe that records what a consensus
// object sends, persists, applies and traces, and owned copies of entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vornservice/RaftConsensus.h"

// Pairs an entry with its own copy of the data. A RaftEntry only points at its bytes, so tests use
// this type to keep entries valid after the source buffer or callback is gone.
struct OwnedEntry {
    uint32_t term = 0;
    uint32_t id = 0;
    int32_t type = RAFT_ENTRY_NORMAL;
    std::vector<uint8_t> data;

    static OwnedEntry From(const RaftEntry& e) {
        OwnedEntry o;
        o.term = e.term;
        o.id = e.id;
        o.type = e.type;
        // A zero length copies nothing, so a null data pointer is never read.
        if (e.dataLen > 0) {
            o.data.assign(e.data, e.data + e.dataLen);
        }
        return o;
    }
    // The returned view borrows this object's buffer and is valid only while this object lives and
    // its data is unchanged. Empty data yields a null pointer with length 0.
    RaftEntry View() const {
        return RaftEntry{term, id, type, data.empty() ? nullptr : data.data(),
                         static_cast<uint32_t>(data.size())};
    }
};

// An append-entries message that owns its entries.
struct OwnedAppendEntries {
    int32_t term = 0;
    int32_t prevLogIndex = 0;
    int32_t prevLogTerm = 0;
    int32_t leaderCommit = 0;
    std::vector<OwnedEntry> entries;
    // Holds the entry views handed out by View. It is rebuilt on each call, so a message from an
    // earlier View must not be used after a later call or after the object is gone.
    std::vector<RaftEntry> views;

    // Deep-copies the message and each of its entryCount entries, so the record does not depend on
    // the caller's buffers after the call.
    static OwnedAppendEntries From(const RaftAppendEntries& m) {
        OwnedAppendEntries o;
        o.term = m.term;
        o.prevLogIndex = m.prevLogIndex;
        o.prevLogTerm = m.prevLogTerm;
        o.leaderCommit = m.leaderCommit;
        for (int32_t i = 0; i < m.entryCount; ++i) {
            o.entries.push_back(OwnedEntry::From(m.entries[i]));
        }
        return o;
    }
    RaftAppendEntries View() {
        views.clear();
        for (auto& e : entries) {
            views.push_back(e.View());
        }
        // The entry pointer points into views, and is null when there are no entries.
        return RaftAppendEntries{term,
                                 prevLogIndex,
                                 prevLogTerm,
                                 leaderCommit,
                                 static_cast<int32_t>(views.size()),
                                 views.empty() ? nullptr : views.data()};
    }
};

// With the default data the entry carries the one byte 'x'.
inline OwnedEntry MakeEntry(uint32_t term, uint32_t id, int32_t type = RAFT_ENTRY_NORMAL,
                            std::string data = "x") {
    OwnedEntry e;
    e.term = term;
    e.id = id;
    e.type = type;
    e.data.assign(data.begin(), data.end());
    return e;
}

// Recorder passed as the user-data pointer of the callbacks. Each callback casts the pointer back
// with Of and appends what it sees, so tests can inspect sends, applied entries, persisted term
// and vote, and traces afterwards.
struct RaftProbe {
    struct SentVote {
        int32_t to;
        RaftRequestVote request;
    };
    struct SentAppend {
        int32_t to;
        OwnedAppendEntries message;
    };
    std::vector<SentVote> votes;
    std::vector<SentAppend> appends;
    std::vector<std::pair<int32_t, uint32_t>> applied;  // (index, entry id)
    std::vector<std::string> traces;

    // The persisted store.
    int32_t storedTerm = 0;
    // -1 means no vote is stored.
    int32_t storedVote = -1;
    // A non-zero result makes the matching persist callback return that code and leave the stored
    // values untouched. The attempt is still counted in termWrites or voteWrites.
    int persistTermResult = 0;
    int persistVoteResult = 0;
    int termWrites = 0;
    int voteWrites = 0;

    // Configuration entries name their member in the first data byte.
    bool configByData = false;

    static RaftProbe* Of(void* ud) { return static_cast<RaftProbe*>(ud); }

    // With withConfig set, entries report a member id taken from their first data byte, or -1 when
    // they have no data.
    static RaftCallbacks Callbacks(bool withConfig = false) {
        RaftCallbacks cb{};
        cb.sendRequestVote = [](CRaftConsensus*, void* ud, CRaftMember* m,
                                const RaftRequestVote& r) {
            Of(ud)->votes.push_back({m->GetId(), r});
            return 0;
        };
        cb.sendAppendEntries = [](CRaftConsensus*, void* ud, CRaftMember* m,
                                  const RaftAppendEntries& r) {
            // The message is deep-copied so that its entries remain readable after the send call
            // returns.
            Of(ud)->appends.push_back({m->GetId(), OwnedAppendEntries::From(r)});
            return 0;
        };
        cb.applyEntry = [](CRaftConsensus*, void* ud, const RaftEntry& e, int32_t index) {
            Of(ud)->applied.push_back({index, e.id});
            return 0;
        };
        cb.persistVote = [](CRaftConsensus*, void* ud, int32_t id) {
            RaftProbe* p = Of(ud);
            p->voteWrites++;
            if (p->persistVoteResult == 0) {
                p->storedVote = id;
            }
            return p->persistVoteResult;
        };
        // One call stores the term and the vote together, so a node can record a new term with its
        // vote in a single write.
        cb.persistTerm = [](CRaftConsensus*, void* ud, int32_t term, int32_t vote) {
            RaftProbe* p = Of(ud);
            p->termWrites++;
            if (p->persistTermResult == 0) {
                p->storedTerm = term;
                p->storedVote = vote;
            }
            return p->persistTermResult;
        };
        cb.log = [](CRaftConsensus*, void* ud, CRaftMember*, const char* text) {
            Of(ud)->traces.emplace_back(text);
        };
        if (withConfig) {
            cb.entryAppended = [](CRaftConsensus*, void*, const RaftEntry&, int32_t) { return 0; };
            cb.memberIdOfEntry = [](CRaftConsensus*, void*, const RaftEntry& e, int32_t) {
                return e.dataLen > 0 ? static_cast<int32_t>(e.data[0]) : -1;
            };
        }
        return cb;
    }

    // Matches a substring anywhere in any recorded trace line.
    bool Traced(const std::string& needle) const {
        for (auto& t : traces) {
            if (t.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Node selfId is added as the self member and each peer as another member, all without a link
// object. A fixed seed makes the drawn election timeout repeatable.
inline std::unique_ptr<CRaftConsensus> MakeRaft(RaftProbe& probe, int32_t selfId,
                                                std::vector<int32_t> peers, uint64_t seed = 1,
                                                bool withConfig = false) {
    std::unique_ptr<CRaftConsensus> raft(CRaftConsensus::Create());
    raft->SetCallbacks(RaftProbe::Callbacks(withConfig), &probe);
    raft->SetRandomSeed(seed);
    raft->AddMember(nullptr, selfId, true);
    for (int32_t id : peers) {
        raft->AddMember(nullptr, id, false);
    }
    return raft;
}

// Appends entries to a log (as a leader's own appends, or to set up a follower).
inline void FillLog(CRaftConsensus& raft, const std::vector<uint32_t>& terms) {
    for (size_t i = 0; i < terms.size(); ++i) {
        // Ids count up from 1000 by position; only the terms matter to the callers.
        OwnedEntry e = MakeEntry(terms[i], static_cast<uint32_t>(1000 + i));
        RaftEntry v = e.View();
        raft.GetLog().Append(v);
    }
}

// Lists the term of each entry from index 1 to the current index. It expects every such index to
// be present.
inline std::vector<uint32_t> LogTerms(CRaftConsensus& raft) {
    std::vector<uint32_t> terms;
    for (int32_t i = 1; i <= raft.GetCurrentIndex(); ++i) {
        terms.push_back(raft.GetLog().Get(i)->term);
    }
    return terms;
}
