// Readers and writers of the SSH-2 data types (RFC 4251 section 5) over a
// byte buffer, and the carrier of one received channel data payload.
//
// Every SSH message and every hash input of the library is built with a
// CppsshPacketWriter and parsed with a CppsshPacketReader.  Buffers are
// Botan::secure_vector, so key material that passes through them is wiped
// when the buffer is released.  Readers and writers only point at a buffer;
// whoever declared the buffer owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <botan/bigint.h>
#include <botan/secmem.h>

#include "nimbbase/AWDefines.h"

// The byte buffer of every SSH message, hash input and part of the key material.
typedef Botan::secure_vector<uint8_t> CppsshBuffer;

// One received channel data payload: an owned copy of the bytes with a NUL
// after them, so that text consumers may read it as a C string.
class AW_OS_EXPORT CppsshMessage {
public:
    CppsshMessage();
    virtual ~CppsshMessage();
    virtual void SetData(const uint8_t* data, size_t length);

    const uint8_t* GetData() const { return m_pData; }
    size_t GetDataLength() const { return m_nLength; }

private:
    CppsshMessage(const CppsshMessage&) = delete;
    CppsshMessage& operator=(const CppsshMessage&) = delete;

    uint8_t* m_pData;
    size_t m_nLength;
};

// Reads SSH-2 data types from a buffer at a read position.
//
// Every read checks what it needs against the bytes between the position and
// the current end of the buffer, so no read ever passes the end.  A read that
// finds its bytes missing returns its failure value and also sets the
// reader's failed flag, which stays set: a message handler reads all its
// fields and then checks IsFailed() once, so a truncated message is never
// taken for one whose missing numbers happen to read as 0.
class AW_OS_EXPORT CppsshPacketReader {
public:
    typedef CppsshBuffer::const_iterator const_iterator;

    explicit CppsshPacketReader(const CppsshBuffer& buffer);

    // Field reads, advancing the position.
    uint8_t GetByte();
    uint32_t GetInt();
    bool GetString(std::string& out);
    bool GetVectorField(CppsshBuffer& out);
    bool GetVectorField(std::vector<uint8_t>& out);
    bool GetBigInt(Botan::BigInt& out);
    // The string at the position, handed to the message through SetData;
    // the position does not move.  A count that runs past the end of the
    // buffer delivers nothing (and sets the failed flag).
    void GetMessage(CppsshMessage& out);

    // The fixed header of a binary packet (RFC 4253 section 6) lying at
    // offset 0 of the buffer; none of these moves the position.
    uint32_t GetPacketLength() const;
    uint8_t GetPaddingLength() const;
    uint8_t GetCommand() const;
    const_iterator GetPayloadBegin() const;
    const_iterator GetPayloadEnd() const;
    // The payload of the complete packet at offset 0 (message number
    // included, padding excluded).  False, out untouched, when the buffer
    // does not hold the whole packet or the padding length does not fit
    // inside packet_length with at least the message number left over.
    bool GetPayload(CppsshBuffer& out) const;
    void SkipHeader();

    std::string HexDump(const std::string& prefix) const;

    bool IsFailed() const { return m_bFailed; }
    // Bytes between the position and the end of the buffer.
    size_t GetRemaining() const;
    size_t GetPosition() const { return m_nPosition; }

protected:
    const CppsshBuffer* m_pBuffer;
    // Kept as size_t: a count that runs away (GetInt past the end) can never
    // wrap the position back into the buffer.
    size_t m_nPosition;
    bool m_bFailed;

private:
    // The uint32 count of a string at the position, checked against the
    // bytes that follow it; false when the count or its bytes are missing.
    bool PeekStringCount(uint32_t& count) const;
    template <class V>
    bool GetVectorFieldT(V& out);
};

// Appends SSH-2 data types to the end of a buffer, whatever the read
// position; every read of CppsshPacketReader is available on it too.
class AW_OS_EXPORT CppsshPacketWriter : public CppsshPacketReader {
public:
    explicit CppsshPacketWriter(CppsshBuffer& buffer);

    void AddByte(uint8_t value);
    void AddInt(uint32_t value);
    void AddRawData(const uint8_t* data, uint32_t length);
    void AddString(const std::string& text);
    void AddRawVector(const CppsshBuffer& data);
    void AddRawVector(const std::vector<uint8_t>& data);
    void AddVectorField(const CppsshBuffer& data);
    void AddVectorField(const std::vector<uint8_t>& data);
    void AddBigInt(const Botan::BigInt& value);

private:
    CppsshBuffer* m_pOut;
};

// The mpint body of a non-negative value (the bytes AddBigInt writes after
// the count): big-endian magnitude, one 0x00 in front when the top bit is
// set, nothing at all for zero.
AW_OS_EXPORT void BigIntToMpintBytes(CppsshBuffer& out, const Botan::BigInt& value);
