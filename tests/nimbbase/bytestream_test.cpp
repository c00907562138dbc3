/*
 * Tests the byte stream template over message blocks. With the network-order convertor, each value
 * must appear big-endian on the wire and read back equal; the null convertor leaves host order.
 * ProbeStream exposes the separate read and write statuses, so a test can check that a failure
 * sticks in one direction only. Wire flattens the whole block chain into one string for exact byte
 * comparison, and Bytes builds the expected strings from integer lists. The cases cover reads
 * across chained blocks, short writes and reads, the two-byte big-endian length prefix of strings
 * and its limits, and raw bytes that pass unconverted.
 */
#include "nimbbase/AWByteStream.h"
#include "nimbbase/AWMessageBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Exposes the two statuses so that tests can tell which failure was kept.
template <class Convertor>
class ProbeStream : public CAWByteStreamT<CAWMessageBlock, Convertor> {
public:
    using CAWByteStreamT<CAWMessageBlock, Convertor>::CAWByteStreamT;
    // IsGood only says whether both directions are fine, so the probes read each status directly
    // to show which one failed.
    AwResult ReadStatus() const { return this->m_ResultRead; }
    AwResult WriteStatus() const { return this->m_ResultWrite; }
};

typedef ProbeStream<CAWHostNetworkConvertorNormal> NetStream;
// Its expectations (0x01020304 written as 4,3,2,1) hold only on a little-endian host.
typedef ProbeStream<CAWHostNetworkConvertorNull> HostStream;

// Each int is narrowed to one char, so pass values 0..255; for example 0xFE becomes the single
// byte 0xFE.
std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// Flattening the chain lets a value split over several blocks compare as one string.
std::string Wire(const CAWMessageBlock& mb) {
    return mb.FlattenChained().GetRawData();
}

// Writes v, checks the exact wire bytes, reads it back.
template <typename T>
void ExpectWire(T v, const std::string& wire) {
    // 64 bytes exceeds the widest value (8 bytes), so no write here can fall short.
    CAWMessageBlock mb(64);
    NetStream out(mb);
    out << v;
    EXPECT_TRUE(out.IsGood());
    // Unary plus makes char-sized values print as numbers in the failure message.
    EXPECT_EQ(Wire(mb), wire) << "value " << +v;
    T back{};
    // A second stream over the same block reads back the bytes the first one wrote.
    NetStream in(mb);
    in >> back;
    EXPECT_TRUE(in.IsGood());
    EXPECT_EQ(back, v);
    // A successful read consumes its bytes, so nothing remains after one value.
    EXPECT_EQ(mb.GetChainedLength(), 0u);
}

TEST(ByteStream, WidthsAndNetworkOrder) {
    ExpectWire<char>('A', "A");
    ExpectWire<unsigned char>(0xFE, Bytes({0xFE}));
    ExpectWire<int8_t>(-2, Bytes({0xFE}));
    // -2 in 16-bit two's complement is 0xFFFE, sent high byte first.
    ExpectWire<short>(-2, Bytes({0xFF, 0xFE}));
    ExpectWire<uint16_t>(0x1234, Bytes({0x12, 0x34}));
    ExpectWire<int32_t>(-2, Bytes({0xFF, 0xFF, 0xFF, 0xFE}));
    ExpectWire<uint32_t>(0x01020304, Bytes({1, 2, 3, 4}));
    // int64_t is long on this platform and keeps all 8 bytes.
    ExpectWire<int64_t>(0x0102030405060708, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // long is expected to be 8 bytes wide, so -1 becomes eight 0xFF bytes.
    ExpectWire<long>(-1, std::string(8, '\xFF'));
    ExpectWire<unsigned long>(0x1122334455667788UL,
                              Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    ExpectWire<long long>(1, Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
    ExpectWire<unsigned long long>(0x8000000000000000ULL, Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
    // 1.0 as an IEEE 754 double has the bit pattern 0x3FF0000000000000, sent high byte first like
    // an integer.
    ExpectWire<double>(1.0, Bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    // -0.0 differs from 0.0 only in the sign bit, so this passes only if the bits are copied
    // rather than the value converted.
    ExpectWire<double>(-0.0, Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ByteStream, ConvertorsSwapOrLeaveValues) {
    uint32_t v = 0x01020304;
    uint32_t swapped = 0;
    // Swap4 writes the reversed bytes into the second pointer and leaves the source as it was.
    CAWHostNetworkConvertorNormal::Swap4(&v, &swapped);
    EXPECT_EQ(swapped, 0x04030201u);
    unsigned short s = 0x1234;
    CAWHostNetworkConvertorNormal::Swap(s);
    EXPECT_EQ(s, 0x3412);
    float f = 1.0f;
    // A float is swapped in place, so two swaps must restore 1.0f whatever its bytes are.
    CAWHostNetworkConvertorNormal::Swap(f);
    CAWHostNetworkConvertorNormal::Swap(f);
    EXPECT_EQ(f, 1.0f);
    unsigned long long w = 0x0102030405060708ULL;
    // The null convertor's Swap leaves the value unchanged.
    CAWHostNetworkConvertorNull::Swap(w);
    EXPECT_EQ(w, 0x0102030405060708ULL);

    // The null convertor puts host order on the wire.
    CAWMessageBlock mb(16);
    HostStream out(mb);
    // Six bytes in all, 4 then 2, with no padding between the values.
    out << static_cast<uint32_t>(0x01020304) << static_cast<uint16_t>(0x0506);
    EXPECT_EQ(Wire(mb), Bytes({4, 3, 2, 1, 6, 5}));
    uint32_t a = 0;
    uint16_t b = 0;
    HostStream in(mb);
    in >> a >> b;
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(b, 0x0506);
}

TEST(ByteStream, ReadsFollowTheChain) {
    // A u32 and a string whose bytes straddle three blocks.
    CAWMessageBlock first(2), second(3), third(16);
    // The chain is first -> second -> third; reads move to the next block when one runs dry.
    first.Append(&second);
    second.Append(&third);
    // The u32 00 00 01 02 is split 2+2 over the first two blocks, giving 0x0102; the string's
    // length prefix 00 05 is split between second's last byte and third's first, then "hello"
    // follows.
    first.Write("\x00\x00", 2);
    second.Write("\x01\x02\x00", 3);
    third.Write("\x05hello", 6);
    NetStream in(first);
    uint32_t v = 0;
    CAWString s;
    in >> v >> s;
    EXPECT_TRUE(in.IsGood());
    EXPECT_EQ(v, 0x0102u);
    EXPECT_EQ(s, "hello");
    // Every block in the chain has been consumed.
    EXPECT_EQ(first.GetChainedLength(), 0u);
}

TEST(ByteStream, ShortWriteIsStickyAndReadsGoOn) {
    // Three bytes of room cannot hold a u32, so the write falls short.
    CAWMessageBlock mb(3);
    NetStream st(mb);
    st << static_cast<uint32_t>(1);
    EXPECT_EQ(st.WriteStatus(), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(st.IsGood(), 0);
    EXPECT_EQ(Wire(mb), Bytes({0, 0, 0})) << "the bytes that fit were copied";

    // The next check expects the block to hold no bytes, yet the write status stays failed, so all
    // three writes below must write nothing.
    mb.RewindChained();
    st << static_cast<unsigned char>(7);
    st.Write("x", 1);
    st.WriteString("ab", 2);
    EXPECT_EQ(mb.GetTopLevelLength(), 0u) << "a failed write direction stays failed";

    // These bytes go straight into the block, not through the stream, to show that reading still
    // works.
    mb.Write("\x00\x09", 2);
    uint16_t v = 0;
    st >> v;
    // The read status is kept apart from the failed write status.
    EXPECT_EQ(st.ReadStatus(), AW_OK);
    EXPECT_EQ(v, 9);
}

TEST(ByteStream, ReadPastTheEndIsSticky) {
    CAWMessageBlock mb(16);
    mb.Write("\x00\x01\x02", 3);
    NetStream st(mb);
    // Sentinel value that shows whether the failed read touched the destination.
    uint32_t v = 0xAAAAAAAA;
    st >> v;
    EXPECT_EQ(st.ReadStatus(), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(v, 0xAAAAAAAAu) << "a failed read leaves the destination as it was";
    // The three bytes that were there are consumed even though the read failed.
    EXPECT_EQ(mb.GetTopLevelLength(), 0u) << "the partial bytes were consumed";

    // Data that arrives later is not read: the failure is kept.
    mb.Write("\x00\x00\x00\x05", 4);
    // The read status stays failed, so this read, the raw read and the string read below leave v,
    // raw and s as they were and do not consume the 4 new bytes.
    st >> v;
    char raw = 0;
    st.Read(&raw, 1);
    CAWString s("keep");
    st >> s;
    EXPECT_EQ(v, 0xAAAAAAAAu);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(mb.GetTopLevelLength(), 4u);

    // Only the read direction failed, so this byte is appended after the 4 waiting bytes, giving
    // 5.
    st << static_cast<unsigned char>(1);
    EXPECT_EQ(st.WriteStatus(), AW_OK) << "the write direction goes on";
    EXPECT_EQ(mb.GetTopLevelLength(), 5u);
}

TEST(ByteStream, StringLengthLimits) {
    // n is the string length, status the expected write status, and wire the expected bytes in the
    // block (2-byte prefix plus n).
    struct Case {
        size_t n;
        AwResult status;
        size_t wire;
    } cases[] = {
        {0, AW_OK, 2},
        {1, AW_OK, 3},
        {32766, AW_OK, 32768},
        {32767, AW_ERROR_UNEXPECTED, 0},
        {65535, AW_ERROR_UNEXPECTED, 0},
        {70000, AW_ERROR_UNEXPECTED, 0},
    };
    // 32766 bytes plus the prefix gives 32768 on the wire. From 32767 up the write is refused and
    // writes nothing, well below the 16-bit maximum of 65535.
    for (const Case& c : cases) {
        // 80000 bytes fits the largest case, so a refusal cannot come from lack of room.
        CAWMessageBlock mb(80000);
        NetStream st(mb);
        std::string text(c.n, 'q');
        st.WriteString(text.data(), text.size());
        EXPECT_EQ(st.WriteStatus(), c.status) << c.n;
        EXPECT_EQ(mb.GetTopLevelLength(), c.wire) << c.n;
        if (c.status != AW_OK) {
            continue;
        }
        unsigned char len[2];
        std::memcpy(len, mb.GetTopLevelReadPtr(), 2);
        // The prefix is big-endian; for 32766 the bytes are 0x7F 0xFE, and 127*256+254 = 32766.
        EXPECT_EQ(len[0] * 256 + len[1], static_cast<int>(c.n));
        CAWString back;
        st >> back;
        EXPECT_EQ(st.ReadStatus(), AW_OK);
        EXPECT_EQ(back.GetRawData(), text);
    }

    CAWMessageBlock mb(16);
    NetStream st(mb);
    // The constructor with an explicit length keeps the embedded NUL.
    CAWString withNul("a\0b", 3);
    st << withNul;
    // The length 3 counts the NUL, and the bytes are copied raw.
    EXPECT_EQ(Wire(mb), Bytes({0, 3, 'a', 0, 'b'}));
}

TEST(ByteStream, StringReadErrors) {
    {
        CAWMessageBlock mb(16);
        // A prefix of 0xFFFF (65535) is above the accepted length, so the read fails as unexpected
        // and s keeps "old".
        mb.Write("\xFF\xFFxyz", 5);
        NetStream st(mb);
        CAWString s("old");
        st >> s;
        EXPECT_EQ(st.ReadStatus(), AW_ERROR_UNEXPECTED);
        EXPECT_EQ(s, "old");
    }
    {
        // A length of 0 reads nothing more.
        CAWMessageBlock mb(16);
        // 00 00 is an empty string; the next two bytes, 00 01, are the u16 that follows.
        mb.Write("\x00\x00\x00\x01", 4);
        NetStream st(mb);
        CAWString s;
        uint16_t next = 0;
        st >> s >> next;
        EXPECT_TRUE(st.IsGood());
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(next, 1);
    }
    {
        // The length promises more than there is.
        CAWMessageBlock mb(16);
        // The prefix says 8 bytes but only 3 follow.
        mb.Write(
            "\x00\x08"
            "abc",
            5);
        NetStream st(mb);
        CAWString s;
        st >> s;
        EXPECT_EQ(st.ReadStatus(), AW_ERROR_PARTIAL_DATA);
        // Unlike a failed integer read, the string has been resized to 8 and starts with the 3
        // bytes that arrived.
        EXPECT_EQ(s.size(), 8u);
        EXPECT_EQ(s.substr(0, 3), "abc");
    }
}

TEST(ByteStream, RawBytesAreNotConverted) {
    CAWMessageBlock mb(8);
    NetStream st(mb);
    // Write returns the stream, so calls chain.
    st.Write("\x01\x02\x03", 3).Write("\x04", 1);
    char out[4] = {};
    // The same stream reads back what it wrote, because both directions share the block.
    st.Read(out, 4);
    EXPECT_TRUE(st.IsGood());
    EXPECT_EQ(std::string(out, 4), Bytes({1, 2, 3, 4}));
    // All 4 bytes were consumed, so even one more byte cannot be read.
    st.Read(out, 1);
    EXPECT_EQ(st.ReadStatus(), AW_ERROR_PARTIAL_DATA);
}

}  // namespace
