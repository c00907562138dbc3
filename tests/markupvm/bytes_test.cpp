// The buffer of bytes values, which the other values' byte forms write into.
#include "MarkupvmTestHarness.h"

#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"

#include <string>

#include "nimbbase/AWMessageBlock.h"

namespace {

// The harness's Create, Expose, Number, Text and Fails are all this fixture needs.
class BytesTest : public MarkupvmTest {};

// The last Evaluate argument is the declared size. Text that is not a number, zero, a negative
// number or empty text is refused and leaves no buffer; "4" gives four bytes, all zero.
TEST_F(BytesTest, DeclarationMakesAZeroedBufferOfTheDeclaredSize) {
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    for (const char* bad : {"abc", "0", "-4", ""}) {
        EXPECT_EQ(AW_ERROR_FAILURE, bytes->Evaluate(nullptr, "b", "", "", "", bad)) << bad;
        EXPECT_EQ(nullptr, bytes->GetBuffer());
        EXPECT_EQ(0u, bytes->GetBufferSize());
    }
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "4"));
    EXPECT_EQ(4, bytes->GetSize());
    ASSERT_EQ(4u, bytes->GetBufferSize());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(0, bytes->GetBuffer()[i]);
    }
    bytes->Destroy();
}

// Indexes run from 0 to the size in use minus one, so index 4 of four bytes, -1 and INT64_MAX all
// fail.
TEST_F(BytesTest, PositionsAndSetBytesStayInsideTheBuffer) {
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "4"));
    uint8_t out = 0;
    EXPECT_EQ(AW_OK, bytes->SetIndexOf(0, 65));
    EXPECT_EQ(AW_OK, bytes->GetIndexOf(0, out));
    EXPECT_EQ(65, out);
    EXPECT_EQ(AW_ERROR_FAILURE, bytes->SetIndexOf(4, 1));
    EXPECT_EQ(AW_ERROR_FAILURE, bytes->GetIndexOf(-1, out));
    EXPECT_EQ(AW_ERROR_FAILURE, bytes->GetIndexOf(INT64_MAX, out));

    const unsigned char five[] = {1, 2, 3, 4, 5};
    // Five bytes do not fit in four, so the call fails and the buffer keeps its size of 4.
    EXPECT_EQ(AW_ERROR_FAILURE, bytes->SetBytes(five, 5));
    EXPECT_EQ(4u, bytes->GetBufferSize());
    // Setting 2 bytes makes the size in use 2 while the declared size stays 4, so index 3 is then
    // out of range.
    EXPECT_EQ(AW_OK, bytes->SetBytes(five, 2));
    EXPECT_EQ(2u, bytes->GetBufferSize());
    EXPECT_EQ(4, bytes->GetSize());
    EXPECT_EQ(AW_ERROR_FAILURE, bytes->GetIndexOf(3, out));
    // Encodings see only the bytes in use.
    CDataTypeInt32 number(nullptr);
    // A 32-bit number needs four bytes, and only two are in use, so writing it fails.
    EXPECT_EQ(AW_ERROR_FAILURE, number.StreamToByte(bytes, 0));
    // After Clear, index 1 reads back as 0.
    bytes->Clear();
    EXPECT_EQ(AW_OK, bytes->GetIndexOf(1, out));
    EXPECT_EQ(0, out);
    // Reset drops the buffer, the size and the name.
    bytes->Reset();
    EXPECT_EQ(nullptr, bytes->GetBuffer());
    EXPECT_TRUE(bytes->GetSize() == 0 && bytes->GetName().empty());
    bytes->Destroy();
}

// Sizes refused here include zero, negative values, values that do not fit in 32 bits, values one
// past MAX_SIZE, a blank and text with a leading letter; each refusal leaves no buffer.
TEST_F(BytesTest, DeclaredSizesOutsideOneToTheLimitAreRefused) {
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    std::string overLimit = std::to_string(static_cast<int64_t>(CDataTypeBytes::MAX_SIZE) + 1);
    for (const char* bad : {"0", "-1", "-2147483648", "2147483648", "99999999999999999999",
                            overLimit.c_str(), " ", "x9"}) {
        EXPECT_EQ(AW_ERROR_FAILURE, bytes->Evaluate(nullptr, "b", "", "", "", bad)) << bad;
        EXPECT_EQ(nullptr, bytes->GetBuffer()) << bad;
    }
    EXPECT_EQ(0, bytes->GetSize()) << "a size beyond 32 bits reads as 0";
    // After all those refusals, a valid size still works.
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "3"));
    EXPECT_EQ(3u, bytes->GetBufferSize());
    bytes->Destroy();
}

// The clone keeps the type and the name but gets its own buffer. A write to the clone leaves the
// source unchanged, and the clone stays readable after the source is destroyed.
TEST_F(BytesTest, CloneOwnsACopyOfTheBytes) {
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "4"));
    bytes->SetIndexOf(1, 0x42);
    CValueObject* made = bytes->Clone();
    ASSERT_NE(nullptr, made);
    CDataTypeBytes* clone = static_cast<CDataTypeBytes*>(made);
    EXPECT_EQ(VALUE_TYPE_BYTES, clone->GetTypeId());
    EXPECT_EQ("b", std::string(clone->GetName().c_str()));
    ASSERT_EQ(4u, clone->GetBufferSize());
    EXPECT_NE(bytes->GetBuffer(), clone->GetBuffer());
    uint8_t out = 0;
    EXPECT_EQ(AW_OK, clone->GetIndexOf(1, out));
    EXPECT_EQ(0x42, out);
    clone->SetIndexOf(1, 7);
    EXPECT_EQ(AW_OK, bytes->GetIndexOf(1, out));
    EXPECT_EQ(0x42, out);
    bytes->Destroy();
    EXPECT_EQ(AW_OK, clone->GetIndexOf(1, out)) << "the clone outlives its source";
    clone->Destroy();
}

TEST_F(BytesTest, AssignmentCopiesAndStreamFormsUseTheSizeInUse) {
    CDataTypeBytes* four = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    CDataTypeBytes* other = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    CDataTypeBytes* eight = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, four->Evaluate(nullptr, "a", "", "", "", "4"));
    ASSERT_EQ(AW_OK, other->Evaluate(nullptr, "b", "", "", "", "4"));
    ASSERT_EQ(AW_OK, eight->Evaluate(nullptr, "c", "", "", "", "8"));
    const unsigned char data[] = {9, 8, 7, 6};
    other->SetBytes(data, 4);
    // Assignment needs equal sizes, so eight bytes cannot go into four.
    EXPECT_EQ(AW_ERROR_FAILURE, four->Assign(eight));
    // Equal sizes copy the bytes, and ToString then yields those raw bytes.
    EXPECT_EQ(AW_OK, four->Assign(other));
    EXPECT_EQ(std::string("\x09\x08\x07\x06"), std::string(four->ToString().c_str()));
    CDataTypeString s(nullptr);
    // A string is refused, while a null value is accepted.
    EXPECT_EQ(AW_ERROR_FAILURE, four->Assign(&s));
    CDataTypeNull null(nullptr);
    EXPECT_EQ(AW_OK, four->Assign(&null));

    // Copies between buffers stay inside both.
    EXPECT_EQ(AW_OK, four->CopyToBytes(eight, 4));
    // The second argument is an offset into the other buffer. Four bytes at offset 4 fill bytes 4
    // to 7 of the eight-byte buffer, while offset 5 would need byte 8; even UINT64_MAX is refused.
    EXPECT_EQ(AW_ERROR_FAILURE, four->CopyToBytes(eight, 5));
    EXPECT_EQ(AW_ERROR_FAILURE, four->CopyToBytes(eight, UINT64_MAX));
    uint8_t out = 0;
    // Byte 7 of eight is 6, the last of 9, 8, 7 and 6 copied at offset 4.
    EXPECT_EQ(AW_OK, eight->GetIndexOf(7, out));
    EXPECT_EQ(6, out);
    other->Zero();
    // Reading four bytes back from offset 4 puts 9 at index 0 of other.
    EXPECT_EQ(AW_OK, other->CopyFromBytes(eight, 4));
    EXPECT_EQ(AW_OK, other->GetIndexOf(0, out));
    EXPECT_EQ(9, out);

    // Two bytes in use: the stream form is two bytes.
    four->SetBytes(data, 2);
    // With two bytes in use, the stream form is two bytes long.
    EXPECT_EQ(2u, four->GetStreamSize());
    CAWMessageBlock block(16);
    CValueByteStream stream(block);
    EXPECT_EQ(AW_OK, four->StreamTo(stream));
    EXPECT_EQ(2u, block.GetChainedLength());
    CValueByteStream in(block);
    // other wants all four of its bytes from the stream but finds two, so it fails and keeps the 9
    // it held before.
    EXPECT_NE(AW_OK, other->StreamFrom(in)) << "four bytes wanted, two there";
    EXPECT_EQ(AW_OK, other->GetIndexOf(0, out));
    EXPECT_EQ(9, out) << "a short stream changes nothing";
    four->Destroy();
    other->Destroy();
    eight->Destroy();
}

// The script methods size, toString, setIndexOf, getIndexOf, clear and getPointer are used on the
// exposed "b".
TEST_F(BytesTest, Natives) {
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "4"));
    Expose("b", bytes);
    EXPECT_EQ(4, Number("b.size()"));
    EXPECT_EQ("", Text("b.toString()"));
    EXPECT_EQ("object", Text("typeof b.setIndexOf(0, 65)"));
    EXPECT_EQ("A", Text("b.toString()"));
    EXPECT_EQ(65, Number("b.getIndexOf(0)"));
    // Setting -1 stores its low 8 bits, which read back as 255.
    EXPECT_EQ(255, Number("b.setIndexOf(1, -1); b.getIndexOf(1)")) << "the byte's low 8 bits";
    // Each call fails when the index is out of range, an argument is missing, or an argument is
    // text where a number is needed.
    for (const char* bad :
         {"b.getIndexOf(4)", "b.getIndexOf(-1)", "b.getIndexOf()", "b.getIndexOf('x')",
          "b.setIndexOf(4, 1)", "b.setIndexOf(0)", "b.setIndexOf(0, 'x')"}) {
        EXPECT_TRUE(Fails(bad)) << bad;
    }
    // clear returns undefined and sets every byte to 0.
    EXPECT_EQ("undefined", Text("b.clear()"));
    EXPECT_EQ(0, Number("b.getIndexOf(0)"));
    EXPECT_EQ("object", Text("typeof b.getPointer()"));
    bytes->Destroy();
    // Once the value is destroyed, script calls on "b" fail.
    EXPECT_TRUE(Fails("b.size()"));
}

}  // namespace
