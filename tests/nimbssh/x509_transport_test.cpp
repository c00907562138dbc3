// A server whose only host key carries an X.509 certificate offers only the
// certificate algorithms, and our client and server complete the key
// exchange with one of them.  A process of its own: the host-key table is
// process-wide and keeps what was registered.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2HostKeyMgr.h"
#include "SSH2ServerTransport.h"

namespace {

// Ignores removals; nothing here counts them.
class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override {}
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(X509TransportTest, CertificateHostKeyEndToEnd) {
    char tmpl[] = "/tmp/nimbssh-x509-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Each openssl step has 60 seconds. The && chain makes the status nonzero if any step fails,
    // and the redirect silences only the req command.
    std::string cmd = "cd '" + dir +
                      "' && timeout 60 openssl genrsa -traditional -out key.pem 2048 && "
                      "timeout 60 openssl req -new -x509 -key key.pem -out cert.pem -days 2 "
                      "-subj /CN=vorn >/dev/null 2>&1";
    int status = system(cmd.c_str());
    // WIFEXITED is false if a step was killed, for example by timeout.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string keycert = dir + "/keycert.pem";
    {
        std::ofstream out(keycert, std::ios::binary);
        out << ReadText(dir + "/key.pem") << ReadText(dir + "/cert.pem");
    }
    // Registered in the process-wide table, where it stays for the rest of the process.
    CSSH2HostKeyMgr::Instance()->AddKeyFile(keycert.c_str());

    COwner clientOwner, serverOwner;
    CMemoryPair pair;
    CAWAutoPtr<CAWSSH2ClientTransport> client(
        new CAWSSH2ClientTransport(1, nullptr, 0, &clientOwner));
    CAWAutoPtr<CAWSSH2ServerTransport> server(new CAWSSH2ServerTransport(2, nullptr, &serverOwner));
    // With a certificate key as the only host key, the server offers just the two x509v3 RSA
    // names.
    EXPECT_EQ(server->GetAlgorithms().hostkey.JoinNames(), "x509v3-ssh-rsa,x509v3-sign-rsa");
    CAWAutoPtr<IAWTransport> a(pair.m_pA.Get());
    CAWAutoPtr<IAWTransport> b(pair.m_pB.Get());
    // B goes to the server and A to the client.
    server->SetTransportHandle(b);
    client->SetTransportHandle(a);
    ASSERT_TRUE(pair.Pump());
    EXPECT_TRUE(client->IsServiceAccepted());
    EXPECT_TRUE(server->IsProtected());
    EXPECT_EQ(client->GetCrypto().GetHostKeyName(), "x509v3-ssh-rsa");
    EXPECT_EQ(server->GetCrypto().GetHostKeyName(), "x509v3-ssh-rsa");
    client->Disconnect(AW_OK);
    server->Disconnect(AW_OK);
    pair.Pump();

    // The error_code overload ignores a failed removal instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
