/*
 * Implements reference-counted byte buffers, chained message blocks that window onto them, and a
 * pair of cursors over caller memory. CreateInstance puts a data block's header and bytes in one
 * allocation. A message block either wraps caller memory in place or holds such a data block, and
 * keeps begin, read, write and end pointers into it. Reads and chained advances follow m_pNext,
 * while Write fills only the block it is called on. Duplication, Disjoint, DestroyChained and
 * ReclaimGarbage share one ownership rule: only blocks flagged MB_FLAG_DUPLICATED are heap blocks
 * that chain operations may delete.
 */
#include "nimbbase/AWMessageBlock.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// Covers bits 0x100 through 0x8000, so it includes MB_FLAG_READ_LOCKED and MB_FLAG_WRITE_LOCKED;
// the constructors clear these, so a new block never starts locked.
constexpr uint32_t kLockFlags = 0xFF00;

}  // namespace

// The bytes begin right after the header object. The object must therefore sit at the front of an
// allocation of sizeof(CAWDataBlock) + capacity, as CreateInstance arranges.
CAWDataBlock::CAWDataBlock(size_t capacity)
    : m_nCapacity(capacity), m_pBase(reinterpret_cast<char*>(this + 1)) {}

AwResult CAWDataBlock::CreateInstance(CAWDataBlock*& out, size_t size, const char* data) {
    if (size == 0) {
        return AW_ERROR_INVALID_ARG;
    }
    // Keeps the sum on the next line from wrapping; a size near SIZE_MAX would otherwise request a
    // tiny allocation that the memcpy then overruns.
    if (size > SIZE_MAX - sizeof(CAWDataBlock)) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    void* mem = ::operator new(sizeof(CAWDataBlock) + size, std::nothrow);
    if (mem == nullptr) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    // Placement new into raw memory; OnReferenceDestory undoes it with an explicit destructor call
    // and operator delete, not with delete.
    CAWDataBlock* block = new (mem) CAWDataBlock(size);
    if (data != nullptr) {
        std::memcpy(block->m_pBase, data, size);
    }
    block->AddReference();
    out = block;
    return AW_OK;
}

// Runs when the last reference is released: it destroys the header in place and frees the single
// allocation that holds both header and bytes.
void CAWDataBlock::OnReferenceDestory() {
    this->~CAWDataBlock();
    ::operator delete(static_cast<void*>(this));
}

CAWMessageBlock::CAWMessageBlock(size_t size, const char* data, uint32_t flags, size_t length) {
    // A data pointer without MB_FLAG_OWN_STORAGE is wrapped in place, so the caller's memory must
    // outlive this block.
    if (data != nullptr && (flags & MB_FLAG_OWN_STORAGE) == 0) {
        AttachBuffer(const_cast<char*>(data), size);
        flags |= MB_FLAG_EXTERNAL_DATA;
    } else {
        flags &= ~MB_FLAG_EXTERNAL_DATA;
        // Owned storage is filled from data when a pointer is given, so that
        // the bytes that count as written are the caller's, never stale heap.
        if (size != 0 &&
            CAWDataBlock::CreateInstance(m_pDataBlock.ParaOut(), size, data) == AW_OK) {
            // When size is 0 or the allocation fails, no buffer is attached and all four pointers
            // stay null, so both length and space read as 0.
            AttachBuffer(m_pDataBlock->GetBasePtr(), m_pDataBlock->GetCapacity());
            // Without source bytes, the part about to count as written is zeroed; for example,
            // size 16 with length 4 zeroes bytes 0 to 3.
            if (data == nullptr && length != 0 && length <= size) {
                std::memset(m_pBeginPtr, 0, length);
            }
        }
    }
    // length counts as written only if it fits whole; size 8 with length 10 leaves the block empty
    // rather than partly filled.
    if (length != 0 && length <= GetTopLevelSpace()) {
        m_pWritePtr += length;
    }
    // MB_FLAG_OWN_STORAGE only steers this constructor and is not stored; the lock bits are
    // dropped as well, while EXTERNAL_DATA keeps the value decided above.
    m_Flag = flags & ~(MB_FLAG_OWN_STORAGE | kLockFlags);
}

// The window spans the block's whole capacity with both cursors at the start, so the new block is
// empty. EXTERNAL_DATA is cleared because the storage is a data block.
CAWMessageBlock::CAWMessageBlock(CAWDataBlock* block, uint32_t flags) : m_pDataBlock(block) {
    if (block != nullptr) {
        AttachBuffer(block->GetBasePtr(), block->GetCapacity());
    }
    m_Flag = flags & ~(MB_FLAG_EXTERNAL_DATA | MB_FLAG_OWN_STORAGE | kLockFlags);
}

CAWMessageBlock::~CAWMessageBlock() = default;

void CAWMessageBlock::AttachBuffer(char* start, size_t size) {
    m_pBeginPtr = m_pReadPtr = m_pWritePtr = start;
    m_pEndPtr = start + size;
}

// Takes from each block its readable bytes, up to what is still wanted. For blocks holding 3 and 5
// bytes and n = 6, it takes 3 and then 3, leaving 2 readable in the second block when advancing.
// With advance 0 no cursor moves.
AwResult CAWMessageBlock::Read(void* dst, size_t n, size_t* done, int advance) {
    char* out = static_cast<char*>(dst);
    size_t remaining = n;
    for (CAWMessageBlock* mb = this;; mb = mb->m_pNext) {
        size_t take = mb->GetTopLevelLength();
        if (take > remaining) {
            take = remaining;
        }
        if (take != 0) {
            if (out != nullptr) {
                std::memcpy(out, mb->m_pReadPtr, take);
                out += take;
            }
            if (advance) {
                mb->m_pReadPtr += take;
            }
            remaining -= take;
        }
        if (remaining == 0 || mb->m_pNext == nullptr) {
            break;
        }
    }
    if (done != nullptr) {
        *done = n - remaining;
    }
    return remaining == 0 ? AW_OK : AW_ERROR_PARTIAL_DATA;
}

// Never follows m_pNext. With 4 bytes free and n = 10, it copies 4, sets done to 4 and returns
// AW_ERROR_PARTIAL_DATA.
AwResult CAWMessageBlock::Write(const void* src, size_t n, size_t* done) {
    size_t take = GetTopLevelSpace();
    if (take > n) {
        take = n;
    }
    if (take != 0) {
        if (src != nullptr) {
            std::memcpy(m_pWritePtr, src, take);
        }
        m_pWritePtr += take;
    }
    if (done != nullptr) {
        *done = take;
    }
    return take == n ? AW_OK : AW_ERROR_PARTIAL_DATA;
}

AwResult CAWMessageBlock::AdvanceTopLevelReadPtr(size_t n) {
    if (n > GetTopLevelLength()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    if (n != 0) {
        m_pReadPtr += n;
    }
    return AW_OK;
}

AwResult CAWMessageBlock::AdvanceTopLevelWritePtr(size_t n) {
    if (n > GetTopLevelSpace()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    if (n != 0) {
        m_pWritePtr += n;
    }
    return AW_OK;
}

AwResult CAWMessageBlock::AdvanceChainedReadPtr(size_t n, size_t* done) {
    return Read(nullptr, n, done, 1);
}

AwResult CAWMessageBlock::AdvanceChainedWritePtr(size_t n, size_t* done) {
    size_t remaining = n;
    // With free space of 2 and 5 in two blocks and n = 4, the first block is filled to its end and
    // the second gets 2.
    for (CAWMessageBlock* mb = this; remaining != 0 && mb != nullptr; mb = mb->m_pNext) {
        // Bytes behind a block that has been read from would not be seen as
        // part of the message any more.
        if (mb->m_pReadPtr != mb->m_pBeginPtr) {
            break;
        }
        size_t space = mb->GetTopLevelSpace();
        if (remaining <= space) {
            mb->m_pWritePtr += remaining;
            remaining = 0;
        } else {
            mb->m_pWritePtr = mb->m_pEndPtr;
            remaining -= space;
        }
    }
    if (done != nullptr) {
        *done = n - remaining;
    }
    return remaining == 0 ? AW_OK : AW_ERROR_PARTIAL_DATA;
}

// Walks to the tail on every call; the whole chain behind other is linked in with it.
void CAWMessageBlock::Append(CAWMessageBlock* other) {
    CAWMessageBlock* last = this;
    while (last->m_pNext != nullptr) {
        last = last->m_pNext;
    }
    last->m_pNext = other;
}

size_t CAWMessageBlock::GetChainedLength() const {
    size_t total = 0;
    for (const CAWMessageBlock* mb = this; mb != nullptr; mb = mb->m_pNext) {
        total += mb->GetTopLevelLength();
    }
    return total;
}

// Sums each block's free space (end minus write), not its size; GetChainedSpace returns the same
// value.
size_t CAWMessageBlock::GetChainedCapacity() const {
    size_t total = 0;
    for (const CAWMessageBlock* mb = this; mb != nullptr; mb = mb->m_pNext) {
        total += mb->GetTopLevelSpace();
    }
    return total;
}

CAWMessageBlock* CAWMessageBlock::DuplicateTopLevel() const {
    CAWMessageBlock* copy;
    if (m_Flag & MB_FLAG_EXTERNAL_DATA) {
        // Caller memory does not outlive the call: the copy gets its own data
        // block holding the whole buffer.
        size_t size = static_cast<size_t>(m_pEndPtr - m_pBeginPtr);
        // MB_FLAG_OWN_STORAGE makes the constructor copy the whole buffer, from begin to end, into
        // a fresh data block.
        copy = new (std::nothrow) CAWMessageBlock(
            size, m_pBeginPtr, (m_Flag & ~MB_FLAG_EXTERNAL_DATA) | MB_FLAG_OWN_STORAGE, 0);
        if (copy == nullptr) {
            return nullptr;
        }
        // A zero-size external buffer gives a copy with no storage, and that is not treated as a
        // failure.
        if (size != 0 && copy->m_pDataBlock.Get() == nullptr) {
            delete copy;
            return nullptr;
        }
    } else {
        copy = new (std::nothrow) CAWMessageBlock(m_pDataBlock.Get(), m_Flag);
        if (copy == nullptr) {
            return nullptr;
        }
    }
    // Carries over offsets rather than addresses: read at begin+2 and write at begin+7 become the
    // same offsets from the copy's own start.
    if (copy->m_pBeginPtr != nullptr) {
        copy->m_pReadPtr = copy->m_pBeginPtr + (m_pReadPtr - m_pBeginPtr);
        copy->m_pWritePtr = copy->m_pBeginPtr + (m_pWritePtr - m_pBeginPtr);
    }
    // Marks the copy as a heap block that DestroyChained and ReclaimGarbage may delete.
    copy->m_Flag |= MB_FLAG_DUPLICATED;
    return copy;
}

CAWMessageBlock* CAWMessageBlock::DuplicateChained() const {
    CAWMessageBlock* head = nullptr;
    CAWMessageBlock* tail = nullptr;
    for (const CAWMessageBlock* mb = this; mb != nullptr; mb = mb->m_pNext) {
        CAWMessageBlock* copy = mb->DuplicateTopLevel();
        if (copy == nullptr) {
            if (head != nullptr) {
                // Every copy made so far carries MB_FLAG_DUPLICATED, so DestroyChained frees all
                // of them.
                head->DestroyChained();
            }
            return nullptr;
        }
        if (tail == nullptr) {
            head = copy;
        } else {
            tail->m_pNext = copy;
        }
        tail = copy;
    }
    return head;
}

CAWMessageBlock* CAWMessageBlock::Disjoint(size_t n) {
    // Find where the cut falls without changing anything yet.
    CAWMessageBlock* cut = this;
    for (;;) {
        size_t len = cut->GetTopLevelLength();
        // Example: with blocks of 4 and 6 readable bytes and n = 7, the first block does not
        // match, n becomes 3 and the cut lands inside the second block. With n = 4 the cut falls
        // exactly at the end of the first block. With n = 0, empty front blocks are skipped.
        if (n < len || (n != 0 && n == len)) {
            break;
        }
        n -= len;
        cut = cut->m_pNext;
        if (cut == nullptr) {
            return nullptr;
        }
    }
    bool split = n < cut->GetTopLevelLength();
    // An exact cut at the end of the last block leaves nothing behind it.
    if (!split && cut->m_pNext == nullptr) {
        return nullptr;
    }

    // Make every copy the rest needs first, so that running out of memory
    // leaves the chain as it was.  Each entry pairs a block of the rest with
    // the heap block that stands for it (the tail of a split has no original).
    CAWMessageBlock* tail = nullptr;
    if (split) {
        tail = cut->DuplicateTopLevel();
        if (tail == nullptr) {
            return nullptr;
        }
        // The tail of a split starts reading n bytes into the cut block's readable bytes.
        tail->m_pReadPtr += n;
    }
    size_t count = split ? 1 : 0;
    for (CAWMessageBlock* mb = cut->m_pNext; mb != nullptr; mb = mb->m_pNext) {
        ++count;
    }
    std::vector<std::pair<CAWMessageBlock*, CAWMessageBlock*>> rest;
    try {
        rest.reserve(count);
    } catch (const std::bad_alloc&) {
        delete tail;
        return nullptr;
    }
    if (tail != nullptr) {
        rest.emplace_back(nullptr, tail);
    }
    for (CAWMessageBlock* mb = cut->m_pNext; mb != nullptr; mb = mb->m_pNext) {
        CAWMessageBlock* heap = mb;
        // Blocks already flagged MB_FLAG_DUPLICATED are reused as they are; the caller's own
        // blocks are replaced by heap copies, so the returned chain holds only deletable blocks.
        if ((mb->m_Flag & MB_FLAG_DUPLICATED) == 0) {
            heap = mb->DuplicateTopLevel();
            if (heap == nullptr) {
                for (const auto& entry : rest) {
                    // Reused blocks have first equal to second and are never deleted here; only
                    // copies made in this call are.
                    if (entry.second != entry.first) {
                        delete entry.second;
                    }
                }
                return nullptr;
            }
        }
        rest.emplace_back(mb, heap);
    }

    // Commit: the caller's blocks leave the chain (they stay with their
    // owner, detached) and the heap blocks are linked in order.
    for (const auto& entry : rest) {
        // Detaches the caller-owned originals so they no longer point into the part handed back.
        if (entry.first != nullptr && entry.first != entry.second) {
            entry.first->m_pNext = nullptr;
        }
    }
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
        rest[i].second->m_pNext = rest[i + 1].second;
    }
    rest.back().second->m_pNext = nullptr;
    if (split) {
        // Shortened only after every allocation has succeeded; the cut block keeps its first n
        // readable bytes.
        cut->m_pWritePtr = cut->m_pReadPtr + n;
    }
    cut->m_pNext = nullptr;
    return rest.front().second;
}

// Blocks without MB_FLAG_DUPLICATED are left in place with their links; next is read before each
// delete.
void CAWMessageBlock::DestroyChained() {
    CAWMessageBlock* mb = this;
    while (mb != nullptr) {
        CAWMessageBlock* next = mb->m_pNext;
        if (mb->m_Flag & MB_FLAG_DUPLICATED) {
            delete mb;
        }
        mb = next;
    }
}

CAWMessageBlock* CAWMessageBlock::ReclaimGarbage() {
    CAWMessageBlock* mb = this;
    // For blocks holding 0, 0 and 5 readable bytes, the first two are deleted or detached and the
    // third is returned.
    while (mb != nullptr && mb->GetTopLevelLength() == 0) {
        CAWMessageBlock* next = mb->m_pNext;
        if (mb->m_Flag & MB_FLAG_DUPLICATED) {
            delete mb;
        } else {
            // The caller's block leaves the chain; it must not keep pointing
            // at blocks that may be freed after it.
            mb->m_pNext = nullptr;
        }
        mb = next;
    }
    return mb;
}

void CAWMessageBlock::RewindChained() {
    for (CAWMessageBlock* mb = this; mb != nullptr; mb = mb->m_pNext) {
        // Discards every block's content marks; data-block bytes stay in memory but count as
        // neither written nor readable.
        mb->m_pReadPtr = mb->m_pWritePtr = mb->m_pBeginPtr;
    }
}

CAWString CAWMessageBlock::FlattenChained() const {
    CAWString out;
    out.reserve(GetChainedLength() + 1);
    // Copies readable bytes in chain order and moves no cursor.
    for (const CAWMessageBlock* mb = this; mb != nullptr; mb = mb->m_pNext) {
        if (mb->GetTopLevelLength() != 0) {
            out.append(mb->m_pReadPtr, mb->GetTopLevelLength());
        }
    }
    return out;
}

// Empty blocks take no slot: for blocks holding 5, 0 and 3 bytes and max 2, it fills slices of 5
// and 3. slices must hold at least max entries.
size_t CAWMessageBlock::FillIov(iovec* slices, size_t max) const {
    size_t filled = 0;
    for (const CAWMessageBlock* mb = this; mb != nullptr && filled < max; mb = mb->m_pNext) {
        size_t len = mb->GetTopLevelLength();
        if (len != 0) {
            slices[filled].iov_base = mb->m_pReadPtr;
            slices[filled].iov_len = len;
            ++filled;
        }
    }
    return filled;
}

// With null data all four pointers are null, so Read and Write return AW_ERROR_NOT_INITIALIZED.
CAWDataBlockNoMalloc::CAWDataBlockNoMalloc(const char* data, size_t len)
    : m_pBegin(const_cast<char*>(data)),
      m_pEnd(data != nullptr ? const_cast<char*>(data) + len : nullptr),
      m_pReadPtr(m_pBegin),
      m_pWritePtr(m_pBegin) {}

AwResult CAWDataBlockNoMalloc::Read(void* dst, size_t n, size_t* done) {
    if (dst == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (m_pReadPtr == nullptr) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    // Bounded by the end rather than by the write cursor, so a read may return bytes never written
    // through Write.
    size_t take = static_cast<size_t>(m_pEnd - m_pReadPtr);
    if (take > n) {
        take = n;
    }
    if (take != 0) {
        std::memcpy(dst, m_pReadPtr, take);
        m_pReadPtr += take;
    }
    if (done != nullptr) {
        *done = take;
    }
    return take == n ? AW_OK : AW_ERROR_PARTIAL_DATA;
}

AwResult CAWDataBlockNoMalloc::Write(const void* src, size_t n, size_t* done) {
    if (src == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (m_pWritePtr == nullptr) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    size_t take = static_cast<size_t>(m_pEnd - m_pWritePtr);
    if (take > n) {
        take = n;
    }
    if (take != 0) {
        std::memcpy(m_pWritePtr, src, take);
        m_pWritePtr += take;
    }
    if (done != nullptr) {
        *done = take;
    }
    return take == n ? AW_OK : AW_ERROR_PARTIAL_DATA;
}
