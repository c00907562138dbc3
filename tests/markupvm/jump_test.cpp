// Jumps out of the body of a resumed wait: the context that body runs in
// goes with the jump, so a handler that loops through a wait by goto,
// continue or break holds one context per wait it is in, however many
// passes it makes.
#include "EngineHarness.h"
#include "builder/XmlObjectTreeBuilder.h"
#include "values/DataTypeBase.h"

namespace {

// Four handlers, each of which waits inside a construct it jumps out of. "serve" returns to the
// label before its wait by goto. "loop" adds 1 to n per "next" event, continues while n is below
// 30 and breaks at 30. "counted" runs a for whose body only waits for "tick" and continues.
// "leave" exits from inside the wait body and then sets done.
const char* kPage = R"PAGE(<nimblang scope="application">
  <onevent event="serve">
    <label name="top"/>
    <wait event="req" timeout="100000">
      <set name="n" value="context.n.toLong() + 1"/>
      <goto label="top"/>
    </wait>
  </onevent>
  <onevent event="loop">
    <while cond="true">
      <wait event="next" timeout="100000">
        <set name="n" value="context.n.toLong() + 1"/>
        <if cond="context.n.toLong() &gt;= 30"><then><break/></then></if>
        <continue/>
      </wait>
    </while>
    <set name="done" value="'loop'"/>
  </onevent>
  <onevent event="counted">
    <for var="i" from="0" to="30">
      <wait event="tick" timeout="100000"><continue/></wait>
    </for>
    <set name="done" value="'counted'"/>
  </onevent>
  <onevent event="leave">
    <while cond="true"><wait event="x"><if cond="true"><then><exit/></then></if></wait></while>
    <set name="done" value="'left'"/>
  </onevent>
</nimblang>
)PAGE";

// Builds the page and declares n, i and done in the session's root context before any event is
// posted. The handlers read and set these variables through context.
class JumpTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        CXmlObjectTreeBuilder builder;
        CXmlElement* root = nullptr;
        std::string error;
        ASSERT_EQ(AW_OK, builder.Build(kPage, &root, &error)) << error;
        // Labels are registered over the whole tree from its root, so the goto in "serve" can find
        // the label "top".
        root->RegisterLabels(root);
        UsePage(static_cast<CXmlRoot*>(root));
        Declare("n", "long", "0");
        Declare("i", "long", "0");
        Declare("done", "string", "'no'");
    }

    // The variable is added to the root context first, and then the text is evaluated into it as a
    // script expression. That is why the string value is passed as "'no'", with its own quotes.
    void Declare(const std::string& name, const char* type, const std::string& text) {
        CValueObject* value = m_pEngine->CreateDataTypeByName(type);
        ASSERT_NE(nullptr, value);
        ASSERT_EQ(AW_OK, m_pSession->GetRootContext()->AddVariable(name, value));
        ASSERT_EQ(AW_OK, m_pSession->GetRootContext()->Evaluate(
                             text, static_cast<CDataTypeBase*>(value)));
    }
    // An unknown name records a test failure and gives an empty string.
    std::string Var(const std::string& name) {
        CValueObject* value = nullptr;
        EXPECT_EQ(AW_OK, m_pSession->GetRootContext()->FindVariable(name, &value));
        return value != nullptr ? static_cast<CDataTypeBase*>(value)->ToString().c_str() : "";
    }
    // The contexts of the run that waits for the event name; 0 when none.
    size_t WaitingDepth(const std::string& name) {
        // The probe event exists only for the lookup and is destroyed whether or not a waiting run
        // is found.
        CXmlEvent* probe = static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT));
        probe->SetName(name);
        CXmlVM* vm = nullptr;
        const size_t depth =
            Router().FindWaitingVM(probe, &vm) == AW_OK ? vm->GetContextDepth() : 0;
        probe->Destroy();
        return depth;
    }
};

// The depth after the first wait is the baseline. Each "req" runs the body once (n+1), jumps back
// to top and waits again. An unchanged depth on every pass shows that the jump dropped the body's
// context. After 25 passes n is 25, one run is still waiting, and the session has not ended.
TEST_F(JumpTest, AGotoBackToBeforeTheWaitKeepsTheContextsBounded) {
    ASSERT_EQ(AW_OK, Post("serve"));
    const size_t depth = WaitingDepth("req");
    ASSERT_NE(0u, depth);
    for (int pass = 0; pass < 25; ++pass) {
        ASSERT_EQ(AW_OK, Post("req"));
        EXPECT_EQ(depth, WaitingDepth("req")) << "pass " << pass;
    }
    EXPECT_EQ("25", Var("n"));
    EXPECT_EQ(1u, Router().GetPoolSize());
    EXPECT_EQ(0, m_pSession->GetEndRequests());
}

TEST_F(JumpTest, ContinueAndBreakInsideAWaitBodyLeaveItsContext) {
    ASSERT_EQ(AW_OK, Post("loop"));
    const size_t depth = WaitingDepth("next");
    ASSERT_NE(0u, depth);
    // The loop covers posts 1 to 29. After 29 posts n is 29, below 30, so the body continues. The
    // 30th post, sent outside the loop, makes n 30, breaks the while and sets done to "loop".
    for (int pass = 1; pass < 30; ++pass) {
        ASSERT_EQ(AW_OK, Post("next"));
        EXPECT_EQ(depth, WaitingDepth("next")) << "pass " << pass;
    }
    EXPECT_EQ("no", Var("done"));
    ASSERT_EQ(AW_OK, Post("next"));
    EXPECT_EQ("loop", Var("done"));
    EXPECT_EQ("30", Var("n"));

    // A for keeps counting across the waits of its body.
    ASSERT_EQ(AW_OK, Post("counted"));
    // Measured once while the for waits for its first tick, then checked before each of the 30
    // ticks. After the last tick the for ends with i at 30.
    const size_t forDepth = WaitingDepth("tick");
    for (int pass = 0; pass < 30; ++pass) {
        EXPECT_EQ(forDepth, WaitingDepth("tick")) << "pass " << pass;
        ASSERT_EQ(AW_OK, Post("tick"));
    }
    EXPECT_EQ("counted", Var("done"));
    EXPECT_EQ("30", Var("i"));

    // exit inside the body leaves the while around the wait.
    ASSERT_EQ(AW_OK, Post("leave"));
    ASSERT_EQ(AW_OK, Post("x"));
    EXPECT_EQ("left", Var("done"));
    // No handler of this test is left waiting, so the pool is empty.
    EXPECT_EQ(0u, Router().GetPoolSize());
    EXPECT_EQ(0, m_pSession->GetEndRequests());
}

}  // namespace
