// What every container and iterator shares: the registry knows them, the
// operations a container does not support answer as agreed, iterators refuse
// stale positions, elements are owned and destroyed, copies are deep, and a
// container can be assigned from a value that lives inside it.
#include "ContainerTestFixture.h"

#include <string>

#include "values/DataTypeArray.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeStack.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVector.h"

namespace {

// Builds containers filled the way each kind allows, so one test body can loop over every
// container type.
class ContainerTest : public ContainerTestBase {
protected:
    // A container of the type with int32 elements 1..count, through the
    // operation each offers for filling.
    CDataTypeContainer* Filled(int typeId, int count) {
        CDataTypeContainer* c = Create<CDataTypeContainer>(typeId);
        // An array is sized by the last Evaluate argument, so its count elements already exist and
        // only get their values 1..count through GetIndexOf.
        if (typeId == VALUE_TYPE_ARRAY) {
            EXPECT_EQ(AW_OK, c->Evaluate(nullptr, "a", "", "", "int32",
                                         CAWString(std::to_string(count).c_str())));
            for (int i = 0; i < count; ++i) {
                CValueObject* e = nullptr;
                EXPECT_EQ(AW_OK, c->GetIndexOf(i, e));
                static_cast<CDataTypeInteger*>(e)->SetLong(i + 1);
            }
            return c;
        }
        // Other kinds start empty with int32 elements. Stacks and queues are filled by Push, lists
        // and vectors by AddValue; Filled(VALUE_TYPE_LIST, 3) gives [1,2,3].
        EXPECT_EQ(AW_OK, c->Evaluate(nullptr, "c", "", "", "int32", ""));
        for (int i = 0; i < count; ++i) {
            if (typeId == VALUE_TYPE_STACK || typeId == VALUE_TYPE_QUEUE) {
                EXPECT_EQ(AW_OK, c->Push(Int32(i + 1)));
            } else {
                EXPECT_EQ(AW_OK, c->AddValue(Int32(i + 1)));
            }
        }
        return c;
    }
};

// All five container kinds; only the first three hand out iterators.
const int kContainers[] = {VALUE_TYPE_LIST, VALUE_TYPE_VECTOR, VALUE_TYPE_ARRAY, VALUE_TYPE_STACK,
                           VALUE_TYPE_QUEUE};
// The containers whose iterators walk them.
const int kIterable[] = {VALUE_TYPE_LIST, VALUE_TYPE_VECTOR, VALUE_TYPE_ARRAY};

TEST_F(ContainerTest, TheRegistryMakesEveryContainerAndIteratorByIdAndName) {
    const struct {
        int id;
        const char* name;
        bool container;
    } cases[] = {
        {VALUE_TYPE_LIST, "list", true},     {VALUE_TYPE_LIST_ITERATOR, "list-iterator", false},
        {VALUE_TYPE_QUEUE, "queue", true},   {VALUE_TYPE_STACK, "stack", true},
        {VALUE_TYPE_VECTOR, "vector", true}, {VALUE_TYPE_VECTOR_ITERATOR, "vector-iterator", false},
        {VALUE_TYPE_ARRAY, "array", true},   {VALUE_TYPE_ARRAY_ITERATOR, "array-iterator", false}};
    // Each name must give a value of the matching id and type name. Container and iterator flags
    // are exclusive, and no container or iterator counts as an integer.
    for (const auto& c : cases) {
        CValueObject* value = m_pEngine->CreateDataTypeByName(c.name);
        ASSERT_NE(nullptr, value) << c.name;
        EXPECT_EQ(c.id, value->GetTypeId());
        EXPECT_EQ(CAWString(c.name), value->GetTypeName());
        CDataTypeBase* data = static_cast<CDataTypeBase*>(value);
        EXPECT_TRUE(value->IsDataType());
        EXPECT_EQ(c.container, data->IsContainer()) << c.name;
        EXPECT_EQ(!c.container, data->IsIterator()) << c.name;
        EXPECT_FALSE(data->IsInteger());
        value->Destroy();
    }
}

TEST_F(ContainerTest, UnsupportedOperationsAnswerAsAgreed) {
    for (int id : kContainers) {
        CDataTypeContainer* c = Filled(id, 2);
        CValueObject* out = nullptr;
        // PopFront and PushBack are refused by all five kinds.
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, c->PopFront(out)) << id;
        // A refused value is consumed: the live count at the end tells.
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, c->PushBack(nullptr)) << id;
        c->Destroy();
    }
    CDataTypeContainer* stack = Filled(VALUE_TYPE_STACK, 1);
    // A sentinel pointer that is only compared, never dereferenced. It shows that a refused
    // GetFirst or Front leaves the out-parameter as it was.
    CValueObject* untouched = reinterpret_cast<CValueObject*>(0x1);
    bool flag = true;
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, stack->GetFirst(untouched));
    // A one-element stack answers HasNext with AW_OK and true, although it refuses GetFirst.
    EXPECT_EQ(AW_OK, stack->HasNext(flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(reinterpret_cast<CValueObject*>(0x1), untouched);
    EXPECT_EQ(nullptr, stack->Begin(m_pContext));
    EXPECT_EQ(nullptr, stack->End(m_pContext));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, stack->Insert(Int32(0), Int32(1)));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, stack->AddValue(Int32(1)));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, stack->Front(untouched));
    stack->Destroy();

    CDataTypeContainer* list = Filled(VALUE_TYPE_LIST, 1);
    // A list refuses stack operations and index access, and Top gives null.
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, list->Push(Int32(1)));
    CValueObject* none = nullptr;
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, list->GetIndexOf(0, none));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, list->SetIndexOf(0, none));
    EXPECT_EQ(nullptr, list->Top());
    list->Destroy();
}

TEST_F(ContainerTest, WritingIntoAHandedOutElementChangesTheContainer) {
    for (int id : kIterable) {
        CDataTypeContainer* c = Filled(id, 3);
        CValueObject* first = nullptr;
        ASSERT_EQ(AW_OK, c->GetFirst(first)) << id;
        // Writes through the pointer GetFirst handed out; an iterator then reads that same object
        // and the JSON shows 42 first.
        static_cast<CDataTypeInteger*>(first)->SetLong(42);
        CDataTypeIterator* it = c->Begin(m_pContext);
        ASSERT_NE(nullptr, it);
        CValueObject* seen = nullptr;
        ASSERT_EQ(AW_OK, it->Value(seen));
        EXPECT_EQ(first, seen) << "elements are handed out, not copied";
        EXPECT_EQ(42, IntOf(seen));
        EXPECT_EQ("[42,2,3]", std::string(c->ToJson().c_str())) << id;
        it->Destroy();
        c->Destroy();
    }
}

TEST_F(ContainerTest, AnIteratorRefusesToStepOrReadOnceItsContainerChanged) {
    for (int id : kIterable) {
        CDataTypeContainer* c = Filled(id, 3);
        CDataTypeIterator* it = c->Begin(m_pContext);
        ASSERT_NE(nullptr, it) << id;
        // One step from Begin lands on the second element, value 2.
        ASSERT_EQ(AW_OK, it->Forward());
        CValueObject* out = nullptr;
        ASSERT_EQ(AW_OK, it->Value(out));
        EXPECT_EQ(2, IntOf(out));
        EXPECT_EQ(c, it->GetContainer());

        // A structural change: new elements replace the old ones.
        CValueObject* copy = c->Clone();
        ASSERT_NE(nullptr, copy);
        ASSERT_EQ(AW_OK, c->Assign(copy));
        copy->Destroy();
        out = nullptr;
        // A detached iterator reports no container, fails Value without writing the out-parameter
        // and refuses both steps.
        EXPECT_EQ(nullptr, it->GetContainer()) << id;
        EXPECT_EQ(AW_ERROR_FAILURE, it->Value(out)) << id;
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(AW_ERROR_FAILURE, it->Forward()) << id;
        EXPECT_EQ(AW_ERROR_FAILURE, it->Backward()) << id;
        // Erasing with the stale iterator is refused (arrays never erase), and the size stays 3.
        EXPECT_EQ(id == VALUE_TYPE_ARRAY ? AW_ERROR_NOT_IMPLEMENTED : AW_ERROR_FAILURE,
                  c->Erase(it))
            << id;
        EXPECT_EQ(3u, c->Size());
        it->Destroy();
        c->Destroy();
    }
}

TEST_F(ContainerTest, AnIteratorOutlivingItsContainerIsRefusedWithoutTouchingIt) {
    for (int id : kIterable) {
        CDataTypeContainer* c = Filled(id, 2);
        CDataTypeIterator* it = c->Begin(m_pContext);
        // The clone is taken before the container goes, so both iterators must notice its
        // destruction independently.
        CDataTypeIterator* copy = static_cast<CDataTypeIterator*>(it->Clone());
        ASSERT_NE(nullptr, copy);
        c->Destroy();
        // ASan reports any read of the freed container or its elements.
        CValueObject* out = nullptr;
        EXPECT_EQ(nullptr, it->GetContainer());
        EXPECT_EQ(AW_ERROR_FAILURE, it->Value(out)) << id;
        EXPECT_EQ(AW_ERROR_FAILURE, copy->Forward()) << id;
        EXPECT_EQ(AW_ERROR_FAILURE, copy->Backward()) << id;
        // Equal is skipped for arrays, whose iterators would still compare their indexes and could
        // answer true.
        if (id != VALUE_TYPE_ARRAY) {
            // Array iterators compare indexes only; the others need a live
            // container on both sides.
            EXPECT_FALSE(it->Equal(copy)) << id;
        }
        it->Destroy();
        copy->Destroy();
    }
}

TEST_F(ContainerTest, ContainersMadeDirectlyStillGuardTheirIterators) {
    // A container built as a member of something else has no object id until
    // it hands out an iterator.
    auto* list = new CDataTypeList(m_pEngine);
    list->SetValueType("int32");
    ASSERT_EQ(AW_OK, list->AddValue(Int32(5)));
    CDataTypeIterator* it = list->Begin(m_pContext);
    ASSERT_NE(nullptr, it);
    EXPECT_NE(0u, list->GetObjectId());
    delete list;
    CValueObject* out = nullptr;
    EXPECT_EQ(AW_ERROR_FAILURE, it->Value(out));
    it->Destroy();
}

TEST_F(ContainerTest, StepsStayBetweenTheFirstElementAndTheEnd) {
    for (int id : {VALUE_TYPE_LIST, VALUE_TYPE_VECTOR}) {
        CDataTypeContainer* c = Filled(id, 2);
        CDataTypeIterator* begin = c->Begin(m_pContext);
        CDataTypeIterator* end = c->End(m_pContext);
        // With two elements, Begin cannot step back and End cannot step on or be read. Two steps
        // from Begin reach End, and a third fails and leaves it there.
        EXPECT_EQ(AW_ERROR_FAILURE, begin->Backward()) << id;
        EXPECT_EQ(AW_ERROR_FAILURE, end->Forward()) << id;
        CValueObject* out = nullptr;
        EXPECT_EQ(AW_ERROR_FAILURE, end->Value(out));
        EXPECT_EQ(AW_OK, begin->Forward());
        EXPECT_EQ(AW_OK, begin->Forward());
        EXPECT_TRUE(begin->Equal(end)) << id;
        EXPECT_EQ(AW_ERROR_FAILURE, begin->Forward()) << id;
        EXPECT_TRUE(begin->Equal(end)) << id;
        // One step back from End reads the last element, value 2.
        EXPECT_EQ(AW_OK, end->Backward());
        ASSERT_EQ(AW_OK, end->Value(out));
        EXPECT_EQ(2, IntOf(out));
        begin->Destroy();
        end->Destroy();
        c->Destroy();
    }
    // The array's end is its last element; one step further is the limit.
    CDataTypeContainer* array = Filled(VALUE_TYPE_ARRAY, 2);
    CDataTypeIterator* last = array->End(m_pContext);
    CValueObject* out = nullptr;
    ASSERT_EQ(AW_OK, last->Value(out));
    EXPECT_EQ(2, IntOf(out));
    // From the array's End one Forward is allowed to a position past the last element, where Value
    // fails; a second Forward fails.
    EXPECT_EQ(AW_OK, last->Forward());
    EXPECT_EQ(AW_ERROR_FAILURE, last->Value(out));
    EXPECT_EQ(AW_ERROR_FAILURE, last->Forward());
    CDataTypeIterator* first = array->Begin(m_pContext);
    EXPECT_EQ(AW_ERROR_FAILURE, first->Backward());
    last->Destroy();
    first->Destroy();
    array->Destroy();
}

TEST_F(ContainerTest, EraseTakesOnlyItsOwnIteratorsAndDestroysTheElement) {
    for (int id : {VALUE_TYPE_LIST, VALUE_TYPE_VECTOR}) {
        CDataTypeContainer* a = Filled(id, 3);
        CDataTypeContainer* b = Filled(id, 3);
        CDataTypeIterator* foreign = b->Begin(m_pContext);
        // An iterator of b, the end iterator, null and an array iterator are all refused, and both
        // sizes stay 3.
        EXPECT_EQ(AW_ERROR_FAILURE, a->Erase(foreign)) << id;
        EXPECT_EQ(3u, a->Size());
        EXPECT_EQ(3u, b->Size());
        CDataTypeIterator* atEnd = a->End(m_pContext);
        EXPECT_EQ(AW_ERROR_FAILURE, a->Erase(atEnd)) << id;
        EXPECT_EQ(AW_ERROR_FAILURE, a->Erase(nullptr));
        // An iterator of another kind is refused too.
        CDataTypeContainer* array = Filled(VALUE_TYPE_ARRAY, 1);
        CDataTypeIterator* arrayIt = array->Begin(m_pContext);
        EXPECT_EQ(AW_ERROR_FAILURE, a->Erase(arrayIt));

        // Counted after the iterators above exist. Two more iterators (+2) and one erased element
        // (-1) give before + 1.
        size_t before = m_pEngine->GetObjectCount();
        CDataTypeIterator* it = a->Begin(m_pContext);
        CDataTypeIterator* other = a->Begin(m_pContext);
        ASSERT_EQ(AW_OK, it->Forward());
        ASSERT_EQ(AW_OK, a->Erase(it)) << id;
        EXPECT_EQ(2u, a->Size());
        // The erased element is gone (two iterators were added meanwhile).
        EXPECT_EQ(before + 1, m_pEngine->GetObjectCount());
        CValueObject* out = nullptr;
        ASSERT_EQ(AW_OK, it->Value(out)) << "the erasing iterator moves to the next element";
        EXPECT_EQ(3, IntOf(out));
        EXPECT_EQ(AW_ERROR_FAILURE, other->Value(out)) << "other iterators are stale";
        EXPECT_EQ("[1,3]", std::string(a->ToJson().c_str()));

        // The five iterators go before the containers they came from.
        for (CValueObject* v :
             {static_cast<CValueObject*>(foreign), static_cast<CValueObject*>(atEnd),
              static_cast<CValueObject*>(arrayIt), static_cast<CValueObject*>(it),
              static_cast<CValueObject*>(other)}) {
            v->Destroy();
        }
        array->Destroy();
        a->Destroy();
        b->Destroy();
    }
}

// A walk with GetFirst/GetNext that erases elements as it goes sees every
// element once and in order: removing the element under the cursor moves the
// cursor onto the next one, which GetNext then gives; an erase before the
// cursor (vector) leaves the cursor on its element.
TEST_F(ContainerTest, AWalkThatErasesSeesEveryElementOnce) {
    // Twelve elements, so the patterns erase several times and at the last position.
    const int n = 12;
    const struct {
        const char* name;
        // Which element, by its value 1..n, to erase when the walk is on
        // value v: 0 for none, v for the current one.
        int (*victim)(int v);
    } patterns[] = {
        {"every current", [](int v) { return v; }},
        {"odd current", [](int v) { return v % 2 ? v : 0; }},
        {"last current", [](int v) { return v == n ? v : 0; }},
        {"the first, from later on", [](int v) { return v == 5 ? 1 : 0; }},
        {"the one before", [](int v) { return v % 3 == 0 ? v - 1 : 0; }},
    };
    for (int id : {VALUE_TYPE_LIST, VALUE_TYPE_VECTOR}) {
        for (const auto& p : patterns) {
            CDataTypeContainer* c = Filled(id, n);
            std::string seen;
            std::string expected;
            CValueObject* e = nullptr;
            int v = 0;
            // The walk goes on while GetNext answers AW_OK. Every victim is the current or an
            // earlier element, so all twelve values must still appear once, in order.
            for (int rv = c->GetFirst(e); rv == AW_OK; rv = c->GetNext(e)) {
                seen += std::to_string(IntOf(e)) + ";";
                // The expected text is 1..n in order, whatever the pattern erases.
                expected += std::to_string(++v) + ";";
                const int victim = p.victim(IntOf(e));
                if (victim == 0) {
                    continue;
                }
                // An iterator on the victim, found by walking from the start.
                CDataTypeIterator* it = c->Begin(m_pContext);
                CValueObject* at = nullptr;
                // Steps from the start until the value equals the victim. The empty body works
                // because the loop also stops on a failed Value or Forward, and the assertion
                // below then catches a miss.
                while (it->Value(at) == AW_OK && IntOf(at) != victim && it->Forward() == AW_OK) {
                }
                ASSERT_EQ(victim, IntOf(at)) << p.name;
                ASSERT_EQ(AW_OK, c->Erase(it)) << p.name;
                it->Destroy();
            }
            EXPECT_EQ(expected, seen) << id << " " << p.name;
            c->Destroy();
        }
    }
    // The list's RemoveValue of the element under the cursor too.
    CDataTypeContainer* list = Filled(VALUE_TYPE_LIST, n);
    std::string seen;
    CValueObject* e = nullptr;
    for (int rv = list->GetFirst(e); rv == AW_OK; rv = list->GetNext(e)) {
        seen += std::to_string(IntOf(e)) + ";";
        // A local value equal to the current element but not one of the list's own, so RemoveValue
        // has to compare values.
        CDataTypeInt32 same(nullptr);
        same.SetValue(IntOf(e));
        ASSERT_EQ(AW_OK, list->RemoveValue(&same));
    }
    EXPECT_EQ("1;2;3;4;5;6;7;8;9;10;11;12;", seen);
    // Removing each element under the cursor still shows all twelve and empties the list.
    EXPECT_EQ(0u, list->Size());
    list->Destroy();
}

TEST_F(ContainerTest, AssigningFromAValueInsideTheContainerKeepsWorking) {
    // list<list>: the outer list takes the contents of its own first element.
    CDataTypeList* outer = Create<CDataTypeList>(VALUE_TYPE_LIST);
    outer->SetValueType("list");
    CDataTypeList* inner = Create<CDataTypeList>(VALUE_TYPE_LIST);
    inner->SetValueType("list");
    CDataTypeList* leaf = Create<CDataTypeList>(VALUE_TYPE_LIST);
    leaf->SetValueType("int32");
    ASSERT_EQ(AW_OK, leaf->AddValue(Int32(7)));
    ASSERT_EQ(AW_OK, inner->AddValue(leaf));
    ASSERT_EQ(AW_OK, outer->AddValue(inner));
    // inner is outer's own element. Afterwards outer holds a copy of inner's contents, the one
    // leaf, hence [[7]].
    ASSERT_EQ(AW_OK, outer->Assign(inner));
    ASSERT_EQ(1u, outer->Size());
    EXPECT_EQ("[[7]]", std::string(outer->ToJson().c_str()));
    // Removing by a value that is itself an element compares first.
    CValueObject* only = nullptr;
    ASSERT_EQ(AW_OK, outer->Front(only));
    // The value passed is the element itself; it is compared before the element is destroyed.
    EXPECT_EQ(AW_OK, outer->RemoveValue(only));
    outer->Destroy();

    // vector<vector>: the same through the vector.
    CDataTypeVector* vouter = Create<CDataTypeVector>(VALUE_TYPE_VECTOR);
    vouter->SetValueType("vector");
    CDataTypeVector* vinner = Create<CDataTypeVector>(VALUE_TYPE_VECTOR);
    vinner->SetValueType("int32");
    ASSERT_EQ(AW_OK, vinner->AddValue(Int32(1)));
    ASSERT_EQ(AW_OK, vinner->AddValue(Int32(2)));
    ASSERT_EQ(AW_OK, vouter->AddValue(vinner));
    // vouter takes vinner's elements and its value type, int32, although vinner was one of its
    // elements.
    ASSERT_EQ(AW_OK, vouter->Assign(vinner));
    EXPECT_EQ("[1,2]", std::string(vouter->ToJson().c_str()));
    EXPECT_EQ(CAWString("int32"), vouter->GetValueType());
    vouter->Destroy();

    // array<array>.
    CDataTypeArray* aouter = Create<CDataTypeArray>(VALUE_TYPE_ARRAY);
    // An array of one array element. The inner slot is then given its own element type and size
    // before the outer array is assigned from it.
    ASSERT_EQ(AW_OK, aouter->Evaluate(nullptr, "a", "", "", "array", "1"));
    CValueObject* slot = nullptr;
    ASSERT_EQ(AW_OK, aouter->GetIndexOf(0, slot));
    CDataTypeArray* ainner = static_cast<CDataTypeArray*>(slot);
    ainner->SetValueType("array");
    ainner->SetSize("1");
    EXPECT_EQ(AW_OK, aouter->Assign(ainner));
    aouter->Destroy();
}

TEST_F(ContainerTest, SelfAssignmentKeepsTheElements) {
    for (int id : kIterable) {
        CDataTypeContainer* c = Filled(id, 3);
        // Assigning a container to itself must not clear it first.
        EXPECT_EQ(AW_OK, c->Assign(c)) << id;
        EXPECT_EQ(3u, c->Size()) << id;
        EXPECT_EQ("[1,2,3]", std::string(c->ToJson().c_str())) << id;
        c->Destroy();
    }
}

TEST_F(ContainerTest, ClonesAreDeepAndAssignReplacesWithCopies) {
    for (int id : kIterable) {
        CDataTypeContainer* c = Filled(id, 3);
        c->SetName("orig");
        // A clone carries the name and its own element objects. Changing the original's first
        // element to 9 leaves the clone at [1,2,3].
        CDataTypeContainer* copy = static_cast<CDataTypeContainer*>(c->Clone());
        ASSERT_NE(nullptr, copy) << id;
        EXPECT_EQ(CAWString("orig"), copy->GetName());
        CValueObject* a = nullptr;
        CValueObject* b = nullptr;
        ASSERT_EQ(AW_OK, c->GetFirst(a));
        ASSERT_EQ(AW_OK, copy->GetFirst(b));
        EXPECT_NE(a, b) << "a clone holds its own elements";
        static_cast<CDataTypeInteger*>(a)->SetLong(9);
        EXPECT_EQ("[1,2,3]", std::string(copy->ToJson().c_str())) << id;
        CDataTypeContainer* target = Filled(id, 3);
        ASSERT_EQ(AW_OK, target->Assign(c));
        EXPECT_EQ("[9,2,3]", std::string(target->ToJson().c_str())) << id;
        CValueObject* nullValue = m_pEngine->CreateDataType(VALUE_TYPE_NULL);
        // A null-typed value is accepted, while a null pointer and an int32 are refused. None of
        // the three changes target, which stays [9,2,3].
        EXPECT_EQ(AW_OK, target->Assign(nullValue));
        EXPECT_EQ(AW_ERROR_FAILURE, target->Assign(nullptr));
        CValueObject* number = Int32(4);
        EXPECT_EQ(AW_ERROR_FAILURE, target->Assign(number));
        number->Destroy();
        EXPECT_EQ("[9,2,3]", std::string(target->ToJson().c_str())) << id;
        nullValue->Destroy();
        target->Destroy();
        copy->Destroy();
        c->Destroy();
    }
}

TEST_F(ContainerTest, DestroyingAContainerDestroysEveryElement) {
    size_t before = m_pEngine->GetObjectCount();
    for (int id : kContainers) {
        CDataTypeContainer* c = Filled(id, 5);
        // A filled container adds itself plus its five elements, so the count exceeds before + 5.
        EXPECT_GT(m_pEngine->GetObjectCount(), before + 5) << id;
        c->Clear();
        // Clear on an array zeroes its five elements and keeps them (before + 6). The others drop
        // all elements and leave only the container (before + 1).
        if (id == VALUE_TYPE_ARRAY) {
            // The array clears its elements' values and keeps them.
            EXPECT_EQ(before + 6, m_pEngine->GetObjectCount());
            EXPECT_EQ("[0,0,0,0,0]", std::string(c->ToJson().c_str()));
        } else {
            EXPECT_EQ(before + 1, m_pEngine->GetObjectCount()) << id;
            EXPECT_TRUE(c->Empty());
        }
        c->Destroy();
        EXPECT_EQ(before, m_pEngine->GetObjectCount()) << id;
        c = Filled(id, 3);
        // Reset drops every element for all kinds, arrays included, and also empties the name and
        // the value type.
        c->Reset();
        EXPECT_EQ(before + 1, m_pEngine->GetObjectCount()) << id;
        EXPECT_TRUE(c->GetName().empty());
        EXPECT_TRUE(c->GetValueType().empty());
        c->Destroy();
    }
}

TEST_F(ContainerTest, ElementsOfOtherValueTypesThroughScriptsAndForms) {
    const struct {
        const char* valueType;
        const char* script;
        const char* json;
    } cases[] = {{"double", "c.addValue(2.5).addValue(-1.5)", "[2.5,-1.5]"},
                 {"boolean", "c.addValue(true).addValue(false)", "[true,false]"},
                 {"string", "c.addValue('a').addValue('b')", "[\"a\",\"b\"]"},
                 {"int64", "c.addValue(-3).addValue(4)", "[-3,4]"}};
    for (const auto& k : cases) {
        CDataTypeList* list = Create<CDataTypeList>(VALUE_TYPE_LIST);
        ASSERT_EQ(AW_OK, list->Evaluate(nullptr, "c", "", "", k.valueType, ""));
        Expose("c", list);
        // addValue returns the container in script, so the two calls chain before size().
        EXPECT_EQ(2, Number(std::string(k.script) + ".size()")) << k.valueType;
        EXPECT_EQ(k.json, Text("c.toJson()")) << k.valueType;
        // The stream form reads back into a clone whose elements were changed.
        CAWMessageBlock block(128);
        CValueByteStream out(block);
        ASSERT_EQ(AW_OK, list->StreamTo(out)) << k.valueType;
        EXPECT_EQ(list->GetStreamSize(), block.GetChainedLength()) << k.valueType;
        CDataTypeList* copy = static_cast<CDataTypeList*>(list->Clone());
        CValueObject* first = nullptr;
        ASSERT_EQ(AW_OK, copy->GetFirst(first));
        // The clone's first element is cleared so that reading the stream back has something to
        // restore.
        first->Clear();
        CValueByteStream in(block);
        ASSERT_EQ(AW_OK, copy->StreamFrom(in)) << k.valueType;
        EXPECT_EQ(std::string(k.json), std::string(copy->ToJson().c_str())) << k.valueType;
        copy->Destroy();
        // Removes "c" from the script global and from the fixture's exposed list, so the next case
        // can expose a new "c".
        JS::RootedObject global(cx(), m_pManager->GetGlobal());
        JS_DeleteProperty(cx(), global, "c");
        m_exposed.pop_back();
        list->Destroy();
    }

    // A stack of untyped variables takes any script value; a vector of
    // doubles takes fractions that an index refuses.
    CDataTypeContainer* stack = Create<CDataTypeContainer>(VALUE_TYPE_STACK);
    ASSERT_EQ(AW_OK, stack->Evaluate(nullptr, "s", "", "", "variable", ""));
    CDataTypeVector* vector = Create<CDataTypeVector>(VALUE_TYPE_VECTOR);
    ASSERT_EQ(AW_OK, vector->Evaluate(nullptr, "v", "", "", "double", ""));
    Expose("s", stack);
    Expose("v", vector);
    EXPECT_EQ(3, Number("s.push('x').push(1.5).push(true).size()"));
    // Elements of a "variable" stack keep the variable type whatever the script pushed.
    EXPECT_EQ(VALUE_TYPE_VARIABLE, stack->Top()->GetTypeId());
    EXPECT_EQ("undefined", Text("v.addValue(0.25); v.addValue(3.5)"));
    // A whole number is a 32-bit integer to the conversions, which a double
    // element does not take.
    EXPECT_TRUE(Fails("v.addValue(3)"));
    EXPECT_EQ("[0.25,3.5]", std::string(vector->ToJson().c_str()));
    // An index must be whole, so 0.5 fails.
    EXPECT_TRUE(Fails("v.getIndexOf(0.5)"));
    stack->Destroy();
    vector->Destroy();
}

TEST_F(ContainerTest, AContainerIsNeverItsOwnElement) {
    const struct {
        int id;
        const char* valueType;
    } cases[] = {{VALUE_TYPE_LIST, "list"},
                 {VALUE_TYPE_VECTOR, "vector"},
                 {VALUE_TYPE_STACK, "stack"},
                 {VALUE_TYPE_QUEUE, "queue"}};
    for (const auto& c : cases) {
        CDataTypeContainer* self = Create<CDataTypeContainer>(c.id);
        self->SetValueType(c.valueType);
        // The element type is the container's own kind, so the type check alone would accept the
        // container; it is refused as its own element.
        int rv = (c.id == VALUE_TYPE_STACK || c.id == VALUE_TYPE_QUEUE) ? self->Push(self)
                                                                        : self->AddValue(self);
        EXPECT_EQ(AW_ERROR_FAILURE, rv) << c.valueType;
        EXPECT_TRUE(self->Empty()) << c.valueType;
        // The refused container is still valid, so the test can destroy it.
        EXPECT_TRUE(self->IsValid()) << "refused, not destroyed";
        self->Destroy();
    }
    CDataTypeContainer* vector = Filled(VALUE_TYPE_VECTOR, 1);
    // Insert into a vector refuses the vector itself and leaves [1].
    EXPECT_EQ(AW_ERROR_FAILURE, vector->Insert(Int32(0), vector));
    EXPECT_TRUE(vector->IsValid());
    EXPECT_EQ("[1]", std::string(vector->ToJson().c_str()));
    vector->Destroy();
}

TEST_F(ContainerTest, EveryNativeFailsOnAnotherValueAndOnADestroyedOne) {
    const struct {
        const char* name;
        int id;
        std::vector<const char*> natives;
    } classes[] = {
        {"l",
         VALUE_TYPE_LIST,
         {"addValue", "removeValue", "size", "clear", "assign", "getFirst", "getNext", "hasNext",
          "toJson", "begin", "end", "beginNext", "endBefore", "front", "back", "getPointer"}},
        {"v",
         VALUE_TYPE_VECTOR,
         {"addValue", "size", "clear", "empty", "assign", "getFirst", "getNext", "hasNext", "begin",
          "end", "beginNext", "endBefore", "front", "back", "equal", "resize", "getPointer",
          "getIndexOf", "setIndexOf"}},
        {"a",
         VALUE_TYPE_ARRAY,
         {"getFirst", "getNext", "hasNext", "setIndexOf", "size", "clear", "getIndexOf", "assign",
          "getPointer"}},
        {"s", VALUE_TYPE_STACK, {"push", "top", "empty", "pop", "size", "clear", "getPointer"}},
        {"q",
         VALUE_TYPE_QUEUE,
         {"push", "pop", "size", "clear", "empty", "front", "back", "getPointer"}},
        {"li", VALUE_TYPE_LIST_ITERATOR, {"value", "forward", "backward", "equal", "getPointer"}},
        {"vi", VALUE_TYPE_VECTOR_ITERATOR, {"value", "forward", "backward", "equal", "getPointer"}},
        {"ai", VALUE_TYPE_ARRAY_ITERATOR, {"value", "forward", "backward", "equal", "getPointer"}}};
    CDataTypeString* text = Create<CDataTypeString>(VALUE_TYPE_STRING);
    Expose("t", text);
    std::vector<CValueObject*> values;
    for (const auto& c : classes) {
        // Iterator kinds get a container of the matching kind first and then its Begin iterator.
        // The container is pushed before the iterator, so the reverse walk below destroys
        // iterators first.
        CValueObject* value = Filled(c.id == VALUE_TYPE_LIST_ITERATOR     ? VALUE_TYPE_LIST
                                     : c.id == VALUE_TYPE_VECTOR_ITERATOR ? VALUE_TYPE_VECTOR
                                     : c.id == VALUE_TYPE_ARRAY_ITERATOR  ? VALUE_TYPE_ARRAY
                                                                          : c.id,
                                     2);
        if (c.id != value->GetTypeId()) {
            CDataTypeContainer* container = static_cast<CDataTypeContainer*>(value);
            values.push_back(container);
            value = container->Begin(m_pContext);
        }
        values.push_back(value);
        Expose(c.name, value);
        for (const char* native : c.natives) {
            // Each native is called with the string t as its this and must fail instead of
            // treating t as its own kind.
            std::string call = std::string(c.name) + "." + native + ".call(t, 1, 2)";
            EXPECT_TRUE(Fails(call)) << call;
        }
    }
    // Iterators first, then their containers.
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        (*it)->Destroy();
    }
    // Collects garbage after the destroys, so the second round calls natives on script objects
    // whose values are gone.
    m_pManager->CollectGarbage();
    for (const auto& c : classes) {
        for (const char* native : c.natives) {
            // Called on their own objects now destroyed, every native must still fail.
            std::string call = std::string(c.name) + "." + native + "(1, 2)";
            EXPECT_TRUE(Fails(call)) << call;
        }
    }
    text->Destroy();
}

}  // namespace
