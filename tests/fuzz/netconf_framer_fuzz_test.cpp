// NETCONF re-framing fed message streams cut at random points, mutated
// streams and random bytes: the messages that come out are those a plain
// left-to-right search for the end marker finds, however the bytes are cut,
// and the unfinished rest never outgrows the bound.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nimblang/NetConfObject.h"

namespace {

const std::string kMarker = "]]>]]>";

// A message body that may hold chunks of the marker but never all of it.
std::string Body(fuzz::Rng& aRng) {
    static const char* const kParts[] = {"<rpc>", "</rpc>", "]", "]]", "]]>", "]]>]", "]]>]]",
                                         ">",     "\n",     "x"};
    std::string out;
    const uint32_t parts = aRng.Below(12);
    for (uint32_t i = 0; i < parts; ++i) {
        out += aRng.OneIn(3) ? aRng.Bytes(aRng.Below(40)) : kParts[aRng.Below(10)];
    }
    size_t at;
    while ((at = out.find(kMarker)) != std::string::npos) {
        out.erase(at, kMarker.size());
    }
    // An end like "]]>" would join the marker after it into an earlier one.
    while ((out + kMarker).find(kMarker) != out.size()) {
        out.pop_back();
    }
    return out;
}

// What a whole-stream search finds: the messages and the unfinished rest.
std::vector<std::string> Split(const std::string& aStream, std::string& aRest) {
    std::vector<std::string> out;
    size_t start = 0;
    size_t at;
    while ((at = aStream.find(kMarker, start)) != std::string::npos) {
        out.push_back(aStream.substr(start, at - start));
        start = at + kMarker.size();
    }
    aRest = aStream.substr(start);
    return out;
}

// Hands aStream to the framer in chunks of random size; false when the
// framer gave up on the stream.
bool Feed(fuzz::Rng& aRng, CNetConfFramer& aFramer, const std::string& aStream,
          std::vector<std::string>& aOut, size_t aLimit) {
    size_t at = 0;
    while (at < aStream.size()) {
        const size_t chunk =
            1 + aRng.Below(static_cast<uint32_t>(std::min<size_t>(aStream.size() - at, 64)));
        const fuzz::Exact bytes(aStream.substr(at, chunk));
        at += chunk;
        std::vector<CAWString> messages;
        const bool ok = aFramer.Append(bytes.data(), bytes.size(), messages);
        for (const CAWString& m : messages) {
            aOut.emplace_back(m.data(), m.size());
        }
        if (!ok) {
            EXPECT_EQ(0u, aFramer.Pending().size());
            return false;
        }
        EXPECT_LE(aFramer.Pending().size(), aLimit);
    }
    return true;
}

TEST(FuzzNetConfFramer, CutStreamsGiveBackTheirMessages) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(30);
    const int iterations = fuzz::Iterations(20000);
    for (int i = 0; i < iterations; ++i) {
        std::vector<std::string> sent;
        std::string stream;
        const uint32_t count = rng.Below(6);
        for (uint32_t k = 0; k < count; ++k) {
            sent.push_back(Body(rng));
            stream += sent.back() + kMarker;
        }
        const std::string tail = Body(rng);
        stream += tail;
        std::string input = stream;
        if (i % 2 == 1) {
            input = rng.OneIn(3) ? rng.Bytes(rng.Below(200)) : rng.Mutate(stream);
        }
        std::string rest;
        const std::vector<std::string> want = Split(input, rest);
        if (i % 2 == 0) {
            ASSERT_EQ(sent, want);  // the model itself reads the valid stream back
            ASSERT_EQ(tail, rest);
        }
        CNetConfFramer framer;
        std::vector<std::string> got;
        ASSERT_TRUE(Feed(rng, framer, input, got, CNetConfFramer::kDefaultLimit))
            << "iteration " << i;
        ASSERT_EQ(want, got) << "iteration " << i;
        ASSERT_EQ(rest, std::string(framer.Pending().data(), framer.Pending().size()))
            << "iteration " << i;
    }
}

TEST(FuzzNetConfFramer, AnUnfinishedMessagePastTheBoundEndsTheStream) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(31);
    const int iterations = fuzz::Iterations(20000);
    for (int i = 0; i < iterations; ++i) {
        const size_t limit = 1 + rng.Below(64);
        std::string input;
        const uint32_t count = rng.Below(5);
        for (uint32_t k = 0; k < count; ++k) {
            input += (rng.OneIn(2) ? rng.Bytes(rng.Below(80)) : Body(rng)) +
                     (rng.OneIn(4) ? std::string() : kMarker);
        }
        CNetConfFramer framer(limit);
        std::vector<std::string> got;
        if (Feed(rng, framer, input, got, limit)) {
            // Nothing was dropped: the messages are those of the whole stream.
            std::string rest;
            ASSERT_EQ(Split(input, rest), got) << "iteration " << i;
        }
    }
}

}  // namespace
