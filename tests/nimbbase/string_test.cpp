/*
 * Exercises CAWString, CAWStringVector and the free helpers from the same header with GoogleTest,
 * checking that they behave like std::string and std::vector, including their exception texts.
 * Most checks compare a result against a literal through the string's implicit conversions, so
 * overload resolution itself is under test. Error cases go through ExceptionText, which captures
 * the what() text so exact messages can be asserted. The Base64 and helper tests call free
 * functions directly. Every test builds its own objects, so nothing is shared between them.
 */
#include "nimbbase/AWString.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

// Runs f and returns the what() text of any std::exception it throws. If f returns normally, the
// result is empty, so a missing throw shows up as a readable mismatch. Exceptions not derived from
// std::exception propagate.
template <typename F>
std::string ExceptionText(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Every operator with every argument form must resolve to exactly one
// candidate despite the implicit const char* conversion; this test fails to
// compile otherwise.  The values check that the right candidate was taken.
TEST(StringOperators, OverloadsResolveWithoutAmbiguity) {
    CAWString s("abc");
    const CAWString cs("abd");
    char buf[] = "abc";
    const char* p = "abc";

    // cs.substr(0, 2) is "ab", and adding "c" gives "abc", so one line covers substr, string plus
    // literal, and string against string.
    EXPECT_TRUE(s == cs.substr(0, 2) + "c");
    EXPECT_TRUE(s == p);
    EXPECT_TRUE(p == s);
    EXPECT_TRUE(s == buf);
    EXPECT_TRUE(buf == s);
    EXPECT_TRUE(s == "abc");
    EXPECT_TRUE("abc" == s);
    EXPECT_TRUE(s != cs);
    EXPECT_TRUE(s != "abd");
    EXPECT_TRUE("abd" != s);
    EXPECT_TRUE(s < cs);
    EXPECT_TRUE(s < "abd");
    // With the literal on the left, a free operator< must be found instead of comparing two
    // pointers; "abb" sorts below "abc" at the third byte.
    EXPECT_TRUE("abb" < s);
    EXPECT_TRUE(s <= cs);
    EXPECT_TRUE(s <= "abc");
    EXPECT_TRUE("abc" <= s);
    EXPECT_TRUE(cs > s);
    EXPECT_TRUE(cs > "abc");
    EXPECT_TRUE("abe" > cs);
    EXPECT_TRUE(cs >= s);
    EXPECT_TRUE(cs >= "abd");
    EXPECT_TRUE("abd" >= cs);

    EXPECT_EQ(s + cs, "abcabd");
    EXPECT_EQ(s + "x", "abcx");
    EXPECT_EQ("x" + s, "xabc");
    EXPECT_EQ(s + 'x', "abcx");
    EXPECT_EQ('x' + s, "xabc");
    EXPECT_EQ(s + buf, "abcabc");

    int i = 1;
    unsigned u = 1;
    std::ptrdiff_t d = 1;
    size_t z = 1;
    long l = 1;
    // The same read is repeated with int, unsigned, ptrdiff_t, size_t and long indices. Each could
    // otherwise be ambiguous between operator[] and the built-in subscript on the converted const
    // char*.
    EXPECT_EQ(s[0], 'a');
    EXPECT_EQ(s[i], 'b');
    EXPECT_EQ(s[u], 'b');
    EXPECT_EQ(s[d], 'b');
    EXPECT_EQ(s[z], 'b');
    EXPECT_EQ(cs[l], 'b');
    // A non-const subscript must write into the string's own storage, so the later comparison sees
    // "aBc".
    s[d] = 'B';
    EXPECT_EQ(s, "aBc");

    // The conversion yields the c_str() pointer, which is also what lets strlen take s directly.
    const char* c = s;
    EXPECT_EQ(c, s.c_str());
    EXPECT_EQ(std::strlen(s), 3u);

    s += cs;
    s += "!";
    s += '?';
    EXPECT_EQ(s, "aBcabd!?");

    bool cond = true;
    // Both arms must become CAWString, not const char*; otherwise EXPECT_EQ would compare
    // addresses.
    static_assert(std::is_same<decltype(cond ? s : "x"), CAWString>::value,
                  "a conditional of a string and a literal stays a string");
    EXPECT_EQ(cond ? s : "x", s);
    EXPECT_EQ(s.find("zz"), CAWString::npos);

    // Keys from a literal and from a CAWString both order through operator<, so "a" comes first.
    std::map<CAWString, int> m;
    m["b"] = 2;
    m[CAWString("a")] = 1;
    EXPECT_EQ(m.begin()->first, "a");

    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "aBcabd!?");
}

TEST(StringConstruct, NullAndEmbeddedNul) {
    // A null pointer, with or without a length, gives an empty string instead of being read.
    EXPECT_TRUE(CAWString(nullptr).empty());
    EXPECT_TRUE(CAWString(static_cast<const char*>(nullptr), 5).empty());

    // Four bytes with a NUL inside: size counts all four, a terminator follows at index 4, and
    // streaming writes all four.
    const char bytes[] = {'a', 'b', '\0', 'c'};
    CAWString s(bytes, 4);
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s.c_str()[4], '\0');
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), std::string(bytes, 4));
    // Against a 2-byte literal the sizes differ (4 versus 2), so a comparison that stopped at the
    // first NUL would call them equal.
    EXPECT_TRUE(s != "ab") << "equality counts the length, not the C string";
    EXPECT_TRUE(s == CAWString(bytes, 4));

    EXPECT_EQ(CAWString(3, 'z'), "zzz");
    CAWString src("hello world");
    // Position 6 of "hello world" starts "world"; position 11 equals the length and gives an empty
    // string instead of throwing.
    EXPECT_EQ(CAWString(src, 6), "world");
    EXPECT_EQ(CAWString(src, 0, 5), "hello");
    EXPECT_EQ(CAWString(src, 11), "");
}

TEST(StringErrors, BadPositionsThrowTheSystemTexts) {
    CAWString s("abc");
    const std::string pos = "invalid string position";
    // Position 4 is one past the largest valid position of a 3-character string, so each call must
    // throw the same text. at(3) fails because at needs a position below the size.
    EXPECT_EQ(ExceptionText([&] { CAWString(s, 4); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.substr(4); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.at(3); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.insert(4, "x"); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.insert(0, s, 4, 1); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.erase(4); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.replace(4, 1, "x"); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.replace(0, 1, s, 4, 1); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.compare(4, 1, "x"); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.append(s, 4, 1); }), pos);
    EXPECT_EQ(ExceptionText([&] { s.assign(s, 4, 1); }), pos);
    char dst[4];
    EXPECT_EQ(ExceptionText([&] { s.copy(dst, 1, 4); }), pos);
    EXPECT_THROW(s.at(3), std::out_of_range);
    EXPECT_EQ(s, "abc") << "a failed operation leaves the string unchanged";

    const std::string tooLong = "string too long";
    EXPECT_EQ(ExceptionText([&] { s.reserve(s.max_size() + 1); }), tooLong);
    EXPECT_EQ(ExceptionText([&] { s.resize(s.max_size() + 1); }), tooLong);
    // Each request overflows max_size by at least one: 3 + max_size for append, 3 + (max_size - 2)
    // for insert, and 3 - 1 + (max_size - 1) for replace.
    EXPECT_EQ(ExceptionText([&] { s.append(s.max_size(), 'x'); }), tooLong);
    EXPECT_EQ(ExceptionText([&] { s.insert(0, s.max_size() - 2, 'x'); }), tooLong);
    EXPECT_EQ(ExceptionText([&] { s.replace(0, 1, s.max_size() - 1, 'x'); }), tooLong);
    EXPECT_THROW(s.append(s.max_size(), 'x'), std::length_error);
    EXPECT_EQ(s, "abc");
}

TEST(StringEdit, MembersFollowTheStandardString) {
    CAWString s("hello");
    EXPECT_EQ(s.substr(5), "") << "a position equal to the length is valid";
    // " world" with count 3 gives " wo", then "!!" is added, and "xyz" from 1 with count 100 is
    // clipped to "yz".
    s.append(" world", 3).append(2, '!').append(CAWString("xyz"), 1, 100);
    EXPECT_EQ(s, "hello wo!!yz");
    const char* r = "RANGE";
    // r + 1 with length 2 is "AN"; the iterator pair [r, r + 2) appends "RA".
    s.assign(r + 1, 2).append(r, r + 2);
    EXPECT_EQ(s, "ANRA");
    // "-" after 'A' gives "A-NRA", then ">>" in front. The earlier calls have run when s.size() is
    // read, so it is 7, and "tail" from 2 is clipped to "il".
    s.insert(1, "-").insert(0, 2, '>').insert(s.size(), CAWString("tail"), 2, 5);
    EXPECT_EQ(s, ">>A-NRAil");
    // ">>" becomes "<", then the single "A" at index 1 becomes "aaa".
    s.replace(0, 2, "<").replace(1, 1, 3, 'a');
    EXPECT_EQ(s, "<aaa-NRAil");
    // A count past the end is clipped, dropping "-NRAil"; erasing index 0 then removes "<" to
    // leave "aaa".
    s.erase(4, 100);
    EXPECT_EQ(s, "<aaa");
    s.erase(0, 1);
    s.push_back('z');
    // One push and two pops take "aaa" through "aaaz" down to "aa".
    s.pop_back();
    s.pop_back();
    EXPECT_EQ(s, "aa");
    // Growing without a fill character pads with NUL.
    s.resize(4);
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s[3], '\0');
    s.resize(5, 'q');
    EXPECT_EQ(s.back(), 'q');
    EXPECT_EQ(s.front(), 'a');
    // Self-assignment must keep all five characters.
    s = s;
    EXPECT_EQ(s.size(), 5u);
    CAWString other("other");
    s.swap(other);
    EXPECT_EQ(s, "other");
    s.clear();
    // pop_back on an empty string is expected to do nothing, where std::string would have
    // undefined behaviour.
    s.pop_back();
    EXPECT_TRUE(s.empty());
    s.reserve(100);
    EXPECT_GE(s.capacity(), 100u);

    CAWString text("abcdef");
    char dst[8] = {};
    // From index 4 of "abcdef" only "ef" remains, so the count of 10 is clipped to 2. copy writes
    // no terminator, which is why dst starts zeroed.
    EXPECT_EQ(text.copy(dst, 10, 4), 2u);
    EXPECT_STREQ(dst, "ef");
    EXPECT_EQ(text.length(), text.size());
}

TEST(StringSearch, ForwardAndBackward) {
    CAWString s("xxab");
    // Each search runs while the array is built, so the loop only compares, and the index in the
    // message names the failing case. find("abz", 0, 2) looks only for "ab". find_last_of('a', 1)
    // sees only the two 'x' characters. A start of 10 lies past the end and yields npos.
    struct Case {
        size_t got;
        size_t want;
    } cases[] = {
        {s.find("zz"), CAWString::npos},
        {s.find("ab"), 2},
        {s.find('x', 1), 1},
        {s.find("abz", 0, 2), 2},
        {s.rfind('x'), 1},
        {s.rfind("x", 0), 0},
        {s.rfind(CAWString("ab"), 100), 2},
        {s.find_first_of("ba"), 2},
        {s.find_first_of('b'), 3},
        {s.find_last_of("x"), 1},
        {s.find_last_of('a', 1), CAWString::npos},
        {s.find_first_not_of("ab"), 0},
        {s.find_first_not_of('x'), 2},
        {s.find_last_not_of("ab"), 1},
        {s.find_last_not_of(CAWString("xab")), CAWString::npos},
        {s.find("x", 10), CAWString::npos},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
}

TEST(StringCompare, UnsignedBytesAndPrefixes) {
    // Only the sign of compare matters: 'd' beats 'c' at index 2.
    EXPECT_GT(CAWString("abd").compare("abc"), 0);
    EXPECT_TRUE("abc" < CAWString("abd"));
    EXPECT_TRUE(CAWString("ab") < CAWString("abc"));
    EXPECT_LT(CAWString("ab").compare(CAWString("abc")), 0);
    EXPECT_EQ(CAWString("abc").compare(CAWString("abc")), 0);
    EXPECT_TRUE(CAWString("a") < CAWString("\x80")) << "bytes compare as unsigned";
    EXPECT_EQ(CAWString("xabcx").compare(1, 3, "abc"), 0);
    // The count 100 is clipped to the four characters "abcx".
    EXPECT_EQ(CAWString("xabcx").compare(1, 100, CAWString("abcx")), 0);
    EXPECT_EQ(CAWString("xabcx").compare(1, 3, CAWString("zabc"), 1, 3), 0);
    // Only the first two characters of "abz" take part, matching "ab".
    EXPECT_EQ(CAWString("xabcx").compare(1, 2, "abz", 2), 0);
}

TEST(StringTolower, OnlyAsciiLettersChange) {
    CAWString s("AbC-1");
    // Only 'A' to 'Z' change; '-' and '1' stay.
    s.Tolower();
    EXPECT_EQ(s, "abc-1");
    // A byte outside ASCII stays as it is, while the 'Z' after it still lowers.
    CAWString high("\xC4Z");
    high.Tolower();
    EXPECT_EQ(high, "\xC4z");
}

TEST(StringVector, VectorSemanticsAndErrors) {
    CAWStringVector v;
    v.push_back("one");
    v.push_back("two");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.at(1), "two");
    // An out-of-range at and an oversized reserve throw these exact texts.
    EXPECT_EQ(ExceptionText([&] { v.at(2); }), "invalid vector<T> subscript");
    EXPECT_EQ(ExceptionText([&] { v.reserve(v.GetVector().max_size() + 1); }),
              "vector<T> too long");

    // The fill value is an element of the vector itself; growth must not
    // read it after the storage moved.
    v.resize(100, v[0]);
    EXPECT_EQ(v.size(), 100u);
    EXPECT_EQ(v.back(), "one");
    EXPECT_EQ(v[1], "two");
    // assign also draws its value from an element it overwrites; the result is three copies of
    // "two".
    v.assign(3, v[1]);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.front(), "two");

    // The copy has its own storage, so popping from it leaves v at three elements.
    CAWStringVector copy(v);
    copy.pop_back();
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(copy.size(), 2u);
    v = copy;
    EXPECT_EQ(v.size(), 2u);
    v.clear();
    // pop_back on an empty vector is expected to do nothing.
    v.pop_back();
    EXPECT_TRUE(v.empty());
}

TEST(Base64, EncodeTable) {
    // One leftover byte yields two '=' and two leftover bytes yield one, while 3 bytes fill
    // exactly 4 characters.
    struct Case {
        std::string in;
        const char* text;
    } cases[] = {
        {"", ""},        {"M", "TQ=="},          {"Ma", "TWE="},
        {"Man", "TWFu"}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& c : cases) {
        // out starts non-empty to show that encoding replaces its contents instead of appending.
        CAWString out("stale");
        CAW_Base64Encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), out);
        EXPECT_EQ(out, c.text) << c.in;
    }
}

TEST(Base64, DecodeTable) {
    struct Case {
        // Missing padding is accepted, and leading whitespace and a newline between groups are
        // skipped. A space inside a group, or a byte above 0x7F, ends decoding after the complete
        // bytes so far; a lone "T" yields nothing.
        const char* text;
        std::string want;
    } cases[] = {
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"TQ", "M"},
        {"TWE", "Ma"},
        {"  \tTWFu", "Man"},
        {"TWFu\nTWFu", "Man"},
        {"TW Fu", "M"},
        {"TWFu\x80QQ==", "Man"},
        {"", ""},
        {"T", ""},
        {"TQBu", "M"},  // decodes to M NUL n: the text ends at the NUL
    };
    for (const auto& c : cases) {
        CAWString out("stale");
        CAW_Base64Decode(c.text, out);
        EXPECT_EQ(out.GetRawData(), c.want) << c.text;
    }
    CAWString out("stale");
    // A null input clears the output rather than leaving "stale".
    CAW_Base64Decode(nullptr, out);
    EXPECT_TRUE(out.empty());
}

TEST(Base64, RoundTripOfAllByteValues) {
    std::string bytes;
    // Values start at 1 and leave out NUL, which the decode table shows ending the decoded text.
    for (int i = 1; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    // Lengths 0, 17, 34 and on to 255 cover remainders 0, 2 and 1 modulo 3.
    for (size_t n = 0; n <= bytes.size(); n += 17) {
        CAWString text, back;
        CAW_Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), n, text);
        // Each started group of 3 bytes takes 4 characters: n = 17 gives 19 / 3 * 4 = 24.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        CAW_Base64Decode(text, back);
        EXPECT_EQ(back.GetRawData(), bytes.substr(0, n));
    }
}

TEST(StringHelpers, CaseInsensitiveReverseSearch) {
    const char* hay = "Content-Type: x; content-type: y";
    // The last case-insensitive match wins. The second header starts at offset 17, after
    // "Content-Type: x; ", even though "Content" also matches at 0.
    EXPECT_EQ(CAW_strcaserstr(hay, "CONTENT-TYPE"), hay + 17);
    EXPECT_EQ(CAW_strcaserstr(hay, "Content"), hay + 17);
    const char* two = "xABCabc";
    EXPECT_EQ(CAW_strcaserstr(two, "abc"), two + 4);
    EXPECT_STREQ(CAW_strcaserstr("abc", "ABC"), "abc");
    // An empty or null needle, an empty or null haystack, and a needle longer than the haystack
    // all give null.
    EXPECT_EQ(CAW_strcaserstr(hay, ""), nullptr);
    EXPECT_EQ(CAW_strcaserstr("", "a"), nullptr);
    EXPECT_EQ(CAW_strcaserstr(nullptr, "a"), nullptr);
    EXPECT_EQ(CAW_strcaserstr("a", nullptr), nullptr);
    EXPECT_EQ(CAW_strcaserstr("ab", "abc"), nullptr);
    EXPECT_EQ(CAW_strcaserstr("abcabd", "xy"), nullptr);

    CAWIsSpace isSpace;
    // Only the space character counts; tab and newline give 0, unlike std::isspace.
    EXPECT_EQ(isSpace(' '), 1);
    EXPECT_EQ(isSpace('\t'), 0);
    EXPECT_EQ(isSpace('\n'), 0);
    EXPECT_EQ(isSpace('a'), 0);
}

TEST(StringHelpers, ZeroFillingMemory) {
    // The test reads 16 * 4 = 64 bytes and expects each to be zero.
    auto* p = static_cast<unsigned char*>(allocate_memory(16, 4));
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(p[i], 0);
    }
    std::memset(p, 0xAB, 64);
    deallocate_memory(p, 16, 4);
    // Releasing null is accepted.
    deallocate_memory(nullptr, 16, 4);
    // A request of SIZE_MAX / 2 items of 4 bytes must throw std::bad_alloc instead of returning.
    EXPECT_THROW(allocate_memory(SIZE_MAX / 2, 4), std::bad_alloc);
}

}  // namespace
