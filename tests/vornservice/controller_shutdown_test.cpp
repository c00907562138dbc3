// The shutdown listener over real UDP on 127.0.0.1, with real local IPC
// clients connected to a server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "ipc_test_client.h"
#include "vorn_service_test_support.h"
#include "vornservice/Controller.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/ProjectManager.h"
#include "vornservice/VornConfig.h"
#include "vornservice/VornServer.h"
#include "vornshutdown/VornShutdownGuard.h"

namespace {

using vorntest::CIpcTestClient;
using Client = CAWAutoPtr<CIpcTestClient>;

// One temporary root for every test in the program, created on the first call and kept until the
// process exits.
vorntest::TempRoot& Root() {
    static vorntest::TempRoot root;
    return root;
}

// Binds port 0 on loopback, reads back the port the kernel chose, and closes the socket so that
// the controller can listen on that port.
uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A UDP socket on 127.0.0.1 that sends to the listener and reads answers.
class Sender {
public:
    // Bound to an ephemeral loopback port so the listener's "ok" has an address to return to. Each
    // Sender is a separate requester.
    Sender() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Sender() { close(m_fd); }
    void Send(uint16_t aPort, const std::string& aBytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(aPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_fd, aBytes.data(), aBytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next datagram within aMs, or "" when none came.
    std::string Receive(int aMs) {
        // Waits up to aMs and reads at most 64 bytes. "" means silence, an error or an empty
        // datagram.
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, aMs) != 1) {
            return std::string();
        }
        char buf[64];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int m_fd;
};

// Puts aValue in the first four bytes through VornPut32 and fills aExtra bytes of 'z' after it.
// For example, Guard(g, 4) is 8 bytes, of which the listener reads only the first four.
std::string Guard(uint32_t aValue, size_t aExtra = 0) {
    std::string s(4 + aExtra, 'z');
    VornPut32(&s[0], aValue);
    return s;
}

class ControllerTest : public ::testing::Test {
protected:
    // Each test gets a new server and controller on a freshly found port. The two hooks stand in
    // for closing the shared segment and ending the service, and count how often each ran.
    void SetUp() override {
        setenv("VORN_ROOT", Root().Path().c_str(), 1);
        // These scripts exist only so that the loaded project holds these names. Registration
        // under a name the project lacks is refused.
        for (const char* p : {"quiet", "stubborn"}) {
            const std::string path = Root() / ("bin/" + std::string(p));
            vorntest::WriteFile(path, "#!/bin/sh\nexit 0\n");
            chmod(path.c_str(), 0755);
        }
        // A program that never joins the service.
        const std::string sleeper = Root() / "bin/sleeper";
        vorntest::WriteFile(sleeper, "#!/bin/sh\nexec sleep 60\n");
        chmod(sleeper.c_str(), 0755);
        // The project must be loaded before the server starts, since registration looks names up
        // in it.
        ASSERT_EQ(CProjectManager::Instance()->LoadProject(Root().Path().c_str()), 0);
        m_server = new CVornServer();
        ASSERT_EQ(m_server->Init("127.0.0.1", 0, 0), AW_OK);
        m_controller = new CController(m_server);
        m_controller->SetCloseShmHook([this] { ++m_shmClosed; });
        m_controller->SetEndHook([this] { ++m_ended; });
        m_port = FreeUdpPort();
        ASSERT_EQ(m_controller->Listen("127.0.0.1", m_port), AW_OK);
    }
    // Closes the clients and waits up to 3 s for the server to drop their endpoints. The
    // controller is deleted before the server it was built on.
    void TearDown() override {
        for (auto& c : m_clients) {
            c->Close(0);
        }
        m_clients.clear();
        EXPECT_TRUE(vorntest::WaitFor([&] { return m_server->IsEndpointTableEmpty(); }, 3000));
        delete m_controller;
        delete m_server;
    }
    // Registers with pid 1 in the frame and waits for the reply, so the test starts with a live,
    // registered client. m_clients keeps it for TearDown.
    Client Registered(const std::string& aName, uint16_t aNumber) {
        Client c(new CIpcTestClient());
        EXPECT_TRUE(c->Dial());
        c->Send(vorntest::RegisterFrame(aNumber, 1, aName));
        EXPECT_TRUE(c->WaitFrame(VORN_MSG_REGISTER_REPLY));
        m_clients.push_back(c);
        return c;
    }

    CVornServer* m_server = nullptr;
    CController* m_controller = nullptr;
    uint16_t m_port = 0;
    // Atomic because the test polls these with WaitFor while the controller runs the hooks.
    std::atomic<int> m_shmClosed{0};
    std::atomic<int> m_ended{0};
    std::vector<Client> m_clients;
};

TEST_F(ControllerTest, DatagramsWithoutTheGuardAreIgnored) {
    // Byte-swaps the guard. The assertion makes sure the swapped value differs, so that the
    // byte-order case really tests something.
    const uint32_t hostOrder = ((kVornShutdownGuard & 0xFF) << 24) |
                               ((kVornShutdownGuard & 0xFF00) << 8) |
                               ((kVornShutdownGuard >> 8) & 0xFF00) | (kVornShutdownGuard >> 24);
    ASSERT_NE(hostOrder, kVornShutdownGuard);
    // Too short, wrong byte order, off by one, and empty: none of these may start a stop.
    const std::string cases[] = {
        Guard(kVornShutdownGuard).substr(0, 3),
        Guard(hostOrder),
        Guard(kVornShutdownGuard + 1),
        std::string(),
    };
    Client c = Registered("quiet", 10);
    Sender s;
    for (const std::string& d : cases) {
        s.Send(m_port, d);
    }
    // No answer within 1.5 s, no stop frame to the client, and neither hook ran.
    EXPECT_EQ(s.Receive(1500), "");
    EXPECT_FALSE(c->HasFrame(VORN_MSG_SHUTDOWN));
    EXPECT_EQ(m_ended.load(), 0);
    EXPECT_EQ(m_shmClosed.load(), 0);
}

// With no process connected, the first check after the guard already sees everyone gone. The 900
// ms lower bound shows that this check runs on a timer rather than at once.
TEST_F(ControllerTest, WithNobodyConnectedTheFirstPollAnswersOk) {
    Sender s;
    s.Send(m_port, Guard(kVornShutdownGuard, 4));  // 8 bytes: the rest is ignored
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Receive(5000), "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_TRUE(vorntest::WaitFor([&] { return m_ended.load() == 1; }, 2000));
    // The shared segment is closed exactly once, alongside the single end.
    EXPECT_EQ(m_shmClosed.load(), 1);
}

// Two requesters. The second sends after the stop frames have gone out, so a repeated guard during
// a stop is added as a requester instead of starting the stop again.
TEST_F(ControllerTest, OkComesOnceEveryProcessHasGoneAndToEverySender) {
    Client a = Registered("quiet", 20);
    Client b = Registered("stubborn", 21);
    Sender first;
    Sender second;
    first.Send(m_port, Guard(kVornShutdownGuard));
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_SHUTDOWN));
    ASSERT_TRUE(b->WaitFrame(VORN_MSG_SHUTDOWN));
    second.Send(m_port, Guard(kVornShutdownGuard));
    a->Close(0);
    // One is still connected: no answer yet.
    EXPECT_EQ(first.Receive(2200), "");
    EXPECT_EQ(m_ended.load(), 0);
    b->Close(0);
    EXPECT_EQ(first.Receive(3000), "ok");
    EXPECT_EQ(second.Receive(1000), "ok");
    EXPECT_TRUE(vorntest::WaitFor([&] { return m_ended.load() == 1; }, 2000));
    // Further datagrams after the end change nothing.
    first.Send(m_port, Guard(kVornShutdownGuard));
    EXPECT_EQ(first.Receive(1500), "");
    EXPECT_EQ(m_ended.load(), 1);
}

TEST_F(ControllerTest, ProcessesThatIgnoreTheStopAreWaitedForABoundedTime) {
    // Shortens the wait so that a client that never closes is given up on after about 1.5 s.
    m_controller->SetStopWaitMs(1500);
    Client a = Registered("stubborn", 30);
    Sender s;
    s.Send(m_port, Guard(kVornShutdownGuard));
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_SHUTDOWN));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Receive(6000), "ok");
    // Under 4 s in total shows the wait was bounded by the 1500 ms setting.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    EXPECT_TRUE(vorntest::WaitFor([&] { return m_ended.load() == 1; }, 2000));
}

// A program the node started that never joined is ended with the node.
TEST_F(ControllerTest, ShutdownEndsAStartedProgramThatNeverJoined) {
    // Starts "sleeper" through the process manager. It runs a plain sleep and never registers over
    // IPC, so no stop frame can reach it.
    CProcessManager* pm = CProcessManager::Instance();
    ASSERT_EQ(0, pm->LaunchProcess("sleeper", CVornKeyMap()));
    CProcessInfo* rec = pm->FindProcess("sleeper");
    ASSERT_NE(nullptr, rec);
    const int pid = rec->pid;
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(pm->IsOwnChild(pid));
    Sender s;
    s.Send(m_port, Guard(kVornShutdownGuard));
    EXPECT_EQ(s.Receive(5000), "ok");
    EXPECT_TRUE(vorntest::WaitFor([&] { return m_ended.load() == 1; }, 8000));
    // After the stop the pid is no longer the manager's child and is no longer alive.
    EXPECT_FALSE(pm->IsOwnChild(pid));
    EXPECT_FALSE(vorntest::ProcessAlive(pid));
}

// A flood of junk from more distinct source ports than the UDP layer keeps
// senders for must not shut out the real shutdown datagram.
TEST_F(ControllerTest, JunkFromManySourcePortsDoesNotShutOutTheShutdown) {
    // Sends 6000 junk datagrams, each from its own source port, counting up from 20000 and
    // skipping the listener's port. Ports that cannot be bound are skipped and not counted, so the
    // loop may run past port 26000.
    const int kJunk = 6000;
    int sent = 0;
    for (int port = 20000; port < 65536 && sent < kJunk; ++port) {
        if (port == m_port) {
            continue;
        }
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(m_port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const char junk[4] = {'j', 'u', 'n', 'k'};
            if (sendto(fd, junk, sizeof(junk), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                4) {
                ++sent;
            }
        }
        close(fd);
        // Paced, so that the listener reads every one of them.
        if (sent % 50 == 0) {
            usleep(2000);
        }
    }
    ASSERT_EQ(sent, kJunk);
    // Gives the listener time to drain the junk before the real guard is sent.
    usleep(200 * 1000);
    Sender s;
    s.Send(m_port, Guard(kVornShutdownGuard));
    EXPECT_EQ(s.Receive(5000), "ok");
    EXPECT_TRUE(vorntest::WaitFor([&] { return m_ended.load() == 1; }, 2000));
}

}  // namespace
