// erase through a parsed page with an iterator the container made: the
// element at the iterator goes and the iterator moves to the next one.
#include "EngineHarness.h"
#include "builder/XmlObjectTreeBuilder.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypeInteger.h"

namespace {

class SequenceTest : public EngineTest {};

// The handler erases the element at "it", then copies the list's front into "first" and its size
// into "count". Each name must already be a variable of the root context when "go" is posted, so
// that the handler finds it.
TEST_F(SequenceTest, EraseAtAnIteratorOfTheContainer) {
    CXmlObjectTreeBuilder builder;
    CXmlElement* page = nullptr;
    std::string error;
    ASSERT_EQ(AW_OK, builder.Build("<nimblang><onevent event=\"go\">"
                                   "<erase name=\"l\" iterator=\"it\"/>"
                                   "<front name=\"l\" output=\"first\"/>"
                                   "<size name=\"l\" output=\"count\"/>"
                                   "</onevent></nimblang>",
                                   &page, &error))
        << error;
    UsePage(static_cast<CXmlRoot*>(page));
    CXmlContext* context = m_pSession->GetRootContext();
    auto* list = static_cast<CDataTypeContainer*>(m_pEngine->CreateDataTypeByName("list"));
    list->SetValueType("int32");
    ASSERT_EQ(AW_OK, context->AddVariable("l", list));
    // This fills the list with 1, 2, 3 in that order. Begin is called only afterwards, so the
    // iterator starts on 1.
    for (int32_t i = 1; i <= 3; ++i) {
        auto* value = static_cast<CDataTypeInteger*>(m_pEngine->CreateDataType(VALUE_TYPE_INT32));
        value->SetInt32(i);
        ASSERT_EQ(AW_OK, list->AddValue(value));
    }
    CDataTypeIterator* it = list->Begin(context);
    ASSERT_NE(nullptr, it);
    ASSERT_EQ(AW_OK, context->AddVariable("it", it));
    auto* first = static_cast<CDataTypeInteger*>(m_pEngine->CreateDataType(VALUE_TYPE_INT32));
    ASSERT_EQ(AW_OK, context->AddVariable("first", first));
    auto* count = static_cast<CDataTypeInteger*>(m_pEngine->CreateDataType(VALUE_TYPE_INT32));
    ASSERT_EQ(AW_OK, context->AddVariable("count", count));
    // After erasing 1, the front is 2 and the size drops from 3 to 2. The same iterator now reads
    // 2, so erase moved it onto the next element and did not leave it dangling. The run also made
    // no end request.
    Post("go");
    EXPECT_EQ(0, m_pSession->GetEndRequests());
    EXPECT_EQ(2, first->GetInt32());
    EXPECT_EQ(2, count->GetInt32());
    CValueObject* at = nullptr;
    ASSERT_EQ(AW_OK, it->Value(at));
    EXPECT_EQ(2, static_cast<CDataTypeInteger*>(at)->GetInt32());
}

}  // namespace
