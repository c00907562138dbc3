// The server's group choice: moduli lines, the selection rule among them,
// the fallback groups, and the moduli path setting.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <botan/dl_group.h>
#include <botan/hex.h>
#include <gtest/gtest.h>

#include "SSH2Moduli.h"

namespace {

// Botan's IETF MODP prime of aBits bits as upper-case hex; it both builds moduli lines and serves
// as the expected fallback modulus.
std::string IetfModulusHex(int aBits) {
    Botan::DL_Group group("modp/ietf/" + std::to_string(aBits));
    return Botan::hex_encode(Botan::BigInt::encode(group.get_p()));
}

// A moduli line: the size field is one less than the modulus's bit count.
std::string Line(int aBits, const std::string& aGen = "2", const std::string& aType = "2",
                 const std::string& aTests = "6", const std::string& aTries = "100",
                 int aSizeField = -1) {
    // Fields in order: time, type, tests, tries, size, generator, modulus; Line(2048) writes type
    // 2, tests 6, tries 100 and size 2047.
    return "20240101000000 " + aType + " " + aTests + " " + aTries + " " +
           std::to_string(aSizeField >= 0 ? aSizeField : aBits - 1) + " " + aGen + " " +
           IetfModulusHex(aBits) + "\n";
}

// BN_bn2hex writes upper-case hex padded to whole bytes, so generator 2 reads "02"; the buffer is
// released with OPENSSL_free.
std::string Hex(const BIGNUM* aNumber) {
    char* text = BN_bn2hex(aNumber);
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

// A moduli file in a temporary folder, made the setting while it lives.
class CModuliFile {
public:
    explicit CModuliFile(const std::string& aText) {
        char tmpl[] = "/tmp/vorn-moduli-XXXXXX";
        m_Dir = ::mkdtemp(tmpl);
        m_Path = m_Dir + "/moduli";
        std::ofstream(m_Path) << aText;
        SSH2SetModuliFile(m_Path.c_str());
    }
    // Restores the default path, which the path test expects however the tests are ordered.
    ~CModuliFile() {
        SSH2SetModuliFile("/etc/ssh/moduli");
        ::unlink(m_Path.c_str());
        ::rmdir(m_Dir.c_str());
    }
    std::string m_Dir;
    std::string m_Path;
};

TEST(Moduli, TheLineChecksSkipWhatIsNotAUsableSafePrime) {
    struct Case {
        std::string line;
        bool usable;
    } cases[] = {
        {Line(2048), true},
        {"   " + Line(2048), true},
        {Line(2048, "2", "5"), false},                                   // not a safe prime
        {Line(2048, "2", "2", "1"), false},                              // untested
        {Line(2048, "2", "2", "0"), false},                              // no test ran
        {Line(2048, "2", "2", "6", "0"), false},                         // no tries
        {Line(2048, "2", "2", "6", "100", 2048), false},                 // size is not bits - 1
        {Line(2048, "1"), false},                                        // generator 1
        {Line(2048).substr(0, Line(2048).size() - 1) + " 77\n", false},  // an eighth field
        {"# Time Type Tests Tries Size Generator Modulus\n", false},
        {"\n", false},
        {"", false},
        {"20240101000000 2 6 100 2047 2\n", false},   // no modulus
        {"20240101000000 2 6 100 2047 2 \n", false},  // empty modulus
        {"20240101000000 2 6x 100 2047 2 FF\n", false},
        {"20240101000000  2 6 100 2047 2 FF\n", false},  // fields are cut at single blanks
    };
    for (const Case& c : cases) {
        // The parser receives a writable, NUL-terminated copy of the line.
        std::vector<char> text(c.line.begin(), c.line.end());
        text.push_back('\0');
        SSH2ModuliEntry entry;
        EXPECT_EQ(ParseModuliLine(text.data(), entry), c.usable) << c.line.substr(0, 60);
        if (c.usable) {
            // entry.size holds the modulus's bit count 2048, not the 2047 written in the field.
            EXPECT_EQ(entry.size, 2048);
            EXPECT_EQ(Hex(entry.g), "02");
            EXPECT_EQ(BN_num_bits(entry.p), 2048);
        } else {
            // An unusable line must leave both numbers null, so the unconditional Free below is
            // exercised on empty entries too.
            EXPECT_EQ(entry.g, nullptr);
            EXPECT_EQ(entry.p, nullptr);
        }
        entry.Free();
    }
}

// Out-of-range input reports "too large" or "too small", with overflow counting as too large;
// non-numeric text, and min above max, report "invalid". Tokens split at blanks, tabs and '=',
// honour double quotes, and leave the cursor null after the last one.
TEST(Moduli, BoundedNumbersAndTheFirstToken) {
    const char* err = nullptr;
    EXPECT_EQ(ParseBoundedNumber("5", 0, 5, &err), 5);
    EXPECT_EQ(err, nullptr);
    ParseBoundedNumber("6", 0, 5, &err);
    EXPECT_STREQ(err, "too large");
    ParseBoundedNumber("-1", 0, 5, &err);
    EXPECT_STREQ(err, "too small");
    ParseBoundedNumber("99999999999999999999999", 0, 5, &err);
    EXPECT_STREQ(err, "too large");
    for (const char* bad : {"", "x", "5x", " "}) {
        EXPECT_EQ(ParseBoundedNumber(bad, 0, 5, &err), 0);
        EXPECT_STREQ(err, "invalid") << bad;
    }
    ParseBoundedNumber("1", 5, 0, &err);
    EXPECT_STREQ(err, "invalid");

    char text[] = "key = value\t\"quoted text\" tail";
    char* cursor = text;
    EXPECT_STREQ(NextModuliToken(&cursor), "key");
    EXPECT_STREQ(NextModuliToken(&cursor), "value");
    EXPECT_STREQ(NextModuliToken(&cursor), "quoted text");
    EXPECT_STREQ(NextModuliToken(&cursor), "tail");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(NextModuliToken(&cursor), nullptr);
    char open[] = "\"no end";
    cursor = open;
    EXPECT_EQ(NextModuliToken(&cursor), nullptr);
}

// Trace of the out-of-order case: 4096 is taken first, 3072 is smaller and still reaches 2048, so
// it replaces it, and 2048 leaves 3072 in place.
TEST(Moduli, TheSmallestSizeNotBelowTheWantedOneIsChosen) {
    struct Case {
        std::vector<int> sizes;
        int min, wanted, max;
        int bits;
    } cases[] = {
        {{2048, 3072, 4096}, 2048, 3072, 8192, 3072},
        {{2048, 4096}, 2048, 3072, 8192, 4096},
        {{2048}, 2048, 3072, 8192, 2048},
        {{2048, 3072, 4096}, 2048, 2048, 8192, 2048},
        // The rule walks the file in order: out of order, a size equal to
        // the wanted one does not replace a larger best.
        {{4096, 3072, 2048}, 2048, 2048, 8192, 3072},
        {{2048, 3072, 4096}, 3072, 8192, 8192, 4096},
        // Nothing within min..max: the fallback for max.
        {{2048}, 3072, 3072, 4096, 4096},
    };
    for (const Case& c : cases) {
        std::string text = "# test moduli\n";
        for (int bits : c.sizes) {
            text += Line(bits);
        }
        // Each case gets its own file, and the setting is restored when the file goes out of
        // scope.
        CModuliFile file(text);
        CSSH2DHGroupPtr group = ChooseDHGroup(c.min, c.wanted, c.max);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->GetBits(), c.bits) << c.min << " " << c.wanted << " " << c.max;
    }
}

TEST(Moduli, AmongEquallyGoodLinesTheSameOneIsAlwaysTaken) {
    const char* gens[] = {"2", "3", "5", "7", "B"};
    // 10 mod count, counted from 0: one line -> it, three -> the second,
    // four -> the third, five -> the first.
    struct Case {
        int count;
        const char* gen;
    } cases[] = {{1, "02"}, {3, "03"}, {4, "05"}, {5, "02"}};
    for (const Case& c : cases) {
        // The leading 3072 line is outside max, so only the 2048 lines compete; e.g. four lines
        // give 10 mod 4 = 2, the third line, generator 5, read as "05".
        std::string text = Line(3072);  // a worse size first
        for (int i = 0; i < c.count; ++i) {
            text += Line(2048, gens[i]);
        }
        CModuliFile file(text);
        CSSH2DHGroupPtr group = ChooseDHGroup(2048, 2048, 2048);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->GetBits(), 2048);
        EXPECT_EQ(Hex(group->GetG()), c.gen) << c.count << " lines";
    }
}

TEST(Moduli, WithoutAFileOrAUsableLineTheFallbackFollowsMax) {
    struct Case {
        // Fallback by max: below 3072 gives 2048, 3072 to 6143 gives 4096, 6144 and above give
        // 8192, always with generator 2 and the IETF prime.
        int max, bits;
    } cases[] = {{3071, 2048}, {3072, 4096}, {6143, 4096}, {6144, 8192}, {8192, 8192}};
    {
        CModuliFile file("");
        ::unlink(file.m_Path.c_str());
        for (const Case& c : cases) {
            CSSH2DHGroupPtr group = ChooseDHGroup(2048, 2048, c.max);
            ASSERT_TRUE(group);
            EXPECT_EQ(group->GetBits(), c.bits) << c.max;
            EXPECT_EQ(Hex(group->GetG()), "02");
            EXPECT_EQ(Hex(group->GetP()), IetfModulusHex(c.bits));
        }
    }
    // A file that exists but holds no usable line falls back the same way.
    CModuliFile junk("# only a comment\n" + Line(2048, "1"));
    CSSH2DHGroupPtr group = ChooseDHGroup(2048, 2048, 8192);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->GetBits(), 8192);
}

TEST(Moduli, ThePathIsASettingThatDefaultsToTheSystemFile) {
    EXPECT_EQ(SSH2GetModuliFile(), CAWString("/etc/ssh/moduli"));
    if (::access("/etc/ssh/moduli", R_OK) != 0) {
        GTEST_SKIP() << "no system moduli file";
    }
    // Whatever the system file holds, the group lies within the request.
    CSSH2DHGroupPtr group = ChooseDHGroup(2048, 2048, 8192);
    ASSERT_TRUE(group);
    EXPECT_GE(group->GetBits(), 2048);
    EXPECT_LE(group->GetBits(), 8192);
    EXPECT_FALSE(BN_is_zero(group->GetP()));
}

}  // namespace
