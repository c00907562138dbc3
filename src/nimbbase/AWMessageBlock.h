// Message blocks: chains of windows onto reference-counted data blocks or onto
// caller memory, the carrier of every wire message and serialised value.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"

// A reference-counted run of bytes.  Header and bytes are one allocation, so
// only CreateInstance makes one and the last release frees both at once.
class AW_OS_EXPORT CAWDataBlock : public CAWReferenceControlT<CAWMutexThread> {
public:
    // out gets a block of size bytes (copied from data when data is not null)
    // with one reference that belongs to the caller.  AW_ERROR_INVALID_ARG
    // for size 0, AW_ERROR_OUT_OF_MEMORY when the allocation fails.
    static AwResult CreateInstance(CAWDataBlock*& out, size_t size, const char* data);

    char* GetBasePtr() const { return m_pBase; }
    size_t GetCapacity() const { return m_nCapacity; }
    size_t GetLength() const { return m_nCapacity; }

protected:
    void OnReferenceDestory() override;

private:
    explicit CAWDataBlock(size_t capacity);
    ~CAWDataBlock() override = default;

    size_t m_nCapacity;
    char* m_pBase;
};

constexpr uint32_t MB_FLAG_EXTERNAL_DATA = 0x1;
constexpr uint32_t MB_FLAG_OWN_STORAGE = 0x2;
constexpr uint32_t MB_FLAG_READ_LOCKED = 0x100;
constexpr uint32_t MB_FLAG_WRITE_LOCKED = 0x200;
constexpr uint32_t MB_FLAG_DUPLICATED = 0x20000;

// One block of a singly linked chain: a window start <= read <= write <= end
// onto its buffer.  Blocks made by duplication or Disjoint carry
// MB_FLAG_DUPLICATED and are freed by DestroyChained or ReclaimGarbage; any
// other block belongs to whoever made it.  Not locked: one thread at a time.
class AW_OS_EXPORT CAWMessageBlock {
public:
    static constexpr uint32_t MB_FLAG_EXTERNAL_DATA = ::MB_FLAG_EXTERNAL_DATA;
    static constexpr uint32_t MB_FLAG_OWN_STORAGE = ::MB_FLAG_OWN_STORAGE;
    static constexpr uint32_t MB_FLAG_READ_LOCKED = ::MB_FLAG_READ_LOCKED;
    static constexpr uint32_t MB_FLAG_WRITE_LOCKED = ::MB_FLAG_WRITE_LOCKED;
    static constexpr uint32_t MB_FLAG_DUPLICATED = ::MB_FLAG_DUPLICATED;

    // With data and without MB_FLAG_OWN_STORAGE the block wraps the caller's
    // size bytes in place (MB_FLAG_EXTERNAL_DATA).  Otherwise it gets a data
    // block of size bytes, filled from data when data is given.  length bytes
    // count as written when they fit.
    explicit CAWMessageBlock(size_t size, const char* data = nullptr, uint32_t flags = 0,
                             size_t length = 0);
    // Attaches the data block (one more reference); null gives no storage.
    explicit CAWMessageBlock(CAWDataBlock* block, uint32_t flags = 0);
    // Drops this block's own data-block reference; the chain is not followed.
    ~CAWMessageBlock();

    CAWMessageBlock(const CAWMessageBlock&) = delete;
    CAWMessageBlock& operator=(const CAWMessageBlock&) = delete;

    // Reads n bytes along the chain (dst null: skip); advance 0 peeks.
    // AW_ERROR_PARTIAL_DATA when the chain held fewer; done gets the count.
    AwResult Read(void* dst, size_t n, size_t* done = nullptr, int advance = 1);
    // Copies into this block's free space only (src null: only moves the
    // write position); AW_ERROR_PARTIAL_DATA after copying what fits.
    AwResult Write(const void* src, size_t n, size_t* done = nullptr);

    // AW_ERROR_NOT_AVAILABLE, with nothing moved, when n is more than there is.
    AwResult AdvanceTopLevelReadPtr(size_t n);
    AwResult AdvanceTopLevelWritePtr(size_t n);
    AwResult AdvanceChainedReadPtr(size_t n, size_t* done = nullptr);
    // Marks n bytes as written along the chain, stopping at a block that has
    // already been read from.
    AwResult AdvanceChainedWritePtr(size_t n, size_t* done = nullptr);

    // Links other (a whole chain) behind the last block of this chain.
    void Append(CAWMessageBlock* other);

    CAWMessageBlock* GetNext() const { return m_pNext; }
    char* GetTopLevelReadPtr() const { return m_pReadPtr; }
    char* GetTopLevelWritePtr() const { return m_pWritePtr; }
    size_t GetTopLevelLength() const { return static_cast<size_t>(m_pWritePtr - m_pReadPtr); }
    size_t GetTopLevelSpace() const { return static_cast<size_t>(m_pEndPtr - m_pWritePtr); }
    size_t GetChainedLength() const;
    size_t GetChainedCapacity() const;
    size_t GetChainedSpace() const { return GetChainedCapacity(); }

    // A heap copy of this block alone: data blocks are shared, caller memory
    // is copied.  Null when memory runs out.
    CAWMessageBlock* DuplicateTopLevel() const;
    // Heap copies of the whole chain, or null (nothing left behind).
    CAWMessageBlock* DuplicateChained() const;
    // Cuts the chain after n readable bytes and returns the rest as heap
    // blocks; null, with the chain unchanged, when nothing lies behind the cut
    // or memory runs out.
    CAWMessageBlock* Disjoint(size_t n);
    // Deletes every MB_FLAG_DUPLICATED block of the chain from this one on.
    void DestroyChained();
    // Frees the consumed heap blocks at the front of the chain and returns the
    // first block with readable bytes (null when none is left).
    CAWMessageBlock* ReclaimGarbage();
    // Empties every block of the chain back to its own start.
    void RewindChained();

    CAWString FlattenChained() const;

    // One slice per block with readable bytes, at most max; the count filled.
    size_t FillIov(iovec* slices, size_t max) const;
    size_t FillWSABUF(iovec* slices, size_t max) const { return FillIov(slices, max); }

    void LockReading() { m_Flag |= MB_FLAG_READ_LOCKED; }
    void LockWriting() { m_Flag |= MB_FLAG_WRITE_LOCKED; }

private:
    void AttachBuffer(char* start, size_t size);

    CAWMessageBlock* m_pNext = nullptr;
    CAWAutoPtr<CAWDataBlock> m_pDataBlock;
    char* m_pReadPtr = nullptr;
    char* m_pWritePtr = nullptr;
    char* m_pBeginPtr = nullptr;
    char* m_pEndPtr = nullptr;
    uint32_t m_Flag = 0;
};

// A read cursor and a write cursor over caller memory; reads are bounded by
// the end, not by the write position.
class AW_OS_EXPORT CAWDataBlockNoMalloc {
public:
    CAWDataBlockNoMalloc(const char* data, size_t len);

    // AW_ERROR_INVALID_ARG for a null buffer, AW_ERROR_NOT_INITIALIZED without
    // memory, AW_ERROR_PARTIAL_DATA when fewer than n bytes fit.
    AwResult Read(void* dst, size_t n, size_t* done = nullptr);
    AwResult Write(const void* src, size_t n, size_t* done = nullptr);

private:
    char* m_pBegin;
    char* m_pEnd;
    char* m_pReadPtr;
    char* m_pWritePtr;
};
