/*
 * Reads and writes SSH-2 wire data. CppsshMessage owns a NUL-terminated copy of a string field.
 * CppsshPacketReader walks a borrowed buffer using a position and a sticky failure flag, and it
 * reports failure through that flag rather than by throwing. CppsshPacketWriter, built on the same
 * buffer, appends fields to its end. The padding-length, message-number and payload-begin
 * accessors read at fixed offsets from the buffer start, while GetPacketLength and GetPayloadEnd
 * read at the current position.
 */
#include "CppsshPacket.h"

#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>

namespace {

// Offsets of the binary packet header.
const size_t kPacketLengthSize = 4;
// The padding-length byte follows the 4-byte length, and the message number follows it; SkipHeader
// steps over all six bytes, so the next read starts just after the message number.
const size_t kPaddingLengthOffset = 4;
const size_t kCommandOffset = 5;
const size_t kHeaderSize = 6;

// SSH integers are big-endian: bytes 00 00 01 02 give 258.
uint32_t LoadBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

// ---------------------------------------------------------------------------
// CppsshMessage

CppsshMessage::CppsshMessage() : m_pData(nullptr), m_nLength(0) {}

// m_pData comes from new[] in SetData, so delete[] matches it; a message that was never set
// deletes null.
CppsshMessage::~CppsshMessage() {
    delete[] m_pData;
}

void CppsshMessage::SetData(const uint8_t* data, size_t length) {
    // Allocates one extra byte for a trailing 0, so the data reads as a C string even when the
    // field is empty. The copy is made before the old data is freed, so a throwing new leaves the
    // old content in place.
    uint8_t* copy = new uint8_t[length + 1];
    if (length > 0) {
        memcpy(copy, data, length);
    }
    copy[length] = 0;
    delete[] m_pData;
    m_pData = copy;
    m_nLength = length;
}

// ---------------------------------------------------------------------------
// CppsshPacketReader

CppsshPacketReader::CppsshPacketReader(const CppsshBuffer& buffer)
    : m_pBuffer(&buffer), m_nPosition(0), m_bFailed(false) {}

size_t CppsshPacketReader::GetRemaining() const {
    // Zero once the position has passed the end, which GetInt and SkipHeader allow; later reads
    // then fail instead of underflowing.
    size_t size = m_pBuffer->size();
    return m_nPosition >= size ? 0 : size - m_nPosition;
}

uint8_t CppsshPacketReader::GetByte() {
    // Unlike GetInt, a failed byte read leaves the position where it is.
    if (GetRemaining() < 1) {
        m_bFailed = true;
        return 0;
    }
    return (*m_pBuffer)[m_nPosition++];
}

uint32_t CppsshPacketReader::GetInt() {
    uint32_t value = 0;
    if (GetRemaining() >= 4) {
        value = LoadBE32(m_pBuffer->data() + m_nPosition);
    } else {
        m_bFailed = true;
    }
    // The position moves in every case, so that every later read of this
    // reader fails as well; it saturates rather than wrapping.
    if (m_nPosition <= std::numeric_limits<size_t>::max() - 4) {
        m_nPosition += 4;
    }
    return value;
}

// Checks that the declared count fits in the bytes after the 4-byte count; remaining - 4 cannot
// wrap because remaining is at least 4. With 10 bytes left, a count of 6 passes and a count of 7
// fails. Neither the position nor the flag changes here.
bool CppsshPacketReader::PeekStringCount(uint32_t& count) const {
    size_t remaining = GetRemaining();
    if (remaining < 4) {
        return false;
    }
    count = LoadBE32(m_pBuffer->data() + m_nPosition);
    return count <= remaining - 4;
}

bool CppsshPacketReader::GetString(std::string& out) {
    uint32_t count = 0;
    // On failure out is cleared, so no value from an earlier read survives, and the position does
    // not move.
    if (!PeekStringCount(count)) {
        out.clear();
        m_bFailed = true;
        return false;
    }
    const uint8_t* begin = m_pBuffer->data() + m_nPosition + 4;
    out.assign(reinterpret_cast<const char*>(begin), count);
    m_nPosition += 4 + static_cast<size_t>(count);
    return true;
}

template <class V>
bool CppsshPacketReader::GetVectorFieldT(V& out) {
    uint32_t count = 0;
    if (!PeekStringCount(count)) {
        m_bFailed = true;
        return false;
    }
    const uint8_t* begin = m_pBuffer->data() + m_nPosition + 4;
    out.assign(begin, begin + count);
    m_nPosition += 4 + static_cast<size_t>(count);
    return true;
}

bool CppsshPacketReader::GetVectorField(CppsshBuffer& out) {
    return GetVectorFieldT(out);
}

bool CppsshPacketReader::GetVectorField(std::vector<uint8_t>& out) {
    return GetVectorFieldT(out);
}

bool CppsshPacketReader::GetBigInt(Botan::BigInt& out) {
    uint32_t count = 0;
    if (!PeekStringCount(count)) {
        m_bFailed = true;
        return false;
    }
    const uint8_t* begin = m_pBuffer->data() + m_nPosition + 4;
    // An unsigned big-endian magnitude; leading zeros change nothing and the
    // top bit is not a sign.
    if (count == 0) {
        // A zero-length field is the value 0 and is handled apart from the byte-range constructor.
        out = Botan::BigInt(0);
    } else {
        out = Botan::BigInt(begin, count);
    }
    m_nPosition += 4 + static_cast<size_t>(count);
    return true;
}

void CppsshPacketReader::GetMessage(CppsshMessage& out) {
    uint32_t count = 0;
    if (!PeekStringCount(count)) {
        m_bFailed = true;
        return;
    }
    // GetMessage does not move the position past the field, so the next field read starts at this
    // field's count again.
    out.SetData(m_pBuffer->data() + m_nPosition + 4, count);
}

// Returns the whole packet size including its 4-byte length field: a stored length of 28 gives 32.
// It returns 0 when fewer than 4 bytes remain or the stored length is 0 or too large.
uint32_t CppsshPacketReader::GetPacketLength() const {
    if (GetRemaining() < kPacketLengthSize) {
        return 0;
    }
    uint32_t length = LoadBE32(m_pBuffer->data() + m_nPosition);
    // 0 is no packet, and a length whose size would not fit in 32 bits is
    // none either: it must not wrap to a small number.
    if (length == 0 || length > std::numeric_limits<uint32_t>::max() - kPacketLengthSize) {
        return 0;
    }
    return length + static_cast<uint32_t>(kPacketLengthSize);
}

uint8_t CppsshPacketReader::GetPaddingLength() const {
    // Read at a fixed offset from the buffer start, not at the position; 0 when the buffer is too
    // short.
    if (m_pBuffer->size() <= kPaddingLengthOffset) {
        return 0;
    }
    return (*m_pBuffer)[kPaddingLengthOffset];
}

uint8_t CppsshPacketReader::GetCommand() const {
    if (m_pBuffer->size() <= kCommandOffset) {
        return 0;
    }
    return (*m_pBuffer)[kCommandOffset];
}

CppsshPacketReader::const_iterator CppsshPacketReader::GetPayloadBegin() const {
    // Returns end(), an empty range, when the buffer has no message-number byte.
    if (m_pBuffer->size() <= kCommandOffset) {
        return m_pBuffer->end();
    }
    return m_pBuffer->begin() + kCommandOffset;
}

CppsshPacketReader::const_iterator CppsshPacketReader::GetPayloadEnd() const {
    size_t size = m_pBuffer->size();
    if (GetRemaining() < kPacketLengthSize) {
        return m_pBuffer->end();
    }
    // This end includes the padding and is clamped. Past the buffer it becomes end(); below offset
    // 5 it is raised to 5, or to the size when the buffer is shorter, so a stored length of 0
    // gives 5 rather than 4.
    uint64_t end =
        kPacketLengthSize + static_cast<uint64_t>(LoadBE32(m_pBuffer->data() + m_nPosition));
    if (end > size) {
        return m_pBuffer->end();
    }
    // Never before the payload's beginning, so that [begin, end) is a range.
    if (end < kCommandOffset) {
        end = size < kCommandOffset ? size : kCommandOffset;
    }
    return m_pBuffer->begin() + static_cast<ptrdiff_t>(end);
}

bool CppsshPacketReader::GetPayload(CppsshBuffer& out) const {
    size_t size = m_pBuffer->size();
    if (size < kHeaderSize) {
        return false;
    }
    // Example: a 16-byte buffer starting 00 00 00 0C 04 has length 12 and padding 4. The checks
    // pass because 4 + 12 <= 16 and 4 + 2 <= 12. The payload is 12 - 4 - 1 = 7 bytes, taken from
    // offset 5.
    uint64_t packetLength = LoadBE32(m_pBuffer->data());
    if (kPacketLengthSize + packetLength > size) {
        return false;
    }
    uint64_t padding = (*m_pBuffer)[kPaddingLengthOffset];
    // packet_length covers the padding-length byte, the payload (at least
    // its message number) and the padding.
    if (padding + 2 > packetLength) {
        return false;
    }
    size_t payloadLength = static_cast<size_t>(packetLength - padding - 1);
    out.assign(m_pBuffer->begin() + kCommandOffset,
               m_pBuffer->begin() + static_cast<ptrdiff_t>(kCommandOffset + payloadLength));
    return true;
}

void CppsshPacketReader::SkipHeader() {
    // Steps over length, padding length and message number; the position may pass the end, and the
    // flag then marks the reader failed.
    if (m_nPosition <= std::numeric_limits<size_t>::max() - kHeaderSize) {
        m_nPosition += kHeaderSize;
    }
    if (m_nPosition > m_pBuffer->size()) {
        m_bFailed = true;
    }
}

// Dumps only the unread bytes, 16 per line. Each line holds the prefix, a six-digit hex offset
// counted from the position, the hex bytes padded to full width, and then the printable
// characters. With nothing left, the result is just the final blank line.
std::string CppsshPacketReader::HexDump(const std::string& prefix) const {
    std::ostringstream text;
    size_t remaining = GetRemaining();
    // With nothing left, the pointer stays at the buffer start and is never dereferenced, so no
    // pointer past the end is formed.
    const uint8_t* data = m_pBuffer->data() + (remaining ? m_nPosition : 0);
    for (size_t line = 0; line < remaining; line += 16) {
        size_t n = remaining - line < 16 ? remaining - line : 16;
        text << prefix << ' ' << std::hex << std::nouppercase << std::setfill('0') << std::setw(6)
             << line << ": ";
        for (size_t i = 0; i < n; ++i) {
            // setw applies to one output only, so it is set again for each byte, while hex and the
            // '0' fill persist.
            text << std::setw(2) << static_cast<unsigned>(data[line + i]) << ' ';
        }
        for (size_t i = n; i < 16; ++i) {
            text << "   ";
        }
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = data[line + i];
            // Printable in the "C" locale, whatever locale the program runs in.
            text << (c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.');
        }
        text << '\n';
    }
    text << '\n';
    return text.str();
}

// ---------------------------------------------------------------------------
// CppsshPacketWriter

CppsshPacketWriter::CppsshPacketWriter(CppsshBuffer& buffer)
    : CppsshPacketReader(buffer), m_pOut(&buffer) {}

void CppsshPacketWriter::AddByte(uint8_t value) {
    // Writes append at the buffer's end regardless of the read position inherited from
    // CppsshPacketReader.
    m_pOut->push_back(value);
}

void CppsshPacketWriter::AddInt(uint32_t value) {
    // The reverse of LoadBE32: 258 becomes 00 00 01 02.
    uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    m_pOut->insert(m_pOut->end(), bytes, bytes + 4);
}

void CppsshPacketWriter::AddRawData(const uint8_t* data, uint32_t length) {
    // A null pointer or a zero length writes nothing, which is the path AddString takes for an
    // empty text.
    if (length == 0 || data == nullptr) {
        return;
    }
    // One block copy: channel data passes here a packet at a time.
    size_t at = m_pOut->size();
    m_pOut->resize(at + length);
    std::memcpy(m_pOut->data() + at, data, length);
}

void CppsshPacketWriter::AddString(const std::string& text) {
    // A count and its bytes always agree, even for a text beyond 4 GiB.
    uint32_t length = text.size() > std::numeric_limits<uint32_t>::max()
                          ? std::numeric_limits<uint32_t>::max()
                          : static_cast<uint32_t>(text.size());
    AddInt(length);
    AddRawData(reinterpret_cast<const uint8_t*>(text.data()), length);
}

void CppsshPacketWriter::AddRawVector(const CppsshBuffer& data) {
    // An empty input skips the resize, so data() of an empty source is never copied from.
    if (data.empty()) {
        return;
    }
    size_t at = m_pOut->size();
    m_pOut->resize(at + data.size());
    std::memcpy(m_pOut->data() + at, data.data(), data.size());
}

void CppsshPacketWriter::AddRawVector(const std::vector<uint8_t>& data) {
    m_pOut->insert(m_pOut->end(), data.begin(), data.end());
}

void CppsshPacketWriter::AddVectorField(const CppsshBuffer& data) {
    // An SSH string: a 4-byte big-endian count followed by the bytes.
    AddInt(static_cast<uint32_t>(data.size()));
    AddRawVector(data);
}

void CppsshPacketWriter::AddVectorField(const std::vector<uint8_t>& data) {
    AddInt(static_cast<uint32_t>(data.size()));
    AddRawVector(data);
}

void CppsshPacketWriter::AddBigInt(const Botan::BigInt& value) {
    // Zero becomes just the 4-byte count 0, with no body bytes.
    CppsshBuffer body;
    BigIntToMpintBytes(body, value);
    AddVectorField(body);
}

void BigIntToMpintBytes(CppsshBuffer& out, const Botan::BigInt& value) {
    // Examples: 0x80 encodes as 00 80, with a leading zero so the top bit is not read as a sign;
    // 0x7F encodes as 7F; zero encodes as no bytes at all.
    out.clear();
    if (value.is_zero()) {
        return;
    }
    // The magnitude only: every mpint the library writes is non-negative.
    CppsshBuffer magnitude = Botan::BigInt::encode_locked(value);
    // Drops any leading zero bytes of the encoded magnitude so the encoding is minimal before the
    // sign byte is decided.
    size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) {
        ++skip;
    }
    if (skip < magnitude.size() && magnitude[skip] >= 0x80) {
        out.push_back(0);
    }
    out.insert(out.end(), magnitude.begin() + static_cast<ptrdiff_t>(skip), magnitude.end());
}
