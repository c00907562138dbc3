/*
 * Writes trace text into a buffer owned by the caller without allocating. Each operator<< formats
 * its value, either directly or through an 80-byte stack buffer, and passes the bytes to Append.
 * Append copies only as many bytes as Room allows and silently drops the rest. Because reset
 * zeroes the buffer and Room never reaches the last 64 bytes, the text stays NUL-terminated.
 * Streaming ORDIX_HEX sets a one-shot flag that prints the next integer in lowercase hexadecimal.
 */
#include "nimbbase/AWTextFormator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "nimbbase/AWTrace.h"

namespace {

// Text handed out by a formatter that has no buffer at all.
char s_szEmptyText[1] = {0};

// The tail of every buffer that the formatter leaves alone.
const uint32_t kReservedTail = 64;

// Large enough for any integer printed here, but "%f" of a large double can exceed it, so
// operator<<(double) checks for that case.
const size_t kNumberBufferSize = 80;

}  // namespace

// A size above the uint32_t maximum is clamped to that maximum. reset runs here so the buffer
// starts zero-filled, and that zero fill is what terminates the text.
template <typename OrdixT>
CAWTextFormatorT<OrdixT>::CAWTextFormatorT(char* aBuffer, unsigned long aSize)
    : m_pBuffer(aBuffer),
      m_nSize(aSize > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                           : static_cast<uint32_t>(aSize)),
      m_nPos(0),
      m_bHex(0) {
    reset();
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>::operator char*() {
    // A formatter without a buffer still yields a valid empty C string.
    return m_pBuffer ? m_pBuffer : s_szEmptyText;
}

template <typename OrdixT>
void CAWTextFormatorT<OrdixT>::reset() {
    m_nPos = 0;
    m_bHex = 0;
    if (m_pBuffer && m_nSize > 0) {
        // The whole buffer is zeroed, not just the first byte, because Append never writes a
        // terminator.
        memset(m_pBuffer, 0, m_nSize);
    }
}

template <typename OrdixT>
size_t CAWTextFormatorT<OrdixT>::Room() const {
    // Example: with size 200 and position 100, Room gives 200 - 64 - 100 = 36 bytes. A size of 64
    // or less gives 0. The size is tested first so that the subtraction cannot wrap.
    if (!m_pBuffer || m_nSize <= kReservedTail || m_nPos >= m_nSize - kReservedTail) {
        return 0;
    }
    return m_nSize - kReservedTail - m_nPos;
}

template <typename OrdixT>
void CAWTextFormatorT<OrdixT>::Append(const char* aText, size_t aLen) {
    size_t room = Room();
    // Text longer than the room is cut to fit with no error. A zero-length or refused append
    // leaves the position unchanged.
    size_t n = aLen < room ? aLen : room;
    if (n == 0) {
        return;
    }
    memcpy(m_pBuffer + m_nPos, aText, n);
    m_nPos += static_cast<uint32_t>(n);
}

template <typename OrdixT>
void CAWTextFormatorT<OrdixT>::AppendPrinted(const char* aFormat, ...) {
    char number[kNumberBufferSize];
    va_list args;
    va_start(args, aFormat);
    int len = vsnprintf(number, sizeof(number), aFormat, args);
    va_end(args);
    if (len < 0) {
        return;
    }
    size_t n = static_cast<size_t>(len);
    // vsnprintf returns the full length it wanted. If that length reaches 80, only the 79 bytes it
    // stored are appended.
    Append(number, n < sizeof(number) ? n : sizeof(number) - 1);
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::advance(const char* aText) {
    return *this << aText;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(const char* aText) {
    if (aText) {
        Append(aText, strlen(aText));
    }
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(const CAWString& aText) {
    return *this << aText.c_str();
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(char aValue) {
    // Character types are printed as numbers, not as characters: 'A' appears as 65.
    return *this << static_cast<int>(aValue);
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(unsigned char aValue) {
    return *this << static_cast<int>(aValue);
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(short aValue) {
    return *this << static_cast<int>(aValue);
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(unsigned short aValue) {
    return *this << static_cast<int>(aValue);
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(int aValue) {
    if (get_hex_flag()) {
        AppendPrinted("%x", static_cast<unsigned int>(aValue));
    } else {
        AppendPrinted("%d", aValue);
    }
    // Clearing the flag after every integer makes ORDIX_HEX apply to exactly one value.
    set_hex_flag(0);
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(unsigned int aValue) {
    AppendPrinted(get_hex_flag() ? "%x" : "%u", aValue);
    set_hex_flag(0);
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(long aValue) {
    if (get_hex_flag()) {
        AppendPrinted("%lx", static_cast<unsigned long>(aValue));
    } else {
        AppendPrinted("%ld", aValue);
    }
    set_hex_flag(0);
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(unsigned long aValue) {
    AppendPrinted(get_hex_flag() ? "%lx" : "%lu", aValue);
    set_hex_flag(0);
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(long long aValue) {
    if (get_hex_flag()) {
        AppendPrinted("%llx", static_cast<unsigned long long>(aValue));
    } else {
        AppendPrinted("%lld", aValue);
    }
    set_hex_flag(0);
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(unsigned long long aValue) {
    AppendPrinted(get_hex_flag() ? "%llx" : "%llu", aValue);
    set_hex_flag(0);
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(float aValue) {
    return *this << static_cast<double>(aValue);
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(double aValue) {
    // "%f" of a very large value needs hundreds of digits; such a value is
    // printed in the shortest form instead of being cut to a wrong number.
    char number[kNumberBufferSize];
    int len = snprintf(number, sizeof(number), "%f", aValue);
    // Example: 1e100 under "%f" needs more than 100 characters, so len reaches 80 and "%g" prints
    // 1e+100 instead.
    if (len >= 0 && static_cast<size_t>(len) < sizeof(number)) {
        Append(number, static_cast<size_t>(len));
    } else {
        AppendPrinted("%g", aValue);
    }
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(const void* aPointer) {
    // A pointer is always printed in hex with a 0x prefix, whatever the flag says.
    Append("0x", 2);
    AppendPrinted("%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(aPointer)));
    set_hex_flag(0);
    return *this;
}

template <typename OrdixT>
CAWTextFormatorT<OrdixT>& CAWTextFormatorT<OrdixT>::operator<<(OrdixT aOrdix) {
    if (aOrdix == OrdixT::ORDIX_HEX) {
        set_hex_flag(1);
    } else if (aOrdix == OrdixT::ORDIX_DEC) {
        set_hex_flag(0);
    }
    return *this;
}

// The member definitions live only in this file, so each enumeration that a formatter is used with
// is instantiated here.
template class CAWTextFormatorT<Ordix>;
template class CAWTextFormatorT<CAWT120Trace::Ordix>;
