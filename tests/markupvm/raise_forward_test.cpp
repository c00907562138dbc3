// The raise and forward elements through the running engine: events raised
// to the own session or to another by id, with parameters, and the event
// being handled forwarded to another session.  Every handler reports to the
// host through remotecall ("<session>:<method>", "=<k>" when the call
// carries a parameter k), which a recording sink keeps in order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "EngineOnDisk.h"
#include "element/XmlEventElements.h"
#include "engine/XMLParams.h"

namespace {

const char* kChild = R"PAGE(<nimblang scope="application"><events>
  <onevent event="hello"><remotecall method="hello" params="event.getParams()"/></onevent>
  <onevent event="pass"><remotecall method="got pass" params="event.getParams()"/></onevent>
  <onevent event="passdeep"><remotecall method="got deep" params="event.getParams()"/></onevent>
  <onevent event="error.raiseerror"><remotecall method="raiseerror"/></onevent>
</events></nimblang>
)PAGE";

const char* kMain = R"PAGE(<nimblang scope="application">
  <long name="kid" value="5"/>
  <params name="pp"/>
  <string name="b" value="'renamed'"/>
  <function name="passOn"><forward bundleid="kid"/></function>
  <events>
  <onevent event="make">
    <createbundle bundleid="kid" src="'@ROOT@/scripts/child.xml'"/>
  </onevent>
  <onevent event="spawn">
    <createbundle bundleid="9" src="'@ROOT@/scripts/main.xml'"/>
  </onevent>
  <onevent event="self">
    <raise event="ping"/>
    <remotecall method="after raise"/>
  </onevent>
  <onevent event="ping"><remotecall method="ping" params="event.getParams()"/></onevent>
  <onevent event="renamed"><remotecall method="renamed"/></onevent>
  <onevent event="a"><remotecall method="a"/></onevent>
  <onevent event="byname"><raise event="a" name="b"/></onevent>
  <onevent event="tochild">
    <script>context.pp.setParam('k', 'v1')</script>
    <raise event="hello" bundleid="kid" params="pp"/>
    <remotecall method="sent"/>
  </onevent>
  <onevent event="badparams">
    <raise event="ping" params="(function(){ throw 1; })()"/>
  </onevent>
  <onevent event="badblock">
    <raise event="ping" messageblock="(function(){ throw 1; })()"/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="reserved">
    <raise event="bundleapp.startup"/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="reservedbyname">
    <raise name="'~bundleapp.shutdown'"/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="empty">
    <raise/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="unknown">
    <raise event="hello" bundleid="77"/>
    <remotecall method="unknown sent"/>
  </onevent>
  <onevent event="pass">
    <forward bundleid="kid"/>
    <remotecall method="forwarded"/>
  </onevent>
  <onevent event="passnowhere">
    <forward bundleid="77"/>
    <remotecall method="kept" params="event.getParams()"/>
  </onevent>
  <onevent event="passdeep">
    <function name="passOn"/>
    <remotecall method="back"/>
    <forward bundleid="kid"/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="passnoid">
    <forward/>
    <remotecall method="not reached"/>
  </onevent>
  </events>
</nimblang>
)PAGE";

class RaiseForwardTest : public EngineOnDiskTest {
protected:
    RaiseForwardTest() : EngineOnDiskTest("vorn-raise", "k") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineOnDiskTest::SetUp());
        Page("child.xml", kChild);
        ASSERT_EQ(0, m_pEngine->Start(Page("main.xml", kMain).c_str(), "", &m_sink));
        Send("none");  // the start has run
    }
};

typedef std::vector<std::string> Calls;

XMLParams* WithK(XMLParams& params, const char* value) {
    params.AddParam("k", value);
    return &params;
}

TEST_F(RaiseForwardTest, RaisedEventsAreHandledAfterTheRaisingStep) {
    // Raised to the own session: the raising run goes on first.
    EXPECT_EQ((Calls{"0:after raise", "0:ping"}), Send("self"));
    // name is evaluated and wins over the literal event.
    EXPECT_EQ((Calls{"0:renamed"}), Send("byname"));
    // Parameters that do not evaluate: the event goes without them.
    EXPECT_EQ((Calls{"0:ping"}), Send("badparams"));
    EXPECT_TRUE(HasSession(0));
}

TEST_F(RaiseForwardTest, RaisedToAnotherSessionById) {
    EXPECT_EQ(Calls{}, Send("make"));
    ASSERT_TRUE(HasSession(5));
    EXPECT_EQ((Calls{"0:sent", "5:hello=v1"}), Send("tochild"));
    // An id without a session: the raise succeeds and no session (neither
    // the raising one nor the child) handles anything.
    EXPECT_EQ((Calls{"0:unknown sent"}), Send("unknown"));
    EXPECT_EQ((Calls{"0:sent", "5:hello=v1"}), Send("tochild"));
}

TEST_F(RaiseForwardTest, ForwardHandsTheEventOn) {
    EXPECT_EQ(Calls{}, Send("make"));
    XMLParams first;
    EXPECT_EQ((Calls{"0:forwarded", "5:got pass=p1"}), Send("pass", 0, WithK(first, "p1")));
    // No session with that id: the event stays with the handler.
    XMLParams second;
    EXPECT_EQ((Calls{"0:kept=p2"}), Send("passnowhere", 0, WithK(second, "p2")));
}

TEST_F(RaiseForwardTest, FailuresEndTheRun) {
    EXPECT_EQ(Calls{}, Send("make"));
    struct {
        const char* event;
        const char* trace;
        Calls calls;
    } cases[] = {
        {"reserved", "xml element exec error", {}},
        {"reservedbyname", "xml element exec error", {}},
        {"empty", "xml element exec error", {}},
        {"badblock", "xml element exec error", {}},
        {"passnoid", "no sessionid", {}},
        // Forwarded from a function the handler calls: the handler's context,
        // which held the event, lets go of it too, so a second forward finds
        // none (and nothing frees the event the child session received).
        {"passdeep", "forward element exec error", {"9:back", "5:got deep=p3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        ClearTraces();
        EXPECT_EQ(Calls{}, Send("spawn"));
        ASSERT_TRUE(HasSession(9));
        XMLParams params;
        EXPECT_EQ(c.calls, Send(c.event, 9, WithK(params, "p3")));
        EXPECT_TRUE(Traced(c.trace));
        EXPECT_FALSE(HasSession(9));
    }
    // Nothing was raised to the main session by the refused names.
    EXPECT_TRUE(HasSession(0));
    EXPECT_TRUE(HasSession(5));
}

TEST(RaiseForwardDetails, DumpsAndTypes) {
    CXmlRaise raise;
    raise.SetStringAttr1("e");
    raise.SetStringAttr2("n");
    raise.SetStringAttr3("p");
    raise.SetStringAttr4("7");
    std::ostringstream out;
    raise.Dump(0, out);
    EXPECT_EQ("Begin Dump CXmlRaise:  (event = e  name = n  sessionid = 7  params = p)\n",
              out.str());
    EXPECT_EQ(20, raise.GetElementType());
    CXmlForward forward;
    forward.SetStringAttr1("3");
    std::ostringstream fout;
    forward.Dump(0, fout);
    EXPECT_EQ("Begin Dump CXmlforward:  (sessionid = 3)\n", fout.str());
    EXPECT_EQ(10, forward.GetElementType());
}

// The script library is shut down once every engine of the program is gone.
const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitMarkupvmEnvironment());

}  // namespace
