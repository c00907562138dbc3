#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nimbbase/AWString.h"
#include "nimbbase/AWTextFormator.h"
#include "nimbbase/AWTrace.h"

namespace {

// Both copies of the formatter must behave alike; every typed test runs on
// each of them with its own Ordix enumeration.
template <typename F, typename O>
struct FormatorKind {
    typedef F Formator;
    typedef O OrdixType;
    static O Hex() { return static_cast<O>(0); }
    static O Dec() { return static_cast<O>(1); }
};

typedef ::testing::Types<FormatorKind<Text_Formator, Ordix>,
                         FormatorKind<CAWT120Trace::Text_Formator, CAWT120Trace::Ordix>>
    FormatorKinds;

template <typename K>
class TextFormatorTest : public ::testing::Test {
protected:
    typedef typename K::Formator Formator;

    // The buffer holds exactly this text and is zero from its end onwards.
    void ExpectText(const std::vector<char>& aBuf, const std::string& aText) {
        ASSERT_LE(aText.size(), aBuf.size());
        EXPECT_EQ(std::string(aBuf.data()), aText);
        for (size_t i = aText.size(); i < aBuf.size(); ++i) {
            ASSERT_EQ(aBuf[i], 0) << "byte " << i;
        }
    }
};

TYPED_TEST_SUITE(TextFormatorTest, FormatorKinds);

TYPED_TEST(TextFormatorTest, StreamsEveryKindOfValue) {
    typedef typename TypeParam::Formator F;
    std::vector<char> buf(2048, 'x');
    F f(buf.data(), buf.size());
    const char* none = nullptr;
    f << "a" << none << CAWString("bc") << 'A' << static_cast<unsigned char>(200)
      << static_cast<short>(-3) << static_cast<unsigned short>(65535) << -7 << 4000000000u << -5L
      << 18446744073709551615UL << -9LL << 18446744073709551615ULL << 1.5f << 2.25;
    this->ExpectText(buf,
                     "abc65200-365535-74000000000-518446744073709551615-9"
                     "184467440737095516151.5000002.250000");
}

TYPED_TEST(TextFormatorTest, HexServesOneIntegerOnly) {
    typedef typename TypeParam::Formator F;
    std::vector<char> buf(256);
    F f(buf.data(), buf.size());
    f << TypeParam::Hex() << 255 << 255;
    this->ExpectText(buf, "ff255");

    // Strings and floating-point values keep the flag for the next integer.
    f.reset();
    f << TypeParam::Hex() << "s" << static_cast<const char*>(nullptr) << 1.0 << 3054u;
    this->ExpectText(buf, "s1.000000bee");

    // Every integer width prints in hexadecimal; negatives show their bits.
    f.reset();
    f << TypeParam::Hex() << -1 << "," << TypeParam::Hex() << -1L << "," << TypeParam::Hex()
      << 0xABCDEF0123ULL << "," << TypeParam::Hex() << 'A';
    this->ExpectText(buf, "ffffffff,ffffffffffffffff,abcdef0123,41");

    // ORDIX_DEC takes the flag back; an unknown value changes nothing.
    f.reset();
    f << TypeParam::Hex() << TypeParam::Dec() << 255 << TypeParam::Hex()
      << static_cast<typename TypeParam::OrdixType>(7) << 255;
    this->ExpectText(buf, "255ff");
}

TYPED_TEST(TextFormatorTest, PointerIsFullHexValueAndClearsFlag) {
    typedef typename TypeParam::Formator F;
    std::vector<char> buf(256);
    F f(buf.data(), buf.size());
    void* p = reinterpret_cast<void*>(0x7f00dead0010ULL);
    f << TypeParam::Hex() << p << 10 << " " << static_cast<void*>(nullptr);
    this->ExpectText(buf, "0x7f00dead001010 0x0");
}

TYPED_TEST(TextFormatorTest, CutsBeforeTheLast64Bytes) {
    typedef typename TypeParam::Formator F;
    std::vector<char> buf(2048, 'x');
    F f(buf.data(), buf.size());
    std::string text(3000, 'q');
    f << text.c_str();
    this->ExpectText(buf, std::string(1984, 'q'));
    // Full: numbers and pointer prefixes add nothing.
    f << 12345 << static_cast<void*>(buf.data());
    this->ExpectText(buf, std::string(1984, 'q'));
    EXPECT_EQ(static_cast<char*>(f), buf.data());

    // A number that only partly fits is cut like text; so is a pointer's
    // "0x" prefix.
    std::vector<char> small(70, 'x');
    F g(small.data(), small.size());
    g << "abcd" << 123;
    this->ExpectText(small, "abcd12");
    F h(small.data(), small.size());
    h << "abcde" << static_cast<void*>(small.data());
    this->ExpectText(small, "abcde0");
}

TYPED_TEST(TextFormatorTest, RefusesBuffersOf64BytesOrLess) {
    typedef typename TypeParam::Formator F;
    for (size_t size : {size_t{1}, size_t{10}, size_t{64}}) {
        // Guard bytes behind the buffer show that nothing is written past it.
        std::vector<char> buf(size + 16, 'x');
        F f(buf.data(), size);
        f << "some text that must not land anywhere" << 42 << 1.0 << static_cast<void*>(buf.data());
        EXPECT_EQ(std::string(static_cast<char*>(f)), "") << size;
        for (size_t i = 0; i < size; ++i) {
            ASSERT_EQ(buf[i], 0);
        }
        for (size_t i = size; i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], 'x');
        }
    }
    F none(nullptr, 2048);
    none << "x" << 1;
    EXPECT_STREQ(static_cast<char*>(none), "");

    // 65 bytes are the smallest usable buffer: one byte of text.
    std::vector<char> buf(65);
    F f(buf.data(), buf.size());
    f << "xy";
    EXPECT_STREQ(static_cast<char*>(f), "x");
}

TYPED_TEST(TextFormatorTest, ResetAndCopiesShareTheBuffer) {
    typedef typename TypeParam::Formator F;
    std::vector<char> buf(128, 'x');
    F f(buf.data(), buf.size());
    f << "hello" << TypeParam::Hex();
    F copy(f);
    copy << 255;
    this->ExpectText(buf, "helloff");

    f.reset();
    this->ExpectText(buf, "");
    f << 255;
    this->ExpectText(buf, "255");

    F assigned(nullptr, 0);
    assigned = f;
    assigned.advance("!");
    this->ExpectText(buf, "255!");
}

TYPED_TEST(TextFormatorTest, HugeDoublesUseTheShortForm) {
    typedef typename TypeParam::Formator F;
    std::vector<char> buf(256);
    F f(buf.data(), buf.size());
    f << 1e300 << " " << -1e100;
    this->ExpectText(buf, "1e+300 -1e+100");
}

}  // namespace
