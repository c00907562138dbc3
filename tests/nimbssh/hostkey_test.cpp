// Host-key files, signing and verification, cross-checked with the openssl
// and ssh-keygen commands on keys they make for the test.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <botan/base64.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CppsshPacket.h"
#include "SSH2HostKeyMgr.h"
#include "SSH2PacketCrypto.h"

namespace fs = std::filesystem;

namespace {

std::string g_dir;

std::string Path(const std::string& name) {
    return g_dir + "/" + name;
}

int RunTool(const std::string& command) {
    std::string full = "cd '" + g_dir + "' && timeout 60 " + command + " >/dev/null 2>&1";
    int status = system(full.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& name, const std::string& bytes) {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string S(const CppsshBuffer& b) {
    return std::string(b.begin(), b.end());
}

CppsshBuffer B(const std::string& s) {
    return CppsshBuffer(s.begin(), s.end());
}

// The signature inside a signature blob, and its format name.
std::string SignatureOf(const CppsshBuffer& blob, std::string* name = nullptr) {
    CppsshPacketReader r(blob);
    std::string n, sig;
    EXPECT_TRUE(r.GetString(n));
    EXPECT_TRUE(r.GetString(sig));
    if (name) {
        *name = n;
    }
    return sig;
}

CppsshBuffer SignatureBlob(const std::string& name, const std::string& sig) {
    CppsshBuffer b;
    CppsshPacketWriter w(b);
    w.AddString(name);
    w.AddString(sig);
    return b;
}

class HostKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/nimbssh-hostkey-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        ASSERT_EQ(RunTool("openssl genrsa -traditional -out key.pem 2048"), 0);
        ASSERT_EQ(RunTool("openssl rsa -in key.pem -pubout -out pub.pem"), 0);
        ASSERT_EQ(
            RunTool("openssl req -new -x509 -key key.pem -out cert.pem -days 2 -subj /CN=vorn"), 0);
        ASSERT_EQ(RunTool("openssl x509 -in cert.pem -outform DER -out cert.der"), 0);
        ASSERT_EQ(RunTool("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f sshkey"), 0);
        ASSERT_EQ(RunTool("openssl genpkey -algorithm RSA -out pkcs8.pem"), 0);
        ASSERT_EQ(
            RunTool("openssl genrsa -traditional -aes128 -passout pass:secret -out enc.pem 2048"),
            0);
        WriteBytes("keycert.pem", ReadText("key.pem") + ReadText("cert.pem"));
        std::string crlf;
        for (char c : ReadText("key.pem")) {
            if (c == '\n') {
                crlf += '\r';
            }
            crlf += c;
        }
        WriteBytes("crlf.pem", crlf);
        WriteBytes("garbage.pem", "not a key\n");

        // The same key with RSAPrivateKey version 1: 30 82 LL LL 02 01 00.
        std::string key = ReadText("key.pem");
        size_t b = key.find('\n') + 1;
        size_t e = key.find("-----END");
        Botan::secure_vector<uint8_t> der = Botan::base64_decode(key.substr(b, e - b));
        EXPECT_EQ(der[4], 0x02);
        EXPECT_EQ(der[6], 0x00);
        der[6] = 0x01;
        WriteBytes("v1.pem", "-----BEGIN RSA PRIVATE KEY-----\n" + Botan::base64_encode(der) +
                                 "\n-----END RSA PRIVATE KEY-----\n");
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    }

    // Verifies a raw signature over the bytes with the openssl command.
    static bool OpenSslVerifies(const char* digest, const CppsshBuffer& data,
                                const std::string& sig) {
        WriteBytes("data.bin", S(data));
        WriteBytes("sig.bin", sig);
        return RunTool(std::string("openssl dgst -") + digest +
                       " -verify pub.pem -signature sig.bin data.bin") == 0;
    }
};

TEST_F(HostKeyTest, LoadTable) {
    struct {
        const char* file;
        int32_t hostkey;
        bool ok;
    } cases[] = {
        {"key.pem", HOSTKEY_SSH_RSA, true},
        {"key.pem", HOSTKEY_RSA_SHA2_256, true},
        {"key.pem", HOSTKEY_RSA_SHA2_512, true},
        {"key.pem", HOSTKEY_X509V3_SIGN_RSA, false},  // no certificate
        {"keycert.pem", HOSTKEY_X509V3_SIGN_RSA, true},
        {"keycert.pem", HOSTKEY_X509V3_SSH_RSA, true},
        {"keycert.pem", HOSTKEY_SSH_RSA, true},
        {"key.pem", HOSTKEY_SSH_DSS, false},
        {"key.pem", HOSTKEY_NONE_AGREED, false},
        {"crlf.pem", HOSTKEY_SSH_RSA, true},
        {"sshkey", HOSTKEY_SSH_RSA, true},
        {"pkcs8.pem", HOSTKEY_SSH_RSA, false},
        {"enc.pem", HOSTKEY_SSH_RSA, false},
        {"v1.pem", HOSTKEY_SSH_RSA, false},
        {"garbage.pem", HOSTKEY_SSH_RSA, false},
        {"missing.pem", HOSTKEY_SSH_RSA, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.hostkey));
        CSSH2SigningKey key;
        EXPECT_EQ(key.LoadKeyFile(Path(c.file).c_str(), c.hostkey), c.ok);
        EXPECT_EQ(key.GetType(), c.hostkey);
        EXPECT_EQ(key.GetPublicKeyBlob().empty(), !c.ok);
        if (!c.ok) {
            EXPECT_TRUE(key.SignHash(B("h")).empty());
        }
    }
}

TEST_F(HostKeyTest, PublicBlobsMatchTheTools) {
    // ssh-keygen's own rendering of the public key is our ssh-rsa blob.
    ASSERT_EQ(RunTool("sh -c 'ssh-keygen -y -f sshkey > sshkey.y'"), 0);
    std::string line = ReadText("sshkey.y");
    std::istringstream fields(line);
    std::string type, b64;
    fields >> type >> b64;
    EXPECT_EQ(type, "ssh-rsa");
    CSSH2SigningKey key;
    ASSERT_TRUE(key.LoadKeyFile(Path("sshkey").c_str(), HOSTKEY_SSH_RSA));
    Botan::secure_vector<uint8_t> blob = Botan::base64_decode(b64);
    EXPECT_EQ(S(key.GetPublicKeyBlob()), std::string(blob.begin(), blob.end()));

    // The CRLF copy loads the same key.
    CSSH2SigningKey plain, crlf;
    ASSERT_TRUE(plain.LoadKeyFile(Path("key.pem").c_str(), HOSTKEY_SSH_RSA));
    ASSERT_TRUE(crlf.LoadKeyFile(Path("crlf.pem").c_str(), HOSTKEY_SSH_RSA));
    EXPECT_EQ(plain.GetPublicKeyBlob(), crlf.GetPublicKeyBlob());

    // x509v3-sign-rsa: the DER certificate itself; x509v3-ssh-rsa: name,
    // count 1, the certificate.
    std::string der = ReadText("cert.der");
    CSSH2SigningKey sign, ssh;
    ASSERT_TRUE(sign.LoadKeyFile(Path("keycert.pem").c_str(), HOSTKEY_X509V3_SIGN_RSA));
    ASSERT_TRUE(ssh.LoadKeyFile(Path("keycert.pem").c_str(), HOSTKEY_X509V3_SSH_RSA));
    EXPECT_EQ(sign.GetPublicKeyBlob()[0], 0x30);
    EXPECT_EQ(S(sign.GetPublicKeyBlob()), der);
    CppsshPacketReader r(ssh.GetPublicKeyBlob());
    std::string name, cert;
    ASSERT_TRUE(r.GetString(name));
    EXPECT_EQ(name, "x509v3-ssh-rsa");
    EXPECT_EQ(r.GetInt(), 1u);
    ASSERT_TRUE(r.GetString(cert));
    EXPECT_EQ(cert, der);
}

TEST_F(HostKeyTest, OurSignaturesVerifyWithOpenSsl) {
    struct {
        const char* file;
        int32_t hostkey;
        const char* digest;
        const char* name;
    } cases[] = {
        {"key.pem", HOSTKEY_SSH_RSA, "sha1", "ssh-rsa"},
        {"key.pem", HOSTKEY_RSA_SHA2_256, "sha256", "rsa-sha2-256"},
        {"key.pem", HOSTKEY_RSA_SHA2_512, "sha512", "rsa-sha2-512"},
        {"keycert.pem", HOSTKEY_X509V3_SIGN_RSA, "sha1", "x509v3-sign-rsa"},
        {"keycert.pem", HOSTKEY_X509V3_SSH_RSA, "sha1", "x509v3-ssh-rsa"},
    };
    CppsshBuffer H = B(std::string(32, '\x5a') + "exchange hash");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSSH2SigningKey key;
        ASSERT_TRUE(key.LoadKeyFile(Path(c.file).c_str(), c.hostkey));
        CppsshBuffer blob = key.SignHash(H);
        EXPECT_EQ(blob, key.GetSignatureBlob());
        std::string name;
        std::string sig = SignatureOf(blob, &name);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(sig.size(), 256u);  // as long as the modulus
        EXPECT_TRUE(OpenSslVerifies(c.digest, H, sig));
        CppsshBuffer other = H;
        other[0] ^= 1;
        EXPECT_FALSE(OpenSslVerifies(c.digest, other, sig));

        // And our own client accepts it.
        CSSH2PacketCrypto crypto(nullptr);
        ASSERT_TRUE(crypto.SetHostKeyMethod(c.hostkey));
        EXPECT_TRUE(crypto.VerifyHostKeySignature(key.GetPublicKeyBlob(), blob, H));
        EXPECT_FALSE(crypto.VerifyHostKeySignature(key.GetPublicKeyBlob(), blob, other));
        EXPECT_FALSE(crypto.VerifyHostKeySignature(key.GetPublicKeyBlob(), blob, CppsshBuffer()));
    }

    // Public-key authentication: string(session id), then the request.
    CSSH2SigningKey key;
    ASSERT_TRUE(key.LoadKeyFile(Path("key.pem").c_str(), HOSTKEY_RSA_SHA2_256));
    CppsshBuffer sessionId = B("0123456789abcdef0123456789abcdef");
    CppsshBuffer request = B("\x32request fields");
    CppsshBuffer blob = key.SignMessage(sessionId, request);
    CppsshBuffer signedData;
    CppsshPacketWriter w(signedData);
    w.AddVectorField(sessionId);
    w.AddRawVector(request);
    EXPECT_TRUE(OpenSslVerifies("sha256", signedData, SignatureOf(blob)));
    CSSH2PacketCrypto crypto(nullptr);
    EXPECT_TRUE(
        crypto.VerifyUserAuthSignature("rsa-sha2-256", key.GetPublicKeyBlob(), blob, signedData));
    EXPECT_FALSE(
        crypto.VerifyUserAuthSignature("ssh-rsa", key.GetPublicKeyBlob(), blob, signedData));
    EXPECT_FALSE(
        crypto.VerifyUserAuthSignature("ssh-dss", key.GetPublicKeyBlob(), blob, signedData));
    EXPECT_FALSE(
        crypto.VerifyUserAuthSignature("rsa-sha2-256", key.GetPublicKeyBlob(), blob, request));
}

TEST_F(HostKeyTest, OpenSslSignaturesVerifyWithUs) {
    CSSH2SigningKey key;
    ASSERT_TRUE(key.LoadKeyFile(Path("key.pem").c_str(), HOSTKEY_SSH_RSA));
    CppsshBuffer H = B("the exchange hash of a key exchange");
    WriteBytes("h.bin", S(H));
    struct {
        const char* digest;
        int32_t hostkey;
    } cases[] = {{"sha1", HOSTKEY_SSH_RSA},
                 {"sha256", HOSTKEY_RSA_SHA2_256},
                 {"sha512", HOSTKEY_RSA_SHA2_512}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.digest);
        ASSERT_EQ(
            RunTool(std::string("openssl dgst -") + c.digest + " -sign key.pem -out s.bin h.bin"),
            0);
        std::string sig = ReadText("s.bin");
        CSSH2PacketCrypto crypto(nullptr);
        ASSERT_TRUE(crypto.SetHostKeyMethod(c.hostkey));
        // The format name is not what decides: the agreed algorithm is.
        EXPECT_TRUE(crypto.VerifyHostKeySignature(key.GetPublicKeyBlob(),
                                                  SignatureBlob("other-name", sig), H));
        // Another algorithm's hash fails.
        CSSH2PacketCrypto other(nullptr);
        ASSERT_TRUE(other.SetHostKeyMethod(c.hostkey == HOSTKEY_SSH_RSA ? HOSTKEY_RSA_SHA2_256
                                                                        : HOSTKEY_SSH_RSA));
        EXPECT_FALSE(
            other.VerifyHostKeySignature(key.GetPublicKeyBlob(), SignatureBlob("ssh-rsa", sig), H));
    }

    // An ssh-rsa blob named ssh-dss gives no key; a truncated blob neither.
    ASSERT_EQ(RunTool("openssl dgst -sha1 -sign key.pem -out s.bin h.bin"), 0);
    CppsshBuffer sig = SignatureBlob("ssh-rsa", ReadText("s.bin"));
    CppsshBuffer dss = key.GetPublicKeyBlob();
    std::copy_n("ssh-dss", 7, dss.begin() + 4);
    CSSH2PacketCrypto crypto(nullptr);
    ASSERT_TRUE(crypto.SetHostKeyMethod(HOSTKEY_SSH_RSA));
    EXPECT_TRUE(crypto.VerifyHostKeySignature(key.GetPublicKeyBlob(), sig, H));
    EXPECT_FALSE(crypto.VerifyHostKeySignature(dss, sig, H));
    CppsshBuffer cut(key.GetPublicKeyBlob().begin(), key.GetPublicKeyBlob().end() - 1);
    EXPECT_FALSE(crypto.VerifyHostKeySignature(cut, sig, H));
    EXPECT_FALSE(crypto.VerifyHostKeySignature(key.GetPublicKeyBlob(), CppsshBuffer(3, 0), H));
    // The certificate algorithms read the certificate's key.
    CSSH2SigningKey cert;
    ASSERT_TRUE(cert.LoadKeyFile(Path("keycert.pem").c_str(), HOSTKEY_X509V3_SIGN_RSA));
    ASSERT_TRUE(crypto.SetHostKeyMethod(HOSTKEY_X509V3_SIGN_RSA));
    EXPECT_TRUE(crypto.VerifyHostKeySignature(cert.GetPublicKeyBlob(), sig, H));
    EXPECT_FALSE(crypto.VerifyHostKeySignature(key.GetPublicKeyBlob(), sig, H));
}

// The manager is process-wide and keeps its entries, so its cases run in
// one order here.
TEST_F(HostKeyTest, ManagerRegistersAndFinds) {
    CSSH2HostKeyMgr* mgr = CSSH2HostKeyMgr::Instance();
    CppsshAlgos<hostkeyMethods> table = CppsshAlgoSet::MakeDefault().hostkey;
    EXPECT_EQ(mgr->GetServableAlgos(table).JoinNames(), "");

    mgr->AddKeyFile(Path("garbage.pem").c_str());
    mgr->AddKeyFile(Path("missing.pem").c_str());
    mgr->AddKeyFile(Path("pkcs8.pem").c_str());
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_SSH_RSA).size(), 0u);
    EXPECT_EQ(mgr->GetServableAlgos(table).JoinNames(), "");

    // A key with its certificate serves only the certificate algorithms.
    mgr->AddKeyFile(Path("keycert.pem").c_str());
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_X509V3_SIGN_RSA), Path("keycert.pem").c_str());
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_X509V3_SSH_RSA), Path("keycert.pem").c_str());
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_SSH_RSA).size(), 0u);
    EXPECT_EQ(mgr->GetServableAlgos(table).JoinNames(), "x509v3-ssh-rsa,x509v3-sign-rsa");

    // A key saved with CR LF line ends is found.
    mgr->AddKeyFile(Path("crlf.pem").c_str());
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_SSH_RSA), Path("crlf.pem").c_str());
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_RSA_SHA2_256), Path("crlf.pem").c_str());
    EXPECT_EQ(mgr->GetServableAlgos(table).JoinNames(),
              "rsa-sha2-256,rsa-sha2-512,ssh-rsa,x509v3-ssh-rsa,x509v3-sign-rsa");

    // The first registered file of a type wins; registering twice is fine.
    mgr->AddKeyFile(Path("key.pem").c_str());
    mgr->AddKeyFile(Path("key.pem").c_str());
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_SSH_RSA), Path("crlf.pem").c_str());
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_SSH_DSS).size(), 0u);
    EXPECT_EQ(mgr->FindKeyFile(HOSTKEY_NONE_AGREED).size(), 0u);
}

}  // namespace
