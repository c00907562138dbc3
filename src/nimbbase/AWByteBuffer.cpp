/*
 * CAWByteBuffer keeps its unread bytes in [m_nStart, m_nEnd) of one heap array. Reads check
 * Length, decode the bytes and move m_nStart forward. Every write goes through MakeRoom, which
 * calls Resize when the tail is short. Each Resize and Clear bumps m_nVersion, so a ReadPosition
 * saved before them is refused. CAWFifoBuffer is a ring described by a read position and a data
 * length, guarded by m_Mutex. Each public call locks and then uses the two *Locked helpers, which
 * copy in at most two pieces around the wrap.
 */
#include "nimbbase/AWByteBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
constexpr size_t kDefaultSize = 4096;
}

// Every CAWFifoBuffer member except GetState holds this guard on m_Mutex for its whole body; the
// *Locked helpers rely on it being held.
typedef CAWMutexGuardT<CAWMutexThread> FifoGuard;

// ---------------------------------------------------------------------------
// CAWByteBuffer

void CAWByteBuffer::Construct(const char* data, size_t length, ByteOrder order) {
    // At least one zeroed byte is allocated, so a zero length still leaves a valid pointer;
    // m_nSize stays 0 then, and the first write grows the array to exactly what it needs.
    m_pBuffer = new char[length > 0 ? length : 1]();
    m_nSize = length;
    m_nStart = 0;
    m_nEnd = 0;
    m_nVersion = 0;
    m_Order = order;
    if (data != nullptr && length > 0) {
        memcpy(m_pBuffer, data, length);
        m_nEnd = length;
    }
}

CAWByteBuffer::CAWByteBuffer() {
    Construct(nullptr, kDefaultSize, BYTE_ORDER_NETWORK);
}

CAWByteBuffer::CAWByteBuffer(ByteOrder order) {
    Construct(nullptr, kDefaultSize, order);
}

CAWByteBuffer::CAWByteBuffer(const char* text) {
    Construct(text, text != nullptr ? strlen(text) : 0, BYTE_ORDER_NETWORK);
}

CAWByteBuffer::CAWByteBuffer(const char* data, size_t length) {
    Construct(data, length, BYTE_ORDER_NETWORK);
}

CAWByteBuffer::CAWByteBuffer(const char* data, size_t length, ByteOrder order) {
    Construct(data, length, order);
}

CAWByteBuffer::~CAWByteBuffer() {
    delete[] m_pBuffer;
}

bool CAWByteBuffer::ReadUInt(size_t bytes, unsigned long long& value) {
    if (Length() < bytes) {
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_pBuffer + m_nStart);
    unsigned long long v = 0;
    for (size_t i = 0; i < bytes; ++i) {
        // Network order takes the bytes first to last, so the first byte is most significant; host
        // order walks them from the last. Bytes 01 02 read as 0x0102 in network order and 0x0201
        // in host order.
        size_t at = m_Order == BYTE_ORDER_NETWORK ? i : bytes - 1 - i;
        v = (v << 8) | p[at];
    }
    m_nStart += bytes;
    value = v;
    return true;
}

bool CAWByteBuffer::ReadUInt8(unsigned char* value) {
    unsigned long long v;
    if (value == nullptr || !ReadUInt(1, v)) {
        return false;
    }
    *value = static_cast<unsigned char>(v);
    return true;
}

bool CAWByteBuffer::ReadUInt16(unsigned short* value) {
    unsigned long long v;
    if (value == nullptr || !ReadUInt(2, v)) {
        return false;
    }
    *value = static_cast<unsigned short>(v);
    return true;
}

bool CAWByteBuffer::ReadUInt24(unsigned int* value) {
    unsigned long long v;
    if (value == nullptr || !ReadUInt(3, v)) {
        return false;
    }
    *value = static_cast<unsigned int>(v);
    return true;
}

bool CAWByteBuffer::ReadUInt32(unsigned int* value) {
    unsigned long long v;
    if (value == nullptr || !ReadUInt(4, v)) {
        return false;
    }
    *value = static_cast<unsigned int>(v);
    return true;
}

bool CAWByteBuffer::ReadUInt64(unsigned long long* value) {
    unsigned long long v;
    if (value == nullptr || !ReadUInt(8, v)) {
        return false;
    }
    *value = v;
    return true;
}

bool CAWByteBuffer::ReadBytes(char* dst, size_t n) {
    if (Length() < n || (dst == nullptr && n > 0)) {
        return false;
    }
    if (n > 0) {
        memcpy(dst, m_pBuffer + m_nStart, n);
    }
    m_nStart += n;
    return true;
}

bool CAWByteBuffer::ReadString(CAWString* dst, size_t n) {
    if (dst == nullptr || Length() < n) {
        return false;
    }
    dst->append(m_pBuffer + m_nStart, n);
    m_nStart += n;
    return true;
}

bool CAWByteBuffer::Consume(size_t n) {
    if (Length() < n) {
        return false;
    }
    m_nStart += n;
    return true;
}

char* CAWByteBuffer::MakeRoom(size_t n) {
    // Only room behind m_nEnd counts here. With size 4096, start 4000 and end 4090, writing 10
    // bytes finds 6 free, so Resize(100) slides the 90 unread bytes to the front and the write
    // lands at offset 90.
    if (n > static_cast<size_t>(m_nSize) - m_nEnd) {
        size_t length = Length();
        // The first test keeps length + n from wrapping. Because Resize bumps the version, any
        // write that reaches it invalidates saved read positions.
        if (n > SIZE_MAX - length || !Resize(length + n)) {
            return nullptr;
        }
    }
    char* at = m_pBuffer + m_nEnd;
    m_nEnd += n;
    return at;
}

bool CAWByteBuffer::WriteUInt(size_t bytes, unsigned long long value) {
    char* p = MakeRoom(bytes);
    if (p == nullptr) {
        return false;
    }
    for (size_t i = 0; i < bytes; ++i) {
        // Bytes come out low first; network order stores them from the last slot backwards, so
        // 0x0102 becomes 01 02 and host order gives 02 01.
        size_t at = m_Order == BYTE_ORDER_NETWORK ? bytes - 1 - i : i;
        p[at] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return true;
}

bool CAWByteBuffer::WriteUInt8(unsigned char value) {
    return WriteUInt(1, value);
}
bool CAWByteBuffer::WriteUInt16(unsigned short value) {
    return WriteUInt(2, value);
}
bool CAWByteBuffer::WriteUInt24(unsigned int value) {
    return WriteUInt(3, value & 0xffffffu);
}
bool CAWByteBuffer::WriteUInt32(unsigned int value) {
    return WriteUInt(4, value);
}
bool CAWByteBuffer::WriteUInt64(unsigned long long value) {
    return WriteUInt(8, value);
}

bool CAWByteBuffer::WriteBytes(const char* src, size_t n) {
    if (src == nullptr && n > 0) {
        return false;
    }
    char* p = MakeRoom(n);
    if (p == nullptr) {
        return false;
    }
    if (n > 0) {
        memcpy(p, src, n);
    }
    return true;
}

bool CAWByteBuffer::WriteString(const CAWString& s) {
    return WriteBytes(s.data(), s.size());
}

char* CAWByteBuffer::ReserveWriteBuffer(size_t n) {
    return MakeRoom(n);
}

bool CAWByteBuffer::Resize(size_t n) {
    size_t keep = std::min(n, Length());
    if (n > m_nSize) {
        // Growth adds at least half the current size: a full 4096-byte buffer asked for 4097
        // becomes 6144 bytes. If the allocation fails, the buffer is left untouched.
        size_t grown = static_cast<size_t>(m_nSize) + static_cast<size_t>(m_nSize) / 2;
        size_t size = std::max(n, grown);
        char* buffer = new (std::nothrow) char[size];
        if (buffer == nullptr) {
            return false;
        }
        memcpy(buffer, m_pBuffer + m_nStart, keep);
        delete[] m_pBuffer;
        m_pBuffer = buffer;
        m_nSize = size;
    } else if (keep > 0) {
        memmove(m_pBuffer, m_pBuffer + m_nStart, keep);
    }
    m_nStart = 0;
    m_nEnd = keep;
    ++m_nVersion;
    return true;
}

void CAWByteBuffer::Clear() {
    memset(m_pBuffer, 0, static_cast<size_t>(m_nSize));
    m_nStart = 0;
    m_nEnd = 0;
    ++m_nVersion;
}

bool CAWByteBuffer::SetReadPosition(const ReadPosition& position) {
    // Any offset up to m_nEnd is accepted, including one behind the current read offset, so a
    // caller can step back over bytes already read if no Resize or Clear happened since.
    if (position.m_nVersion != m_nVersion || position.m_nStart > m_nEnd) {
        return false;
    }
    m_nStart = position.m_nStart;
    return true;
}

// ---------------------------------------------------------------------------
// CAWFifoBuffer

CAWFifoBuffer::CAWFifoBuffer(size_t capacity)
    : m_State(STREAM_STATE_OPEN),
      m_pBuffer(new char[capacity > 0 ? capacity : 1]),
      m_nCapacity(capacity),
      m_nDataLength(0),
      m_nReadPosition(0) {}

CAWFifoBuffer::~CAWFifoBuffer() {
    delete[] m_pBuffer;
}

StreamState CAWFifoBuffer::GetState() {
    return static_cast<StreamState>(m_State.load());
}

void CAWFifoBuffer::Close() {
    FifoGuard guard(m_Mutex);
    m_State = STREAM_STATE_CLOSED;
}

bool CAWFifoBuffer::GetBuffered(size_t* n) {
    FifoGuard guard(m_Mutex);
    if (n != nullptr) {
        *n = m_nDataLength;
    }
    return true;
}

bool CAWFifoBuffer::GetWriteRemaining(size_t* n) {
    FifoGuard guard(m_Mutex);
    if (n != nullptr) {
        *n = m_nCapacity - m_nDataLength;
    }
    return true;
}

StreamResult CAWFifoBuffer::ReadOffsetLocked(void* dst, size_t n, size_t offset, size_t* read) {
    // An offset at or past the data lets the stream state decide. A zero-capacity ring holds no
    // data, so it never reaches the modulo below.
    if (offset >= m_nDataLength) {
        return m_State == STREAM_STATE_CLOSED ? STREAM_RESULT_END : STREAM_RESULT_BLOCK;
    }
    size_t count = std::min(n, m_nDataLength - offset);
    if (dst == nullptr && count > 0) {
        return STREAM_RESULT_BLOCK;
    }
    // With capacity 8, read position 6 and 4 bytes stored, reading 4 takes 2 bytes from index 6
    // and 2 from index 0; without a wrap, the second memcpy copies nothing.
    size_t from = (m_nReadPosition + offset) % m_nCapacity;
    size_t first = std::min(count, m_nCapacity - from);
    if (count > 0) {
        memcpy(dst, m_pBuffer + from, first);
        memcpy(static_cast<char*>(dst) + first, m_pBuffer, count - first);
    }
    if (read != nullptr) {
        *read = count;
    }
    return STREAM_RESULT_SUCCESS;
}

StreamResult CAWFifoBuffer::WriteOffsetLocked(const void* src, size_t n, size_t offset,
                                              size_t* written) {
    if (m_State == STREAM_STATE_CLOSED) {
        return STREAM_RESULT_END;
    }
    size_t space = m_nCapacity - m_nDataLength;
    // The offset counts into the free space, so staged bytes can sit behind other uncommitted
    // ones. An offset at or past the free space blocks, and so does a full ring.
    if (offset >= space) {
        return STREAM_RESULT_BLOCK;
    }
    size_t count = std::min(n, space - offset);
    if (src == nullptr && count > 0) {
        return STREAM_RESULT_BLOCK;
    }
    size_t to = (m_nReadPosition + m_nDataLength + offset) % m_nCapacity;
    size_t first = std::min(count, m_nCapacity - to);
    if (count > 0) {
        memcpy(m_pBuffer + to, src, first);
        memcpy(m_pBuffer, static_cast<const char*>(src) + first, count - first);
    }
    if (written != nullptr) {
        *written = count;
    }
    return STREAM_RESULT_SUCCESS;
}

StreamResult CAWFifoBuffer::Read(void* dst, size_t n, size_t* read, int* /*error*/) {
    FifoGuard guard(m_Mutex);
    size_t count = 0;
    StreamResult rv = ReadOffsetLocked(dst, n, 0, &count);
    if (rv == STREAM_RESULT_SUCCESS) {
        m_nReadPosition = (m_nReadPosition + count) % m_nCapacity;
        m_nDataLength -= count;
        if (read != nullptr) {
            *read = count;
        }
    }
    return rv;
}

StreamResult CAWFifoBuffer::Write(const void* src, size_t n, size_t* written, int* /*error*/) {
    FifoGuard guard(m_Mutex);
    size_t count = 0;
    StreamResult rv = WriteOffsetLocked(src, n, 0, &count);
    if (rv == STREAM_RESULT_SUCCESS) {
        // Write commits the placed bytes by growing the data length; WriteOffset skips this and
        // leaves them staged until ConsumeWriteBuffer.
        m_nDataLength += count;
        if (written != nullptr) {
            *written = count;
        }
    }
    return rv;
}

StreamResult CAWFifoBuffer::ReadOffset(void* dst, size_t n, size_t offset, size_t* read) {
    FifoGuard guard(m_Mutex);
    return ReadOffsetLocked(dst, n, offset, read);
}

StreamResult CAWFifoBuffer::WriteOffset(const void* src, size_t n, size_t offset, size_t* written) {
    FifoGuard guard(m_Mutex);
    return WriteOffsetLocked(src, n, offset, written);
}

const void* CAWFifoBuffer::GetReadData(size_t* n) {
    FifoGuard guard(m_Mutex);
    if (n != nullptr) {
        *n = m_nCapacity == 0 ? 0 : std::min(m_nDataLength, m_nCapacity - m_nReadPosition);
    }
    return m_pBuffer + m_nReadPosition;
}

void CAWFifoBuffer::ConsumeReadData(size_t n) {
    FifoGuard guard(m_Mutex);
    n = std::min(n, m_nDataLength);
    if (m_nCapacity > 0) {
        m_nReadPosition = (m_nReadPosition + n) % m_nCapacity;
    }
    m_nDataLength -= n;
}

void* CAWFifoBuffer::GetWriteBuffer(size_t* n) {
    FifoGuard guard(m_Mutex);
    if (m_State == STREAM_STATE_CLOSED || m_nCapacity == 0) {
        if (n != nullptr) {
            *n = 0;
        }
        return m_State == STREAM_STATE_CLOSED ? nullptr : m_pBuffer;
    }
    // An empty ring restarts at index 0, so its whole capacity is one contiguous run.
    if (m_nDataLength == 0) {
        m_nReadPosition = 0;
    }
    size_t w = (m_nReadPosition + m_nDataLength) % m_nCapacity;
    if (n != nullptr) {
        *n = (m_nDataLength > 0 && w <= m_nReadPosition) ? m_nReadPosition - w : m_nCapacity - w;
    }
    return m_pBuffer + w;
}

void CAWFifoBuffer::ConsumeWriteBuffer(size_t n) {
    FifoGuard guard(m_Mutex);
    // Commits bytes filled through GetWriteBuffer or WriteOffset, never past the free space.
    m_nDataLength += std::min(n, m_nCapacity - m_nDataLength);
}

bool CAWFifoBuffer::SetCapacity(size_t capacity) {
    FifoGuard guard(m_Mutex);
    if (capacity < m_nDataLength) {
        return false;
    }
    if (capacity == m_nCapacity) {
        return true;
    }
    char* buffer = new (std::nothrow) char[capacity > 0 ? capacity : 1];
    if (buffer == nullptr) {
        return false;
    }
    if (m_nDataLength > 0) {
        // The data is unwrapped oldest first into the new array, so the read position restarts at
        // 0 and the length is unchanged.
        size_t first = std::min(m_nDataLength, m_nCapacity - m_nReadPosition);
        memcpy(buffer, m_pBuffer + m_nReadPosition, first);
        memcpy(buffer + first, m_pBuffer, m_nDataLength - first);
    }
    delete[] m_pBuffer;
    m_pBuffer = buffer;
    m_nCapacity = capacity;
    m_nReadPosition = 0;
    return true;
}
