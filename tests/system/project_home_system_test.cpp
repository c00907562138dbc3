// End to end: a project that conf/projects.json places outside the node root.
// The service starts the project's nimblang from the project's bin; its pages
// load from the project's own home, and a page of the node root (outside that
// home) is refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "node_root.h"

namespace {

using vorntest::SpawnInRoot;
using vorntest::WaitExit;
using vorntest::WaitFor;
using vorntest::WriteFile;

const int kStartMs = 60000;  // a sanitized engine starts slowly
const int kStopMs = 30000;

// The project's default page: logs, then makes a session on a page of its
// own and one on a page of the node root (refused: outside the project).
std::string MainPage(const std::string& aRoot, const std::string& aProject) {
    return R"PAGE(<nimblang scope="application">
  <events>
  <onevent event="bundleapp.startup">
    <log>project main page up</log>
    <createbundle bundleid="context.newBundleId()" src="')PAGE" +
           aProject + R"PAGE(/scripts/worker.xml'"/>
    <createbundle bundleid="context.newBundleId()" src="')PAGE" +
           aRoot + R"PAGE(/scripts/rootpage.xml'"/>
  </onevent>
  </events>
</nimblang>
)PAGE";
}

const char* kWorkerPage = R"PAGE(<nimblang scope="application">
  <events>
  <onevent event="bundleapp.startup">
    <log>project worker page up</log>
  </onevent>
  </events>
</nimblang>
)PAGE";

const char* kRootPage = R"PAGE(<nimblang scope="application">
  <events>
  <onevent event="bundleapp.startup">
    <log>node root page up</log>
  </onevent>
  </events>
</nimblang>
)PAGE";

// A node whose only application, nimblang, belongs to a project in a folder
// of its own beside the node root.
class OutsideProjectNode : public vorntest::NodeRoot {
public:
    OutsideProjectNode() : NodeRoot({}) {
        const std::string project = Project();
        EXPECT_TRUE(Staged());
        EXPECT_TRUE(vorntest::CopyProgram(NIMBLANG_BIN, project + "/bin/nimblang"));
        WriteFile(project + "/conf/nimblang.cfg",
                  "[General]\nDefaultPage=main.xml\n[Trace]\nEnable=TRUE\nnimblang.Fatal=TRUE\n");
        WriteFile(project + "/scripts/main.xml", MainPage(Root(), project));
        WriteFile(project + "/scripts/worker.xml", kWorkerPage);
        vorntest::MakeDirs(project + "/logs");
        WriteFile(Path("scripts/rootpage.xml"), kRootPage);
        WriteFile(Path("conf/projects.json"),
                  "{\"projects\": [{\"location\": \"" + project + "\"}]}\n");
        WriteFile(Path("conf/apps.json"),
                  "{\"apps\": [{\"ProcessName\": \"nimblang\", \"AutoRestart\": \"Disable\"}]}\n");
    }
    // The project's processes are not under the node root: they go here.
    ~OutsideProjectNode() {
        for (int pid : vorntest::ProcessesUnder(Project())) {
            kill(pid, SIGKILL);
        }
        WaitFor([&] { return vorntest::ProcessesUnder(Project()).empty(); }, kStopMs);
    }
    std::string Project() const { return m_project.Path(); }

private:
    vorntest::TempRoot m_project;
};

TEST(ProjectHomeSystem, APageOfAProjectOutsideTheNodeRootRunsConfinedToItsHome) {
    OutsideProjectNode node;
    ASSERT_NE(node.Project().rfind(node.Root() + "/", 0), 0u)
        << "the project must not lie under the node root";
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(WaitFor([&] { return node.Saw("project worker page up"); }, kStartMs))
        << node.Out();
    EXPECT_TRUE(node.Saw("project main page up"));
    EXPECT_TRUE(
        WaitFor([&] { return node.Saw("page path outside the project home refused"); }, kStartMs))
        << node.Out();
    EXPECT_FALSE(node.Saw("node root page up")) << node.Out();
    EXPECT_FALSE(vorntest::ProcessesUnder(node.Project()).empty());

    pid_t tool = SpawnInRoot({VORN_SHUTDOWN_BIN}, node.Path("tool.out"), node.Root());
    ASSERT_GT(tool, 0);
    EXPECT_EQ(0, WaitExit(tool, 10000));
    EXPECT_EQ(0, node.WaitServiceExit(kStopMs)) << node.Out();
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Project()).empty(); }, kStopMs));
}

}  // namespace
