// The fixed-size array and its iterator: declaration, bounds against what was
// made, copies, equality with empty slots, forms and script natives.
#include "ContainerTestFixture.h"

#include <js/Object.h>

#include "values/DataTypeArray.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"
#include "values/DataTypeString.h"

namespace {

// Fixture helpers that make int32 arrays through the same Evaluate call a page declaration uses,
// plus loose integer values for indexes and elements; each test destroys what it makes.
class ArrayTest : public ContainerTestBase {
protected:
    // Declares an int32 array named "a" with the given size text, then writes the values into
    // slots 0, 1, … in order; a value list longer than the slots made fails the GetIndexOf
    // expectation.
    CDataTypeArray* IntArray(const char* size, std::initializer_list<int32_t> values = {}) {
        CDataTypeArray* array = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
        EXPECT_EQ(AW_OK, array->Evaluate(nullptr, "a", "", "string", "int32", size));
        int32_t i = 0;
        for (int32_t v : values) {
            CValueObject* e = nullptr;
            EXPECT_EQ(AW_OK, array->GetIndexOf(i++, e));
            static_cast<CDataTypeInteger*>(e)->SetLong(v);
        }
        return array;
    }
    // Makes an integer of the given type id holding v; the type id matters because Insert below
    // accepts only VALUE_TYPE_LONG keys.
    CValueObject* Value(int typeId, int32_t v) {
        CDataTypeInteger* value = Create<CDataTypeInteger>(typeId);
        value->SetLong(v);
        return value;
    }
};

TEST_F(ArrayTest, DeclarationMakesTheElementsAndSizeReadsTheText) {
    const struct {
        const char* size;
        uint32_t expected;
    } sizes[] = {{"3", 3}, {" 3", 3}, {"+2x", 2}, {"", 0}, {"abc", 0}, {"-4", 0}, {"0", 0}};
    for (const auto& c : sizes) {
        CDataTypeArray* a = IntArray(c.size);
        EXPECT_EQ(c.expected, a->Size()) << c.size;
        EXPECT_EQ(c.expected == 0, a->Empty()) << c.size;
        EXPECT_EQ(CAWString("long"), a->GetKeyType()) << "keytype is always long";
        CValueObject* e = nullptr;
        for (uint32_t i = 0; i < c.expected; ++i) {
            ASSERT_EQ(AW_OK, a->GetIndexOf(static_cast<int32_t>(i), e));
            EXPECT_EQ(VALUE_TYPE_INT32, e->GetTypeId());
        }
        // Index c.expected is one past the last slot, so both it and -1 are out of bounds.
        EXPECT_EQ(AW_ERROR_FAILURE, a->GetIndexOf(static_cast<int32_t>(c.expected), e));
        EXPECT_EQ(AW_ERROR_FAILURE, a->GetIndexOf(-1, e));
        CDataTypeIterator* begin = a->Begin(m_pContext);
        ASSERT_NE(nullptr, begin);
        CDataTypeIterator* end = a->End(m_pContext);
        // Begin is returned even for an empty array, while End is null exactly when there are no
        // slots.
        EXPECT_EQ(c.expected == 0, end == nullptr) << c.size;
        begin->Destroy();
        if (end != nullptr) {
            end->Destroy();
        }
        a->Destroy();
    }
    // A value type the registry does not know leaves the slots empty.
    CDataTypeArray* bad = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
    // An unknown value type fails the declaration yet still makes the slots, each holding null.
    EXPECT_EQ(AW_ERROR_FAILURE, bad->Evaluate(nullptr, "a", "", "", "nosuchtype", "2"));
    // Starting from a non-null sentinel shows GetIndexOf writes null into the slot pointer rather
    // than leaving it untouched.
    CValueObject* e = reinterpret_cast<CValueObject*>(0x1);
    EXPECT_EQ(AW_OK, bad->GetIndexOf(1, e));
    EXPECT_EQ(nullptr, e);
    // Asking for 100000000 slots is reported as out of memory instead of being made.
    EXPECT_EQ(AW_ERROR_OUT_OF_MEMORY, bad->Evaluate(nullptr, "a", "", "", "int32", "100000000"));
    bad->Destroy();
}

// Size() echoes the size text, but every index check, iterator and walk uses only the slots the
// declaration made.
TEST_F(ArrayTest, BoundsFollowTheSlotsMadeNotALaterSizeText) {
    CDataTypeArray* a = IntArray("2", {1, 2});
    // Before the declaration no element exists even though a size is there.
    CDataTypeArray* fresh = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
    fresh->SetSize("4");
    CValueObject* e = nullptr;
    EXPECT_EQ(4u, fresh->Size());
    EXPECT_EQ(AW_ERROR_FAILURE, fresh->GetIndexOf(0, e));

    a->SetSize("1000");
    EXPECT_EQ(1000u, a->Size());
    EXPECT_EQ(AW_OK, a->GetIndexOf(1, e));
    EXPECT_EQ(AW_ERROR_FAILURE, a->GetIndexOf(2, e));
    EXPECT_EQ(AW_ERROR_FAILURE, a->GetIndexOf(999, e));
    CValueObject* src = Value(VALUE_TYPE_INT32, 5);
    // Index 500 is inside the size text of 1000 but beyond the two slots, so SetIndexOf fails; src
    // stays with the test to destroy.
    EXPECT_EQ(AW_ERROR_FAILURE, a->SetIndexOf(500, src));
    src->Destroy();
    CDataTypeIterator* it = a->End(m_pContext);
    // End sits past the last real slot, so it has no value to give.
    EXPECT_EQ(AW_ERROR_FAILURE, it->Value(e));
    it->Destroy();
    // Walking stops where the slots end.
    int walked = 0;
    // GetFirst and GetNext visit the two made slots, not the 1000 the size text claims.
    for (int rv = a->GetFirst(e); rv == AW_OK; rv = a->GetNext(e)) {
        ++walked;
    }
    EXPECT_EQ(2, walked);
    EXPECT_EQ("[1,2]", Json(a));
    CValueObject* copy = a->Clone();
    EXPECT_EQ("[1,2]", Json(static_cast<CDataTypeBase*>(copy)));
    copy->Destroy();
    // The size text goes back to 2 before the new declaration, which replaces the old elements
    // with three zeroed ones.
    a->SetSize("2");
    // A declaration evaluated again replaces the old elements.
    EXPECT_EQ(AW_OK, a->Evaluate(nullptr, "a", "", "", "int32", "3"));
    EXPECT_EQ("[0,0,0]", Json(a));
    fresh->Destroy();
    a->Destroy();
}

TEST_F(ArrayTest, InsertTakesOnlyLongIndexValues) {
    CDataTypeArray* a = IntArray("3");
    // Only index 1 is written; every failing Insert below leaves the array as it was, as the final
    // "[0,7,0]" shows.
    EXPECT_EQ(AW_OK, a->Insert(Value(VALUE_TYPE_LONG, 1), Value(VALUE_TYPE_INT32, 7)));
    // An int32 index is refused even though its value 2 is in range; index 3 fails because slots
    // run 0 to 2.
    EXPECT_EQ(AW_ERROR_FAILURE, a->Insert(Value(VALUE_TYPE_INT32, 2), Value(VALUE_TYPE_INT32, 8)));
    EXPECT_EQ(AW_ERROR_FAILURE, a->Insert(Value(VALUE_TYPE_LONG, 3), Value(VALUE_TYPE_INT32, 9)));
    EXPECT_EQ(AW_ERROR_FAILURE, a->Insert(nullptr, Value(VALUE_TYPE_INT32, 9)));
    EXPECT_EQ(AW_ERROR_FAILURE, a->Insert(Value(VALUE_TYPE_LONG, 0), nullptr));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, a->AddValue(Value(VALUE_TYPE_INT32, 1)));
    EXPECT_EQ("[0,7,0]", Json(a));
    a->Destroy();
}

TEST_F(ArrayTest, AssignCloneAndEqualWithEmptySlots) {
    CDataTypeArray* a = IntArray("3", {1, 2, 3});
    CDataTypeArray* b = IntArray("3");
    CDataTypeArray* other = IntArray("2");
    // Assign needs another array of the same size and value type; each refused Assign leaves b at
    // its zeros.
    EXPECT_EQ(AW_ERROR_FAILURE, b->Assign(other)) << "another size";
    CDataTypeArray* texts = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
    ASSERT_EQ(AW_OK, texts->Evaluate(nullptr, "t", "", "", "string", "3"));
    EXPECT_EQ(AW_ERROR_FAILURE, b->Assign(texts)) << "another valuetype";
    CDataTypeList* list = Create<CDataTypeList>(VALUE_TYPE_LIST);
    EXPECT_EQ(AW_ERROR_FAILURE, b->Assign(list));
    EXPECT_EQ("[0,0,0]", Json(b));
    EXPECT_FALSE(a->Equal(b));
    ASSERT_EQ(AW_OK, b->Assign(a));
    EXPECT_TRUE(a->Equal(b));
    EXPECT_TRUE(b->Equal(a));
    EXPECT_FALSE(a->Equal(other));
    EXPECT_FALSE(a->Equal(list));

    // An array declared with a value type the registry cannot make has
    // empty slots: comparing with it must not follow them.
    CDataTypeArray* holes = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
    // "int32x" is unknown, so the slots stay null; setting the value type afterwards makes the
    // types match a while the slots remain empty.
    EXPECT_EQ(AW_ERROR_FAILURE, holes->Evaluate(nullptr, "h", "", "", "int32x", "3"));
    holes->SetValueType("int32");
    EXPECT_FALSE(a->Equal(holes));
    EXPECT_FALSE(holes->Equal(a));
    CDataTypeArray* holes2 = static_cast<CDataTypeArray*>(holes->Clone());
    // Equal compares slot by slot, and two null slots count as equal.
    EXPECT_TRUE(holes->Equal(holes2)) << "two empty slots match";
    // Assigning from an array with holes gives holes; without a block, too.
    ASSERT_EQ(AW_OK, b->Assign(holes));
    // b takes the holes, so its JSON shows no elements.
    EXPECT_EQ("[]", Json(b));
    // Size and value type are set but no declaration runs, so there is no slot block; it still
    // equals b and streams to zero bytes.
    CDataTypeArray* blockless = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
    blockless->SetSize("3");
    blockless->SetValueType("int32");
    EXPECT_TRUE(blockless->Equal(b));
    EXPECT_EQ(0u, blockless->GetStreamSize());

    CDataTypeArray* copy = static_cast<CDataTypeArray*>(a->Clone());
    EXPECT_TRUE(copy->Equal(a));
    EXPECT_EQ(CAWString("a"), copy->GetName());
    CDataTypeArray* zero = IntArray("0");
    CDataTypeArray* zero2 = IntArray("0");
    EXPECT_TRUE(zero->Equal(zero2));
    CValueObject* nullValue = m_pEngine->CreateDataType(VALUE_TYPE_NULL);
    // Assigning a null-type value reports success but leaves the elements as they were; a null
    // pointer is refused.
    EXPECT_EQ(AW_OK, a->Assign(nullValue));
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(nullptr));
    EXPECT_EQ("[1,2,3]", Json(a));
    for (CValueObject* v :
         {static_cast<CValueObject*>(a), static_cast<CValueObject*>(b),
          static_cast<CValueObject*>(other), static_cast<CValueObject*>(texts),
          static_cast<CValueObject*>(list), static_cast<CValueObject*>(holes),
          static_cast<CValueObject*>(holes2), static_cast<CValueObject*>(blockless),
          static_cast<CValueObject*>(copy), static_cast<CValueObject*>(zero),
          static_cast<CValueObject*>(zero2), nullValue}) {
        v->Destroy();
    }
}

TEST_F(ArrayTest, ClearKeepsTheElementsAndResetDropsThem) {
    CDataTypeArray* a = IntArray("3", {1, 2, 3});
    size_t before = m_pEngine->GetObjectCount();
    // Clear zeroes each element in place, so the engine's object count does not change.
    a->Clear();
    EXPECT_EQ(before, m_pEngine->GetObjectCount());
    EXPECT_EQ("[0,0,0]", Json(a));
    EXPECT_EQ(3u, a->Size());
    a->Reset();
    // Reset destroys the three element objects and drops the size to 0.
    EXPECT_EQ(before - 3, m_pEngine->GetObjectCount());
    EXPECT_EQ(0u, a->Size());
    EXPECT_EQ(CAWString("long"), a->GetKeyType()) << "keytype stays on Reset";
    a->Destroy();
}

TEST_F(ArrayTest, IteratorsCompareIndexesAndCopyTheirLink) {
    CDataTypeArray* a = IntArray("2", {1, 2});
    CDataTypeArray* b = IntArray("2", {3, 4});
    CDataTypeIterator* ia = a->Begin(m_pContext);
    CDataTypeIterator* ib = b->Begin(m_pContext);
    // Iterator equality compares only the index, not which array it walks.
    EXPECT_TRUE(ia->Equal(ib)) << "same index of different arrays";
    EXPECT_EQ(CAWString("2"), ia->GetSize());
    ASSERT_EQ(AW_OK, ib->Forward());
    EXPECT_FALSE(ia->Equal(ib));
    // Assign copies both the index and the array link, so ia now reads b's second element, 4.
    ASSERT_EQ(AW_OK, ia->Assign(ib));
    CValueObject* e = nullptr;
    ASSERT_EQ(AW_OK, ia->Value(e));
    EXPECT_EQ(4, static_cast<CDataTypeInteger*>(e)->GetLong());
    CValueObject* clone = ia->Clone();
    EXPECT_TRUE(clone->Equal(ia));
    ia->Reset();
    EXPECT_FALSE(ia->Equal(ib)) << "Reset puts the index back to 0";
    ASSERT_EQ(AW_OK, ia->Value(e));
    // Reset puts the index back to 0 but keeps the link to b, so the value read is b's first
    // element, 3.
    EXPECT_EQ(3, static_cast<CDataTypeInteger*>(e)->GetLong()) << "the link stays";
    for (CValueObject* v : {static_cast<CValueObject*>(ia), static_cast<CValueObject*>(ib), clone,
                            static_cast<CValueObject*>(a), static_cast<CValueObject*>(b)}) {
        v->Destroy();
    }
}

TEST_F(ArrayTest, Natives) {
    CDataTypeArray* a = IntArray("3", {1, 2, 3});
    CDataTypeArray* copy = IntArray("3");
    Expose("a", a);
    Expose("c", copy);
    EXPECT_EQ(3, Number("a.size()"));
    EXPECT_EQ(2, Number("a.getIndexOf(1).toLong()"));
    EXPECT_TRUE(Fails("a.getIndexOf(3)"));
    EXPECT_TRUE(Fails("a.getIndexOf(-1)"));
    EXPECT_TRUE(Fails("a.getIndexOf()"));
    EXPECT_TRUE(Fails("a.getIndexOf(1, 2)"));
    // setIndexOf returns the array itself, so size() chains onto it.
    EXPECT_EQ(3, Number("a.setIndexOf(0, 9).size()"));
    EXPECT_EQ(9, Number("a.getIndexOf(0).toLong()"));
    EXPECT_TRUE(Fails("a.setIndexOf(5, 1)"));
    EXPECT_TRUE(Fails("a.setIndexOf(0, 'x')"));
    EXPECT_TRUE(Fails("a.setIndexOf(0)"));
    // After setIndexOf(0, 9) the elements are 9, 2 and 3, so the walk sums to 14.
    EXPECT_EQ(14, Number("(function() { var s = 0; for (var e = a.getFirst(); a.hasNext();"
                         " e = a.getNext()) { if (e !== undefined) s += e.toLong(); }"
                         " return s; })()"));
    EXPECT_EQ("undefined", Text("c.assign(a)"));
    EXPECT_EQ(9, Number("c.getIndexOf(0).toLong()"));
    EXPECT_TRUE(Fails("c.assign()"));
    EXPECT_TRUE(Fails("c.assign(a, a)"));
    EXPECT_EQ("undefined", Text("c.clear()"));
    // clear() zeroes the copied values but keeps the three slots.
    EXPECT_EQ(0, Number("c.getIndexOf(0).toLong()"));
    EXPECT_EQ(3, Number("c.size()"));
    EXPECT_TRUE(Boolean("a.getPointer() !== undefined"));
    a->Destroy();
    copy->Destroy();
}

TEST_F(ArrayTest, IteratorScriptObjectsAreListIteratorsAndRefuseStaleArrays) {
    CDataTypeArray* a = IntArray("2", {5, 6});
    CDataTypeIterator* it = a->Begin(m_pContext);
    Expose("it", it);
    {
        JS::RootedObject obj(cx(), it->CreateJSObject(cx()));
        ASSERT_TRUE(obj);
        EXPECT_STREQ("ListIterator", JS::GetClass(obj)->name);
    }
    EXPECT_EQ(5, Number("it.value().toLong()"));
    // From index 0, forward moves to 1 (value 6); the next forward reaches the end position, where
    // value() gives undefined and a further forward fails.
    EXPECT_EQ(6, Number("it.forward(); it.value().toLong()"));
    EXPECT_EQ("undefined", Text("it.forward(); it.value()"));
    EXPECT_TRUE(Fails("it.forward()"));
    // Two backward steps from the end reach index 0; one more fails.
    EXPECT_EQ("undefined", Text("it.backward(); it.backward()"));
    EXPECT_TRUE(Fails("it.backward()"));
    EXPECT_TRUE(Boolean("it.equal(it)"));
    // A new set of slots makes the iterator stale.
    ASSERT_EQ(AW_OK, a->Evaluate(nullptr, "a", "", "", "int32", "2"));
    EXPECT_TRUE(Fails("it.value()"));
    EXPECT_TRUE(Fails("it.forward()"));
    a->Destroy();
    // After the array is destroyed and garbage collected, the script iterator still refuses.
    m_pManager->CollectGarbage();
    EXPECT_TRUE(Fails("it.value()"));
    it->Destroy();
}

TEST_F(ArrayTest, ADeclarationWithAValueTakesAMatchingArray) {
    CDataTypeArray* source = IntArray("2", {4, 5});
    m_pContext->SetVariable("source", source);
    CDataTypeArray* same = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
    // A value expression naming a variable copies a matching array: same size and value type gives
    // [4,5].
    EXPECT_EQ(AW_OK, same->Evaluate(m_pContext, "b", "source", "", "int32", "2"));
    EXPECT_EQ("[4,5]", Json(same));
    // The context reports a variable's assignment as done whatever it
    // answered: a mismatched array stays without elements.
    CDataTypeArray* other = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
    // The size differs (3 against 2), yet Evaluate reports success; the array is left without
    // elements.
    EXPECT_EQ(AW_OK, other->Evaluate(m_pContext, "c", "source", "", "int32", "3"));
    EXPECT_EQ("[]", Json(other));
    CValueObject* e = nullptr;
    EXPECT_EQ(AW_ERROR_FAILURE, other->GetIndexOf(0, e));
    // An expression that cannot be evaluated does make Evaluate fail.
    EXPECT_EQ(AW_ERROR_FAILURE, other->Evaluate(m_pContext, "c", "1 +", "", "int32", "3"));
    source->Destroy();
    same->Destroy();
    other->Destroy();
}

}  // namespace
