// The engine driven as a host drives it, through IMarkupvm: an application
// started on a page file under a temporary project root, events posted and
// sent from the test thread to the engine thread, sessions made and ended,
// and the failures the host is told about.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EngineOnDisk.h"
#include "engine/XMLParams.h"

namespace {

const char* kApp = R"PAGE(<nimblang scope="application">
  <long name="started" value="0"/>
  <long name="pings" value="0"/>
  <string name="last" value="'none'"/>
  <string name="param" value="'none'"/>
  <events>
  <onevent event="bundleapp.startup">
    <set name="started" value="context.started.toLong() + 1"/>
  </onevent>
  <onevent event="ping">
    <set name="pings" value="context.pings.toLong() + 1"/>
  </onevent>
  <onevent event="echo">
    <set name="param" value="event.getParam('a')"/>
  </onevent>
  <onevent event="svc.*">
    <set name="last" value="event.getName()"/>
  </onevent>
  </events>
</nimblang>
)PAGE";

class EngineHostTest : public EngineOnDiskTest {
protected:
    EngineHostTest() : EngineOnDiskTest("vorn-engine-host") {}
    IMarkupvm& Host() { return *m_pEngine; }
};

TEST_F(EngineHostTest, StartRunsTheStartupHandlerAndEventsReachTheirHandlers) {
    std::string app = Page("app.xml", kApp);
    EXPECT_EQ(0, Host().GetMainBundleId());
    ASSERT_EQ(0, Host().Start(app.c_str(), "", &m_sink));
    // A second start of the same engine is refused.
    EXPECT_EQ(-1, Host().Start(app.c_str(), "", &m_sink));
    ASSERT_TRUE(Eventually([&] { return Var(0, "started") == "1"; })) << Var(0, "started");

    XMLParams params;
    params.AddParam("a", "one");
    // Posted events are handled in order, before a later sent one returns.
    EXPECT_EQ(0, Host().PostEvent(0, 0, "ping", &params, nullptr));
    params.AddParam("a", "two");
    EXPECT_EQ(0, Host().PostEvent(0, 0, "ping", &params, nullptr));
    params.AddParam("a", "three");
    EXPECT_EQ(0, Host().SendEvent(0, 0, "ping", &params, nullptr));
    EXPECT_EQ("3", Var(0, "pings"));
    // The event carries a copy of the host's map as it was when posted.
    XMLParams echo;
    echo.AddParam("a", "one");
    EXPECT_EQ(0, Host().PostEvent(0, 0, "echo", &echo, nullptr));
    echo.AddParam("a", "two");
    EXPECT_EQ(0, Host().SendEvent(0, 0, "ping", &echo, nullptr));
    EXPECT_EQ("one", Var(0, "param"));

    // A wildcard handler takes the names of its pattern only.
    EXPECT_EQ(0, Host().SendEvent(0, 0, "svc.up", nullptr, nullptr));
    EXPECT_EQ("svc.up", Var(0, "last"));
    EXPECT_EQ(0, Host().SendEvent(0, 0, "other.up", nullptr, nullptr));
    EXPECT_EQ("svc.up", Var(0, "last"));

    // Hosts cannot raise the session's own events; letter case differs.
    EXPECT_EQ(AW_ERROR_FAILURE, Host().PostEvent(0, 0, "bundleapp.startup", nullptr, nullptr));
    EXPECT_EQ(AW_ERROR_FAILURE, Host().SendEvent(0, 0, "~bundleapp.shutdown", nullptr, nullptr));
    EXPECT_EQ(0, Host().SendEvent(0, 0, "Bundleapp.Startup", nullptr, nullptr));
    EXPECT_EQ("1", Var(0, "started"));

    // An event aimed at a registered value that is no class object is
    // refused; one for an unknown session is dropped.
    uint64_t objectId = 0;
    OnEngine([&] {
        CValueObject* value = m_pEngine->CreateDataType(VALUE_TYPE_EVENT);
        objectId = value->GetObjectId();
        EXPECT_EQ(AW_ERROR_FAILURE, Host().PostEvent(0, objectId, "ping", nullptr, nullptr));
        m_pEngine->DestroyDataType(value);
    });
    EXPECT_EQ(0, Host().SendEvent(0, objectId, "ping", nullptr, nullptr));
    EXPECT_EQ("5", Var(0, "pings"));
    EXPECT_EQ(0, Host().SendEvent(77, 0, "ping", nullptr, nullptr));
    EXPECT_TRUE(m_sink.Failures().empty());
}

TEST_F(EngineHostTest, EventsFromManyThreadsAllArrive) {
    ASSERT_EQ(0, Host().Start(Page("app.xml", kApp).c_str(), "", &m_sink));
    ASSERT_TRUE(Eventually([&] { return Var(0, "started") == "1"; })) << Var(0, "started");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if ((i + t) % 2 == 0) {
                    Host().PostEvent(0, 0, "ping", nullptr, nullptr);
                } else {
                    Host().SendEvent(0, 0, "ping", nullptr, nullptr);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(Eventually([&] { return Var(0, "pings") == "200"; })) << Var(0, "pings");
}

TEST_F(EngineHostTest, SessionsAreMadeAndEndedOnRequest) {
    ASSERT_EQ(0, Host().Start(Page("app.xml", kApp).c_str(), "", &m_sink));
    ASSERT_TRUE(Eventually([&] { return Var(0, "started") == "1"; })) << Var(0, "started");
    std::string sub = Page("sub.xml", kApp);
    XMLParams params;
    const int first = Host().CreateBundleAPP(sub.c_str(), &params);
    const int second = Host().CreateBundleAPP(sub.c_str(), nullptr);
    EXPECT_EQ(2, first);
    EXPECT_EQ(3, second);
    EXPECT_EQ("1", Var(first, "started"));
    EXPECT_EQ(0, Host().SendEvent(second, 0, "ping", nullptr, nullptr));
    EXPECT_EQ("1", Var(second, "pings"));
    EXPECT_EQ("0", Var(first, "pings"));
    EXPECT_EQ(3u, SessionCount());

    EXPECT_EQ(0, Host().DestroyBundleAPP(first));
    EXPECT_EQ("<no session>", Var(first, "started"));
    const int third = Host().CreateBundleAPP(sub.c_str(), nullptr);
    EXPECT_NE(0, third);
    EXPECT_NE(second, third);
    // A page that does not load: the host is told, the id is given back.
    const int broken = Host().CreateBundleAPP("missing.xml", nullptr);
    EXPECT_NE(0, broken);
    EXPECT_TRUE(Eventually([&] { return m_sink.Failures().size() == 1; }));
    EXPECT_EQ(broken, m_sink.Failures().at(0).first);
    EXPECT_EQ(3u, SessionCount());
    // Ending an unknown session changes nothing.
    EXPECT_EQ(0, Host().DestroyBundleAPP(999));
    EXPECT_EQ(3u, SessionCount());
}

TEST_F(EngineHostTest, ABrokenApplicationIsReportedAndLaterRequestsAreRefused) {
    std::string app = Page("broken.xml", "<nimblang scope=\"application\"><onevent event=\"x\">");
    ASSERT_EQ(0, Host().Start(app.c_str(), "", &m_sink));
    ASSERT_TRUE(Eventually([&] { return m_sink.Failures().size() == 1; }));
    EXPECT_EQ(0, m_sink.Failures().at(0).first);
    EXPECT_FALSE(m_sink.Failures().at(0).second.empty());
    ASSERT_TRUE(Eventually([&] { return m_pEngine->IsCleanedUp(); }));
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, Host().PostEvent(0, 0, "ping", nullptr, nullptr));
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, Host().SendEvent(0, 0, "ping", nullptr, nullptr));
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, Host().DestroyBundleAPP(0));
    EXPECT_EQ(0, Host().CreateBundleAPP("app.xml", nullptr));
}

// The console lines of a failed start's clean-up and of the engine's end, in
// their order: the value registry ends inside the clean-up, and the engine's
// own line comes before its session container's.
TEST_F(EngineHostTest, CleanUpAndDestructionWriteTheirLinesInOrder) {
    std::string app = Page("broken.xml", "<nimblang scope=\"application\"><onevent event=\"x\">");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(0, Host().Start(app.c_str(), "", &m_sink));
    const bool cleaned = Eventually([&] { return m_pEngine->IsCleanedUp(); });
    delete m_pEngine;
    m_pEngine = nullptr;
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cleaned);
    const char* const order[] = {"clean up markupvm\n", "CValueObjectManager::UnInit\n",
                                 "clean up markupvm done!!!!!\n", "CMarkupvm::~CMarkupvm\n",
                                 "CXmlSessionContainer::~CXmlSessionContainer\n"};
    size_t at = 0;
    for (const char* line : order) {
        const size_t found = out.find(line, at);
        ASSERT_NE(std::string::npos, found) << "no '" << line << "' after offset " << at << " in:\n"
                                            << out;
        at = found + std::strlen(line);
    }
}

TEST_F(EngineHostTest, ARootThatIsNoApplicationFailsWithAnEmptyText) {
    std::string app = Page("scope.xml", "<nimblang scope=\"Application\"></nimblang>");
    ASSERT_EQ(0, Host().Start(app.c_str(), "", &m_sink));
    ASSERT_TRUE(Eventually([&] { return m_sink.Failures().size() == 1; }));
    EXPECT_EQ(0, m_sink.Failures().at(0).first);
    EXPECT_EQ("", m_sink.Failures().at(0).second);
}

TEST_F(EngineHostTest, StartNeedsTheProjectRoot) {
    unsetenv("VORN_ROOT");
    EXPECT_EQ(-1, Host().Start("app.xml", "", &m_sink));
    // Nothing was started: requests find no engine thread.
    EXPECT_EQ(0, Host().CreateBundleAPP("app.xml", nullptr));
}

// The script library is shut down once, after every engine is gone.
const ::testing::Environment* const g_unInit =
    ::testing::AddGlobalTestEnvironment(new CUnInitMarkupvmEnvironment());

}  // namespace
