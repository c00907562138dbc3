// The stack and the queue: order, ownership of pushed and refused values,
// copies without elements, and their script natives.
#include "ContainerTestFixture.h"

#include "values/DataTypeInteger.h"
#include "values/DataTypeStack.h"
#include "values/DataTypeString.h"

namespace {

class StackQueueTest : public ContainerTestBase {
protected:
    CDataTypeContainer* Make(int typeId) {
        CDataTypeContainer* c = Create<CDataTypeContainer>(typeId);
        // Evaluate names the container "s" and fixes its element type as "int32". The queue later
        // refuses values whose type differs from this, as the tests below show.
        EXPECT_EQ(AW_OK, c->Evaluate(nullptr, "s", "", "", "int32", ""));
        // Pushing 1, 2 and 3 in that order puts 3 on top of a stack and 1 at the front of a queue.
        // The caller owns the returned container and must Destroy it.
        for (int32_t v : {1, 2, 3}) {
            EXPECT_EQ(AW_OK, c->Push(Int32(v)));
        }
        return c;
    }
};

TEST_F(StackQueueTest, OrderOfTopFrontBackAndPop) {
    const struct {
        int id;
        int32_t top, afterPop;
    } cases[] = {{VALUE_TYPE_STACK, 3, 2}, {VALUE_TYPE_QUEUE, 1, 2}};
    for (const auto& c : cases) {
        CDataTypeContainer* s = Make(c.id);
        EXPECT_EQ(3u, s->Size());
        EXPECT_EQ(c.top, IntOf(s->Top())) << c.id;
        // Counting engine objects around Pop shows that the container owns its elements: one pop
        // destroys exactly one object.
        size_t before = m_pEngine->GetObjectCount();
        EXPECT_EQ(AW_OK, s->Pop());
        EXPECT_EQ(before - 1, m_pEngine->GetObjectCount()) << "the popped element is destroyed";
        EXPECT_EQ(c.afterPop, IntOf(s->Top())) << c.id;
        EXPECT_EQ(AW_OK, s->Pop());
        EXPECT_EQ(AW_OK, s->Pop());
        EXPECT_TRUE(s->Empty());
        EXPECT_EQ(nullptr, s->Top());
        // This fourth pop runs on an already emptied container and still returns AW_OK.
        EXPECT_EQ(AW_OK, s->Pop()) << "popping an empty container is no error";
        s->Destroy();
    }
    CDataTypeContainer* q = Make(VALUE_TYPE_QUEUE);
    CValueObject* e = nullptr;
    ASSERT_EQ(AW_OK, q->Front(e));
    EXPECT_EQ(1, IntOf(e));
    ASSERT_EQ(AW_OK, q->Back(e));
    EXPECT_EQ(3, IntOf(e));
    q->Clear();
    // After Clear, both ends of the queue report AW_ERROR_FAILURE. The stack instead answers
    // AW_ERROR_NOT_IMPLEMENTED below, whatever it holds.
    EXPECT_EQ(AW_ERROR_FAILURE, q->Front(e));
    EXPECT_EQ(AW_ERROR_FAILURE, q->Back(e));
    q->Destroy();
    CDataTypeContainer* s = Make(VALUE_TYPE_STACK);
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, s->Front(e));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, s->Back(e));
    s->Destroy();
}

TEST_F(StackQueueTest, TheStackTakesAnyValueTheQueueOnlyItsValueType) {
    CDataTypeContainer* s = Make(VALUE_TYPE_STACK);
    CDataTypeContainer* q = Make(VALUE_TYPE_QUEUE);
    // The stack accepts a string even though its element type is int32, so its size goes from 3 to
    // 4 and it takes ownership of the string.
    EXPECT_EQ(AW_OK, s->Push(Create<CValueObject>(VALUE_TYPE_STRING)));
    EXPECT_EQ(4u, s->Size());
    // A null pointer is refused by the stack, and below by the queue too; the queue keeps its
    // three elements.
    EXPECT_EQ(AW_ERROR_FAILURE, s->Push(nullptr));
    CValueObject* text = Create<CValueObject>(VALUE_TYPE_STRING);
    EXPECT_EQ(AW_ERROR_FAILURE, q->Push(text));
    // The refused value is still the caller's: it is alive and destroyable.
    EXPECT_TRUE(m_pEngine->IsLiveObject(text, text->GetObjectId()));
    text->Destroy();
    EXPECT_EQ(AW_ERROR_FAILURE, q->Push(nullptr));
    EXPECT_EQ(3u, q->Size());
    s->Destroy();
    q->Destroy();
}

TEST_F(StackQueueTest, ClonesAreEmptyAndNothingAssigns) {
    for (int id : {VALUE_TYPE_STACK, VALUE_TYPE_QUEUE}) {
        CDataTypeContainer* s = Make(id);
        // A clone keeps the type id and the element type but copies none of the three elements.
        CDataTypeContainer* copy = static_cast<CDataTypeContainer*>(s->Clone());
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(id, copy->GetTypeId());
        EXPECT_TRUE(copy->Empty());
        EXPECT_EQ(CAWString("int32"), copy->GetValueType());
        CValueObject* nullValue = m_pEngine->CreateDataType(VALUE_TYPE_NULL);
        // Assign fails whatever the source is: another container, a null value or a null pointer.
        EXPECT_EQ(AW_ERROR_FAILURE, copy->Assign(s));
        EXPECT_EQ(AW_ERROR_FAILURE, copy->Assign(nullValue));
        EXPECT_EQ(AW_ERROR_FAILURE, copy->Assign(nullptr));
        // A container does not even compare equal to itself.
        EXPECT_FALSE(s->Equal(s));
        // Neither JSON nor a stream form is produced: the JSON text is empty, the stream size is 0
        // and StreamTo is not implemented.
        EXPECT_TRUE(s->ToJson().empty());
        EXPECT_EQ(0u, s->GetStreamSize());
        CAWMessageBlock block(16);
        CValueByteStream stream(block);
        EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, s->StreamTo(stream));
        // Reset removes the elements and also clears the element type that Evaluate set.
        s->Reset();
        EXPECT_TRUE(s->Empty());
        EXPECT_TRUE(s->GetValueType().empty());
        nullValue->Destroy();
        copy->Destroy();
        s->Destroy();
    }
}

TEST_F(StackQueueTest, StackNatives) {
    CDataTypeContainer* s = Create<CDataTypeContainer>(VALUE_TYPE_STACK);
    ASSERT_EQ(AW_OK, s->Evaluate(nullptr, "s", "", "", "int32", ""));
    // Exposes the stack to script as "s". Push returns the stack itself, which is what lets the
    // calls chain on the next lines.
    Expose("s", s);
    EXPECT_TRUE(Boolean("s.empty()"));
    // On an empty stack, top and pop give undefined instead of failing.
    EXPECT_EQ("undefined", Text("s.top()"));
    EXPECT_EQ("undefined", Text("s.pop()"));
    EXPECT_EQ(3, Number("s.push(1).push(2).push(3).size()"));
    EXPECT_EQ(3, Number("s.top().toLong()"));
    EXPECT_EQ(2, Number("s.pop(); s.top().toLong()"));
    // From script, pushing a string into the int32 stack fails and the size stays 2. The native
    // Push above, by contrast, took a string.
    EXPECT_TRUE(Fails("s.push('x')"));
    EXPECT_EQ(2, Number("s.size()"));
    // A missing argument reads as undefined, which leaves the new element 0.
    EXPECT_EQ(0, Number("s.push(); s.top().toLong()"));
    EXPECT_EQ(3, Number("s.size()"));
    EXPECT_EQ("undefined", Text("s.clear()"));
    EXPECT_TRUE(Boolean("s.empty()"));
    EXPECT_TRUE(Boolean("s.getPointer() !== undefined"));
    s->Destroy();
    // After Destroy and a garbage collection, the script name "s" no longer reaches a live stack,
    // so every native called through it fails.
    m_pManager->CollectGarbage();
    EXPECT_TRUE(Fails("s.empty()"));
    EXPECT_TRUE(Fails("s.size()"));
}

TEST_F(StackQueueTest, QueueNatives) {
    CDataTypeContainer* q = Create<CDataTypeContainer>(VALUE_TYPE_QUEUE);
    ASSERT_EQ(AW_OK, q->Evaluate(nullptr, "q", "", "", "int32", ""));
    // The queue's natives are driven the same way, with push chaining.
    Expose("q", q);
    EXPECT_TRUE(Fails("q.front()")) << "front on an empty queue fails";
    EXPECT_EQ("undefined", Text("q.back()")) << "back on an empty queue goes on";
    EXPECT_EQ(3, Number("q.push(1).push(2).push(3).size()"));
    EXPECT_EQ(1, Number("q.front().toLong()"));
    EXPECT_EQ(3, Number("q.back().toLong()"));
    EXPECT_EQ(2, Number("q.pop(); q.front().toLong()"));
    EXPECT_FALSE(Boolean("q.empty()"));
    EXPECT_EQ("undefined", Text("q.clear()"));
    EXPECT_EQ(0, Number("q.size()"));
    EXPECT_TRUE(Boolean("q.getPointer() !== undefined"));

    CValueObject* text = Create<CValueObject>(VALUE_TYPE_STRING);
    Expose("t", text);
    // The failed push adds nothing, so the queue that Clear emptied stays at size 0.
    EXPECT_TRUE(Fails("q.push(t)")) << "a string value does not convert into an int32 element";
    EXPECT_EQ(0, Number("q.size()"));
    text->Destroy();
    q->Destroy();
}

}  // namespace
