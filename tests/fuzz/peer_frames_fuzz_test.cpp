// A peer link's deframer fed mutated routing and Raft frames and random
// bytes after a valid hello: the sink gets only frames of the exact length
// of their type, each a run of the bytes received, and nothing reads past
// the frame (the append-entries decoder above all).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libvorn/VornWire.h"
#include "vornservice/RaftConsensus.h"
#include "vornservice/VornPeerChannel.h"

namespace {

// The hello, announce and group-match frames carry kCid and kPeerDid, the same values the channel
// is built with for its peer, so those frames name the peer the channel expects. kLocalDid is both
// the channel's own did and the one member added to the Raft group.
constexpr uint32_t kCid = 7;
constexpr uint32_t kLocalDid = 101;
constexpr uint32_t kPeerDid = 202;

// Counts connections and delivered frames, and checks every routing frame the channel passes up
// against the bytes of the current delivery.
class CSink : public IVornPeerChannelSink {
public:
    void OnAddressAnnounce(IVornPeerChannel*, const char* aFrame, size_t aLength) override {
        Check(VORN_ANNOUNCE_LENGTH, aFrame, aLength);
    }
    // Connecting joins Raft and disconnecting leaves it, so a channel taking part in consensus is
    // always one the sink has seen connect.
    void OnChannelDisconnected(IVornPeerChannel* aChannel) override { aChannel->LeaveRaft(); }
    void OnChannelConnected(IVornPeerChannel* aChannel) override {
        ++connected;
        aChannel->JoinRaft();
    }
    void OnAddressWithdraw(IVornPeerChannel*, const char* aFrame, size_t aLength) override {
        Check(VORN_WITHDRAW_LENGTH, aFrame, aLength);
    }
    void OnGroupMatch(IVornPeerChannel*, const char* aFrame, size_t aLength) override {
        Check(VORN_GROUP_MATCH_LENGTH, aFrame, aLength);
    }
    // Forwarded frames vary in length with their tail, so a want of zero leaves out the
    // exact-length check and keeps only the header and input checks.
    void OnForward(const char* aFrame, size_t aLength) override { Check(0, aFrame, aLength); }
    void OnChannelDestroyed(IVornPeerChannel*) override {}
    void OnChannelCreated(IVornPeerChannel*) override {}

    // The bytes of the delivery under way.
    std::string input;
    // The test requires exactly one connection after the hello.
    int connected = 0;
    // Summed over all rounds; the test expects at least one frame to get through.
    int delivered = 0;

private:
    // The length field at offset 2 of the header must equal the delivered length, so a frame cut
    // short or run into the next fails. The frame must also appear as one contiguous run in input,
    // which holds the whole delivery, so a frame put together from several chunks still matches.
    void Check(size_t aWant, const char* aFrame, size_t aLength) {
        ++delivered;
        if (aWant) {
            EXPECT_EQ(aWant, aLength);
        }
        EXPECT_EQ(aLength, VornGet16(aFrame + 2));
        EXPECT_NE(std::string::npos, input.find(std::string(aFrame, aLength)));
    }
};

struct RaftDeleter {
    void operator()(CRaftConsensus* r) const { delete r; }
};

// Lays out a zeroed head, then each word as 32 bits, then the tail. For two words and no tail the
// frame is VORN_FRAME_HEAD + 8 bytes long.
std::string Frame(uint16_t aType, const std::vector<uint32_t>& aWords, const std::string& aTail = {}) {
    std::string f(VORN_FRAME_HEAD + 4 * aWords.size(), '\0');
    for (size_t i = 0; i < aWords.size(); ++i) {
        VornPut32(&f[VORN_FRAME_HEAD + 4 * i], aWords[i]);
    }
    f += aTail;
    // The head is written last, after the tail is appended, so its length counts head, words and
    // tail.
    VornPutHead(&f[0], aType, static_cast<uint16_t>(f.size()));
    return f;
}

// Picks one of eight frame types at even odds. Raft fields are drawn from small ranges such as 0
// to 3.
std::string ValidFrame(fuzz::Rng& aRng) {
    auto word = [&] { return static_cast<uint32_t>(aRng.Engine()()); };
    switch (aRng.Below(8)) {
    case 0:
        return Frame(VORN_MSG_ADDR_ANNOUNCE, {kCid, kPeerDid, 0, word(), word(), 0});
    case 1:
        return Frame(VORN_MSG_GROUP_MATCH, {kCid, kPeerDid, 0, word(), word(), 0});
    case 2:
        return Frame(VORN_MSG_ADDR_WITHDRAW, {word(), word(), 0});
    case 3:
        return Frame(VORN_MSG_REMOTE_FORWARD, {word()}, aRng.Bytes(aRng.Below(64)));
    case 4:
        return Frame(VORN_MSG_RAFT_VOTE, {aRng.Below(4), kPeerDid, aRng.Below(4), aRng.Below(4)});
    case 5:
        return Frame(VORN_MSG_RAFT_VOTE_RESPONSE, {aRng.Below(4), aRng.Below(2)});
    case 6:
        return Frame(VORN_MSG_RAFT_APPEND_RESPONSE,
                     {aRng.Below(4), aRng.Below(2), aRng.Below(4), aRng.Below(4)});
    // Each entry is four words, built by Frame with type 0 and its head cut off, followed by its
    // data. The fourth word is the data length, and the fifth word of the append frame is the
    // entry count. For example, two entries with 5 and 0 data bytes give a tail of 16+5+16+0 = 37
    // bytes.
    default: {
        const uint32_t count = aRng.Below(4);
        std::string entries;
        for (uint32_t i = 0; i < count; ++i) {
            const std::string data = aRng.Bytes(aRng.Below(40));
            entries += Frame(0, {aRng.Below(4), word(), aRng.Below(3),
                                 static_cast<uint32_t>(data.size())})
                           .substr(VORN_FRAME_HEAD) +
                       data;
        }
        return Frame(VORN_MSG_RAFT_APPEND, {aRng.Below(4), aRng.Below(4), aRng.Below(4),
                                            aRng.Below(4), count},
                     entries);
    }
    }
}

// Hands the bytes over in chunks, keeping the unread rest as a receive
// buffer does.
void Deliver(fuzz::Rng& aRng, CVornPeerChannel& aChannel, const std::string& aStream) {
    std::string pending;
    size_t at = 0;
    while (at < aStream.size()) {
        // The chunk is between one byte and all that remains, so at always advances and the loop
        // ends.
        const size_t chunk = 1 + aRng.Below(static_cast<uint32_t>(aStream.size() - at));
        pending.append(aStream, at, chunk);
        at += chunk;
        // HandleMessage returns the bytes it consumed. One chunk may finish several frames, so the
        // loop repeats. Zero means a frame is still incomplete, so the loop waits for the next
        // chunk.
        while (!pending.empty()) {
            const fuzz::Exact bytes(pending);
            const size_t used = aChannel.HandleMessage(bytes.data(), bytes.size());
            ASSERT_LE(used, bytes.size());
            if (used == 0) {
                break;
            }
            // The consumed bytes are removed so the unread rest carries over into the next chunk.
            pending.erase(0, used);
        }
    }
}

TEST(FuzzPeerFrames, FramesAfterTheHelloDecodeOrAreDropped) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(40);
    // A single consensus object serves every round's channel. Its callbacks come from the channel
    // class, and the local did is its only added member.
    std::unique_ptr<CRaftConsensus, RaftDeleter> raft(CRaftConsensus::Create());
    RaftCallbacks cb{};
    CVornPeerChannel::InstallRaftSend(cb);
    raft->SetCallbacks(cb, nullptr);
    raft->AddMember(nullptr, static_cast<int32_t>(kLocalDid), true);

    const int rounds = fuzz::Iterations(1200);
    int delivered = 0;
    for (int round = 0; round < rounds; ++round) {
        CSink sink;
        // Created with new and ended with Destroy, not delete.
        auto* channel = new CVornPeerChannel(&sink, 0x7F000002, 4000, kCid, kLocalDid, 0x7F000003,
                                             4001, kCid, kPeerDid, raft.get());
        sink.input = Frame(VORN_MSG_PEER_HELLO, {kCid, kPeerDid});
        Deliver(rng, *channel, sink.input);
        ASSERT_EQ(1, sink.connected) << "round " << round;
        ASSERT_TRUE(channel->IsEstablished());
        // Each channel takes 40 deliveries. One in four is raw bytes, up to 119 of them. The rest
        // are one to three frames, each either valid or mutated at even odds.
        for (int i = 0; i < 40; ++i) {
            std::string input;
            if (rng.OneIn(4)) {
                input = rng.Bytes(rng.Below(120));
            } else {
                const uint32_t frames = 1 + rng.Below(3);
                for (uint32_t k = 0; k < frames; ++k) {
                    input += rng.OneIn(2) ? ValidFrame(rng) : rng.Mutate(ValidFrame(rng));
                }
            }
            // Set before delivery, so the sink's checks search only this delivery's bytes.
            sink.input = input;
            Deliver(rng, *channel, input);
        }
        delivered += sink.delivered;
        // Leaves Raft before Destroy, as the consensus object lives on into the next round.
        channel->LeaveRaft();
        channel->Destroy();
    }
    EXPECT_GT(delivered, 0) << "no routing frame ever reached the sink";
}

}  // namespace
