// String values: equality, assignment, hash, JSON, stream and byte forms.
#include "MarkupvmTestHarness.h"

#include <cstring>
#include <vector>

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"

namespace {

// Byte vectors let an encoding be compared byte by byte, including NUL bytes.
typedef std::vector<unsigned char> ByteVec;

class StringTest : public MarkupvmTest {
protected:
    // Makes a bytes value named "b" whose buffer is n bytes long, as the 8-byte checks below rely
    // on. The caller destroys it.
    CDataTypeBytes* MakeBytes(int n) {
        CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
        EXPECT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", std::to_string(n).c_str()));
        return bytes;
    }
};

// The explicit length keeps embedded NUL bytes, which building from a plain C string would cut
// off.
CAWString Bin(const char* bytes, size_t n) {
    return CAWString(bytes, n);
}

TEST_F(StringTest, EqualityIsSameTypeSameBytes) {
    CDataTypeString a(nullptr), b(nullptr), c(nullptr);
    a.SetValue("abc");
    b.SetValue("abc");
    c.SetValue(Bin("abc\0", 4));
    EXPECT_TRUE(a.Equal(&b));
    // "abc" and "abc\0" differ only by the trailing NUL byte, yet they are unequal, so the
    // comparison covers the full length.
    EXPECT_FALSE(a.Equal(&c));
    EXPECT_FALSE(a.Equal(nullptr));
    CDataTypeInt32 number(nullptr);
    // An int32 is never equal to a string, because equality needs the same type as well as the
    // same bytes.
    EXPECT_FALSE(a.Equal(&number));
}

TEST_F(StringTest, AssignTakesStringsAndRefusesOtherKinds) {
    CDataTypeString target(nullptr), source(nullptr);
    target.SetValue("old");
    source.SetValue(Bin("n\0ew", 4));
    EXPECT_EQ(AW_OK, target.Assign(&source));
    EXPECT_EQ(4u, target.GetText().size());
    CDataTypeNull nothing(nullptr);
    // Assigning a null value succeeds and leaves the 4-byte text unchanged, whereas an int32 or a
    // null pointer is refused.
    EXPECT_EQ(AW_OK, target.Assign(&nothing));
    EXPECT_EQ(4u, target.GetText().size());
    CDataTypeInt32 number(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, target.Assign(&number));
    EXPECT_EQ(AW_ERROR_FAILURE, target.Assign(nullptr));
    EXPECT_TRUE(target.Equal(&source));
    // Its own text stays whole.
    target.SetValue(target.GetText());
    EXPECT_EQ(4u, target.GetText().size());
}

TEST_F(StringTest, HashIsFnv1aOverTheBytes) {
    CDataTypeString empty(nullptr), a(nullptr), b(nullptr);
    // The empty text has no bytes to fold in, so its hash is the starting value of the algorithm.
    EXPECT_EQ(0xcbf29ce484222325ull, empty.Hash());
    a.SetValue("a");
    EXPECT_EQ(0xaf63dc4c8601ec8cull, a.Hash());  // published FNV-1a 64 of "a"
    a.SetValue("key");
    b.SetValue("key");
    b.SetName("other");
    // The hash is computed from the bytes alone, so two "key" strings with different names hash
    // the same.
    EXPECT_EQ(a.Hash(), b.Hash());
}

TEST_F(StringTest, JsonQuotesWithoutEscaping) {
    CDataTypeString s(nullptr);
    s.SetValue("a\"b");
    // ToJson adds surrounding quotes but leaves the inner quote as it is, while ToString gives the
    // bare text.
    EXPECT_STREQ("\"a\"b\"", s.ToJson().c_str());
    EXPECT_STREQ("a\"b", s.ToString().c_str());
}

TEST_F(StringTest, StreamFormIsA32BitCountAndTheBytes) {
    CDataTypeString s(nullptr);
    s.SetValue("abc");
    // The stream form is a 4-byte count, most significant byte first, followed by the text: "abc"
    // becomes 0,0,0,3,'a','b','c', which is 7 bytes.
    EXPECT_EQ(7u, s.GetStreamSize());
    CAWMessageBlock block(64);
    CValueByteStream out(block);
    EXPECT_EQ(AW_OK, s.StreamTo(out));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.GetTopLevelReadPtr());
    EXPECT_EQ(ByteVec({0, 0, 0, 3, 'a', 'b', 'c'}), ByteVec(p, p + block.GetTopLevelLength()));

    CDataTypeString back(nullptr);
    CValueByteStream in(block);
    EXPECT_EQ(AW_OK, back.StreamFrom(in));
    EXPECT_TRUE(back.Equal(&s));

    // A block too small for the whole encoding fails the stream.
    CAWMessageBlock tiny(5);
    CValueByteStream small(tiny);
    // StreamTo still returns AW_OK into the 5-byte block; the shortfall only shows in the stream's
    // IsGood state.
    EXPECT_EQ(AW_OK, s.StreamTo(small));
    EXPECT_FALSE(small.IsGood());
}

TEST_F(StringTest, StreamFromKeepsTheTextOnZeroOrShortCounts) {
    CDataTypeString s(nullptr);
    s.SetValue("xyz");
    const char zero[] = {0, 0, 0, 0};
    CAWMessageBlock zeroBlock(sizeof(zero), zero, 0, sizeof(zero));
    CValueByteStream zeroStream(zeroBlock);
    // A zero count decodes successfully and leaves the existing text "xyz" as it was.
    EXPECT_EQ(AW_OK, s.StreamFrom(zeroStream));
    EXPECT_STREQ("xyz", s.GetValue());

    // The count promises 5 bytes but only 2 follow. Decoding fails, the stream goes bad and the
    // old text is kept.
    const char shortText[] = {0, 0, 0, 5, 'a', 'b'};
    CAWMessageBlock shortBlock(sizeof(shortText), shortText, 0, sizeof(shortText));
    CValueByteStream shortStream(shortBlock);
    EXPECT_NE(AW_OK, s.StreamFrom(shortStream));
    EXPECT_STREQ("xyz", s.GetValue());
    EXPECT_FALSE(shortStream.IsGood());

    // Only two of the four count bytes are present, so decoding fails before any text is read.
    const char shortCount[] = {0, 0};
    CAWMessageBlock countBlock(sizeof(shortCount), shortCount, 0, sizeof(shortCount));
    CValueByteStream countStream(countBlock);
    EXPECT_NE(AW_OK, s.StreamFrom(countStream));
    EXPECT_STREQ("xyz", s.GetValue());
}

TEST_F(StringTest, HugeCountAgainstFewBytesFailsWithoutTakingMemory) {
    // 4 GiB promised, 3 bytes there: under ASan an allocation of the promised
    // size would show as a failed or enormous allocation.
    const char wire[] = {'\xFF', '\xFF', '\xFF', '\xFF', 'a', 'b', 'c'};
    CAWMessageBlock block(sizeof(wire), wire, 0, sizeof(wire));
    CValueByteStream in(block);
    CDataTypeString s(nullptr);
    s.SetValue("keep");
    // The failure is detected from the missing bytes, and "keep" stays the text.
    EXPECT_NE(AW_OK, s.StreamFrom(in));
    EXPECT_STREQ("keep", s.GetValue());
}

TEST_F(StringTest, LongTextsRoundTripAndTheirTruncationsFail) {
    CDataTypeString s(nullptr);
    CAWString text;
    // 10000 letters cycling through a to z encode to 4 + 10000 = 10004 bytes, exactly the size of
    // the block.
    for (int i = 0; i < 10000; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    s.SetValue(text);
    CAWMessageBlock block(10004);
    CValueByteStream out(block);
    ASSERT_EQ(AW_OK, s.StreamTo(out));
    ASSERT_TRUE(out.IsGood());
    // Only the copy of full length, 10004, decodes. The lengths 9000 and 4100 cut the text, and 4
    // leaves only the count; each must fail and leave "before" untouched.
    for (size_t length : {size_t(10004), size_t(9000), size_t(4100), size_t(4)}) {
        CAWMessageBlock copy(10004, block.GetTopLevelReadPtr(), 0, length);
        CValueByteStream in(copy);
        CDataTypeString back(nullptr);
        back.SetValue("before");
        if (length == 10004) {
            EXPECT_EQ(AW_OK, back.StreamFrom(in));
            EXPECT_TRUE(back.Equal(&s));
        } else {
            EXPECT_NE(AW_OK, back.StreamFrom(in)) << length;
            EXPECT_STREQ("before", back.GetValue());
        }
    }
}

TEST_F(StringTest, ByteFormChecksTheCountAgainstTheBuffer) {
    CDataTypeBytes* bytes = MakeBytes(8);
    CDataTypeString s(nullptr);
    s.SetValue("abcd");
    // StreamToByte writes the same count-plus-text form into a bytes buffer at an offset. "abcd"
    // needs 8 bytes, so it fits at offset 0 but not at offset 1.
    EXPECT_EQ(AW_OK, s.StreamToByte(bytes, 0));
    EXPECT_EQ(ByteVec({0, 0, 0, 4, 'a', 'b', 'c', 'd'}),
              ByteVec(bytes->GetBuffer(), bytes->GetBuffer() + 8));
    EXPECT_EQ(AW_ERROR_FAILURE, s.StreamToByte(bytes, 1));
    // With an offset near the 64-bit maximum, offset plus the 8 bytes overflows, and the call must
    // still fail.
    EXPECT_EQ(AW_ERROR_FAILURE, s.StreamToByte(bytes, UINT64_MAX - 3));

    CDataTypeString back(nullptr);
    back.SetValue("z");
    EXPECT_EQ(AW_OK, back.StreamFromByte(bytes, 0));
    EXPECT_STREQ("abcd", back.GetValue());

    // A count reaching past the buffer fails, whatever the current text.
    bytes->GetBuffer()[3] = 5;
    back.SetValue("a much longer text than the buffer");
    EXPECT_EQ(AW_ERROR_FAILURE, back.StreamFromByte(bytes, 0));
    EXPECT_STREQ("a much longer text than the buffer", back.GetValue());
    // From offset 5 only 3 bytes remain, too few even for the count; the offset UINT64_MAX fails
    // as well.
    EXPECT_EQ(AW_ERROR_FAILURE, back.StreamFromByte(bytes, 5));
    EXPECT_EQ(AW_ERROR_FAILURE, back.StreamFromByte(bytes, UINT64_MAX));

    CDataTypeString empty(nullptr);
    // The empty text encodes as a 4-byte zero count, which fits exactly into bytes 4 to 7 of the
    // buffer.
    EXPECT_EQ(AW_OK, empty.StreamToByte(bytes, 4));
    EXPECT_EQ(ByteVec({0, 0, 0, 0}), ByteVec(bytes->GetBuffer() + 4, bytes->GetBuffer() + 8));
    bytes->Destroy();
}

TEST_F(StringTest, CloneAndReset) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    ASSERT_EQ(AW_OK, s->Evaluate(nullptr, "greeting", "", "", "", ""));
    s->SetValue("hello");
    // The clone copies both the text and the name that Evaluate gave.
    CValueObject* clone = s->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_TRUE(clone->Equal(s));
    EXPECT_STREQ("greeting", static_cast<CDataTypeString*>(clone)->GetName().c_str());
    // Reset empties the text but keeps the name "greeting".
    s->Reset();
    EXPECT_STREQ("", s->GetValue());
    EXPECT_STREQ("greeting", s->GetName().c_str());
    clone->Destroy();
    s->Destroy();
}

}  // namespace
