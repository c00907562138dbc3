// CAWByteBuffer, the byte-order helpers and the CAWFifoBuffer ring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWByteBuffer.h"

namespace {

// Copies only the unread bytes, starting at Data() and running for Length(); after a read or
// Consume the earlier bytes no longer appear.
std::string Bytes(const CAWByteBuffer& b) {
    return std::string(b.Data(), b.Length());
}

TEST(ByteBufferTest, IntegersInBothOrders) {
    CAWByteBuffer net;
    CAWByteBuffer host(CAWByteBuffer::BYTE_ORDER_HOST);
    // The default constructor gives a 4096-byte buffer in network order.
    EXPECT_EQ(net.Capacity(), 4096u);
    EXPECT_EQ(net.Order(), CAWByteBuffer::BYTE_ORDER_NETWORK);
    for (CAWByteBuffer* b : {&net, &host}) {
        b->WriteUInt8(0xAB);
        b->WriteUInt16(0x1234);
        b->WriteUInt24(0xFF123456);  // only the low 24 bits
        b->WriteUInt32(0xDEADBEEF);
        b->WriteUInt64(0x0102030405060708ULL);
    }
    // Network order writes big-endian. The 24-bit write keeps 12 34 56 and drops the FF byte, so
    // 1+2+3+4+8 gives 18 bytes.
    EXPECT_EQ(Bytes(net), std::string("\xAB\x12\x34\x12\x34\x56\xDE\xAD\xBE\xEF"
                                      "\x01\x02\x03\x04\x05\x06\x07\x08",
                                      18));
    EXPECT_EQ(Bytes(host), std::string("\xAB\x34\x12\x56\x34\x12\xEF\xBE\xAD\xDE"
                                       "\x08\x07\x06\x05\x04\x03\x02\x01",
                                       18));
    // Each buffer reads back in its own order, so both round-trip to the same values. The final
    // Length() of 0 shows each read consumes its bytes.
    for (CAWByteBuffer* b : {&net, &host}) {
        unsigned char u8;
        unsigned short u16;
        unsigned int u24, u32;
        unsigned long long u64;
        ASSERT_TRUE(b->ReadUInt8(&u8));
        ASSERT_TRUE(b->ReadUInt16(&u16));
        ASSERT_TRUE(b->ReadUInt24(&u24));
        ASSERT_TRUE(b->ReadUInt32(&u32));
        ASSERT_TRUE(b->ReadUInt64(&u64));
        EXPECT_EQ(u8, 0xAB);
        EXPECT_EQ(u16, 0x1234);
        EXPECT_EQ(u24, 0x123456u);
        EXPECT_EQ(u32, 0xDEADBEEFu);
        EXPECT_EQ(u64, 0x0102030405060708ULL);
        EXPECT_EQ(b->Length(), 0u);
    }
}

TEST(ByteBufferTest, ShortReadsConsumeNothing) {
    CAWByteBuffer b("abc", 3);
    unsigned int v = 7;
    // A failed read leaves the output value and the unread length unchanged.
    EXPECT_FALSE(b.ReadUInt32(&v));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(b.Length(), 3u);
    // With a null target the read is refused even though 3 bytes cover a 16-bit read, and nothing
    // is consumed.
    EXPECT_FALSE(b.ReadUInt16(nullptr));
    char out[4];
    EXPECT_FALSE(b.ReadBytes(out, 4));
    EXPECT_FALSE(b.Consume(4));
    CAWString s("keep");
    EXPECT_FALSE(b.ReadString(&s, 4));
    EXPECT_FALSE(b.ReadString(nullptr, 1));
    EXPECT_EQ(s, CAWString("keep"));
    EXPECT_EQ(b.Length(), 3u);

    // ReadString appends.
    EXPECT_TRUE(b.ReadString(&s, 2));
    EXPECT_EQ(s, CAWString("keepab"));
    EXPECT_TRUE(b.ReadBytes(out, 1));
    EXPECT_EQ(out[0], 'c');
}

TEST(ByteBufferTest, ConstructorsAndStrings) {
    CAWByteBuffer text("hello");
    EXPECT_EQ(Bytes(text), "hello");
    // A C-string constructor sizes capacity to exactly the text length, here 5.
    EXPECT_EQ(text.Capacity(), 5u);
    CAWByteBuffer empty(nullptr, 16);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_EQ(empty.Capacity(), 16u);
    CAWByteBuffer none(nullptr, 0);
    // A zero-capacity buffer still accepts writes by growing. The CAWString keeps its embedded NUL
    // because its length is given as 3.
    EXPECT_TRUE(none.WriteString(CAWString("a\0b", 3)));
    EXPECT_EQ(Bytes(none), std::string("a\0b", 3));
    // A null C string yields an empty buffer rather than failing.
    CAWByteBuffer nulltext(static_cast<const char*>(nullptr));
    EXPECT_EQ(nulltext.Length(), 0u);
}

TEST(ByteBufferTest, MakingRoomCompactsOrGrows) {
    // Capacity 4, 4 written, 2 read: 2 more bytes move the unread ones to the
    // front without growing, and a read position saved before is refused.
    CAWByteBuffer b("abcd", 4);
    ASSERT_TRUE(b.Consume(2));
    CAWByteBuffer::ReadPosition saved = b.GetReadPosition();
    EXPECT_TRUE(b.WriteBytes("ef", 2));
    EXPECT_EQ(Bytes(b), "cdef");
    EXPECT_EQ(b.Capacity(), 4u);
    // Compaction moves the unread bytes, so a position taken before it no longer matches and is
    // rejected.
    EXPECT_FALSE(b.SetReadPosition(saved));

    CAWByteBuffer g(nullptr, 8);
    EXPECT_TRUE(g.WriteBytes("0123456789", 10));
    // Growth is not just to the size needed: 10 bytes into capacity 8 gives 12, while 20 bytes
    // gives exactly 20.
    EXPECT_EQ(g.Capacity(), 12u);
    CAWByteBuffer h(nullptr, 8);
    EXPECT_TRUE(h.WriteBytes("0123456789abcdefghij", 20));
    EXPECT_EQ(h.Capacity(), 20u);
    EXPECT_EQ(Bytes(h), "0123456789abcdefghij");

    // The reserved bytes count as written at once, so the memcpy output appears in Bytes without
    // any further commit call.
    char* room = h.ReserveWriteBuffer(3);
    ASSERT_NE(room, nullptr);
    memcpy(room, "XYZ", 3);
    EXPECT_EQ(Bytes(h), "0123456789abcdefghijXYZ");
}

TEST(ByteBufferTest, ReadPositionAndResizeAndClear) {
    CAWByteBuffer b("abcdef", 6);
    CAWByteBuffer::ReadPosition p = b.GetReadPosition();
    ASSERT_TRUE(b.Consume(4));
    // Restoring a position saved at the start rewinds past the 4 consumed bytes.
    EXPECT_TRUE(b.SetReadPosition(p));
    EXPECT_EQ(Bytes(b), "abcdef");

    // Below the unread length: the rest is dropped.
    EXPECT_TRUE(b.Resize(3));
    EXPECT_EQ(Bytes(b), "abc");
    // Resize invalidates saved read positions in the same way compaction does.
    EXPECT_FALSE(b.SetReadPosition(p));
    // Growing by Resize sets capacity to exactly the requested size and keeps the unread data.
    EXPECT_TRUE(b.Resize(100));
    EXPECT_EQ(b.Capacity(), 100u);
    EXPECT_EQ(Bytes(b), "abc");

    b.Clear();
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 100u);
    // Clear keeps the storage and capacity but zeroes the bytes that were there.
    EXPECT_EQ(std::string(b.Data(), 3), std::string(3, '\0'));
}

TEST(ByteOrderTest, Helpers) {
    unsigned char p[9] = {0};
    // The helpers take byte pointers and work at any alignment; Get8 and Set8 take a base and an
    // index.
    SetBE16(p + 1, 0x1234);  // unaligned
    EXPECT_EQ(p[1], 0x12);
    EXPECT_EQ(GetBE16(p + 1), 0x1234);
    EXPECT_EQ(GetLE16(p + 1), 0x3412);
    SetBE32(p + 1, 0xA1B2C3D4);
    EXPECT_EQ(GetBE32(p + 1), 0xA1B2C3D4u);
    EXPECT_EQ(GetLE32(p + 1), 0xD4C3B2A1u);
    SetBE64(p + 1, 0x0102030405060708ULL);
    EXPECT_EQ(p[1], 0x01);
    EXPECT_EQ(p[8], 0x08);
    EXPECT_EQ(GetBE64(p + 1), 0x0102030405060708ULL);
    SetLE64(p + 1, 0x0102030405060708ULL);
    EXPECT_EQ(p[1], 0x08);
    EXPECT_EQ(GetLE64(p + 1), 0x0102030405060708ULL);
    SetLE32(p, 0x11223344);
    EXPECT_EQ(Get8(p, 0), 0x44);
    SetLE16(p, 0xBEEF);
    EXPECT_EQ(Get8(p, 1), 0xBE);
    Set8(p, 2, 0x77);
    EXPECT_EQ(p[2], 0x77);

    EXPECT_FALSE(IsHostBigEndian());
    EXPECT_EQ(HostToNetwork16(0x1234), 0x3412);
    EXPECT_EQ(HostToNetwork32(0x11223344u), 0x44332211u);
    EXPECT_EQ(HostToNetwork64(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(NetworkToHost16(0x3412), 0x1234);
    EXPECT_EQ(NetworkToHost32(0x44332211u), 0x11223344u);
    EXPECT_EQ(NetworkToHost64(0x0807060504030201ULL), 0x0102030405060708ULL);
}

// A ring of 8 holding 6 bytes whose oldest is at index 5.
void FillWrapped(CAWFifoBuffer& f) {
    // Writing and then reading 5 bytes moves both ends to index 5. The 6 new bytes fill indices
    // 5-7 and then 0-2, leaving 3-4 free.
    size_t n = 0;
    ASSERT_EQ(f.Write("xxxxx", 5, &n, nullptr), STREAM_RESULT_SUCCESS);
    char junk[5];
    ASSERT_EQ(f.Read(junk, 5, &n, nullptr), STREAM_RESULT_SUCCESS);
    ASSERT_EQ(f.Write("abcdef", 6, &n, nullptr), STREAM_RESULT_SUCCESS);
    ASSERT_EQ(n, 6u);
}

TEST(FifoBufferTest, WrappedRegions) {
    CAWFifoBuffer f(8);
    FillWrapped(f);
    size_t n = 0;
    // Only the stretch up to the end of storage is returned: indices 5-7, "abc".
    const char* r = static_cast<const char*>(f.GetReadData(&n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(r, n), "abc");
    // The free region is indices 3-4, so r - 5 is the storage start and w is base + 3.
    char* w = static_cast<char*>(f.GetWriteBuffer(&n));
    EXPECT_EQ(n, 2u);
    const char* base = r - 5;
    EXPECT_EQ(w, base + 3);

    char peek[8];
    // ReadOffset copies without consuming, starting 2 bytes past the read point across the wrap.
    // It returns only the 4 bytes that exist, not the 8 asked for.
    EXPECT_EQ(f.ReadOffset(peek, 8, 2, &n), STREAM_RESULT_SUCCESS);
    EXPECT_EQ(std::string(peek, n), "cdef");
    // An offset equal to the 6 buffered bytes has nothing to read, so it blocks.
    EXPECT_EQ(f.ReadOffset(peek, 1, 6, &n), STREAM_RESULT_BLOCK);

    // Staged behind the data, then committed.
    EXPECT_EQ(f.WriteOffset("Z", 1, 1, &n), STREAM_RESULT_SUCCESS);
    EXPECT_EQ(f.WriteOffset("Q", 1, 2, &n), STREAM_RESULT_BLOCK);
    memcpy(w, "Y", 1);
    // Committing 2 bytes publishes both Y at index 3 and the staged Z at index 4.
    f.ConsumeWriteBuffer(2);
    char all[8];
    EXPECT_EQ(f.Read(all, 8, &n, nullptr), STREAM_RESULT_SUCCESS);
    EXPECT_EQ(std::string(all, n), "abcdefYZ");
}

TEST(FifoBufferTest, EmptyFullAndClosed) {
    CAWFifoBuffer f(4);
    char buf[8];
    size_t n = 99;
    // An empty ring blocks and leaves the count untouched.
    EXPECT_EQ(f.Read(buf, 4, &n, nullptr), STREAM_RESULT_BLOCK);
    EXPECT_EQ(n, 99u);
    // A write larger than the free space stores what fits and still succeeds, with n reporting 4.
    EXPECT_EQ(f.Write("123456", 6, &n, nullptr), STREAM_RESULT_SUCCESS);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(f.Write("7", 1, &n, nullptr), STREAM_RESULT_BLOCK);
    size_t room = 99;
    EXPECT_TRUE(f.GetWriteRemaining(&room));
    EXPECT_EQ(room, 0u);
    // While open, the write pointer is non-null even with no room; after Close it is null.
    EXPECT_NE(f.GetWriteBuffer(&room), nullptr);
    EXPECT_EQ(room, 0u);

    f.Close();
    EXPECT_EQ(f.GetState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(f.GetWriteBuffer(&room), nullptr);
    EXPECT_EQ(f.Write("7", 1, &n, nullptr), STREAM_RESULT_END);
    EXPECT_EQ(f.WriteOffset("7", 1, 0, &n), STREAM_RESULT_END);
    // Closing stops writes, but reads still drain the buffered bytes and return END only once the
    // ring is empty.
    EXPECT_EQ(f.Read(buf, 8, &n, nullptr), STREAM_RESULT_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "1234");
    EXPECT_EQ(f.Read(buf, 8, &n, nullptr), STREAM_RESULT_END);
    EXPECT_EQ(f.ReadOffset(buf, 8, 0, &n), STREAM_RESULT_END);
}

TEST(FifoBufferTest, OversizedConsumeCountsAreClamped) {
    CAWFifoBuffer f(8);
    size_t n = 0;
    ASSERT_EQ(f.Write("abc", 3, &n, nullptr), STREAM_RESULT_SUCCESS);
    // The consume clamps to the 3 bytes buffered.
    f.ConsumeReadData(100);
    size_t buffered = 99;
    EXPECT_TRUE(f.GetBuffered(&buffered));
    EXPECT_EQ(buffered, 0u);
    // The commit clamps to the 8 free bytes, so the ring becomes full of whatever the storage held
    // and a read returns all 8.
    f.ConsumeWriteBuffer(100);
    EXPECT_TRUE(f.GetBuffered(&buffered));
    EXPECT_EQ(buffered, 8u);
    size_t room = 99;
    EXPECT_TRUE(f.GetWriteRemaining(&room));
    EXPECT_EQ(room, 0u);
    char buf[16];
    EXPECT_EQ(f.Read(buf, 16, &n, nullptr), STREAM_RESULT_SUCCESS);
    EXPECT_EQ(n, 8u);
}

TEST(FifoBufferTest, SetCapacityKeepsOrder) {
    CAWFifoBuffer f(8);
    FillWrapped(f);
    // A capacity below the 6 buffered bytes is refused and the data is kept.
    EXPECT_FALSE(f.SetCapacity(5));
    size_t n = 0;
    EXPECT_TRUE(f.GetBuffered(&n));
    EXPECT_EQ(n, 6u);
    // Resizing to exactly the buffered count succeeds and lays the data out in order from the
    // start, so one GetReadData call sees all six.
    EXPECT_TRUE(f.SetCapacity(6));
    const char* r = static_cast<const char*>(f.GetReadData(&n));
    EXPECT_EQ(std::string(r, n), "abcdef");
    EXPECT_TRUE(f.SetCapacity(16));
    EXPECT_EQ(f.Write("ghij", 4, &n, nullptr), STREAM_RESULT_SUCCESS);
    char buf[16];
    EXPECT_EQ(f.Read(buf, 16, &n, nullptr), STREAM_RESULT_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "abcdefghij");
}

TEST(FifoBufferTest, ZeroCapacityRing) {
    // With no storage, every transfer blocks, both consumes do nothing, and SetCapacity later
    // makes the ring usable.
    CAWFifoBuffer f(0);
    size_t n = 5;
    char c = 'x';
    EXPECT_EQ(f.Write(&c, 1, &n, nullptr), STREAM_RESULT_BLOCK);
    EXPECT_EQ(f.Read(&c, 1, &n, nullptr), STREAM_RESULT_BLOCK);
    f.GetWriteBuffer(&n);
    EXPECT_EQ(n, 0u);
    f.GetReadData(&n);
    EXPECT_EQ(n, 0u);
    f.ConsumeReadData(3);
    f.ConsumeWriteBuffer(3);
    EXPECT_TRUE(f.GetBuffered(&n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(f.SetCapacity(2));
    EXPECT_EQ(f.Write("ab", 2, &n, nullptr), STREAM_RESULT_SUCCESS);
    EXPECT_EQ(n, 2u);
}

TEST(FifoBufferTest, ProducerAndConsumerThreads) {
    CAWFifoBuffer f(64);
    const size_t total = 200000;
    // A 37-byte chunk, 50-byte reads and a 64-byte ring force partial transfers and wrap-around.
    // The values cycle through 0..250, so any lost, repeated or reordered byte breaks the
    // sequence.
    std::thread producer([&] {
        size_t sent = 0;
        unsigned char chunk[37];
        while (sent < total) {
            size_t k = std::min(sizeof(chunk), total - sent);
            for (size_t i = 0; i < k; ++i) {
                chunk[i] = static_cast<unsigned char>((sent + i) % 251);
            }
            size_t w = 0;
            if (f.Write(chunk, k, &w, nullptr) == STREAM_RESULT_SUCCESS) {
                // Only w bytes count as sent. The next pass rebuilds the chunk from the new sent
                // value, so the pattern continues without gaps.
                sent += w;
            } else {
                std::this_thread::yield();
            }
        }
        // Close comes only after every byte is written, so the reader's END means all data has
        // been drained.
        f.Close();
    });
    size_t got = 0;
    bool ordered = true;
    unsigned char buf[50];
    for (;;) {
        size_t r = 0;
        StreamResult rv = f.Read(buf, sizeof(buf), &r, nullptr);
        if (rv == STREAM_RESULT_END) {
            break;
        }
        if (rv == STREAM_RESULT_BLOCK) {
            std::this_thread::yield();
            continue;
        }
        for (size_t i = 0; i < r; ++i) {
            ordered &= buf[i] == (got + i) % 251;
        }
        got += r;
    }
    producer.join();
    EXPECT_EQ(got, total);
    EXPECT_TRUE(ordered);
}

}  // namespace
