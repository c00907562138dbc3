// The raise and forward elements through the running engine: events raised
// to the own session or to another by id, with parameters, and the event
// being handled forwarded to another session.  Every handler reports to the
// host through remotecall ("<session>:<method>", "=<k>" when the call
// carries a parameter k), which a recording sink keeps in order.
#include <gtest/gtest.h>

#include "EngineTestSink.h"
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "element/XmlEventElements.h"
#include "engine/IMarkupvm.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XMLParams.h"
#include "engine/XmlSession.h"
#include "engine/XmlSessionContainer.h"

namespace fs = std::filesystem;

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

class RaiseForwardTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-raise-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
        fs::create_directories(m_root / "scripts");
        const char* old = std::getenv("VORN_ROOT");
        m_hadRoot = old != nullptr;
        m_oldRoot = old != nullptr ? old : "";
        setenv("VORN_ROOT", m_root.c_str(), 1);
        SetMarkupvmTraceObserver(&RaiseForwardTest::OnTrace, this);
        Page("child.xml", kChild);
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
        RaiseForwardTest* self = static_cast<RaiseForwardTest*>(user);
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
    std::vector<std::string> Send(const std::string& name, int session = 0,
                                  XMLParams* params = nullptr) {
        EXPECT_EQ(0, m_pEngine->SendEvent(session, 0, name.c_str(), params, nullptr));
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
    CRecordingSink m_sink{"k"};
    std::mutex m_lock;
    std::vector<std::string> m_traces;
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
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_traces.clear();
        }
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
class CUnInitEnvironment : public ::testing::Environment {
public:
    void TearDown() override { UnInitMarkupvm(); }
};
const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitEnvironment());

}  // namespace
