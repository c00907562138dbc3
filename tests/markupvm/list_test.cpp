// The list and its iterator: operations, forms and script natives, run from
// real JavaScript with collections between the steps.
#include "ContainerTestFixture.h"

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"
#include "values/DataTypeString.h"

namespace {

// Scripts in these tests call gc() between steps. The collector is exposed in SetUp, before any of
// them runs.
class ListTest : public ContainerTestBase {
protected:
    void SetUp() override {
        ContainerTestBase::SetUp();
        ExposeCollector();
    }
    CDataTypeList* IntList(std::initializer_list<int32_t> values) {
        return IntsAppended<CDataTypeList>(VALUE_TYPE_LIST, "l", values);
    }
    // Used to put the list back to its values before each case that changes it. Every add must
    // succeed.
    void Refill(CDataTypeList* list, std::initializer_list<int32_t> values) {
        list->Clear();
        for (int32_t v : values) {
            EXPECT_EQ(AW_OK, list->AddValue(Int32(v)));
        }
    }
};

// The list holds int32 values. AddValue refuses a null and a string value, and the size stays at
// 3.
TEST_F(ListTest, AddValueChecksTheValueTypeAndWalksInOrder) {
    CDataTypeList* list = IntList({1, 2, 3});
    EXPECT_EQ("[1,2,3]", Json(list));
    EXPECT_EQ(AW_ERROR_FAILURE, list->AddValue(nullptr));
    // A value of another type is refused and destroyed (the leak check sees it).
    EXPECT_EQ(AW_ERROR_FAILURE, list->AddValue(Create<CValueObject>(VALUE_TYPE_STRING)));
    EXPECT_EQ(3u, list->Size());

    std::vector<int32_t> seen;
    CValueObject* e = nullptr;
    bool more = false;
    // GetFirst places the cursor on the first element and GetNext walks on until it fails.
    // Afterwards HasNext reports no more and one more GetNext still fails.
    for (int rv = list->GetFirst(e); rv == AW_OK; rv = list->GetNext(e)) {
        seen.push_back(static_cast<CDataTypeInteger*>(e)->GetLong());
    }
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), seen);
    EXPECT_EQ(AW_OK, list->HasNext(more));
    EXPECT_FALSE(more);
    EXPECT_EQ(AW_ERROR_FAILURE, list->GetNext(e));

    ASSERT_EQ(AW_OK, list->Front(e));
    EXPECT_EQ(1, static_cast<CDataTypeInteger*>(e)->GetLong());
    ASSERT_EQ(AW_OK, list->Back(e));
    EXPECT_EQ(3, static_cast<CDataTypeInteger*>(e)->GetLong());
    // After Clear, every read of an end and the start of a walk fail.
    list->Clear();
    EXPECT_EQ("[]", Json(list));
    EXPECT_EQ(AW_ERROR_FAILURE, list->Front(e));
    EXPECT_EQ(AW_ERROR_FAILURE, list->Back(e));
    EXPECT_EQ(AW_ERROR_FAILURE, list->GetFirst(e));
    list->Destroy();
}

// Starting from [2,1,2,3,2], every element equal to the probe is removed, leaving [1,3]. The
// cursor sat on the first 2 before the removal.
TEST_F(ListTest, RemoveValueTakesEveryEqualElementAndMovesTheCursor) {
    CDataTypeList* list = IntList({2, 1, 2, 3, 2});
    CValueObject* e = nullptr;
    ASSERT_EQ(AW_OK, list->GetFirst(e));
    CDataTypeInt32* probe = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    probe->SetValue(2);
    EXPECT_EQ(AW_OK, list->RemoveValue(probe));
    EXPECT_EQ("[1,3]", Json(list));
    bool more = false;
    list->HasNext(more);
    EXPECT_TRUE(more) << "the cursor moved from the removed first element to the next";
    // GetNext gives the element the cursor moved onto, then steps on.
    ASSERT_EQ(AW_OK, list->GetNext(e));
    EXPECT_EQ(1, static_cast<CDataTypeInteger*>(e)->GetLong());
    ASSERT_EQ(AW_OK, list->GetNext(e));
    EXPECT_EQ(3, static_cast<CDataTypeInteger*>(e)->GetLong());
    EXPECT_EQ(AW_ERROR_FAILURE, list->GetNext(e));
    // A null value removes nothing and still reports success. The probe is never taken by the
    // list, so the test destroys it.
    EXPECT_EQ(AW_OK, list->RemoveValue(nullptr));
    probe->Destroy();
    list->Destroy();
}

// Assign accepts only an iterator of the same value type. It refuses an iterator over strings, a
// null and the list itself.
TEST_F(ListTest, ListIteratorAssignCloneAndReset) {
    CDataTypeList* ints = IntList({1, 2});
    CDataTypeList* texts = Create<CDataTypeList>(VALUE_TYPE_LIST);
    texts->SetValueType("string");
    CDataTypeIterator* a = ints->Begin(m_pContext);
    CDataTypeIterator* b = ints->End(m_pContext);
    CDataTypeIterator* other = texts->Begin(m_pContext);
    EXPECT_EQ(CAWString("int32"), a->GetValueType());
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(other)) << "another valuetype";
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(nullptr));
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(ints));
    EXPECT_FALSE(a->Equal(b));
    ASSERT_EQ(AW_OK, b->Assign(a));
    EXPECT_TRUE(a->Equal(b));
    CValueObject* clone = a->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_TRUE(clone->Equal(a));
    CValueObject* key = nullptr;
    // First and Second are not implemented for a list iterator.
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, a->First(key));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, a->Second(key));
    a->Reset();
    EXPECT_TRUE(a->GetValueType().empty());
    EXPECT_TRUE(a->Equal(b)) << "the position stays on Reset";
    // Iterators from Begin, End and Clone are destroyed here by the test.
    for (CValueObject* v : {static_cast<CValueObject*>(a), static_cast<CValueObject*>(b),
                            static_cast<CValueObject*>(other), clone}) {
        v->Destroy();
    }
    texts->Destroy();
    ints->Destroy();
}

// Each int32 takes 4 bytes, high byte first. 0x01020304 gives 1,2,3,4 and -1 gives four 0xFF, so 8
// bytes in all. Read back, 0x01020304 is 16777216+131072+768+4 = 16909060.
TEST_F(ListTest, StreamFormsAreTheElementsBackToBack) {
    CDataTypeList* list = IntList({0x01020304, -1});
    EXPECT_EQ(8u, list->GetStreamSize());
    CAWMessageBlock block(64);
    CValueByteStream writer(block);
    ASSERT_EQ(AW_OK, list->StreamTo(writer));
    ASSERT_EQ(8u, block.GetChainedLength());
    const unsigned char expected[] = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF};
    unsigned char got[8];
    CValueByteStream reader(block);
    // The copy has two elements, so the read takes exactly two values from the block.
    CDataTypeList* copy = IntList({0, 0});
    ASSERT_EQ(AW_OK, copy->StreamFrom(reader));
    EXPECT_EQ("[16909060,-1]", Json(copy));
    // Reading into an empty list consumes nothing.
    CDataTypeList* empty = IntList({});
    CAWMessageBlock one(4, reinterpret_cast<const char*>(expected), 0, 4);
    CValueByteStream oneReader(one);
    EXPECT_EQ(AW_OK, empty->StreamFrom(oneReader));
    EXPECT_EQ(4u, one.GetChainedLength());

    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    // The byte value is 10 bytes long, and all of them start at 0.
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "10"));
    // Nothing is written unless the whole encoding fits.
    ASSERT_EQ(AW_OK, bytes->SetIndexOf(9, 0x77));
    // An offset of 3 needs 3+8 = 11 bytes, more than 10. The check of byte 3, still 0, shows that
    // no partial write happened. An offset of 2 ends exactly at byte 10.
    EXPECT_EQ(AW_ERROR_FAILURE, list->StreamToByte(bytes, 3));
    uint8_t mark = 0;
    ASSERT_EQ(AW_OK, bytes->GetIndexOf(9, mark));
    EXPECT_EQ(0x77, mark);
    ASSERT_EQ(AW_OK, bytes->GetIndexOf(3, mark));
    EXPECT_EQ(0, mark);
    ASSERT_EQ(AW_OK, list->StreamToByte(bytes, 2));
    memcpy(got, bytes->GetBuffer() + 2, 8);
    EXPECT_EQ(0, memcmp(expected, got, 8));
    CDataTypeList* back = IntList({5, 6});
    // Reading from offset 3 would run past the 10 bytes, so it fails.
    EXPECT_EQ(AW_ERROR_FAILURE, back->StreamFromByte(bytes, 3));
    EXPECT_EQ("[5,6]", Json(back)) << "a failed read changes nothing";
    ASSERT_EQ(AW_OK, back->StreamFromByte(bytes, 2));
    EXPECT_EQ("[16909060,-1]", Json(back));
    for (CDataTypeBase* v : {static_cast<CDataTypeBase*>(list), static_cast<CDataTypeBase*>(copy),
                             static_cast<CDataTypeBase*>(empty), static_cast<CDataTypeBase*>(bytes),
                             static_cast<CDataTypeBase*>(back)}) {
        v->Destroy();
    }
}

TEST_F(ListTest, AStreamThatEndsPartWayFailsAndChangesNothing) {
    CDataTypeList* list = Create<CDataTypeList>(VALUE_TYPE_LIST);
    list->SetValueType("string");
    for (const char* text : {"first", "second"}) {
        CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
        s->SetValue(text);
        ASSERT_EQ(AW_OK, list->AddValue(s));
    }
    // The first string is complete, the second is cut short.
    const unsigned char data[] = {0, 0, 0, 1, 'x', 0, 0, 0, 9, 'y'};
    // Each string is read as a 4-byte length and then its bytes. The second length says 9, but
    // only one byte follows.
    CAWMessageBlock block(sizeof(data), reinterpret_cast<const char*>(data), 0, sizeof(data));
    CValueByteStream reader(block);
    EXPECT_NE(AW_OK, list->StreamFrom(reader));
    EXPECT_EQ("[\"first\",\"second\"]", Json(list));

    // A block too small for the encoding makes the write fail.
    CAWMessageBlock small(6);
    CValueByteStream writer(small);
    EXPECT_NE(AW_OK, list->StreamTo(writer));
    list->Destroy();
}

TEST_F(ListTest, NativesAddRemoveWalkAndChain) {
    CDataTypeList* list = IntList({});
    Expose("l", list);
    // addValue returns the list, so calls chain. A collection between the adds and size() leaves
    // all three elements.
    EXPECT_EQ(3, Number("l.addValue(1).addValue(2).addValue(3); gc(); l.size()"));
    EXPECT_EQ("[1,2,3]", Text("l.toJson()"));
    EXPECT_TRUE(Fails("l.addValue('text')"));
    EXPECT_TRUE(Fails("l.addValue(2.5)"));
    EXPECT_EQ(3, Number("l.size()"));
    // The walk ends when getNext yields undefined. The sum is 1+2+3 = 6, with a collection at
    // every step.
    EXPECT_EQ(6, Number("(function() { var s = 0; for (var e = l.getFirst(); e !== undefined;"
                        " e = l.getNext()) { gc(); s += e.toLong(); } return s; })()"));
    EXPECT_FALSE(Boolean("l.hasNext()"));
    EXPECT_EQ(1, Number("l.front().toLong()"));
    EXPECT_EQ(3, Number("l.back().toLong()"));
    // The 2 added at the back is the only element equal to 2, so [1,3] is left.
    EXPECT_EQ("[1,3]", Text("l.addValue(2).removeValue(2).toJson()"));
    // removeValue takes exactly one argument. With none or with two the evaluation fails.
    EXPECT_TRUE(Fails("l.removeValue()"));
    EXPECT_TRUE(Fails("l.removeValue(1, 2)"));
    EXPECT_EQ("undefined", Text("l.clear()"));
    EXPECT_EQ(0, Number("l.size()"));
    // front fails the evaluation on an empty list; back yields undefined.
    EXPECT_TRUE(Fails("l.front()"));
    EXPECT_EQ("undefined", Text("l.back()"));
    EXPECT_EQ("undefined", Text("l.getFirst()"));
    list->Destroy();
}

TEST_F(ListTest, NativesAssignAndSizeOnOtherValues) {
    CDataTypeList* a = IntList({1, 2});
    CDataTypeList* b = IntList({});
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    Expose("a", a);
    Expose("b", b);
    Expose("s", s);
    // assign copies the elements of another list and returns undefined.
    EXPECT_EQ("undefined", Text("b.assign(a)"));
    EXPECT_EQ("[1,2]", Text("b.toJson()"));
    // A string source or a missing argument fails. An explicit undefined changes nothing, and b
    // stays [1,2].
    EXPECT_TRUE(Fails("b.assign(s)"));
    EXPECT_TRUE(Fails("b.assign()"));
    EXPECT_EQ("undefined", Text("b.assign(undefined)"));
    EXPECT_EQ("[1,2]", Text("b.toJson()"));
    // size on another kind of object fails with 0; on no object it yields 0.
    EXPECT_TRUE(Fails("a.size.call(s)"));
    EXPECT_TRUE(Fails("a.clear.call(s)"));
    EXPECT_TRUE(Boolean("a.getPointer().getValue() !== undefined"));
    a->Destroy();
    b->Destroy();
    s->Destroy();
}

TEST_F(ListTest, ScriptIteratorsWalkAndAreRecordedAsTemporaries) {
    CDataTypeList* list = IntList({10, 20, 30});
    Expose("l", list);
    size_t before = m_pEngine->GetObjectCount();
    // The loop makes exactly two iterators, begin and end, and forward moves the same one. That is
    // why the count rises by 2: 10+20+30 = 60.
    EXPECT_EQ(60, Number("(function() { var s = 0; var e = l.end(); for (var it = l.begin();"
                         " !it.equal(e); it.forward()) { gc(); s += it.value().toLong(); }"
                         " return s; })()"));
    EXPECT_EQ(before + 2, m_pEngine->GetObjectCount()) << "begin and end are temporaries";
    m_pContext->ClearTempObjects();
    EXPECT_EQ(before, m_pEngine->GetObjectCount());
    // The engine's own evaluation destroys them when it ends.
    const char kScript[] = "l.begin(); l.end(); l.beginNext(); l.endBefore();";
    // With no result value, the engine's own evaluation destroys the four iterators when it ends.
    EXPECT_EQ(AW_OK, m_pManager->JS_EvaluateScript(kScript, sizeof(kScript) - 1, nullptr));
    EXPECT_EQ(before, m_pEngine->GetObjectCount());
    // beginNext starts on the second element (20) and endBefore on the last one (30). Stepping
    // endBefore backward reaches 20.
    EXPECT_EQ(20, Number("l.beginNext().value().toLong()"));
    EXPECT_EQ(30, Number("l.endBefore().value().toLong()"));
    EXPECT_EQ(20, Number("(function() { var it = l.endBefore(); it.backward(); gc();"
                         " return it.value().toLong(); })()"));
    // end sits past the last element, so value gives undefined.
    EXPECT_EQ("undefined", Text("l.end().value()"));
    EXPECT_TRUE(Boolean("l.begin().equal(l.begin())"));
    EXPECT_FALSE(Boolean("l.begin().equal(l.end())"));
    // equal with a non-iterator object is false, but a number or no argument fails.
    EXPECT_FALSE(Boolean("l.begin().equal(l)"));
    EXPECT_TRUE(Fails("l.begin().equal(5)"));
    EXPECT_TRUE(Fails("l.begin().equal()"));
    // Steps past either end are refused.
    EXPECT_TRUE(Fails("l.end().forward()"));
    EXPECT_TRUE(Fails("l.begin().backward()"));
    EXPECT_TRUE(Boolean("l.begin().getPointer() !== undefined"));

    CDataTypeList* empty = IntList({});
    Expose("z", empty);
    // On an empty list, both beginNext and endBefore land on end.
    EXPECT_TRUE(Boolean("z.endBefore().equal(z.end())"));
    EXPECT_TRUE(Boolean("z.beginNext().equal(z.end())"));
    // Without a current context no iterator can be recorded.
    m_pManager->SetCurrentContext(nullptr);
    EXPECT_TRUE(Fails("l.begin()"));
    // The context is restored for the rest of the test.
    m_pManager->SetCurrentContext(m_pContext);
    list->Destroy();
    empty->Destroy();
}

TEST_F(ListTest, AStaleScriptIteratorFailsInsteadOfReadingFreedElements) {
    CDataTypeList* list = IntList({1, 2, 3});
    Expose("l", list);
    // Each of the 4 changes is tried with each of the 3 uses, 12 scripts in all. "l.assign(l)"
    // counts as a change too. The iterator starts on the second element, and a collection runs
    // before and after the change.
    const char* const changes[] = {"l.clear()", "l.addValue(4)", "l.removeValue(2)", "l.assign(l)"};
    const char* const uses[] = {"it.value()", "it.forward()", "it.backward()"};
    for (const char* change : changes) {
        for (const char* use : uses) {
            Refill(list, {1, 2, 3});
            std::string script = std::string("(function() { var it = l.beginNext(); gc(); ") +
                                 change + "; gc(); return " + use + "; })()";
            EXPECT_TRUE(Fails(script)) << script;
        }
    }
    // Frees the iterators those scripts recorded in the context.
    m_pContext->ClearTempObjects();

    // An iterator made from C++ and kept by a script beyond its list.
    CDataTypeIterator* kept = list->Begin(m_pContext);
    m_pContext->ClearTempObjects();
    Expose("kept", kept);
    EXPECT_EQ(1, Number("kept.value().toLong()"));
    // The script still holds kept when its list is destroyed. After a collection, every native on
    // it fails instead of reading the list.
    list->Destroy();
    m_pManager->CollectGarbage();
    EXPECT_TRUE(Fails("kept.value()"));
    EXPECT_TRUE(Fails("kept.forward()"));
    EXPECT_TRUE(Fails("kept.backward()"));
    kept->Destroy();
    // And once the iterator itself is gone its natives fail too.
    EXPECT_TRUE(Fails("kept.value()"));
}

// The value text either names a variable, whose list is copied, or is run as a script whose result
// is taken. The second form also appends 3 to source itself through addValue.
TEST_F(ListTest, DeclarationsTakeTheirValueFromAVariableOrAScript) {
    CDataTypeList* source = IntList({1, 2});
    m_pContext->SetVariable("source", source);
    Expose("source", source);
    CDataTypeList* byName = Create<CDataTypeList>(VALUE_TYPE_LIST);
    EXPECT_EQ(AW_OK, byName->Evaluate(m_pContext, "a", "source", "", "int32", ""));
    EXPECT_EQ("[1,2]", Json(byName));
    CDataTypeList* byScript = Create<CDataTypeList>(VALUE_TYPE_LIST);
    EXPECT_EQ(AW_OK, byScript->Evaluate(m_pContext, "b", "source.addValue(3)", "", "int32", ""));
    EXPECT_EQ("[1,2,3]", Json(byScript));
    CDataTypeList* bad = Create<CDataTypeList>(VALUE_TYPE_LIST);
    // A text that is neither a variable nor a working script fails. The list keeps the declared
    // value type and stays empty.
    EXPECT_EQ(AW_ERROR_FAILURE, bad->Evaluate(m_pContext, "c", "nothing_here", "", "int32", ""));
    EXPECT_EQ(CAWString("int32"), bad->GetValueType());
    EXPECT_EQ("[]", Json(bad));
    for (CValueObject* v :
         {static_cast<CValueObject*>(source), static_cast<CValueObject*>(byName),
          static_cast<CValueObject*>(byScript), static_cast<CValueObject*>(bad)}) {
        v->Destroy();
    }
}

}  // namespace
