/*
 * Wraps std::string in CAWString and checks each position and length before the std::string call,
 * so errors come as std::out_of_range or std::length_error raised by ClipLength, CheckPosition and
 * CheckGrowth. A position past the end throws, a length past the end is clipped to what remains,
 * and a result that would exceed max_size throws before the string changes. Searches and
 * comparisons forward to std::string with its npos conventions, and the free operators build their
 * results through one reserve-and-append helper. A bounds-checked CAWStringVector, Base64 encoding
 * and decoding, a case-insensitive search from the end and a zeroing allocate/free pair complete
 * the file.
 */
#include "nimbbase/AWString.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <new>
#include <ostream>
#include <stdexcept>

namespace {

[[noreturn]] void ThrowBadPosition() {
    throw std::out_of_range("invalid string position");
}

[[noreturn]] void ThrowTooLong() {
    throw std::length_error("string too long");
}

// pos equal to size is allowed: it names the end, where a zero-length piece starts.
void CheckPosition(size_t pos, size_t size) {
    if (pos > size) {
        ThrowBadPosition();
    }
}

// Bytes of s that remain from pos when at most len are wanted.
size_t ClipLength(const std::string& s, size_t pos, size_t len) {
    // Example: for a 5-byte string, pos 3 with len npos gives 2, pos 5 gives 0, and pos 6 throws
    // out_of_range.
    CheckPosition(pos, s.size());
    size_t rest = s.size() - pos;
    return len < rest ? len : rest;
}

// Throws when removing `removed` bytes of s and adding `added` would exceed
// the maximum length.
void CheckGrowth(const std::string& s, size_t removed, size_t added) {
    // The test subtracts from max_size so that kept + added is never formed and cannot wrap.
    // removed must not exceed s.size(); each caller passes a length already clipped by ClipLength.
    size_t kept = s.size() - removed;
    if (added > s.max_size() - kept) {
        ThrowTooLong();
    }
}

}  // namespace

// The length is clipped before the std::string constructor sees it, so a bad pos throws from
// ClipLength.
CAWString::CAWString(const CAWString& other, size_t pos, size_t len)
    : m_str(other.m_str, pos, ClipLength(other.m_str, pos, len)) {}

// A null pointer leaves the string empty instead of reaching assign.
CAWString::CAWString(const char* s) {
    if (s != nullptr) {
        m_str.assign(s);
    }
}

// A null pointer leaves the string empty whatever n is.
CAWString::CAWString(const char* s, size_t n) {
    if (s != nullptr) {
        if (n > m_str.max_size()) {
            ThrowTooLong();
        }
        m_str.assign(s, n);
    }
}

CAWString::CAWString(size_t n, char c) {
    if (n > m_str.max_size()) {
        ThrowTooLong();
    }
    m_str.assign(n, c);
}

CAWString& CAWString::operator=(const CAWString& other) {
    // Self-assignment is skipped; in the move form below, this keeps the string from being moved
    // into itself.
    if (this != &other) {
        m_str = other.m_str;
    }
    return *this;
}

CAWString& CAWString::operator=(CAWString&& other) noexcept {
    if (this != &other) {
        m_str = std::move(other.m_str);
    }
    return *this;
}

CAWString& CAWString::operator=(const char* s) {
    return assign(s);
}

CAWString& CAWString::assign(const CAWString& other) {
    return *this = other;
}

CAWString& CAWString::assign(const CAWString& other, size_t pos, size_t len) {
    size_t n = ClipLength(other.m_str, pos, len);
    m_str.assign(other.m_str, pos, n);
    return *this;
}

// strlen runs first, so s must point to a terminated string.
CAWString& CAWString::assign(const char* s) {
    return assign(s, std::strlen(s));
}

CAWString& CAWString::assign(const char* s, size_t n) {
    if (n > m_str.max_size()) {
        ThrowTooLong();
    }
    m_str.assign(s, n);
    return *this;
}

CAWString& CAWString::assign(size_t n, char c) {
    if (n > m_str.max_size()) {
        ThrowTooLong();
    }
    m_str.assign(n, c);
    return *this;
}

CAWString& CAWString::append(const CAWString& other) {
    // other.size() is read before appending, so a.append(a) doubles the string: 3 bytes become 6.
    CheckGrowth(m_str, 0, other.size());
    m_str.append(other.m_str);
    return *this;
}

CAWString& CAWString::append(const CAWString& other, size_t pos, size_t len) {
    size_t n = ClipLength(other.m_str, pos, len);
    CheckGrowth(m_str, 0, n);
    m_str.append(other.m_str, pos, n);
    return *this;
}

CAWString& CAWString::append(const char* s) {
    return append(s, std::strlen(s));
}

CAWString& CAWString::append(const char* s, size_t n) {
    CheckGrowth(m_str, 0, n);
    m_str.append(s, n);
    return *this;
}

// last must not come before first; the difference is the byte count.
CAWString& CAWString::append(const char* first, const char* last) {
    return append(first, static_cast<size_t>(last - first));
}

CAWString& CAWString::append(size_t n, char c) {
    CheckGrowth(m_str, 0, n);
    m_str.append(n, c);
    return *this;
}

// Removing from an empty string does nothing.
void CAWString::pop_back() {
    if (!m_str.empty()) {
        m_str.pop_back();
    }
}

CAWString& CAWString::insert(size_t pos, const CAWString& other) {
    // Inserts the whole of other by passing 0 and npos; ClipLength cuts npos to other's size.
    return insert(pos, other, 0, npos);
}

CAWString& CAWString::insert(size_t pos, const CAWString& other, size_t pos2, size_t len) {
    // The insert position is checked against this string and the source range against other, both
    // before anything changes.
    CheckPosition(pos, m_str.size());
    size_t n = ClipLength(other.m_str, pos2, len);
    CheckGrowth(m_str, 0, n);
    m_str.insert(pos, other.m_str, pos2, n);
    return *this;
}

CAWString& CAWString::insert(size_t pos, const char* s) {
    return insert(pos, s, std::strlen(s));
}

CAWString& CAWString::insert(size_t pos, const char* s, size_t n) {
    CheckPosition(pos, m_str.size());
    CheckGrowth(m_str, 0, n);
    m_str.insert(pos, s, n);
    return *this;
}

CAWString& CAWString::insert(size_t pos, size_t n, char c) {
    CheckPosition(pos, m_str.size());
    CheckGrowth(m_str, 0, n);
    m_str.insert(pos, n, c);
    return *this;
}

// Example: on "hello", erase(1, 100) clips the length to 4 and leaves "h".
CAWString& CAWString::erase(size_t pos, size_t len) {
    size_t n = ClipLength(m_str, pos, len);
    m_str.erase(pos, n);
    return *this;
}

CAWString& CAWString::replace(size_t pos, size_t len, const CAWString& other) {
    return replace(pos, len, other, 0, npos);
}

CAWString& CAWString::replace(size_t pos, size_t len, const CAWString& other, size_t pos2,
                              size_t len2) {
    // Both the replaced span and the source span are clipped first, and growth is checked on the
    // size after n1 bytes leave and n2 arrive. Example: replacing 2 bytes of a 10-byte string with
    // 5 bytes leaves 13.
    size_t n1 = ClipLength(m_str, pos, len);
    size_t n2 = ClipLength(other.m_str, pos2, len2);
    CheckGrowth(m_str, n1, n2);
    m_str.replace(pos, n1, other.m_str, pos2, n2);
    return *this;
}

CAWString& CAWString::replace(size_t pos, size_t len, const char* s) {
    return replace(pos, len, s, std::strlen(s));
}

CAWString& CAWString::replace(size_t pos, size_t len, const char* s, size_t n) {
    size_t n1 = ClipLength(m_str, pos, len);
    CheckGrowth(m_str, n1, n);
    m_str.replace(pos, n1, s, n);
    return *this;
}

CAWString& CAWString::replace(size_t pos, size_t len, size_t n, char c) {
    size_t n1 = ClipLength(m_str, pos, len);
    CheckGrowth(m_str, n1, n);
    m_str.replace(pos, n1, n, c);
    return *this;
}

// New bytes are NUL characters.
void CAWString::resize(size_t n) {
    resize(n, '\0');
}

void CAWString::resize(size_t n, char c) {
    if (n > m_str.max_size()) {
        ThrowTooLong();
    }
    m_str.resize(n, c);
}

void CAWString::reserve(size_t n) {
    if (n > m_str.max_size()) {
        ThrowTooLong();
    }
    m_str.reserve(n);
}

// Unlike operator[], an index equal to size throws.
char& CAWString::at(size_t i) {
    if (i >= m_str.size()) {
        ThrowBadPosition();
    }
    return m_str[i];
}

const char& CAWString::at(size_t i) const {
    if (i >= m_str.size()) {
        ThrowBadPosition();
    }
    return m_str[i];
}

// Copies at most n bytes starting at pos and adds no terminator. Returns the count copied, which
// is 0 when pos is the end; a pos past the end throws.
size_t CAWString::copy(char* dst, size_t n, size_t pos) const {
    size_t k = ClipLength(m_str, pos, n);
    if (k != 0) {
        std::memcpy(dst, m_str.data() + pos, k);
    }
    return k;
}

// The search functions forward unchanged, so a pos past the end finds nothing and returns npos
// instead of throwing.
size_t CAWString::find(const CAWString& s, size_t pos) const noexcept {
    return m_str.find(s.m_str, pos);
}
size_t CAWString::find(const char* s, size_t pos) const {
    return m_str.find(s, pos);
}
size_t CAWString::find(const char* s, size_t pos, size_t n) const {
    return m_str.find(s, pos, n);
}
size_t CAWString::find(char c, size_t pos) const noexcept {
    return m_str.find(c, pos);
}
size_t CAWString::rfind(const CAWString& s, size_t pos) const noexcept {
    return m_str.rfind(s.m_str, pos);
}
size_t CAWString::rfind(const char* s, size_t pos) const {
    return m_str.rfind(s, pos);
}
size_t CAWString::rfind(const char* s, size_t pos, size_t n) const {
    return m_str.rfind(s, pos, n);
}
size_t CAWString::rfind(char c, size_t pos) const noexcept {
    return m_str.rfind(c, pos);
}
size_t CAWString::find_first_of(const CAWString& s, size_t pos) const noexcept {
    return m_str.find_first_of(s.m_str, pos);
}
size_t CAWString::find_first_of(const char* s, size_t pos) const {
    return m_str.find_first_of(s, pos);
}
size_t CAWString::find_first_of(const char* s, size_t pos, size_t n) const {
    return m_str.find_first_of(s, pos, n);
}
// A one-character set reduces to a plain find; find_last_of(char) likewise uses rfind.
size_t CAWString::find_first_of(char c, size_t pos) const noexcept {
    return m_str.find(c, pos);
}
size_t CAWString::find_last_of(const CAWString& s, size_t pos) const noexcept {
    return m_str.find_last_of(s.m_str, pos);
}
size_t CAWString::find_last_of(const char* s, size_t pos) const {
    return m_str.find_last_of(s, pos);
}
size_t CAWString::find_last_of(const char* s, size_t pos, size_t n) const {
    return m_str.find_last_of(s, pos, n);
}
size_t CAWString::find_last_of(char c, size_t pos) const noexcept {
    return m_str.rfind(c, pos);
}
size_t CAWString::find_first_not_of(const CAWString& s, size_t pos) const noexcept {
    return m_str.find_first_not_of(s.m_str, pos);
}
size_t CAWString::find_first_not_of(const char* s, size_t pos) const {
    return m_str.find_first_not_of(s, pos);
}
size_t CAWString::find_first_not_of(const char* s, size_t pos, size_t n) const {
    return m_str.find_first_not_of(s, pos, n);
}
size_t CAWString::find_first_not_of(char c, size_t pos) const noexcept {
    return m_str.find_first_not_of(c, pos);
}
size_t CAWString::find_last_not_of(const CAWString& s, size_t pos) const noexcept {
    return m_str.find_last_not_of(s.m_str, pos);
}
size_t CAWString::find_last_not_of(const char* s, size_t pos) const {
    return m_str.find_last_not_of(s, pos);
}
size_t CAWString::find_last_not_of(const char* s, size_t pos, size_t n) const {
    return m_str.find_last_not_of(s, pos, n);
}
size_t CAWString::find_last_not_of(char c, size_t pos) const noexcept {
    return m_str.find_last_not_of(c, pos);
}

int CAWString::compare(const CAWString& s) const noexcept {
    return m_str.compare(s.m_str);
}

int CAWString::compare(const char* s) const {
    return m_str.compare(s);
}

// The compared span of this string is clipped first, so a pos past the end throws out_of_range
// while an overlong len compares only up to the end.
int CAWString::compare(size_t pos, size_t len, const CAWString& s) const {
    size_t n = ClipLength(m_str, pos, len);
    return m_str.compare(pos, n, s.m_str);
}

int CAWString::compare(size_t pos, size_t len, const CAWString& s, size_t pos2, size_t len2) const {
    size_t n1 = ClipLength(m_str, pos, len);
    size_t n2 = ClipLength(s.m_str, pos2, len2);
    return m_str.compare(pos, n1, s.m_str, pos2, n2);
}

int CAWString::compare(size_t pos, size_t len, const char* s) const {
    size_t n = ClipLength(m_str, pos, len);
    return m_str.compare(pos, n, s);
}

int CAWString::compare(size_t pos, size_t len, const char* s, size_t n) const {
    size_t n1 = ClipLength(m_str, pos, len);
    return m_str.compare(pos, n1, s, n);
}

CAWString CAWString::substr(size_t pos, size_t len) const {
    return CAWString(*this, pos, len);
}

// Each char goes to tolower as unsigned char, because negative values other than EOF are not valid
// tolower input; the result follows the current C locale.
void CAWString::Tolower() {
    for (char& c : m_str) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

bool CAWString::operator==(const CAWString& s) const noexcept {
    return m_str == s.m_str;
}

bool CAWString::operator==(const char* s) const {
    return m_str.compare(s) == 0;
}

namespace {

// Both length checks run before reserve and are ordered so that na + nb is computed only when it
// cannot wrap; the single reserve means neither append reallocates.
CAWString Concat(const char* a, size_t na, const char* b, size_t nb) {
    CAWString r;
    if (nb > r.max_size() || na > r.max_size() - nb) {
        ThrowTooLong();
    }
    r.reserve(na + nb);
    r.append(a, na);
    r.append(b, nb);
    return r;
}

}  // namespace

CAWString operator+(const CAWString& a, const CAWString& b) {
    return Concat(a.data(), a.size(), b.data(), b.size());
}
CAWString operator+(const CAWString& a, const char* b) {
    return Concat(a.data(), a.size(), b, std::strlen(b));
}
CAWString operator+(const char* a, const CAWString& b) {
    return Concat(a, std::strlen(a), b.data(), b.size());
}
CAWString operator+(const CAWString& a, char b) {
    // The char is passed by address as a one-byte array.
    return Concat(a.data(), a.size(), &b, 1);
}
CAWString operator+(char a, const CAWString& b) {
    return Concat(&a, 1, b.data(), b.size());
}

bool operator==(const char* a, const CAWString& b) {
    return b == a;
}
bool operator!=(const CAWString& a, const CAWString& b) {
    return !(a == b);
}
bool operator!=(const CAWString& a, const char* b) {
    return !(a == b);
}
bool operator!=(const char* a, const CAWString& b) {
    return !(b == a);
}
bool operator<(const CAWString& a, const CAWString& b) {
    return a.compare(b) < 0;
}
bool operator<(const CAWString& a, const char* b) {
    return a.compare(b) < 0;
}
// With the C string on the left, the comparison is made from b's side with the sign flipped: a < b
// holds when b.compare(a) > 0.
bool operator<(const char* a, const CAWString& b) {
    return b.compare(a) > 0;
}
bool operator<=(const CAWString& a, const CAWString& b) {
    return a.compare(b) <= 0;
}
bool operator<=(const CAWString& a, const char* b) {
    return a.compare(b) <= 0;
}
bool operator<=(const char* a, const CAWString& b) {
    return b.compare(a) >= 0;
}
bool operator>(const CAWString& a, const CAWString& b) {
    return a.compare(b) > 0;
}
bool operator>(const CAWString& a, const char* b) {
    return a.compare(b) > 0;
}
bool operator>(const char* a, const CAWString& b) {
    return b.compare(a) < 0;
}
bool operator>=(const CAWString& a, const CAWString& b) {
    return a.compare(b) >= 0;
}
bool operator>=(const CAWString& a, const char* b) {
    return a.compare(b) >= 0;
}
bool operator>=(const char* a, const CAWString& b) {
    return b.compare(a) <= 0;
}

// write is given the size, so bytes after an embedded NUL are written too.
std::ostream& operator<<(std::ostream& os, const CAWString& s) {
    return os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Uses the same bounds rule as std::vector::at, with the check done here.
CAWString& CAWStringVector::at(size_t i) {
    if (i >= m_vec.size()) {
        throw std::out_of_range("invalid vector<T> subscript");
    }
    return m_vec[i];
}

const CAWString& CAWStringVector::at(size_t i) const {
    if (i >= m_vec.size()) {
        throw std::out_of_range("invalid vector<T> subscript");
    }
    return m_vec[i];
}

void CAWStringVector::pop_back() {
    if (!m_vec.empty()) {
        m_vec.pop_back();
    }
}

void CAWStringVector::reserve(size_t n) {
    if (n > m_vec.max_size()) {
        throw std::length_error("vector<T> too long");
    }
    m_vec.reserve(n);
}

// value is taken by copy and copied again into each new slot.
void CAWStringVector::resize(size_t n, CAWString value) {
    if (n > m_vec.max_size()) {
        throw std::length_error("vector<T> too long");
    }
    m_vec.resize(n, value);
}

void CAWStringVector::assign(size_t n, CAWString value) {
    if (n > m_vec.max_size()) {
        throw std::length_error("vector<T> too long");
    }
    m_vec.assign(n, value);
}

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1.
int Base64Value(unsigned char c) {
    // Maps the standard Base64 alphabet: 'A' is 0, 'a' is 26, '0' is 52, '+' is 62 and '/' is 63;
    // '=' and every other byte give -1.
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

// Each 3 input bytes become 4 characters. A trailing single byte gives 2 characters and "==", and
// 2 trailing bytes give 3 characters and "=". Example: count 5 reserves (1 + 1) * 4 = 8
// characters. The result is swapped into out's raw string, replacing its old content.
void CAW_Base64Encode(const unsigned char* data, size_t count, CAWString& out) {
    std::string text;
    text.reserve((count / 3 + (count % 3 != 0 ? 1 : 0)) * 4);
    size_t i = 0;
    // count - i >= 3 cannot wrap, because i advances only while at least 3 bytes remain.
    for (; count - i >= 3; i += 3) {
        unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        text.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        text.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        text.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
        text.push_back(kBase64Alphabet[v & 0x3F]);
    }
    size_t rest = count - i;
    if (rest != 0) {
        // Missing bytes count as zero, so every character written takes its bits from real input
        // where it has any.
        unsigned v = unsigned{data[i]} << 16;
        if (rest == 2) {
            v |= unsigned{data[i + 1]} << 8;
        }
        text.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        text.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        text.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=');
        text.push_back('=');
    }
    out.GetRawData().swap(text);
}

// Leading spaces and tabs are skipped, and decoding stops at the first byte outside the alphabet,
// such as '=', a newline or the terminator. A null text gives an empty result.
void CAW_Base64Decode(const char* text, CAWString& out) {
    std::string bytes;
    if (text != nullptr) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        unsigned v = 0;
        int have = 0;
        for (int d; (d = Base64Value(*p)) >= 0; ++p) {
            v = (v << 6) | static_cast<unsigned>(d);
            // Every 4 characters fill 24 bits of v, which are emitted as 3 bytes, highest first.
            if (++have == 4) {
                bytes.push_back(static_cast<char>((v >> 16) & 0xFF));
                bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
                bytes.push_back(static_cast<char>(v & 0xFF));
                v = 0;
                have = 0;
            }
        }
        // A tail of 2 characters carries one byte, of 3 two; a single
        // character carries fewer than 8 bits and yields nothing.
        if (have == 2) {
            // With 2 characters, v holds 12 bits; the top 8 are v >> 4.
            bytes.push_back(static_cast<char>((v >> 4) & 0xFF));
        } else if (have == 3) {
            // Example: for "TWE", have is 3 and v is 79236, giving bytes 77 (v >> 10) and 97 (v >>
            // 2, low 8 bits).
            bytes.push_back(static_cast<char>((v >> 10) & 0xFF));
            bytes.push_back(static_cast<char>((v >> 2) & 0xFF));
        }
    }
    // The result ends just before the first decoded zero byte; everything after it is dropped.
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) {
        bytes.resize(nul);
    }
    out.GetRawData().swap(bytes);
}

// Returns the last position where needle occurs in haystack, with case ignored as strncasecmp
// does. Returns null when either argument is null or empty, or when there is no match.
const char* CAW_strcaserstr(const char* haystack, const char* needle) {
    if (haystack == nullptr || needle == nullptr || *haystack == '\0' || *needle == '\0') {
        return nullptr;
    }
    size_t h = std::strlen(haystack);
    size_t n = std::strlen(needle);
    if (n > h) {
        return nullptr;
    }
    // pos starts one past the last possible start, and the post-decrement tests before use, so the
    // loop visits h - n down to 0. Example: with h 5 and n 2 it tries 3, 2, 1 and 0.
    for (size_t pos = h - n + 1; pos-- > 0;) {
        if (strncasecmp(haystack + pos, needle, n) == 0) {
            return haystack + pos;
        }
    }
    return nullptr;
}

// Rejects a count whose product with size would pass SIZE_MAX; for example, size 16 allows a count
// of at most SIZE_MAX / 16. calloc returns zeroed memory, and any null result, including one
// calloc may give for a zero total, throws std::bad_alloc.
void* allocate_memory(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        throw std::bad_alloc();
    }
    void* p = std::calloc(count, size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

// Expects the same count and size that were given to allocate_memory, so the whole block is zeroed
// before it is freed; a null pointer is ignored.
void deallocate_memory(void* p, size_t count, size_t size) {
    if (p == nullptr) {
        return;
    }
    // explicit_bzero is not dropped as a dead store before free.
    explicit_bzero(p, count * size);
    std::free(p);
}
