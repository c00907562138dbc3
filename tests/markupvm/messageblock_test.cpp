// Message-block values: encoding other values into them, moving bytes across
// chains of several blocks, copies that share no writable data, and the
// script natives.
#include "MarkupvmTestHarness.h"

#include <string>

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"

namespace {

// Fixture for message-block values, with helpers to build values holding blocks and to read back
// their bytes.
class MessageBlockTest : public MarkupvmTest {
protected:
    // A value holding a copy of one block of size bytes with text written.
    CDataTypeMessageBlock* Holding(size_t size, const std::string& text) {
        CDataTypeMessageBlock* value = Create<CDataTypeMessageBlock>(VALUE_TYPE_MESSAGEBLOCK);
        // The block is local and gone once Holding returns, so the value must not depend on it
        // afterwards.
        CAWMessageBlock block(size);
        block.Write(text.data(), text.size());
        EXPECT_EQ(AW_OK, value->Append(&block));
        return value;
    }
    // A value holding blocks of the given sizes, all empty.
    CDataTypeMessageBlock* Chain(std::initializer_list<size_t> sizes) {
        // The free space is the sum of the sizes; for example, {3, 3, 2} gives 8 writable bytes.
        CDataTypeMessageBlock* value = Create<CDataTypeMessageBlock>(VALUE_TYPE_MESSAGEBLOCK);
        for (size_t size : sizes) {
            CAWMessageBlock block(size);
            EXPECT_EQ(AW_OK, value->Append(&block));
        }
        return value;
    }
    static std::string Bytes(CDataTypeMessageBlock* value) {
        // A value without a chain reads as the empty string.
        if (value->GetMessageBlock() == nullptr) {
            return std::string();
        }
        // Built from data and size, so NUL bytes in the chain survive.
        CAWString flat = value->GetMessageBlock()->FlattenChained();
        return std::string(flat.data(), flat.size());
    }
};

TEST_F(MessageBlockTest, ValuesEncodedOneAfterAnotherDecodeInOrder) {
    CDataTypeMessageBlock* mb = Holding(8, "");
    CDataTypeString text(nullptr);
    text.SetValue("abc");
    CDataTypeBoolean flag(nullptr);
    flag.SetValue(1);
    // The text takes a four-byte count plus three characters and the boolean one byte, filling the
    // 8-byte block exactly.
    EXPECT_EQ(AW_OK, mb->EncodeValue(&text));
    EXPECT_EQ(AW_OK, mb->EncodeValue(&flag));
    EXPECT_EQ(std::string("\x00\x00\x00\x03"
                          "abc\x01",
                          8),
              Bytes(mb));
    // The stream size counts the eight unread bytes before anything is decoded.
    EXPECT_EQ(8u, mb->GetStreamSize());

    CDataTypeString textBack(nullptr);
    CDataTypeBoolean flagBack(nullptr);
    // Decoding consumes in the order the values were encoded.
    EXPECT_EQ(AW_OK, mb->DecodeValue(&textBack));
    EXPECT_EQ(AW_OK, mb->DecodeValue(&flagBack));
    EXPECT_EQ("abc", std::string(textBack.GetValue()));
    EXPECT_TRUE(flagBack.IsTrue());
    EXPECT_EQ(AW_ERROR_FAILURE, mb->DecodeValue(&flagBack)) << "nothing left to read";
    mb->Destroy();
}

TEST_F(MessageBlockTest, EncodeAndDecodeReportTheirStreamsFailure) {
    CDataTypeMessageBlock* mb = Holding(3, "");
    CDataTypeString text(nullptr);
    text.SetValue("too long");
    // "too long" needs 4 + 8 = 12 bytes, but the block has 3.
    EXPECT_EQ(AW_ERROR_FAILURE, mb->EncodeValue(&text));
    CDataTypeDouble d(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, mb->DecodeValue(&d));
    // A value with no chain fails both to encode and to decode.
    CDataTypeMessageBlock* none = Create<CDataTypeMessageBlock>(VALUE_TYPE_MESSAGEBLOCK);
    EXPECT_EQ(AW_ERROR_FAILURE, none->EncodeValue(&text));
    EXPECT_EQ(AW_ERROR_FAILURE, none->DecodeValue(&d));
    mb->Destroy();
    none->Destroy();
}

TEST_F(MessageBlockTest, CopiesShareNoWritableData) {
    // The caller's block keeps its free space; what it writes later must not
    // appear in the value, and the value's writes must not reach the caller.
    CAWMessageBlock caller(8);
    caller.Write("ab", 2);
    CDataTypeMessageBlock* a = Create<CDataTypeMessageBlock>(VALUE_TYPE_MESSAGEBLOCK);
    ASSERT_EQ(AW_OK, a->Append(&caller));
    // After the Append, the caller writes into its own free space; the value must not see these
    // bytes.
    caller.Write("XY", 2);
    size_t count = 0;
    EXPECT_EQ(AW_OK, a->WriteData("cd", 2, count));
    EXPECT_EQ("abcd", Bytes(a));
    EXPECT_EQ("abXY", std::string(caller.GetTopLevelReadPtr(), caller.GetTopLevelLength()));

    // Clone and Assign each produce a separate chain, so each later write lands only in the value
    // that made it.
    CValueObject* clone = a->Clone();
    ASSERT_NE(nullptr, clone);
    CDataTypeMessageBlock* b = static_cast<CDataTypeMessageBlock*>(clone);
    CDataTypeMessageBlock* c = Create<CDataTypeMessageBlock>(VALUE_TYPE_MESSAGEBLOCK);
    ASSERT_EQ(AW_OK, c->Assign(a));
    EXPECT_EQ(AW_OK, b->WriteData("11", 2, count));
    EXPECT_EQ(AW_OK, c->WriteData("22", 2, count));
    EXPECT_EQ(AW_OK, a->WriteData("33", 2, count));
    EXPECT_EQ("abcd11", Bytes(b));
    EXPECT_EQ("abcd22", Bytes(c));
    EXPECT_EQ("abcd33", Bytes(a));

    // Assigning a value without a chain leaves the target's chain.
    CDataTypeMessageBlock* none = Create<CDataTypeMessageBlock>(VALUE_TYPE_MESSAGEBLOCK);
    // Assigning from a value with no chain returns AW_OK and keeps a's bytes.
    EXPECT_EQ(AW_OK, a->Assign(none));
    EXPECT_EQ("abcd33", Bytes(a));
    CDataTypeString s(nullptr);
    // Assigning from a value that is not a message block fails.
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(&s));
    // clone is the same object as b, so this loop destroys b too.
    for (CValueObject* v : {static_cast<CValueObject*>(a), clone, static_cast<CValueObject*>(c),
                            static_cast<CValueObject*>(none)}) {
        v->Destroy();
    }
}

TEST_F(MessageBlockTest, FillsAndReadsAcrossSeveralBlocksLoseNoBytes) {
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "10"));
    const unsigned char source[] = "0123456789";
    ASSERT_EQ(AW_OK, bytes->SetBytes(source, 10));

    // Three blocks of 3, 3 and 2 bytes take 8 bytes from offset 2.
    CDataTypeMessageBlock* chain = Chain({3, 3, 2});
    EXPECT_EQ(8u, chain->GetWritableSpace());
    EXPECT_EQ(AW_ERROR_FAILURE, chain->FillFromBytes(bytes, 3)) << "3 + 8 passes the end";
    // Offset 2 takes the eight bytes "23456789" and fills all three blocks.
    ASSERT_EQ(AW_OK, chain->FillFromBytes(bytes, 2));
    EXPECT_EQ("23456789", Bytes(chain));
    EXPECT_EQ(0u, chain->GetWritableSpace());

    // Copying out does not consume.
    CDataTypeBytes* out = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, out->Evaluate(nullptr, "o", "", "", "", "9"));
    // out has 9 bytes. Offset 2 plus 8 is 10 and passes the end, while offset 1 fits exactly.
    EXPECT_EQ(AW_ERROR_FAILURE, chain->CopyToBytes(out, 2));
    ASSERT_EQ(AW_OK, chain->CopyToBytes(out, 1));
    // Byte 0 of out was never written and is expected to be 0.
    EXPECT_EQ(std::string("\0"
                          "23456789",
                          9),
              std::string(out->ToString().c_str(), 9));
    EXPECT_EQ(8u, chain->GetStreamSize());

    // Moving into a target of two blocks with 5 free bytes takes 5.
    CDataTypeMessageBlock* target = Chain({2, 3});
    // The target has 5 free bytes, so 5 move and the chain keeps the remaining 3.
    ASSERT_EQ(AW_OK, chain->ReadTo(target));
    EXPECT_EQ("23456", Bytes(target));
    EXPECT_EQ("789", Bytes(chain));

    // A stream read fills every block of the free space.
    CDataTypeMessageBlock* fromStream = Chain({1, 4});
    // {1, 4} offers 5 free bytes and takes "ABCDE", leaving "FGH" in the wire.
    CAWMessageBlock wire(8, "ABCDEFGH", 0, 8);
    CValueByteStream in(wire);
    ASSERT_EQ(AW_OK, fromStream->StreamFrom(in));
    EXPECT_EQ("ABCDE", Bytes(fromStream));
    // Too few bytes left: the value stays as it was.
    CDataTypeMessageBlock* shortRead = Chain({6});
    // Six bytes are needed but only "FGH" is left.
    EXPECT_EQ(AW_ERROR_FAILURE, shortRead->StreamFrom(in));
    EXPECT_EQ("", Bytes(shortRead));

    for (CValueObject* v :
         {static_cast<CValueObject*>(bytes), static_cast<CValueObject*>(chain),
          static_cast<CValueObject*>(out), static_cast<CValueObject*>(target),
          static_cast<CValueObject*>(fromStream), static_cast<CValueObject*>(shortRead)}) {
        v->Destroy();
    }
}

TEST_F(MessageBlockTest, ReadWriteAndMoveBetweenValues) {
    CDataTypeMessageBlock* mb = Holding(3, "xyz");
    char buffer[8];
    size_t count = 0;
    // Asking for 5 of 3 bytes gives AW_ERROR_PARTIAL_DATA and a count of 3.
    EXPECT_EQ(AW_ERROR_PARTIAL_DATA, mb->ReadData(buffer, 5, count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(nullptr, mb->GetMessageBlock()) << "the emptied block is released";
    // With no chain left, both reading and writing fail.
    EXPECT_EQ(AW_ERROR_FAILURE, mb->ReadData(buffer, 1, count));
    EXPECT_EQ(AW_ERROR_FAILURE, mb->WriteData("a", 1, count));

    CDataTypeMessageBlock* dst = Holding(4, "");
    CDataTypeMessageBlock* src = Holding(10, "0123456789");
    // Writing from itself is refused.
    EXPECT_EQ(AW_ERROR_FAILURE, dst->WriteFrom(dst));
    EXPECT_EQ(AW_ERROR_FAILURE, dst->WriteFrom(mb)) << "a source without a chain";
    // dst has 4 free bytes, so it takes "0123".
    ASSERT_EQ(AW_OK, dst->WriteFrom(src));
    EXPECT_EQ("0123", Bytes(dst));
    EXPECT_EQ("456789", Bytes(src)) << "only what was written is consumed";

    // A stream with room for 4 of 6 bytes writes them and consumes nothing.
    CAWMessageBlock small(4);
    CValueByteStream out(small);
    // StreamTo returns AW_OK even though the stream ends up not good.
    EXPECT_EQ(AW_OK, src->StreamTo(out));
    EXPECT_FALSE(out.IsGood());
    EXPECT_EQ("456789", Bytes(src));
    CAWMessageBlock room(16);
    CValueByteStream all(room);
    // With room for all six bytes, StreamTo writes them and empties src.
    EXPECT_EQ(AW_OK, src->StreamTo(all));
    EXPECT_EQ("456789", std::string(room.GetTopLevelReadPtr(), room.GetTopLevelLength()));
    EXPECT_EQ(0u, src->GetStreamSize()) << "encoding moves the bytes";

    mb->Destroy();
    dst->Destroy();
    src->Destroy();
}

TEST_F(MessageBlockTest, Natives) {
    CDataTypeMessageBlock* mb = Holding(8, "hey");
    CDataTypeMessageBlock* twin = Holding(8, "hey");
    CDataTypeMessageBlock* none = Create<CDataTypeMessageBlock>(VALUE_TYPE_MESSAGEBLOCK);
    Expose("mb", mb);
    Expose("twin", twin);
    Expose("none", none);
    EXPECT_EQ(3, Number("mb.getChainedLength()"));
    // The 8-byte block with 3 bytes written reports 5, its free part.
    EXPECT_EQ(5, Number("mb.getChainedCapacity()"));
    EXPECT_EQ("hey", Text("mb.toString()"));
    EXPECT_EQ(0, Number("none.getChainedLength()"));
    EXPECT_EQ("", Text("none.toString()"));
    EXPECT_FALSE(Boolean("mb.equal(twin)")) << "message blocks are never equal";
    EXPECT_TRUE(Fails("mb.equal()"));
    // Appending to itself doubles the text.
    EXPECT_EQ("undefined", Text("mb.append(mb)"));
    EXPECT_EQ("heyhey", Text("mb.toString()"));
    EXPECT_TRUE(Fails("mb.append(5)"));
    // The result of getPointer is not a message block and is refused.
    EXPECT_TRUE(Fails("mb.append(twin.getPointer())")) << "not a message block";
    // Without an argument, append returns undefined rather than failing.
    EXPECT_EQ("undefined", Text("mb.append()"));
    // A value with no chain takes twin's bytes.
    EXPECT_EQ("undefined", Text("none.append(twin)"));
    EXPECT_EQ("hey", Text("none.toString()"));
    EXPECT_EQ("undefined", Text("mb.rewindChained()"));
    // After rewindChained, the readable length is 0.
    EXPECT_EQ(0, Number("mb.getChainedLength()"));
    EXPECT_EQ("undefined", Text("mb.reclaimGarbage()"));
    EXPECT_EQ("undefined", Text("twin.destroyChained()"));
    // destroyChained releases twin's chain.
    EXPECT_EQ(nullptr, twin->GetMessageBlock());
    EXPECT_EQ("object", Text("typeof mb.getPointer()"));
    mb->Destroy();
    twin->Destroy();
    none->Destroy();
}

}  // namespace
