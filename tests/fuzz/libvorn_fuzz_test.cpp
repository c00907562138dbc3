// The frames a process reads from its service, and the deframer of the
// library server's channels, fed valid frames, mutated frames and random
// bytes: every decoder either rejects or decodes inside its input, and what
// a stream of frames carries comes out whole however it is cut.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "libvorn/VornClientFrames.h"
#include "libvorn/VornLibServer.h"

namespace {

struct Reply {
    CVornProcessSettings settings;
    uint32_t value = 0;
    std::string json;
};

// Fills aOut with random settings, a random value and a JSON text of 0 to 199 bytes, and writes
// them into a registration reply: flags as 16-bit words, counts as 32-bit words at fixed offsets,
// the JSON length at offset 20, the JSON after VORN_REGISTER_REPLY_HEAD. The value goes into the
// frame through Finish.
std::string BuildReply(fuzz::Rng& aRng, Reply& aOut) {
    aOut.json = aRng.Bytes(aRng.Below(200));
    aOut.value = static_cast<uint32_t>(aRng.Engine()());
    CVornFrame f(VORN_MSG_REGISTER_REPLY, VORN_REGISTER_REPLY_HEAD + aOut.json.size());
    CVornProcessSettings& s = aOut.settings;
    s.bRegisteredBefore = aRng.OneIn(2);
    s.bFirstConnection = aRng.OneIn(2);
    s.nClusterId = static_cast<uint32_t>(aRng.Engine()());
    s.nDataCenterId = static_cast<uint32_t>(aRng.Engine()());
    s.bIsAutoConnect = aRng.OneIn(2);
    s.nSHMSize = static_cast<uint32_t>(aRng.Engine()());
    s.nSendBufferSize = static_cast<uint32_t>(aRng.Engine()());
    s.nRcvBufferSize = static_cast<uint32_t>(aRng.Engine()());
    s.nReConnectInMs = static_cast<uint32_t>(aRng.Engine()());
    s.nTransportTimeOutCounter = static_cast<uint32_t>(aRng.Engine()());
    s.nTransportEchoTimeOutInMs = static_cast<uint32_t>(aRng.Engine()());
    f.Put16(8, s.bRegisteredBefore);
    f.Put16(10, s.bFirstConnection);
    f.Put32(12, s.nClusterId);
    f.Put32(16, s.nDataCenterId);
    f.Put16(20, static_cast<uint16_t>(aOut.json.size()));
    f.Put16(22, s.bIsAutoConnect);
    f.Put32(24, s.nSHMSize);
    f.Put32(28, s.nSendBufferSize);
    f.Put32(32, s.nRcvBufferSize);
    f.Put32(36, s.nReConnectInMs);
    f.Put32(40, s.nTransportTimeOutCounter);
    f.Put32(44, s.nTransportEchoTimeOutInMs);
    f.PutBytes(VORN_REGISTER_REPLY_HEAD, aOut.json.data(), aOut.json.size());
    f.Finish(aOut.value);
    return std::string(f.Data(), f.Length());
}

// Settings as a tuple, so that ASSERT_EQ compares the written and the parsed fields one by one and
// prints both when they differ.
auto Fields(const CVornProcessSettings& s) {
    return std::make_tuple(s.bRegisteredBefore, s.bFirstConnection, s.nClusterId, s.nDataCenterId,
                           s.bIsAutoConnect, s.nSHMSize, s.nSendBufferSize, s.nRcvBufferSize,
                           s.nReConnectInMs, s.nTransportTimeOutCounter,
                           s.nTransportEchoTimeOutInMs);
}

TEST(FuzzLibvornClientFrames, ServiceFramesDecodeOrAreRejected) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(1);
    const int iterations = fuzz::Iterations(60000);
    int decoded = 0;
    for (int i = 0; i < iterations; ++i) {
        Reply sent;
        // Every iteration builds a fresh valid reply; it is the seed for the mutation below even
        // when the round trip is not checked.
        const std::string valid = BuildReply(rng, sent);
        // A valid reply gives back what was written into it.
        if (i % 8 == 0) {
            const fuzz::Exact frame(valid);
            Reply got;
            ASSERT_EQ(AW_OK, VornParseRegistrationReply(frame.data(), frame.size(), got.settings,
                                                        got.value, got.json))
                << "iteration " << i;
            ASSERT_EQ(Fields(sent.settings), Fields(got.settings)) << "iteration " << i;
            ASSERT_EQ(sent.value, got.value);
            ASSERT_EQ(sent.json, got.json);
        }
        // One input in three is 0 to 79 random bytes; the rest are mutations of the valid reply,
        // which keep most of a real frame's layout.
        const std::string input = rng.OneIn(3) ? rng.Bytes(rng.Below(80)) : rng.Mutate(valid);
        const fuzz::Exact frame(input);

        size_t total = 0;
        const AwResult split = VornSplitFrame(frame.data(), frame.size(), total);
        // A split that succeeds names a length that covers at least the head, stays inside the
        // input and is the 16-bit length word at offset 2.
        if (split == AW_OK) {
            ASSERT_GE(total, size_t{VORN_FRAME_HEAD});
            ASSERT_LE(total, frame.size());
            ASSERT_EQ(total, VornGet16(frame.data() + 2));
        } else {
            // Any other result must be one of the two refusals; a crash or any other code fails
            // the test.
            ASSERT_TRUE(split == AW_ERROR_PARTIAL_DATA || split == AW_ERROR_INVALID_ARG);
        }

        Reply got;
        if (VornParseRegistrationReply(frame.data(), frame.size(), got.settings, got.value,
                                       got.json) == AW_OK) {
            ++decoded;
            // A decoded reply has no bytes after its JSON: the head and the JSON make up the whole
            // input, and the JSON is those input bytes unchanged.
            ASSERT_EQ(got.json.size() + VORN_REGISTER_REPLY_HEAD, frame.size());
            ASSERT_EQ(0, got.json.compare(0, std::string::npos,
                                          frame.data() + VORN_REGISTER_REPLY_HEAD,
                                          got.json.size()));
        }
        CVornProcessSettings listener;
        // The same input goes through every decoder, whatever its type word says.
        if (VornParsePeerListener(frame.data(), frame.size(), listener) == AW_OK) {
            ASSERT_GE(frame.size(), size_t{VORN_PEER_LISTENER_LENGTH});
            ASSERT_TRUE(listener.bPeerListenerKnown);
        }
        const char* text = nullptr;
        size_t textLength = 0;
        if (VornParseText(frame.data(), frame.size(), text, textLength) == AW_OK) {
            // The text must point inside the input, not into a copy or past the end.
            ASSERT_GE(text, frame.data());
            ASSERT_LE(text + textLength, frame.data() + frame.size());
            // Touch every byte so that the sanitizer checks the range.
            volatile unsigned sum = 0;
            for (size_t k = 0; k < textLength; ++k) {
                sum = sum + static_cast<unsigned char>(text[k]);
            }
        }
    }
    // Without one decoded mutation, the checks after a successful parse were never exercised.
    EXPECT_GT(decoded, 0) << "the mutations never kept a reply valid";
}

TEST(FuzzLibvornClientFrames, BuiltFramesSplitAndReadBack) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(2);
    const int iterations = fuzz::Iterations(8000);
    for (int i = 0; i < iterations; ++i) {
        // Mostly short names, now and then one near or past the frame bound.
        const size_t length =
            rng.OneIn(200) ? VORN_FRAME_MAX - VORN_REGISTER_HEAD - 8 + rng.Below(16) : rng.Below(64);
        // The name is one byte repeated, so a cut or shifted copy of it still shows in the
        // compares below.
        const std::string name(length, static_cast<char>(rng.Byte()));
        const std::string reg = VornBuildRegistration(static_cast<uint16_t>(rng.Below(65536)),
                                                      rng.Below(1u << 31), 7, name);
        const std::string ready = VornBuildReadyReport(name);
        // A name of 0 bytes, which Below(64) can give, must also make the builder return an empty
        // frame.
        const bool fits = !name.empty() && name.size() + VORN_REGISTER_HEAD <= VORN_FRAME_MAX;
        ASSERT_EQ(fits, !reg.empty()) << "name of " << name.size() << " bytes";
        if (!fits) {
            continue;
        }
        ASSERT_EQ(reg.size(), VORN_REGISTER_HEAD + name.size());
        ASSERT_EQ(0, reg.compare(VORN_REGISTER_HEAD, std::string::npos, name));
        ASSERT_FALSE(ready.empty());
        // Two frames back to back: each split must stop at the end of its own frame.
        const std::string stream = reg + ready;
        const fuzz::Exact bytes(stream);
        size_t total = 0;
        ASSERT_EQ(AW_OK, VornSplitFrame(bytes.data(), bytes.size(), total));
        ASSERT_EQ(reg.size(), total);
        // total is reused for the second frame, which starts where the first one ended.
        ASSERT_EQ(AW_OK, VornSplitFrame(bytes.data() + total, bytes.size() - total, total));
        ASSERT_EQ(ready.size(), total);
        ASSERT_EQ(0, ready.compare(VORN_READY_HEAD, std::string::npos, name));
        // A cut anywhere inside the first frame only asks for more bytes.
        const size_t cut = rng.Below(static_cast<uint32_t>(reg.size()));
        const fuzz::Exact part(stream.substr(0, cut));
        ASSERT_EQ(AW_ERROR_PARTIAL_DATA, VornSplitFrame(part.data(), part.size(), total));
    }
}

// A channel that is never connected: the bytes a transport would deliver
// are handed to HandleMessage directly, the way the stream base does.
class CRecordingChannel : public CVornLibServerChannel {
public:
    struct Message {
        uint16_t type;
        uint32_t value;
        std::string payload;
        bool operator==(const Message& o) const {
            return type == o.type && value == o.value && payload == o.payload;
        }
    };
    // Keeps a copy of each message, since the payload pointer belongs to the buffer HandleMessage
    // was given.
    void OnVornMessage(uint16_t aType, uint32_t aValue, const char* aPayload,
                       size_t aLength) override {
        received.push_back({aType, aValue, std::string(aPayload, aLength)});
    }
    std::vector<Message> received;
};

// A channel frame: type in the first 16 bits, bytes 2 and 3 left zero, the total length (head plus
// payload) at offset 4 and the value at offset 8. A 5-byte payload declares HEAD_LENGTH + 5.
std::string ChannelFrame(const CRecordingChannel::Message& m) {
    std::string f(CVornLibServerChannel::HEAD_LENGTH, '\0');
    VornPut16(&f[0], m.type);
    VornPut32(&f[4], static_cast<uint32_t>(f.size() + m.payload.size()));
    VornPut32(&f[8], m.value);
    return f + m.payload;
}

// Delivers aStream in chunks of random size, keeping the unread rest as a
// transport's receive buffer does.  False when the channel gave up on the
// stream (it consumed everything in one step after an impossible length).
bool Deliver(fuzz::Rng& aRng, CRecordingChannel& aChannel, const std::string& aStream) {
    std::string pending;
    size_t at = 0;
    while (at < aStream.size()) {
        // A chunk takes 1 byte up to the whole unread rest, so a frame may arrive split or several
        // frames at once.
        const size_t chunk = 1 + aRng.Below(static_cast<uint32_t>(aStream.size() - at));
        pending.append(aStream, at, chunk);
        at += chunk;
        for (;;) {
            const fuzz::Exact bytes(pending);
            // Called again after each frame it takes, since one chunk may hold several frames.
            const size_t used = aChannel.HandleMessage(bytes.data(), bytes.size());
            EXPECT_LE(used, bytes.size());
            // Nothing taken: the channel waits for more bytes.
            if (used == 0) {
                break;
            }
            const bool whole = used == bytes.size();
            const uint32_t declared =
                bytes.size() >= 8 ? VornGet32(bytes.data() + 4) : 0;
            pending.erase(0, used);
            // Taking the whole buffer although the first frame declared another length is the
            // channel throwing the stream away.
            if (whole && declared != used) {
                return false;
            }
            if (pending.empty()) {
                break;
            }
        }
    }
    return true;
}

TEST(FuzzLibvornChannel, StreamsOfFramesArriveWholeAndGarbageIsRefused) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(3);
    const int iterations = fuzz::Iterations(3000);
    for (int i = 0; i < iterations; ++i) {
        CRecordingChannel channel;
        std::vector<CRecordingChannel::Message> sent;
        std::string stream;
        const uint32_t count = 1 + rng.Below(6);
        for (uint32_t k = 0; k < count; ++k) {
            // One message in 50 carries up to 199999 bytes, a length only the 32-bit length word
            // holds.
            const uint32_t size = rng.OneIn(50) ? rng.Below(200000) : rng.Below(300);
            sent.push_back({static_cast<uint16_t>(rng.Below(65536)),
                            static_cast<uint32_t>(rng.Engine()()), rng.Bytes(size)});
            stream += ChannelFrame(sent.back());
        }
        if (i % 2 == 0) {
            // The valid stream: every message comes out as it went in.
            ASSERT_TRUE(Deliver(rng, channel, stream)) << "iteration " << i;
            // The valid stream must come out as the same messages in the same order, however
            // Deliver cut it.
            ASSERT_EQ(sent, channel.received) << "iteration " << i;
            continue;
        }
        // Mutated or random bytes: whatever is delivered lies inside the
        // input, and a message decoded is a run of the input's bytes.
        const std::string input =
            rng.OneIn(3) ? rng.Bytes(rng.Below(400)) : rng.Mutate(stream.substr(0, 4000));
        // Here the channel may give up; what it delivered before that is still checked.
        Deliver(rng, channel, input);
        for (const auto& m : channel.received) {
            ASSERT_LE(m.payload.size() + CVornLibServerChannel::HEAD_LENGTH, input.size());
            // A payload not found in the input would have been made up or read from outside it.
            ASSERT_NE(std::string::npos, input.find(m.payload)) << "iteration " << i;
        }
    }
}

}  // namespace
