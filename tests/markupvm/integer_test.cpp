// The nine integer value types: width conversion, assignment, equality,
// text, hash, stream and byte forms.
#include "MarkupvmTestHarness.h"

#include <cstring>
#include <vector>

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"

namespace {

class IntegerTest : public MarkupvmTest {
protected:
    // A declared bytes value of n zero bytes.
    CDataTypeBytes* MakeBytes(int n) {
        // The last Evaluate argument carries the byte count as text, so n = 8 passes "8". The
        // object comes from Create, and the caller releases it with Destroy, as the byte-form test
        // does at its end.
        CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
        EXPECT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", std::to_string(n).c_str()));
        return bytes;
    }

    // What StreamTo writes into a fresh block.
    std::vector<unsigned char> Streamed(CDataTypeBase* value) {
        // Sixty-four bytes is more than the widest value written below, which is eight bytes.
        CAWMessageBlock block(64);
        CValueByteStream stream(block);
        EXPECT_EQ(AW_OK, value->StreamTo(stream));
        // Both the return code and the stream state are checked, so a write that reports success
        // but leaves the stream bad still fails the test.
        EXPECT_TRUE(stream.IsGood());
        // The bytes are copied into the vector before the block goes out of scope on return.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(block.GetTopLevelReadPtr());
        return std::vector<unsigned char>(p, p + block.GetTopLevelLength());
    }
};

typedef std::vector<unsigned char> ByteVec;

TEST_F(IntegerTest, GettersTruncateOrExtendByTheStoredSignedness) {
    CDataTypeInt8 minusOne(nullptr);
    minusOne.SetValue(-1);
    // -1 in eight bits is 0xFF, which sign-extends to 0xFFFF, or 65535, and to all ones at the
    // wider widths.
    EXPECT_EQ(65535u, minusOne.GetUInt16());
    EXPECT_EQ(4294967295u, minusOne.GetUInt32());
    EXPECT_EQ(-1, minusOne.GetInt64());
    EXPECT_EQ(18446744073709551615ull, minusOne.GetUInt64());
    EXPECT_EQ(-1, minusOne.GetLong());

    CDataTypeUInt8 u200(nullptr);
    u200.SetValue(200);
    // 200 is 0xC8, and read as a signed byte that is 200 - 256 = -56. The signed getters at wider
    // widths keep 200.
    EXPECT_EQ(-56, u200.GetInt8());
    EXPECT_EQ(200, u200.GetInt16());
    EXPECT_EQ(200, u200.GetLong());

    CDataTypeUInt8 u255(nullptr);
    u255.SetValue(255);
    EXPECT_EQ(-1, u255.GetInt8());
    CDataTypeInt16 minusTwo(nullptr);
    minusTwo.SetValue(-2);
    EXPECT_EQ(65534, minusTwo.GetUInt16());

    CDataTypeInt64 big(nullptr);
    big.SetValue(0x123456789LL);
    // The 64-bit value 0x123456789 keeps its low 32 bits, 0x23456789, and its low 8 bits, 0x89.
    EXPECT_EQ(0x23456789, big.GetInt32());
    EXPECT_EQ(0x89, big.GetUInt8());
}

TEST_F(IntegerTest, SettersExtendByTheSettersSignedness) {
    CDataTypeInt16 v(nullptr);
    // An unsigned setter zero-extends, so 255 stays 255, and a signed setter sign-extends, so -1
    // stays -1. A wider input keeps only the low 16 bits, so 0x12345678 becomes 0x5678.
    v.SetUInt8(255);
    EXPECT_EQ(255, v.GetValue());
    v.SetInt8(-1);
    EXPECT_EQ(-1, v.GetValue());
    v.SetUInt32(0x12345678);
    EXPECT_EQ(0x5678, v.GetValue());

    CDataTypeInt64 w(nullptr);
    w.SetUInt32(0xFFFFFFFFu);
    EXPECT_EQ(4294967295LL, w.GetValue());
    w.SetInt32(-1);
    EXPECT_EQ(-1, w.GetValue());
    w.SetLong(-5);
    EXPECT_EQ(-5, w.GetValue());

    CDataTypeLong l(nullptr);
    // "long" holds 32 bits here, so 0x100000002 keeps only its low part, 2.
    l.SetInt64(0x100000002LL);
    EXPECT_EQ(2, l.GetValue());
}

TEST_F(IntegerTest, AssignTakesIntegersAtItsOwnWidthAndRefusesOtherKinds) {
    CDataTypeInt16 target(nullptr);
    target.SetValue(9);
    CDataTypeInt64 source(nullptr);
    source.SetValue(70000);
    // 70000 is 0x11170, and its low 16 bits 0x1170 give 4464.
    EXPECT_EQ(AW_OK, target.Assign(&source));
    EXPECT_EQ(4464, target.GetValue());

    CDataTypeNull nothing(nullptr);
    // Assigning a null value succeeds but changes nothing.
    EXPECT_EQ(AW_OK, target.Assign(&nothing));
    EXPECT_EQ(4464, target.GetValue());

    // A kind that cannot convert reports failure and keeps the value.
    CDataTypeString text(nullptr);
    text.SetValue("5");
    EXPECT_EQ(AW_ERROR_FAILURE, target.Assign(&text));
    CDataTypePointer pointer(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, target.Assign(&pointer));
    // A null pointer is refused like an unconvertible kind, and none of the three failures touches
    // the stored 4464.
    EXPECT_EQ(AW_ERROR_FAILURE, target.Assign(nullptr));
    EXPECT_EQ(4464, target.GetValue());

    CDataTypeUInt32 u(nullptr);
    CDataTypeInt8 minusOne(nullptr);
    minusOne.SetValue(-1);
    // The 8-bit -1 sign-extends to 32 bits of ones, which is 4294967295 when unsigned.
    EXPECT_EQ(AW_OK, u.Assign(&minusOne));
    EXPECT_EQ(4294967295u, u.GetValue());
}

TEST_F(IntegerTest, EqualityReadsTheOtherAtThisWidth) {
    CDataTypeInt32 i32(nullptr);
    i32.SetValue(-1);
    CDataTypeInt64 i64(nullptr);
    i64.SetValue(4294967295LL);
    // i32 reads i64 at 32 bits, so 4294967295 becomes -1 and matches. i64 reads i32 at 64 bits, so
    // -1 sign-extends to -1, not 4294967295, and the two differ.
    EXPECT_TRUE(i32.Equal(&i64));
    EXPECT_FALSE(i64.Equal(&i32));

    CDataTypeInt8 i8(nullptr);
    i8.SetValue(-1);
    CDataTypeUInt8 u8(nullptr);
    u8.SetValue(255);
    // At the same width both hold the bit pattern 0xFF, so equality holds in either direction.
    EXPECT_TRUE(i8.Equal(&u8));
    EXPECT_TRUE(u8.Equal(&i8));

    CDataTypeString text(nullptr);
    EXPECT_FALSE(i8.Equal(&text));
    EXPECT_FALSE(i8.Equal(nullptr));
}

TEST_F(IntegerTest, TextJsonAndHash) {
    CDataTypeInt8 i8(nullptr);
    i8.SetValue(-128);
    EXPECT_STREQ("-128", i8.ToString().c_str());
    EXPECT_STREQ("-128", i8.ToJson().c_str());
    CDataTypeUInt64 u64(nullptr);
    u64.SetValue(18446744073709551615ull);
    EXPECT_STREQ("18446744073709551615", u64.ToString().c_str());
    CDataTypeUInt8 u8(nullptr);
    u8.SetValue(255);
    EXPECT_STREQ("255", u8.ToString().c_str());
    CDataTypeLong l(nullptr);
    // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in an
    // int.
    l.SetValue(-2147483647 - 1);
    EXPECT_STREQ("-2147483648", l.ToJson().c_str());

    // One byte b: (basis ^ b) * prime.
    const uint64_t basis = 0xcbf29ce484222325ull, prime = 0x100000001b3ull;
    // A UInt8 of 255 hashes its single byte 0xFF.
    EXPECT_EQ((basis ^ 0xFFull) * prime, u8.Hash());
    i8.SetValue(-1);
    // An Int8 of -1 has the same single byte 0xFF, so the two hashes match.
    EXPECT_EQ(u8.Hash(), i8.Hash());
    // "long" hashes its four value bytes, least significant first.
    l.SetValue(1);
    uint64_t expected = basis;
    // The byte order here is least significant first, the reverse of the big-endian stream form
    // tested below.
    for (unsigned char b : {1, 0, 0, 0}) {
        expected = (expected ^ b) * prime;
    }
    EXPECT_EQ(expected, l.Hash());
}

TEST_F(IntegerTest, StreamFormIsBigEndianAtTheTypesWidth) {
    CDataTypeInt16 i16(nullptr);
    i16.SetValue(-2);
    // -2 in 16 bits is 0xFFFE, written most significant byte first.
    EXPECT_EQ(ByteVec({0xFF, 0xFE}), Streamed(&i16));
    CDataTypeLong l(nullptr);
    l.SetValue(-1);
    EXPECT_EQ(ByteVec({0xFF, 0xFF, 0xFF, 0xFF}), Streamed(&l));
    l.SetValue(1);
    EXPECT_EQ(ByteVec({0, 0, 0, 1}), Streamed(&l));
    CDataTypeInt8 i8(nullptr);
    i8.SetValue(-1);
    EXPECT_EQ(ByteVec({0xFF}), Streamed(&i8));
    CDataTypeUInt64 u64(nullptr);
    u64.SetValue(1);
    EXPECT_EQ(ByteVec({0, 0, 0, 0, 0, 0, 0, 1}), Streamed(&u64));
    EXPECT_EQ(8u, u64.GetStreamSize());
    EXPECT_EQ(8u, l.GetStreamSize());
    EXPECT_EQ(2u, i16.GetStreamSize());

    // Four big-endian bytes ending in 2 read back into the "long" as 2.
    const char wire[] = {0, 0, 0, 2};
    CAWMessageBlock block(sizeof(wire), wire, 0, sizeof(wire));
    CValueByteStream in(block);
    EXPECT_EQ(AW_OK, l.StreamFrom(in));
    EXPECT_EQ(2, l.GetValue());
}

TEST_F(IntegerTest, ShortStreamLeavesTheValueAndReportsFailure) {
    // Three bytes is one short of the four an Int32 needs.
    const char wire[] = {0x11, 0x22, 0x33};
    CAWMessageBlock block(sizeof(wire), wire, 0, sizeof(wire));
    CValueByteStream in(block);
    CDataTypeInt32 v(nullptr);
    v.SetValue(77);
    EXPECT_NE(AW_OK, v.StreamFrom(in));
    EXPECT_EQ(77, v.GetValue());
    EXPECT_FALSE(in.IsGood());

    // Once the stream has failed, later reads take nothing.
    CDataTypeInt8 b(nullptr);
    b.SetValue(5);
    // After the earlier failure, even a one-byte Int8 read fails, and the value stays at 5.
    EXPECT_NE(AW_OK, b.StreamFrom(in));
    EXPECT_EQ(5, b.GetValue());
}

TEST_F(IntegerTest, ByteFormChecksBoundsWithoutWrapping) {
    CDataTypeBytes* bytes = MakeBytes(8);
    CDataTypeInt32 v(nullptr);
    v.SetValue(0x01020304);
    // Offset 5 plus 4 bytes reaches 9, past the 8-byte buffer. Offset 8 leaves no room. The
    // offsets near UINT64_MAX would wrap past zero if added to the width, and they must still be
    // refused.
    EXPECT_EQ(AW_ERROR_FAILURE, v.StreamToByte(bytes, 5));
    EXPECT_EQ(AW_ERROR_FAILURE, v.StreamToByte(bytes, 8));
    EXPECT_EQ(AW_ERROR_FAILURE, v.StreamToByte(bytes, UINT64_MAX - 1));
    EXPECT_EQ(AW_ERROR_FAILURE, v.StreamToByte(bytes, UINT64_MAX));
    EXPECT_EQ(AW_ERROR_FAILURE, v.StreamFromByte(bytes, UINT64_MAX - 2));
    // None of the refused calls wrote anything, so all eight bytes are still zero.
    EXPECT_EQ(ByteVec(8, 0), ByteVec(bytes->GetBuffer(), bytes->GetBuffer() + 8));
    // Offset 4 plus 4 bytes ends exactly at 8, so it fits, and the bytes are written big-endian.
    EXPECT_EQ(AW_OK, v.StreamToByte(bytes, 4));
    EXPECT_EQ(ByteVec({0, 0, 0, 0, 1, 2, 3, 4}),
              ByteVec(bytes->GetBuffer(), bytes->GetBuffer() + 8));

    CDataTypeLong l(nullptr);
    l.SetValue(-1);
    // In byte form the "long" fills all eight bytes, so offset 1 would need a ninth.
    EXPECT_EQ(AW_OK, l.StreamToByte(bytes, 0));
    EXPECT_EQ(ByteVec(8, 0xFF), ByteVec(bytes->GetBuffer(), bytes->GetBuffer() + 8));
    EXPECT_EQ(AW_ERROR_FAILURE, l.StreamToByte(bytes, 1));
    // The bytes 0,0,0,1,0,0,0,2 read back as 2, because only the low 32 bits are kept, as with
    // SetInt64 above.
    const unsigned char two[] = {0, 0, 0, 1, 0, 0, 0, 2};
    memcpy(bytes->GetBuffer(), two, 8);
    EXPECT_EQ(AW_OK, l.StreamFromByte(bytes, 0));
    EXPECT_EQ(2, l.GetValue());

    CDataTypeBytes empty(nullptr);
    CDataTypeInt8 b(nullptr);
    // A bytes value that was never declared has no room even for one byte. A null target fails the
    // same way.
    EXPECT_EQ(AW_ERROR_FAILURE, b.StreamToByte(&empty, 0));
    EXPECT_EQ(AW_ERROR_FAILURE, b.StreamFromByte(&empty, 0));
    EXPECT_EQ(AW_ERROR_FAILURE, b.StreamFromByte(nullptr, 0));
    bytes->Destroy();
}

TEST_F(IntegerTest, CloneCopiesValueAndAttributesThroughTheRegistry) {
    // Created through Create, unlike the stack value at the end of this test, which returns no
    // clone.
    CDataTypeUInt16* v = Create<CDataTypeUInt16>(VALUE_TYPE_UINT16);
    ASSERT_EQ(AW_OK, v->Evaluate(nullptr, "port", "", "", "", ""));
    v->SetValue(8080);
    CValueObject* clone = v->Clone();
    ASSERT_NE(nullptr, clone);
    // The clone receives its own object id while carrying the same value and name.
    EXPECT_NE(v->GetObjectId(), clone->GetObjectId());
    EXPECT_EQ(8080, static_cast<CDataTypeUInt16*>(clone)->GetValue());
    EXPECT_STREQ("port", static_cast<CDataTypeBase*>(clone)->GetName().c_str());
    // Reset empties the number and the access mark; the attributes stay.
    v->SetAccessMark(CValueObject::ACCESS_PUBLIC);
    // Reset clears the number and the access mark but keeps the name set by Evaluate.
    v->Reset();
    EXPECT_EQ(0, v->GetValue());
    EXPECT_EQ(CValueObject::ACCESS_NONE, v->GetAccessMark());
    EXPECT_STREQ("port", v->GetName().c_str());
    // Both objects came from Create or Clone, so each is released with Destroy.
    clone->Destroy();
    v->Destroy();
    CDataTypeInt8 loose(nullptr);
    EXPECT_EQ(nullptr, loose.Clone());
}

}  // namespace
