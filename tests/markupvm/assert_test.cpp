// An assertion stops the process: the report of the element and its chain
// between the two banner lines, then an exit code that says it failed.
#include <gtest/gtest.h>

#include <cstdio>

#include "element/XmlEventElements.h"
#include "element/XmlRoot.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"

namespace {

// The trace echo goes to standard output; the death test reads standard error.
void ToStderr(const char* text, void*) {
    fprintf(stderr, "%s\n", text);
}

void ReachAssert() {
    SetMarkupvmTraceObserver(&ToStderr, nullptr);
    CMarkupvm engine;
    CXmlRoot root;
    CXmlOnEvent* handler = new CXmlOnEvent();
    handler->SetEvent("check");
    handler->SetParent(&root);
    CXmlElement* element = new CXmlElement();
    element->SetTag("assert");
    element->SetFileName("page.xml");
    element->SetStartLine(12);
    element->SetParent(handler);
    CXmlContext* context = static_cast<CXmlContext*>(engine.CreateDataType(VALUE_TYPE_CONTEXT));
    context->SetCurrentElement(element);
    context->Assert(nullptr);
}

TEST(AssertDeathTest, StopsTheProcessWithTheReportAndAFailureCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReachAssert(), ::testing::ExitedWithCode(CXmlContext::ASSERT_EXIT_CODE & 0xff),
                "Assert Start(.|\n)*file page.xml, line 12(.|\n)*tag = assert(.|\n)*"
                "CXmlOnEvent:  \\(event = check\\)(.|\n)*CXmlRoot(.|\n)*Assert End");
}

}  // namespace
