// The start chain on a real thread 0 with a program that never reports that
// it is ready: after the start time the chain reports it and goes on, and
// the end of the node ends it although it never registered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "vorn_service_test_support.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/ProjectManager.h"

namespace {

using vorntest::MarkerPids;
using vorntest::WaitFor;

std::atomic<int> g_allStarted{0};

TEST(StartChainTimeout, AProgramThatNeverReportsDoesNotStopTheChain) {
    unsetenv("LD_LIBRARY_PATH");
    vorntest::TempRoot root;
    const std::string project = root / "node";
    for (const char* name : {"silent", "app2"}) {
        ASSERT_TRUE(vorntest::CopyProgram(VORN_TEST_APP, project + "/bin/" + name));
    }
    vorntest::MakeDirs(project + "/logs");
    CProjectManager projects;
    ASSERT_EQ(0, projects.LoadProject(project.c_str()));
    CProcessManager pm(&projects);
    pm.SetAllStartedHook([] { g_allStarted.fetch_add(1); });
    pm.SetStartTimeoutMs(600);

    ASSERT_EQ(0, CAWThreadManager::Instance()->InitMainThread(0, nullptr));
    CAWThread* main = CAWThreadManager::Instance()->GetThread(AW_THREAD_MAIN);
    ASSERT_NE(nullptr, main);

    ASSERT_EQ(0, pm.AddStartupApp("silent", CVornKeyMap()));
    ASSERT_EQ(0, pm.AddStartupApp("app2", CVornKeyMap()));
    pm.StartApps();

    // Nobody reports: only the service timer's checks run, as on a node
    // whose first program hangs before it joins.
    bool secondStarted = false;
    long waitedMs = 0;
    std::string out;
    std::thread timer([&] {
        const auto t0 = std::chrono::steady_clock::now();
        WaitFor([&] { return !MarkerPids(project, "silent").empty(); }, 15000);
        secondStarted = WaitFor(
            [&] {
                pm.CheckChildren();
                return !MarkerPids(project, "app2").empty();
            },
            15000);
        waitedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count());
        main->Stop();
    });
    testing::internal::CaptureStdout();
    main->GetReactor()->RunEventLoop();
    timer.join();
    out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(secondStarted);
    EXPECT_GE(waitedMs, 500);
    EXPECT_NE(out.find("Start Process silent: no ready report within 600 ms"), std::string::npos)
        << out;
    EXPECT_EQ(0u, pm.GetStartListSize());

    const std::vector<int> pids = {MarkerPids(project, "silent").at(0),
                                   MarkerPids(project, "app2").at(0)};
    pm.TerminateAllChildren();
    for (int pid : pids) {
        EXPECT_FALSE(vorntest::ProcessAlive(pid)) << pid;
    }
    EXPECT_TRUE(vorntest::ProcessesUnder(root.Path()).empty());
}

}  // namespace
