// Random and truncated bytes fed to every value type's stream and byte
// readers: a reader either takes a whole encoding or reports failure and
// leaves the value as it was; nothing reads outside the given bytes (ASan).
#include "MarkupvmTestHarness.h"

#include <random>
#include <vector>

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"

namespace {

// The type ids that have a stream form: nine integer kinds and string. Every test loop below runs
// over all ten.
const int kReadableTypes[] = {
    VALUE_TYPE_INT8,   VALUE_TYPE_INT16,  VALUE_TYPE_INT32,  VALUE_TYPE_INT64, VALUE_TYPE_UINT8,
    VALUE_TYPE_UINT16, VALUE_TYPE_UINT32, VALUE_TYPE_UINT64, VALUE_TYPE_LONG,  VALUE_TYPE_STRING};

// Fixture for the single-value tests. It marks values with a known content and checks later
// whether that content is still there.
class MalformedInputTest : public MarkupvmTest {
protected:
    // Gives the value a recognisable content of its kind.
    static void Mark(CDataTypeBase* value) {
        // Every integer width goes through SetInt64 with the same pattern. Types other than
        // integer and string are left untouched.
        if (value->IsInteger()) {
            static_cast<CDataTypeInteger*>(value)->SetInt64(0x5A5A5A5A5A5A5A5ALL);
        } else if (value->GetTypeId() == VALUE_TYPE_STRING) {
            static_cast<CDataTypeString*>(value)->SetValue("marker");
        }
    }
    // Whether the value still holds what Mark gave it.
    static bool IsMarked(CDataTypeBase* value) {
        // Marks a clone instead of predicting the stored value, so the check works for every width
        // however SetInt64 narrows. A null clone counts as not marked.
        CValueObject* marked = value->Clone();
        if (marked == nullptr) {
            return false;
        }
        Mark(static_cast<CDataTypeBase*>(marked));
        // The comparison runs in both directions, so a one-sided Equal is not accepted.
        bool same = value->Equal(marked) && marked->Equal(value);
        marked->Destroy();
        return same;
    }

    // The fixed seed makes the random rounds repeat identically from run to run.
    std::mt19937 m_random{20261217};
};

// For each type, 400 random inputs with up to 64 reads each. A failed read must leave the mark and
// the stream not good. A successful read must leave the stream good and never grow the unread
// length.
TEST_F(MalformedInputTest, RandomStreamsNeverHalfChangeAValue) {
    for (int id : kReadableTypes) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        for (int round = 0; round < 400; ++round) {
            // 0 to 47 random bytes.
            std::vector<char> bytes(m_random() % 48);
            for (char& b : bytes) {
                b = static_cast<char>(m_random());
            }
            // Counts that claim a lot are the interesting case for texts.
            if (bytes.size() >= 4 && round % 3 == 0) {
                // Only the top bit of the first byte is forced, giving values from 0x80 to 0xFF;
                // the low seven bits stay random.
                bytes[0] = static_cast<char>(0x80 | (m_random() & 0x7F));
            }
            CAWMessageBlock block(bytes.size() + 1, bytes.data(), 0, bytes.size());
            CValueByteStream stream(block);
            for (int read = 0; read < 64; ++read) {
                // Re-marking before every read compares a failure with the state just before it,
                // not with an earlier successful read.
                Mark(value);
                size_t before = block.GetChainedLength();
                int rv = value->StreamFrom(stream);
                if (rv != AW_OK) {
                    EXPECT_TRUE(IsMarked(value)) << "type " << id << " round " << round;
                    EXPECT_FALSE(stream.IsGood());
                    break;
                }
                ASSERT_TRUE(stream.IsGood());
                ASSERT_LE(block.GetChainedLength(), before);
                // A success on an already empty block consumed nothing, so further reads would
                // only repeat it.
                if (before == 0) {
                    break;
                }
            }
        }
        value->Destroy();
    }
}

// Encodes a fixed value per type. Every strict prefix of the encoding must fail on a fresh marked
// target and leave the mark, and the whole encoding must decode to an Equal value.
TEST_F(MalformedInputTest, EveryTruncationOfAnEncodingFails) {
    for (int id : kReadableTypes) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        if (value->IsInteger()) {
            // A negative value, so the round trip also covers the sign.
            static_cast<CDataTypeInteger*>(value)->SetInt64(-0x0102030405060708LL);
        } else {
            // Only VALUE_TYPE_STRING reaches this branch, since it is the one non-integer id in
            // kReadableTypes.
            static_cast<CDataTypeString*>(value)->SetValue("truncated text");
        }
        CAWMessageBlock whole(64);
        CValueByteStream out(whole);
        ASSERT_EQ(AW_OK, value->StreamTo(out));
        ASSERT_TRUE(out.IsGood());
        size_t size = whole.GetTopLevelLength();
        // For VALUE_TYPE_LONG the test expects 8 whatever StreamTo wrote. Every other type must
        // report exactly the written size.
        ASSERT_EQ(value->GetStreamSize(), id == VALUE_TYPE_LONG ? 8u : size);
        for (size_t cut = 0; cut < size; ++cut) {
            CAWMessageBlock block(size, whole.GetTopLevelReadPtr(), 0, cut);
            CValueByteStream in(block);
            // A fresh target for each cut, so one failed read cannot affect the next.
            CDataTypeBase* target = Create<CDataTypeBase>(id);
            Mark(target);
            EXPECT_NE(AW_OK, target->StreamFrom(in)) << id << " cut " << cut;
            EXPECT_TRUE(IsMarked(target)) << id << " cut " << cut;
            target->Destroy();
        }
        CAWMessageBlock block(size, whole.GetTopLevelReadPtr(), 0, size);
        CValueByteStream in(block);
        CDataTypeBase* target = Create<CDataTypeBase>(id);
        EXPECT_EQ(AW_OK, target->StreamFrom(in));
        EXPECT_TRUE(target->Equal(value)) << id;
        target->Destroy();
        value->Destroy();
    }
}

// For each type, 200 rounds of random buffers of 1 to 24 bytes, read at far offsets and at 0
// through size + 1.
TEST_F(MalformedInputTest, RandomBuffersAndOffsetsForTheByteReaders) {
    const uint64_t far[] = {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 3, UINT64_MAX - 7, 1ull << 63};
    for (int id : kReadableTypes) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        for (int round = 0; round < 200; ++round) {
            int size = 1 + static_cast<int>(m_random() % 24);
            CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
            ASSERT_EQ(AW_OK,
                      bytes->Evaluate(nullptr, "b", "", "", "", std::to_string(size).c_str()));
            for (int i = 0; i < size; ++i) {
                // Fully random bytes here, so most count-led reads fail and a few succeed.
                bytes->GetBuffer()[i] = static_cast<unsigned char>(m_random());
            }
            std::vector<uint64_t> offsets(far, far + 5);
            for (int o = 0; o <= size + 1; ++o) {
                offsets.push_back(static_cast<uint64_t>(o));
            }
            for (uint64_t offset : offsets) {
                Mark(value);
                int rv = value->StreamFromByte(bytes, offset);
                if (rv != AW_OK) {
                    // The only failure code allowed is AW_ERROR_FAILURE.
                    EXPECT_EQ(AW_ERROR_FAILURE, rv);
                    EXPECT_TRUE(IsMarked(value)) << id << " offset " << offset;
                } else {
                    // A success is only allowed at an offset inside the buffer. The far offsets,
                    // size and size + 1 must all fail.
                    EXPECT_LT(offset, static_cast<uint64_t>(size));
                    // What was read writes back to the same bytes.
                    std::vector<unsigned char> before(bytes->GetBuffer(),
                                                      bytes->GetBuffer() + size);
                    EXPECT_EQ(AW_OK, value->StreamToByte(bytes, offset));
                    // VALUE_TYPE_LONG only has to write back successfully; its bytes are not
                    // compared.
                    if (id != VALUE_TYPE_LONG) {
                        EXPECT_EQ(before, std::vector<unsigned char>(bytes->GetBuffer(),
                                                                     bytes->GetBuffer() + size));
                    }
                }
            }
            bytes->Destroy();
        }
        value->Destroy();
    }
}

// Pointer and null values have no stream form. Every stream and byte call is refused, and their
// size, hash, text and JSON are zero or empty.
TEST_F(MalformedInputTest, TypesWithoutAnEncodingSayNotImplemented) {
    const char wire[] = {1, 2, 3, 4};
    CAWMessageBlock block(sizeof(wire), wire, 0, sizeof(wire));
    CValueByteStream stream(block);
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "4"));
    for (int id : {VALUE_TYPE_POINTER, VALUE_TYPE_NULL}) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamFrom(stream));
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamTo(stream));
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamFromByte(bytes, 0));
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamToByte(bytes, 0));
        EXPECT_EQ(0u, value->GetStreamSize());
        EXPECT_EQ(0u, value->Hash());
        EXPECT_TRUE(value->ToString().empty());
        EXPECT_TRUE(value->ToJson().empty());
        value->Destroy();
    }
    // The stream is still good, so none of the refused calls marked it failed.
    EXPECT_TRUE(stream.IsGood());
    bytes->Destroy();
}

}  // namespace
