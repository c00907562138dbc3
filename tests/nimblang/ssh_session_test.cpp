// SSH shell sessions of the host against a stock OpenSSH sshd on 127.0.0.1:
// a shell opened with a public key runs a command and its output comes back
// as data events; the server ending the shell is one disconnected event; a
// wrong password, an unknown host key, a refused channel and a second start
// for the same address; the host functions never print the password or
// what is written to the shell.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../nimbssh/SshdFixture.h"
#include "RecordingHost.h"
#include "SSH2ClientTransport.h"
#include "nimblang/NimbLang.h"
#include "nimblang/NetConfObject.h"
#include "nimblang/SSHObject.h"

namespace {

std::string Self() {
    struct passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

// The events of one name, in order.
std::vector<SRecordedEvent> Named(CRecordingHost& aHost, const std::string& aName) {
    std::vector<SRecordedEvent> out;
    for (SRecordedEvent& e : aHost.Events()) {
        if (e.name == aName) {
            out.push_back(e);
        }
    }
    return out;
}

// Everything the data events carried, in order.
std::string Output(CRecordingHost& aHost) {
    std::string out;
    for (const SRecordedEvent& e : Named(aHost, "sshdata")) {
        out += e.params.GetParam("eventdata").c_str();
    }
    return out;
}

class SSHSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        if (!sshtest::CSshdFixture::Available()) {
            GTEST_SKIP() << "OpenSSH server not installed";
        }
        ASSERT_FALSE(m_UserKey.Path().empty());
    }
    void TearDown() override { CAWSSH2ClientTransport::SetHostKeyPolicy("", ""); }

    // sshd that takes the user key; its host key is trusted through a
    // known-hosts file.
    void StartSshd(const std::vector<std::string>& aExtra = {}) {
        std::string error;
        ASSERT_TRUE(m_Sshd.Start(aExtra, error)) << error;
        std::ofstream(m_Sshd.Root() + "/authorized_keys") << m_UserKey.PublicKey();
        std::string knownHosts = m_Sshd.Root() + "/known_hosts";
        std::ofstream(knownHosts) << "[127.0.0.1]:" << m_Sshd.Port() << " "
                                  << sshtest::ReadFile(m_Sshd.Root() + "/host_rsa.pub");
        CAWSSH2ClientTransport::SetHostKeyPolicy(knownHosts.c_str(), "");
    }
    int Start(CSSHObjectManager& aTable, const std::string& aPassword, const std::string& aKey,
              uint64_t aObjectId = 99) {
        return aTable.CreateClient("127.0.0.1", std::to_string(m_Sshd.Port()).c_str(), "enable",
                                   Self().c_str(), aPassword.c_str(), aKey.c_str(), 7, "sshup",
                                   "sshdown", "sshdata", aObjectId);
    }

    sshtest::CTempRsaKey m_UserKey;
    sshtest::CSshdFixture m_Sshd;
};

TEST_F(SSHSessionTest, AShellRunsACommandAndEndsWithOneDisconnectedEvent) {
    StartSshd();
    CRecordingHost host;
    CSSHObjectManager table(&host);
    ASSERT_EQ(Start(table, "", m_UserKey.Path()), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor([&] { return !Named(host, "sshup").empty(); })) << m_Sshd.Log();
    SRecordedEvent up = Named(host, "sshup")[0];
    EXPECT_EQ(up.sessionId, 7);
    EXPECT_EQ(up.objectId, 99u);
    EXPECT_EQ(up.params.GetParam("serverip"), "127.0.0.1");
    EXPECT_EQ(up.params.GetParam("reason"), "OK");

    CAWAutoPtr<CSSHObject> session = table.Find("127.0.0.1");
    ASSERT_TRUE(session.Get());
    CAWAutoPtr<CSSHObjectChannel> channel = session->FindChannel(1);
    ASSERT_TRUE(channel.Get());
    EXPECT_EQ(channel->SendData("echo vorn-$((40+2))\n"), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor([&] { return Output(host).find("vorn-42") != std::string::npos; }))
        << Output(host);
    for (const SRecordedEvent& e : Named(host, "sshdata")) {
        EXPECT_EQ(e.params.GetParam("serverip"), "127.0.0.1");
        EXPECT_EQ(e.objectId, 99u);
    }

    // The shell ends: the page hears of it once, and nothing more is sent.
    EXPECT_EQ(channel->SendData("exit\n"), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor([&] { return !Named(host, "sshdown").empty(); }));
    EXPECT_EQ(channel->SendData("echo late\n"), AW_ERROR_FAILURE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Named(host, "sshdown").size(), 1u);
    EXPECT_EQ(Named(host, "sshdown")[0].params.GetParam("serverip"), "127.0.0.1");
    // The dead session stays until the page ends it.
    EXPECT_EQ(table.Find("127.0.0.1").Get(), session.Get());
    EXPECT_EQ(table.Remove("127.0.0.1"), AW_OK);
    EXPECT_EQ(table.Find("127.0.0.1").Get(), nullptr);
    EXPECT_EQ(table.Remove("127.0.0.1"), AW_ERROR_FAILURE);
}

TEST_F(SSHSessionTest, ADisconnectAndASecondStartEndSessionsWithoutAnEvent) {
    StartSshd();
    CRecordingHost host;
    CSSHObjectManager table(&host);
    ASSERT_EQ(Start(table, "", m_UserKey.Path(), 1), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor([&] { return Named(host, "sshup").size() == 1; }));
    CAWAutoPtr<CSSHObject> first = table.Find("127.0.0.1");
    CAWAutoPtr<CSSHObjectChannel> firstChannel = first->FindChannel(1);
    ASSERT_TRUE(firstChannel.Get());

    // A second start for the address replaces the first session, whose
    // connection closes without an event.
    ASSERT_EQ(Start(table, "", m_UserKey.Path(), 2), AW_OK);
    EXPECT_EQ(table.GetCount(), 1u);
    EXPECT_NE(table.Find("127.0.0.1").Get(), first.Get());
    ASSERT_TRUE(sshtest::WaitFor([&] { return Named(host, "sshup").size() == 2; }));
    EXPECT_EQ(Named(host, "sshup")[1].objectId, 2u);
    EXPECT_TRUE(sshtest::WaitFor([&] { return !firstChannel->IsConnected(); }));
    EXPECT_EQ(firstChannel->SendData("echo stale\n"), AW_ERROR_FAILURE);

    EXPECT_EQ(table.Remove("127.0.0.1"), AW_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Named(host, "sshdown").empty());
}

TEST_F(SSHSessionTest, AWrongPasswordOrAnUnknownHostKeyEndsTheSessionAtTheConnectTimer) {
    StartSshd({"PasswordAuthentication yes", "KbdInteractiveAuthentication no"});
    CRecordingHost host;
    CSSHObjectManager table(&host);
    const std::string secret = "pw-never-shown-4711";

    testing::internal::CaptureStdout();
    ASSERT_EQ(Start(table, secret, ""), AW_OK);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("strusername=" + Self()), std::string::npos) << console;
    EXPECT_EQ(console.find(secret), std::string::npos) << console;
    ASSERT_TRUE(table.Find("127.0.0.1").Get());
    // Refused by sshd; 3 seconds after the start the session is gone.
    EXPECT_TRUE(sshtest::WaitFor([&] { return !table.Find("127.0.0.1").Get(); }, 15000));
    EXPECT_NE(m_Sshd.Log().find("Failed password for"), std::string::npos) << m_Sshd.Log();

    // A host key that is not the configured one: no login is even tried.
    CAWSSH2ClientTransport::SetHostKeyPolicy("", "SHA256:notthekeyofthisserver");
    ASSERT_EQ(Start(table, "", m_UserKey.Path()), AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return !table.Find("127.0.0.1").Get(); }, 15000));
    EXPECT_EQ(m_Sshd.Log().find("Accepted publickey"), std::string::npos) << m_Sshd.Log();
    EXPECT_TRUE(host.Events().empty());
}

TEST_F(SSHSessionTest, ARefusedChannelLeavesTheSessionWithoutAChannel) {
    // sshd takes the login but opens no session channel.
    StartSshd({"MaxSessions 0"});
    CRecordingHost host;
    CSSHObjectManager table(&host);
    ASSERT_EQ(Start(table, "", m_UserKey.Path()), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor(
        [&] { return m_Sshd.Log().find("Accepted publickey") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(sshtest::WaitFor([&] {
        CAWAutoPtr<CSSHObject> s = table.Find("127.0.0.1");
        return s.Get() && !s->FindChannel(1).Get();
    }));
    // The connect timer was cancelled: the session stays past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_TRUE(table.Find("127.0.0.1").Get());
    EXPECT_TRUE(host.Events().empty());
}

TEST(SSHSessionStart, BadAddressesAndPortTexts) {
    CRecordingHost host;
    CSSHObjectManager table(&host);
    // Text that is no address would dial this host through the any-address.
    EXPECT_EQ(table.CreateClient("not an address", "22", "", "u", "", "", 1, "", "", "", 1),
              AW_ERROR_FAILURE);
    EXPECT_EQ(table.GetCount(), 0u);

    // As atoi reads them, the low 16 bits kept (never an overflow).
    struct {
        const char* text;
        unsigned short port;
    } cases[] = {{"22", 22},   {"22abc", 22}, {"abc", 0},         {"", 0},      {" 830", 830},
                 {"65536", 0}, {"65537", 1},  {"4294967318", 22}, {"-1", 65535}};
    for (const auto& c : cases) {
        EXPECT_EQ(CSSHObject::PortFromText(c.text), c.port) << c.text;
    }
}

// The host functions by name, through the host object's dispatch.
TEST(SSHHostFunctions, NeverPrintThePasswordOrTheShellData) {
    CNimbLang nimblang;
    XMLParams start;
    start.AddParam("serverip", "127.0.0.1");
    start.AddParam("serverport", std::to_string(sshtest::FreePort()).c_str());
    start.AddParam("username", "operator");
    start.AddParam("password", "pw-never-shown-0815");
    XMLParams send;
    send.AddParam("serverip", "127.0.0.1");
    send.AddParam("sshdata", "secret-command-text\n");
    CAWMessageBlock block(static_cast<size_t>(0));

    testing::internal::CaptureStdout();
    EXPECT_EQ(nimblang.OnRemoteCall(3, 4, "ssh.StartClient", &start, &block), AW_OK);
    // Not authenticated yet: no channel.
    int sent = nimblang.OnRemoteCall(3, 4, "ssh.SendData", &send, &block);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent, AW_ERROR_FAILURE);
    EXPECT_EQ(console.find("pw-never-shown-0815"), std::string::npos) << console;
    EXPECT_EQ(console.find("secret-command-text"), std::string::npos) << console;
    EXPECT_NE(console.find("strusername=operator"), std::string::npos) << console;
    EXPECT_NE(console.find("sshdata=(20 bytes)"), std::string::npos) << console;

    EXPECT_TRUE(nimblang.GetSSHManager().Find("127.0.0.1").Get());
    EXPECT_EQ(nimblang.OnRemoteCall(3, 4, "ssh.Disconnect", &send, &block), AW_OK);
    EXPECT_FALSE(nimblang.GetSSHManager().Find("127.0.0.1").Get());
    EXPECT_EQ(nimblang.OnRemoteCall(3, 4, "ssh.Disconnect", &send, &block), AW_OK);
    EXPECT_EQ(nimblang.OnRemoteCall(3, 4, "ssh.SendData", &send, &block), AW_ERROR_FAILURE);
}

// A key file named by a page must lie inside the project home.
TEST(SSHHostFunctions, AKeyFileOutsideTheProjectHomeIsRefused) {
    char tmpl[] = "/tmp/vorn-sshhome-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    CNimbLang nimblang(IMarkupvm::Instance(), CAWString(home.c_str()));
    CAWMessageBlock block(static_cast<size_t>(0));
    for (const char* function : {"ssh.StartClient", "netconf.StartClient"}) {
        for (const char* keyFile : {"/etc/ssh/ssh_host_ed25519_key", "../x/id", "/tmp"}) {
            XMLParams start;
            start.AddParam("serverip", "127.0.0.1");
            start.AddParam("serverport", "22");
            start.AddParam("username", "operator");
            start.AddParam("keyFile", keyFile);
            EXPECT_EQ(nimblang.OnRemoteCall(3, 4, function, &start, &block), AW_ERROR_FAILURE)
                << function << " " << keyFile;
        }
    }
    EXPECT_FALSE(nimblang.GetSSHManager().Find("127.0.0.1").Get());
    EXPECT_FALSE(nimblang.GetNetConfManager().Find("127.0.0.1").Get());
    // A name inside the host's home is taken (relative to it).
    XMLParams inside;
    inside.AddParam("serverip", "127.0.0.1");
    inside.AddParam("serverport", std::to_string(sshtest::FreePort()).c_str());
    inside.AddParam("username", "operator");
    inside.AddParam("keyFile", "keys/id");
    EXPECT_EQ(nimblang.OnRemoteCall(3, 4, "ssh.StartClient", &inside, &block), AW_OK);
    EXPECT_TRUE(nimblang.GetSSHManager().Find("127.0.0.1").Get());
    EXPECT_EQ(nimblang.OnRemoteCall(3, 4, "ssh.Disconnect", &inside, &block), AW_OK);
    rmdir(home.c_str());
}

}  // namespace
