// The session elements through the running engine: createbundle starts a
// session on a page (its startup handler at once), destroybundle runs the
// shutdown handler and removes the session, activebundle and deactivebundle
// queue their events for a later turn; the handlers of every session report
// to the host through remotecall, which a recording sink keeps in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "EngineOnDisk.h"
#include "element/XmlSessionElements.h"

namespace {

const char* kChild = R"PAGE(<nimblang scope="application"><events>
  <onevent event="bundleapp.startup"><remotecall method="startup"/></onevent>
  <onevent event="~bundleapp.shutdown"><remotecall method="shutdown"/></onevent>
  <onevent event="bundleapp.active"><remotecall method="active"/></onevent>
  <onevent event="~bundleapp.deactive"><remotecall method="deactive"/></onevent>
</events></nimblang>
)PAGE";

// Each session of this page makes the next one from its startup handler.
const char* kChain = R"PAGE(<nimblang scope="application"><events>
  <onevent event="bundleapp.startup">
    <remotecall method="chain"/>
    <createbundle bundleid="context.newBundleId()" src="'@ROOT@/scripts/chain.xml'"/>
  </onevent>
</events></nimblang>
)PAGE";

// A failed step ends its run and its session: the failures are tried in
// a session of their own, made anew for each.
const char* kWorker = R"PAGE(<nimblang scope="application"><events>
  <onevent event="again">
    <createbundle bundleid="5" src="'@ROOT@/scripts/child.xml'"/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="nosrc">
    <createbundle bundleid="6"/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="outside">
    <createbundle bundleid="7" src="'@ROOT@/../escape.xml'"/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="noid">
    <activebundle bundleid=""/>
    <remotecall method="not reached"/>
  </onevent>
  <onevent event="badid">
    <destroybundle bundleid="(function(){ throw 1; })()"/>
    <remotecall method="not reached"/>
  </onevent>
</events></nimblang>
)PAGE";

const char* kMain = R"PAGE(<nimblang scope="application">
  <long name="kid" value="5"/>
  <params name="pp"/>
  <events>
  <onevent event="~bundleapp.shutdown"><remotecall method="shutdown"/></onevent>
  <onevent event="make">
    <createbundle bundleid="kid" src="'@ROOT@/scripts/child.xml'" params="pp"/>
    <remotecall method="made"/>
  </onevent>
  <onevent event="flip">
    <activebundle bundleid="kid"/>
    <deactivebundle bundleid="kid"/>
    <remotecall method="flipped"/>
  </onevent>
  <onevent event="destroy">
    <destroybundle bundleid="kid"/>
    <remotecall method="destroyed"/>
  </onevent>
  <onevent event="activate-then-destroy">
    <activebundle bundleid="kid"/>
    <destroybundle bundleid="kid"/>
  </onevent>
  <onevent event="spawn">
    <createbundle bundleid="9" src="'@ROOT@/scripts/worker.xml'"/>
  </onevent>
  <onevent event="chain">
    <createbundle bundleid="context.newBundleId()" src="'@ROOT@/scripts/chain.xml'"/>
  </onevent>
  <onevent event="self">
    <destroybundle bundleid="context.getCurrentBundleId()"/>
    <remotecall method="not reached"/>
  </onevent>
  </events>
</nimblang>
)PAGE";

class SessionElementsTest : public EngineOnDiskTest {
protected:
    SessionElementsTest() : EngineOnDiskTest("vorn-bundles") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineOnDiskTest::SetUp());
        Page("child.xml", kChild);
        Page("chain.xml", kChain);
        Page("worker.xml", kWorker);
        // A page outside the home that an escaping src would reach.
        std::ofstream(m_root.parent_path() / "escape.xml") << kChild;
        ASSERT_EQ(0, m_pEngine->Start(Page("main.xml", kMain).c_str(), "", &m_sink));
        Send("none");  // the start has run
    }
    void TearDown() override {
        if (!m_root.empty()) {
            std::error_code ec;
            std::filesystem::remove(m_root.parent_path() / "escape.xml", ec);
        }
        EngineOnDiskTest::TearDown();
    }
};

typedef std::vector<std::string> Calls;

TEST_F(SessionElementsTest, SessionsAreMadeEventedAndEndedInOrder) {
    // The startup handler runs inside the step.
    EXPECT_EQ((Calls{"5:startup", "0:made"}), Send("make"));
    EXPECT_TRUE(HasSession(5));
    // The queued events come after the run, in the order they were queued.
    EXPECT_EQ((Calls{"0:flipped", "5:active", "5:deactive"}), Send("flip"));
    // The shutdown handler runs before the session goes; a second destroy is
    // no failure.
    EXPECT_EQ((Calls{"5:shutdown", "0:destroyed"}), Send("destroy"));
    EXPECT_FALSE(HasSession(5));
    EXPECT_EQ((Calls{"0:destroyed"}), Send("destroy"));
    // An event queued for a session that is gone when it arrives runs nothing.
    EXPECT_EQ((Calls{"5:startup", "0:made"}), Send("make"));
    EXPECT_EQ((Calls{"5:shutdown"}), Send("activate-then-destroy"));
}

TEST_F(SessionElementsTest, FailuresEndTheRunAndPagesOutsideTheHomeAreRefused) {
    EXPECT_EQ((Calls{"5:startup", "0:made"}), Send("make"));
    struct {
        const char* event;
        const char* trace;
        Calls calls;
    } cases[] = {
        // A taken id fails and leaves the session as it was.
        {"again", "new session element exec error", {}},
        {"nosrc", "new session element exec error", {"6:parse-failure"}},
        {"outside", "page path outside the project home refused", {"7:parse-failure"}},
        {"noid", "CXmlActiveBundle::Execute no bundleid", {}},
        {"badid", "delete session element exec error", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(Calls{}, Send("spawn"));
        ASSERT_TRUE(HasSession(9));
        EXPECT_EQ(c.calls, Send(c.event, 9));
        EXPECT_TRUE(Traced(c.trace));
        // The failed run ended its session.
        EXPECT_FALSE(HasSession(9));
    }
    EXPECT_TRUE(HasSession(5));
    EXPECT_FALSE(HasSession(6));
    EXPECT_FALSE(HasSession(7));
}

TEST_F(SessionElementsTest, StartupHandlersMakingSessionsAreCappedInDepth) {
    const Calls calls = Send("chain");
    // Each session made the next from its startup handler until the cap.
    EXPECT_EQ(static_cast<size_t>(CXmlNewSession::kMaxNesting), calls.size());
    EXPECT_TRUE(Traced("nest too deep"));
    // The engine goes on serving the main session.
    EXPECT_EQ((Calls{"0:destroyed"}), Send("destroy"));
}

TEST_F(SessionElementsTest, DestroyingItsOwnSessionEndsTheRunAndTheSession) {
    EXPECT_EQ((Calls{"0:shutdown"}), Send("self"));
    EXPECT_FALSE(HasSession(0));
    EXPECT_FALSE(Traced("delete session element exec error"));
}

TEST(SessionElementDetails, DumpsAndNames) {
    CXmlNewSession make;
    make.SetStringAttr1("5");
    make.SetStringAttr2("'p.xml'");
    make.SetStringAttr3("q");
    std::ostringstream out;
    make.Dump(1, out);
    EXPECT_EQ("  Begin Dump CXmlNewSession:  (sessionid = 5  src = 'p.xml')\n  params = q\n\n",
              out.str());
    EXPECT_EQ("newsession", make.GetElementName());
    CXmlDeleteSession destroy;
    destroy.SetStringAttr1("kid");
    std::unique_ptr<CXmlElement> copy(destroy.Clone(true));
    std::ostringstream out2;
    copy->Dump(0, out2);
    EXPECT_EQ("Begin Dump CXmlDeleteSession:  (sessionid = kid\n", out2.str());
    EXPECT_EQ("deletesession", copy->GetElementName());
}

// The script library is shut down once every engine of the program is gone.
const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitMarkupvmEnvironment());

}  // namespace
