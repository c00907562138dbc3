// Byte buffers outside message blocks: CAWByteBuffer (a growable buffer that
// reads and writes unsigned integers in network or host order), the
// byte-order helpers, and CAWFifoBuffer (a locked fixed-capacity ring).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"

// A growable buffer with a read offset and a write offset; the unread bytes
// are [start, end).  Not locked.
class AW_OS_EXPORT CAWByteBuffer {
public:
    enum ByteOrder {
        BYTE_ORDER_NETWORK = 0,  // big-endian, the default
        BYTE_ORDER_HOST = 1,
    };

    // A saved read offset, valid while the buffer's version is unchanged
    // (every Clear and Resize changes it).
    struct ReadPosition {
        ReadPosition(size_t start, uint32_t version) : m_nStart(start), m_nVersion(version) {}
        size_t m_nStart;
        uint32_t m_nVersion;
    };

    // 4096 bytes of room.
    CAWByteBuffer();
    explicit CAWByteBuffer(ByteOrder order);
    // The text's bytes up to its NUL, as written data.
    explicit CAWByteBuffer(const char* text);
    // Room for exactly length bytes; the data, when not null, counts as written.
    CAWByteBuffer(const char* data, size_t length);
    CAWByteBuffer(const char* data, size_t length, ByteOrder order);
    ~CAWByteBuffer();

    CAWByteBuffer(const CAWByteBuffer&) = delete;
    CAWByteBuffer& operator=(const CAWByteBuffer&) = delete;

    const char* Data() const { return m_pBuffer + m_nStart; }
    size_t Length() const { return m_nEnd - m_nStart; }
    size_t Capacity() const { return static_cast<size_t>(m_nSize) - m_nStart; }
    ByteOrder Order() const { return m_Order; }

    // False, consuming nothing, for a null destination or too few unread bytes.
    bool ReadUInt8(unsigned char* value);
    bool ReadUInt16(unsigned short* value);
    bool ReadUInt24(unsigned int* value);
    bool ReadUInt32(unsigned int* value);
    bool ReadUInt64(unsigned long long* value);
    bool ReadBytes(char* dst, size_t n);
    // Appends n bytes to dst.
    bool ReadString(CAWString* dst, size_t n);
    bool Consume(size_t n);

    // Append, growing as needed; false only when memory cannot be had.
    bool WriteUInt8(unsigned char value);
    bool WriteUInt16(unsigned short value);
    bool WriteUInt24(unsigned int value);  // the low 24 bits
    bool WriteUInt32(unsigned int value);
    bool WriteUInt64(unsigned long long value);
    bool WriteBytes(const char* src, size_t n);
    // The bytes alone, with no length or terminator.
    bool WriteString(const CAWString& s);
    // Makes room for n bytes, counts them as written and returns them for the
    // caller to fill; null when memory cannot be had.
    char* ReserveWriteBuffer(size_t n);

    // Keeps min(n, Length()) unread bytes at the front of a buffer of at least
    // n bytes (growing to max(n, size * 3 / 2)); unread bytes beyond n are dropped.
    bool Resize(size_t n);
    // Zero-fills the whole buffer and empties it.
    void Clear();

    ReadPosition GetReadPosition() const { return ReadPosition(m_nStart, m_nVersion); }
    bool SetReadPosition(const ReadPosition& position);

private:
    void Construct(const char* data, size_t length, ByteOrder order);
    bool ReadUInt(size_t bytes, unsigned long long& value);
    bool WriteUInt(size_t bytes, unsigned long long value);
    char* MakeRoom(size_t n);

    char* m_pBuffer;
    uint64_t m_nSize;
    size_t m_nStart;
    size_t m_nEnd;
    uint32_t m_nVersion;
    ByteOrder m_Order;
};

// Byte-order helpers: byte-by-byte loads and stores (no alignment needed).
inline uint8_t Get8(const void* p, size_t i) {
    return static_cast<const uint8_t*>(p)[i];
}
inline void Set8(void* p, size_t i, uint8_t v) {
    static_cast<uint8_t*>(p)[i] = v;
}

inline uint16_t GetBE16(const void* p) {
    return static_cast<uint16_t>((Get8(p, 0) << 8) | Get8(p, 1));
}
inline uint32_t GetBE32(const void* p) {
    return (static_cast<uint32_t>(Get8(p, 0)) << 24) | (static_cast<uint32_t>(Get8(p, 1)) << 16) |
           (static_cast<uint32_t>(Get8(p, 2)) << 8) | static_cast<uint32_t>(Get8(p, 3));
}
inline uint64_t GetBE64(const void* p) {
    return (static_cast<uint64_t>(GetBE32(p)) << 32) | GetBE32(static_cast<const uint8_t*>(p) + 4);
}
inline void SetBE16(void* p, uint16_t v) {
    Set8(p, 0, static_cast<uint8_t>(v >> 8));
    Set8(p, 1, static_cast<uint8_t>(v));
}
inline void SetBE32(void* p, uint32_t v) {
    Set8(p, 0, static_cast<uint8_t>(v >> 24));
    Set8(p, 1, static_cast<uint8_t>(v >> 16));
    Set8(p, 2, static_cast<uint8_t>(v >> 8));
    Set8(p, 3, static_cast<uint8_t>(v));
}
inline void SetBE64(void* p, uint64_t v) {
    SetBE32(p, static_cast<uint32_t>(v >> 32));
    SetBE32(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(v));
}
inline uint16_t GetLE16(const void* p) {
    return static_cast<uint16_t>(Get8(p, 0) | (Get8(p, 1) << 8));
}
inline uint32_t GetLE32(const void* p) {
    return static_cast<uint32_t>(Get8(p, 0)) | (static_cast<uint32_t>(Get8(p, 1)) << 8) |
           (static_cast<uint32_t>(Get8(p, 2)) << 16) | (static_cast<uint32_t>(Get8(p, 3)) << 24);
}
inline uint64_t GetLE64(const void* p) {
    return static_cast<uint64_t>(GetLE32(p)) |
           (static_cast<uint64_t>(GetLE32(static_cast<const uint8_t*>(p) + 4)) << 32);
}
inline void SetLE16(void* p, uint16_t v) {
    Set8(p, 0, static_cast<uint8_t>(v));
    Set8(p, 1, static_cast<uint8_t>(v >> 8));
}
inline void SetLE32(void* p, uint32_t v) {
    Set8(p, 0, static_cast<uint8_t>(v));
    Set8(p, 1, static_cast<uint8_t>(v >> 8));
    Set8(p, 2, static_cast<uint8_t>(v >> 16));
    Set8(p, 3, static_cast<uint8_t>(v >> 24));
}
inline void SetLE64(void* p, uint64_t v) {
    SetLE32(p, static_cast<uint32_t>(v));
    SetLE32(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(v >> 32));
}

inline bool IsHostBigEndian() {
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

inline uint16_t HostToNetwork16(uint16_t v) {
    uint16_t r;
    SetBE16(&r, v);
    return r;
}
inline uint32_t HostToNetwork32(uint32_t v) {
    uint32_t r;
    SetBE32(&r, v);
    return r;
}
inline uint64_t HostToNetwork64(uint64_t v) {
    uint64_t r;
    SetBE64(&r, v);
    return r;
}
inline uint16_t NetworkToHost16(uint16_t v) {
    return GetBE16(&v);
}
inline uint32_t NetworkToHost32(uint32_t v) {
    return GetBE32(&v);
}
inline uint64_t NetworkToHost64(uint64_t v) {
    return GetBE64(&v);
}

enum StreamState {
    STREAM_STATE_CLOSED = 0,
    STREAM_STATE_OPEN = 2,
};

enum StreamResult {
    STREAM_RESULT_SUCCESS = 1,
    STREAM_RESULT_BLOCK = 2,  // nothing can be transferred now
    STREAM_RESULT_END = 3,    // closed and, for reads, empty
};

// A fixed-capacity ring with a stream interface, shared by one producer and
// one consumer thread: every operation but GetState holds its lock.  Pointers
// from GetReadData and GetWriteBuffer stay valid until the matching Consume
// call or a SetCapacity.  The result and count pointers may be null.
class AW_OS_EXPORT CAWFifoBuffer {
public:
    explicit CAWFifoBuffer(size_t capacity);
    virtual ~CAWFifoBuffer();

    CAWFifoBuffer(const CAWFifoBuffer&) = delete;
    CAWFifoBuffer& operator=(const CAWFifoBuffer&) = delete;

    virtual StreamState GetState();
    // Up to n of the oldest bytes; BLOCK when empty and open, END when empty
    // and closed.  error is not used.
    virtual StreamResult Read(void* dst, size_t n, size_t* read, int* error);
    // Up to n bytes behind the data; BLOCK when full, END when closed.
    virtual StreamResult Write(const void* src, size_t n, size_t* written, int* error);
    // Stored data stays readable.
    virtual void Close();
    // The oldest byte and how many lie contiguously from it.
    virtual const void* GetReadData(size_t* n);
    // Counts larger than the stored data are cut to it.
    virtual void ConsumeReadData(size_t n);
    // Where the next bytes go and how many fit contiguously there; null when closed.
    virtual void* GetWriteBuffer(size_t* n);
    // Counts larger than the free space are cut to it.
    virtual void ConsumeWriteBuffer(size_t n);
    virtual bool GetWriteRemaining(size_t* n);

    bool GetBuffered(size_t* n);
    // Peeks at data from offset on without consuming it.
    StreamResult ReadOffset(void* dst, size_t n, size_t offset, size_t* read);
    // Stores bytes offset bytes behind the data without making them data;
    // ConsumeWriteBuffer commits them.
    StreamResult WriteOffset(const void* src, size_t n, size_t offset, size_t* written);
    // False when the data would not fit; otherwise moves it in order into a
    // ring of the new capacity.
    bool SetCapacity(size_t capacity);

private:
    StreamResult ReadOffsetLocked(void* dst, size_t n, size_t offset, size_t* read);
    StreamResult WriteOffsetLocked(const void* src, size_t n, size_t offset, size_t* written);

    std::atomic<int> m_State;
    char* m_pBuffer;
    size_t m_nCapacity;
    size_t m_nDataLength;
    size_t m_nReadPosition;
    CAWMutexThread m_Mutex;
};
