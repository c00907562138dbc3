/*
 * Checks how the project registry turns project folders into programs and a library path. Each
 * test builds folders under a temporary root and loads them with LoadProject. It then queries
 * FindProjectByProcess, GetProjectCount and GetLibraryPath. Only executable regular files of the
 * bin folder, or links to them, count as programs, looked up by exact name. Each loaded project's
 * libs folder is added to the library path.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn_service_test_support.h"
#include "vornservice/ProjectManager.h"

namespace {

using vorntest::TempRoot;

class ProjectManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry starts from the service's own library path.
        unsetenv("LD_LIBRARY_PATH");
    }
    // Each test creates its project folders below this root.
    TempRoot m_root;
};

TEST_F(ProjectManagerTest, ProgramsAreTheExecutableRegularFilesOfTheBinFolder) {
    const std::string p = m_root / "proj";
    vorntest::WriteFile(p + "/bin/a.b", "x");
    chmod((p + "/bin/a.b").c_str(), 0755);
    vorntest::WriteFile(p + "/bin/Tool.EXE", "x");
    chmod((p + "/bin/Tool.EXE").c_str(), 0700);
    vorntest::WriteFile(p + "/bin/readme.txt", "x");  // no execute bit
    chmod((p + "/bin/readme.txt").c_str(), 0644);
    vorntest::MakeDirs(p + "/bin/x.exe");  // a folder, even with its execute bits
    // A link is judged by its target: the link to a.b is a program, the link to the folder is not.
    symlink((p + "/bin/a.b").c_str(), (p + "/bin/linked").c_str());
    symlink((p + "/bin/x.exe").c_str(), (p + "/bin/dirlink").c_str());

    CProjectManager reg;
    ASSERT_EQ(0, reg.LoadProject(p.c_str()));
    // Names match the whole file name, extension and case included, so "a" does not find "a.b" and
    // an empty name finds nothing.
    struct Case {
        const char* name;
        bool program;
    } cases[] = {{"a.b", true},    {"a", false},          {"Tool.EXE", true},
                 {"Tool", false},  {"readme.txt", false}, {"x.exe", false},
                 {"linked", true}, {"dirlink", false},    {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.program, reg.FindProjectByProcess(c.name) != nullptr) << c.name;
    }
    CProjectInfo* info = reg.FindProjectByProcess("a.b");
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(CAWString(p.c_str()), info->GetProjectPath());
    EXPECT_EQ(CAWString((p + "/bin").c_str()), info->GetBinPath());
    // The libs and system paths follow from the project path even though neither folder exists
    // here.
    EXPECT_EQ(CAWString((p + "/libs").c_str()), info->m_strLibPath);
    EXPECT_EQ(CAWString((p + "/system").c_str()), info->m_strSystemPath);
}

TEST_F(ProjectManagerTest, MissingBinFolderRegistersAProjectWithoutProgramsAndItsLibs) {
    CProjectManager reg;
    // An empty path is refused with 10001, yet a folder that does not exist is still registered,
    // with no programs, and returns 0.
    EXPECT_EQ(10001, reg.LoadProject(""));
    const std::string p = m_root / "nowhere";
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, reg.LoadProject(p.c_str()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("can not list the bin folder")) << out;
    EXPECT_EQ(1u, reg.GetProjectCount());
    // With LD_LIBRARY_PATH unset the path is exactly the first libs folder.
    EXPECT_EQ(CAWString((p + "/libs").c_str()), reg.GetLibraryPath());
}

TEST_F(ProjectManagerTest, FirstRegistrationWinsAndEachLibsFolderIsOnThePathOnce) {
    setenv("LD_LIBRARY_PATH", "/opt/base", 1);
    const std::string p1 = m_root / "one";
    const std::string p2 = m_root / "two";
    for (const std::string& p : {p1, p2}) {
        vorntest::WriteFile(p + "/bin/app", "x");
        chmod((p + "/bin/app").c_str(), 0755);
    }
    vorntest::WriteFile(p2 + "/bin/nimblang", "x");
    chmod((p2 + "/bin/nimblang").c_str(), 0755);

    CProjectManager reg;
    ASSERT_EQ(0, reg.LoadProject(p1.c_str()));
    // Later, p1 gains a program: the second registration is discarded.
    vorntest::WriteFile(p1 + "/bin/late", "x");
    chmod((p1 + "/bin/late").c_str(), 0755);
    // Loading p1 again still returns 0 but keeps the first listing, which is why "late" stays
    // unknown and the count ends at 2.
    ASSERT_EQ(0, reg.LoadProject(p1.c_str()));
    ASSERT_EQ(0, reg.LoadProject(p2.c_str()));
    ASSERT_EQ(0, reg.LoadProject(p1.c_str()));
    EXPECT_EQ(2u, reg.GetProjectCount());
    EXPECT_EQ(nullptr, reg.FindProjectByProcess("late"));

    CProjectInfo* app = reg.FindProjectByProcess("app");
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(CAWString(p1.c_str()), app->GetProjectPath());
    EXPECT_EQ(nullptr, reg.FindProjectByProcess("Nimblang"));
    ASSERT_NE(nullptr, reg.FindProjectByProcess("nimblang"));
    EXPECT_EQ(CAWString(p2.c_str()), reg.FindProjectByProcess("nimblang")->GetProjectPath());

    // The inherited path comes first, then each libs folder in load order, p1's only once despite
    // three loads.
    const std::string expected = "/opt/base:" + p1 + "/libs:" + p2 + "/libs";
    EXPECT_EQ(CAWString(expected.c_str()), reg.GetLibraryPath());
    // The service's own environment is left as it was.
    EXPECT_STREQ("/opt/base", getenv("LD_LIBRARY_PATH"));
    unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
