// The start chain on a real thread 0: every start of the application list
// runs there, one after another as ready reports arrive from other threads.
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

// Counts calls of the all-started hook; it is atomic because the reporter thread polls it while
// thread 0 runs, and a value of 2 would show a repeated call.
std::atomic<int> g_allStarted{0};

TEST(StartChain, ApplicationsStartOnThread0OneReadyReportAtATime) {
    unsetenv("LD_LIBRARY_PATH");
    vorntest::TempRoot root;
    const std::string project = root / "node";
    // One test program copied under three names, so each start leaves its own marker files under
    // logs.
    for (const char* name : {"app", "app2", "app3"}) {
        ASSERT_TRUE(vorntest::CopyProgram(VORN_TEST_APP, project + "/bin/" + name));
    }
    vorntest::MakeDirs(project + "/logs");
    CProjectManager projects;
    ASSERT_EQ(0, projects.LoadProject(project.c_str()));
    CProcessManager pm(&projects);
    pm.SetAllStartedHook([] { g_allStarted.fetch_add(1); });

    // Thread 0 must exist before StartApps, which posts its first start there.
    ASSERT_EQ(0, CAWThreadManager::Instance()->InitMainThread(0, nullptr));
    CAWThread* main = CAWThreadManager::Instance()->GetThread(AW_THREAD_MAIN);
    ASSERT_NE(nullptr, main);

    CVornKeyMap params;
    params["Title"] = "first";
    ASSERT_EQ(0, pm.AddStartupApp("app", params));
    ASSERT_EQ(0, pm.AddStartupApp("app2", CVornKeyMap()));
    ASSERT_EQ(0, pm.AddStartupApp("app3", CVornKeyMap()));
    pm.StartApps();
    // Three apps were added and the first was taken for its start, so two wait in the list.
    EXPECT_EQ(2u, pm.GetStartListSize());
    // Posted, not run in place: nothing starts before thread 0 runs its loop.
    EXPECT_EQ(nullptr, pm.FindProcess("app"));

    // The ready reports come from another thread, as the local IPC
    // server's threads deliver them.
    std::vector<std::string> order;
    // Written only by the reporter; the join below makes them safe to read afterwards.
    bool chainOk = true;
    std::thread reporter([&] {
        for (const char* name : {"app", "app2", "app3"}) {
            // A marker file appears once the program runs; give up after 15 s rather than hang.
            if (!WaitFor([&] { return !MarkerPids(project, name).empty(); }, 15000)) {
                chainOk = false;
                break;
            }
            order.push_back(name);
            // The next one waits for this report.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string next = name == std::string("app") ? "app2" : "app3";
            if (name != std::string("app3") && !MarkerPids(project, next).empty()) {
                chainOk = false;
            }
            pm.StartNext(name);
        }
        // Stop thread 0 only after the hook has run, so RunEventLoop returns with the chain
        // finished.
        WaitFor([] { return g_allStarted.load() == 1; }, 5000);
        main->Stop();
    });
    main->GetReactor()->RunEventLoop();
    reporter.join();

    EXPECT_TRUE(chainOk);
    EXPECT_EQ((std::vector<std::string>{"app", "app2", "app3"}), order);
    EXPECT_EQ(1, g_allStarted.load());
    EXPECT_EQ(0u, pm.GetStartListSize());
    CProcessInfo* first = pm.FindProcess("app");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(CAWString("first"), first->GetParam("Title"));
    for (const char* name : {"app", "app2", "app3"}) {
        ASSERT_NE(nullptr, pm.FindProcess(name)) << name;
        EXPECT_TRUE(pm.FindProcess(name)->IsLaunched());
        // Kept before StopProcess so the liveness check below can still find the pid.
        const int pid = pm.FindProcess(name)->pid;
        EXPECT_EQ(0, pm.StopProcess(name));
        EXPECT_FALSE(vorntest::ProcessAlive(pid)) << name;
    }
    EXPECT_TRUE(vorntest::ProcessesUnder(root.Path()).empty());
}

}  // namespace
