// The manager's endpoints against the stock OpenSSH programs: our client
// runs "exec cat" and a shell through sshd with a password and with a public
// key, checking sshd's host key; OpenSSH's ssh gets an exec and a shell from
// our server; a call-home acceptor and connector pair connect; a failed TCP
// connect and a refused host key are reported.
//
// Password logins to sshd need a system account with a known password: when
// the test runs as root it makes a dedicated account for the run (and
// removes it), otherwise that case is skipped.
#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SSH2ClientTransport.h"
#include "SSH2HostKeyMgr.h"
#include "SSH2Endpoints.h"
#include "SshdFixture.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"

namespace {

std::string Hex(const std::string& aBytes) {
    std::string out;
    for (unsigned char c : aBytes) {
        out += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
    }
    return out;
}

template <class Fn>
void OnNetwork(Fn&& aFn) {
    AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(),
                   std::forward<Fn>(aFn));
}

// The application of our client: opens one session channel, runs an exec
// or a shell on it, sends its input and collects the output until close.
class CClientApp : public IAWChannelSSH2ServerSink,
                   public IAWSSH2TransportSink,
                   public IAWSSH2ChannelSink {
public:
    CClientApp(const std::string& aCommand, const std::string& aInput)
        : m_Command(aCommand), m_Input(aInput) {}
    ~CClientApp() override { Drop(); }
    void Drop() {
        OnNetwork([this] {
            if (m_pTransport) {
                m_pTransport->Disconnect(AW_OK);
                m_pTransport->ReleaseReference();
                m_pTransport = nullptr;
            }
        });
    }
    void OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) override {
        m_Results.push_back(aResult);
        if (aTransport) {
            aTransport->AddReference();
            m_pTransport = aTransport;
            aTransport->SetSink(this);
            aTransport->OpenChannel("session", this);
        }
        m_nIndications++;
    }
    void OnDisconnect(const CAWString&) override {}
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    void OnOpenConfirmation(uint32_t aId) override {
        m_nChannel = aId;
        if (m_Command.empty()) {
            m_pTransport->RequestShell(aId);
        } else {
            m_pTransport->RequestExec(aId, m_Command.c_str());
        }
        CAWMessageBlock block(m_Input.size(), m_Input.data(), 0, m_Input.size());
        m_pTransport->SendData(aId, block);
        if (!m_Command.empty()) {
            m_pTransport->SendEOF(aId);
        }
    }
    void OnOpenFailure(uint32_t, const CAWString&) override { m_bDone = true; }
    void OnData(CAWMessageBlock& aData) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        CAWString bytes = aData.FlattenChained();
        m_Output.append(bytes.c_str(), bytes.size());
    }
    void OnClose(const CAWString&) override {
        m_pTransport->CloseChannel(m_nChannel);
        m_bDone = true;
    }
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    void OnEOF() override {}
    void OnExecRequest(const CAWString&) override {}
    void OnShellRequest() override {}
    void OnSubsystemRequest(const CAWString&) override {}
    void OnPtyRequest(const CAWString&, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                      size_t) override {}

    std::string Output() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Output;
    }
    std::vector<long> Results() {
        std::vector<long> r;
        OnNetwork([&] { r = m_Results; });
        return r;
    }

    std::string m_Command;
    std::string m_Input;
    IAWSSH2Transport* m_pTransport = nullptr;
    uint32_t m_nChannel = 0;
    std::vector<long> m_Results;
    std::atomic<int> m_nIndications{0};
    std::atomic<bool> m_bDone{false};
    std::mutex m_Lock;
    std::string m_Output;
};

// The application of our server: one password, and on a channel an exec
// that answers with its command or a shell that greets and ends at EOF.
class CServerApp : public IAWChannelSSH2ServerSink,
                   public IAWSSH2TransportSink,
                   public IAWSSH2ChannelSink {
public:
    ~CServerApp() override { Drop(); }
    void Drop() {
        OnNetwork([this] {
            for (IAWSSH2Transport* t : m_Transports) {
                t->Disconnect(AW_OK);
                t->ReleaseReference();
            }
            m_Transports.clear();
        });
    }
    void OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) override {
        if (aResult == AW_OK && aTransport) {
            aTransport->AddReference();
            m_Transports.push_back(aTransport);
            m_pCurrent = aTransport;
            aTransport->SetSink(this);
        }
    }
    void OnDisconnect(const CAWString&) override {}
    void OnPasswordAuth(const CAWString& aUser, const CAWString& aPassword) override {
        ++m_nPasswords;
        if (aPassword == m_Password.c_str() && aUser == "vorn") {
            m_pCurrent->AuthSuccess();
        } else {
            m_pCurrent->AuthFailure();
        }
    }
    void OnChannelOpenRequest(const CAWString&, uint32_t aId) override {
        m_pCurrent->SetChannelSink(aId, this);
        m_nChannel = aId;
    }
    void OnOpenConfirmation(uint32_t) override {}
    void OnOpenFailure(uint32_t, const CAWString&) override {}
    void OnData(CAWMessageBlock&) override {}
    void OnClose(const CAWString&) override { m_pCurrent->CloseChannel(m_nChannel); }
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    void OnEOF() override { Finish(); }
    void OnExecRequest(const CAWString& aCommand) override {
        Send("exec:" + std::string(aCommand.c_str()) + "\n");
        Finish();
    }
    void OnShellRequest() override { Send("vorn-shell\n"); }
    void OnSubsystemRequest(const CAWString&) override {}
    void OnPtyRequest(const CAWString&, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                      size_t) override {}

    void Send(const std::string& aText) {
        CAWMessageBlock block(aText.size(), aText.data(), 0, aText.size());
        m_pCurrent->SendData(m_nChannel, block);
    }
    void Finish() {
        const char status[4] = {0, 0, 0, 0};
        m_pCurrent->ChannelRequest(m_nChannel, "exit-status", CAWString(status, 4), false);
        m_pCurrent->SendEOF(m_nChannel);
        m_pCurrent->CloseChannel(m_nChannel);
    }

    std::string m_Password = "server-side secret";
    std::vector<IAWSSH2Transport*> m_Transports;
    IAWSSH2Transport* m_pCurrent = nullptr;
    uint32_t m_nChannel = 0;
    std::atomic<int> m_nPasswords{0};
};

// A system account with a random password for this run, made only as root.
class CTestUser {
public:
    CTestUser() {
        if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) {
            return;
        }
        m_Name = "vornssh" + std::to_string(::getpid() % 100000);
        std::random_device rd;
        for (int i = 0; i < 16; ++i) {
            m_Password += static_cast<char>('a' + rd() % 26);
        }
        std::string log = "/tmp/" + m_Name + ".log";
        for (int attempt = 0; attempt < 20 && !m_bMade; ++attempt) {
            m_bMade =
                sshtest::RunProgram(
                    {"/usr/sbin/useradd", "-M", "-d", "/tmp", "-s", "/bin/sh", m_Name}, log) == 0;
            if (!m_bMade) {
                ::usleep(200000);  // another run may hold the account files
            }
        }
        if (m_bMade) {
            // chpasswd reads "name:password" from its standard input.
            std::string script = "/tmp/" + m_Name + ".sh";
            std::ofstream(script) << "echo '" << m_Name << ":" << m_Password
                                  << "' | /usr/sbin/chpasswd\n";
            m_bReady = sshtest::RunProgram({"/bin/sh", script}, log) == 0;
            ::unlink(script.c_str());
        }
        ::unlink(log.c_str());
    }
    ~CTestUser() {
        if (m_bMade) {
            for (int attempt = 0; attempt < 20; ++attempt) {
                if (sshtest::RunProgram({"/usr/sbin/userdel", m_Name}, "/dev/null") == 0) {
                    break;
                }
                ::usleep(200000);
            }
        }
    }
    bool Ready() const { return m_bReady; }
    const std::string& Name() const { return m_Name; }
    const std::string& Password() const { return m_Password; }

private:
    std::string m_Name;
    std::string m_Password;
    bool m_bMade = false;
    bool m_bReady = false;
};

class EndpointsTest : public ::testing::Test {
public:
    void SetUp() override {
        if (!sshtest::CSshdFixture::Available() || ::access("/usr/bin/ssh", X_OK) != 0) {
            GTEST_SKIP() << "OpenSSH not installed";
        }
        ASSERT_FALSE(m_UserKey.Path().empty());
    }
    void TearDown() override {
        CAWSSH2ClientTransport::SetHostKeyPolicy("", "");
        CAWSSH2TransportBase::SetAuthorizedKeysFile("");
    }
    // Starts sshd that takes the user key, and trusts its host key through
    // a known-hosts file.
    void StartSshd() {
        std::string error;
        ASSERT_TRUE(m_Sshd.Start({"Ciphers aes256-ctr", "MACs hmac-sha2-256"}, error)) << error;
        std::ofstream(m_Sshd.Root() + "/authorized_keys") << m_UserKey.PublicKey();
        std::string knownHosts = m_Sshd.Root() + "/known_hosts";
        std::ofstream(knownHosts) << "# sshd of the test\n[127.0.0.1]:" << m_Sshd.Port() << " "
                                  << sshtest::ReadFile(m_Sshd.Root() + "/host_rsa.pub");
        CAWSSH2ClientTransport::SetHostKeyPolicy(knownHosts.c_str(), "");
    }
    std::string Self() {
        struct passwd* pw = ::getpwuid(::geteuid());
        return pw ? pw->pw_name : "";
    }
    // Runs the client endpoint to the end of its channel.
    void Run(CClientApp& aApp, const std::string& aUser, const std::string& aPassword,
             const std::string& aKey) {
        CAWAutoPtr<IAWSSH2Client> client;
        ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateClient(client), AW_OK);
        ASSERT_EQ(client->Connect(&aApp, CAWInetAddr("127.0.0.1", m_Sshd.Port()), aUser.c_str(),
                                  aPassword.c_str(), aKey.c_str(), false),
                  AW_OK);
        EXPECT_TRUE(sshtest::WaitFor([&] { return aApp.m_bDone.load(); }, 60000)) << m_Sshd.Log();
        EXPECT_EQ(aApp.Results(), std::vector<long>{AW_OK});
        aApp.Drop();
        OnNetwork([&] { client = nullptr; });
    }

    sshtest::CTempRsaKey m_UserKey;
    sshtest::CSshdFixture m_Sshd;
};

TEST_F(EndpointsTest, OurClientRunsExecCatAndAShellThroughSshdWithAPublicKey) {
    StartSshd();
    // 10 MB through cat and back: both windows have to keep opening.
    std::string input(10 * 1024 * 1024, '\0');
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<char>((i * 131) >> 3);
    }
    CClientApp cat("cat", input);
    Run(cat, Self(), "", m_UserKey.Path());
    // sshd's debug lines come first, as extended data, mixed with the
    // output as this library delivers it.
    std::string out = cat.Output();
    ASSERT_GE(out.size(), input.size()) << Hex(out.substr(0, 200));
    EXPECT_TRUE(out.compare(out.size() - input.size(), input.size(), input) == 0);

    CClientApp shell("", "echo shell-$((40+2)); exit\n");
    Run(shell, Self(), "", m_UserKey.Path());
    EXPECT_NE(shell.Output().find("shell-42"), std::string::npos) << shell.Output();
}

TEST_F(EndpointsTest, OurClientRunsExecCatAndAShellThroughSshdWithAPassword) {
    CTestUser user;
    if (!user.Ready()) {
        GTEST_SKIP() << "password logins need a dedicated account, made only as root";
    }
    StartSshd();
    CClientApp cat("cat", "through cat\n");
    Run(cat, user.Name(), user.Password(), "");
    EXPECT_EQ(cat.Output(), "through cat\n");
    CClientApp shell("", "echo shell-$((40+2)) $(id -un); exit\n");
    Run(shell, user.Name(), user.Password(), "");
    EXPECT_NE(shell.Output().find("shell-42 " + user.Name()), std::string::npos) << shell.Output();

    // A wrong password: the application hears of the failure.
    CClientApp wrong("true", "");
    CAWAutoPtr<IAWSSH2Client> client;
    ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateClient(client), AW_OK);
    ASSERT_EQ(client->Connect(&wrong, CAWInetAddr("127.0.0.1", m_Sshd.Port()), user.Name().c_str(),
                              "not it", "", false),
              AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return wrong.m_nIndications.load() > 0; }));
    EXPECT_EQ(wrong.Results(), std::vector<long>{AW_ERROR_FAILURE});
    OnNetwork([&] { client = nullptr; });
}

TEST_F(EndpointsTest, AnUnknownHostKeyAndAFailedConnectAreReported) {
    StartSshd();
    CAWSSH2ClientTransport::SetHostKeyPolicy("", "SHA256:notthekeyofthisserver");
    CClientApp app("true", "");
    CAWAutoPtr<IAWSSH2Client> client;
    ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateClient(client), AW_OK);
    ASSERT_EQ(client->Connect(&app, CAWInetAddr("127.0.0.1", m_Sshd.Port()), Self().c_str(), "",
                              m_UserKey.Path().c_str(), false),
              AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return app.m_nIndications.load() > 0; }));
    EXPECT_EQ(app.Results(), std::vector<long>{AW_ERROR_FAILURE});

    // Nothing listens on a port just handed out and closed again.
    CClientApp nobody("true", "");
    ASSERT_EQ(
        client->Connect(&nobody, CAWInetAddr("127.0.0.1", sshtest::FreePort()), "x", "", "", false),
        AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return nobody.m_nIndications.load() > 0; }));
    EXPECT_EQ(nobody.Results(), std::vector<long>{AW_ERROR_FAILURE});
    OnNetwork([&] { client = nullptr; });
}

// One host key for the suite: the host-key table keeps every file that was
// registered in the process.
class ServerTest : public EndpointsTest {
public:
    static void SetUpTestSuite() { s_pHostKey = new sshtest::CTempRsaKey; }
    static void TearDownTestSuite() {
        delete s_pHostKey;
        s_pHostKey = nullptr;
    }
    static sshtest::CTempRsaKey* s_pHostKey;
};
sshtest::CTempRsaKey* ServerTest::s_pHostKey = nullptr;

TEST_F(ServerTest, OpenSshGetsAnExecAndAShellFromOurServer) {
    sshtest::CTempRsaKey& hostKey = *s_pHostKey;
    ASSERT_FALSE(hostKey.Path().empty());
    char tmpl[] = "/tmp/vorn-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string keys = tmpl;
    std::ofstream(keys + "/vorn.keys") << m_UserKey.PublicKey();
    CAWSSH2TransportBase::SetAuthorizedKeysFile((keys + "/%u.keys").c_str());
    std::string askpass = keys + "/askpass";
    CServerApp app;
    std::ofstream(askpass) << "#!/bin/sh\necho '" << app.m_Password << "'\n";
    ::chmod(askpass.c_str(), 0700);

    CAWAutoPtr<IAWSSH2Server> server;
    ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateServer(server), AW_OK);
    server->SetHostKeyFile(hostKey.Path().c_str());
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(server->StartListen(&app, CAWInetAddr("127.0.0.1", port)), AW_OK);

    auto ssh = [&](const std::vector<std::string>& aAuth, const std::string& aCommand) {
        std::string log = keys + "/ssh.log";
        ::unlink(log.c_str());
        std::vector<std::string> args = {"/usr/bin/env",
                                         "SSH_ASKPASS=" + askpass,
                                         "SSH_ASKPASS_REQUIRE=force",
                                         "/usr/bin/ssh",
                                         "-F",
                                         "/dev/null",
                                         "-o",
                                         "StrictHostKeyChecking=no",
                                         "-o",
                                         "UserKnownHostsFile=/dev/null",
                                         "-o",
                                         "ConnectTimeout=10",
                                         "-o",
                                         "NumberOfPasswordPrompts=1",
                                         "-p",
                                         std::to_string(port)};
        args.insert(args.end(), aAuth.begin(), aAuth.end());
        args.push_back("vorn@127.0.0.1");
        if (!aCommand.empty()) {
            args.push_back(aCommand);
        }
        sshtest::RunProgram(args, log, 60000);
        return sshtest::ReadFile(log);
    };
    std::vector<std::string> password = {"-o", "PreferredAuthentications=password", "-o",
                                         "PubkeyAuthentication=no"};
    // Our server sends no server-sig-algs extension, so ssh signs with
    // ssh-rsa, which it leaves out unless told.
    std::vector<std::string> publickey = {"-o", "PreferredAuthentications=publickey",
                                          "-o", "PubkeyAcceptedAlgorithms=+ssh-rsa",
                                          "-o", "BatchMode=yes",
                                          "-o", "IdentitiesOnly=yes",
                                          "-i", m_UserKey.Path()};
    std::string out = ssh(password, "echo hi");
    EXPECT_NE(out.find("exec:echo hi"), std::string::npos) << out;
    out = ssh(publickey, "uname");
    EXPECT_NE(out.find("exec:uname"), std::string::npos) << out;
    out = ssh(publickey, "");
    EXPECT_NE(out.find("vorn-shell"), std::string::npos) << out;
    // A password the application refuses, and a key nobody authorized.
    app.m_Password = "changed";
    out = ssh(password, "echo no");
    EXPECT_EQ(out.find("exec:"), std::string::npos) << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    sshtest::CTempRsaKey otherKey;
    publickey.back() = otherKey.Path();
    out = ssh(publickey, "echo no");
    EXPECT_EQ(out.find("exec:"), std::string::npos) << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;

    server->StopListen(AW_OK);
    app.Drop();
    OnNetwork([&] { server = nullptr; });
    std::error_code ec;
    std::filesystem::remove_all(keys, ec);
}

TEST_F(ServerTest, ACallHomeAcceptorAndConnectorPairConnect) {
    sshtest::CTempRsaKey& hostKey = *s_pHostKey;
    ASSERT_FALSE(hostKey.Path().empty());
    std::string fpLog = hostKey.Path() + ".fp";
    ASSERT_EQ(
        sshtest::RunProgram(
            {"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", hostKey.Path() + ".pub"}, fpLog),
        0);
    std::string fp = sshtest::ReadFile(fpLog);
    size_t at = fp.find("SHA256:");
    ASSERT_NE(at, std::string::npos);
    fp = fp.substr(at, fp.find(' ', at) - at);
    CSSH2SigningKey key;
    ASSERT_TRUE(key.LoadKeyFile(hostKey.Path().c_str(), HOSTKEY_RSA_SHA2_256));
    EXPECT_EQ(CAWSSH2ClientTransport::Fingerprint(key.GetPublicKeyBlob()), fp);
    CAWSSH2ClientTransport::SetHostKeyPolicy("", fp.c_str());

    CServerApp device;
    CClientApp manager("echo", "");
    CAWAutoPtr<IAWSSH2CallHomeServerAcceptor> acceptor;
    CAWAutoPtr<IAWSSH2CallHomeServerConnector> connector;
    ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateCallHomeServerAcceptor(acceptor), AW_OK);
    ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateCallHomeServerConnector(connector), AW_OK);
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(acceptor->StartListen(&manager, CAWInetAddr("127.0.0.1", port), "vorn",
                                    device.m_Password.c_str(), "", false),
              AW_OK);
    connector->SetHostKeyFile(hostKey.Path().c_str());
    ASSERT_EQ(connector->Connect(&device, CAWInetAddr("127.0.0.1", port)), AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return manager.m_bDone.load(); }));
    EXPECT_EQ(manager.Results(), std::vector<long>{AW_OK});
    EXPECT_EQ(manager.Output(), "exec:echo\n");
    EXPECT_EQ(device.m_nPasswords.load(), 1);

    manager.Drop();
    device.Drop();
    OnNetwork([&] {
        acceptor = nullptr;
        connector = nullptr;
    });
}

// A device calling home dials from a random source port: a known-hosts
// entry for its address vouches for it, on whatever port the entry names.
TEST_F(ServerTest, ACallHomeAcceptorTrustsTheDevicesKnownHostsEntryWhateverItsSourcePort) {
    sshtest::CTempRsaKey& hostKey = *s_pHostKey;
    ASSERT_FALSE(hostKey.Path().empty());
    std::string knownHosts = hostKey.Path() + ".known_hosts";
    for (const char* names : {"127.0.0.1", "[127.0.0.1]:830"}) {
        SCOPED_TRACE(names);
        std::ofstream(knownHosts) << names << " " << hostKey.PublicKey();
        CAWSSH2ClientTransport::SetHostKeyPolicy(knownHosts.c_str(), "");

        CServerApp device;
        CClientApp manager("echo", "");
        CAWAutoPtr<IAWSSH2CallHomeServerAcceptor> acceptor;
        CAWAutoPtr<IAWSSH2CallHomeServerConnector> connector;
        ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateCallHomeServerAcceptor(acceptor), AW_OK);
        ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateCallHomeServerConnector(connector), AW_OK);
        unsigned short port = sshtest::FreePort();
        ASSERT_EQ(acceptor->StartListen(&manager, CAWInetAddr("127.0.0.1", port), "vorn",
                                        device.m_Password.c_str(), "", false),
                  AW_OK);
        connector->SetHostKeyFile(hostKey.Path().c_str());
        ASSERT_EQ(connector->Connect(&device, CAWInetAddr("127.0.0.1", port)), AW_OK);
        EXPECT_TRUE(sshtest::WaitFor([&] { return manager.m_bDone.load(); }));
        EXPECT_EQ(manager.Results(), std::vector<long>{AW_OK});
        EXPECT_EQ(manager.Output(), "exec:echo\n");

        manager.Drop();
        device.Drop();
        OnNetwork([&] {
            acceptor = nullptr;
            connector = nullptr;
        });
    }
    ::unlink(knownHosts.c_str());
}

}  // namespace
