// The session elements through the running engine: createbundle starts a
// session on a page (its startup handler at once), destroybundle runs the
// shutdown handler and removes the session, activebundle and deactivebundle
// queue their events for a later turn; the handlers of every session report
// to the host through remotecall, which a recording sink keeps in order.
#include <gtest/gtest.h>

#include "EngineTestSink.h"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "element/XmlSessionElements.h"
#include "engine/IMarkupvm.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlSession.h"
#include "engine/XmlSessionContainer.h"

namespace fs = std::filesystem;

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

class SessionElementsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-bundles-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
        fs::create_directories(m_root / "scripts");
        const char* old = std::getenv("VORN_ROOT");
        m_hadRoot = old != nullptr;
        m_oldRoot = old != nullptr ? old : "";
        setenv("VORN_ROOT", m_root.c_str(), 1);
        SetMarkupvmTraceObserver(&SessionElementsTest::OnTrace, this);
        Page("child.xml", kChild);
        Page("chain.xml", kChain);
        Page("worker.xml", kWorker);
        // A page outside the home that an escaping src would reach.
        std::ofstream(m_root.parent_path() / "escape.xml") << kChild;
        m_pEngine = new CMarkupvm();
        ASSERT_EQ(0, m_pEngine->Start(Page("main.xml", kMain).c_str(), "", &m_sink));
        Send("none");  // the start has run
    }
    void TearDown() override {
        delete m_pEngine;
        SetMarkupvmTraceObserver(nullptr, nullptr);
        if (m_hadRoot) {
            setenv("VORN_ROOT", m_oldRoot.c_str(), 1);
        } else {
            unsetenv("VORN_ROOT");
        }
        std::error_code ec;
        fs::remove(m_root.parent_path() / "escape.xml", ec);
        fs::remove_all(m_root, ec);
    }
    std::string Page(const std::string& name, std::string text) {
        for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;) {
            text.replace(at, 6, m_root.string());
        }
        const fs::path path = m_root / "scripts" / name;
        std::ofstream(path) << text;
        return path.string();
    }
    static void OnTrace(const char* text, void* user) {
        SessionElementsTest* self = static_cast<SessionElementsTest*>(user);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_traces.push_back(text);
    }
    bool Traced(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::any_of(m_traces.begin(), m_traces.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    // Sends the event to the main session, then lets every turn queued by
    // then run.
    std::vector<std::string> Send(const std::string& name, int session = 0) {
        EXPECT_EQ(0, m_pEngine->SendEvent(session, 0, name.c_str(), nullptr, nullptr));
        OnEngine([] {});
        return m_sink.Take();
    }
    void OnEngine(std::function<void()> f) {
        IAWEventQueue* queue = m_pEngine->GetEventQueue();
        ASSERT_NE(nullptr, queue);
        queue->SendEvent(new CCall(std::move(f)));
    }
    bool HasSession(int id) {
        bool found = false;
        OnEngine([&] { found = m_pEngine->GetSessionContainer().FindSession(id) != nullptr; });
        return found;
    }

    fs::path m_root;
    std::string m_oldRoot;
    bool m_hadRoot = false;
    CMarkupvm* m_pEngine = nullptr;
    CRecordingSink m_sink;
    std::mutex m_lock;
    std::vector<std::string> m_traces;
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
class CUnInitEnvironment : public ::testing::Environment {
public:
    void TearDown() override { UnInitMarkupvm(); }
};
const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitEnvironment());

}  // namespace
