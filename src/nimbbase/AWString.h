// CAWString: the byte string that crosses every interface of the system, its
// vector, Base64 and a few string and memory helpers.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

#include "nimbbase/AWDefines.h"

// A length-counted string of bytes (NULs allowed) with the member set of the
// standard string.  Bad positions throw std::out_of_range("invalid string
// position"); growth beyond max_size() throws std::length_error("string too
// long").  Only the constructors accept a null C string.
class AW_OS_EXPORT CAWString {
public:
    typedef std::string::iterator iterator;
    typedef std::string::const_iterator const_iterator;
    static constexpr size_t npos = static_cast<size_t>(-1);

    CAWString() = default;
    CAWString(const CAWString& other) = default;
    CAWString(CAWString&& other) noexcept = default;
    CAWString(const CAWString& other, size_t pos, size_t len = npos);
    CAWString(const char* s);
    CAWString(const char* s, size_t n);
    CAWString(size_t n, char c);
    ~CAWString() = default;

    CAWString& operator=(const CAWString& other);
    CAWString& operator=(CAWString&& other) noexcept;
    CAWString& operator=(const char* s);

    CAWString& assign(const CAWString& other);
    CAWString& assign(const CAWString& other, size_t pos, size_t len);
    CAWString& assign(const char* s);
    CAWString& assign(const char* s, size_t n);
    CAWString& assign(size_t n, char c);

    CAWString& append(const CAWString& other);
    CAWString& append(const CAWString& other, size_t pos, size_t len);
    CAWString& append(const char* s);
    CAWString& append(const char* s, size_t n);
    CAWString& append(const char* first, const char* last);
    CAWString& append(size_t n, char c);
    CAWString& operator+=(const CAWString& other) { return append(other); }
    CAWString& operator+=(const char* s) { return append(s); }
    CAWString& operator+=(char c) { return append(1, c); }
    void push_back(char c) { append(1, c); }
    // Dropping the last byte of an empty string does nothing.
    void pop_back();

    CAWString& insert(size_t pos, const CAWString& other);
    CAWString& insert(size_t pos, const CAWString& other, size_t pos2, size_t len);
    CAWString& insert(size_t pos, const char* s);
    CAWString& insert(size_t pos, const char* s, size_t n);
    CAWString& insert(size_t pos, size_t n, char c);
    CAWString& erase(size_t pos = 0, size_t len = npos);
    CAWString& replace(size_t pos, size_t len, const CAWString& other);
    CAWString& replace(size_t pos, size_t len, const CAWString& other, size_t pos2, size_t len2);
    CAWString& replace(size_t pos, size_t len, const char* s);
    CAWString& replace(size_t pos, size_t len, const char* s, size_t n);
    CAWString& replace(size_t pos, size_t len, size_t n, char c);
    void resize(size_t n);
    void resize(size_t n, char c);
    void reserve(size_t n = 0);
    void clear() noexcept { m_str.clear(); }
    void swap(CAWString& other) noexcept { m_str.swap(other.m_str); }

    char& at(size_t i);
    const char& at(size_t i) const;
    // A template over every integral index type: a fixed size_t parameter
    // would tie with the built-in subscript of the const char* conversion
    // for a signed index such as ptrdiff_t.
    template <typename I, typename = std::enable_if_t<std::is_integral<I>::value>>
    char& operator[](I i) {
        return m_str[static_cast<size_t>(i)];
    }
    template <typename I, typename = std::enable_if_t<std::is_integral<I>::value>>
    const char& operator[](I i) const {
        return m_str[static_cast<size_t>(i)];
    }
    char& front() { return m_str[0]; }
    const char& front() const { return m_str[0]; }
    char& back() { return m_str[m_str.empty() ? 0 : m_str.size() - 1]; }
    const char& back() const { return m_str[m_str.empty() ? 0 : m_str.size() - 1]; }
    const char* c_str() const noexcept { return m_str.c_str(); }
    const char* data() const noexcept { return m_str.data(); }
    operator const char*() const noexcept { return m_str.c_str(); }
    size_t copy(char* dst, size_t n, size_t pos = 0) const;

    iterator begin() noexcept { return m_str.begin(); }
    iterator end() noexcept { return m_str.end(); }
    const_iterator begin() const noexcept { return m_str.begin(); }
    const_iterator end() const noexcept { return m_str.end(); }

    size_t size() const noexcept { return m_str.size(); }
    size_t length() const noexcept { return m_str.size(); }
    size_t capacity() const noexcept { return m_str.capacity(); }
    size_t max_size() const noexcept { return m_str.max_size(); }
    bool empty() const noexcept { return m_str.empty(); }

    size_t find(const CAWString& s, size_t pos = 0) const noexcept;
    size_t find(const char* s, size_t pos = 0) const;
    size_t find(const char* s, size_t pos, size_t n) const;
    size_t find(char c, size_t pos = 0) const noexcept;
    size_t rfind(const CAWString& s, size_t pos = npos) const noexcept;
    size_t rfind(const char* s, size_t pos = npos) const;
    size_t rfind(const char* s, size_t pos, size_t n) const;
    size_t rfind(char c, size_t pos = npos) const noexcept;
    size_t find_first_of(const CAWString& s, size_t pos = 0) const noexcept;
    size_t find_first_of(const char* s, size_t pos = 0) const;
    size_t find_first_of(const char* s, size_t pos, size_t n) const;
    size_t find_first_of(char c, size_t pos = 0) const noexcept;
    size_t find_last_of(const CAWString& s, size_t pos = npos) const noexcept;
    size_t find_last_of(const char* s, size_t pos = npos) const;
    size_t find_last_of(const char* s, size_t pos, size_t n) const;
    size_t find_last_of(char c, size_t pos = npos) const noexcept;
    size_t find_first_not_of(const CAWString& s, size_t pos = 0) const noexcept;
    size_t find_first_not_of(const char* s, size_t pos = 0) const;
    size_t find_first_not_of(const char* s, size_t pos, size_t n) const;
    size_t find_first_not_of(char c, size_t pos = 0) const noexcept;
    size_t find_last_not_of(const CAWString& s, size_t pos = npos) const noexcept;
    size_t find_last_not_of(const char* s, size_t pos = npos) const;
    size_t find_last_not_of(const char* s, size_t pos, size_t n) const;
    size_t find_last_not_of(char c, size_t pos = npos) const noexcept;

    // Lexicographic by unsigned byte; a proper prefix is smaller.
    int compare(const CAWString& s) const noexcept;
    int compare(const char* s) const;
    int compare(size_t pos, size_t len, const CAWString& s) const;
    int compare(size_t pos, size_t len, const CAWString& s, size_t pos2, size_t len2) const;
    int compare(size_t pos, size_t len, const char* s) const;
    int compare(size_t pos, size_t len, const char* s, size_t n) const;

    CAWString substr(size_t pos = 0, size_t len = npos) const;

    // Lower-cases every byte in place with the C library's tolower.
    void Tolower();

    std::string& GetRawData() noexcept { return m_str; }
    const std::string& GetRawData() const noexcept { return m_str; }

    // Equality with a string and with a C string are members; the free
    // operators cover only the C-string-first form, so that no call finds two
    // equally good candidates.
    bool operator==(const CAWString& s) const noexcept;
    bool operator==(const char* s) const;

private:
    std::string m_str;
};

AW_OS_EXPORT CAWString operator+(const CAWString& a, const CAWString& b);
AW_OS_EXPORT CAWString operator+(const CAWString& a, const char* b);
AW_OS_EXPORT CAWString operator+(const char* a, const CAWString& b);
AW_OS_EXPORT CAWString operator+(const CAWString& a, char b);
AW_OS_EXPORT CAWString operator+(char a, const CAWString& b);

AW_OS_EXPORT bool operator==(const char* a, const CAWString& b);
AW_OS_EXPORT bool operator!=(const CAWString& a, const CAWString& b);
AW_OS_EXPORT bool operator!=(const CAWString& a, const char* b);
AW_OS_EXPORT bool operator!=(const char* a, const CAWString& b);
AW_OS_EXPORT bool operator<(const CAWString& a, const CAWString& b);
AW_OS_EXPORT bool operator<(const CAWString& a, const char* b);
AW_OS_EXPORT bool operator<(const char* a, const CAWString& b);
AW_OS_EXPORT bool operator<=(const CAWString& a, const CAWString& b);
AW_OS_EXPORT bool operator<=(const CAWString& a, const char* b);
AW_OS_EXPORT bool operator<=(const char* a, const CAWString& b);
AW_OS_EXPORT bool operator>(const CAWString& a, const CAWString& b);
AW_OS_EXPORT bool operator>(const CAWString& a, const char* b);
AW_OS_EXPORT bool operator>(const char* a, const CAWString& b);
AW_OS_EXPORT bool operator>=(const CAWString& a, const CAWString& b);
AW_OS_EXPORT bool operator>=(const CAWString& a, const char* b);
AW_OS_EXPORT bool operator>=(const char* a, const CAWString& b);

// Writes all length bytes, NULs included.
AW_OS_EXPORT std::ostream& operator<<(std::ostream& os, const CAWString& s);

// A vector of CAWString with the standard vector's semantics; at() throws
// std::out_of_range("invalid vector<T> subscript"), reserve() beyond the
// maximum count std::length_error("vector<T> too long").
class AW_OS_EXPORT CAWStringVector {
public:
    typedef std::vector<CAWString>::iterator iterator;
    typedef std::vector<CAWString>::const_iterator const_iterator;

    CAWStringVector() = default;
    CAWStringVector(const CAWStringVector& other) = default;
    CAWStringVector& operator=(const CAWStringVector& other) = default;
    ~CAWStringVector() = default;

    CAWString& operator[](size_t i) { return m_vec[i]; }
    const CAWString& operator[](size_t i) const { return m_vec[i]; }
    CAWString& at(size_t i);
    const CAWString& at(size_t i) const;
    CAWString& front() { return m_vec.front(); }
    const CAWString& front() const { return m_vec.front(); }
    CAWString& back() { return m_vec.back(); }
    const CAWString& back() const { return m_vec.back(); }
    CAWString* data() noexcept { return m_vec.data(); }
    const CAWString* data() const noexcept { return m_vec.data(); }

    iterator begin() noexcept { return m_vec.begin(); }
    iterator end() noexcept { return m_vec.end(); }
    const_iterator begin() const noexcept { return m_vec.begin(); }
    const_iterator end() const noexcept { return m_vec.end(); }

    size_t size() const noexcept { return m_vec.size(); }
    size_t capacity() const noexcept { return m_vec.capacity(); }
    bool empty() const noexcept { return m_vec.empty(); }

    void clear() noexcept { m_vec.clear(); }
    void push_back(const CAWString& s) { m_vec.push_back(s); }
    // Dropping the last element of an empty vector does nothing.
    void pop_back();
    void reserve(size_t n);
    // The value is a copy, so it may be an element of this vector.
    void resize(size_t n, CAWString value = CAWString());
    void assign(size_t n, CAWString value);

    std::vector<CAWString>& GetVector() noexcept { return m_vec; }
    const std::vector<CAWString>& GetVector() const noexcept { return m_vec; }

private:
    std::vector<CAWString> m_vec;
};

// out becomes the Base64 text (RFC 4648 alphabet, '=' padding, no line
// breaks) of the count bytes at data.
AW_OS_EXPORT void CAW_Base64Encode(const unsigned char* data, size_t count, CAWString& out);

// out becomes the bytes decoded from text: leading blanks and tabs are
// skipped and decoding stops at the first character outside the alphabet
// ('=', a line break, NUL, ...).  The result is text: it ends at the first
// decoded zero byte.
AW_OS_EXPORT void CAW_Base64Decode(const char* text, CAWString& out);

// The last place in haystack where needle occurs, ignoring letter case; null
// when either is null or empty or there is no occurrence.
AW_OS_EXPORT const char* CAW_strcaserstr(const char* haystack, const char* needle);

// Answers 1 for the space character only.
struct AW_OS_EXPORT CAWIsSpace {
    int operator()(char c) const { return c == ' ' ? 1 : 0; }
};

// A zero-filled block of count x size bytes; throws std::bad_alloc on failure.
AW_OS_EXPORT void* allocate_memory(size_t count, size_t size);

// Zeroes the count x size bytes of a block from allocate_memory, then frees
// it; a null p is ignored.
AW_OS_EXPORT void deallocate_memory(void* p, size_t count, size_t size);
