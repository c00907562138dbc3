// The host object over a recording engine: the host-function table and its
// dispatch, the two event entries, the start of the default page, the
// process run and the refusals once the host has stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_fake_engine.h"
#include "host_test_support.h"

namespace {

using hosttest::CTestHost;

const std::string& g_root = hosttest::Root().Path();

TEST(HostDispatch, EveryTableNameReachesItsHandlerAndNothingElseDoes) {
    CFakeEngine engine;
    CTestHost host(engine, g_root);
    for (const auto& entry : hosttest::kHostFunctions) {
        EXPECT_TRUE(host.FindHandler(entry.first) == entry.second) << entry.first;
    }
    // Names are matched exactly: another case or a near name is no function.
    for (const char* name : {"discoverytestmethod", "DB.Open", "db.open", "nimblang.postevent",
                             "ssh.SendData ", "", "restful", "nimblang.PostEventToAllX"}) {
        EXPECT_TRUE(host.FindHandler(name) == nullptr) << name;
        XMLParams params;
        EXPECT_EQ(0, host.OnRemoteCall(0, 0, name, &params, nullptr)) << name;
        EXPECT_EQ(0, host.OnRemoteEventCall(0, 0, name, &params, nullptr)) << name;
    }
    EXPECT_TRUE(engine.Calls().empty());
    EXPECT_TRUE(host.Traces().empty());

    XMLParams any;
    any.AddParam("whatever", "1");
    EXPECT_EQ(0, host.OnRemoteCall(3, 9, "DiscoveryTestMethod", &any, nullptr));
    EXPECT_EQ(0, host.OnRemoteEventCall(3, 9, "DiscoveryTestMethod", nullptr, nullptr));
    // Without a client nobody takes "nimblang.PostEvent"; "to all" is 0.
    EXPECT_EQ(AW_ERROR_FAILURE, host.OnRemoteCall(0, 0, "nimblang.PostEvent", &any, nullptr));
    EXPECT_EQ(0, host.OnRemoteEventCall(0, 0, "nimblang.PostEventToAll", &any, nullptr));
}

TEST(HostDispatch, EventEntriesForwardToTheEngineWithTheirResults) {
    CFakeEngine engine;
    CTestHost host(engine, g_root);
    XMLParams params;
    params.AddParam("result", "0");
    CAWMessageBlock data(3, "abc", 0, 3);
    EXPECT_EQ(0, host.PostXmlEvent(5, 11, "db.response", &params, &data));
    engine.SetEventResult(AW_ERROR_FAILURE);
    EXPECT_EQ(AW_ERROR_FAILURE, host.SendXmlEvent(6, 0, "http.request", &params, nullptr));
    // A session id the engine's int cannot hold never becomes another id.
    EXPECT_EQ(AW_ERROR_INVALID_ARG, host.PostXmlEvent(int64_t(1) << 32, 0, "x", nullptr, nullptr));
    EXPECT_EQ(AW_ERROR_INVALID_ARG,
              host.SendXmlEvent(-(int64_t(1) << 40), 0, "x", nullptr, nullptr));
    auto calls = engine.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("post", calls[0].what);
    EXPECT_EQ(5, calls[0].sessionId);
    EXPECT_EQ(11u, calls[0].objectId);
    EXPECT_EQ("db.response", calls[0].name);
    EXPECT_EQ("0", std::string(calls[0].params.GetParam("result").c_str()));
    EXPECT_EQ("abc", calls[0].data);
    EXPECT_EQ("send", calls[1].what);
    EXPECT_EQ(6, calls[1].sessionId);
    EXPECT_FALSE(calls[1].hadData);
}

TEST(HostDispatch, StartRunsTheDefaultPageUnderScriptsAndRunReturnsTheProcessResult) {
    CFakeEngine engine;
    CTestHost host(engine, g_root);
    // The test program has no configuration file: no DefaultPage.
    host.OnProcessStart();
    auto calls = engine.Calls();
    ASSERT_EQ(2u, calls.size());
    // Pages are confined to the host's own project home, given first.
    EXPECT_EQ("home", calls[0].what);
    EXPECT_EQ(g_root, calls[0].name);
    EXPECT_EQ("start", calls[1].what);
    EXPECT_EQ(g_root + "/scripts/", calls[1].name);
    EXPECT_EQ("", calls[1].data);
    EXPECT_EQ(static_cast<IMarkupvmSink*>(&host), calls[1].sink);

    // A process that gives no acceptor: the server stays closed and the
    // result is still the process's own.
    class CNoAcceptor : public hosttest::CTestProcess {
    public:
        long CreateIPCAcceptor(CAWAutoPtr<IAWIPCAcceptor>&) override { return AW_ERROR_FAILURE; }
    } process;
    process.m_nRunResult = 31;
    EXPECT_EQ(31, host.OnProcessRun(0, 0, &process));
    EXPECT_EQ(AW_ERROR_FAILURE, host.Listen(&process, CNimbLang::kLibServerPort));
}

// A stopped host answers an I/O thread at once: nothing reaches an engine
// that is shutting down, also while other threads keep sending.
TEST(HostDispatch, AfterStopEventsAndHostFunctionsAreRefusedAtOnce) {
    CFakeEngine engine;
    CTestHost host(engine, g_root);
    std::atomic<bool> run{true};
    std::atomic<bool> stopped{false};
    std::atomic<int> after{0};
    std::atomic<int> passed{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            while (run.load()) {
                // Calls begun once Stop has returned must all be refused.
                const bool late = stopped.load();
                const int sent = host.SendXmlEvent(0, 0, "io", nullptr, nullptr);
                const int called =
                    host.OnRemoteEventCall(0, 0, "DiscoveryTestMethod", nullptr, nullptr);
                if (late) {
                    after.fetch_add(1);
                    if (sent != AW_ERROR_NOT_AVAILABLE || called != AW_ERROR_NOT_AVAILABLE) {
                        passed.fetch_add(1);
                    }
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.Stop();
    stopped.store(true);
    EXPECT_TRUE(hosttest::WaitUntil([&] { return after.load() > 100; }));
    run.store(false);
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_TRUE(host.IsStopping());
    EXPECT_EQ(0, passed.load());
    const size_t seen = engine.Calls().size();
    EXPECT_EQ(0, host.CreateSession("page.xml", nullptr));
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, host.DestroySession(2));
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, host.PostXmlEvent(0, 0, "x", nullptr, nullptr));
    EXPECT_EQ(seen, engine.Calls().size());
}

}  // namespace
