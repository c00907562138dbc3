// The keys a wait registers, and waits inside class methods: such a wait is
// resumed only by an event aimed at the method's own object, unless it is
// detached from it.
#include "EngineHarness.h"
#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlWaitElement.h"
#include "engine/XmlEventRouter.h"
#include "values/DataTypeObject.h"

namespace {

// Each comma-separated name in events gives one key, in the order given. An empty name between two
// commas still gives a key (";0;0" in the fourth case), but a trailing comma or an empty list
// gives none. An empty transport id is written as "0". With a target, the expected keys are built
// by the router's own MakeWaitKey, so a wait registers exactly the form the router looks up.
TEST(WaitKeys, OnePerNameInTheRoutersForm) {
    // Only the address of object is used, as the wait's target.
    const int object = 0;
    struct SCase {
        const char* events;
        const char* transportId;
        int32_t xid;
        const void* target;
        std::vector<std::string> keys;
    } cases[] = {
        {"reply", "", 0, nullptr, {"reply;0;0"}},
        {"reply", "7", 42, nullptr, {"reply;7;42"}},
        {"reply", "t", -3, nullptr, {"reply;t;-3"}},
        {"a,,b,", "", 0, nullptr, {"a;0;0", ";0;0", "b;0;0"}},
        {"", "", 0, nullptr, {}},
        {"a,b", "", 1, &object,
         {CXmlEventRouter::MakeWaitKey("a", "0", "1", &object),
          CXmlEventRouter::MakeWaitKey("b", "0", "1", &object)}},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(c.keys, CXmlWait::MakeKeys(c.events, c.transportId, c.xid, c.target))
            << c.events;
    }
}

// Class W has two methods that both wait for "r". They differ only in detachclass, and each sets t
// to its own name when woken.
const char* kPage = R"PAGE(<nimblang scope="application">
  <class name="W">
    <public>
      <function name="bound">
        <wait event="r" timeout="100000"><set name="t" value="'bound'"/></wait>
      </function>
      <function name="detached">
        <wait event="r" timeout="100000" detachclass="true"><set name="t" value="'detached'"/></wait>
      </function>
    </public>
  </class>
  <onevent event="make"><new name="obj" class="W"/></onevent>
  <onevent event="bound"><function name="bound" class="obj"/></onevent>
  <onevent event="detached"><function name="detached" class="obj"/></onevent>
</nimblang>
)PAGE";

// Builds kPage and registers its labels before use. It binds obj and t in the session's root
// context, so the page's new and set reach the fixture's own values.
class WaitTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        CXmlObjectTreeBuilder builder;
        CXmlElement* root = nullptr;
        std::string error;
        ASSERT_EQ(AW_OK, builder.Build(kPage, &root, &error)) << error;
        root->RegisterLabels(root);
        UsePage(static_cast<CXmlRoot*>(root));
        // obj receives the instance that the "make" handler creates. t receives the text a woken
        // wait writes.
        m_pObject = static_cast<CDataTypeObject*>(m_pEngine->CreateDataTypeByName("object"));
        m_pText = static_cast<CDataTypeBase*>(m_pEngine->CreateDataTypeByName("string"));
        ASSERT_EQ(AW_OK, m_pSession->GetRootContext()->AddVariable("obj", m_pObject));
        ASSERT_EQ(AW_OK, m_pSession->GetRootContext()->AddVariable("t", m_pText));
    }
    std::string Text() { return m_pText->ToString().c_str(); }

    CDataTypeObject* m_pObject = nullptr;
    CDataTypeBase* m_pText = nullptr;
};

// The bound wait ignores an untargeted "r" and wakes only on an "r" aimed at the instance. The
// detached wait does the reverse, and t shows which wait ran.
TEST_F(WaitTest, AWaitInAMethodTakesOnlyEventsAimedAtItsObject) {
    ASSERT_EQ(AW_OK, Post("make"));
    CValueObject* instance = m_pObject->GetValue();
    ASSERT_NE(nullptr, instance);
    // The method's wait keeps its run alive in the pool.
    ASSERT_EQ(AW_OK, Post("bound"));
    ASSERT_EQ(1u, Router().GetPoolSize());
    // No target: the bound wait's key does not match, so t stays empty.
    ASSERT_EQ(AW_OK, Post("r"));
    EXPECT_EQ("", Text());
    ASSERT_EQ(AW_OK, Post("r", {}, instance));
    EXPECT_EQ("bound", Text());
    EXPECT_EQ(0u, Router().GetPoolSize());

    // Aimed at the instance, "r" leaves the detached wait asleep and t unchanged. The untargeted
    // "r" that follows wakes it.
    ASSERT_EQ(AW_OK, Post("detached"));
    ASSERT_EQ(AW_OK, Post("r", {}, instance));
    EXPECT_EQ("bound", Text());
    ASSERT_EQ(AW_OK, Post("r"));
    EXPECT_EQ("detached", Text());
    EXPECT_EQ(0u, Router().GetPoolSize());
    // No step asked the session to end.
    EXPECT_EQ(0, m_pSession->GetEndRequests());
}

}  // namespace
