// End to end: vornservice in a temporary node root starts two local
// processes that register over IPC; vornshutdown stops them and the service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "nimbbase/AWShmBase.h"
#include "vorn_service_test_support.h"
#include "vornshutdown/VornShutdownGuard.h"

extern char** environ;

namespace {

uint32_t VornGet(const std::string& aBytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aBytes.data());
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

using vorntest::ReadFile;
using vorntest::WaitFor;
using vorntest::WriteFile;

const int kStartMs = 30000;  // a sanitized build starts slowly
const int kStopMs = 20000;

int FreePort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

pid_t Spawn(const std::vector<std::string>& aArgs, const std::string& aOut,
            const std::string& aRoot) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (strncmp(*e, "VORN_ROOT=", 10) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("VORN_ROOT=" + aRoot);
    std::vector<char*> envp;
    for (auto& s : env) {
        envp.push_back(&s[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = aArgs;
    std::vector<char*> argv;
    for (auto& s : args) {
        argv.push_back(&s[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, aOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The exit status of a child within aMs; -1000 when it is still running.
int WaitExit(pid_t aPid, int aMs) {
    int status = 0;
    bool done = WaitFor([&] { return waitpid(aPid, &status, WNOHANG) == aPid; }, aMs);
    if (!done) {
        return -1000;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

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
    void SendGuard() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kVornShutdownPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint32_t guard = htonl(kVornShutdownGuard);
        sendto(m_fd, &guard, sizeof(guard), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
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

class ShutdownNode {
public:
    explicit ShutdownNode(const std::vector<std::string>& aApps) {
        EXPECT_TRUE(vorntest::CopyProgram(VORN_SERVICE_BIN, Bin("vornservice")));
        std::string apps = "{\"apps\": [";
        for (size_t i = 0; i < aApps.size(); ++i) {
            EXPECT_TRUE(vorntest::CopyProgram(VORN_IPC_CLIENT, Bin(aApps[i])));
            // The first one would restart if it went away while the node runs.
            apps += std::string(i ? ", " : "") + "{\"ProcessName\": \"" + aApps[i] +
                    "\", \"AutoRestart\": \"" + (i == 0 ? "Enable" : "Disable") + "\"}";
        }
        apps += "]}\n";
        vorntest::MakeDirs(m_root / "logs");
        WriteFile(m_root / "conf/vornservice.cfg",
                  "[VornService]\nVornPortInt=" + std::to_string(FreePort()) +
                      "\nVornPortExt=" + std::to_string(FreePort()) + "\n");
        WriteFile(m_root / "conf/projects.json", "{\"projects\": []}\n");
        WriteFile(m_root / "conf/apps.json", apps);
    }
    ~ShutdownNode() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int pid : vorntest::ProcessesUnder(Root())) {
            kill(pid, SIGKILL);
        }
        WaitFor([&] { return vorntest::ProcessesUnder(Root()).empty(); }, kStopMs);
    }

    const std::string& Root() const { return m_root.Path(); }
    std::string Bin(const std::string& aName) const { return m_root / ("bin/" + aName); }
    std::string Path(const std::string& aRel) const { return m_root / aRel; }

    bool Start() {
        m_pid = Spawn({Bin("vornservice")}, Path("service.out"), Root());
        return m_pid > 0;
    }
    // Exit status of the service within aMs.
    int WaitServiceExit(int aMs) {
        int rv = WaitExit(m_pid, aMs);
        if (rv != -1000) {
            m_pid = -1;
        }
        return rv;
    }

    // The pids of the client logs of aName and their texts.
    std::vector<std::pair<int, std::string>> ClientLogs(const std::string& aName) const {
        std::vector<std::pair<int, std::string>> out;
        std::error_code ec;
        for (vorntest::fs::directory_iterator it(m_root / "logs", ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string f = it->path().filename().string();
            if (f.compare(0, aName.size() + 1, aName + ".") == 0 && f.size() > 4 &&
                f.compare(f.size() - 4, 4, ".ipc") == 0) {
                out.emplace_back(atoi(f.c_str() + aName.size() + 1), ReadFile(it->path().string()));
            }
        }
        return out;
    }
    bool ClientSaw(const std::string& aName, const std::string& aLine) const {
        for (auto& l : ClientLogs(aName)) {
            if (l.second.find(aLine + "\n") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    bool SegmentExists() const {
        char sys[512];
        const std::string name = Root() + "/system/vornservice.wsf";
        return CAWShmBase::MakeSystemName(name.c_str(), sys, sizeof(sys)) &&
               access((std::string("/dev/shm") + sys).c_str(), F_OK) == 0;
    }

    // Entries left in system/ipc: sockets and the id lock files of clients
    // that ended.
    std::vector<std::string> IpcLeftovers() const {
        std::vector<std::string> left;
        std::error_code ec;
        for (vorntest::fs::directory_iterator it(m_root / "system/ipc", ec), end; !ec && it != end;
             it.increment(ec)) {
            left.push_back(it->path().filename().string());
        }
        return left;
    }

private:
    vorntest::TempRoot m_root;
    pid_t m_pid = -1;
};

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
    std::vector<int> pids;
    for (const char* n : {"clienta", "clientb"}) {
        for (auto& l : node.ClientLogs(n)) {
            pids.push_back(l.first);
        }
    }
    ASSERT_EQ(pids.size(), 2u);

    const auto t0 = std::chrono::steady_clock::now();
    pid_t tool = Spawn({VORN_SHUTDOWN_BIN}, node.Path("tool.out"), node.Root());
    ASSERT_GT(tool, 0);
    // A second requester on a socket of the test's own, to read the answer.
    Udp asker;
    asker.SendGuard();
    EXPECT_EQ(WaitExit(tool, 10000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    const std::string toolOut = ReadFile(node.Path("tool.out"));
    EXPECT_NE(toolOut.find("==============Shutdown Vorn All Process Begin======================="),
              std::string::npos);
    EXPECT_NE(toolOut.find("==============Shutdown Vorn All Process End======================="),
              std::string::npos);

    EXPECT_EQ(asker.Receive(kStopMs), "ok");
    EXPECT_EQ(node.WaitServiceExit(kStopMs), 0) << ReadFile(node.Path("service.out"));
    EXPECT_TRUE(node.ClientSaw("clienta", "shutdown"));
    EXPECT_TRUE(node.ClientSaw("clientb", "shutdown"));
    // The AutoRestart of clienta was held back while the node stopped.
    EXPECT_EQ(node.ClientLogs("clienta").size(), 1u);
    const std::string out = ReadFile(node.Path("service.out"));
    EXPECT_NE(out.find("all process is disconnect to vorn service!"), std::string::npos) << out;
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    for (int pid : pids) {
        EXPECT_FALSE(vorntest::ProcessAlive(pid));
    }
    EXPECT_FALSE(node.SegmentExists());
    EXPECT_EQ(node.IpcLeftovers(), std::vector<std::string>());
}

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
    EXPECT_EQ(node.ClientLogs("crashonce").size(), 2u);
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    EXPECT_FALSE(node.SegmentExists());
}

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
    EXPECT_EQ(asker.Receive(kStopMs + 10000), "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9000));
    EXPECT_EQ(node.WaitServiceExit(kStopMs), 0) << ReadFile(node.Path("service.out"));
    EXPECT_TRUE(node.ClientSaw("stubbornone", "shutdown"));
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    EXPECT_FALSE(node.SegmentExists());
}

// A kill-all request (type 26) ends the node: the service's socket file goes
// with it.
TEST(ShutdownSystem, KillAllRequestEndsTheNodeAndRemovesItsSocket) {
    ShutdownNode node({"killallone"});
    ASSERT_TRUE(node.Start());
    EXPECT_EQ(node.WaitServiceExit(kStartMs + kStopMs), 0) << ReadFile(node.Path("service.out"));
    EXPECT_TRUE(node.ClientSaw("killallone", "registered"));
    const std::string out = ReadFile(node.Path("service.out"));
    EXPECT_NE(out.find("All Process is terminated! terminate vornservice process!"),
              std::string::npos)
        << out;
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    EXPECT_FALSE(vorntest::fs::exists(node.Path("system/ipc/1.0")));
    EXPECT_FALSE(node.SegmentExists());
}

TEST(ShutdownTool, SendsTheGuardOnceAndEndsAfterASecond) {
    vorntest::TempRoot root;
    Udp listener(kVornShutdownPort);
    ASSERT_TRUE(listener.Bound()) << "port 33333 is in use";
    const auto t0 = std::chrono::steady_clock::now();
    pid_t tool = Spawn({VORN_SHUTDOWN_BIN}, root / "tool.out", root.Path());
    ASSERT_GT(tool, 0);
    sockaddr_in from{};
    const std::string got = listener.Receive(5000, &from);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(VornGet(got), kVornShutdownGuard);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(WaitExit(tool, 5000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(listener.Receive(200), "");
    EXPECT_EQ(ReadFile(root / "tool.out"),
              "==============Shutdown Vorn All Process Begin=======================\n"
              "==============Shutdown Vorn All Process End=======================\n");
}

}  // namespace
