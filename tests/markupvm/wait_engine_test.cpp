// Waits, ends and includes on the engine's own thread and wait timers, as a
// host drives the engine through IMarkupvm: a wait woken by an event posted
// from the test thread, a wait that times out to its label on the real
// clock, end ending a session (its shutdown handler ending it once more
// does not raise the handler again), and handlers merged from included
// pages (an include cycle skipped).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "EngineOnDisk.h"
#include "engine/XMLParams.h"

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

class WaitEngineTest : public EngineOnDiskTest {
protected:
    WaitEngineTest() : EngineOnDiskTest("vorn-wait-engine") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineOnDiskTest::SetUp());
        Page("lib.xml", kLib);
        ASSERT_EQ(0, m_pEngine->Start(Page("app.xml", kApp).c_str(), "", &m_sink));
        ASSERT_TRUE(Eventually([&] { return Var(0, "t") == ""; }));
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
    ASSERT_TRUE(Eventually([&] { return SessionCount() == 2; }));
    // A wait of the session is pending when it ends: its timer goes with it.
    ASSERT_EQ(0, Post(id, "slow"));
    ASSERT_TRUE(Eventually([&] { return Var(id, "t") == "waiting"; }));
    ASSERT_EQ(0, Post(id, "stop"));
    ASSERT_TRUE(Eventually([&] { return SessionCount() == 1; }));
    EXPECT_EQ("<no session>", Var(id, "t"));
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "count", nullptr, nullptr));
    EXPECT_EQ("1", Var(0, "t"));
    EXPECT_EQ(0u, PendingTimers());
    // The host ending the main session: its shutdown handler ends it too.
    ASSERT_EQ(0, m_pEngine->DestroyBundleAPP(0));
    ASSERT_TRUE(Eventually([&] { return SessionCount() == 0; }));
    EXPECT_EQ(0, static_cast<int>(m_sink.FailureCount()));
}

TEST_F(WaitEngineTest, IncludedHandlersAreMergedAndTheCycleIsSkipped) {
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "libping", nullptr, nullptr));
    EXPECT_EQ("from lib", Var(0, "t"));
    // The page's own handler keeps the name the included page handles too.
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "shared", nullptr, nullptr));
    EXPECT_EQ("app shared", Var(0, "t"));
    EXPECT_EQ(1u, SessionCount());
}

const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitMarkupvmEnvironment());

}  // namespace
