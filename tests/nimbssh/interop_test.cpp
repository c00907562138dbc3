// Every algorithm the library offers, against the stock OpenSSH programs:
// our client against sshd restricted to one host-key, key-exchange and MAC
// algorithm at a time, and the stock ssh client so restricted against our
// server.  Each run must complete the key exchange and reach SERVICE_ACCEPT
// with exactly the algorithms named.
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SSH2ClientTransport.h"
#include "SSH2ServerTransport.h"
#include "HostKeySuite.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"

namespace {

// Each name is passed verbatim to sshd_config lines and to ssh -o options, and is then compared
// with the name the transport reports, so it must be spelled exactly as OpenSSH spells it.
struct Algorithms {
    const char* hostkey;
    const char* kex;
    const char* mac;
};

// The combinations: each algorithm of each kind at least once, SHA-1 and
// SHA-2 signatures, both group-exchange hashes, both MACs.
const Algorithms kMatrix[] = {
    {"rsa-sha2-256", "diffie-hellman-group-exchange-sha256", "hmac-sha2-256"},
    {"rsa-sha2-512", "diffie-hellman-group-exchange-sha1", "hmac-sha2-256"},
    {"ssh-rsa", "diffie-hellman-group-exchange-sha1", "hmac-sha1"},
    {"rsa-sha2-512", "diffie-hellman-group-exchange-sha256", "hmac-sha1"},
};

// Joins the three names with single spaces for SCOPED_TRACE, e.g. "ssh-rsa
// diffie-hellman-group-exchange-sha1 hmac-sha1", so any failure names its combination.
std::string Label(const Algorithms& a) {
    return std::string(a.hostkey) + " " + a.kex + " " + a.mac;
}

// Keeps every disconnect reason in arrival order, so the test can count how often the client was
// told the connection ended; password and channel requests are ignored.
class CSink : public IAWSSH2TransportSink {
public:
    void OnDisconnect(const CAWString& aReason) override {
        m_Reasons.push_back(std::string(aReason.c_str()));
    }
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    std::vector<std::string> m_Reasons;
};

// Stands in for the endpoints: makes a client transport on a connected TCP
// transport and a server transport on an accepted one, and keeps them.
class CEnds : public IAWAcceptorConnectorSink, public ISSH2TransportOwner {
public:
    // Serves both the connector and the acceptor: a connector id yields a client transport wired
    // to m_ClientSink, and anything else is treated as an accepted connection and yields a server
    // transport. A failed indication or a null transport leaves both pointers as they were.
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aId) override {
        if (aReason != AW_OK || !aTrpt) {
            return;
        }
        CAWAutoPtr<IAWTransport> t(aTrpt);
        if (aId && aId->IsConnector()) {
            m_pClient = new CAWSSH2ClientTransport(1, nullptr, 0, this);
            m_pClient->SetSink(&m_ClientSink);
            m_pClient->SetTransportHandle(t);
        } else {
            m_pServer = new CAWSSH2ServerTransport(2, nullptr, this);
            m_pServer->SetLoginGraceTime(2);
            m_pServer->SetTransportHandle(t);
        }
    }
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override {}

    // Runs aFn on the network thread's reactor so that reads of transport state do not race the
    // thread driving the transports; callers read the captured results right after it returns, so
    // they rely on aFn having run by then.
    template <class Fn>
    void OnNetwork(Fn&& aFn) {
        AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(),
                       std::forward<Fn>(aFn));
    }
    // Disconnects and releases both ends on the network thread, so the next combination starts
    // with null pointers and the next accepted connection gets a fresh server transport.
    void Drop() {
        OnNetwork([&] {
            if (m_pClient.Get()) {
                m_pClient->Disconnect(AW_OK);
            }
            if (m_pServer.Get()) {
                m_pServer->Disconnect(AW_OK);
            }
            m_pClient = nullptr;
            m_pServer = nullptr;
        });
    }

    CAWAutoPtr<CAWSSH2ClientTransport> m_pClient;
    CAWAutoPtr<CAWSSH2ServerTransport> m_pServer;
    CSink m_ClientSink;
};

// The suite supplies s_pKey, whose Path() names the host key file the second test fingerprints.
class InteropTest : public sshtest::CHostKeySuite {};

TEST_F(InteropTest, OurClientAgainstSshdForEachAlgorithm) {
    if (!sshtest::CSshdFixture::Available()) {
        GTEST_SKIP() << "OpenSSH server not installed";
    }
    for (const Algorithms& a : kMatrix) {
        SCOPED_TRACE(Label(a));
        // A fresh sshd per combination, because its algorithm restrictions are fixed when Start
        // runs.
        sshtest::CSshdFixture sshd;
        std::string error;
        // Both tests pin the cipher to aes256-ctr, so only host key, key exchange and MAC vary
        // between runs.
        ASSERT_TRUE(sshd.Start(
            {std::string("HostKeyAlgorithms ") + a.hostkey, std::string("KexAlgorithms ") + a.kex,
             std::string("MACs ") + a.mac, "Ciphers aes256-ctr"},
            error))
            << error;
        CEnds ends;
        CAWAutoPtr<IAWConnector> connector;
        ASSERT_EQ(CAWConnectionManager::Instance()->CreateConnector(CAWConnectionManager::CTYPE_TCP,
                                                                    connector),
                  AW_OK);
        // The connect result arrives later through OnConnectIndication on the connector branch,
        // which is what creates m_pClient.
        ASSERT_EQ(connector->AsyncConnect(&ends, CAWInetAddr("127.0.0.1", sshd.Port())), AW_OK);
        // Polled on the network thread; m_pClient stays null until the connect indication, so a
        // null client counts as not yet accepted.
        auto accepted = [&] {
            bool done = false;
            ends.OnNetwork(
                [&] { done = ends.m_pClient.Get() && ends.m_pClient->IsServiceAccepted(); });
            return done;
        };
        // On timeout the sshd log is printed, which usually shows why negotiation stopped.
        EXPECT_TRUE(sshtest::WaitFor(accepted)) << sshd.Log();
        std::string hostkey, kex, mac;
        std::vector<std::string> reasons;
        // If the client was never created the three names stay empty, so the comparisons below
        // fail and name the combination through the trace.
        ends.OnNetwork([&] {
            if (ends.m_pClient.Get()) {
                CSSH2PacketCrypto& crypto = ends.m_pClient->GetCrypto();
                hostkey = crypto.GetHostKeyName();
                kex = crypto.GetKexName();
                mac = crypto.GetMacName();
            }
            reasons = ends.m_ClientSink.m_Reasons;
        });
        EXPECT_EQ(hostkey, a.hostkey);
        EXPECT_EQ(kex, a.kex);
        EXPECT_EQ(mac, a.mac);
        // The client goes on to authenticate without credentials, which sshd
        // refuses: the end of the connection may already have been told.
        EXPECT_LE(reasons.size(), 1u);
        // The client is released before sshd stops.
        ends.Drop();
        sshd.Stop();
    }
}

// One listener serves every combination; each run starts the stock ssh client and checks only the
// lines its -vvv log prints.
TEST_F(InteropTest, OpenSshClientAgainstOurServerForEachAlgorithm) {
    if (::access("/usr/bin/ssh", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0) {
        GTEST_SKIP() << "OpenSSH client not installed";
    }
    // The fingerprint ssh must report for our host key.
    std::string fpLog = s_pKey->Path() + ".fp";
    // ssh-keygen -l -E sha256 prints the key's fingerprint line into fpLog.
    ASSERT_EQ(
        sshtest::RunProgram(
            {"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", s_pKey->Path() + ".pub"}, fpLog),
        0);
    std::string fp = sshtest::ReadFile(fpLog);
    size_t at = fp.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << fp;
    // Keeps only the token from "SHA256:" up to the next blank, the form ssh prints after "Server
    // host key: ssh-rsa "; with no blank, find returns npos and substr keeps the rest of the text.
    fp = fp.substr(at, fp.find(' ', at) - at);

    CEnds ends;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(
        CAWConnectionManager::Instance()->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor),
        AW_OK);
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(acceptor->StartListen(&ends, CAWInetAddr("127.0.0.1", port)), AW_OK);
    int run = 0;
    for (const Algorithms& a : kMatrix) {
        SCOPED_TRACE(Label(a));
        // A separate numbered log per run, so one run's output never overwrites another's.
        std::string log = s_pKey->Path() + ".ssh" + std::to_string(run++) + ".log";
        // -F /dev/null ignores user config, the known-hosts options accept the unknown key without
        // recording it, and BatchMode prevents prompts; the exit status is not checked.
        sshtest::RunProgram({"/usr/bin/ssh",
                             "-vvv",
                             "-F",
                             "/dev/null",
                             "-o",
                             "StrictHostKeyChecking=no",
                             "-o",
                             "UserKnownHostsFile=/dev/null",
                             "-o",
                             "BatchMode=yes",
                             "-o",
                             "ConnectTimeout=10",
                             "-o",
                             std::string("HostKeyAlgorithms=") + a.hostkey,
                             "-o",
                             std::string("KexAlgorithms=") + a.kex,
                             "-o",
                             std::string("MACs=") + a.mac,
                             "-o",
                             "Ciphers=aes256-ctr",
                             "-p",
                             std::to_string(port),
                             "vorn@127.0.0.1",
                             "true"},
                            log, 60000);
        std::string text = sshtest::ReadFile(log);
        EXPECT_NE(text.find(std::string("kex: algorithm: ") + a.kex), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("kex: host key algorithm: ") + a.hostkey),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("cipher: aes256-ctr MAC: ") + a.mac), std::string::npos)
            << text;
        // Confirms the key ssh saw is the suite's key, matched by fingerprint.
        EXPECT_NE(text.find("Server host key: ssh-rsa " + fp), std::string::npos) << text;
        EXPECT_NE(text.find("SSH2_MSG_SERVICE_ACCEPT received"), std::string::npos) << text;
        // Releases the server transport so the next accepted connection creates a fresh one.
        ends.Drop();
    }
    acceptor->StopListen(AW_OK);
}

}  // namespace
