// End to end: vornservice in a temporary node root starts two local
// processes that register over IPC; vornshutdown stops them and the service.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "node_root.h"
#include "vornshutdown/VornShutdownGuard.h"

namespace {

// Reads the first four bytes as a big-endian unsigned 32-bit value, so the bytes 00 00 01 02 give
// 258. The caller must supply at least four bytes, which is why the tool test asserts a size of 4
// before calling it.
uint32_t VornGet(const std::string& aBytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aBytes.data());
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

using vorntest::ReadFile;
using vorntest::SpawnInRoot;
using vorntest::WaitExit;
using vorntest::WaitFor;

const int kStartMs = 30000;  // a sanitized build starts slowly
// Limit for one stage of a stop, such as the "ok" answer or the service's exit. The test with a
// process that ignores the stop adds 10000 ms on top, because there the answer comes only after
// the service's own wait.
const int kStopMs = 20000;

// A UDP socket on 127.0.0.1.
class Udp {
public:
    explicit Udp(uint16_t aBind = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(aBind);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Udp() { close(m_fd); }
    bool Bound() const { return m_bound; }
    // Sends the guard as one 4-byte datagram in network byte order to the shutdown port on
    // loopback, which is the same form the tool test decodes with VornGet.
    void SendGuard() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kVornShutdownPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint32_t guard = htonl(kVornShutdownGuard);
        sendto(m_fd, &guard, sizeof(guard), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // Waits up to aMs for a datagram and returns "" on a timeout, a poll error, a failed read or
    // an empty datagram. Anything past 64 bytes is cut off. aFrom, when given, receives the
    // sender's address.
    std::string Receive(int aMs, sockaddr_in* aFrom = nullptr) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, aMs) != 1) {
            return std::string();
        }
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (aFrom) {
            *aFrom = from;
        }
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int m_fd;
    bool m_bound;
};

// A node whose applications are copies of the IPC client; the first one
// would restart if it went away while the node runs.
class ShutdownNode : public vorntest::NodeRoot {
public:
    explicit ShutdownNode(const std::vector<std::string>& aApps) : NodeRoot(Apps(aApps)) {
        // A failed staging is reported without stopping construction, so the test goes on and its
        // Start assertion fails next.
        EXPECT_TRUE(Staged());
    }

    // The pids of the client logs of aName and their texts.
    std::vector<std::pair<int, std::string>> ClientLogs(const std::string& aName) const {
        // Scans logs/ for files named "<aName>.<pid>.ipc". Each process writes one such file per
        // run, so the count of entries is the number of runs. A directory error ends the scan and
        // returns what was gathered so far.
        std::vector<std::pair<int, std::string>> out;
        std::error_code ec;
        for (vorntest::fs::directory_iterator it(Path("logs"), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string f = it->path().filename().string();
            // The prefix includes the dot, so "clienta" does not pick up the files of a name that
            // only starts with "clienta".
            if (f.compare(0, aName.size() + 1, aName + ".") == 0 && f.size() > 4 &&
                f.compare(f.size() - 4, 4, ".ipc") == 0) {
                // atoi stops at the dot after the digits, so "clienta.4711.ipc" yields pid 4711.
                out.emplace_back(atoi(f.c_str() + aName.size() + 1), ReadFile(it->path().string()));
            }
        }
        return out;
    }
    // The appended newline means a log line must end with aLine to count. The logs of every run of
    // aName are searched, so a line written by an earlier run also counts.
    bool ClientSaw(const std::string& aName, const std::string& aLine) const {
        for (auto& l : ClientLogs(aName)) {
            if (l.second.find(aLine + "\n") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    // Only index 0 gets true, so in each test the first name is the one that AutoRestart may bring
    // back, as "crashonce" is in the restart test.
    static std::vector<vorntest::NodeApp> Apps(const std::vector<std::string>& aNames) {
        std::vector<vorntest::NodeApp> apps;
        for (size_t i = 0; i < aNames.size(); ++i) {
            apps.push_back({aNames[i], VORN_IPC_CLIENT, i == 0});
        }
        return apps;
    }
};

// The tool asks for the stop, a second requester on the test's own socket is also answered, and
// afterwards nothing of the node is left: processes, shared segment and IPC files.
TEST(ShutdownSystem, ToolStopsEveryProcessAndTheService) {
    ShutdownNode node({"clienta", "clientb"});
    ASSERT_TRUE(node.Start());
    // The start chain: the second starts once the first has reported ready.
    ASSERT_TRUE(WaitFor(
        [&] {
            return node.ClientSaw("clienta", "registered") &&
                   node.ClientSaw("clientb", "registered");
        },
        kStartMs))
        << ReadFile(node.Path("service.out"));
    // One log per client means each ran exactly once. These pids are checked for liveness after
    // the stop.
    std::vector<int> pids;
    for (const char* n : {"clienta", "clientb"}) {
        for (auto& l : node.ClientLogs(n)) {
            pids.push_back(l.first);
        }
    }
    ASSERT_EQ(pids.size(), 2u);

    // Taken before the spawn so that the check after WaitExit measures the tool's whole run.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t tool = SpawnInRoot({VORN_SHUTDOWN_BIN}, node.Path("tool.out"), node.Root());
    ASSERT_GT(tool, 0);
    // A second requester on a socket of the test's own, to read the answer.
    Udp asker;
    asker.SendGuard();
    // The tool must exit with code 0 within 10 s. It does not wait for the service's answer, so it
    // can end before the node has stopped.
    EXPECT_EQ(WaitExit(tool, 10000), 0);
    // The tool runs for at least a second, which the tool test without a service also checks.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    const std::string toolOut = ReadFile(node.Path("tool.out"));
    EXPECT_NE(toolOut.find("==============Shutdown Vorn All Process Begin======================="),
              std::string::npos);
    EXPECT_NE(toolOut.find("==============Shutdown Vorn All Process End======================="),
              std::string::npos);

    // "ok" reaches the asker only after the stop has finished, so it can arrive well after the
    // tool has exited.
    EXPECT_EQ(asker.Receive(kStopMs), "ok");
    EXPECT_EQ(node.WaitServiceExit(kStopMs), 0) << ReadFile(node.Path("service.out"));
    EXPECT_TRUE(node.ClientSaw("clienta", "shutdown"));
    EXPECT_TRUE(node.ClientSaw("clientb", "shutdown"));
    // The AutoRestart of clienta was held back while the node stopped.
    EXPECT_EQ(node.ClientLogs("clienta").size(), 1u);
    const std::string out = ReadFile(node.Path("service.out"));
    EXPECT_NE(out.find("all process is disconnect to vorn service!"), std::string::npos) << out;
    // Every pid gathered before the stop must be dead, and no process may remain under the root.
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    for (int pid : pids) {
        EXPECT_FALSE(vorntest::ProcessAlive(pid));
    }
    EXPECT_FALSE(node.SegmentExists());
    EXPECT_EQ(node.IpcLeftovers(), std::vector<std::string>());
}

// "crashonce" exits by itself once after its ready report, and AutoRestart brings it back one
// time. After the stop no third run appears.
TEST(ShutdownSystem, AutoRestartBringsBackAProcessUntilTheNodeStops) {
    ShutdownNode node({"crashonce", "steady"});
    ASSERT_TRUE(node.Start());
    // The first run ends by itself after its ready report; AutoRestart
    // starts it again, and the second run stays.
    ASSERT_TRUE(WaitFor(
        [&] {
            return node.ClientLogs("crashonce").size() == 2 &&
                   node.ClientSaw("steady", "registered");
        },
        kStartMs))
        << ReadFile(node.Path("service.out"));
    // Two log files can exist before the second run has registered, so this waits for "registered"
    // to appear in both logs on their own.
    ASSERT_TRUE(WaitFor(
        [&] {
            int registered = 0;
            for (auto& l : node.ClientLogs("crashonce")) {
                registered += l.second.find("registered\n") != std::string::npos ? 1 : 0;
            }
            return registered == 2;
        },
        kStartMs));
    Udp asker;
    asker.SendGuard();
    EXPECT_EQ(asker.Receive(kStopMs), "ok");
    EXPECT_EQ(node.WaitServiceExit(kStopMs), 0) << ReadFile(node.Path("service.out"));
    // Still two runs: no restart was started while the node was stopping.
    EXPECT_EQ(node.ClientLogs("crashonce").size(), 2u);
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    EXPECT_FALSE(node.SegmentExists());
}

// "stubbornone" logs the shutdown frame but stays connected, so the service must wait out its stop
// time and then end it itself.
TEST(ShutdownSystem, AProcessThatIgnoresTheStopIsEndedAfterTheWait) {
    ShutdownNode node({"quietone", "stubbornone"});
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(WaitFor(
        [&] {
            return node.ClientSaw("quietone", "registered") &&
                   node.ClientSaw("stubbornone", "registered");
        },
        kStartMs))
        << ReadFile(node.Path("service.out"));
    Udp asker;
    asker.SendGuard();
    const auto t0 = std::chrono::steady_clock::now();
    // The wider timeout covers the service's wait on the stubborn process, and the 9000 ms lower
    // bound shows the answer came only after that wait.
    EXPECT_EQ(asker.Receive(kStopMs + 10000), "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9000));
    EXPECT_EQ(node.WaitServiceExit(kStopMs), 0) << ReadFile(node.Path("service.out"));
    // The stop frame did reach the stubborn process, even though it ignored it.
    EXPECT_TRUE(node.ClientSaw("stubbornone", "shutdown"));
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    EXPECT_FALSE(node.SegmentExists());
}

// A kill-all request (type 26) ends the node: the service's socket file goes
// with it.
TEST(ShutdownSystem, KillAllRequestEndsTheNodeAndRemovesItsSocket) {
    // No guard is sent here. The process asks for kill-all after its ready report, and the service
    // exits on its own, so one wait covers both start and stop.
    ShutdownNode node({"killallone"});
    ASSERT_TRUE(node.Start());
    EXPECT_EQ(node.WaitServiceExit(kStartMs + kStopMs), 0) << ReadFile(node.Path("service.out"));
    EXPECT_TRUE(node.ClientSaw("killallone", "registered"));
    const std::string out = ReadFile(node.Path("service.out"));
    EXPECT_NE(out.find("All Process is terminated! terminate vornservice process!"),
              std::string::npos)
        << out;
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    // The service's Unix socket file is removed when the node ends this way.
    EXPECT_FALSE(vorntest::fs::exists(node.Path("system/ipc/1.0")));
    EXPECT_FALSE(node.SegmentExists());
}

// Runs the tool with no service present. The test binds the shutdown port itself to capture
// exactly what the tool sends and how often.
TEST(ShutdownTool, SendsTheGuardOnceAndEndsAfterASecond) {
    vorntest::TempRoot root;
    Udp listener(kVornShutdownPort);
    // The port is fixed, so the test cannot run while anything else holds it.
    ASSERT_TRUE(listener.Bound()) << "port 33333 is in use";
    const auto t0 = std::chrono::steady_clock::now();
    pid_t tool = SpawnInRoot({VORN_SHUTDOWN_BIN}, root / "tool.out", root.Path());
    ASSERT_GT(tool, 0);
    sockaddr_in from{};
    const std::string got = listener.Receive(5000, &from);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(VornGet(got), kVornShutdownGuard);
    // The guard must come from a loopback address.
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(WaitExit(tool, 5000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    // Nothing further arrives after the tool has exited, so the guard was sent only once.
    EXPECT_EQ(listener.Receive(200), "");
    // The tool's whole output is exactly these two lines, each ending in a newline.
    EXPECT_EQ(ReadFile(root / "tool.out"),
              "==============Shutdown Vorn All Process Begin=======================\n"
              "==============Shutdown Vorn All Process End=======================\n");
}

}  // namespace
