// The frames this side of the service protocol writes and reads, checked
// byte for byte: both ends build from one wire header, so these bytes pin
// the wire itself.
#include <gtest/gtest.h>

#include <utility>

#include "libvorn/VornClientFrames.h"
#include "libvorn_test_support.h"

namespace {

using libvorntest::Get16;
using libvorntest::Get32;
using libvorntest::Put16;
using libvorntest::Put32;
using libvorntest::ServiceFrame;

// Each pair is (expected, constant), so renumbering a type or resizing a head in the shared header
// fails here.
TEST(LibvornFrames, TheWireIsPinnedByteForByte) {
    // Type numbers and head sizes that both ends read from the wire header.
    const std::pair<unsigned, unsigned> numbers[] = {
        {VORN_MSG_REGISTER, 0},
        {VORN_MSG_REGISTER_REPLY, 1},
        {VORN_MSG_ADDR_ANNOUNCE, 4},
        {VORN_MSG_PEER_HELLO, 6},
        {VORN_MSG_GROUP_MATCH, 14},
        {VORN_MSG_ADDR_QUERY, 17},
        {VORN_MSG_ADDR_ANSWER, 18},
        {VORN_MSG_KILL, 22},
        {VORN_MSG_START, 23},
        {VORN_MSG_RESTART, 25},
        {VORN_MSG_KILL_ALL, 26},
        {VORN_MSG_PROCESS_REPORT, 27},
        {VORN_MSG_BOOT_END, 30},
        {VORN_MSG_ADDR_WITHDRAW, 31},
        {VORN_MSG_RECORD_CHANGED, 32},
        {VORN_MSG_KILL_DONE, 33},
        {VORN_MSG_START_DONE, 34},
        {VORN_MSG_RESTART_DONE, 35},
        {VORN_MSG_CLUSTER_QUERY, 36},
        {VORN_MSG_CLUSTER_ANSWER, 37},
        {VORN_MSG_ADD_PEER, 40},
        {VORN_MSG_REMOVE_PEER, 41},
        {VORN_MSG_LOCAL_FORWARD, 42},
        {VORN_MSG_REMOTE_FORWARD, 43},
        {VORN_MSG_PEER_LISTENER_RESTART, 47},
        {VORN_MSG_PEER_LISTENER_STOP, 48},
        {VORN_MSG_PEER_ADDED, 49},
        {VORN_MSG_PEER_STATE, 50},
        {VORN_MSG_PEER_REMOVED, 51},
        {VORN_MSG_PEER_LISTENER, 52},
        {VORN_MSG_RAFT_VOTE, 55},
        {VORN_MSG_RAFT_VOTE_RESPONSE, 56},
        {VORN_MSG_RAFT_APPEND, 57},
        {VORN_MSG_RAFT_APPEND_RESPONSE, 58},
        {VORN_MSG_ECHO, 59},
        {VORN_MSG_SHUTDOWN, 60},
        {VORN_MSG_PUBLISH, 62},
        {VORN_MSG_SUBSCRIBE, 63},
        {VORN_MSG_PUBLISHED, 64},
        {VORN_FRAME_HEAD, 8},
        {VORN_REGISTER_HEAD, 24},
        {VORN_REGISTER_REPLY_HEAD, 48},
        {VORN_READY_HEAD, 16},
        {kVornRegisterMarker, 0x564E},
    };
    for (const auto& n : numbers) {
        EXPECT_EQ(n.second, n.first);
    }
    // The explicit length of 27 is needed because the literal contains zero bytes, which a plain
    // C-string constructor would stop at.
    const std::string regBytes(
        "\x00\x00\x00\x1b\x01\x02\x03\x04\x12\x34\x00\x00\xa0\xb0\xc0\xd0"
        "\x56\x4e\x00\x00\x00\x00\x00\x03"
        "app",
        27);
    // The argument order differs from the layout: the first argument lands at offset 8, the second
    // at 12, the third at 4, and the name after the 24-byte head.
    EXPECT_EQ(regBytes, VornBuildRegistration(0x1234, 0xA0B0C0D0u, 0x01020304u, "app"));
    // A 12-byte frame whose 4-byte body starts after the 8-byte head. Finish fills in the head,
    // including the value given to it.
    CVornFrame frame(VORN_MSG_ECHO, 12);
    frame.Put32(8, 3);
    frame.Finish(0x0A0B0C0D);
    EXPECT_EQ(std::string("\x00\x3b\x00\x0c\x0a\x0b\x0c\x0d\x00\x00\x00\x03", 12),
              std::string(frame.Data(), frame.Length()));

    const std::string reg = VornBuildRegistration(0x1234, 0xA0B0C0D0u, 0x01020304u, "app");
    ASSERT_EQ(27u, reg.size());
    // Offsets 0 and 2 hold the type (0 for register) and the total length (24 + 3 = 27). Offsets
    // 10 and 18 are zero padding, and offset 20 holds the name length.
    EXPECT_EQ(0, Get16(reg, 0));
    EXPECT_EQ(27, Get16(reg, 2));
    EXPECT_EQ(0x01020304u, Get32(reg, 4));
    EXPECT_EQ(0x1234, Get16(reg, 8));
    EXPECT_EQ(0, Get16(reg, 10));
    EXPECT_EQ(0xA0B0C0D0u, Get32(reg, 12));
    EXPECT_EQ(kVornRegisterMarker, Get16(reg, 16));
    EXPECT_EQ(0, Get16(reg, 18));
    EXPECT_EQ(3u, Get32(reg, 20));
    EXPECT_EQ("app", reg.substr(24));

    // The ready report has type 27 with a 16-byte head, so the name "app" makes 19 bytes. The
    // words at offsets 4 and 8 are zero.
    const std::string ready = VornBuildReadyReport("app");
    ASSERT_EQ(19u, ready.size());
    EXPECT_EQ(27, Get16(ready, 0));
    EXPECT_EQ(19, Get16(ready, 2));
    EXPECT_EQ(0u, Get32(ready, 4));
    EXPECT_EQ(0u, Get32(ready, 8));
    EXPECT_EQ(3u, Get32(ready, 12));
    EXPECT_EQ("app", ready.substr(16));

    // A name that cannot fit a frame, or none, gives no frame at all.
    EXPECT_TRUE(VornBuildRegistration(2, 1, 1, "").empty());
    EXPECT_TRUE(VornBuildReadyReport("").empty());
    // The total length field is 16 bits. A 24-byte head plus 65511 name bytes is exactly 65535,
    // and one byte more would need 65536, so no frame is built.
    EXPECT_EQ(65535u, VornBuildRegistration(2, 1, 1, std::string(65535 - 24, 'n')).size());
    EXPECT_TRUE(VornBuildRegistration(2, 1, 1, std::string(65535 - 23, 'n')).empty());
    // A 16-byte head plus 65520 bytes would also be 65536.
    EXPECT_TRUE(VornBuildReadyReport(std::string(65535 - 15, 'n')).empty());
}

TEST(LibvornFrames, SplitNeedsTheWholeFrameAndRefusesAnImpossibleLength) {
    // The first frame is 8 + 4 = 12 bytes and the second is 8. Only the first matters to each
    // case.
    const std::string two = ServiceFrame(59, "abcd") + ServiceFrame(60, "");
    struct Case {
        size_t available;
        AwResult result;
        size_t total;
    } cases[] = {
        {0, AW_ERROR_PARTIAL_DATA, 0},
        {7, AW_ERROR_PARTIAL_DATA, 0},
        {11, AW_ERROR_PARTIAL_DATA, 0},
        {12, AW_OK, 12},
        {20, AW_OK, 12},
    };
    // Up to 11 bytes the result is partial with total 0. At 12 bytes the first frame is whole. At
    // 20 bytes it still reports 12, because one call splits off only one frame.
    for (const Case& c : cases) {
        size_t total = 0;
        EXPECT_EQ(c.result, VornSplitFrame(two.data(), c.available, total)) << c.available;
        EXPECT_EQ(c.total, total) << c.available;
    }
    // A declared length of 7 is shorter than the 8-byte head, so no amount of further data could
    // make it valid.
    std::string shorter = ServiceFrame(59, "");
    Put16(shorter, 2, 7);
    size_t total = 0;
    EXPECT_EQ(AW_ERROR_INVALID_ARG, VornSplitFrame(shorter.data(), shorter.size(), total));
}

// Builds a registration reply frame: a 40-byte fixed payload after the 8-byte head (48 in all),
// with the JSON length declared at payload offset 12. The six words from offset 16 hold 100 + i,
// for example 116 at i = 16.
std::string Reply(uint16_t aDeclared, const std::string& aJson) {
    std::string p(40, '\0');
    Put16(p, 0, 1);
    Put16(p, 2, 1);
    Put32(p, 4, 11);
    Put32(p, 8, 12);
    Put16(p, 12, aDeclared);
    Put16(p, 14, 1);
    for (size_t i = 16; i < 40; i += 4) {
        Put32(p, i, static_cast<uint32_t>(100 + i));  // frame offset i + 8
    }
    return ServiceFrame(1, p + aJson, 0xCAFE);
}

TEST(LibvornFrames, RegistrationReplyIsReadOnlyWhenItsLengthsAgree) {
    CVornProcessSettings s;
    uint32_t value = 0;
    std::string json;
    // The declared length 7 equals the size of the JSON text, so the reply is read and all
    // settings are filled.
    const std::string good = Reply(7, "{\"a\":1}");
    ASSERT_EQ(AW_OK, VornParseRegistrationReply(good.data(), good.size(), s, value, json));
    EXPECT_EQ(0xCAFEu, value);
    EXPECT_TRUE(s.bRegisteredBefore);
    EXPECT_TRUE(s.bFirstConnection);
    EXPECT_EQ(11u, s.nClusterId);
    EXPECT_EQ(12u, s.nDataCenterId);
    EXPECT_TRUE(s.bIsAutoConnect);
    EXPECT_EQ(116u, s.nSHMSize);
    EXPECT_EQ(120u, s.nSendBufferSize);
    EXPECT_EQ(124u, s.nRcvBufferSize);
    EXPECT_EQ(128u, s.nReConnectInMs);
    EXPECT_EQ(132u, s.nTransportTimeOutCounter);
    EXPECT_EQ(136u, s.nTransportEchoTimeOutInMs);
    EXPECT_EQ("{\"a\":1}", json);

    // A declared length of 0 with no text is valid and gives an empty JSON string.
    const std::string repeat = Reply(0, "");
    EXPECT_EQ(AW_OK, VornParseRegistrationReply(repeat.data(), repeat.size(), s, value, json));
    EXPECT_EQ("", json);

    std::string otherType = good;
    Put16(otherType, 0, 30);
    // Refused: a declared length one more and one less than the text, a frame one byte short of
    // the 48-byte head, and a frame of another type.
    const std::string cases[] = {Reply(8, "{\"a\":1}"), Reply(6, "{\"a\":1}"), good.substr(0, 47),
                                 otherType};
    for (const std::string& bad : cases) {
        EXPECT_EQ(AW_ERROR_INVALID_ARG,
                  VornParseRegistrationReply(bad.data(), bad.size(), s, value, json));
    }
}

TEST(LibvornFrames, TextAndPeerListenerStayWithinTheirFrame) {
    struct Case {
        uint32_t declared;
        std::string text;
        AwResult result;
    } cases[] = {
        {0, "", AW_OK},
        {3, "abc", AW_OK},
        {2, "abc", AW_OK},
        {4, "abc", AW_ERROR_INVALID_ARG},
        {0xFFFFFFFFu, "abc", AW_ERROR_INVALID_ARG},
    };
    for (const Case& c : cases) {
        std::string p(4, '\0');
        Put32(p, 0, c.declared);
        const std::string f = ServiceFrame(32, p + c.text);
        const char* text = nullptr;
        size_t length = 0;
        ASSERT_EQ(c.result, VornParseText(f.data(), f.size(), text, length)) << c.declared;
        if (c.result == AW_OK) {
            EXPECT_EQ(c.text.substr(0, c.declared), std::string(text, length));
        }
    }
    // A text frame without its 4-byte length field is refused.
    const std::string head = ServiceFrame(32, "");
    const char* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(AW_ERROR_INVALID_ARG, VornParseText(head.data(), head.size(), text, length));

    CVornProcessSettings s;
    std::string p(8, '\0');
    // The payload holds a 32-bit IPv4 address at offset 0 and a 16-bit port at offset 4.
    Put32(p, 0, 0x7F000001);
    Put16(p, 4, 7001);
    Put16(p, 6, 1);
    const std::string f = ServiceFrame(52, p);
    ASSERT_EQ(AW_OK, VornParsePeerListener(f.data(), f.size(), s));
    EXPECT_TRUE(s.bPeerListenerKnown);
    EXPECT_EQ(0x7F000001u, s.nPeerListenerIpv4);
    EXPECT_EQ(7001, s.nPeerListenerPort);
    EXPECT_FALSE(s.bPeerListening);
    // Fifteen bytes is one short of the 8-byte head plus the 8-byte payload.
    EXPECT_EQ(AW_ERROR_INVALID_ARG, VornParsePeerListener(f.data(), 15, s));
}

}  // namespace
