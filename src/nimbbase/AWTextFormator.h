// Text_Formator: composes the text of a trace line in a buffer that the caller
// owns, with stream-style operator<< for strings, numbers and pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

// One-shot switch of the next integer to hexadecimal.
enum Ordix { ORDIX_HEX = 0, ORDIX_DEC = 1 };

// The formatter never allocates and never writes into the last 64 bytes of
// the buffer, so the text is always NUL-terminated and a caller may append a
// short suffix of its own.  A buffer of 64 bytes or less has no room for
// text at all: the formatter then refuses every append and its text stays
// empty.  The template parameter is the Ordix enumeration the formatter
// answers to; the trace writer carries a copy with an enumeration of its own.
template <typename OrdixT>
class CAWTextFormatorT {
public:
    CAWTextFormatorT(char* aBuffer, unsigned long aSize);
    CAWTextFormatorT(const CAWTextFormatorT& aOther) = default;
    CAWTextFormatorT& operator=(const CAWTextFormatorT& aOther) = default;
    virtual ~CAWTextFormatorT() {}

    operator char*();

    void reset();
    CAWTextFormatorT& advance(const char* aText);

    CAWTextFormatorT& operator<<(const char* aText);
    CAWTextFormatorT& operator<<(const CAWString& aText);
    CAWTextFormatorT& operator<<(char aValue);
    CAWTextFormatorT& operator<<(unsigned char aValue);
    CAWTextFormatorT& operator<<(short aValue);
    CAWTextFormatorT& operator<<(unsigned short aValue);
    CAWTextFormatorT& operator<<(int aValue);
    CAWTextFormatorT& operator<<(unsigned int aValue);
    CAWTextFormatorT& operator<<(long aValue);
    CAWTextFormatorT& operator<<(unsigned long aValue);
    CAWTextFormatorT& operator<<(long long aValue);
    CAWTextFormatorT& operator<<(unsigned long long aValue);
    CAWTextFormatorT& operator<<(float aValue);
    CAWTextFormatorT& operator<<(double aValue);
    CAWTextFormatorT& operator<<(const void* aPointer);
    CAWTextFormatorT& operator<<(OrdixT aOrdix);

private:
    unsigned char get_hex_flag() const { return m_bHex; }
    void set_hex_flag(unsigned char aFlag) { m_bHex = aFlag; }

    // Bytes that may still be written: everything up to the reserved tail.
    size_t Room() const;
    void Append(const char* aText, size_t aLen);
    // Prints into a local 80-byte buffer, then appends by the same rule.
    void AppendPrinted(const char* aFormat, ...) __attribute__((format(printf, 2, 3)));

    char* m_pBuffer;
    uint32_t m_nSize;
    uint32_t m_nPos;
    uint8_t m_bHex;
};

extern template class CAWTextFormatorT<Ordix>;

typedef CAWTextFormatorT<Ordix> Text_Formator;
