// SSH-2 data types over a byte buffer: encodings, the packet header and the
// reader's behaviour at the end of its bytes, plus a seeded fuzz loop.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CppsshPacket.h"

namespace {

CppsshBuffer Bytes(std::initializer_list<int> list) {
    CppsshBuffer b;
    for (int v : list) {
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

struct MpintCase {
    const char* value;  // hexadecimal, as Botan reads it
    CppsshBuffer wire;
};

TEST(CppsshPacketTest, MpintWriteAndReadTable) {
    const MpintCase cases[] = {
        {"0x80", Bytes({0, 0, 0, 2, 0x00, 0x80})},
        {"0x7f", Bytes({0, 0, 0, 1, 0x7f})},
        {"0x0", Bytes({0, 0, 0, 0})},
        {"0x1234", Bytes({0, 0, 0, 2, 0x12, 0x34})},
        {"0xff00", Bytes({0, 0, 0, 3, 0x00, 0xff, 0x00})},
        // RFC 4251 section 5's example values.
        {"0x9a378f9b2e332a7", Bytes({0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7})},
    };
    for (const MpintCase& c : cases) {
        SCOPED_TRACE(c.value);
        Botan::BigInt value(c.value);
        CppsshBuffer buf;
        CppsshPacketWriter writer(buf);
        writer.AddBigInt(value);
        EXPECT_EQ(buf, c.wire);

        CppsshBuffer body;
        BigIntToMpintBytes(body, value);
        EXPECT_EQ(body, CppsshBuffer(c.wire.begin() + 4, c.wire.end()));

        CppsshPacketReader reader(buf);
        Botan::BigInt back(99);
        ASSERT_TRUE(reader.GetBigInt(back));
        EXPECT_EQ(back, value);
        EXPECT_EQ(reader.GetPosition(), buf.size());
        EXPECT_FALSE(reader.IsFailed());
    }
}

TEST(CppsshPacketTest, MpintReadIgnoresLeadingZerosAndSign) {
    struct {
        CppsshBuffer wire;
        int value;
    } cases[] = {
        {Bytes({0, 0, 0, 2, 0x00, 0x80}), 128},
        {Bytes({0, 0, 0, 1, 0x80}), 128},
        {Bytes({0, 0, 0, 0}), 0},
        {Bytes({0, 0, 0, 3, 0, 0, 5}), 5},
    };
    for (auto& c : cases) {
        CppsshPacketReader reader(c.wire);
        Botan::BigInt v(7);
        ASSERT_TRUE(reader.GetBigInt(v));
        EXPECT_EQ(v, Botan::BigInt(c.value));
    }
}

TEST(CppsshPacketTest, WriterEncodings) {
    CppsshBuffer buf;
    CppsshPacketWriter w(buf);
    w.AddByte(0x5e);
    w.AddInt(0x01020304);
    w.AddString("");
    w.AddString("ab");
    w.AddRawData(reinterpret_cast<const uint8_t*>("xy"), 2);
    w.AddRawData(nullptr, 0);
    w.AddVectorField(Bytes({9, 8}));
    w.AddRawVector(std::vector<uint8_t>{7});
    EXPECT_EQ(buf, Bytes({0x5e, 1,   2,   3,   4,   0, 0, 0, 0, 0, 0, 0,
                          2,    'a', 'b', 'x', 'y', 0, 0, 0, 2, 9, 8, 7}));

    // A writer reads what it wrote, from its own position.
    EXPECT_EQ(w.GetByte(), 0x5e);
    EXPECT_EQ(w.GetInt(), 0x01020304u);
    std::string s = "junk";
    EXPECT_TRUE(w.GetString(s));
    EXPECT_EQ(s, "");
    EXPECT_TRUE(w.GetString(s));
    EXPECT_EQ(s, "ab");
}

TEST(CppsshPacketTest, EmptyStringReadsAndMovesByFour) {
    CppsshBuffer buf = Bytes({0, 0, 0, 0});
    CppsshPacketReader r(buf);
    std::string s = "x";
    EXPECT_TRUE(r.GetString(s));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(r.GetPosition(), 4u);
    EXPECT_FALSE(r.IsFailed());
}

TEST(CppsshPacketTest, ShortStringFailsAndLeavesPosition) {
    // Count 3, two bytes there.
    CppsshBuffer buf = Bytes({0, 0, 0, 3, 'a', 'b'});
    {
        CppsshPacketReader r(buf);
        std::string s = "keep";
        EXPECT_FALSE(r.GetString(s));
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(r.GetPosition(), 0u);
        EXPECT_TRUE(r.IsFailed());
    }
    {
        CppsshPacketReader r(buf);
        CppsshBuffer v = Bytes({1});
        EXPECT_FALSE(r.GetVectorField(v));
        EXPECT_EQ(v, Bytes({1}));
        Botan::BigInt n(42);
        EXPECT_FALSE(r.GetBigInt(n));
        EXPECT_EQ(n, Botan::BigInt(42));
        EXPECT_EQ(r.GetPosition(), 0u);
        EXPECT_TRUE(r.IsFailed());
    }
    {
        // A count near 2^32 must not wrap the bounds check.
        CppsshBuffer huge = Bytes({0xff, 0xff, 0xff, 0xff, 1, 2});
        CppsshPacketReader r(huge);
        std::string s;
        EXPECT_FALSE(r.GetString(s));
        CppsshMessage m;
        r.GetMessage(m);
        EXPECT_EQ(m.GetData(), nullptr);
    }
}

TEST(CppsshPacketTest, ShortIntReturnsZeroMovesAndFailsLaterReads) {
    CppsshBuffer buf = Bytes({1, 2, 3});
    CppsshPacketReader r(buf);
    EXPECT_EQ(r.GetInt(), 0u);
    EXPECT_EQ(r.GetPosition(), 4u);
    EXPECT_TRUE(r.IsFailed());
    EXPECT_EQ(r.GetByte(), 0);
    EXPECT_EQ(r.GetPosition(), 4u);
}

TEST(CppsshPacketTest, FailedFlagStaysSetAfterLaterGoodReads) {
    // A truncated message whose fields read as zero is still seen as failed.
    CppsshBuffer buf = Bytes({0, 0, 0, 1, 'a', 0, 0});
    CppsshPacketReader r(buf);
    std::string s;
    EXPECT_TRUE(r.GetString(s));
    EXPECT_FALSE(r.IsFailed());
    EXPECT_EQ(r.GetInt(), 0u);
    EXPECT_TRUE(r.IsFailed());

    CppsshBuffer two = Bytes({5});
    CppsshPacketReader r2(two);
    EXPECT_EQ(r2.GetByte(), 5);
    EXPECT_EQ(r2.GetByte(), 0);
    EXPECT_TRUE(r2.IsFailed());
}

TEST(CppsshPacketTest, PacketHeaderTable) {
    CppsshBuffer five = Bytes({0, 0, 0, 1, 4});
    EXPECT_EQ(CppsshPacketReader(five).GetCommand(), 0);
    EXPECT_EQ(CppsshPacketReader(five).GetPaddingLength(), 4);
    EXPECT_TRUE(CppsshPacketReader(five).GetPayloadBegin() == five.end());

    CppsshBuffer four = Bytes({0, 0, 0, 0xc});
    EXPECT_EQ(CppsshPacketReader(four).GetPacketLength(), 16u);
    EXPECT_EQ(CppsshPacketReader(four).GetPaddingLength(), 0);
    CppsshBuffer zero = Bytes({0, 0, 0, 0, 1, 2});
    EXPECT_EQ(CppsshPacketReader(zero).GetPacketLength(), 0u);
    CppsshBuffer three = Bytes({0, 0, 1});
    EXPECT_EQ(CppsshPacketReader(three).GetPacketLength(), 0u);
    // A length whose size would not fit in 32 bits is no length.
    CppsshBuffer wraps = Bytes({0xff, 0xff, 0xff, 0xfd});
    EXPECT_EQ(CppsshPacketReader(wraps).GetPacketLength(), 0u);

    // CHANNEL_DATA (94) to channel 7 carrying "hi", padding 4.
    CppsshBuffer pkt = Bytes({0, 0, 0, 15, 4, 94, 0, 0, 0, 7, 0, 0, 0, 2, 'h', 'i', 1, 2, 3, 4});
    CppsshPacketReader r(pkt);
    EXPECT_EQ(r.GetPacketLength(), 19u);
    r.SkipHeader();
    EXPECT_EQ(r.GetCommand(), 94);  // whatever the position
    EXPECT_EQ(r.GetInt(), 7u);
    CppsshMessage m;
    r.GetMessage(m);
    ASSERT_EQ(m.GetDataLength(), 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.GetData()), "hi");
    EXPECT_FALSE(r.IsFailed());

    CppsshPacketReader h(pkt);
    EXPECT_EQ(h.GetPayloadEnd() - h.GetPayloadBegin(), 14);
    CppsshBuffer payload;
    ASSERT_TRUE(h.GetPayload(payload));
    EXPECT_EQ(payload, CppsshBuffer(pkt.begin() + 5, pkt.begin() + 15));
}

TEST(CppsshPacketTest, PaddingThatDoesNotFitIsRejected) {
    struct {
        const char* name;
        CppsshBuffer pkt;
        bool ok;
    } cases[] = {
        {"fits", Bytes({0, 0, 0, 6, 4, 21, 0, 0, 0, 0}), true},
        {"padding eats the message number", Bytes({0, 0, 0, 6, 5, 21, 0, 0, 0, 0}), false},
        {"padding beyond the packet", Bytes({0, 0, 0, 6, 255, 21, 0, 0, 0, 0}), false},
        {"packet_length beyond the buffer", Bytes({0, 0, 0, 7, 4, 21, 0, 0, 0, 0}), false},
        {"packet_length 1", Bytes({0, 0, 0, 1, 0, 21}), false},
        {"no padding", Bytes({0, 0, 0, 2, 0, 21}), true},
        {"header only", Bytes({0, 0, 0, 2, 0}), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CppsshBuffer out = Bytes({0xaa});
        EXPECT_EQ(CppsshPacketReader(c.pkt).GetPayload(out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out[0], 21);
        } else {
            EXPECT_EQ(out, Bytes({0xaa}));
        }
    }
}

TEST(CppsshPacketTest, HexDumpLayout) {
    CppsshBuffer buf;
    for (int i = 0; i < 20; ++i) {
        buf.push_back(static_cast<uint8_t>(i < 16 ? 'A' + i : i));
    }
    std::string dump = CppsshPacketReader(buf).HexDump("rx");
    std::string expected =
        "rx 000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ABCDEFGHIJKLMNOP\n"
        "rx 000010: 10 11 12 13 " +
        std::string(36, ' ') + "....\n\n";
    EXPECT_EQ(dump, expected);

    CppsshBuffer empty;
    EXPECT_EQ(CppsshPacketReader(empty).HexDump("x"), "\n");
}

// Random buffers and mutated packets through every read; under ASan any read
// past the end stops the test.  Checks that failures are sticky and that the
// payload copy never leaves the packet.
TEST(CppsshPacketTest, SeededFuzzLoop) {
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int> byte(0, 255);
    CppsshBuffer valid = Bytes({0, 0, 0, 15, 4, 94, 0, 0, 0, 7, 0, 0, 0, 2, 'h', 'i', 1, 2, 3, 4});
    for (int round = 0; round < 20000; ++round) {
        CppsshBuffer buf;
        if (round % 2 == 0) {
            size_t n = static_cast<size_t>(rng() % 40);
            for (size_t i = 0; i < n; ++i) {
                // Small counts are likelier than in uniform bytes.
                buf.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? 0 : byte(rng)));
            }
        } else {
            buf = valid;
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                buf[rng() % buf.size()] = static_cast<uint8_t>(byte(rng));
            }
            buf.resize(rng() % (buf.size() + 1));
        }
        CppsshPacketReader r(buf);
        (void)r.GetPacketLength();
        (void)r.GetPaddingLength();
        (void)r.GetCommand();
        auto b = r.GetPayloadBegin();
        auto e = r.GetPayloadEnd();
        ASSERT_TRUE(b <= buf.end() && e <= buf.end());
        CppsshBuffer payload;
        if (r.GetPayload(payload)) {
            ASSERT_GE(payload.size(), 1u);
            ASSERT_LE(payload.size() + 5, buf.size());
        }
        (void)r.HexDump("f");
        bool failed = false;
        for (int op = 0; op < 12; ++op) {
            size_t before = r.GetPosition();
            std::string s;
            CppsshBuffer v;
            Botan::BigInt n;
            CppsshMessage m;
            bool ok = true;
            switch (rng() % 7) {
                case 0:
                    ok = before < buf.size();
                    (void)r.GetByte();
                    break;
                case 1:
                    ok = before + 4 <= buf.size();
                    (void)r.GetInt();
                    break;
                case 2:
                    ok = r.GetString(s);
                    if (ok) {
                        ASSERT_EQ(r.GetPosition(), before + 4 + s.size());
                    }
                    break;
                case 3:
                    ok = r.GetVectorField(v);
                    break;
                case 4:
                    ok = r.GetBigInt(n);
                    break;
                case 5:
                    r.GetMessage(m);
                    ok = !r.IsFailed() || failed;
                    if (m.GetData()) {
                        ASSERT_LE(m.GetDataLength() + 4, buf.size() - before);
                    }
                    break;
                default:
                    r.SkipHeader();
                    ok = r.GetPosition() <= buf.size();
                    break;
            }
            if (!ok) {
                ASSERT_TRUE(r.IsFailed());
            }
            if (failed) {
                ASSERT_TRUE(r.IsFailed());
            }
            failed = r.IsFailed();
        }
    }
}

}  // namespace
