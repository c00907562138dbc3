// Class instances that hold themselves, or one another, through object
// members, in the running engine: a ring that nothing else holds is freed
// with the session whose variables held it last (and along the way in a
// session that makes many of them); a ring that a live variable still
// reaches stays and keeps working.  The handlers report to the host through
// remotecall, which a recording sink keeps in order ("<session>:<method>").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineOnDisk.h"

namespace {

// A node points at another instance (or itself) through its member t.
#define NODE_CLASS                                                                      \
    "  <class name=\"Node\">\n"                                                         \
    "    <public>\n"                                                                    \
    "      <object name=\"t\"/>\n"                                                      \
    "      <long name=\"n\" value=\"1\"/>\n"                                            \
    "      <function name=\"toP\"><set name=\"thisclass.t\" value=\"p\"/></function>\n" \
    "      <function name=\"toQ\"><set name=\"thisclass.t\" value=\"q\"/></function>\n" \
    "      <function name=\"touch\"><remotecall method=\"touched\"/></function>\n"      \
    "      <function name=\"touchT\">\n"                                                \
    "        <function name=\"touch\" class=\"thisclass.t\"/>\n"                        \
    "        <remotecall method=\"reached\"/>\n"                                        \
    "      </function>\n"                                                               \
    "    </public>\n"                                                                   \
    "  </class>\n"

// The page of session 5: each event leaves its instances in a shape.
const char* kRing =
    "<nimblang scope=\"application\">\n"
    "  <object name=\"p\"/>\n"
    "  <object name=\"q\"/>\n" NODE_CLASS
    R"PAGE(  <events>
  <onevent event="none"><new name="p" class="Node"/></onevent>
  <onevent event="self"><new name="p" class="Node"/><function name="toP" class="p"/></onevent>
  <onevent event="pair">
    <new name="p" class="Node"/><new name="q" class="Node"/>
    <function name="toQ" class="p"/><function name="toP" class="q"/>
  </onevent>
  <onevent event="self-in-constructor"><new name="p" class="Holder"/></onevent>
  <onevent event="kept-self">
    <new name="global.keep" class="Node"/>
    <new name="p" class="Node"/>
    <function name="toP" class="p"/>
    <set name="p" value="global.keep"/>
    <function name="toP" class="p"/>
  </onevent>
  <onevent event="kept-reaches-ring">
    <new name="global.keep" class="Node"/>
    <new name="p" class="Node"/>
    <function name="toP" class="p"/>
    <function name="toP" class="global.keep"/>
  </onevent>
  </events>
  <class name="Holder">
    <public>
      <object name="t"/>
      <function name="Holder"><set name="thisclass.t" value="p"/></function>
    </public>
  </class>
</nimblang>
)PAGE";

const char* kMain =
    "<nimblang scope=\"application\">\n"
    "  <object name=\"keep\" global=\"true\"/>\n"
    "  <object name=\"p\"/>\n"
    "  <long name=\"i\"/>\n"
    "  <object name=\"q\"/>\n" NODE_CLASS
    R"PAGE(  <events>
  <onevent event="make"><createbundle bundleid="5" src="'@ROOT@/scripts/ring.xml'"/></onevent>
  <onevent event="drop"><destroybundle bundleid="5"/></onevent>
  <onevent event="touch"><function name="touchT" class="keep"/></onevent>
  <onevent event="touch-self"><function name="touch" class="keep"/></onevent>
  <onevent event="forget"><delete name="keep"/></onevent>
  <onevent event="churn">
    <for var="i" from="1" to="100">
      <new name="p" class="Node"/>
      <function name="toP" class="p"/>
    </for>
  </onevent>
  </events>
</nimblang>
)PAGE";

class ClassRingsTest : public EngineOnDiskTest {
protected:
    ClassRingsTest() : EngineOnDiskTest("vorn-rings") {
        // A send lets what it queued run, and what that queued in turn.
        m_nSendTurns = 3;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineOnDiskTest::SetUp());
        Page("ring.xml", kRing);
        ASSERT_EQ(0, m_pEngine->Start(Page("main.xml", kMain).c_str(), "", &m_sink));
        Send("none");  // the start has run
    }
};

typedef std::vector<std::string> Calls;

TEST_F(ClassRingsTest, RingsThatOnlyTheEndedSessionHeldGoWithIt) {
    // Each shape is made by a session of its own, which then ends: whatever
    // the shape, nothing of it is left.
    for (const char* shape : {"none", "self", "pair", "self-in-constructor"}) {
        SCOPED_TRACE(shape);
        const size_t baseline = Objects();
        EXPECT_EQ(Calls{}, Send("make"));
        ASSERT_TRUE(HasSession(5));
        EXPECT_EQ(Calls{}, Send(shape, 5));
        ASSERT_TRUE(HasSession(5));
        EXPECT_EQ(Calls{}, Send("drop"));
        ASSERT_FALSE(HasSession(5));
        EXPECT_EQ(baseline, Objects());
    }
}

TEST_F(ClassRingsTest, RingsThatALiveVariableReachesStay) {
    // A global instance that holds itself outlives the session that made it
    // and still runs the methods of that session's page.
    const size_t baseline = Objects();
    EXPECT_EQ(Calls{}, Send("make"));
    EXPECT_EQ(Calls{}, Send("kept-self", 5));
    EXPECT_EQ(Calls{}, Send("drop"));
    EXPECT_EQ((Calls{"0:touched", "0:reached"}), Send("touch"));
    EXPECT_EQ(Calls{"0:touched"}, Send("touch-self"));

    // A global instance whose member reaches a ring of the ended session:
    // the ring stays with it.
    EXPECT_EQ(Calls{}, Send("forget"));
    EXPECT_EQ(Calls{}, Send("make"));
    EXPECT_EQ(Calls{}, Send("kept-reaches-ring", 5));
    EXPECT_EQ(Calls{}, Send("drop"));
    EXPECT_EQ((Calls{"0:touched", "0:reached"}), Send("touch"));
    EXPECT_TRUE(HasSession(0));
    EXPECT_LT(baseline, Objects());

    // Once the global context goes, so does everything.
    OnEngine([&] { m_pEngine->GetSessionContainer().StopAll(); });
    EXPECT_EQ(0u, Objects());
}

TEST_F(ClassRingsTest, ALongSessionDoesNotGatherRings) {
    // A hundred rings made and dropped by one run of the main session: they
    // are freed while the session goes on; the last one, which p still
    // holds, stays.
    const size_t baseline = Objects();
    EXPECT_EQ(Calls{}, Send("churn"));
    const size_t oneRing = 3;  // the instance and its members t and n
    EXPECT_EQ(baseline + oneRing, Objects());
    EXPECT_EQ(Calls{}, Send("churn"));
    EXPECT_EQ(baseline + oneRing, Objects());
    EXPECT_TRUE(HasSession(0));
}

const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitMarkupvmEnvironment());

}  // namespace
