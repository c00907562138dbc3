#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <set>

#include "nimbbase/AWFile.h"
#include "nimbbase/AWProcess.h"
#include "vorn_service_test_support.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/ProjectManager.h"

namespace {

using vorntest::MarkerPids;
using vorntest::ProcessAlive;
using vorntest::TempRoot;
using vorntest::WaitFor;

const int kWaitMs = 10000;

// A project folder with copies of the test program under the given names,
// a registry over it and a process manager over that registry.
class ProcessManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("LD_LIBRARY_PATH");
        m_project = m_root / "node";
        for (const char* name : {"app", "app2", "quitapp", "slowexit", "stubborn"}) {
            ASSERT_TRUE(vorntest::CopyProgram(VORN_TEST_APP, m_project + "/bin/" + name));
        }
        vorntest::MakeDirs(m_project + "/logs");
        ASSERT_EQ(0, m_projects.LoadProject(m_project.c_str()));
        m_pm.reset(new CProcessManager(&m_projects));
    }

    void TearDown() override {
        // Whatever a test left running is ended; nothing may stay behind.
        for (int pid : vorntest::ProcessesUnder(m_root.Path())) {
            kill(pid, SIGKILL);
        }
        m_pm.reset();
        EXPECT_TRUE(
            WaitFor([&] { return vorntest::ProcessesUnder(m_root.Path()).empty(); }, kWaitMs));
        // Reap whatever ended after the manager let go of it.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // Waits for a marker of the program that no earlier call returned and
    // gives its pid (0 when none came).
    int WaitStarted(const std::string& aName) {
        int found = 0;
        WaitFor(
            [&] {
                for (int pid : MarkerPids(m_project, aName)) {
                    if (m_seen.insert(pid).second) {
                        found = pid;
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
        return found;
    }

    CProcessInfo* Record(const char* aName) { return m_pm->FindProcess(aName); }

    TempRoot m_root;
    std::string m_project;
    CProjectManager m_projects;
    std::unique_ptr<CProcessManager> m_pm;
    std::set<int> m_seen;
};

TEST_F(ProcessManagerTest, LaunchStartsTheProgramWithTheProjectLibrariesAndStopEndsIt) {
    CVornKeyMap params;
    params["ProcessName"] = "app";
    params["AutoRestart"] = "Enable";
    ASSERT_EQ(0, m_pm->LaunchProcess("app", params));
    CProcessInfo* rec = Record("app");
    ASSERT_NE(nullptr, rec);
    EXPECT_TRUE(rec->IsLaunched());
    EXPECT_EQ(CAWString("start"), rec->operationstate);
    EXPECT_EQ(CAWString("vornservice"), rec->processoperation);
    EXPECT_EQ(CAWString((m_project + "/bin").c_str()), rec->procfullpath);
    EXPECT_EQ(CAWString(m_project.c_str()), rec->projectpath);
    EXPECT_EQ(-1, rec->lastpid);
    EXPECT_EQ(CAWString("Enable"), rec->GetParam("AutoRestart"));

    const int pid = WaitStarted("app");
    ASSERT_EQ(rec->pid, pid);
    EXPECT_TRUE(m_pm->IsOwnChild(pid));
    // The library path reached the child's environment only.
    EXPECT_NE(
        std::string::npos,
        vorntest::MarkerText(m_project, "app", pid).find("LD_LIBRARY_PATH=" + m_project + "/libs"));
    EXPECT_EQ(nullptr, getenv("LD_LIBRARY_PATH"));

    int32_t running = 0;
    EXPECT_TRUE(m_pm->CheckProcessRunning("app", running));
    EXPECT_EQ(pid, running);

    testing::internal::CaptureStdout();
    EXPECT_EQ(10001, m_pm->LaunchProcess("app", params));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("already have"));

    EXPECT_EQ(0, m_pm->StopProcess("app"));
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_FALSE(m_pm->IsOwnChild(pid));
    EXPECT_EQ(-1, rec->pid);
    EXPECT_EQ(pid, rec->lastpid);
    EXPECT_EQ(0u, rec->bootflag);
    EXPECT_EQ(rec, m_pm->FindProcessByLastPid(pid));
}

TEST_F(ProcessManagerTest, FailuresReportAndLeaveNoRecord) {
    vorntest::WriteFile(m_project + "/bin/notexec", "x");
    chmod((m_project + "/bin/notexec").c_str(), 0644);
    testing::internal::CaptureStdout();
    EXPECT_EQ(10001, m_pm->LaunchProcess("nosuchapp", CVornKeyMap()));
    EXPECT_EQ(10001, m_pm->LaunchProcess("notexec", CVornKeyMap()));
    EXPECT_EQ(10001, m_pm->RestartProcess("nosuchapp"));
    EXPECT_EQ(10001, m_pm->RestartProcess("app"));  // never launched: no record
    EXPECT_EQ(10001, m_pm->StopProcess("app"));
    EXPECT_EQ(10001, m_pm->StopProcess("nosuchapp"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("The Process File is not exist!")) << out;
    EXPECT_NE(std::string::npos, out.find("RestartProcess no project")) << out;
    EXPECT_NE(std::string::npos, out.find("RestartProcess no pProcess")) << out;
    EXPECT_NE(std::string::npos, out.find("StopProcess no pProcess")) << out;
    EXPECT_EQ(0u, m_pm->GetRecordCount());

    // A file that lost its execute bit after the project was listed.
    chmod((m_project + "/bin/app2").c_str(), 0644);
    testing::internal::CaptureStdout();
    EXPECT_EQ(10001, m_pm->LaunchProcess("app2", CVornKeyMap()));
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out2.find("is not an executable program")) << out2;
    EXPECT_NE(std::string::npos, out2.find("CreateProcess failure")) << out2;
    EXPECT_EQ(nullptr, Record("app2"));
}

TEST_F(ProcessManagerTest, LookupMatchesTheExactProgramOfThisNodeOnly) {
    // Another node on the same host runs its own "app".
    const std::string other = m_root / "othernode";
    ASSERT_TRUE(vorntest::CopyProgram(VORN_TEST_APP, other + "/bin/app"));
    vorntest::MakeDirs(other + "/logs");
    CProjectManager otherProjects;
    ASSERT_EQ(0, otherProjects.LoadProject(other.c_str()));
    CProcessManager otherPm(&otherProjects);
    ASSERT_EQ(0, otherPm.LaunchProcess("app", CVornKeyMap()));
    ASSERT_TRUE(WaitFor([&] { return !MarkerPids(other, "app").empty(); }, kWaitMs));

    int32_t pid = 0;
    EXPECT_FALSE(m_pm->CheckProcessRunning("app", pid));

    ASSERT_EQ(0, m_pm->LaunchProcess("app2", CVornKeyMap()));
    const int app2 = WaitStarted("app2");
    ASSERT_GT(app2, 0);
    struct Case {
        const char* name;
        bool running;
    } cases[] = {{"app", false}, {"app2", true}, {"app22", false}, {"pp2", false}, {"", false}};
    for (const Case& c : cases) {
        pid = 0;
        EXPECT_EQ(c.running, m_pm->CheckProcessRunning(c.name, pid)) << c.name;
        if (c.running) {
            EXPECT_EQ(app2, pid);
        }
    }
    // Our "app" starts although the other node's runs.
    EXPECT_EQ(0, m_pm->AddStartupApp("app", CVornKeyMap()));
    EXPECT_EQ(10012, m_pm->AddStartupApp("app2", CVornKeyMap()));
    EXPECT_EQ(1u, m_pm->GetStartListSize());
    EXPECT_EQ(0, otherPm.StopProcess("app"));
}

TEST_F(ProcessManagerTest, RestartRightAfterStopWaitsForTheOldProcess) {
    ASSERT_EQ(0, m_pm->LaunchProcess("slowexit", CVornKeyMap()));
    const int first = WaitStarted("slowexit");
    ASSERT_GT(first, 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(10001, m_pm->RestartProcess("slowexit"));  // still running
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                     "RestartProcess no CheckProcessRunning true"));

    EXPECT_EQ(0, m_pm->StopProcess("slowexit"));
    EXPECT_EQ(0, m_pm->RestartProcess("slowexit"));
    CProcessInfo* rec = Record("slowexit");
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(1u, rec->restartcount);
    EXPECT_EQ(-1, rec->lastpid);
    const int second = WaitStarted("slowexit");
    EXPECT_EQ(rec->pid, second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(ProcessAlive(first));
}

TEST_F(ProcessManagerTest, StopEscalatesToSigkillForAProgramThatIgnoresSigterm) {
    ASSERT_EQ(0, m_pm->LaunchProcess("stubborn", CVornKeyMap()));
    const int pid = WaitStarted("stubborn");
    ASSERT_GT(pid, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, m_pm->StopProcess("stubborn"));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_LT(ms, CProcessManager::kTermGraceMs + CProcessManager::kKillWaitMs + 1000);
}

TEST_F(ProcessManagerTest, CrashLoopRestartsWithGrowingDelay) {
    ASSERT_EQ(0, m_pm->LaunchProcess("quitapp", CVornKeyMap()));
    const int first = WaitStarted("quitapp");
    ASSERT_GT(first, 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(WaitFor([&] { return !m_pm->IsOwnChild(first); }, kWaitMs));
    const std::string ended = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, ended.find("ended with exit code 3")) << ended;

    CProcessInfo* rec = Record("quitapp");
    ASSERT_NE(nullptr, rec);
    // It ended right after its start: the restart is deferred by 1 s ...
    EXPECT_EQ(10010, m_pm->RestartProcess("quitapp"));
    EXPECT_EQ(10010, m_pm->RestartProcess("quitapp"));  // a second request adds nothing
    m_pm->CheckChildren();
    EXPECT_EQ(0u, rec->restartcount);
    ASSERT_TRUE(WaitFor(
        [&] {
            m_pm->CheckChildren();
            return rec->restartcount == 1;
        },
        kWaitMs + 1000));
    const int second = WaitStarted("quitapp");
    ASSERT_GT(second, 0);
    ASSERT_TRUE(WaitFor([&] { return !m_pm->IsOwnChild(second); }, kWaitMs));

    // ... and the next one by 2 s.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(10010, m_pm->RestartProcess("quitapp"));
    ASSERT_TRUE(WaitFor(
        [&] {
            m_pm->CheckChildren();
            return rec->restartcount == 2;
        },
        kWaitMs + 2000));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(waited, 1900);
    const int third = WaitStarted("quitapp");
    ASSERT_GT(third, 0);

    // A restart asked for after a stop is never held back.  The stop comes
    // once the program has ended by itself: a program of an ASan build that is
    // signalled during its leak check at exit leaves that check's helper task
    // (the same program file, not our child) for a moment, and a restart
    // would take it for a copy already running.
    ASSERT_TRUE(WaitFor([&] { return !m_pm->IsOwnChild(third); }, kWaitMs));
    EXPECT_EQ(0, m_pm->StopProcess("quitapp"));
    EXPECT_EQ(0, m_pm->RestartProcess("quitapp"));
    EXPECT_EQ(3u, rec->restartcount);
}

// The run is measured from its start to its end: a delay longer than the
// stable-run time must not make the next quick end count as the first.  The
// stable-run time is generous, as under a heavy load the start and end of
// even this program can take seconds; the delays start at 3 s so that the
// second is already longer than that time.
TEST_F(ProcessManagerTest, CrashLoopDelayKeepsGrowingPastTheStableRunTime) {
    const long kBaseMs = 3000;
    m_pm->SetRestartTiming(kBaseMs, 5000);
    ASSERT_EQ(0, m_pm->LaunchProcess("quitapp", CVornKeyMap()));
    int pid = WaitStarted("quitapp");
    ASSERT_GT(pid, 0);
    CProcessInfo* rec = Record("quitapp");
    ASSERT_NE(nullptr, rec);
    // Delays of 3 s, 6 s and 12 s; the last is announced, not waited for.
    for (uint32_t round = 1; round <= 3; ++round) {
        const long delay = kBaseMs << (round - 1);
        ASSERT_TRUE(WaitFor([&] { return !m_pm->IsOwnChild(pid); }, kWaitMs));
        const auto ended = std::chrono::steady_clock::now();
        // What the end of its connection would ask for; the manager says
        // how long the run was and when the next start comes.
        testing::internal::CaptureStdout();
        const int rc = m_pm->RestartProcess("quitapp");
        const std::string said = testing::internal::GetCapturedStdout();
        std::cout << said;
        ASSERT_EQ(10010, rc) << "round " << round << ": " << said;
        const size_t at = said.find("next start in ");
        ASSERT_NE(std::string::npos, at) << said;
        EXPECT_EQ(delay, std::atol(said.c_str() + at + 14)) << "round " << round << ": " << said;
        if (round == 3) {
            break;
        }
        ASSERT_TRUE(WaitFor(
            [&] {
                m_pm->CheckChildren();
                return rec->restartcount == round;
            },
            kWaitMs + delay));
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - ended)
                      .count(),
                  delay - 100)
            << "round " << round;
        pid = WaitStarted("quitapp");
        ASSERT_GT(pid, 0);
    }
    EXPECT_EQ(0, m_pm->StopProcess("quitapp"));
}

// A program killed right after its start, before it could register, has no
// connection whose end would restart it: the end of the child does.
TEST_F(ProcessManagerTest, ProgramKilledBeforeItRegisteredIsRestarted) {
    m_pm->SetRestartTiming(100, 10000);
    CVornKeyMap params;
    params["AutoRestart"] = "Enable";
    for (int round = 0; round < 3; ++round) {
        if (round == 0) {
            ASSERT_EQ(0, m_pm->LaunchProcess("app", params));
        }
        const int pid = WaitStarted("app");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(0, kill(pid, SIGKILL));
        int next = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                m_pm->CheckChildren();
                for (int p : MarkerPids(m_project, "app")) {
                    if (!m_seen.count(p)) {
                        next = p;
                    }
                }
                return next != 0;
            },
            kWaitMs))
            << "round " << round;
        EXPECT_EQ(static_cast<uint32_t>(round + 1), Record("app")->restartcount);
    }
    // Without AutoRestart the record only shows that the process is gone.
    ASSERT_EQ(0, m_pm->LaunchProcess("app2", CVornKeyMap()));
    const int other = WaitStarted("app2");
    ASSERT_GT(other, 0);
    ASSERT_EQ(0, kill(other, SIGKILL));
    ASSERT_TRUE(WaitFor(
        [&] {
            m_pm->CheckChildren();
            return Record("app2")->pid == -1;
        },
        kWaitMs));
    EXPECT_EQ(0u, Record("app2")->restartcount);
    m_pm->TerminateAllChildren();
}

// The end of the node ends every child it started, registered or not.
TEST_F(ProcessManagerTest, TerminateAllChildrenEndsEveryStartedProgram) {
    ASSERT_EQ(0, m_pm->LaunchProcess("app", CVornKeyMap()));
    ASSERT_EQ(0, m_pm->LaunchProcess("stubborn", CVornKeyMap()));
    const int a = WaitStarted("app");
    const int b = WaitStarted("stubborn");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    m_pm->TerminateAllChildren();
    EXPECT_FALSE(ProcessAlive(a));
    EXPECT_FALSE(ProcessAlive(b));
    EXPECT_FALSE(m_pm->IsOwnChild(a));
    EXPECT_FALSE(m_pm->IsOwnChild(b));
}

TEST_F(ProcessManagerTest, ProgramStartedElsewhereIsFollowedButNeverSignalled) {
    unsigned long outside = 0;
    ASSERT_EQ(0, VOS_CreateProcess((m_project + "/bin/app").c_str(), outside));
    ASSERT_TRUE(WaitFor([&] { return !MarkerPids(m_project, "app").empty(); }, kWaitMs));

    EXPECT_EQ(10012, m_pm->AddStartupApp("app", CVornKeyMap()));
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, m_pm->LaunchProcess("app", CVornKeyMap()));
    EXPECT_EQ(0, m_pm->StopProcess("app"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("takes over the running process")) << out;
    EXPECT_NE(std::string::npos, out.find("was not started by this node")) << out;
    EXPECT_TRUE(ProcessAlive(static_cast<int>(outside)));
    EXPECT_EQ(static_cast<int32_t>(outside), Record("app")->lastpid);
    EXPECT_TRUE(VOS_KillProcess(outside));
}

TEST_F(ProcessManagerTest, KillAllEndsEveryStartedProgramAndThenTheService) {
    // Forked in place, so that the child uses this test's node folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            m_pm->RegisterSelf(CVornKeyMap());
            m_pm->LaunchProcess("app", CVornKeyMap());
            m_pm->LaunchProcess("stubborn", CVornKeyMap());
            WaitStarted("stubborn");
            WaitStarted("app");
            m_pm->KillAll();
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<int> pids = MarkerPids(m_project, "app");
    std::vector<int> more = MarkerPids(m_project, "stubborn");
    pids.insert(pids.end(), more.begin(), more.end());
    ASSERT_EQ(2u, pids.size());
    for (int pid : pids) {
        EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(pid); }, kWaitMs)) << pid;
    }
}

TEST_F(ProcessManagerTest, RecordsTablesAndStatusJson) {
    setenv("VORN_ROOT", m_root.Path().c_str(), 1);
    CVornKeyMap keys;
    keys["VornPortInt"] = "45001";
    ASSERT_EQ(0, m_pm->RegisterSelf(keys));
    EXPECT_EQ(10012, m_pm->RegisterSelf(keys));
    EXPECT_TRUE(m_pm->AllBooted());

    CProcessInfo* own = new CProcessInfo();
    own->processname = "tool";
    own->SetPno(7);
    EXPECT_EQ(0, m_pm->AddByPno(7, own));
    CProcessInfo* dup = new CProcessInfo();
    EXPECT_EQ(10012, m_pm->AddByPno(7, dup));
    delete dup;
    EXPECT_EQ(own, m_pm->FindByPno(7));
    EXPECT_EQ(nullptr, m_pm->FindByPno(8));

    CProcessInfo blank;
    EXPECT_EQ(CAWString(""), blank.GetParam("AutoRestart"));
    Json::Value bj;
    blank.ToJson(bj);
    EXPECT_TRUE(bj["jsonparam"].isMember("AutoRestart"));
    EXPECT_EQ(-1, bj["pid"].asInt());
    EXPECT_EQ(12u, bj.size());

    CAWString text;
    m_pm->BuildStatusJson(text);
    Json::Value status;
    ASSERT_TRUE(VornParseJson(text.c_str(), text.c_str() + text.size(), status));
    ASSERT_EQ(2u, status["processes"].size());
    const Json::Value& self = status["processes"][0];
    EXPECT_EQ("vornservice", self["processname"].asString());
    EXPECT_EQ(static_cast<int>(getpid()), self["pid"].asInt());
    EXPECT_EQ(1u, self["bootflag"].asUInt());
    EXPECT_EQ(m_root.Path() + "/bin", self["procfullpath"].asString());
    EXPECT_EQ("45001", self["jsonparam"]["VornPortInt"].asString());
    EXPECT_EQ("tool", status["processes"][1]["processname"].asString());
    EXPECT_EQ(7, status["processes"][1]["pno"].asInt());

    m_pm->RemoveByPno(7);
    m_pm->RemoveByPno(7);
    EXPECT_EQ(nullptr, m_pm->FindByPno(7));

    testing::internal::CaptureStdout();
    m_pm->PrintStartupReport();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "Start vornservice success!, pid=" + std::to_string(getpid()) + "\n";
    EXPECT_NE(std::string::npos, out.find(line)) << out;
    EXPECT_EQ(out.find("Start "), out.rfind("Start ")) << out;
    EXPECT_NE(std::string::npos, out.find("Vorn release version 1.8.4 Build ")) << out;
    EXPECT_NE(std::string::npos, out.find("Banner:\n")) << out;
    unsetenv("VORN_ROOT");
}

TEST_F(ProcessManagerTest, StartListWithoutMainThreadDropsTheEntry) {
    testing::internal::CaptureStdout();
    m_pm->StartApps();
    EXPECT_EQ(0, m_pm->AddStartupApp("app", CVornKeyMap()));
    EXPECT_EQ(0, m_pm->AddStartupApp("app2", CVornKeyMap()));
    m_pm->StartApps();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("no process\n")) << out;
    EXPECT_NE(std::string::npos, out.find("has no event queue")) << out;
    EXPECT_EQ(1u, m_pm->GetStartListSize());
    EXPECT_TRUE(MarkerPids(m_project, "app").empty());
}

}  // namespace
