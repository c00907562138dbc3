// CAWByteStreamT: a typed reader and writer over a message block, with
// integers converted between host and wire byte order by a convertor class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

// Reverses byte order unconditionally: the host is little-endian and the wire
// (network order) big-endian.
class CAWHostNetworkConvertorNormal {
public:
    static void Swap2(const void* src, void* dst) {
        uint16_t v;
        std::memcpy(&v, src, sizeof v);
        v = __builtin_bswap16(v);
        std::memcpy(dst, &v, sizeof v);
    }
    static void Swap4(const void* src, void* dst) {
        uint32_t v;
        std::memcpy(&v, src, sizeof v);
        v = __builtin_bswap32(v);
        std::memcpy(dst, &v, sizeof v);
    }
    static void Swap8(const void* src, void* dst) {
        uint64_t v;
        std::memcpy(&v, src, sizeof v);
        v = __builtin_bswap64(v);
        std::memcpy(dst, &v, sizeof v);
    }

    static void Swap(unsigned short& v) { Swap2(&v, &v); }
    static void Swap(unsigned int& v) { Swap4(&v, &v); }
    static void Swap(float& v) { Swap4(&v, &v); }
    static_assert(sizeof(unsigned long) == 8, "unsigned long is 64 bits on this platform");
    static void Swap(unsigned long& v) { Swap8(&v, &v); }
    static void Swap(unsigned long long& v) { Swap8(&v, &v); }
    static void Swap(double& v) { Swap8(&v, &v); }
};

// Leaves every value as it is: host order on the wire.
class CAWHostNetworkConvertorNull {
public:
    static void Swap(unsigned short&) {}
    static void Swap(unsigned int&) {}
    static void Swap(float&) {}
    static void Swap(unsigned long&) {}
    static void Swap(unsigned long long&) {}
    static void Swap(double&) {}
};

namespace aw_bytestream_detail {

// The unsigned word that carries a value of each width, and the convertor's
// Swap of that word.
template <class ConvertorType, size_t N>
struct WireWord;

template <class ConvertorType>
struct WireWord<ConvertorType, 1> {
    typedef unsigned char type;
    static void Convert(type&) {}
};

template <class ConvertorType>
struct WireWord<ConvertorType, 2> {
    typedef unsigned short type;
    static void Convert(type& v) { ConvertorType::Swap(v); }
};

template <class ConvertorType>
struct WireWord<ConvertorType, 4> {
    typedef unsigned int type;
    static void Convert(type& v) { ConvertorType::Swap(v); }
};

template <class ConvertorType>
struct WireWord<ConvertorType, 8> {
    typedef unsigned long long type;
    static void Convert(type& v) { ConvertorType::Swap(v); }
};

}  // namespace aw_bytestream_detail

// Reads and writes the block given at construction (not owned).  Each
// direction keeps its first failure: after it, every operation of that
// direction does nothing, while the other direction goes on.  Integers take
// the width of their type (int32_t 4 bytes, int64_t 8); a CAWString travels
// as a u16 length and its bytes.  Writes go into the free space of that one
// block only; reads follow its chain.
template <class BlockType, class ConvertorType>
class CAWByteStreamT {
public:
    // Strings of this length and longer are refused.
    static constexpr size_t kMaxStringLength = 0x7FFF;

    explicit CAWByteStreamT(BlockType& block) : m_Block(block) {}

    CAWByteStreamT(const CAWByteStreamT&) = delete;
    CAWByteStreamT& operator=(const CAWByteStreamT&) = delete;

    int IsGood() const { return m_ResultRead == AW_OK && m_ResultWrite == AW_OK ? 1 : 0; }

    CAWByteStreamT& operator>>(char& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(signed char& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(unsigned char& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(short& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(unsigned short& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(int& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(unsigned int& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(long& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(unsigned long& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(long long& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(unsigned long long& v) { return ReadValue(v); }
    CAWByteStreamT& operator>>(double& v) { return ReadValue(v); }

    // A length of 0 leaves s as it was; callers hand in an empty string.
    CAWByteStreamT& operator>>(CAWString& s) {
        uint16_t len = 0;
        if (m_ResultRead == AW_OK) {
            ReadValue(len);
        }
        if (len >= kMaxStringLength) {
            if (m_ResultRead == AW_OK) {
                m_ResultRead = AW_ERROR_UNEXPECTED;
            }
            return *this;
        }
        if (len == 0) {
            return *this;
        }
        s.clear();
        s.resize(len);
        if (m_ResultRead == AW_OK) {
            m_ResultRead = m_Block.Read(&s[0], len, nullptr, 1);
        }
        return *this;
    }

    CAWByteStreamT& operator<<(char v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(signed char v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(unsigned char v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(short v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(unsigned short v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(int v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(unsigned int v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(long v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(unsigned long v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(long long v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(unsigned long long v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(double v) { return WriteValue(v); }
    CAWByteStreamT& operator<<(const CAWString& s) { return WriteString(s.data(), s.size()); }

    // Raw bytes: no length and no conversion.
    CAWByteStreamT& Read(void* dst, size_t n) {
        if (m_ResultRead == AW_OK) {
            m_ResultRead = m_Block.Read(dst, n, nullptr, 1);
        }
        return *this;
    }
    CAWByteStreamT& Write(const void* src, size_t n) {
        if (m_ResultWrite == AW_OK) {
            m_ResultWrite = m_Block.Write(src, n, nullptr);
        }
        return *this;
    }

    // A u16 length in wire order, then the n bytes; n of 0x7FFF or more sets
    // AW_ERROR_UNEXPECTED and writes nothing.
    CAWByteStreamT& WriteString(const char* s, size_t n) {
        if (n >= kMaxStringLength) {
            if (m_ResultWrite == AW_OK) {
                m_ResultWrite = AW_ERROR_UNEXPECTED;
            }
            return *this;
        }
        WriteValue(static_cast<uint16_t>(n));
        if (n != 0) {
            Write(s, n);
        }
        return *this;
    }

protected:
    template <size_t N>
    using WireWord = aw_bytestream_detail::WireWord<ConvertorType, N>;

    // A failed or skipped read leaves the destination as it was.
    template <typename T>
    CAWByteStreamT& ReadValue(T& v) {
        static_assert(std::is_arithmetic<T>::value, "only numbers are converted");
        if (m_ResultRead != AW_OK) {
            return *this;
        }
        typename WireWord<sizeof(T)>::type word;
        m_ResultRead = m_Block.Read(&word, sizeof word, nullptr, 1);
        if (m_ResultRead == AW_OK) {
            WireWord<sizeof(T)>::Convert(word);
            std::memcpy(&v, &word, sizeof v);
        }
        return *this;
    }

    template <typename T>
    CAWByteStreamT& WriteValue(T v) {
        static_assert(std::is_arithmetic<T>::value, "only numbers are converted");
        typename WireWord<sizeof(T)>::type word;
        std::memcpy(&word, &v, sizeof word);
        WireWord<sizeof(T)>::Convert(word);
        return Write(&word, sizeof word);
    }

    BlockType& m_Block;
    AwResult m_ResultRead = AW_OK;
    AwResult m_ResultWrite = AW_OK;
};
