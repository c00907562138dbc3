// The buffer of bytes values, which the other values' byte forms write into.
#include "MarkupvmTestHarness.h"

#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"

namespace {

class BytesTest : public MarkupvmTest {};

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
    EXPECT_EQ(AW_ERROR_FAILURE, bytes->SetBytes(five, 5));
    EXPECT_EQ(4u, bytes->GetBufferSize());
    EXPECT_EQ(AW_OK, bytes->SetBytes(five, 2));
    EXPECT_EQ(2u, bytes->GetBufferSize());
    EXPECT_EQ(4, bytes->GetSize());
    EXPECT_EQ(AW_ERROR_FAILURE, bytes->GetIndexOf(3, out));
    // Encodings see only the bytes in use.
    CDataTypeInt32 number(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, number.StreamToByte(bytes, 0));
    bytes->Clear();
    EXPECT_EQ(AW_OK, bytes->GetIndexOf(1, out));
    EXPECT_EQ(0, out);
    bytes->Reset();
    EXPECT_EQ(nullptr, bytes->GetBuffer());
    EXPECT_TRUE(bytes->GetSize() == 0 && bytes->GetName().empty());
    bytes->Destroy();
}

}  // namespace
