// The SSH transport, client and server: version lines, framing, the key
// exchange and the protected phase over an in-memory pair, over loopback
// TCP and against the stock OpenSSH server; and the refusals of messages
// that arrive out of turn.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2HostKeyMgr.h"
#include "SSH2ServerTransport.h"
#include "SshdFixture.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"

namespace {

// Where a transport hands itself back, and what its sink heard.
class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override { ++m_nRemoved; }
    std::atomic<int> m_nRemoved{0};
};

class CSink : public IAWSSH2TransportSink {
public:
    void OnDisconnect(const CAWString& aReason) override {
        m_Reasons.push_back(std::string(aReason.c_str()));
    }
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    std::vector<std::string> m_Reasons;
};

// One RSA host key for the whole suite, registered with the host-key table.
class TransportTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        s_pKey = new sshtest::CTempRsaKey;
        ASSERT_FALSE(s_pKey->Path().empty());
        CSSH2HostKeyMgr::Instance()->AddKeyFile(s_pKey->Path().c_str());
    }
    static void TearDownTestSuite() {
        delete s_pKey;
        s_pKey = nullptr;
    }
    static sshtest::CTempRsaKey* s_pKey;
};
sshtest::CTempRsaKey* TransportTest::s_pKey = nullptr;

// A client and a server transport joined by an in-memory pair.
struct CMemoryConnection {
    CMemoryConnection() {
        m_pClient = new CAWSSH2ClientTransport(1, nullptr, 0, &m_ClientOwner);
        m_pServer = new CAWSSH2ServerTransport(2, nullptr, &m_ServerOwner);
        m_pClient->SetSink(&m_ClientSink);
        m_pServer->SetSink(&m_ServerSink);
        CAWAutoPtr<IAWTransport> a(m_Pair.m_pA.Get());
        CAWAutoPtr<IAWTransport> b(m_Pair.m_pB.Get());
        m_pServer->SetTransportHandle(b);
        m_pClient->SetTransportHandle(a);
    }
    COwner m_ClientOwner;
    COwner m_ServerOwner;
    CSink m_ClientSink;
    CSink m_ServerSink;
    CMemoryPair m_Pair;
    CAWAutoPtr<CAWSSH2ClientTransport> m_pClient;
    CAWAutoPtr<CAWSSH2ServerTransport> m_pServer;
};

TEST_F(TransportTest, ClientAndServerReachTheProtectedPhaseForEverySplitOfTheStream) {
    for (size_t slice : {size_t(1), size_t(2), size_t(5), size_t(16), size_t(333), SIZE_MAX}) {
        CMemoryConnection c;
        ASSERT_TRUE(c.m_Pair.Pump(slice, 100000)) << slice;
        EXPECT_TRUE(c.m_pClient->IsProtected()) << slice;
        EXPECT_TRUE(c.m_pServer->IsProtected()) << slice;
        EXPECT_TRUE(c.m_pClient->IsServiceAccepted()) << slice;
        EXPECT_TRUE(c.m_pServer->IsServiceAccepted()) << slice;
        EXPECT_EQ(c.m_pClient->GetPeerVersion(), "SSH-2.0-NimbOS_1.0.4");
        EXPECT_EQ(c.m_pServer->GetOwnVersion(), "SSH-2.0-NimbOS_1.0.4");
        // Every packet counts: KEXINIT, GEX_REQUEST, GEX_INIT, NEWKEYS,
        // SERVICE_REQUEST from the client; KEXINIT, GEX_GROUP, GEX_REPLY,
        // NEWKEYS, SERVICE_ACCEPT from the server.
        EXPECT_EQ(c.m_pClient->GetSendSequence(), 5u);
        EXPECT_EQ(c.m_pServer->GetReceiveSequence(), 5u);
        EXPECT_EQ(c.m_pServer->GetSendSequence(), 5u);
        EXPECT_EQ(c.m_pClient->GetReceiveSequence(), 5u);
        EXPECT_EQ(c.m_pClient->GetSessionId(), c.m_pServer->GetSessionId());
        EXPECT_FALSE(c.m_pClient->GetSessionId().empty());
        EXPECT_TRUE(c.m_ClientSink.m_Reasons.empty());
        EXPECT_TRUE(c.m_ServerSink.m_Reasons.empty());
        c.m_pClient->Disconnect(AW_OK);
        c.m_pServer->Disconnect(AW_OK);
    }
}

TEST_F(TransportTest, AFlippedBitFailsTheMacAndEndsTheConnectionOnce) {
    CMemoryConnection c;
    ASSERT_TRUE(c.m_Pair.Pump());
    ASSERT_TRUE(c.m_pServer->IsProtected());
    for (size_t bit : {size_t(0), size_t(200)}) {
        CMemoryConnection d;
        ASSERT_TRUE(d.m_Pair.Pump());
        CppsshBuffer payload(1, SSH2_MSG_IGNORE);
        ASSERT_TRUE(d.m_pClient->SendPacket(payload));
        std::string& wire = d.m_Pair.m_pA->m_Outbox;
        ASSERT_GT(wire.size() * 8, bit);
        wire[bit / 8] = static_cast<char>(wire[bit / 8] ^ (1 << (bit % 8)));
        uint32_t before = d.m_pServer->GetReceiveSequence();
        d.m_Pair.Pump();
        EXPECT_TRUE(d.m_pServer->IsClosed());
        EXPECT_EQ(d.m_pServer->GetReceiveSequence(), before);
        EXPECT_EQ(d.m_ServerSink.m_Reasons, std::vector<std::string>{"peer disconnect"});
        EXPECT_EQ(d.m_ServerOwner.m_nRemoved.load(), 1);
        EXPECT_EQ(d.m_Pair.m_pB->m_nDisconnects, 1);
        // The client learns of it from the TCP side, once too.
        EXPECT_EQ(d.m_ClientSink.m_Reasons, std::vector<std::string>{"peer disconnect"});
        d.m_Pair.Pump();
        EXPECT_EQ(d.m_ServerSink.m_Reasons.size(), 1u);
    }
    c.m_pClient->Disconnect(AW_OK);
}

TEST_F(TransportTest, SendingAfterTheEndFailsAndKeepsTheSequence) {
    CMemoryConnection c;
    ASSERT_TRUE(c.m_Pair.Pump());
    uint32_t seq = c.m_pClient->GetSendSequence();
    EXPECT_EQ(c.m_pClient->Disconnect(AW_OK), AW_OK);
    EXPECT_EQ(c.m_ClientOwner.m_nRemoved.load(), 1);
    EXPECT_TRUE(c.m_ClientSink.m_Reasons.empty());  // our own Disconnect is not reported
    CppsshBuffer payload(1, SSH2_MSG_IGNORE);
    EXPECT_FALSE(c.m_pClient->SendPacket(payload));
    EXPECT_EQ(c.m_pClient->GetSendSequence(), seq);
    EXPECT_EQ(c.m_pClient->GetHandle(), -1);
    c.m_Pair.Pump();
    EXPECT_EQ(c.m_ServerSink.m_Reasons, std::vector<std::string>{"peer disconnect"});
}

// Over loopback TCP through netweave: the test's acceptor and connector
// sinks stand in for the endpoints and keep the transports they made.
class CTcpEnds : public IAWAcceptorConnectorSink, public ISSH2TransportOwner {
public:
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aId) override {
        if (aReason != AW_OK || !aTrpt) {
            m_nFailed = static_cast<int>(aReason);
            return;
        }
        CAWAutoPtr<IAWTransport> t(aTrpt);
        if (aId && aId->IsConnector()) {
            m_pClient = new CAWSSH2ClientTransport(1, nullptr, 0, this);
            m_pClient->SetSink(&m_ClientSink);
            m_pClient->SetTransportHandle(t);
        } else {
            m_pServer = new CAWSSH2ServerTransport(2, nullptr, this);
            m_pServer->SetSink(&m_ServerSink);
            m_pServer->SetTransportHandle(t);
        }
    }
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override { ++m_nRemoved; }

    // Reads on the network thread, where the transports live.
    template <class Fn>
    void OnNetwork(Fn&& aFn) {
        AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(),
                       std::forward<Fn>(aFn));
    }
    bool ClientServiceAccepted() {
        bool done = false;
        OnNetwork([&] { done = m_pClient.Get() && m_pClient->IsServiceAccepted(); });
        return done;
    }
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
    CSink m_ServerSink;
    std::atomic<int> m_nRemoved{0};
    std::atomic<int> m_nFailed{0};
};

TEST_F(TransportTest, ClientAndServerReachTheProtectedPhaseOverLoopbackTcp) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    ASSERT_NE(mgr, nullptr);
    CTcpEnds ends;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(acceptor->StartListen(&ends, CAWInetAddr("127.0.0.1", port)), AW_OK);
    CAWAutoPtr<IAWConnector> connector;
    ASSERT_EQ(mgr->CreateConnector(CAWConnectionManager::CTYPE_TCP, connector), AW_OK);
    ASSERT_EQ(connector->AsyncConnect(&ends, CAWInetAddr("127.0.0.1", port)), AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return ends.ClientServiceAccepted(); }));
    bool serverProtected = false;
    std::string sessionClient, sessionServer;
    ends.OnNetwork([&] {
        serverProtected = ends.m_pServer.Get() && ends.m_pServer->IsProtected();
        if (ends.m_pServer.Get() && ends.m_pClient.Get()) {
            CppsshBuffer a = ends.m_pClient->GetSessionId();
            CppsshBuffer b = ends.m_pServer->GetSessionId();
            sessionClient.assign(a.begin(), a.end());
            sessionServer.assign(b.begin(), b.end());
        }
    });
    EXPECT_TRUE(serverProtected);
    EXPECT_FALSE(sessionClient.empty());
    EXPECT_EQ(sessionClient, sessionServer);
    ends.Drop();
    acceptor->StopListen(AW_OK);
}

TEST_F(TransportTest, OurClientCompletesKeyExchangeWithOpenSshAndGetsServiceAccept) {
    if (!sshtest::CSshdFixture::Available()) {
        GTEST_SKIP() << "OpenSSH server not installed";
    }
    sshtest::CSshdFixture sshd;
    std::string error;
    ASSERT_TRUE(sshd.Start({}, error)) << error;
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CTcpEnds ends;
    CAWAutoPtr<IAWConnector> connector;
    ASSERT_EQ(mgr->CreateConnector(CAWConnectionManager::CTYPE_TCP, connector), AW_OK);
    ASSERT_EQ(connector->AsyncConnect(&ends, CAWInetAddr("127.0.0.1", sshd.Port())), AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return ends.ClientServiceAccepted(); })) << sshd.Log();
    std::string peer;
    ends.OnNetwork([&] {
        if (ends.m_pClient.Get()) {
            peer = ends.m_pClient->GetPeerVersion();
        }
    });
    EXPECT_EQ(peer.rfind("SSH-2.0-OpenSSH", 0), 0u) << peer;
    EXPECT_TRUE(ends.m_ClientSink.m_Reasons.empty());
    ends.Drop();
    sshd.Stop();
}

}  // namespace
