// Lifetimes of class objects through the running engine: an instance made by
// another session outlives that session's page, events raised or forwarded
// to an instance that is deleted before they arrive, and the target raise
// chooses.  The handlers report to the host through remotecall, which a
// recording sink keeps in order ("<session>:<method>").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineOnDisk.h"

namespace {

// A session of this page leaves an instance of its own class in the global
// context; its method and handler reach the page's root function.
const char* kHolder = R"PAGE(<nimblang scope="application">
  <class name="Holder">
    <public>
      <long name="n" value="0"/>
      <function name="touch">
        <set name="thisclass.n" value="thisclass.n.toLong() + 1"/>
        <remotecall method="touch"/>
        <function name="helper"/>
      </function>
      <onevent event="poke"><remotecall method="poked"/><function name="helper"/></onevent>
    </public>
  </class>
  <function name="helper"><remotecall method="helper"/></function>
  <events>
  <onevent event="bundleapp.startup"><new name="global.keep" class="Holder"/></onevent>
  </events>
</nimblang>
)PAGE";

const char* kChild = R"PAGE(<nimblang scope="application"><events>
  <onevent event="pass"><remotecall method="child pass"/></onevent>
</events></nimblang>
)PAGE";

// Two classes whose handlers of "hit" tell which instance an event reached;
// the session's own handler of "hit" takes the events without a target.
const char* kMain = R"PAGE(<nimblang scope="application">
  <object name="keep" global="true"/>
  <object name="a"/>
  <object name="b"/>
  <object name="none"/>
  <long name="n" value="0"/>
  <events>
  <onevent event="hit"><remotecall method="session"/></onevent>
  <onevent event="new"><new name="a" class="A"/><new name="b" class="B"/></onevent>
  <onevent event="spawn"><createbundle bundleid="9" src="'@ROOT@/scripts/main.xml'"/></onevent>
  <onevent event="root"><raise event="hit"/></onevent>
  <onevent event="root-detached-no"><raise event="hit" detachclass="no"/></onevent>
  <onevent event="root-target"><raise event="hit" targetclass="a"/></onevent>
  <onevent event="method"><function name="plain" class="a"/></onevent>
  <onevent event="method-detached"><function name="detached" class="a"/></onevent>
  <onevent event="method-detached-TRUE"><function name="detachedTRUE" class="a"/></onevent>
  <onevent event="method-detached-Y"><function name="detachedY" class="a"/></onevent>
  <onevent event="method-detached-YES"><function name="detachedYES" class="a"/></onevent>
  <onevent event="method-detached-no"><function name="detachedno" class="a"/></onevent>
  <onevent event="method-target"><function name="atb" class="a"/></onevent>
  <onevent event="method-target-detached"><function name="atbdetached" class="a"/></onevent>
  <onevent event="target-long"><raise event="hit" targetclass="n"/></onevent>
  <onevent event="target-empty"><raise event="hit" targetclass="none"/></onevent>
  <onevent event="target-missing"><raise event="hit" targetclass="nosuch"/></onevent>

  <onevent event="make"><createbundle bundleid="5" src="'@ROOT@/scripts/holder.xml'"/></onevent>
  <onevent event="makechild"><createbundle bundleid="5" src="'@ROOT@/scripts/child.xml'"/></onevent>
  <onevent event="drop"><destroybundle bundleid="5"/></onevent>
  <onevent event="touch"><function name="touch" class="keep"/><remotecall method="touched"/></onevent>
  <onevent event="poke"><raise event="poke" targetclass="keep"/></onevent>
  <onevent event="forget"><delete name="keep"/></onevent>
  <onevent event="raise-then-delete">
    <raise event="hit" targetclass="a"/>
    <delete name="a"/>
    <remotecall method="deleted"/>
  </onevent>
  <onevent event="pass-on"><raise event="pass" targetclass="a"/></onevent>
  </events>
  <!-- After the session's handlers: a class's handler registered first
       would also be the session's handler of its name. -->
  <class name="A">
    <public>
      <function name="plain"><raise event="hit"/></function>
      <function name="detached"><raise event="hit" detachclass="yes"/></function>
      <function name="detachedTRUE"><raise event="hit" detachclass="TRUE"/></function>
      <function name="detachedY"><raise event="hit" detachclass="Y"/></function>
      <function name="detachedYES"><raise event="hit" detachclass="YES"/></function>
      <function name="detachedno"><raise event="hit" detachclass="no"/></function>
      <function name="atb"><raise event="hit" targetclass="b"/></function>
      <function name="atbdetached"><raise event="hit" targetclass="b" detachclass="yes"/></function>
      <onevent event="hit"><remotecall method="A"/></onevent>
      <onevent event="pass">
        <forward bundleid="5"/>
        <delete name="a"/>
        <remotecall method="forwarded"/>
      </onevent>
    </public>
  </class>
  <class name="B">
    <public>
      <onevent event="hit"><remotecall method="B"/></onevent>
    </public>
  </class>
</nimblang>
)PAGE";

class LifetimesClassesTest : public EngineOnDiskTest {
protected:
    LifetimesClassesTest() : EngineOnDiskTest("vorn-lifetimes") {
        // A send lets what it queued run, and what that queued in turn (a
        // raise, then a forward).
        m_nSendTurns = 3;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineOnDiskTest::SetUp());
        Page("holder.xml", kHolder);
        Page("child.xml", kChild);
        ASSERT_EQ(0, m_pEngine->Start(Page("main.xml", kMain).c_str(), "", &m_sink));
        Send("none");  // the start has run
    }
};

typedef std::vector<std::string> Calls;

TEST_F(LifetimesClassesTest, AnInstanceKeepsThePageOfTheSessionThatMadeIt) {
    const size_t baseline = Objects();
    EXPECT_EQ(Calls{}, Send("make"));
    ASSERT_TRUE(HasSession(5));
    EXPECT_EQ((Calls{"0:touch", "0:helper", "0:touched"}), Send("touch"));
    // The session and its page's loader go; the instance in the global
    // context still runs its methods and handlers, which reach its page.
    EXPECT_EQ(Calls{}, Send("drop"));
    ASSERT_FALSE(HasSession(5));
    EXPECT_EQ((Calls{"0:touch", "0:helper", "0:touched"}), Send("touch"));
    EXPECT_EQ((Calls{"0:poked", "0:helper"}), Send("poke"));
    // A new session under the same id is another page.
    EXPECT_EQ(Calls{}, Send("makechild"));
    EXPECT_EQ(Calls{}, Send("drop"));
    EXPECT_EQ((Calls{"0:touch", "0:helper", "0:touched"}), Send("touch"));
    // The last reference goes: the instance and with it the page.
    EXPECT_EQ(Calls{}, Send("forget"));
    EXPECT_EQ(baseline, Objects());
    EXPECT_TRUE(HasSession(0));
}

TEST_F(LifetimesClassesTest, TheEngineStopsWithInstancesOfEndedAndLiveSessions) {
    // One instance outlives its session, the next one's session is still
    // there: the engine's stop frees both pages with their last holders.
    EXPECT_EQ(Calls{}, Send("make"));
    EXPECT_EQ(Calls{}, Send("drop"));
    EXPECT_EQ(Calls{}, Send("make"));
    EXPECT_EQ((Calls{"0:touch", "0:helper", "0:touched"}), Send("touch"));
    EXPECT_TRUE(HasSession(5));
}

TEST_F(LifetimesClassesTest, RaiseAimsAtTheNamedObjectTheRunningMethodsObjectOrNothing) {
    EXPECT_EQ(Calls{}, Send("new"));
    struct {
        const char* event;
        Calls calls;
    } cases[] = {
        // Outside any method there is no object of its own.
        {"root", {"0:session"}},
        {"root-detached-no", {"0:session"}},
        {"root-target", {"0:A"}},
        // Inside a method: its object unless detached by one of the six
        // words; targetclass wins over both.
        {"method", {"0:A"}},
        {"method-detached", {"0:session"}},
        {"method-detached-TRUE", {"0:session"}},
        {"method-detached-Y", {"0:session"}},
        {"method-detached-YES", {"0:A"}},
        {"method-detached-no", {"0:A"}},
        {"method-target", {"0:B"}},
        {"method-target-detached", {"0:B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(c.calls, Send(c.event));
    }
    // A targetclass that names no instance fails the raise, which ends the
    // run and its session (tried in a session of their own).
    for (const char* event : {"target-long", "target-empty", "target-missing"}) {
        SCOPED_TRACE(event);
        ClearTraces();
        EXPECT_EQ(Calls{}, Send("spawn"));
        ASSERT_TRUE(HasSession(9));
        EXPECT_EQ(Calls{}, Send(event, 9));
        EXPECT_TRUE(Traced("xml element exec error"));
        EXPECT_FALSE(HasSession(9));
    }
    EXPECT_TRUE(HasSession(0));
}

TEST_F(LifetimesClassesTest, EventsForAnInstanceDeletedWhileTheyWaitAreDropped) {
    const size_t baseline = Objects();
    // Raised at an instance that the raising run deletes before the event
    // is taken from the queue: neither the instance nor the session's own
    // handler of the name gets it.
    EXPECT_EQ(Calls{}, Send("new"));
    EXPECT_EQ((Calls{"0:deleted"}), Send("raise-then-delete"));
    EXPECT_TRUE(Traced("event hit aimed at a deleted class object dropped"));
    // Forwarded by the instance's own handler, which then deletes the
    // instance: the run keeps it until the run ends, the forwarded event
    // arrives after that.
    EXPECT_EQ(Calls{}, Send("makechild"));
    EXPECT_EQ(Calls{}, Send("new"));
    EXPECT_EQ((Calls{"0:forwarded"}), Send("pass-on"));
    EXPECT_TRUE(Traced("event pass aimed at a deleted class object dropped"));
    EXPECT_EQ(Calls{}, Send("drop"));
    EXPECT_TRUE(HasSession(0));
    // Only b is left of what the events made.
    EXPECT_EQ(baseline + 1, Objects());
}

// The script library is shut down once every engine of the program is gone.
const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitMarkupvmEnvironment());

}  // namespace
