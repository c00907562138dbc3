// The wildcard matcher of handler patterns, the list splitter, random ids
// and the parameter map of the host interface.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/StringUtils.h"
#include "engine/XMLParams.h"

// Each row is checked through WildcardMatch. '*' matches any run of characters, including none,
// and '?' matches exactly one character. Letters are compared case sensitively, and an empty
// pattern matches only an empty subject. Trace "axxbyyc" against "a*b*c": 'a' matches, the first
// '*' takes "xx", 'b' matches, the second '*' takes "yy", and 'c' ends both. "acb" fails because
// after 'b' the pattern still needs a 'c'. "a" against "a*a" fails because the two literal 'a's
// need two characters.
TEST(WildcardMatch, Table) {
    const struct {
        const char* subject;
        const char* pattern;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "*", true},
        {"", "**", true},
        {"", "?", false},
        {"", "a*", false},
        {"a", "", false},
        {"abc", "*", true},
        {"dialog.", "dialog.*", true},
        {"dialog.open", "dialog.*", true},
        {"dialog", "dialog.*", false},
        {"wait.timeout", "*.timeout", true},
        {"timeout", "*.timeout", false},
        {"abc", "a*b*c", true},
        {"axxbyyc", "a*b*c", true},
        {"aXbXc", "a*b*c", true},
        {"acb", "a*b*c", false},
        {"ac", "a*b*c", false},
        {"ab", "ab", true},
        {"abc", "ab", false},
        {"a", "ab", false},
        {"abc", "*abc*", true},
        {"xyz", "*abc*", false},
        {"abc", "a?c", true},
        {"abbc", "a?c", false},
        {"ac", "a?c", false},
        {"abc", "a**c", true},
        {"aa", "a*a", true},
        {"a", "a*a", false},
        {"abcbc", "*bc", true},
        {"xaybzc", "*a?b*c", true},
        {"ABC", "abc", false},
        {"a.b.c", "a.*.c", true},
    };
    // The failure message names the subject and the pattern, so a failing row can be found in the
    // table.
    for (const auto& c : cases) {
        EXPECT_EQ(c.match, WildcardMatch(c.subject, c.pattern))
            << "'" << c.subject << "' against '" << c.pattern << "'";
    }
    // A null pattern gives no match instead of being read as an empty pattern.
    EXPECT_FALSE(WildcardMatch("a", nullptr));
    // The subject ends at its first NUL.
    EXPECT_TRUE(WildcardMatch(std::string("ab\0cd", 5), "ab"));
}

// WILDCARD_MAX_SEGMENT limits literal runs in the pattern, not the subject. A run of exactly the
// cap still matches itself. One character more fails, even against itself and even after a leading
// '*'. A bare "*" still matches the long subject.
TEST(WildcardMatch, SegmentsLongerThanTheCapMatchNothing) {
    const std::string at(WILDCARD_MAX_SEGMENT, 'x');
    const std::string over(WILDCARD_MAX_SEGMENT + 1, 'x');
    EXPECT_TRUE(WildcardMatch(at, at.c_str()));
    EXPECT_FALSE(WildcardMatch(over, over.c_str()));
    EXPECT_FALSE(WildcardMatch(over, ("*" + over).c_str()));
    EXPECT_TRUE(WildcardMatch(over, "*"));
}

// SplitString appends to the vector it is given without clearing it, which the "kept" entry at
// index 0 checks. Inner and leading empty parts stay, and one trailing empty part is dropped. An
// empty text adds nothing. A separator of several characters is matched whole, so "a||b" split on
// "||" gives "a" and "b".
TEST(SplitString, KeepsInnerAndLeadingEmptyPartsAndDropsATrailingOne) {
    const struct {
        const char* text;
        const char* separator;
        std::vector<std::string> parts;
    } cases[] = {
        {"a/b/c", "/", {"a", "b", "c"}},
        {"a//b", "/", {"a", "", "b"}},
        {"/a", "/", {"", "a"}},
        {"a/", "/", {"a"}},
        {"", ",", {}},
        {"a,b,", ",", {"a", "b"}},
        {"abc", "|", {"abc"}},
        {"a||b", "||", {"a", "b"}},
    };
    for (const auto& c : cases) {
        CAWStringVector out;
        out.push_back("kept");
        SplitString(c.text, out, c.separator);
        // ASSERT_EQ ends the whole test on a wrong count, so the indexing of out[i + 1] below
        // never runs past the end.
        ASSERT_EQ(c.parts.size() + 1, out.size()) << c.text;
        EXPECT_EQ(CAWString("kept"), out[0]);
        for (size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(CAWString(c.parts[i].c_str()), out[i + 1]) << c.text << " part " << i;
        }
    }
}

// MakeRandomId writes the requested number of letters and digits, ends them with a NUL and returns
// the buffer it was given. Each buffer holds 21 bytes: 20 characters and the terminator.
TEST(MakeRandomId, LettersAndDigitsThatDifferFromCallToCall) {
    char first[21] = {};
    char second[21] = {};
    EXPECT_EQ(first, MakeRandomId(first, 20));
    MakeRandomId(second, 20);
    EXPECT_EQ(20u, std::string(first).size());
    for (char c : std::string(first)) {
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    }
    // Ids of one second must not repeat: they name sessions.
    EXPECT_STRNE(first, second);
    // With a length of zero or a negative length, the first byte becomes the terminator, so the
    // result is an empty string. The byte is preset to 'x' so the test can see that it was
    // written.
    char empty[2] = {'x', 'y'};
    MakeRandomId(empty, 0);
    EXPECT_EQ('\0', empty[0]);
    MakeRandomId(empty, -3);
    EXPECT_EQ('\0', empty[0]);
}

// Adding a key that already exists replaces its value, so "a" ends as "2". Keys are case
// sensitive, so "a" and "A" are two entries. An empty value still counts as an entry.
TEST(XMLParams, MapOfTexts) {
    XMLParams params;
    params.AddParam("a", "1");
    params.AddParam("a", "2");
    params.AddParam("A", "");
    EXPECT_EQ(2u, params.GetCount());
    EXPECT_EQ(CAWString("2"), params.GetParam("a"));
    EXPECT_EQ(CAWString(""), params.GetParam("A"));
    // Reading a missing key gives empty text and does not add an entry, as the count staying at 2
    // shows.
    EXPECT_EQ(CAWString(""), params.GetParam("missing"));
    EXPECT_EQ(2u, params.GetCount());
    // Removing a key that is not present changes nothing.
    params.RemoveParam("missing");
    EXPECT_EQ(2u, params.GetCount());

    std::map<std::string, std::string> seen;
    // DumpParams calls the callback once for each entry, with its key and value.
    params.DumpParams(
        [&](const CAWString& key, const CAWString& value) { seen[key.c_str()] = value.c_str(); });
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "2"}, {"A", ""}}), seen);

    // Self-assignment through a reference keeps both entries. Assigning a default-constructed
    // object empties the copy, and DumpParams on an empty map calls nothing.
    XMLParams copy(params);
    XMLParams& self = copy;
    copy = self;
    EXPECT_EQ(2u, copy.GetCount());
    copy = XMLParams();
    EXPECT_EQ(0u, copy.GetCount());
    int calls = 0;
    copy.DumpParams([&](const CAWString&, const CAWString&) { ++calls; });
    EXPECT_EQ(0, calls);
    params.RemoveParam("a");
    EXPECT_EQ(1u, params.GetCount());
}
