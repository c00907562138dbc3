// An assert reached in a run stops the process: the report of the functions
// and handlers it stands in between the banner lines, then an exit code that
// says it failed (the traces reach standard error first).
#include <gtest/gtest.h>

#include <cstdio>

#include "EngineHarness.h"
#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlJumpElements.h"

namespace {

const char* kPage = R"PAGE(<nimblang scope="application">
  <function name="f">
    <if cond="true"><then><assert/></then></if>
  </function>
  <onevent event="check">
    <function name="f"/>
  </onevent>
  <onevent event="direct">
    <assert/>
  </onevent>
</nimblang>
)PAGE";

class AssertDeathTest : public EngineTest {
protected:
    void Load() {
        CXmlObjectTreeBuilder builder;
        builder.SetFileName("page.xml");
        CXmlElement* root = nullptr;
        std::string error;
        ASSERT_EQ(AW_OK, builder.Build(kPage, &root, &error)) << error;
        root->RegisterLabels(root);
        UsePage(static_cast<CXmlRoot*>(root));
    }
    // The engine's trace lines go to standard error, which the death test reads.
    static void ToStderr(const char* text, void*) { fprintf(stderr, "%s\n", text); }
    void Reach(const char* event) {
        SetMarkupvmTraceObserver(&ToStderr, nullptr);
        Post(event);
    }
};

TEST_F(AssertDeathTest, StopsTheProcessWithTheReportAndAFailureCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Load();
    const int code = CXmlContext::ASSERT_EXIT_CODE & 0xff;
    ASSERT_NE(0, code);
    // Levels count from the assert's parent: then, if, then the function.
    EXPECT_EXIT(Reach("check"), ::testing::ExitedWithCode(code),
                "Assert Start(.|\n)*file page.xml, line 3(.|\n)*"
                "XML Element Information(.|\n)*\\(3\\) f\n(.|\n)*"
                "XML Element Information(.|\n)*Assert End");
    EXPECT_EXIT(Reach("direct"), ::testing::ExitedWithCode(code),
                "Assert Start(.|\n)*\\(1\\) direct\n(.|\n)*Assert End");
}

TEST_F(AssertDeathTest, ASynchronousRunEndsTheBodyWithoutStopping) {
    CXmlAssert assertion;
    EXPECT_EQ(XML_STEP_BREAK_SYNC, assertion.Run(m_pSession->GetRootContext()));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, assertion.ExecBegin(nullptr));
}

}  // namespace
