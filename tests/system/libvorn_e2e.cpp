// End to end: the real service in a temporary node root starts two copies of
// the libvorn client program in the order of its application list; the
// first is restarted after a SIGKILL, the second hears of it; the shutdown
// tool ends both and the service.  A copy started outside the service
// cannot join it and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "libvorn_test_support.h"
#include "vorn_service_test_support.h"

namespace {

using libvorntest::Child;
using libvorntest::FreePort;
using libvorntest::ReadFile;
using libvorntest::TempRoot;
using libvorntest::WaitFor;
namespace fs = std::filesystem;

const int kStartMs = 30000;  // a sanitized build starts slowly
const int kStopMs = 20000;

// The pids for which the client program wrote <name>.<pid><suffix> under logs/.
std::vector<int> Pids(const TempRoot& aRoot, const std::string& aName, const std::string& aSuffix) {
    std::vector<int> pids;
    std::error_code ec;
    const std::regex form(aName + "\\.([0-9]+)" +
                          std::regex_replace(aSuffix, std::regex("\\."), "\\.") + "$");
    for (fs::directory_iterator it(aRoot / "logs", ec), end; !ec && it != end; it.increment(ec)) {
        std::smatch m;
        const std::string f = it->path().filename().string();
        if (std::regex_match(f, m, form)) {
            pids.push_back(std::stoi(m[1].str()));
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string Log(const TempRoot& aRoot, const std::string& aName, int aPid, const char* aSuffix) {
    return ReadFile(aRoot / ("logs/" + aName + "." + std::to_string(aPid) + aSuffix));
}

std::string WithoutBlanks(std::string aText) {
    aText.erase(
        std::remove_if(aText.begin(), aText.end(), [](char c) { return c == ' ' || c == '\t'; }),
        aText.end());
    return aText;
}

// The socket files left under the root's IPC folder.
std::vector<std::string> Sockets(const TempRoot& aRoot) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(aRoot / "system/ipc", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->symlink_status(ec).type() == fs::file_type::socket) {
            found.push_back(it->path().filename().string());
        }
    }
    return found;
}

// How many UDP sockets on this host are bound to the node's fixed shutdown
// port 127.0.0.1:33333.  Another node's service may hold it as well (the
// listener allows a second bind), and then the shutdown datagram reaches
// only one of them.
int ShutdownPortHolders() {
    std::istringstream udp(ReadFile("/proc/net/udp"));
    int count = 0;
    for (std::string line; std::getline(udp, line);) {
        if (line.find(" 0100007F:8235 ") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

TEST(LibvornEndToEnd, ServiceStartsRestartsAndStopsLibvornPrograms) {
    TempRoot root;
    ASSERT_TRUE(vorntest::CopyProgram(VORN_SERVICE_BIN, root / "bin/vornservice"));
    ASSERT_TRUE(vorntest::CopyProgram(LIBVORN_CLIENT_APP, root / "bin/clientone"));
    ASSERT_TRUE(vorntest::CopyProgram(LIBVORN_CLIENT_APP, root / "bin/clienttwo"));
    vorntest::WriteFile(root / "conf/vornservice.cfg",
                        "[VornService]\nVornPortInt=" + std::to_string(FreePort()) +
                            "\nVornPortExt=" + std::to_string(FreePort()) +
                            "\nDataCenterId=21\nClusterId=7\n");
    vorntest::WriteFile(root / "conf/projects.json", "{\"projects\": []}\n");
    vorntest::WriteFile(root / "conf/apps.json",
                        "{\"apps\": [{\"ProcessName\": \"clientone\", \"AutoRestart\": "
                        "\"Enable\"}, {\"ProcessName\": \"clienttwo\"}]}\n");

    Child service(root / "bin/vornservice", {}, root.Path(), root.Path());
    ASSERT_GT(service.Pid(), 0);
    const std::string out = root / "child.out";

    // The first registers and reports ready; only then does the second start.
    ASSERT_TRUE(WaitFor([&] { return Pids(root, "clientone", ".run").size() == 1; }, kStartMs))
        << ReadFile(out);
    const int first = Pids(root, "clientone", ".run").front();
    const std::string run = Log(root, "clientone", first, ".run");
    EXPECT_NE(std::string::npos, run.find("listen=0\nrun=0\n")) << run;
    EXPECT_NE(std::string::npos, run.find("cluster=7\ndatacenter=21\n")) << run;
    EXPECT_NE(std::string::npos, WithoutBlanks(run).find("\"processname\":\"clientone\"")) << run;
    ASSERT_TRUE(WaitFor([&] { return Pids(root, "clienttwo", ".run").size() == 1; }, kStartMs))
        << ReadFile(out);
    const int second = Pids(root, "clienttwo", ".run").front();

    // SIGKILL: the service starts the first again, and the second hears of
    // the new process's ready report with restart count 1.
    ASSERT_EQ(0, kill(first, SIGKILL));
    ASSERT_TRUE(WaitFor([&] { return Pids(root, "clientone", ".run").size() == 2; }, kStartMs))
        << ReadFile(out);
    std::vector<int> ones = Pids(root, "clientone", ".run");
    const int restarted = ones[0] == first ? ones[1] : ones[0];
    EXPECT_NE(first, restarted);
    EXPECT_FALSE(vorntest::ProcessAlive(first));
    const std::string wanted = "\"processname\":\"clientone\"";
    const std::string count = "\"restartcount\":1";
    const std::string pid = "\"pid\":" + std::to_string(restarted);
    EXPECT_TRUE(WaitFor(
        [&] {
            std::istringstream events(Log(root, "clienttwo", second, ".events"));
            for (std::string line; std::getline(events, line);) {
                line = WithoutBlanks(line);
                if (line.compare(0, 2, "32") == 0 && line.find(wanted) != std::string::npos &&
                    line.find(count) != std::string::npos && line.find(pid) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        kStartMs))
        << Log(root, "clienttwo", second, ".events");

    if (ShutdownPortHolders() != 1) {
        GTEST_SKIP() << "another node on this host holds the shutdown port 33333";
    }
    // The shutdown tool: both programs get the stop message and end their
    // loops, the service ends, and nothing of the node is left.
    Child tool(VORN_SHUTDOWN_BIN, {}, "", root / "logs");
    EXPECT_EQ(0, tool.Wait(kStopMs));
    EXPECT_EQ(0, service.Wait(kStopMs)) << ReadFile(out);
    for (const auto& [name, p] : {std::make_pair(std::string("clientone"), restarted),
                                  std::make_pair(std::string("clienttwo"), second)}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            WaitFor([&, n = name, q = p] { return !Log(root, n, q, ".ended").empty(); }, kStopMs));
        EXPECT_EQ("result=0\n", Log(root, name, p, ".ended"));
        const std::string events = Log(root, name, p, ".events");
        EXPECT_EQ(events.size() - 3, events.rfind("60\n")) << events;
    }
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(root.Path()).empty(); }, kStopMs));
    EXPECT_TRUE(Sockets(root).empty());
    EXPECT_EQ(2u, Pids(root, "clientone", ".started").size());
    EXPECT_EQ(1u, Pids(root, "clienttwo", ".started").size());

    // Outside the service: the program cannot join and says why.
    Child outside(root / "bin/clientone", {}, root.Path(), root / "logs");
    EXPECT_EQ(10001 & 0xFF, outside.Wait(kStopMs));
    EXPECT_NE(std::string::npos, outside.Out().find("VornProcessInit failure\n"));
    EXPECT_NE(std::string::npos, outside.Err().find("cannot be reached")) << outside.Err();
    EXPECT_EQ(2u, Pids(root, "clientone", ".started").size());
}

}  // namespace
