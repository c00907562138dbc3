/*
 * Exercises the message-block library through its public calls. CAWDataBlock holds
 * reference-counted storage, and CAWMessageBlock keeps read and write pointers over caller memory,
 * its own storage or a shared data block. Blocks link with Append into chains that Read, Write,
 * Advance, FillIov, Disjoint and ReclaimGarbage walk in order. The fixtures build chains from
 * stack blocks, while duplicates are heap blocks that each test frees with DestroyChained so the
 * leak checker stays quiet. CAWDataBlockNoMalloc is checked on its own, with separate read and
 * write cursors over a fixed buffer.
 */
#include "nimbbase/AWMessageBlock.h"

#include <gtest/gtest.h>

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shows only this block's readable bytes, from the read pointer for the top-level length, without
// following the chain.
std::string Readable(const CAWMessageBlock& mb) {
    return std::string(mb.GetTopLevelReadPtr(), mb.GetTopLevelLength());
}

std::string Flat(const CAWMessageBlock& mb) {
    return mb.FlattenChained().GetRawData();
}

// A block of the caller's own storage holding text as written bytes.
struct OwnedBlock {
    // A size of 0 sizes the block to the text, and an empty text still gets a one-byte block
    // rather than a zero-size one.
    explicit OwnedBlock(const std::string& text, size_t size = 0)
        : mb(size != 0 ? size : (text.empty() ? 1 : text.size())) {
        // The write must fit whole, so an explicit size must be at least the text length.
        EXPECT_EQ(mb.Write(text.data(), text.size()), AW_OK);
    }
    // A member, not a heap block: DestroyChained passes over such blocks and leaves them usable,
    // as the end of ChainCopyAndDestroy shows.
    CAWMessageBlock mb;
};

TEST(DataBlock, CreateInstanceAndReferences) {
    CAWDataBlock* db = nullptr;
    // A zero size is rejected before anything is allocated, and the out pointer stays null.
    EXPECT_EQ(CAWDataBlock::CreateInstance(db, 0, "x"), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(db, nullptr);
    // A size this close to SIZE_MAX cannot be allocated with its header, so the call reports out
    // of memory.
    EXPECT_EQ(CAWDataBlock::CreateInstance(db, SIZE_MAX - 8, nullptr), AW_ERROR_OUT_OF_MEMORY);

    ASSERT_EQ(CAWDataBlock::CreateInstance(db, 5, "hello"), AW_OK);
    EXPECT_EQ(db->GetCapacity(), 5u);
    EXPECT_EQ(db->GetLength(), 5u);
    EXPECT_EQ(std::string(db->GetBasePtr(), 5), "hello");
    EXPECT_EQ(db->GetBasePtr(), reinterpret_cast<char*>(db) + sizeof(CAWDataBlock))
        << "the bytes follow the header in the same allocation";
    {
        // Wrapping takes a reference: the caller's 1 plus this block's 1 is 2, so AddReference
        // returns 3.
        CAWMessageBlock mb(db);
        EXPECT_EQ(db->AddReference(), 3u);
        EXPECT_EQ(db->ReleaseReference(), 2u);
        // The data block says 5 bytes, but the message block starts with its pointers at the base:
        // 0 readable and all 5 free.
        EXPECT_EQ(mb.GetTopLevelSpace(), 5u);
        EXPECT_EQ(mb.GetTopLevelLength(), 0u);
    }
    // The caller's reference is the last one: the release frees the block,
    // which the leak checker confirms.
    EXPECT_EQ(db->ReleaseReference(), 0u);
}

TEST(MessageBlockConstruct, CallerMemoryIsWrappedInPlace) {
    char buf[16];
    std::memset(buf, 'a', sizeof buf);
    // The arguments are capacity, data, flags and written length; with all 16 bytes counted as
    // written, no space is left.
    CAWMessageBlock mb(sizeof buf, buf, MB_FLAG_EXTERNAL_DATA, sizeof buf);
    EXPECT_EQ(mb.GetTopLevelReadPtr(), buf);
    EXPECT_EQ(mb.GetTopLevelLength(), 16u);
    EXPECT_EQ(mb.GetTopLevelSpace(), 0u);
    char out[16];
    EXPECT_EQ(mb.Read(out, 16), AW_OK);
    EXPECT_EQ(std::string(out, 16), std::string(16, 'a'));

    // Rewinding puts both pointers back at the base, so advancing the write pointer by 16 makes
    // the bytes readable again.
    mb.RewindChained();
    mb.AdvanceTopLevelWritePtr(16);
    CAWMessageBlock* dup = mb.DuplicateTopLevel();
    ASSERT_NE(dup, nullptr);
    EXPECT_NE(dup->GetTopLevelReadPtr(), buf) << "a duplicate of caller memory owns a copy";
    buf[0] = 'z';
    EXPECT_EQ(Readable(*dup), std::string(16, 'a'));
    // The copy is a heap block: DestroyChained deletes it (a leak otherwise).
    dup->DestroyChained();
}

TEST(MessageBlockConstruct, OwnedStorageWithDataCopiesTheData) {
    const char data[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    // Owned storage gets its own copy of the bytes, so the read pointer differs from the source.
    CAWMessageBlock mb(8, data, MB_FLAG_OWN_STORAGE, 8);
    EXPECT_NE(mb.GetTopLevelReadPtr(), data);
    EXPECT_EQ(Readable(mb), "12345678");

    // Bytes that count as written without a data pointer are zeros.
    CAWMessageBlock zeros(8, nullptr, 0, 6);
    EXPECT_EQ(Readable(zeros), std::string(6, '\0'));
    // 8 capacity minus 6 counted as written leaves 2.
    EXPECT_EQ(zeros.GetTopLevelSpace(), 2u);

    // A length that does not fit is ignored.
    CAWMessageBlock tooLong(4, nullptr, 0, 5);
    EXPECT_EQ(tooLong.GetTopLevelLength(), 0u);
    EXPECT_EQ(tooLong.GetTopLevelSpace(), 4u);
}

TEST(MessageBlockConstruct, NoStorageHasNothingToReadOrWrite) {
    // Zero capacity and no data give a block with no storage, and its read pointer is null.
    CAWMessageBlock mb(0, nullptr, 0, 0);
    EXPECT_EQ(mb.GetTopLevelLength(), 0u);
    EXPECT_EQ(mb.GetTopLevelSpace(), 0u);
    EXPECT_EQ(mb.GetChainedLength(), 0u);
    EXPECT_EQ(mb.GetChainedCapacity(), 0u);
    EXPECT_EQ(mb.GetTopLevelReadPtr(), nullptr);
    // Preset to 99 so the test shows that each call overwrites the count, here with 0.
    size_t done = 99;
    EXPECT_EQ(mb.Write("x", 1, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 0u);
    char c;
    EXPECT_EQ(mb.Read(&c, 1, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 0u);
    // A zero-byte read succeeds even with no storage.
    EXPECT_EQ(mb.Read(&c, 0, &done), AW_OK);
    EXPECT_EQ(mb.AdvanceChainedWritePtr(1, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(Flat(mb), "");
    iovec iov[1];
    EXPECT_EQ(mb.FillIov(iov, 1), 0u);

    // A null data block also gives an empty block, and duplicating it still returns a heap block
    // that must be destroyed.
    CAWMessageBlock none(static_cast<CAWDataBlock*>(nullptr));
    EXPECT_EQ(none.GetTopLevelSpace(), 0u);
    CAWMessageBlock* dup = none.DuplicateChained();
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->GetTopLevelSpace(), 0u);
    dup->DestroyChained();
}

TEST(MessageBlockWrite, CopiesWhatFitsIntoThisBlockOnly) {
    CAWMessageBlock first(4);
    CAWMessageBlock second(8);
    first.Append(&second);
    size_t done = 0;
    // Write never spills into the next block: 4 of the 6 bytes fit, the call reports partial and
    // second stays empty.
    EXPECT_EQ(first.Write("abcdef", 6, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(Readable(first), "abcd");
    EXPECT_EQ(second.GetTopLevelLength(), 0u);
    // First is now full, and the 8 reported equals second's untouched free space.
    EXPECT_EQ(first.GetChainedCapacity(), 8u);

    // With a null source the write pointer moves over 3 bytes without copying anything.
    EXPECT_EQ(second.Write(nullptr, 3, &done), AW_OK) << "a null source only moves";
    EXPECT_EQ(second.GetTopLevelLength(), 3u);
}

// Blocks of 4 and 3 readable bytes.
class ShortChain : public ::testing::Test {
protected:
    // Each block has capacity 8: a holds 4 bytes with 4 free, and b holds 3 bytes with 5 free.
    ShortChain() { a.mb.Append(&b.mb); }
    OwnedBlock a{"abcd", 8};
    OwnedBlock b{"efg", 8};
};

TEST_F(ShortChain, ReadAcrossBlocks) {
    char out[10] = {};
    size_t done = 0;
    // The 5 bytes are the 4 in a and 1 in b, which leaves "fg", or 2 bytes, in the chain.
    EXPECT_EQ(a.mb.Read(out, 5, &done), AW_OK);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(std::string(out, 5), "abcde");
    EXPECT_EQ(a.mb.GetChainedLength(), 2u);
}

TEST_F(ShortChain, ReadPastTheEndKeepsWhatItTook) {
    char out[10] = {};
    size_t done = 0;
    // The fourth argument 0 reads without consuming, and the 7 bytes that exist are still copied
    // out.
    EXPECT_EQ(a.mb.Read(out, 10, &done, 0), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 7u);
    EXPECT_EQ(std::string(out, 7), "abcdefg");
    EXPECT_EQ(a.mb.GetChainedLength(), 7u) << "a peek moves nothing";

    std::memset(out, 0, sizeof out);
    // With the default argument the same read consumes, so both blocks end up empty.
    EXPECT_EQ(a.mb.Read(out, 10, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 7u);
    EXPECT_EQ(std::string(out, 7), "abcdefg");
    EXPECT_EQ(a.mb.GetTopLevelLength(), 0u);
    EXPECT_EQ(b.mb.GetTopLevelLength(), 0u);
}

TEST_F(ShortChain, SkipsAndTopLevelAdvances) {
    size_t done = 0;
    // The skip takes 4 from a and 1 from b; the next skip of 5 finds only 2 bytes and reports
    // partial.
    EXPECT_EQ(a.mb.AdvanceChainedReadPtr(5, &done), AW_OK);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(Readable(b.mb), "fg");
    EXPECT_EQ(a.mb.AdvanceChainedReadPtr(5, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 2u);

    a.mb.RewindChained();
    a.mb.Write("xy", 2);
    char* read = a.mb.GetTopLevelReadPtr();
    // Asking for more than the 2 readable bytes fails and leaves the read pointer where it was.
    EXPECT_EQ(a.mb.AdvanceTopLevelReadPtr(3), AW_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(a.mb.GetTopLevelReadPtr(), read);
    EXPECT_EQ(a.mb.AdvanceTopLevelReadPtr(2), AW_OK);
    // The write pointer is at 2 in an 8-byte block, so 6 is the most it can advance.
    EXPECT_EQ(a.mb.AdvanceTopLevelWritePtr(7), AW_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(a.mb.AdvanceTopLevelWritePtr(6), AW_OK);
    EXPECT_EQ(a.mb.GetTopLevelSpace(), 0u);
    // SIZE_MAX is refused like any other count larger than what remains.
    EXPECT_EQ(a.mb.AdvanceTopLevelReadPtr(SIZE_MAX), AW_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(a.mb.AdvanceTopLevelWritePtr(SIZE_MAX), AW_ERROR_NOT_AVAILABLE);
}

TEST_F(ShortChain, ChainedWriteAdvance) {
    size_t done = 99;
    // A zero advance succeeds and still sets the count to 0.
    EXPECT_EQ(a.mb.AdvanceChainedWritePtr(0, &done), AW_OK);
    EXPECT_EQ(done, 0u);
    // 4 free bytes in a, 5 in b: 6 bytes fill a and take 2 of b.
    EXPECT_EQ(a.mb.AdvanceChainedWritePtr(6, &done), AW_OK);
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(a.mb.GetTopLevelSpace(), 0u);
    EXPECT_EQ(b.mb.GetTopLevelLength(), 5u);

    // A block that has been read from stops the advance.
    a.mb.RewindChained();
    // Now b has 2 bytes written and 1 read, so its read pointer has moved.
    b.mb.AdvanceTopLevelWritePtr(2);
    b.mb.AdvanceTopLevelReadPtr(1);
    // All 8 bytes of a are taken, then b stops the advance: 8 done, and b's space stays 8 - 2 = 6.
    EXPECT_EQ(a.mb.AdvanceChainedWritePtr(10, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(b.mb.GetTopLevelSpace(), 6u);
}

TEST_F(ShortChain, FlattenRewindAndIov) {
    EXPECT_EQ(Flat(a.mb), "abcdefg");
    EXPECT_EQ(a.mb.GetChainedLength(), 7u) << "flattening moves nothing";

    // This builds the chain five ("ABCDE", full), then empty (nothing readable), then seven (7 of
    // 16 bytes).
    CAWMessageBlock empty(4);
    CAWMessageBlock seven(16);
    seven.Write("0123456", 7);
    OwnedBlock five("ABCDE");
    five.mb.Append(&empty);
    empty.Append(&seven);
    iovec iov[3] = {};
    // The empty block gets no entry, so two slots hold lengths 5 and 7, each pointing at the
    // block's own bytes.
    ASSERT_EQ(five.mb.FillIov(iov, 2), 2u);
    EXPECT_EQ(iov[0].iov_len, 5u);
    EXPECT_EQ(iov[1].iov_len, 7u);
    EXPECT_EQ(iov[1].iov_base, seven.GetTopLevelReadPtr());
    // The slot count is a limit: with one slot only the first block goes in.
    EXPECT_EQ(five.mb.FillWSABUF(iov, 1), 1u);

    // The slices go to the socket API as they are.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Three slots still give 2 entries, because only two blocks hold bytes.
    ASSERT_EQ(five.mb.FillIov(iov, 3), 2u);
    // 5 + 7 = 12 bytes leave in one call and arrive in chain order.
    ASSERT_EQ(writev(fds[1], iov, 2), 12);
    char got[12];
    ASSERT_EQ(read(fds[0], got, sizeof got), 12);
    EXPECT_EQ(std::string(got, 12), "ABCDE0123456");
    close(fds[0]);
    close(fds[1]);

    a.mb.RewindChained();
    // After the rewind every block in the chain has read equal to write and its full capacity of 8
    // free.
    for (CAWMessageBlock* mb = &a.mb; mb != nullptr; mb = mb->GetNext()) {
        EXPECT_EQ(mb->GetTopLevelReadPtr(), mb->GetTopLevelWritePtr());
        EXPECT_EQ(mb->GetTopLevelSpace(), 8u);
    }
}

TEST(MessageBlockDuplicate, DataBlocksAreSharedNotCopied) {
    CAWMessageBlock mb(8);
    mb.Write("ab", 2);
    mb.AdvanceTopLevelReadPtr(1);
    // A top-level duplicate of a heap block points at the same bytes, starting from the source's
    // read pointer.
    CAWMessageBlock* dup = mb.DuplicateTopLevel();
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->GetTopLevelReadPtr(), mb.GetTopLevelReadPtr());
    EXPECT_EQ(Readable(*dup), "b");
    // Free space is shared too: bytes written through one block show in the other.
    mb.Write("c", 1);
    // The pointers are separate: the byte written through mb shows in dup only once dup's own
    // write pointer moves.
    dup->AdvanceTopLevelWritePtr(1);
    EXPECT_EQ(Readable(*dup), "bc");
    dup->DestroyChained();
}

TEST(MessageBlockDuplicate, ChainCopyAndDestroy) {
    char ext[6] = {'s', 't', 'a', 'c', 'k', '!'};
    // With no flags the 6-byte buffer is used with 5 bytes written, leaving 1 free byte holding
    // '!'.
    CAWMessageBlock caller(sizeof ext, ext, 0, 5);
    OwnedBlock owned("-heap");
    caller.Append(&owned.mb);
    // The chain copy has exactly two blocks, one per source block, as the next checks confirm.
    CAWMessageBlock* copy = caller.DuplicateChained();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Flat(*copy), "stack-heap");
    ASSERT_NE(copy->GetNext(), nullptr);
    EXPECT_EQ(copy->GetNext()->GetNext(), nullptr);
    // The wrapped buffer is copied whole, free space included.
    EXPECT_EQ(copy->GetTopLevelSpace(), 1u);
    EXPECT_EQ(copy->AdvanceTopLevelWritePtr(1), AW_OK);
    EXPECT_EQ(Readable(*copy), "stack!");

    // A caller's block in front of heap copies: only the copies are freed.
    CAWMessageBlock front(4);
    // Front is a stack block: DestroyChained frees only the heap copies behind it, and front keeps
    // its 4 free bytes.
    front.Append(copy);
    front.DestroyChained();
    EXPECT_EQ(front.GetTopLevelSpace(), 4u);
}

// A chain of three caller blocks "abc", "de", "fgh".
struct Chain3 {
    // Each block is sized to its text, so none has free space.
    Chain3() {
        a.mb.Append(&b.mb);
        b.mb.Append(&c.mb);
    }
    OwnedBlock a{"abc"};
    OwnedBlock b{"de"};
    OwnedBlock c{"fgh"};
};

// The rest is freed with DestroyChained, so it must hold none of the caller's stack blocks.
void ExpectNoneOf(CAWMessageBlock* rest, std::initializer_list<const CAWMessageBlock*> mine) {
    for (CAWMessageBlock* mb = rest; mb != nullptr; mb = mb->GetNext()) {
        for (const CAWMessageBlock* m : mine) {
            EXPECT_NE(mb, m) << "the rest holds a block the caller owns";
        }
    }
}

TEST(MessageBlockDisjoint, CutTable) {
    struct Case {
        size_t n;
        const char* head;
        const char* rest;  // null: no rest, chain unchanged
    } cases[] = {
        {0, "", "abcdefgh"},   {1, "a", "bcdefgh"},   {3, "abc", "defgh"},
        {4, "abcd", "efgh"},   {5, "abcde", "fgh"},   {7, "abcdefg", "h"},
        {8, nullptr, nullptr}, {9, nullptr, nullptr}, {SIZE_MAX, nullptr, nullptr},
    };
    for (const Case& k : cases) {
        Chain3 ch;
        // Disjoint keeps the first n bytes in this chain and returns the rest as a new chain; with
        // n at or past the 8 bytes it returns null.
        CAWMessageBlock* rest = ch.a.mb.Disjoint(k.n);
        if (k.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << k.n;
            EXPECT_EQ(Flat(ch.a.mb), "abcdefgh") << k.n;
            EXPECT_EQ(ch.a.mb.GetNext(), &ch.b.mb);
            EXPECT_EQ(ch.b.mb.GetNext(), &ch.c.mb);
            continue;
        }
        ASSERT_NE(rest, nullptr) << k.n;
        EXPECT_EQ(Flat(ch.a.mb), k.head) << k.n;
        EXPECT_EQ(Flat(*rest), k.rest) << k.n;
        ExpectNoneOf(rest, {&ch.a.mb, &ch.b.mb, &ch.c.mb});
        // The caller's blocks behind the cut keep their bytes and leave the chain.
        EXPECT_EQ(ch.c.mb.GetNext(), nullptr);
        // c starts at offset 5: for n up to 5 the cut lies at or before c, so c keeps "fgh"; n = 7
        // cuts after "fg", so c keeps "fg" and the "h" reaches the rest.
        EXPECT_EQ(Readable(ch.c.mb), k.n <= 5 ? "fgh" : "fg");
        rest->DestroyChained();
    }
}

TEST(MessageBlockDisjoint, HeapDuplicatesMoveAsTheyAre) {
    OwnedBlock first("abc");
    OwnedBlock b("de"), c("fgh");
    b.mb.Append(&c.mb);
    // Heap duplicates of "de" and "fgh" follow a stack block, so the cut at 4 lands inside the
    // first duplicate, after its 'd'.
    CAWMessageBlock* dups = b.mb.DuplicateChained();
    ASSERT_NE(dups, nullptr);
    CAWMessageBlock* secondDup = dups->GetNext();
    first.mb.Append(dups);

    CAWMessageBlock* rest = first.mb.Disjoint(4);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(Flat(first.mb), "abcd");
    EXPECT_EQ(first.mb.GetNext(), dups) << "the blocks before the cut stay linked";
    EXPECT_EQ(dups->GetNext(), nullptr) << "the split block keeps only its head";
    EXPECT_EQ(rest->GetNext(), secondDup) << "heap blocks are kept, not copied";
    EXPECT_EQ(Flat(*rest), "efgh");
    ExpectNoneOf(rest, {&first.mb, &b.mb, &c.mb});
    rest->DestroyChained();
    // Dups is a heap chain behind a stack block, so it is freed on its own.
    dups->DestroyChained();
    // Trimming the duplicate moved only its own pointers; b's chain still reads all five bytes.
    EXPECT_EQ(Flat(b.mb), "defgh");
}

TEST(MessageBlockDisjoint, EmptyBlocksBeforeTheCut) {
    CAWMessageBlock empty1(4), empty2(4);
    empty1.Append(&empty2);
    OwnedBlock data("xyz");
    empty2.Append(&data.mb);
    // With only empty blocks before the cut, the rest gets "xyz" while the caller's data block is
    // emptied but stays linked.
    CAWMessageBlock* rest = empty1.Disjoint(0);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(Flat(*rest), "xyz");
    EXPECT_EQ(Readable(data.mb), "");
    EXPECT_EQ(empty2.GetNext(), &data.mb);
    EXPECT_EQ(data.mb.GetNext(), nullptr);
    rest->DestroyChained();

    CAWMessageBlock lonely(4);
    // A single empty block has nothing to split off, so the result is null.
    EXPECT_EQ(lonely.Disjoint(0), nullptr);
}

TEST(MessageBlockReclaim, FreesConsumedHeapBlocks) {
    OwnedBlock one("12"), two("34"), three("56");
    one.mb.Append(&two.mb);
    two.mb.Append(&three.mb);
    CAWMessageBlock* chain = one.mb.DuplicateChained();
    ASSERT_NE(chain, nullptr);
    CAWMessageBlock* third = chain->GetNext()->GetNext();

    // ReclaimGarbage returns the new head, which stays the same while the first block still has
    // bytes.
    EXPECT_EQ(chain->ReclaimGarbage(), chain) << "a block with bytes stays";
    // Consuming 5 bytes empties "12" and "34" and leaves "6"; reclaim frees those two heap blocks
    // and returns the third.
    chain->AdvanceChainedReadPtr(5);
    chain = chain->ReclaimGarbage();
    EXPECT_EQ(chain, third);
    EXPECT_EQ(Flat(*chain), "6");
    chain->AdvanceChainedReadPtr(1);
    // Once every byte is consumed the whole heap chain is freed and the head is null.
    EXPECT_EQ(chain->ReclaimGarbage(), nullptr);

    // A consumed caller's block is left alone and leaves the chain.
    CAWMessageBlock* tail = three.mb.DuplicateTopLevel();
    ASSERT_NE(tail, nullptr);
    CAWMessageBlock mine(4);
    mine.Append(tail);
    // The empty stack block is only unlinked, not deleted, and the returned head is the heap tail.
    EXPECT_EQ(mine.ReclaimGarbage(), tail);
    EXPECT_EQ(mine.GetNext(), nullptr);
    tail->DestroyChained();
}

// Every copy shares origin's data block, so the threads take and drop references on it at the same
// time, and origin must still read the bytes afterwards.
TEST(MessageBlockThreads, SharedDataBlockReleasedOnManyThreads) {
    CAWMessageBlock origin(64);
    origin.Write("payload", 7);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Copies are made on the main thread before each worker starts.
        CAWMessageBlock* copy = origin.DuplicateChained();
        ASSERT_NE(copy, nullptr);
        threads.emplace_back([copy, &bad] {
            for (int i = 0; i < 2000; ++i) {
                CAWMessageBlock* again = copy->DuplicateChained();
                if (again == nullptr || again->FlattenChained() != "payload") {
                    // A flag, set by any worker and read after the joins, stands in for assertions
                    // inside the threads.
                    bad = true;
                }
                if (again != nullptr) {
                    again->DestroyChained();
                }
            }
            copy->DestroyChained();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(bad);
    EXPECT_EQ(Flat(origin), "payload");
}

TEST(DataBlockNoMalloc, IndependentCursorsBoundedByTheEnd) {
    char mem[8] = {'0', '1', '2', '3', '4', '5', '6', '7'};
    // A fixed 8-byte buffer with separate read and write cursors, each stopped by the end of the
    // buffer.
    CAWDataBlockNoMalloc db(mem, sizeof mem);
    char out[10] = {};
    size_t done = 99;
    // 10 are asked for and 8 exist; the next read finds the read cursor at the end and returns 0.
    EXPECT_EQ(db.Read(out, 10, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(std::string(out, 8), "01234567");
    EXPECT_EQ(db.Read(out, 10, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 0u);

    // The write cursor has not moved yet, so the write starts at mem[0].
    EXPECT_EQ(db.Write("ab", 2, &done), AW_OK) << "the write cursor has its own position";
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(mem[0], 'a');
    // 2 are already written, so 6 of the 8 fit.
    EXPECT_EQ(db.Write("cdefghij", 8, &done), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(std::string(mem, 8), "abcdefgh");

    EXPECT_EQ(db.Read(nullptr, 1, &done), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(db.Write(nullptr, 1, &done), AW_ERROR_INVALID_ARG);
    // A null buffer makes both calls fail as not initialized, whatever the size.
    CAWDataBlockNoMalloc none(nullptr, 4);
    EXPECT_EQ(none.Read(out, 1, &done), AW_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(none.Write("x", 1, &done), AW_ERROR_NOT_INITIALIZED);

    CAWDataBlockNoMalloc copy(mem, 0);
    // Copy takes db's cursors, so its read cursor is already at the end.
    copy = db;
    EXPECT_EQ(copy.Read(out, 1, &done), AW_ERROR_PARTIAL_DATA) << "assignment copies the cursors";
}

}  // namespace
