// The SSH transport, client and server: version lines, framing, the key
// exchange and the protected phase over an in-memory pair, over loopback
// TCP and against the stock OpenSSH server; and the refusals of messages
// that arrive out of turn.

#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2ServerTransport.h"
#include "HostKeySuite.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"

namespace {

// Where a transport hands itself back, and what its sink heard.
class COwner : public ISSH2TransportOwner {
public:
    // Counts each hand-back so the tests can check it happens exactly once; the transport pointer
    // is ignored. It is atomic because the TCP ends, which derive from nothing here but follow the
    // same pattern, are read across threads.
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override { ++m_nRemoved; }
    std::atomic<int> m_nRemoved{0};
};

// Records the reasons a transport reports, in order; the password and channel-open callbacks are
// left empty, so they record nothing.
class CSink : public IAWSSH2TransportSink {
public:
    // Both vectors grow together, so entry i of m_AfterServiceAccept belongs to reason i; with
    // m_pOf unset the flag is always false.
    void OnDisconnect(const CAWString& aReason) override {
        m_Reasons.push_back(std::string(aReason.c_str()));
        m_AfterServiceAccept.push_back(m_pOf != nullptr && m_pOf->IsServiceAccepted());
    }
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    std::vector<std::string> m_Reasons;
    // The transport that reports here, when the test set it: each end notes
    // whether that transport had its service accepted by then.
    const CAWSSH2TransportBase* m_pOf = nullptr;
    std::vector<bool> m_AfterServiceAccept;
};

// The host key suite fixture supplies s_pKey, whose path the OpenSSH client test uses for its log
// file.
class TransportTest : public sshtest::CHostKeySuite {};

// A client and a server transport joined by an in-memory pair.
struct CMemoryConnection {
    // Ids 1 and 2 tell the ends apart. Each sink is set before its transport gets a handle, so the
    // sink is in place from the moment the transport is attached.
    CMemoryConnection() {
        m_pClient = new CAWSSH2ClientTransport(1, nullptr, 0, &m_ClientOwner);
        m_pServer = new CAWSSH2ServerTransport(2, nullptr, &m_ServerOwner);
        m_pClient->SetSink(&m_ClientSink);
        m_pServer->SetSink(&m_ServerSink);
        // Each wrapper takes a reference to one end of the in-memory pair; side A feeds the client
        // and side B the server.
        CAWAutoPtr<IAWTransport> a(m_Pair.m_pA.Get());
        CAWAutoPtr<IAWTransport> b(m_Pair.m_pB.Get());
        m_pServer->SetTransportHandle(b);
        m_pClient->SetTransportHandle(a);
    }
    // Members are destroyed in reverse order, so both transports are released before the pair,
    // sinks and owners they point to.
    COwner m_ClientOwner;
    COwner m_ServerOwner;
    CSink m_ClientSink;
    CSink m_ServerSink;
    CMemoryPair m_Pair;
    CAWAutoPtr<CAWSSH2ClientTransport> m_pClient;
    CAWAutoPtr<CAWSSH2ServerTransport> m_pServer;
};

TEST_F(TransportTest, ClientAndServerReachTheProtectedPhaseForEverySplitOfTheStream) {
    // Each slice size cuts the byte stream into pieces of that many bytes, from one byte at a time
    // up to SIZE_MAX, which delivers it unsplit.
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
        // SERVICE_REQUEST and the password USERAUTH_REQUEST from the
        // client; KEXINIT, GEX_GROUP, GEX_REPLY, NEWKEYS, SERVICE_ACCEPT from
        // the server (which leaves the password to its application).
        EXPECT_EQ(c.m_pClient->GetSendSequence(), 6u);
        // The counts cross over: what the client sent (6) the server received, and what the server
        // sent (5) the client received.
        EXPECT_EQ(c.m_pServer->GetReceiveSequence(), 6u);
        EXPECT_EQ(c.m_pServer->GetSendSequence(), 5u);
        EXPECT_EQ(c.m_pClient->GetReceiveSequence(), 5u);
        // Both ends derive the same non-empty session id from the exchange.
        EXPECT_EQ(c.m_pClient->GetSessionId(), c.m_pServer->GetSessionId());
        EXPECT_FALSE(c.m_pClient->GetSessionId().empty());
        EXPECT_TRUE(c.m_ClientSink.m_Reasons.empty());
        EXPECT_TRUE(c.m_ServerSink.m_Reasons.empty());
        // Protected packets of every size come through whole, whatever the
        // split.
        for (size_t n = 0; n < 300; n += 13) {
            CppsshBuffer payload;
            CppsshPacketWriter w(payload);
            w.AddByte(SSH2_MSG_IGNORE);
            w.AddString(std::string(n, static_cast<char>(n)));
            ASSERT_TRUE(c.m_pClient->SendPacket(payload));
        }
        ASSERT_TRUE(c.m_Pair.Pump(slice, 100000));
        EXPECT_EQ(c.m_pServer->GetReceiveSequence(), 6u + 24u) << slice;
        EXPECT_FALSE(c.m_pServer->IsClosed()) << slice;
        // Both ends are disconnected before c goes out of scope, so the next slice starts from a
        // fresh pair.
        c.m_pClient->Disconnect(AW_OK);
        c.m_pServer->Disconnect(AW_OK);
    }
}

TEST_F(TransportTest, AFlippedBitFailsTheMacAndEndsTheConnectionOnce) {
    // An IGNORE of 40 bytes makes a 64-byte packet (four cipher blocks) and
    // a 32-byte MAC: a bit of the length, of a later block, of the MAC; the
    // packet arriving in pieces (gathered before it is checked) and whole
    // (checked where it lies).
    for (size_t bit : {size_t(0), size_t(8 * 20 + 3), size_t(8 * 50), size_t(8 * 70 + 7),
                       size_t(8 * 90 + 1)})
    for (size_t slice : {size_t(7), SIZE_MAX}) {
        SCOPED_TRACE(slice);
        CMemoryConnection d;
        ASSERT_TRUE(d.m_Pair.Pump());
        ASSERT_TRUE(d.m_pServer->IsProtected());
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_IGNORE);
        w.AddString(std::string(35, 'i'));
        ASSERT_TRUE(d.m_pClient->SendPacket(payload));
        // These are the client's bytes not yet delivered, so they can be altered in place before
        // Pump hands them to the server.
        std::string& wire = d.m_Pair.m_pA->m_Outbox;
        // 35 filler bytes plus the 4-byte length and the type byte give a 40-byte payload; 4 + 1 +
        // 40 = 45, padded by 19 to 64, plus the 32-byte MAC.
        ASSERT_EQ(wire.size(), 64u + 32u);
        // XOR flips one bit: for bit 8*20+3 this is byte 20 with mask 0x08.
        wire[bit / 8] = static_cast<char>(wire[bit / 8] ^ (1 << (bit % 8)));
        uint32_t before = d.m_pServer->GetReceiveSequence();
        d.m_Pair.Pump(slice);
        EXPECT_TRUE(d.m_pServer->IsClosed()) << bit;
        // The damaged packet is not counted, so the receive sequence stays where it was.
        EXPECT_EQ(d.m_pServer->GetReceiveSequence(), before) << bit;
        EXPECT_EQ(d.m_ServerSink.m_Reasons, std::vector<std::string>{"peer disconnect"}) << bit;
        EXPECT_EQ(d.m_ServerOwner.m_nRemoved.load(), 1) << bit;
        // The server closed its side of the pair exactly once.
        EXPECT_EQ(d.m_Pair.m_pB->m_nDisconnects, 1) << bit;
        // The client learns of it from the TCP side, once too.
        EXPECT_EQ(d.m_ClientSink.m_Reasons, std::vector<std::string>{"peer disconnect"}) << bit;
        // A further pump proves neither sink hears of the end a second time.
        d.m_Pair.Pump();
        EXPECT_EQ(d.m_ServerSink.m_Reasons.size(), 1u);
        EXPECT_EQ(d.m_ClientSink.m_Reasons.size(), 1u);
    }
}

TEST_F(TransportTest, SendingAfterTheEndFailsAndKeepsTheSequence) {
    CMemoryConnection c;
    ASSERT_TRUE(c.m_Pair.Pump());
    // Taken after the handshake, so the test can show that a failed send leaves the sequence
    // untouched.
    uint32_t seq = c.m_pClient->GetSendSequence();
    EXPECT_EQ(c.m_pClient->Disconnect(AW_OK), AW_OK);
    EXPECT_EQ(c.m_ClientOwner.m_nRemoved.load(), 1);
    // The owner is still told, once, so the transport is handed back even when the end is local.
    EXPECT_TRUE(c.m_ClientSink.m_Reasons.empty());  // our own Disconnect is not reported
    CppsshBuffer payload(1, SSH2_MSG_IGNORE);
    EXPECT_FALSE(c.m_pClient->SendPacket(payload));
    EXPECT_EQ(c.m_pClient->GetSendSequence(), seq);
    EXPECT_EQ(c.m_pClient->GetHandle(), -1);
    c.m_Pair.Pump();
    // The server learns of the client's end only after the pair delivers it.
    EXPECT_EQ(c.m_ServerSink.m_Reasons, std::vector<std::string>{"peer disconnect"});
}

// Over loopback TCP through netweave: the test's acceptor and connector
// sinks stand in for the endpoints and keep the transports they made.
class CTcpEnds : public IAWAcceptorConnectorSink, public ISSH2TransportOwner {
public:
    // One object serves both sides: a connector indication builds a client, any other a server. A
    // later connection of the same kind replaces the stored pointer.
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aId) override {
        // A failed connect records its reason code and builds no transport.
        if (aReason != AW_OK || !aTrpt) {
            m_nFailed = static_cast<int>(aReason);
            return;
        }
        // t holds a reference to the transport handed in, passed on to the SSH transport as its
        // handle.
        CAWAutoPtr<IAWTransport> t(aTrpt);
        if (aId && aId->IsConnector()) {
            m_pClient = new CAWSSH2ClientTransport(1, nullptr, 0, this);
            // m_pOf is set only for the client sink, so only the client's AfterServiceAccept flags
            // say anything; the server's stay false.
            m_ClientSink.m_pOf = m_pClient.Get();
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
        // Callers read the captured variables as soon as this returns, so their results depend on
        // aFn having run on the reactor by then.
        AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(),
                       std::forward<Fn>(aFn));
    }
    // Polled through WaitFor; it stays false until the connector has built the client and its
    // service is accepted.
    bool ClientServiceAccepted() {
        bool done = false;
        OnNetwork([&] { done = m_pClient.Get() && m_pClient->IsServiceAccepted(); });
        return done;
    }
    // Both ends are disconnected and released on the network thread, so the transports lose these
    // references there.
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
    // Listener and connector use the same free loopback port.
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(acceptor->StartListen(&ends, CAWInetAddr("127.0.0.1", port)), AW_OK);
    CAWAutoPtr<IAWConnector> connector;
    ASSERT_EQ(mgr->CreateConnector(CAWConnectionManager::CTYPE_TCP, connector), AW_OK);
    ASSERT_EQ(connector->AsyncConnect(&ends, CAWInetAddr("127.0.0.1", port)), AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return ends.ClientServiceAccepted(); }));
    bool serverProtected = false;
    std::string sessionClient, sessionServer;
    // Both transports live on the network thread, so the session ids are copied out there before
    // being compared here.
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
    // Disconnect from this thread is carried out on the network thread; the
    // server hears of it once.
    CAWAutoPtr<CAWSSH2ClientTransport> client;
    // Takes a reference on the network thread; the Disconnect below then comes from the test
    // thread.
    ends.OnNetwork([&] { client = ends.m_pClient; });
    EXPECT_EQ(client->Disconnect(AW_OK), AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] {
        std::vector<std::string> r;
        ends.OnNetwork([&] { r = ends.m_ServerSink.m_Reasons; });
        return r == std::vector<std::string>{"peer disconnect"};
    }));
    // After the end the transport has no socket left, reported as handle -1.
    EXPECT_EQ(client->GetHandle(), -1);
    // The last reference goes here, off the network thread: the object is
    // destroyed there (a leak or a double free would show under ASan).
    ends.Drop();
    client = nullptr;
    // An empty task, queued after the release, lets any work already on the network thread run
    // before the listener stops and ends is destroyed.
    ends.OnNetwork([] {});
    acceptor->StopListen(AW_OK);
}

TEST_F(TransportTest, OurClientCompletesKeyExchangeWithOpenSshAndGetsServiceAccept) {
    if (!sshtest::CSshdFixture::Available()) {
        GTEST_SKIP() << "OpenSSH server not installed";
    }
    // Starts a local OpenSSH server whose log is printed if the wait fails.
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
    // rfind with position 0 returns 0 only when the peer version begins with that prefix.
    EXPECT_EQ(peer.rfind("SSH-2.0-OpenSSH", 0), 0u) << peer;
    // Once the service is accepted our client goes on with a password for
    // an empty user name, which OpenSSH refuses, and the connection ends: at
    // any time after the service accept, but never before it.
    std::vector<std::string> reasons;
    std::vector<bool> afterAccept;
    ends.OnNetwork([&] {
        reasons = ends.m_ClientSink.m_Reasons;
        afterAccept = ends.m_ClientSink.m_AfterServiceAccept;
    });
    // At most one end is reported, and each reported end must have been recorded after the service
    // accept, as m_pOf lets the client sink note.
    EXPECT_LE(reasons.size(), 1u) << testing::PrintToString(reasons);
    for (size_t i = 0; i < reasons.size(); ++i) {
        EXPECT_TRUE(afterAccept[i]) << reasons[i] << "\n" << sshd.Log();
    }
    ends.Drop();
    sshd.Stop();
}

TEST_F(TransportTest, ARekeyIsRefusedAndGlobalRequestsAreAnsweredOnlyWhenAsked) {
    CMemoryConnection c;
    ASSERT_TRUE(c.m_Pair.Pump());
    uint32_t seq = c.m_pClient->GetReceiveSequence();
    // The same GLOBAL_REQUEST is sent with want_reply 0 and then 1.
    for (uint8_t want : {uint8_t(0), uint8_t(1)}) {
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_GLOBAL_REQUEST);
        w.AddString("tcpip-forward");
        w.AddByte(want);
        ASSERT_TRUE(c.m_pClient->SendPacket(payload));
        c.m_Pair.Pump();
        // For example, from 5: want 0 leaves 5, want 1 makes 6.
        seq += want;  // a REQUEST_FAILURE came back only when a reply was wanted
        EXPECT_EQ(c.m_pClient->GetReceiveSequence(), seq) << int(want);
    }
    // None of these messages is answered: the client's receive count stays put and the server
    // stays open, even for unsolicited REQUEST_SUCCESS and REQUEST_FAILURE.
    for (uint8_t quiet : {uint8_t(SSH2_MSG_IGNORE), uint8_t(SSH2_MSG_DEBUG),
                          uint8_t(SSH2_MSG_REQUEST_SUCCESS), uint8_t(SSH2_MSG_REQUEST_FAILURE)}) {
        ASSERT_TRUE(c.m_pClient->SendPacket(CppsshBuffer(1, quiet)));
        c.m_Pair.Pump();
        EXPECT_EQ(c.m_pClient->GetReceiveSequence(), seq) << int(quiet);
        EXPECT_FALSE(c.m_pServer->IsClosed());
    }
    // A second key exchange is refused with DISCONNECT; both ends are told once.
    ASSERT_TRUE(c.m_pClient->SendPacket(c.m_pClient->GetOwnKexInit()));
    c.m_Pair.Pump();
    EXPECT_TRUE(c.m_pServer->IsClosed());
    EXPECT_TRUE(c.m_pClient->IsClosed());
    EXPECT_EQ(c.m_pClient->GetReceiveSequence(), seq + 1);  // the DISCONNECT
    EXPECT_EQ(c.m_ServerSink.m_Reasons, std::vector<std::string>{"peer disconnect"});
    EXPECT_EQ(c.m_ClientSink.m_Reasons, std::vector<std::string>{"peer disconnect"});
}

TEST_F(TransportTest, KeepAliveTimeoutIsBoundedAndReportedOnce) {
    CMemoryConnection c;
    // The default is 10000; a request of 500 is raised to the floor of 2000, and 2000 itself is
    // kept.
    EXPECT_EQ(c.m_pClient->GetKeepAliveTimeout(), 10000u);
    c.m_pClient->SetKeepAliveTimeout(500);
    EXPECT_EQ(c.m_pClient->GetKeepAliveTimeout(), 2000u);
    c.m_pClient->SetKeepAliveTimeout(2000);
    EXPECT_EQ(c.m_pClient->GetKeepAliveTimeout(), 2000u);

    // A peer that sends its version line and then nothing: the keepalive,
    // started from this thread, runs on the network thread and ends the
    // connection once.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    CTcpEnds ends;
    CAWAutoPtr<IAWConnector> connector;
    ASSERT_EQ(CAWConnectionManager::Instance()->CreateConnector(CAWConnectionManager::CTYPE_TCP,
                                                                connector),
              AW_OK);
    ASSERT_EQ(connector->AsyncConnect(&ends, CAWInetAddr("127.0.0.1", ntohs(a.sin_port))), AW_OK);
    // Blocks until the connector's connection arrives.
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // After this line the peer stays silent, so the key exchange never goes on.
    std::string version = "SSH-2.0-silent\r\n";
    ASSERT_EQ(::send(peer, version.data(), version.size(), 0), ssize_t(version.size()));
    // Waits until the connector indication has built the client transport.
    ASSERT_TRUE(sshtest::WaitFor([&] {
        bool attached = false;
        ends.OnNetwork([&] { attached = ends.m_pClient.Get() != nullptr; });
        return attached;
    }));
    CAWAutoPtr<CAWSSH2ClientTransport> client;
    ends.OnNetwork([&] { client = ends.m_pClient; });
    EXPECT_EQ(client->SetKeepAliveTimeout(2000), AW_OK);
    EXPECT_EQ(client->StartKeepAlive(1, true), AW_OK);
    auto reasons = [&] {
        std::vector<std::string> r;
        ends.OnNetwork([&] { r = ends.m_ClientSink.m_Reasons; });
        return r;
    };
    // Waits up to 15000 for the first reason; the sleep then leaves time in which a second report
    // would appear.
    EXPECT_TRUE(sshtest::WaitFor([&] { return !reasons().empty(); }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(reasons(), std::vector<std::string>{"timeout"});
    // The peer sees the end of the connection.
    timeval tv{10, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof(buf), 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(peer);
    ::close(listener);
    // The test's own reference is dropped on the network thread before Drop.
    ends.OnNetwork([&] { client = nullptr; });
    ends.Drop();
}

TEST_F(TransportTest, AServerClosesAConnectionThatDoesNotAuthenticateInTime) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    // Builds only server transports, each with a login grace time of 1, and ignores connector
    // indications.
    struct CGraceEnds : CTcpEnds {
        void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                 IAWAcceptorConnectorId* aId) override {
            if (aReason == AW_OK && aTrpt && !(aId && aId->IsConnector())) {
                CAWAutoPtr<IAWTransport> t(aTrpt);
                m_pServer = new CAWSSH2ServerTransport(2, nullptr, this);
                m_pServer->SetSink(&m_ServerSink);
                m_pServer->SetLoginGraceTime(1);
                m_pServer->SetTransportHandle(t);
            }
        }
    } ends;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(acceptor->StartListen(&ends, CAWInetAddr("127.0.0.1", port)), AW_OK);
    int fd = sshtest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // Only a version line is sent, so authentication never starts and the grace time runs out.
    std::string version = "SSH-2.0-slow\r\n";
    ASSERT_EQ(::send(fd, version.data(), version.size(), 0), ssize_t(version.size()));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string got;
    char buf[4096];
    ssize_t n;
    auto start = std::chrono::steady_clock::now();
    // Everything the server sends is kept until it closes, with the same 10-second timeout as
    // above.
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0);
    // The close must come well within 8 seconds of the start, for a grace time of 1.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    // The server's version line comes first; the grace message follows somewhere in the rest of
    // the bytes.
    EXPECT_EQ(got.rfind("SSH-2.0-NimbOS_1.0.4\r\n", 0), 0u);
    EXPECT_NE(got.find("login grace time exceeded"), std::string::npos);
    ::close(fd);
    // The server transport is handed back once, and its sink receives a single reason.
    EXPECT_TRUE(sshtest::WaitFor([&] { return ends.m_nRemoved.load() == 1; }));
    std::vector<std::string> reasons;
    ends.OnNetwork([&] { reasons = ends.m_ServerSink.m_Reasons; });
    EXPECT_EQ(reasons, std::vector<std::string>{"peer disconnect"});
    ends.Drop();
    acceptor->StopListen(AW_OK);
}

TEST_F(TransportTest, TheOpenSshClientCompletesKeyExchangeWithOurServer) {
    if (::access("/usr/bin/ssh", X_OK) != 0) {
        GTEST_SKIP() << "OpenSSH client not installed";
    }
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    // Without user authentication yet, the grace time ends the attempt.
    struct CServerEnds : CTcpEnds {
        // Every accepted connection gets a server with a grace time of 3 and no sink.
        void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                 IAWAcceptorConnectorId*) override {
            if (aReason == AW_OK && aTrpt) {
                CAWAutoPtr<IAWTransport> t(aTrpt);
                m_pServer = new CAWSSH2ServerTransport(2, nullptr, this);
                m_pServer->SetLoginGraceTime(3);
                m_pServer->SetTransportHandle(t);
            }
        }
    } ends;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(acceptor->StartListen(&ends, CAWInetAddr("127.0.0.1", port)), AW_OK);
    // The -vvv log goes next to the host key file, and is read back to check the negotiation.
    std::string log = s_pKey->Path() + ".ssh.log";
    // -F /dev/null skips any user config, the two host-key options accept an unknown key,
    // BatchMode forbids prompts, and the run is cut off after 60000.
    int rc = sshtest::RunProgram(
        {"/usr/bin/ssh", "-vvv", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
         "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p",
         std::to_string(port), "vorn@127.0.0.1", "true"},
        log, 60000);
    std::string text = sshtest::ReadFile(log);
    EXPECT_NE(rc, 0);  // no login: authentication is not served here
    EXPECT_NE(text.find("kex: algorithm: diffie-hellman-group-exchange-sha256"), std::string::npos)
        << text;
    EXPECT_NE(text.find("SSH2_MSG_SERVICE_ACCEPT received"), std::string::npos) << text;
    ends.Drop();
    acceptor->StopListen(AW_OK);
}

// Holds every accepted server in m_Servers, not just the last.
TEST_F(TransportTest, TheServerRefusesConnectionsBeyondItsCapUntilOneEnds) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    struct CCapEnds : CTcpEnds {
        void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                 IAWAcceptorConnectorId*) override {
            if (aReason == AW_OK && aTrpt) {
                CAWAutoPtr<IAWTransport> t(aTrpt);
                CAWAutoPtr<CAWSSH2ServerTransport> server(
                    new CAWSSH2ServerTransport(2, nullptr, this));
                // Only transports whose handle is taken with AW_OK are kept; the refused third
                // connection is not, as held() staying at 2 checks.
                if (server->SetTransportHandle(t) == AW_OK) {
                    m_Servers.push_back(server);
                }
            }
        }
        std::vector<CAWAutoPtr<CAWSSH2ServerTransport>> m_Servers;
    } ends;
    // The count and cap are shared by all server transports, so the cap is set two above whatever
    // is already open and restored at the end.
    uint32_t oldCap = CAWSSH2ServerTransport::GetMaxUnauthenticated();
    uint32_t base = CAWSSH2ServerTransport::GetUnauthenticatedCount();
    CAWSSH2ServerTransport::SetMaxUnauthenticated(base + 2);
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(acceptor->StartListen(&ends, CAWInetAddr("127.0.0.1", port)), AW_OK);
    // Reads until the peer closes, with a 10-second timeout; "(no end)" marks a read that failed
    // or timed out instead of a close.
    auto readAll = [](int aFd) {
        timeval tv{10, 0};
        ::setsockopt(aFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(aFd, buf, sizeof(buf), 0)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return n == 0 ? got : std::string("(no end)");
    };
    // The vector lives on the network thread, so its size is read there.
    auto held = [&] {
        size_t n = 0;
        ends.OnNetwork([&] { n = ends.m_Servers.size(); });
        return n;
    };
    int first = sshtest::ConnectLoopback(port);
    int second = sshtest::ConnectLoopback(port);
    ASSERT_TRUE(sshtest::WaitFor([&] { return held() == 2; }));
    EXPECT_EQ(CAWSSH2ServerTransport::GetUnauthenticatedCount(), base + 2);
    // The third connection is over the cap: it receives a version line and the refusal text, then
    // the close.
    int third = sshtest::ConnectLoopback(port);
    std::string refused = readAll(third);
    EXPECT_EQ(refused.rfind("SSH-2.0-NimbOS_1.0.4\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("too many connections"), std::string::npos);
    EXPECT_EQ(held(), 2u);
    ::close(third);
    // One ends: its place is free again.
    ::close(first);
    EXPECT_TRUE(
        sshtest::WaitFor([&] { return CAWSSH2ServerTransport::GetUnauthenticatedCount() == 1u; }));
    int fourth = sshtest::ConnectLoopback(port);
    // The fourth connection is accepted; the vector still holds the closed first one, so three are
    // held.
    EXPECT_TRUE(sshtest::WaitFor([&] { return held() == 3; }));
    ::close(second);
    ::close(fourth);
    // Disconnecting every server on the network thread brings the count back to base before the
    // cap is restored.
    ends.OnNetwork([&] {
        for (auto& s : ends.m_Servers) {
            s->Disconnect(AW_OK);
        }
        ends.m_Servers.clear();
    });
    EXPECT_EQ(CAWSSH2ServerTransport::GetUnauthenticatedCount(), base);
    CAWSSH2ServerTransport::SetMaxUnauthenticated(oldCap);
    acceptor->StopListen(AW_OK);
}

TEST_F(TransportTest, ChannelMessagesBeforeAuthenticationEndTheConnection) {
    // Each command is sent alone, as a one-byte packet, after the handshake and before any
    // authentication.
    for (uint8_t command :
         {uint8_t(SSH2_MSG_CHANNEL_OPEN), uint8_t(96), uint8_t(SSH2_MSG_KEXDH_INIT)}) {
        CMemoryConnection c;
        ASSERT_TRUE(c.m_Pair.Pump());
        ASSERT_TRUE(c.m_pServer->IsProtected());
        ASSERT_TRUE(c.m_pClient->SendPacket(CppsshBuffer(1, command)));
        c.m_Pair.Pump();
        EXPECT_TRUE(c.m_pServer->IsClosed()) << int(command);
        // The client read the server's DISCONNECT before the end.
        EXPECT_EQ(c.m_pClient->GetReceiveSequence(), 6u) << int(command);
        EXPECT_EQ(c.m_ServerSink.m_Reasons, std::vector<std::string>{"peer disconnect"});
    }
}

// An endpoint that lets its transport go when told, dropping what may be
// the last reference from inside the transport's own callback.
class CReleasingOwner : public ISSH2TransportOwner {
public:
    // Clearing m_pHeld here may drop the last reference while the transport is still inside its
    // own callback.
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override {
        ++m_nRemoved;
        m_pHeld = nullptr;
    }
    CAWAutoPtr<CAWSSH2ServerTransport> m_pHeld;
    int m_nRemoved = 0;
};

TEST_F(TransportTest, ATransportOutlivesItsLastReleaseInsideItsOwnCallback) {
    CMemoryPair pair;
    COwner clientOwner;
    CReleasingOwner serverOwner;
    CAWAutoPtr<CAWSSH2ClientTransport> client(
        new CAWSSH2ClientTransport(1, nullptr, 0, &clientOwner));
    // serverOwner holds the only reference to the server transport.
    serverOwner.m_pHeld = new CAWSSH2ServerTransport(2, nullptr, &serverOwner);
    CAWAutoPtr<IAWTransport> a(pair.m_pA.Get());
    CAWAutoPtr<IAWTransport> b(pair.m_pB.Get());
    serverOwner.m_pHeld->SetTransportHandle(b);
    client->SetTransportHandle(a);
    ASSERT_TRUE(pair.Pump());
    ASSERT_TRUE(client->IsProtected());
    // A bad MAC ends the server inside its receive pass; its endpoint drops
    // the only reference there.
    ASSERT_TRUE(client->SendPacket(CppsshBuffer(1, SSH2_MSG_IGNORE)));
    std::string& wire = pair.m_pA->m_Outbox;
    // Flipping the lowest bit of the last outbox byte damages the MAC.
    wire[wire.size() - 1] = static_cast<char>(wire[wire.size() - 1] ^ 1);
    pair.Pump();
    // The owner was told once and released its reference, yet the pair end was still closed once
    // and the client saw the end.
    EXPECT_EQ(serverOwner.m_nRemoved, 1);
    EXPECT_EQ(serverOwner.m_pHeld.Get(), nullptr);
    EXPECT_EQ(pair.m_pB->m_nDisconnects, 1);
    EXPECT_TRUE(client->IsClosed());
}

TEST_F(TransportTest, PaddingIsRandomAndFillsWholeBlocks) {
    // No Pump runs, so WrapPacket works on a connection that has not exchanged keys.
    CMemoryConnection c;
    CppsshBuffer payload(7, 0x55);
    CppsshBuffer one, two;
    c.m_pClient->WrapPacket(payload, one);
    c.m_pClient->WrapPacket(payload, two);
    // Length 4, padding-length byte 1, payload 7, padding 4: 16 bytes.
    ASSERT_EQ(one.size(), 16u);  // 4 + 1 + 7 + 4
    // Byte 4 holds the padding length.
    EXPECT_EQ(one[4], 4);
    // The first 12 bytes (length, padding length, payload) match between the two wraps; only the
    // padding may differ.
    EXPECT_EQ(std::vector<uint8_t>(one.begin(), one.begin() + 12),
              std::vector<uint8_t>(two.begin(), two.begin() + 12));
    // 4 random bytes twice alike would be a 1 in 2^32 event; try a few.
    bool differ = false;
    for (int i = 0; i < 4 && !differ; ++i) {
        c.m_pClient->WrapPacket(payload, two);
        differ = !std::equal(one.begin() + 12, one.end(), two.begin() + 12);
    }
    EXPECT_TRUE(differ);
    CppsshBuffer empty, big;
    c.m_pClient->WrapPacket(CppsshBuffer(), empty);
    // An empty payload gives 4 + 1 = 5; 3 bytes of padding would reach 8 but fall below 4, so 11
    // are used, making 16.
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_EQ(empty[4], 11);
    c.m_pClient->WrapPacket(CppsshBuffer(8, 1), big);
    // An 8-byte payload gives 13; 3 bytes of padding would reach 16 but fall below 4, so 11 are
    // used, making 24.
    EXPECT_EQ(big.size(), 24u);
    EXPECT_EQ(big[4], 11);
}

}  // namespace
