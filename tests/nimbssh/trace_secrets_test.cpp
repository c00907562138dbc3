// Passwords and private keys never reach the trace: the test runs a copy of
// itself from a temporary node root whose configuration turns the trace on,
// lets our client and server authenticate over an in-memory pair with right
// and wrong passwords and keys, and searches everything the copy traced.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2HostKeyMgr.h"
#include "SSH2ServerTransport.h"
#include "SshdFixture.h"

namespace fs = std::filesystem;

namespace {

const char kChildVariable[] = "NIMBSSH_TRACE_SECRETS_CHILD";
const char kPassword[] = "correct-horse-battery-staple";

class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override {}
};

// The server's application: keeps the transport and accepts kPassword.
class CApp : public IAWChannelSSH2ServerSink, public IAWSSH2TransportSink {
public:
    ~CApp() override {
        if (m_pTransport) {
            m_pTransport->ReleaseReference();
        }
    }
    void OnConnectIndication(long, IAWSSH2Transport* aTransport) override {
        if (aTransport && !m_pTransport) {
            aTransport->AddReference();
            m_pTransport = aTransport;
            aTransport->SetSink(this);
        }
    }
    void OnDisconnect(const CAWString&) override {}
    void OnPasswordAuth(const CAWString&, const CAWString& aPassword) override {
        if (aPassword == kPassword) {
            m_pTransport->AuthSuccess();
        } else {
            m_pTransport->AuthFailure();
        }
    }
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    IAWSSH2Transport* m_pTransport = nullptr;
};

void Authenticate(const std::string& aUser, const std::string& aPassword, const std::string& aKey) {
    COwner owner;
    CApp client, server;
    CMemoryPair pair;
    CAWAutoPtr<CAWSSH2ClientTransport> c(new CAWSSH2ClientTransport(1, &client, 0, &owner));
    CAWAutoPtr<CAWSSH2ServerTransport> s(new CAWSSH2ServerTransport(2, &server, &owner));
    c->SetCredentials(aUser.c_str(), aPassword.c_str(), aKey.c_str());
    CAWAutoPtr<IAWTransport> a(pair.m_pA.Get());
    CAWAutoPtr<IAWTransport> b(pair.m_pB.Get());
    s->SetTransportHandle(b);
    c->SetTransportHandle(a);
    pair.Pump();
    c->Disconnect(AW_OK);
    s->Disconnect(AW_OK);
    pair.Pump();
}

// The copy's part: every authentication path, with the trace on.
void RunChild(const fs::path& aRoot) {
    std::string hostKey = (aRoot / "host_rsa").string();
    std::string userKey = (aRoot / "user_rsa").string();
    CSSH2HostKeyMgr::Instance()->AddKeyFile(hostKey.c_str());
    CAWSSH2TransportBase::SetAuthorizedKeysFile((aRoot / "%u.keys").string().c_str());
    Authenticate("alice", kPassword, "");
    Authenticate("alice", std::string("not-") + kPassword, "");
    Authenticate("bob", "", userKey);
    Authenticate("mallory", "", userKey);
    Authenticate("alice", kPassword, (aRoot / "broken_rsa").string());
    printf("CHILD DONE\n");
}

std::string ReadAll(const fs::path& aDir) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(aDir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().filename() != "user_rsa" &&
            it->path().filename() != "host_rsa" && it->path().filename() != "broken_rsa" &&
            it->path().extension() != ".keys" && it->path().filename() != "bin") {
            if (it->path().parent_path().filename() == "bin") {
                continue;
            }
            all += sshtest::ReadFile(it->path().string());
        }
    }
    return all;
}

TEST(TraceSecrets, PasswordsAndKeysNeverReachTheTrace) {
    if (const char* root = getenv(kChildVariable)) {
        RunChild(root);
        return;
    }
    char tmpl[] = "/tmp/nimbssh-trace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    std::error_code ec;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "conf");
    fs::create_directories(root / "logs");
    std::string exe = "nimbssh_trace_secrets_test";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), root / "bin" / exe, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::ofstream(root / "conf" / (exe + ".cfg")) << "[Trace]\nEnable=TRUE\n";
    for (const char* name : {"host_rsa", "user_rsa"}) {
        ASSERT_EQ(sshtest::RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m",
                                       "PEM", "-N", "", "-f", (root / name).string()},
                                      (root / "keygen.txt").string()),
                  0);
    }
    std::ofstream(root / "bob.keys") << sshtest::ReadFile((root / "user_rsa.pub").string());
    std::ofstream(root / "broken_rsa") << "-----BEGIN RSA PRIVATE KEY-----\nQnJva2VuS2V5Qm9keQ==\n";

    std::string out = (root / "out.txt").string();
    // The copy's trace files go to <root>/logs.
    std::string cmd = std::string(kChildVariable) + "='" + root.string() + "' VORN_ROOT='" +
                      root.string() + "' timeout 120 '" + (root / "bin" / exe).string() +
                      "' --gtest_filter=TraceSecrets.* > '" + out + "' 2>&1";
    int status = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string traced = ReadAll(root);
    ASSERT_NE(traced.find("CHILD DONE"), std::string::npos) << traced;
    // The trace was on: the refused logins were traced.
    EXPECT_NE(traced.find("user authentication failed"), std::string::npos) << traced;
    EXPECT_EQ(traced.find(kPassword), std::string::npos);
    EXPECT_EQ(traced.find("QnJva2VuS2V5Qm9keQ"), std::string::npos);
    std::ifstream in(root / "user_rsa");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 20 && line[0] != '-') {
            EXPECT_EQ(traced.find(line), std::string::npos) << line;
        }
    }
    fs::remove_all(root, ec);
}

}  // namespace
