// Three vornservice nodes on 127.0.0.2, 127.0.0.3 and 127.0.0.4, each in a
// temporary root of its own, linked by a local client per node that sends
// the add-peer messages over local IPC and watches the Raft role notices
// (type 59).  One leader is elected; the leader is killed; the other two
// elect a new one; the killed node restarts, is linked again and rejoins.
//
// VORN_CLUSTER_CYCLES=n repeats the kill-and-restart cycle n times and
// VORN_CLUSTER_REPORT=<file> appends one line per cycle: the milliseconds
// from the kill to the new leader's "becoming leader" trace line, the number
// of candidacies of the survivors beyond the one that won, and the
// milliseconds until the role notices showed the new leader (bench/raft/
// drives this).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorn_service_test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vorntest::ReadFile;
using vorntest::WriteFile;

const uint32_t kClusterId = 5;
const int kStartMs = 30000;
const int kStopMs = 15000;
const char* const kClient = "clusterclient";

long MsSince(Clock::time_point aFrom) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aFrom).count());
}

uint32_t Ipv4(const std::string& aText) {
    in_addr a{};
    inet_pton(AF_INET, aText.c_str(), &a);
    return ntohl(a.s_addr);
}

// A port free on aIp for both TCP and UDP at the time of asking.
uint16_t FreePort(const std::string& aIp) {
    for (int i = 0; i < 50; ++i) {
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(Ipv4(aIp));
        socklen_t len = sizeof(a);
        uint16_t port = 0;
        if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
        close(t);
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool udpFree = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(u);
        if (port && udpFree) {
            return port;
        }
    }
    return 0;
}

void Put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v >> 16));
    Put16(s, static_cast<uint16_t>(v));
}

uint16_t Get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                 static_cast<unsigned char>(s[at + 1]));
}

uint32_t Get32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(Get16(s, at)) << 16) | Get16(s, at + 2);
}

std::string Frame(uint16_t aType, const std::string& aPayload) {
    std::string f;
    Put16(f, aType);
    Put16(f, static_cast<uint16_t>(8 + aPayload.size()));
    Put32(f, 0);
    return f + aPayload;
}

// A local process of one node, spoken byte by byte over the node's IPC
// socket: it registers under a program name of the node's bin folder,
// reports ready (which puts the service on its 500 ms tick), adds peers and
// keeps the role and peer-link notices it receives.
class CNodeClient {
public:
    ~CNodeClient() { Close(); }

    bool Connect(const std::string& aRoot, uint16_t aId) {
        Close();
        const std::string path = aRoot + "/system/ipc/1.0";
        auto end = Clock::now() + std::chrono::milliseconds(kStartMs);
        while (Clock::now() < end) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                m_fd = fd;
                std::string preamble;
                Put16(preamble, aId);
                Put16(preamble, 0);
                return SendRaw(preamble);
            }
            close(fd);
            usleep(50000);
        }
        return false;
    }

    void Close() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
        m_buf.clear();
        m_role = 0;
        m_links.clear();
    }

    bool Register(uint16_t aNumber) {
        std::string p;
        Put16(p, aNumber);
        Put16(p, 0);
        Put32(p, static_cast<uint32_t>(getpid()));
        Put16(p, 0x564E);
        Put16(p, 0);
        Put32(p, static_cast<uint32_t>(strlen(kClient)));
        p += kClient;
        std::string ready;
        Put32(ready, 0);
        Put32(ready, static_cast<uint32_t>(strlen(kClient)));
        ready += kClient;
        return SendRaw(Frame(0, p)) && SendRaw(Frame(27, ready));
    }

    bool AddPeer(uint32_t aIp, uint16_t aPort, uint32_t aDataCenterId) {
        std::string p;
        Put32(p, aIp);
        Put16(p, aPort);
        Put16(p, 0);
        Put32(p, kClusterId);
        Put32(p, aDataCenterId);
        return SendRaw(Frame(40, p));
    }

    // Reads what has arrived, waiting at most aMs for the first bytes.
    void Poll(int aMs) {
        if (m_fd < 0) {
            return;
        }
        pollfd p{m_fd, POLLIN, 0};
        while (poll(&p, 1, aMs) == 1) {
            char b[65536];
            ssize_t n = recv(m_fd, b, sizeof(b), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            m_buf.append(b, static_cast<size_t>(n));
            aMs = 0;
        }
        while (m_buf.size() >= 8 && Get16(m_buf, 2) >= 8 && Get16(m_buf, 2) <= m_buf.size()) {
            const std::string f = m_buf.substr(0, Get16(m_buf, 2));
            m_buf.erase(0, f.size());
            const uint16_t type = Get16(f, 0);
            if (type == 59 && f.size() >= 12) {
                m_role = Get32(f, 8);
                ++m_echoes;
            } else if (type == 50 && f.size() >= 40) {
                m_links[Get32(f, 28)] = Get32(f, 36) == 0;
            }
        }
    }

    uint32_t Role() const { return m_role; }
    void ForgetRole() { m_role = 0; }
    int Established() const {
        int n = 0;
        for (auto& l : m_links) {
            n += l.second ? 1 : 0;
        }
        return n;
    }

private:
    bool SendRaw(const std::string& aData) {
        return m_fd >= 0 && send(m_fd, aData.data(), aData.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(aData.size());
    }

    int m_fd = -1;
    std::string m_buf;
    uint32_t m_role = 0;
    long m_echoes = 0;
    std::map<uint32_t, bool> m_links;
};

class CClusterNode {
public:
    CClusterNode(const std::string& aIp, uint32_t aDataCenterId, const std::string& aKey = "")
        : m_ip(aIp), m_ipv4(Ipv4(aIp)), m_did(aDataCenterId) {
        m_portInt = FreePort(aIp);
        m_portExt = FreePort(aIp);
        EXPECT_TRUE(vorntest::CopyProgram(VORN_SERVICE_BIN, m_root / "bin/vornservice"));
        WriteFile(m_root / ("bin/" + std::string(kClient)), "#!/bin/sh\n");
        chmod((m_root / ("bin/" + std::string(kClient))).c_str(), 0755);
        vorntest::MakeDirs(m_root / "logs");
        WriteFile(m_root / "conf/vornservice.cfg",
                  "[VornService]\nVornServerIP=" + aIp + "\nVornPortInt=" +
                      std::to_string(m_portInt) + "\nVornPortExt=" + std::to_string(m_portExt) +
                      "\nClusterId=" + std::to_string(kClusterId) +
                      "\nDataCenterId=" + std::to_string(aDataCenterId) +
                      (aKey.empty() ? std::string() : "\nClusterKey=" + aKey) +
                      "\n[Trace]\nEnable=TRUE\nFlushPerLines=1\nvornservice.Info=TRUE\n"
                      "vornservice.Error=TRUE\nvornservice.Fatal=TRUE\n");
        WriteFile(m_root / "conf/projects.json", "{\"projects\": []}\n");
        WriteFile(m_root / "conf/apps.json", "{\"apps\": []}\n");
    }

    ~CClusterNode() { Kill(); }

    void Start() {
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) {
            if (strncmp(*e, "VORN_ROOT=", 10) != 0) {
                env.emplace_back(*e);
            }
        }
        env.push_back("VORN_ROOT=" + m_root.Path());
        std::vector<char*> envp;
        for (auto& s : env) {
            envp.push_back(&s[0]);
        }
        envp.push_back(nullptr);
        std::string prog = m_root / "bin/vornservice";
        std::string arg = "standlone";
        char* argv[] = {&prog[0], &arg[0], nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = m_root / "service.out";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, m_root.Path().c_str());
        ASSERT_EQ(0, posix_spawn(&m_pid, argv[0], &fa, nullptr, argv, envp.data()));
        posix_spawn_file_actions_destroy(&fa);
    }

    void Kill() {
        client.Close();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // SIGTERM and a bounded wait; the exit code, or -1000 when it did not end.
    int Stop() {
        client.Close();
        if (m_pid <= 0) {
            return -1000;
        }
        kill(m_pid, SIGTERM);
        int status = 0;
        bool ended =
            vorntest::WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, kStopMs);
        if (!ended) {
            return -1000;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Connects the local client, registers it and links the other nodes.
    void Link(const std::vector<CClusterNode*>& aOthers) {
        ASSERT_TRUE(client.Connect(m_root.Path(), 900)) << Output();
        ASSERT_TRUE(client.Register(900));
        for (CClusterNode* o : aOthers) {
            if (o != this) {
                ASSERT_TRUE(client.AddPeer(o->m_ipv4, o->m_portExt, o->m_did));
            }
        }
    }

    // Raft trace lines in the node's trace files.
    int CountTrace(const std::string& aText) const {
        int n = 0;
        std::error_code ec;
        for (vorntest::fs::directory_iterator it(m_root / "logs", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() != ".log") {
                continue;
            }
            const std::string text = ReadFile(it->path().string());
            for (size_t at = text.find(aText); at != std::string::npos;
                 at = text.find(aText, at + 1)) {
                ++n;
            }
        }
        return n;
    }

    // Milliseconds from aSince (wall clock) to the first trace line with
    // aText stamped at or after it; -1 when there is none.
    long FirstTraceAfter(const std::string& aText, std::chrono::system_clock::time_point aSince) {
        long best = -1;
        std::error_code ec;
        for (vorntest::fs::directory_iterator it(m_root / "logs", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() != ".log") {
                continue;
            }
            const std::string text = ReadFile(it->path().string());
            for (size_t at = text.find(aText); at != std::string::npos;
                 at = text.find(aText, at + 1)) {
                const size_t open = text.rfind('[', at);
                std::tm tm{};
                int ms = 0;
                if (open == std::string::npos ||
                    sscanf(text.c_str() + open, "[%d/%d/%d %d:%d:%d.%d", &tm.tm_mon, &tm.tm_mday,
                           &tm.tm_year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
                    continue;
                }
                tm.tm_mon -= 1;
                tm.tm_year -= 1900;
                tm.tm_isdst = -1;
                const auto stamp = std::chrono::system_clock::from_time_t(mktime(&tm)) +
                                   std::chrono::milliseconds(ms);
                const long after = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(stamp - aSince).count());
                if (after >= 0 && (best < 0 || after < best)) {
                    best = after;
                }
            }
        }
        return best;
    }

    // Holds the process (its links stay open but fall silent) and lets it go on.
    void Pause() { kill(m_pid, SIGSTOP); }
    void Resume() { kill(m_pid, SIGCONT); }

    // The Raft trace lines "election starting: <timeout> <elapsed>, ..." of
    // elections that the node's own timeout started (elapsed at or beyond the
    // timeout; an election a new link starts shows elapsed 0).
    std::vector<std::pair<int, int>> TimedElections() const {
        std::vector<std::pair<int, int>> found;
        std::error_code ec;
        for (vorntest::fs::directory_iterator it(m_root / "logs", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() != ".log") {
                continue;
            }
            const std::string text = ReadFile(it->path().string());
            const std::string key = "election starting: ";
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
                int timeout = 0;
                int elapsed = 0;
                if (sscanf(text.c_str() + at + key.size(), "%d %d", &timeout, &elapsed) == 2 &&
                    elapsed >= timeout && timeout > 0) {
                    found.emplace_back(timeout, elapsed);
                }
            }
        }
        return found;
    }

    std::string Output() const { return ReadFile(m_root / "service.out"); }
    const std::string& Root() const { return m_root.Path(); }
    bool Running() const { return m_pid > 0; }

    CNodeClient client;

private:
    vorntest::TempRoot m_root;
    std::string m_ip;
    uint32_t m_ipv4;
    uint32_t m_did;
    uint16_t m_portInt = 0;
    uint16_t m_portExt = 0;
    pid_t m_pid = -1;
};

class ClusterRaft : public ::testing::Test {
protected:
    void SetUp() override {
        const char* ips[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        // The step-down test runs its cluster with a cluster key, so that the
        // keyed hello is used between real nodes too.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string key = name.find("StepsDown") != std::string::npos ? "cluster-secret" : "";
        for (int i = 0; i < 3; ++i) {
            m_nodes.emplace_back(new CClusterNode(ips[i], 31 + i, key));
            m_all.push_back(m_nodes.back().get());
        }
    }

    void PollAll(int aMs) {
        auto end = Clock::now() + std::chrono::milliseconds(aMs);
        do {
            for (auto* n : m_all) {
                if (n->Running()) {
                    n->client.Poll(10);
                }
            }
        } while (Clock::now() < end);
    }

    // The one running node whose latest notice says leader while every other
    // running node's says follower and every node has its links up; -1 when
    // that is not so now.
    int SoleLeader(int aLinksEach) {
        int leader = -1;
        for (size_t i = 0; i < m_all.size(); ++i) {
            CClusterNode* n = m_all[i];
            if (!n->Running()) {
                continue;
            }
            const uint32_t role = n->client.Role();
            if (n->client.Established() < aLinksEach) {
                return -1;
            }
            if (role == RAFT_LEADER) {
                if (leader >= 0) {
                    return -1;
                }
                leader = static_cast<int>(i);
            } else if (role != RAFT_FOLLOWER) {
                return -1;
            }
        }
        return leader;
    }

    // Waits at most aMs for one leader among the running nodes, reported by
    // fresh notices of each; then checks that it holds for a few more.
    int WaitSoleLeader(int aLinksEach, int aMs, long* aElapsedMs = nullptr) {
        const auto start = Clock::now();
        for (auto* n : m_all) {
            n->client.ForgetRole();
        }
        while (MsSince(start) < aMs) {
            PollAll(100);
            const int leader = SoleLeader(aLinksEach);
            if (leader < 0) {
                continue;
            }
            const long elapsed = MsSince(start);
            // Stable over the next notices of every node (one each 2 s).
            PollAll(4500);
            if (SoleLeader(aLinksEach) == leader) {
                if (aElapsedMs) {
                    *aElapsedMs = elapsed;
                }
                return leader;
            }
        }
        return -1;
    }

    std::string Outputs() const {
        std::string all;
        for (auto* n : m_all) {
            all += "---- " + n->Root() + "\n" + n->Output();
        }
        return all;
    }

    enum { RAFT_FOLLOWER = 1, RAFT_LEADER = 3 };
    std::vector<std::unique_ptr<CClusterNode>> m_nodes;
    std::vector<CClusterNode*> m_all;
};

TEST_F(ClusterRaft, ElectsReelectsAfterTheLeaderIsKilledAndTakesTheNodeBack) {
    for (auto* n : m_all) {
        n->Start();
    }
    for (auto* n : m_all) {
        n->Link(m_all);
    }
    int leader = WaitSoleLeader(2, 90000);
    ASSERT_GE(leader, 0) << Outputs();

    int cycles = 1;
    if (const char* c = getenv("VORN_CLUSTER_CYCLES")) {
        cycles = std::max(1, atoi(c));
    }
    const char* report = getenv("VORN_CLUSTER_REPORT");
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        CClusterNode* killed = m_all[static_cast<size_t>(leader)];
        std::vector<int> elections;
        for (auto* n : m_all) {
            elections.push_back(n->CountTrace("becoming candidate"));
        }
        const auto killedAt = std::chrono::system_clock::now();
        killed->Kill();
        long failoverMs = -1;
        const int next = WaitSoleLeader(1, 60000, &failoverMs);
        ASSERT_GE(next, 0) << Outputs();
        ASSERT_NE(next, leader);
        // Elections that ended without this leader: each node's new
        // candidacies beyond the one that won.
        int started = 0;
        for (size_t i = 0; i < m_all.size(); ++i) {
            if (m_all[i] != killed) {
                started += m_all[i]->CountTrace("becoming candidate") - elections[i];
            }
        }
        if (report) {
            // The new leader's own trace line dates its election; the
            // notices only show it up to one notice period later.
            const long tracedMs =
                m_all[static_cast<size_t>(next)]->FirstTraceAfter("becoming leader", killedAt);
            std::ofstream out(report, std::ios::app);
            out << tracedMs << " " << std::max(0, started - 1) << " " << failoverMs << "\n";
        }

        killed->Start();
        killed->Link(m_all);
        leader = WaitSoleLeader(2, 90000);
        ASSERT_GE(leader, 0) << Outputs();
    }

    // Raft is stepped finely: an election starts soon after the node's own
    // randomised timeout ran out, not at the next of coarse 500-ms steps.
    int timed = 0;
    for (auto* n : m_all) {
        for (auto& e : n->TimedElections()) {
            ++timed;
            EXPECT_LE(e.second - e.first, 200)
                << "timeout " << e.first << " ms, started after " << e.second << " ms";
        }
    }
    EXPECT_GE(timed, 1) << "the kill was followed by an election";

    for (auto* n : m_all) {
        EXPECT_EQ(n->Stop(), 0) << n->Output();
    }
    for (auto* n : m_all) {
        EXPECT_TRUE(vorntest::WaitFor([&] { return vorntest::ProcessesUnder(n->Root()).empty(); },
                                      kStopMs));
    }
}

// A leader whose followers fall silent (held, links still open) steps down
// within about one election timeout and tells its local processes at once,
// instead of reporting "leader" while it cannot reach a majority.
TEST_F(ClusterRaft, LeaderThatHearsNoMajorityStepsDownAndSaysSo) {
    for (auto* n : m_all) {
        n->Start();
    }
    for (auto* n : m_all) {
        n->Link(m_all);
    }
    const int leader = WaitSoleLeader(2, 90000);
    ASSERT_GE(leader, 0) << Outputs();
    CClusterNode* lead = m_all[static_cast<size_t>(leader)];
    for (auto* n : m_all) {
        if (n != lead) {
            n->Pause();
        }
    }
    const auto held = Clock::now();
    bool steppedDown = false;
    while (!steppedDown && MsSince(held) < 4000) {
        lead->client.Poll(20);
        steppedDown = lead->client.Role() == RAFT_FOLLOWER;
    }
    const long after = MsSince(held);
    for (auto* n : m_all) {
        if (n != lead) {
            n->Resume();
        }
    }
    ASSERT_TRUE(steppedDown) << "still leader " << after << " ms after its followers fell silent\n"
                             << lead->Output();
    EXPECT_GT(lead->CountTrace("check quorum"), 0);
    EXPECT_NE(lead->Output().find("Peers must prove the cluster key (14 bytes)"),
              std::string::npos);
    EXPECT_EQ(lead->Output().find("cluster-secret"), std::string::npos) << "never shown";
    // The cluster comes back together under one leader.
    EXPECT_GE(WaitSoleLeader(2, 90000), 0) << Outputs();
    for (auto* n : m_all) {
        EXPECT_EQ(n->Stop(), 0) << n->Output();
    }
}

}  // namespace
