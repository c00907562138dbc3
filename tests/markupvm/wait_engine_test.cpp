// Waits, ends and includes on the engine's own thread and wait timers, as a
// host drives the engine through IMarkupvm: a wait woken by an event posted
// from the test thread, a wait that times out to its label on the real
// clock, end ending a session (its shutdown handler ending it once more
// does not raise the handler again), and handlers merged from included
// pages (an include cycle skipped).
#include <gtest/gtest.h>

#include "EngineTestSink.h"
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "engine/IMarkupvm.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlSession.h"
#include "values/DataTypeBase.h"

namespace fs = std::filesystem;

namespace {

const char* kApp = R"PAGE(<nimblang scope="application">
  <string name="t" value="''"/>
  <include src="lib.xml"/>
  <events>
  <onevent event="ask">
    <set name="t" value="'asked'"/>
    <wait event="answer" transportid="'9'" timeout="60000">
      <set name="t" value="context.t.toString() + ':' + event.getParam('v')"/>
    </wait>
    <set name="t" value="context.t.toString() + ':done'"/>
  </onevent>
  <onevent event="slow">
    <set name="t" value="'waiting'"/>
    <wait event="never" timeout="150" timeoutgoto="late"/>
    <set name="t" value="'not here'"/>
    <label name="late"/>
    <set name="t" value="'late'"/>
  </onevent>
  <onevent event="shared">
    <set name="t" value="'app shared'"/>
  </onevent>
  <onevent event="count">
    <set name="t" value="'' + globalThis.shutdowns"/>
  </onevent>
  <onevent event="stop">
    <end reason="asked to"/>
  </onevent>
  <onevent event="~bundleapp.shutdown">
    <script>globalThis.shutdowns = (globalThis.shutdowns || 0) + 1;</script>
    <end/>
  </onevent>
  </events>
</nimblang>
)PAGE";

const char* kLib = R"PAGE(<nimblang scope="application">
  <include src="app.xml"/>
  <events>
  <onevent event="shared">
    <set name="t" value="'lib shared'"/>
  </onevent>
  <onevent event="libping">
    <set name="t" value="'from lib'"/>
  </onevent>
  </events>
</nimblang>
)PAGE";

class WaitEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-wait-engine-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
        fs::create_directories(m_root / "scripts");
        const char* old = std::getenv("VORN_ROOT");
        m_hadRoot = old != nullptr;
        m_oldRoot = old != nullptr ? old : "";
        setenv("VORN_ROOT", m_root.c_str(), 1);
        std::ofstream(m_root / "scripts" / "app.xml") << kApp;
        std::ofstream(m_root / "scripts" / "lib.xml") << kLib;
        m_pEngine = new CMarkupvm();
        ASSERT_EQ(0, m_pEngine->Start((m_root / "scripts" / "app.xml").c_str(), "", &m_sink));
        ASSERT_TRUE(Eventually([&] { return Var(0, "t") == ""; }));
    }

    void TearDown() override {
        delete m_pEngine;
        if (m_hadRoot) {
            setenv("VORN_ROOT", m_oldRoot.c_str(), 1);
        } else {
            unsetenv("VORN_ROOT");
        }
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    void OnEngine(std::function<void()> f) {
        IAWEventQueue* queue = m_pEngine->GetEventQueue();
        ASSERT_NE(nullptr, queue);
        queue->SendEvent(new CCall(std::move(f)));
    }

    // A root-context variable of the session, read on the engine thread.
    std::string Var(int sessionId, const std::string& name) {
        std::string text = "<no session>";
        OnEngine([&] {
            CXmlSession* session = m_pEngine->GetSessionContainer().FindSession(sessionId);
            if (session == nullptr) {
                return;
            }
            CValueObject* value = nullptr;
            text = session->GetRootContext()->FindVariable(name, &value) == AW_OK &&
                           value != nullptr
                       ? static_cast<CDataTypeBase*>(value)->ToString().c_str()
                       : "<no variable>";
        });
        return text;
    }

    bool Eventually(const std::function<bool()>& pred) {
        for (int i = 0; i < 500; ++i) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    size_t Sessions() {
        size_t count = 0;
        OnEngine([&] { count = m_pEngine->GetSessionContainer().GetSessionCount(); });
        return count;
    }
    size_t PendingTimers() {
        size_t count = 0;
        OnEngine([&] { count = m_pEngine->GetSessionContainer().GetWaitTimerTable().GetCount(); });
        return count;
    }

    int Post(int sessionId, const char* name, const char* key = nullptr,
             const char* value = nullptr) {
        XMLParams params;
        if (key != nullptr) {
            params.AddParam(key, value);
        }
        return m_pEngine->PostEvent(sessionId, 0, name, &params, nullptr);
    }

    fs::path m_root;
    std::string m_oldRoot;
    bool m_hadRoot = false;
    CMarkupvm* m_pEngine = nullptr;
    CRecordingSink m_sink;
};

TEST_F(WaitEngineTest, AWaitIsWokenByAPostedEventWithItsKey) {
    ASSERT_EQ(0, Post(0, "ask"));
    ASSERT_TRUE(Eventually([&] { return Var(0, "t") == "asked"; })) << Var(0, "t");
    EXPECT_EQ(1u, PendingTimers());
    // Without the transport id the event is no answer to this wait.
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "answer", nullptr, nullptr));
    EXPECT_EQ("asked", Var(0, "t"));
    XMLParams params;
    params.AddParam("transportid", "9");
    params.AddParam("v", "42");
    std::thread host([&] { m_pEngine->PostEvent(0, 0, "answer", &params, nullptr); });
    host.join();
    ASSERT_TRUE(Eventually([&] { return Var(0, "t") == "asked:42:done"; })) << Var(0, "t");
    // The woken wait's timer is gone with it.
    EXPECT_EQ(0u, PendingTimers());
}

TEST_F(WaitEngineTest, AWaitTimesOutToItsLabelOnTheEngineClock) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, Post(0, "slow"));
    ASSERT_TRUE(Eventually([&] { return Var(0, "t") == "late"; })) << Var(0, "t");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    EXPECT_EQ(0u, PendingTimers());
}

TEST_F(WaitEngineTest, EndEndsTheSessionAfterItsShutdownHandlerRanOnce) {
    const int id = m_pEngine->CreateBundleAPP((m_root / "scripts" / "app.xml").c_str(), nullptr);
    ASSERT_NE(0, id);
    ASSERT_TRUE(Eventually([&] { return Sessions() == 2; }));
    // A wait of the session is pending when it ends: its timer goes with it.
    ASSERT_EQ(0, Post(id, "slow"));
    ASSERT_TRUE(Eventually([&] { return Var(id, "t") == "waiting"; }));
    ASSERT_EQ(0, Post(id, "stop"));
    ASSERT_TRUE(Eventually([&] { return Sessions() == 1; }));
    EXPECT_EQ("<no session>", Var(id, "t"));
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "count", nullptr, nullptr));
    EXPECT_EQ("1", Var(0, "t"));
    EXPECT_EQ(0u, PendingTimers());
    // The host ending the main session: its shutdown handler ends it too.
    ASSERT_EQ(0, m_pEngine->DestroyBundleAPP(0));
    ASSERT_TRUE(Eventually([&] { return Sessions() == 0; }));
    EXPECT_EQ(0, static_cast<int>(m_sink.FailureCount()));
}

TEST_F(WaitEngineTest, IncludedHandlersAreMergedAndTheCycleIsSkipped) {
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "libping", nullptr, nullptr));
    EXPECT_EQ("from lib", Var(0, "t"));
    // The page's own handler keeps the name the included page handles too.
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "shared", nullptr, nullptr));
    EXPECT_EQ("app shared", Var(0, "t"));
    EXPECT_EQ(1u, Sessions());
}

class CUnInitEnvironment : public ::testing::Environment {
public:
    void TearDown() override { UnInitMarkupvm(); }
};
const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitEnvironment());

}  // namespace
