// Random and truncated bytes fed to the stream and byte readers of doubles,
// booleans, variables, bytes values and message blocks: a reader takes a whole
// encoding or fails and leaves the value as it was; nothing reads outside the
// given bytes (ASan).
#include "MarkupvmTestHarness.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeVariable.h"

namespace {

// These are the five types whose stream readers are fed bad input; object, pair and params are
// only checked for reporting not implemented.
const int kReadableTypes[] = {VALUE_TYPE_DOUBLE, VALUE_TYPE_BOOLEAN, VALUE_TYPE_VARIABLE,
                              VALUE_TYPE_BYTES, VALUE_TYPE_MESSAGEBLOCK};

class MalformedInput2Test : public MarkupvmTest {
protected:
    // A value of the type that can read (bytes values and message blocks need
    // room to read into).
    CDataTypeBase* Make(int id) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        // The size string 5 must give a buffer no larger than the five marker bytes that Mark
        // copies into it.
        if (id == VALUE_TYPE_BYTES) {
            EXPECT_EQ(AW_OK, value->Evaluate(nullptr, "b", "", "", "", "5"));
        } else if (id == VALUE_TYPE_MESSAGEBLOCK) {
            // The first block holds one byte and the second is empty, so the message block has
            // both data and spare room. Content records these as the flattened bytes and the
            // writable space.
            CAWMessageBlock a(3), b(4);
            a.Write("m", 1);
            auto* mb = static_cast<CDataTypeMessageBlock*>(value);
            EXPECT_EQ(AW_OK, mb->Append(&a));
            EXPECT_EQ(AW_OK, mb->Append(&b));
        }
        Mark(value);
        return value;
    }
    // A recognisable content of the value's kind.
    static void Mark(CDataTypeBase* value) {
        switch (value->GetTypeId()) {
            case VALUE_TYPE_DOUBLE:
                static_cast<CDataTypeDouble*>(value)->SetValue(-123.5);
                break;
            case VALUE_TYPE_BOOLEAN:
                static_cast<CDataTypeBoolean*>(value)->SetValue(1);
                break;
            case VALUE_TYPE_VARIABLE:
                static_cast<CDataTypeVariable*>(value)->SetString("marker");
                break;
            case VALUE_TYPE_BYTES: {
                const unsigned char mark[] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
                auto* bytes = static_cast<CDataTypeBytes*>(value);
                memcpy(bytes->GetBuffer(), mark, bytes->GetBufferSize());
                break;
            }
            default:
                break;
        }
    }
    // The value's content as text, to compare before and after.
    static std::string Content(CDataTypeBase* value) {
        switch (value->GetTypeId()) {
            case VALUE_TYPE_DOUBLE:
                return std::to_string(static_cast<CDataTypeDouble*>(value)->GetValue());
            case VALUE_TYPE_VARIABLE: {
                auto* v = static_cast<CDataTypeVariable*>(value);
                return std::to_string(v->GetKind()) + ":" + v->GetString().c_str();
            }
            case VALUE_TYPE_MESSAGEBLOCK: {
                auto* mb = static_cast<CDataTypeMessageBlock*>(value);
                CAWString flat = mb->GetMessageBlock() != nullptr
                                     ? mb->GetMessageBlock()->FlattenChained()
                                     : CAWString();
                return std::string(flat.data(), flat.size()) + "/" +
                       std::to_string(mb->GetWritableSpace());
            }
            default: {
                CAWString text = value->ToString();
                return std::string(text.data(), text.size());
            }
        }
    }

    // The fixed seed makes every run of the tests feed the same bytes.
    std::mt19937 m_random{20261218};
};

// Up to 16 reads are taken from each random buffer. A failed read must leave Content unchanged and
// ends the loop, and a successful read must never make the remaining length grow. The loop also
// stops once the stream is empty or a read consumed nothing, and the value is marked again between
// reads so the next failure is compared with known content.
TEST_F(MalformedInput2Test, RandomStreamsNeverHalfChangeAValue) {
    for (int id : kReadableTypes) {
        for (int round = 0; round < 300; ++round) {
            CDataTypeBase* value = Make(id);
            std::vector<char> bytes(m_random() % 24);
            for (char& b : bytes) {
                b = static_cast<char>(m_random());
            }
            // Variables: mostly valid kinds, so that payloads get read.
            if (id == VALUE_TYPE_VARIABLE && bytes.size() >= 2 && round % 2 == 0) {
                bytes[0] = 0;
                bytes[1] = static_cast<char>(m_random() % 7);
            }
            CAWMessageBlock block(bytes.size() + 1, bytes.data(), 0, bytes.size());
            CValueByteStream stream(block);
            for (int read = 0; read < 16; ++read) {
                std::string before = Content(value);
                size_t left = block.GetChainedLength();
                int rv = value->StreamFrom(stream);
                if (rv != AW_OK) {
                    EXPECT_EQ(before, Content(value)) << "type " << id << " round " << round;
                    break;
                }
                ASSERT_LE(block.GetChainedLength(), left);
                if (left == 0 || block.GetChainedLength() == left) {
                    break;
                }
                Mark(value);
            }
            value->Destroy();
        }
    }
}

// Each type writes its own encoding into a 64-byte block. Then every shorter prefix, from 0 bytes
// up to size minus 1, must be rejected without changing a freshly made target.
TEST_F(MalformedInput2Test, EveryTruncationOfAnEncodingFails) {
    for (int id : kReadableTypes) {
        CDataTypeBase* value = Make(id);
        // The message block gets five more bytes written, so its encoding has a payload to cut
        // short.
        if (id == VALUE_TYPE_MESSAGEBLOCK) {
            size_t count = 0;
            static_cast<CDataTypeMessageBlock*>(value)->WriteData("abcde", 5, count);
        }
        CAWMessageBlock whole(64);
        CValueByteStream out(whole);
        ASSERT_EQ(AW_OK, value->StreamTo(out)) << id;
        ASSERT_TRUE(out.IsGood());
        size_t size = whole.GetTopLevelLength();
        ASSERT_GT(size, 0u) << id;
        for (size_t cut = 0; cut < size; ++cut) {
            CAWMessageBlock block(size, whole.GetTopLevelReadPtr(), 0, cut);
            CValueByteStream in(block);
            CDataTypeBase* target = Make(id);
            std::string before = Content(target);
            EXPECT_NE(AW_OK, target->StreamFrom(in)) << id << " cut " << cut;
            EXPECT_EQ(before, Content(target)) << id << " cut " << cut;
            target->Destroy();
        }
        value->Destroy();
    }
}

TEST_F(MalformedInput2Test, RandomBuffersAndOffsetsForTheByteReaders) {
    // The offsets are 0 through size plus 1, along with three values near the top of uint64_t
    // where adding a read width would overflow. A failed read must return AW_ERROR_FAILURE and
    // leave the value unchanged, and a write at that offset must fail too; a successful read needs
    // an offset below size.
    const uint64_t far[] = {UINT64_MAX, UINT64_MAX - 7, 1ull << 63};
    for (int id : {VALUE_TYPE_DOUBLE, VALUE_TYPE_BOOLEAN}) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        for (int round = 0; round < 100; ++round) {
            int size = 1 + static_cast<int>(m_random() % 16);
            CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
            ASSERT_EQ(AW_OK,
                      bytes->Evaluate(nullptr, "b", "", "", "", std::to_string(size).c_str()));
            for (int i = 0; i < size; ++i) {
                bytes->GetBuffer()[i] = static_cast<unsigned char>(m_random());
            }
            std::vector<uint64_t> offsets(far, far + 3);
            for (int o = 0; o <= size + 1; ++o) {
                offsets.push_back(static_cast<uint64_t>(o));
            }
            for (uint64_t offset : offsets) {
                Mark(value);
                std::string before = Content(value);
                int rv = value->StreamFromByte(bytes, offset);
                if (rv != AW_OK) {
                    EXPECT_EQ(AW_ERROR_FAILURE, rv);
                    EXPECT_EQ(before, Content(value)) << id << " offset " << offset;
                    EXPECT_EQ(AW_ERROR_FAILURE, value->StreamToByte(bytes, offset));
                } else {
                    EXPECT_LT(offset, static_cast<uint64_t>(size));
                    EXPECT_EQ(AW_OK, value->StreamToByte(bytes, offset));
                }
            }
            bytes->Destroy();
        }
        value->Destroy();
    }
}

// Object, pair and params have no encoding of either form and report a zero stream size and a zero
// hash. Variables, bytes and message blocks have stream readers but no byte-offset form. At the
// end the block still holds all 4 bytes, so none of the rejected calls consumed input.
TEST_F(MalformedInput2Test, TypesWithoutAnEncodingSayNotImplemented) {
    const char wire[] = {1, 2, 3, 4};
    CAWMessageBlock block(sizeof(wire), wire, 0, sizeof(wire));
    CValueByteStream stream(block);
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "4"));
    for (int id : {VALUE_TYPE_OBJECT, VALUE_TYPE_PAIR, VALUE_TYPE_PARAMS}) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamFrom(stream)) << id;
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamTo(stream)) << id;
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamFromByte(bytes, 0)) << id;
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamToByte(bytes, 0)) << id;
        EXPECT_EQ(0u, value->GetStreamSize());
        EXPECT_EQ(0u, value->Hash());
        value->Destroy();
    }
    for (int id : {VALUE_TYPE_VARIABLE, VALUE_TYPE_BYTES, VALUE_TYPE_MESSAGEBLOCK}) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamFromByte(bytes, 0)) << id;
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamToByte(bytes, 0)) << id;
        value->Destroy();
    }
    EXPECT_EQ(4u, block.GetChainedLength());
    bytes->Destroy();
}

}  // namespace
