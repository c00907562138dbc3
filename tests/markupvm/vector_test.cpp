// The vector and its iterator: indexed access, empty slots, AppendStrings,
// resize, forms and script natives run from JavaScript.
#include "ContainerTestFixture.h"

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVector.h"

namespace {

// IntVector builds a vector from int32 values through the shared IntsAppended helper. Every vector
// fixture runs ExposeCollector in SetUp, and the scripts below call gc().
class VectorTest : public ContainerTestBase {
protected:
    void SetUp() override {
        ContainerTestBase::SetUp();
        ExposeCollector();
    }
    CDataTypeVector* IntVector(std::initializer_list<int32_t> values) {
        return IntsAppended<CDataTypeVector>(VALUE_TYPE_VECTOR, "v", values);
    }
};

// Reads succeed only for indexes from 0 to size - 1, and negative indexes fail. SetIndexOf copies
// the source's value into an existing slot and leaves the source with the caller, who destroys it.
// Writing at the size fails.
TEST_F(VectorTest, IndexedAccessInsertAndGetValue) {
    CDataTypeVector* v = IntVector({1, 2, 3});
    CValueObject* e = nullptr;
    const struct {
        int32_t index;
        int rv;
    } reads[] = {{0, AW_OK}, {2, AW_OK}, {3, AW_ERROR_FAILURE}, {-1, AW_ERROR_FAILURE}};
    for (const auto& r : reads) {
        EXPECT_EQ(r.rv, v->GetIndexOf(r.index, e)) << r.index;
    }
    CValueObject* source = Int32(20);
    EXPECT_EQ(AW_OK, v->SetIndexOf(1, source));
    EXPECT_EQ(AW_ERROR_FAILURE, v->SetIndexOf(3, source));
    source->Destroy();
    EXPECT_EQ("[1,20,3]", Json(v));

    // Insert assigns into an existing slot and consumes both values.
    EXPECT_EQ(AW_OK, v->Insert(Int32(2), Int32(30)));
    EXPECT_EQ(AW_OK, v->Insert(Long(0), Int32(10)));
    EXPECT_EQ(AW_ERROR_FAILURE, v->Insert(Int32(5), Int32(0)));
    CDataTypeString* text = Create<CDataTypeString>(VALUE_TYPE_STRING);
    text->SetValue("1");
    EXPECT_EQ(AW_ERROR_FAILURE, v->Insert(text, Int32(0))) << "only integer index values";
    EXPECT_EQ(AW_ERROR_FAILURE, v->Insert(nullptr, Int32(0)));
    EXPECT_EQ(AW_ERROR_FAILURE, v->Insert(Int32(0), nullptr));
    EXPECT_EQ("[10,20,30]", Json(v));

    // GetValue reads by the position in a long key, and the key stays the caller's to destroy.
    // RemoveValue is not implemented for vectors.
    CValueObject* key = Long(1);
    ASSERT_EQ(AW_OK, v->GetValue(key, e));
    EXPECT_EQ(20, IntOf(e));
    key->Destroy();
    EXPECT_EQ(AW_ERROR_FAILURE, v->GetValue(nullptr, e));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, v->RemoveValue(nullptr));
    ASSERT_EQ(AW_OK, v->Front(e));
    EXPECT_EQ(10, IntOf(e));
    ASSERT_EQ(AW_OK, v->Back(e));
    EXPECT_EQ(30, IntOf(e));
    v->Destroy();
}

// Resize adds empty slots. GetIndexOf on an empty slot succeeds and sets e to null; e is preset to
// a non-null value so the test can see the write. SetIndexOf into an empty slot fails, because
// there is no element to assign into. JSON, Clone and Assign all skip empty slots, so the copies
// have size 2.
TEST_F(VectorTest, ResizeMakesEmptySlotsThatCopiesAndFormsSkip) {
    CDataTypeVector* v = IntVector({1, 2});
    size_t before = m_pEngine->GetObjectCount();
    ASSERT_EQ(AW_OK, v->Resize(4));
    EXPECT_EQ(4u, v->Size());
    CValueObject* e = reinterpret_cast<CValueObject*>(0x1);
    ASSERT_EQ(AW_OK, v->GetIndexOf(3, e));
    EXPECT_EQ(nullptr, e);
    CValueObject* source = Int32(5);
    EXPECT_EQ(AW_ERROR_FAILURE, v->SetIndexOf(2, source));
    source->Destroy();
    EXPECT_EQ("[1,2]", Json(v));
    EXPECT_EQ(8u, v->GetStreamSize());
    CDataTypeVector* copy = static_cast<CDataTypeVector*>(v->Clone());
    EXPECT_EQ(2u, copy->Size());
    CDataTypeVector* target = IntVector({});
    ASSERT_EQ(AW_OK, target->Assign(v));
    EXPECT_EQ(2u, target->Size());
    // Walking sees the empty slots as null elements.
    std::vector<int32_t> seen;
    // GetFirst and GetNext hand out empty slots as null elements, which IntOf reports as -999
    // here.
    for (int rv = v->GetFirst(e); rv == AW_OK; rv = v->GetNext(e)) {
        seen.push_back(IntOf(e));
    }
    EXPECT_EQ((std::vector<int32_t>{1, 2, -999, -999}), seen);

    // Dropped slots take their elements with them.
    ASSERT_EQ(AW_OK, v->Resize(1));
    // The copy and the target hold three values each; one element went.
    EXPECT_EQ(before + 3 + 3 - 1, m_pEngine->GetObjectCount());
    EXPECT_EQ("[1]", Json(v));
    // A size above MAX_SLOTS returns AW_ERROR_INVALID_ARG and leaves the size unchanged.
    EXPECT_EQ(AW_ERROR_INVALID_ARG, v->Resize(CDataTypeVector::MAX_SLOTS + 1));
    EXPECT_EQ(1u, v->Size());
    copy->Destroy();
    target->Destroy();
    v->Destroy();
}

// AppendStrings adds one string element for each text, empty ones included. A vector does not take
// a list through Assign, and the failed assign keeps all three elements. Equal is false even
// against the same vector. Reset empties the vector.
TEST_F(VectorTest, AppendStringsAndAssignFromOtherTypes) {
    CDataTypeVector* v = Create<CDataTypeVector>(VALUE_TYPE_VECTOR);
    CAWStringVector texts;
    texts.push_back("a");
    texts.push_back("");
    texts.push_back("c");
    v->AppendStrings(texts);
    EXPECT_EQ("[\"a\",\"\",\"c\"]", Json(v));
    bool more = false;
    v->HasNext(more);
    EXPECT_TRUE(more) << "the cursor is on slot 0";
    CDataTypeList* list = Create<CDataTypeList>(VALUE_TYPE_LIST);
    EXPECT_EQ(AW_ERROR_FAILURE, v->Assign(list));
    EXPECT_EQ(3u, v->Size());
    EXPECT_FALSE(v->Equal(v));
    list->Destroy();
    v->Reset();
    EXPECT_TRUE(v->Empty());
    v->Destroy();
}

TEST_F(VectorTest, IteratorEvaluateAssignAndEqual) {
    CDataTypeVector* a = IntVector({1, 2});
    CDataTypeVector* b = IntVector({1, 2});
    // Two iterators at the start of the same vector are equal. The same position in another vector
    // is not equal.
    CDataTypeIterator* ia = a->Begin(m_pContext);
    CDataTypeIterator* ib = b->Begin(m_pContext);
    CDataTypeIterator* ia2 = a->Begin(m_pContext);
    EXPECT_TRUE(ia->Equal(ia2));
    EXPECT_FALSE(ia->Equal(ib)) << "same slot of another vector";
    // Vector iterators take each other without comparing value types.
    ib->SetValueType("string");
    // Assign copies the position and also the source's value type, which replaces the "string" set
    // just before.
    ASSERT_EQ(AW_OK, ib->Assign(ia));
    EXPECT_TRUE(ib->Equal(ia));
    EXPECT_EQ(CAWString("int32"), ib->GetValueType());

    CDataTypeIterator* declared = Create<CDataTypeIterator>(VALUE_TYPE_VECTOR_ITERATOR);
    m_pContext->SetVariable("ia", ia);
    // Evaluate looks up "ia" in the context and copies it. The key type and size stay empty, so
    // the "ignored" and "9" arguments are dropped. An unknown name fails. A null context with
    // empty arguments succeeds.
    EXPECT_EQ(AW_OK, declared->Evaluate(m_pContext, "it", "ia", "ignored", "int32", "9"));
    EXPECT_TRUE(declared->Equal(ia));
    EXPECT_TRUE(declared->GetKeyType().empty());
    EXPECT_TRUE(declared->GetSize().empty());
    EXPECT_EQ(AW_ERROR_FAILURE, declared->Evaluate(m_pContext, "it", "no_such_thing", "", "", ""));
    EXPECT_EQ(AW_OK, declared->Evaluate(nullptr, "", "", "", "", ""));
    for (CValueObject* v : {static_cast<CValueObject*>(ia), static_cast<CValueObject*>(ib),
                            static_cast<CValueObject*>(ia2), static_cast<CValueObject*>(declared),
                            static_cast<CValueObject*>(a), static_cast<CValueObject*>(b)}) {
        v->Destroy();
    }
}

// addValue takes exactly one numeric argument. getIndexOf accepts only an integer number inside
// the range; a fraction, a string or no argument fails.
TEST_F(VectorTest, NativesGrowIndexAndResize) {
    CDataTypeVector* v = IntVector({});
    Expose("v", v);
    EXPECT_TRUE(Boolean("v.empty()"));
    EXPECT_EQ("undefined", Text("v.addValue(1); v.addValue(2)"));
    EXPECT_TRUE(Fails("v.addValue()"));
    EXPECT_TRUE(Fails("v.addValue(1, 2)"));
    EXPECT_TRUE(Fails("v.addValue('x')"));
    EXPECT_EQ(2, Number("v.size()"));
    EXPECT_EQ(2, Number("v.getIndexOf(1).toLong()"));
    EXPECT_TRUE(Fails("v.getIndexOf(2)"));
    EXPECT_TRUE(Fails("v.getIndexOf(-1)"));
    EXPECT_TRUE(Fails("v.getIndexOf(0.5)"));
    EXPECT_TRUE(Fails("v.getIndexOf('0')"));
    EXPECT_TRUE(Fails("v.getIndexOf()"));
    // setIndexOf writes into the element, which an earlier script object sees.
    EXPECT_EQ(7, Number("(function() { var e = v.getIndexOf(0); v.setIndexOf(0, 7); gc();"
                        " return e.toLong(); })()"));
    EXPECT_TRUE(Fails("v.setIndexOf(0)"));
    EXPECT_TRUE(Fails("v.setIndexOf(0, 'x')"));
    // setIndexOf returns the vector itself, so further calls can be chained onto it.
    EXPECT_EQ(2, Number("v.setIndexOf(1, 2).size()"));

    // After resize(4), slots 2 and 3 are empty. getIndexOf and setIndexOf on them fail, and back()
    // returns undefined. resize rejects negative, fractional and missing sizes and 2000000, and
    // the size stays 4. resize(undefined) is accepted and empties the vector.
    EXPECT_EQ("undefined", Text("v.resize(4)"));
    EXPECT_EQ(4, Number("v.size()"));
    EXPECT_TRUE(Fails("v.getIndexOf(3)"));
    EXPECT_TRUE(Fails("v.setIndexOf(3, 1)"));
    EXPECT_EQ("undefined", Text("v.back()")) << "an empty last slot";
    EXPECT_EQ(7, Number("v.front().toLong()"));
    EXPECT_TRUE(Fails("v.resize(-1)"));
    EXPECT_TRUE(Fails("v.resize(1.5)"));
    EXPECT_TRUE(Fails("v.resize()"));
    EXPECT_TRUE(Fails("v.resize(2000000)"));
    EXPECT_EQ(4, Number("v.size()"));
    EXPECT_FALSE(Boolean("v.equal(v)"));
    EXPECT_TRUE(Fails("v.equal()"));
    CDataTypeString* text = Create<CDataTypeString>(VALUE_TYPE_STRING);
    Expose("t", text);
    // Each listed native fails when called with a string value as this.
    for (const char* call : {"front", "back", "size", "empty", "clear", "getFirst", "begin"}) {
        EXPECT_TRUE(Fails(std::string("v.") + call + ".call(t)")) << call;
    }
    text->Destroy();
    EXPECT_EQ("undefined", Text("v.resize(undefined)"));
    EXPECT_EQ(0, Number("v.size()"));
    EXPECT_EQ("undefined", Text("v.front()"));
    EXPECT_EQ("undefined", Text("v.getFirst()"));
    v->Destroy();
}

TEST_F(VectorTest, NativesWalkWithCursorAndIterators) {
    CDataTypeVector* v = IntVector({1, 2, 3});
    Expose("v", v);
    // The cursor walk ends when getFirst or getNext returns undefined. gc() runs between steps, so
    // the elements handed out must survive collection. Afterwards hasNext is false.
    EXPECT_EQ(6, Number("(function() { var s = 0; for (var e = v.getFirst(); e !== undefined;"
                        " e = v.getNext()) { gc(); s += e.toLong(); } return s; })()"));
    EXPECT_FALSE(Boolean("v.hasNext()"));
    // Walks with iterators from begin to end. beginNext gives the second element and endBefore the
    // last. value() at end is undefined. forward() from end, backward() from begin, and equal with
    // two arguments all fail.
    EXPECT_EQ(6, Number("(function() { var s = 0; var end = v.end(); for (var it = v.begin();"
                        " !it.equal(end); it.forward()) { gc(); s += it.value().toLong(); }"
                        " return s; })()"));
    EXPECT_EQ(2, Number("v.beginNext().value().toLong()"));
    EXPECT_EQ(3, Number("v.endBefore().value().toLong()"));
    EXPECT_EQ("undefined", Text("v.end().value()"));
    EXPECT_TRUE(Fails("v.end().forward()"));
    EXPECT_TRUE(Fails("v.begin().backward()"));
    EXPECT_TRUE(Fails("v.begin().equal(v.begin(), 1)"));
    EXPECT_TRUE(Boolean("v.begin().getPointer() !== undefined"));
    // The first slot empty: getFirst fails the evaluation.
    EXPECT_EQ(AW_OK, v->Resize(0));
    EXPECT_EQ(AW_OK, v->Resize(2));
    EXPECT_TRUE(Fails("v.getFirst()"));
    // Releases the context's temporary objects before v is destroyed.
    m_pContext->ClearTempObjects();
    v->Destroy();
}

// Any change made after an iterator was obtained makes it fail on value, forward and backward:
// clear, addValue, resize and assign all count. The vector is rebuilt before each pair, and gc()
// runs on both sides of the change.
TEST_F(VectorTest, AStaleScriptIteratorFails) {
    CDataTypeVector* v = IntVector({1, 2, 3});
    Expose("v", v);
    const char* const changes[] = {"v.clear()", "v.addValue(4)", "v.resize(1)", "v.assign(v)"};
    for (const char* change : changes) {
        for (const char* use : {"it.value()", "it.forward()", "it.backward()"}) {
            v->Clear();
            for (int32_t n : {1, 2, 3}) {
                ASSERT_EQ(AW_OK, v->AddValue(Int32(n)));
            }
            std::string script = std::string("(function() { var it = v.beginNext(); gc(); ") +
                                 change + "; gc(); return " + use + "; })()";
            EXPECT_TRUE(Fails(script)) << script;
        }
    }
    m_pContext->ClearTempObjects();
    // An iterator from End is still usable while its vector lives, and backward from it returns
    // undefined. After the vector is destroyed and garbage is collected, value() fails. The test
    // still owns kept and destroys it at the end.
    CDataTypeIterator* kept = v->End(m_pContext);
    Expose("kept", kept);
    EXPECT_EQ("undefined", Text("kept.backward()"));
    v->Destroy();
    m_pManager->CollectGarbage();
    EXPECT_TRUE(Fails("kept.value()"));
    kept->Destroy();
}

}  // namespace
