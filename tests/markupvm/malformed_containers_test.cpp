// Random, truncated and misplaced bytes fed to the containers' stream and
// byte readers: a container either takes a whole encoding into its elements
// or reports failure with every element as it was; nothing reads or writes
// outside the given bytes (ASan).
#include "MarkupvmTestHarness.h"

#include <functional>
#include <random>
#include <vector>

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeArray.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"
#include "values/DataTypeStack.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVector.h"

namespace {

// Fixture for the container tests. It builds values through the harness's Create and owns a
// fixed-seed generator, so every run feeds the same byte sequences.
class MalformedContainersTest : public MarkupvmTest {
protected:
    // Creates an integer value of the given type id and sets it through SetInt64. The result is
    // handed straight to a container's AddValue, and the containers here are destroyed whole by
    // DestroyAll.
    CValueObject* Int(int typeId, int64_t v) {
        CDataTypeInteger* value = Create<CDataTypeInteger>(typeId);
        value->SetInt64(v);
        return value;
    }
    CValueObject* Text(const char* text) {
        CDataTypeString* value = Create<CDataTypeString>(VALUE_TYPE_STRING);
        value->SetValue(text);
        return value;
    }

    // One container of each kind with a stream form, filled with values whose
    // encodings differ in width (texts carry a count).
    // variant 1 holds other values of the same kinds and counts.
    std::vector<CDataTypeContainer*> MakeContainers(int variant = 0) {
        // The containers are pushed in a fixed order: text list, int64 vector, int16 array, list
        // of lists. The truncation test pairs containers[k] with targets[k], so both variants must
        // keep this order.
        std::vector<CDataTypeContainer*> made;
        CDataTypeList* texts = Create<CDataTypeList>(VALUE_TYPE_LIST);
        texts->SetValueType("string");
        // The row is chosen by variant, so variant must be 0 or 1. Any other value indexes past
        // the table.
        const char* const words[2][3] = {{"alpha", "b", "gamma-delta"}, {"x", "yy", "zzz"}};
        for (const char* t : words[variant]) {
            EXPECT_EQ(AW_OK, texts->AddValue(Text(t)));
        }
        made.push_back(texts);

        CDataTypeVector* wide = Create<CDataTypeVector>(VALUE_TYPE_VECTOR);
        wide->SetValueType("int64");
        // Variant 1 adds one to each value, for example -2 becomes -1. The contents then differ
        // while the element types and counts stay the same.
        for (int64_t v : {-2LL, 0x1122334455667788LL}) {
            EXPECT_EQ(AW_OK, wide->AddValue(Int(VALUE_TYPE_INT64, v + variant)));
        }
        // Resizes the vector from two added elements to four. Both variants resize alike, so their
        // shapes stay the same.
        EXPECT_EQ(AW_OK, wide->Resize(4));
        made.push_back(wide);

        CDataTypeArray* shorts = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
        // Evaluate with element type "int16" and size "3" declares a three-element array. Its
        // elements are then fetched by index with GetIndexOf rather than added.
        EXPECT_EQ(AW_OK, shorts->Evaluate(nullptr, "a", "", "", "int16", "3"));
        for (int32_t i = 0; i < 3; ++i) {
            CValueObject* e = nullptr;
            EXPECT_EQ(AW_OK, shorts->GetIndexOf(i, e));
            // Variant 0 stores 0, -1 and -2; variant 1 stores 100, 99 and 98.
            static_cast<CDataTypeInteger*>(e)->SetLong(variant * 100 - i);
        }
        made.push_back(shorts);

        // The elements of this list are themselves string lists, so a read can break off at either
        // nesting level.
        CDataTypeList* nested = Create<CDataTypeList>(VALUE_TYPE_LIST);
        nested->SetValueType("list");
        for (int i = 0; i < 2; ++i) {
            CDataTypeList* inner = Create<CDataTypeList>(VALUE_TYPE_LIST);
            inner->SetValueType("string");
            EXPECT_EQ(AW_OK, inner->AddValue(Text(variant == 0 ? "in" : "IN!")));
            // Variant 1 stores an empty text here, so that variant's encoding also contains a
            // zero-length text.
            EXPECT_EQ(AW_OK, inner->AddValue(Text(variant == 0 ? "ner" : "")));
            EXPECT_EQ(AW_OK, nested->AddValue(inner));
        }
        made.push_back(nested);
        return made;
    }
    // Destroys every container and then empties the vector, so calling it again does nothing.
    static void DestroyAll(std::vector<CDataTypeContainer*>& containers) {
        for (CDataTypeContainer* c : containers) {
            c->Destroy();
        }
        containers.clear();
    }
    // The tests treat equal JSON text before and after a failed read as "unchanged".
    static std::string Json(CDataTypeBase* value) { return value->ToJson().c_str(); }

    std::mt19937 m_random{20261218};
};

// Runs 300 random inputs through each container. A failed StreamFrom must leave the container's
// JSON as it was and the stream not good. A successful read must leave the stream good.
TEST_F(MalformedContainersTest, RandomStreamsNeverHalfChangeAContainer) {
    std::vector<CDataTypeContainer*> containers = MakeContainers();
    for (CDataTypeContainer* c : containers) {
        for (int round = 0; round < 300; ++round) {
            // The length is m_random() % 64, so 0 to 63 bytes, and the empty input is included.
            std::vector<char> bytes(m_random() % 64);
            for (char& b : bytes) {
                b = static_cast<char>(m_random());
            }
            // Short text counts make complete reads likely now and then.
            for (size_t i = 0; i + 4 <= bytes.size(); i += 7) {
                // On even rounds, the bytes at offsets 0, 7, 14 and so on become 0,0,0,n with n
                // from 0 to 3. The guard i + 4 <= size keeps all four writes inside the vector.
                if (round % 2 == 0) {
                    bytes[i] = bytes[i + 1] = bytes[i + 2] = 0;
                    bytes[i + 3] = static_cast<char>(m_random() % 4);
                }
            }
            // The capacity is size + 1, so even an empty input gives the block a nonzero capacity.
            // Only the first size bytes are readable.
            CAWMessageBlock block(bytes.size() + 1, bytes.data(), 0, bytes.size());
            CValueByteStream stream(block);
            // This snapshot is taken before every read, because a successful earlier round may
            // already have changed the container.
            std::string before = Json(c);
            int rv = c->StreamFrom(stream);
            if (rv != AW_OK) {
                EXPECT_EQ(before, Json(c)) << c->GetTypeId() << " round " << round;
                EXPECT_FALSE(stream.IsGood());
            } else {
                EXPECT_TRUE(stream.IsGood());
            }
        }
    }
    DestroyAll(containers);
}

// Encodes each variant-0 container and feeds every strict prefix of that encoding to the variant-1
// container of the same kind, then feeds the whole encoding.
TEST_F(MalformedContainersTest, EveryTruncationFailsAndTheWholeEncodingReadsBack) {
    std::vector<CDataTypeContainer*> containers = MakeContainers();
    std::vector<CDataTypeContainer*> targets = MakeContainers(1);
    for (size_t k = 0; k < containers.size(); ++k) {
        CDataTypeContainer* c = containers[k];
        CDataTypeContainer* target = targets[k];
        // 256 bytes must hold each encoding; the ASSERT on StreamTo stops the test if one does not
        // fit.
        CAWMessageBlock whole(256);
        CValueByteStream out(whole);
        ASSERT_EQ(AW_OK, c->StreamTo(out)) << c->GetTypeId();
        size_t size = whole.GetTopLevelLength();
        // GetStreamSize must equal the bytes StreamTo wrote. Both the prefix loop and the
        // one-byte-short block below are sized from it.
        ASSERT_EQ(c->GetStreamSize(), size) << c->GetTypeId();
        std::string original = Json(c);
        std::string other = Json(target);
        // If the two contents were equal, a truncated read that overwrote the target would go
        // unnoticed.
        ASSERT_NE(original, other);
        // cut runs from 0 to size - 1, so the empty input and every strict prefix are tried. Each
        // must fail and leave the target's JSON equal to other.
        for (size_t cut = 0; cut < size; ++cut) {
            // The capacity is the full size, but only cut bytes are readable.
            CAWMessageBlock block(size, whole.GetTopLevelReadPtr(), 0, cut);
            CValueByteStream in(block);
            EXPECT_NE(AW_OK, target->StreamFrom(in)) << c->GetTypeId() << " cut " << cut;
            EXPECT_EQ(other, Json(target)) << c->GetTypeId() << " cut " << cut;
        }
        CAWMessageBlock block(size, whole.GetTopLevelReadPtr(), 0, size);
        CValueByteStream in(block);
        // The full encoding must read back into the target until its JSON equals the source's.
        EXPECT_EQ(AW_OK, target->StreamFrom(in));
        EXPECT_EQ(original, Json(target));

        // A block one byte too small makes the write fail.
        CAWMessageBlock small(size - 1);
        // The capacity size - 1 is exactly one byte short of what GetStreamSize reported.
        CValueByteStream shortOut(small);
        EXPECT_NE(AW_OK, c->StreamTo(shortOut)) << c->GetTypeId();
    }
    DestroyAll(containers);
    DestroyAll(targets);
}

// For each container, 60 rounds of small random byte buffers, with each buffer tried at far
// offsets and at every offset from 0 through size + 1, through StreamFromByte and StreamToByte.
TEST_F(MalformedContainersTest, ByteReadersAndWritersStayInsideTheBuffer) {
    // Offsets near the top of the 64-bit range, where adding an encoding's length wraps around.
    // For example, UINT64_MAX - 3 plus 8 wraps to 4.
    const uint64_t far[] = {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 3, UINT64_MAX - 7, 1ull << 63};
    std::vector<CDataTypeContainer*> containers = MakeContainers();
    for (CDataTypeContainer* c : containers) {
        for (int round = 0; round < 60; ++round) {
            // The buffer size is 1 to 48 bytes.
            int size = 1 + static_cast<int>(m_random() % 48);
            CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
            ASSERT_EQ(AW_OK,
                      bytes->Evaluate(nullptr, "b", "", "", "", std::to_string(size).c_str()));
            for (int i = 0; i < size; ++i) {
                // Only the values 0, 1 and 2 are used, so counts read from the buffer stay small
                // and some reads can succeed.
                bytes->GetBuffer()[i] = static_cast<unsigned char>(m_random() % 3);
            }
            // The offsets are the five far ones followed by 0 through size + 1. That covers inside
            // the buffer, exactly at its end and one past it.
            std::vector<uint64_t> offsets(far, far + 5);
            for (int o = 0; o <= size + 1; ++o) {
                offsets.push_back(static_cast<uint64_t>(o));
            }
            for (uint64_t offset : offsets) {
                std::string before = Json(c);
                int rv = c->StreamFromByte(bytes, offset);
                if (rv != AW_OK) {
                    EXPECT_EQ(before, Json(c)) << c->GetTypeId() << " offset " << offset;
                }
                // Snapshot of the buffer taken before the write, for comparison when the write is
                // refused.
                std::vector<unsigned char> buffer(bytes->GetBuffer(), bytes->GetBuffer() + size);
                rv = c->StreamToByte(bytes, offset);
                // The check offset < size comes first so that size - offset cannot underflow. For
                // example, with size 10 and offset 4, a stream size of 6 fits and 7 does not.
                bool fits = offset < static_cast<uint64_t>(size) &&
                            c->GetStreamSize() <= static_cast<uint64_t>(size) - offset;
                // The write must succeed exactly when the encoding fits, no more and no less.
                EXPECT_EQ(fits, rv == AW_OK) << c->GetTypeId() << " offset " << offset;
                if (rv != AW_OK) {
                    EXPECT_EQ(buffer, std::vector<unsigned char>(bytes->GetBuffer(),
                                                                 bytes->GetBuffer() + size))
                        << "a write that does not fit leaves the buffer alone";
                }
            }
            bytes->Destroy();
        }
    }
    // Missing buffers are refused before anything is touched.
    for (CDataTypeContainer* c : containers) {
        EXPECT_NE(AW_OK, c->StreamToByte(nullptr, 0));
        EXPECT_NE(AW_OK, c->StreamFromByte(nullptr, 0));
    }
    DestroyAll(containers);
}

// Shows that empty containers stream as nothing, and that containers without a form refuse every
// stream call.
TEST_F(MalformedContainersTest, EmptyContainersAndThoseWithoutAFormReadNothing) {
    // Five readable bytes. The length check after the first loop requires all five to stay unread.
    const char wire[] = {0, 0, 0, 1, 'x'};
    CAWMessageBlock block(sizeof(wire), wire, 0, sizeof(wire));
    CValueByteStream stream(block);
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "5"));
    for (int id : {VALUE_TYPE_LIST, VALUE_TYPE_VECTOR, VALUE_TYPE_ARRAY}) {
        // A freshly created list, vector or array has no elements. Every stream and byte call on
        // it returns AW_OK, and its stream size is 0.
        CDataTypeBase* empty = Create<CDataTypeBase>(id);
        EXPECT_EQ(AW_OK, empty->StreamFrom(stream)) << id;
        EXPECT_EQ(AW_OK, empty->StreamTo(stream)) << id;
        EXPECT_EQ(AW_OK, empty->StreamFromByte(bytes, 0)) << id;
        EXPECT_EQ(AW_OK, empty->StreamToByte(bytes, 0)) << id;
        EXPECT_EQ(0u, empty->GetStreamSize());
        empty->Destroy();
    }
    // A chained length still equal to five shows that none of the three empty reads consumed a
    // byte.
    EXPECT_EQ(sizeof(wire), block.GetChainedLength()) << "nothing was consumed";
    // These kinds have no stream form. Every stream and byte call must return
    // AW_ERROR_NOT_IMPLEMENTED, and the size, hash and JSON must all be empty or zero.
    for (int id : {VALUE_TYPE_STACK, VALUE_TYPE_QUEUE, VALUE_TYPE_LIST_ITERATOR,
                   VALUE_TYPE_VECTOR_ITERATOR, VALUE_TYPE_ARRAY_ITERATOR}) {
        CDataTypeBase* value = Create<CDataTypeBase>(id);
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamFrom(stream)) << id;
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamTo(stream)) << id;
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamFromByte(bytes, 0)) << id;
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, value->StreamToByte(bytes, 0)) << id;
        EXPECT_EQ(0u, value->GetStreamSize());
        EXPECT_TRUE(value->ToJson().empty());
        EXPECT_EQ(0u, value->Hash());
        value->Destroy();
    }
    bytes->Destroy();
}

}  // namespace
