// User authentication and channels between our client and our server over
// an in-memory pair: passwords handed to the server's application, public
// keys checked against the configured authorized-keys file, the request
// limit, flow control with WINDOW_ADJUST, one CHANNEL_CLOSE per channel and
// channels the server may not open toward a client.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2HostKeyMgr.h"
#include "SSH2ServerTransport.h"
#include "SshdFixture.h"

namespace {

// Counts how often a transport reports itself removed; the password test expects the server's
// owner to be told once, whichever way the password goes.
class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override { ++m_nRemoved; }
    int m_nRemoved = 0;
};

// The application of one side: keeps the transport it is handed, records
// passwords (the server decides by a fixed one) and channel events.
class CApp : public IAWChannelSSH2ServerSink,
             public IAWSSH2TransportSink,
             public IAWSSH2ChannelSink {
public:
    // Releases only the reference taken in OnConnectIndication; an application that kept nothing
    // holds nothing to release.
    ~CApp() override {
        if (m_pTransport) {
            m_pTransport->ReleaseReference();
        }
    }
    // Every result is recorded, but only the first transport is kept, and only when m_bKeep is
    // set. AddReference balances the destructor's ReleaseReference, and SetSink makes this object
    // the one that receives passwords and channel-open requests. When nothing is kept, no password
    // ever arrives and both sides end up closed, as
    // AnApplicationThatKeepsNoReferenceSeesTheConnectionClosed checks.
    void OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) override {
        m_Results.push_back(aResult);
        if (aTransport && m_bKeep && !m_pTransport) {
            aTransport->AddReference();
            m_pTransport = aTransport;
            aTransport->SetSink(this);
        }
    }
    void OnDisconnect(const CAWString& aReason) override {
        m_Disconnects.push_back(aReason.c_str());
    }
    // The user is always recorded. Only an exact match with m_Password ("right horse") calls
    // AuthSuccess; any other password calls AuthFailure and stores its result, which the password
    // test expects to be 1. Without a kept transport nothing is answered.
    void OnPasswordAuth(const CAWString& aUser, const CAWString& aPassword) override {
        m_Users.push_back(aUser.c_str());
        if (m_pTransport && aPassword == m_Password.c_str()) {
            m_pTransport->AuthSuccess();
        } else if (m_pTransport) {
            m_nFailureResult = m_pTransport->AuthFailure();
        }
    }
    // Relies on m_pTransport having been kept. With m_bTakeChannels off no channel sink is set,
    // and the server then refuses the open with code 1 and frees the id.
    void OnChannelOpenRequest(const CAWString& aType, uint32_t aId) override {
        m_OpenRequests.push_back(aType.c_str());
        if (m_bTakeChannels) {
            m_pTransport->SetChannelSink(aId, this);
            m_nChannel = aId;
        }
    }
    // On the client side this is how tests learn the channel id; the first open yields 1.
    void OnOpenConfirmation(uint32_t aId) override { m_nChannel = aId; }
    // The defaults -1 and "unset" let a test tell an empty failure text, which is what a refusal
    // carries here, from no failure at all.
    void OnOpenFailure(uint32_t aCode, const CAWString& aText) override {
        m_nOpenFailure = static_cast<int>(aCode);
        m_OpenFailureText = aText.c_str();
    }
    // Flattening turns a chained block into one string, and appending across calls accumulates the
    // whole stream, so order and completeness can be compared against one expected string.
    void OnData(CAWMessageBlock& aData) override {
        CAWString bytes = aData.FlattenChained();
        m_Data.append(bytes.c_str(), bytes.size());
    }
    void OnClose(const CAWString&) override { ++m_nCloses; }
    void OnRequestSuccess() override { ++m_nSuccesses; }
    void OnRequestFailure() override { ++m_nFailures; }
    void OnEOF() override { ++m_nEOFs; }
    void OnExecRequest(const CAWString& aCommand) override { m_Exec = aCommand.c_str(); }
    void OnShellRequest() override { ++m_nShells; }
    void OnSubsystemRequest(const CAWString& aName) override { m_Subsystem = aName.c_str(); }
    // Yields "term COLSxROWS modes N", with the pixel sizes ignored; RequestPty("vt100", 80, 24,
    // 0, 0, nullptr, 0) reaches the server as "vt100 80x24 modes 1".
    void OnPtyRequest(const CAWString& aTerm, uint32_t aCols, uint32_t aRows, uint32_t, uint32_t,
                      const char* aModes, size_t aModesLength) override {
        m_Pty = std::string(aTerm.c_str()) + " " + std::to_string(aCols) + "x" +
                std::to_string(aRows) + " modes " + std::to_string(aModesLength);
        (void)aModes;
    }

    // Cleared by tests that want the application to keep no transport.
    bool m_bKeep = true;
    // Cleared to make the server's application leave open requests without a sink.
    bool m_bTakeChannels = true;
    std::string m_Password = "right horse";
    IAWSSH2Transport* m_pTransport = nullptr;
    std::vector<long> m_Results;
    std::vector<std::string> m_Disconnects;
    std::vector<std::string> m_Users;
    std::vector<std::string> m_OpenRequests;
    // -1 until AuthFailure has been called.
    AwResult m_nFailureResult = -1;
    uint32_t m_nChannel = 0;
    int m_nOpenFailure = -1;
    std::string m_OpenFailureText = "unset";
    std::string m_Data;
    int m_nCloses = 0;
    int m_nSuccesses = 0;
    int m_nFailures = 0;
    int m_nEOFs = 0;
    int m_nShells = 0;
    std::string m_Exec;
    std::string m_Subsystem;
    std::string m_Pty;
};

// A client that records the server's user-authentication answers instead of
// acting on them, so that a test can send requests of its own.
class CRawClient : public CAWSSH2ClientTransport {
public:
    // Built with id 1 and no application sink; its answers go only to m_Answers.
    explicit CRawClient(ISSH2TransportOwner* aOwner)
        : CAWSSH2ClientTransport(1, nullptr, 0, aOwner) {}
    // Raw payloads of the intercepted answers, in the order they arrived.
    std::vector<CppsshBuffer> m_Answers;

protected:
    // Only after the key exchange is done, and only for SERVICE_ACCEPT and the three
    // user-authentication answers, the payload is recorded and true is returned, so the base
    // client never acts on them; everything else, key-exchange messages included, goes to the base
    // class. SERVICE_ACCEPT still sets m_bServiceAccepted so that IsServiceAccepted reports it.
    bool DispatchMessage(uint8_t aCommand, const CppsshBuffer& aPacket) override {
        if (GetKexState() == KEX_DONE &&
            (aCommand == SSH2_MSG_SERVICE_ACCEPT || aCommand == SSH2_MSG_USERAUTH_FAILURE ||
             aCommand == SSH2_MSG_USERAUTH_SUCCESS || aCommand == SSH2_MSG_USERAUTH_PK_OK)) {
            CppsshPacketReader reader(aPacket);
            CppsshBuffer payload;
            reader.GetPayload(payload);
            m_Answers.push_back(payload);
            if (aCommand == SSH2_MSG_SERVICE_ACCEPT) {
                m_bServiceAccepted = true;
            }
            return true;
        }
        return CAWSSH2ClientTransport::DispatchMessage(aCommand, aPacket);
    }
};

class UserAuthTest : public ::testing::Test {
public:
    // The keys are made once per suite. The host key is registered in the process-wide
    // CSSH2HostKeyMgr before any server is built; an empty path means generation failed.
    static void SetUpTestSuite() {
        s_pHostKey = new sshtest::CTempRsaKey;
        s_pUserKey = new sshtest::CTempRsaKey;
        ASSERT_FALSE(s_pHostKey->Path().empty());
        ASSERT_FALSE(s_pUserKey->Path().empty());
        CSSH2HostKeyMgr::Instance()->AddKeyFile(s_pHostKey->Path().c_str());
    }
    static void TearDownTestSuite() {
        delete s_pHostKey;
        delete s_pUserKey;
        s_pHostKey = s_pUserKey = nullptr;
    }
    // mkdtemp replaces the X's, so each test gets its own directory. The authorized-keys setting
    // is static on CAWSSH2TransportBase, so it is cleared here so that each test starts with
    // nothing configured.
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-auth-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_Dir = tmpl;
        CAWSSH2TransportBase::SetAuthorizedKeysFile("");
    }
    // Cleared again so a later test never sees this test's pattern; the error_code overload keeps
    // a failed removal from throwing.
    void TearDown() override {
        CAWSSH2TransportBase::SetAuthorizedKeysFile("");
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    // Authorizes the user key for aUser: <dir>/<user>.keys.
    void Authorize(const std::string& aUser) {
        // A comment line comes first, so the file is not just the key. In the pattern, %u stands
        // for the user name: bob's file authorizes "bob", while "erin" against carol's file and
        // "../bob" against bob's are both refused.
        std::ofstream(m_Dir + "/" + aUser + ".keys") << "# keys\n" << s_pUserKey->PublicKey();
        CAWSSH2TransportBase::SetAuthorizedKeysFile((m_Dir + "/%u.keys").c_str());
    }

    static sshtest::CTempRsaKey* s_pHostKey;
    static sshtest::CTempRsaKey* s_pUserKey;
    std::string m_Dir;
};
sshtest::CTempRsaKey* UserAuthTest::s_pHostKey = nullptr;
sshtest::CTempRsaKey* UserAuthTest::s_pUserKey = nullptr;

// Our client and server over an in-memory pair, each with an application.
struct CConnection {
    // aPaced: the client's transport reports its depth as netweave's does.
    CConnection(const std::string& aUser, const std::string& aPassword, const std::string& aKey,
                CAWSSH2ClientTransport* aClient = nullptr, bool aPaced = false) {
        // Set on the A end before the transports attach; A is the client's end, which later tests
        // throttle through m_nTakeLimit and Drain.
        m_Pair.m_pA->m_bReportDepth = aPaced;
        // A passed-in client, such as a CRawClient, comes with its own sink and owner; the default
        // one reports to m_ClientApp.
        m_pClient =
            aClient ? aClient : new CAWSSH2ClientTransport(1, &m_ClientApp, 0, &m_ClientOwner);
        m_pClient->SetCredentials(aUser.c_str(), aPassword.c_str(), aKey.c_str());
        m_pServer = new CAWSSH2ServerTransport(2, &m_ServerApp, &m_ServerOwner);
        // B goes to the server and A to the client.
        CAWAutoPtr<IAWTransport> a(m_Pair.m_pA.Get());
        CAWAutoPtr<IAWTransport> b(m_Pair.m_pB.Get());
        m_pServer->SetTransportHandle(b);
        m_pClient->SetTransportHandle(a);
    }
    // The Disconnects are pumped so both sides deliver them while everything still exists. Members
    // are then destroyed in reverse order, so the transports are released before the pair, the
    // applications and the owners that they point at.
    ~CConnection() {
        m_pClient->Disconnect(AW_OK);
        m_pServer->Disconnect(AW_OK);
        m_Pair.Pump();
    }
    COwner m_ClientOwner;
    COwner m_ServerOwner;
    CApp m_ClientApp;
    CApp m_ServerApp;
    CMemoryPair m_Pair;
    CAWAutoPtr<CAWSSH2ClientTransport> m_pClient;
    CAWAutoPtr<CAWSSH2ServerTransport> m_pServer;
};

// Writes only the common header: type byte, user, service and method. The forged-signature test
// appends its publickey fields with a second writer on the returned buffer.
CppsshBuffer Request(const std::string& aUser, const std::string& aService,
                     const std::string& aMethod) {
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_USERAUTH_REQUEST);
    w.AddString(aUser);
    w.AddString(aService);
    w.AddString(aMethod);
    return payload;
}

// The name-list and partial flag of a USERAUTH_FAILURE payload.
std::string FailureText(const CppsshBuffer& aPayload) {
    // Any other payload yields a sentinel, so the comparison fails with a readable value.
    if (aPayload.empty() || aPayload[0] != SSH2_MSG_USERAUTH_FAILURE) {
        return "not a failure";
    }
    CppsshPacketReader r(aPayload);
    r.GetByte();
    std::string methods;
    r.GetString(methods);
    // The byte after the name-list is the partial-success flag: "password,publickey" with 0 stays
    // as it is, and with 1 becomes "password,publickey partial".
    return methods + (r.GetByte() ? " partial" : "");
}

TEST_F(UserAuthTest, PasswordsGoToTheServerApplicationWhichDecides) {
    // Each pass gets a fresh connection, and SCOPED_TRACE labels any failure with the case.
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        CConnection c("alice", right ? "right horse" : "wrong horse", "");
        ASSERT_TRUE(c.m_Pair.Pump());
        // The server's application got the connection once, then the password.
        EXPECT_EQ(c.m_ServerApp.m_Results, std::vector<long>{AW_OK});
        EXPECT_EQ(c.m_ServerApp.m_Users, std::vector<std::string>{"alice"});
        EXPECT_EQ(c.m_ServerOwner.m_nRemoved, 1);
        if (right) {
            EXPECT_TRUE(c.m_pServer->IsAuthenticated());
            EXPECT_EQ(c.m_ClientApp.m_Results, std::vector<long>{AW_OK});
            EXPECT_EQ(c.m_ClientApp.m_pTransport,
                      static_cast<IAWSSH2Transport*>(c.m_pClient.Get()));
            EXPECT_FALSE(c.m_pClient->IsClosed());
        } else {
            // The server's application passes on what AuthFailure returned.
            EXPECT_EQ(c.m_ServerApp.m_nFailureResult, 1);
            EXPECT_FALSE(c.m_pServer->IsAuthenticated());
            EXPECT_EQ(c.m_ClientApp.m_Results, std::vector<long>{AW_ERROR_FAILURE});
            // After the failure the client closes its side and reports AW_ERROR_FAILURE.
            EXPECT_TRUE(c.m_pClient->IsClosed());
        }
    }
}

TEST_F(UserAuthTest, AnApplicationThatKeepsNoReferenceSeesTheConnectionClosed) {
    CConnection c("alice", "right horse", "");
    // Set after construction but before the first Pump, so it applies to the one connect
    // indication.
    c.m_ServerApp.m_bKeep = false;
    ASSERT_TRUE(c.m_Pair.Pump());
    EXPECT_EQ(c.m_ServerApp.m_Results, std::vector<long>{AW_OK});
    EXPECT_TRUE(c.m_ServerApp.m_Users.empty());
    EXPECT_TRUE(c.m_pServer->IsClosed());
    EXPECT_TRUE(c.m_pClient->IsClosed());
}

TEST_F(UserAuthTest, PublicKeysOnlyFromTheUsersAuthorizedKeysFile) {
    struct Case {
        const char* label;
        bool configured;
        const char* authorizedUser;
        const char* user;
        bool success;
    } cases[] = {
        {"authorized", true, "bob", "bob", true},
        {"nothing configured", false, "bob", "bob", false},
        {"another user's key", true, "carol", "erin", false},
        {"a user name that is a path", true, "bob", "../bob", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Cleared on every pass so that a pattern set in an earlier case cannot authorize this
        // one.
        CAWSSH2TransportBase::SetAuthorizedKeysFile("");
        if (k.configured) {
            Authorize(k.authorizedUser);
        }
        CConnection c(k.user, "", s_pUserKey->Path());
        ASSERT_TRUE(c.m_Pair.Pump());
        // A key that loads sends the two publickey requests and no password.
        EXPECT_EQ(c.m_pServer->GetUserAuthRequests(), 2u);
        EXPECT_TRUE(c.m_ServerApp.m_Users.empty());
        EXPECT_EQ(c.m_pServer->IsAuthenticated(), k.success);
        // On failure the server's application is never told of the connection.
        EXPECT_EQ(c.m_ServerApp.m_Results,
                  k.success ? std::vector<long>{AW_OK} : std::vector<long>{});
        EXPECT_EQ(c.m_ClientApp.m_Results, std::vector<long>{k.success ? AW_OK : AW_ERROR_FAILURE});
    }
}

TEST_F(UserAuthTest, AKeyFileThatDoesNotLoadFallsBackToThePassword) {
    std::string bad = m_Dir + "/not-a-key";
    // The file exists but holds no key, so loading fails and the password is used instead: one
    // request, not two.
    std::ofstream(bad) << "garbage\n";
    CConnection c("alice", "right horse", bad);
    ASSERT_TRUE(c.m_Pair.Pump());
    EXPECT_EQ(c.m_pServer->GetUserAuthRequests(), 1u);
    EXPECT_EQ(c.m_ServerApp.m_Users, std::vector<std::string>{"alice"});
    EXPECT_EQ(c.m_ClientApp.m_Results, std::vector<long>{AW_OK});
}

TEST_F(UserAuthTest, TheServerAnswersNoneAndUnknownMethodsServesTenRequestsAndEndsAtEleven) {
    COwner owner;
    CRawClient* raw = new CRawClient(&owner);
    CConnection c("", "", "", raw);
    c.m_ServerApp.m_bKeep = true;
    ASSERT_TRUE(c.m_Pair.Pump());
    ASSERT_TRUE(raw->IsServiceAccepted());
    // Drops the SERVICE_ACCEPT answer so that only the answers to the ten requests below are
    // counted.
    raw->m_Answers.clear();
    // Ten requests: "none" and two methods the server does not serve. Each is answered with the
    // list "password,publickey".
    const char* methods[] = {
        "none", "keyboard-interactive", "hostbased", "none", "none", "none", "none", "none", "none",
        "none"};
    for (const char* m : methods) {
        ASSERT_TRUE(raw->SendPacket(Request("dave", "ssh-connection", m)));
        // Pumping after each send makes every request answered before the next goes out.
        ASSERT_TRUE(c.m_Pair.Pump());
    }
    EXPECT_EQ(c.m_pServer->GetUserAuthRequests(), 10u);
    EXPECT_FALSE(c.m_pServer->IsClosed());
    ASSERT_EQ(raw->m_Answers.size(), 10u);
    for (const CppsshBuffer& a : raw->m_Answers) {
        EXPECT_EQ(FailureText(a), "password,publickey");
    }
    // The eleventh request closes the server without a failure answer, so the count stays at 10.
    ASSERT_TRUE(raw->SendPacket(Request("dave", "ssh-connection", "none")));
    c.m_Pair.Pump();
    EXPECT_TRUE(c.m_pServer->IsClosed());
    EXPECT_EQ(raw->m_Answers.size(), 10u);
}

TEST_F(UserAuthTest, AWrongServiceFailsAndDisconnects) {
    COwner owner;
    CRawClient* raw = new CRawClient(&owner);
    CConnection c("", "", "", raw);
    ASSERT_TRUE(c.m_Pair.Pump());
    raw->m_Answers.clear();
    // "ssh-userauth" is not the requested service; the single answer lists "hostbased", and the
    // server closes.
    ASSERT_TRUE(raw->SendPacket(Request("dave", "ssh-userauth", "hostbased")));
    c.m_Pair.Pump();
    ASSERT_EQ(raw->m_Answers.size(), 1u);
    EXPECT_EQ(FailureText(raw->m_Answers[0]), "hostbased");
    EXPECT_TRUE(c.m_pServer->IsClosed());
}

TEST_F(UserAuthTest, AForgedSignatureFailsAndDisconnects) {
    Authorize("bob");
    COwner owner;
    CRawClient* raw = new CRawClient(&owner);
    CConnection c("", "", "", raw);
    ASSERT_TRUE(c.m_Pair.Pump());
    raw->m_Answers.clear();
    CSSH2SigningKey key;
    // Loaded with the client's negotiated host-key method; the algorithm name then comes from the
    // key's type.
    ASSERT_TRUE(key.LoadKeyFile(s_pUserKey->Path().c_str(), raw->GetCrypto().GetHostKeyMethod()));
    std::string algorithm = SSH2HostKeyName(key.GetType());
    // Without a signature: PK_OK.  With one over other data: failure.
    CppsshBuffer probe = Request("bob", "ssh-connection", "publickey");
    CppsshPacketWriter p(probe);
    // Flag 0 means no signature follows: a probe, answered with PK_OK because bob's key is
    // authorized.
    p.AddByte(0);
    p.AddString(algorithm);
    p.AddVectorField(key.GetPublicKeyBlob());
    ASSERT_TRUE(raw->SendPacket(probe));
    c.m_Pair.Pump();
    ASSERT_EQ(raw->m_Answers.size(), 1u);
    EXPECT_EQ(raw->m_Answers[0][0], SSH2_MSG_USERAUTH_PK_OK);
    CppsshBuffer forged = Request("bob", "ssh-connection", "publickey");
    CppsshPacketWriter f(forged);
    // Flag 1 means a signature follows the key blob.
    f.AddByte(1);
    f.AddString(algorithm);
    f.AddVectorField(key.GetPublicKeyBlob());
    // 32 bytes of value 7, signed in place of the request's own data, so the signature cannot
    // match what the server checks.
    CppsshBuffer other(32, 7);
    f.AddVectorField(key.SignMessage(other, forged));
    ASSERT_TRUE(raw->SendPacket(forged));
    c.m_Pair.Pump();
    ASSERT_EQ(raw->m_Answers.size(), 2u);
    EXPECT_EQ(FailureText(raw->m_Answers[1]), "publickey");
    EXPECT_TRUE(c.m_pServer->IsClosed());
    EXPECT_FALSE(c.m_pServer->IsAuthenticated());
}

// An authenticated pair with a session channel opened by the client.
struct CSession : CConnection {
    // Pumps until authenticated, then opens one session channel. If no transport was kept, client
    // stays null and the tests' ASSERT_NE stops them.
    explicit CSession(bool aPaced = false)
        : CConnection("alice", "right horse", "", nullptr, aPaced) {
        m_Pair.Pump();
        client = m_ClientApp.m_pTransport;
        server = m_ServerApp.m_pTransport;
        if (client) {
            client->OpenChannel("session", &m_ClientApp);
            m_Pair.Pump();
        }
    }
    IAWSSH2Transport* client = nullptr;
    IAWSSH2Transport* server = nullptr;
};

TEST_F(UserAuthTest, ChannelsOpenCarryRequestsAndData) {
    CSession s;
    ASSERT_NE(s.client, nullptr);
    ASSERT_NE(s.server, nullptr);
    EXPECT_EQ(s.m_ServerApp.m_OpenRequests, std::vector<std::string>{"session"});
    uint32_t cid = s.m_ClientApp.m_nChannel;
    uint32_t sid = s.m_ServerApp.m_nChannel;
    EXPECT_EQ(cid, 1u);
    EXPECT_EQ(sid, 1u);
    EXPECT_EQ(s.client->RequestPty(cid, "vt100", 80, 24, 0, 0, nullptr, 0), AW_OK);
    EXPECT_EQ(s.client->RequestExec(cid, "cat"), AW_OK);
    EXPECT_EQ(s.client->RequestSubsystem(cid, "netconf"), AW_OK);
    EXPECT_EQ(s.client->ChannelRequest(cid, "env", "", true), AW_OK);
    EXPECT_EQ(s.client->ChannelRequest(cid, "env", "", false), AW_OK);
    // Id 77 was never opened, so the call fails at once.
    EXPECT_EQ(s.client->WindowChange(77, 1, 1), AW_ERROR_FAILURE);
    EXPECT_EQ(s.client->SendEOF(77), AW_ERROR_FAILURE);
    s.m_Pair.Pump();
    EXPECT_EQ(s.m_ServerApp.m_Pty, "vt100 80x24 modes 1");
    EXPECT_EQ(s.m_ServerApp.m_Exec, "cat");
    EXPECT_EQ(s.m_ServerApp.m_Subsystem, "netconf");
    EXPECT_EQ(s.m_ClientApp.m_nSuccesses, 2);
    EXPECT_EQ(s.m_ClientApp.m_nFailures, 1);

    // A chain of 100 blocks arrives whole, in order.
    std::string expected;
    // Each block writes "<i>", giving "<0><1>...<99>". Append links each block to the previous
    // one, so sending blocks[0] sends the whole chain; unique_ptr keeps every block alive until
    // after the Pump.
    std::vector<std::unique_ptr<CAWMessageBlock>> blocks;
    for (int i = 0; i < 100; ++i) {
        std::string part = "<" + std::to_string(i) + ">";
        expected += part;
        blocks.emplace_back(new CAWMessageBlock(part.size(), nullptr, 0, 0));
        blocks.back()->Write(part.data(), part.size());
        if (i > 0) {
            blocks[i - 1]->Append(blocks[i].get());
        }
    }
    EXPECT_EQ(s.client->SendData(cid, *blocks[0]), AW_OK);
    s.m_Pair.Pump();
    EXPECT_EQ(s.m_ServerApp.m_Data, expected);
}

TEST_F(UserAuthTest, BigTransfersWaitForThePeersWindowBothWays) {
    CSession s;
    ASSERT_NE(s.client, nullptr);
    uint32_t cid = s.m_ClientApp.m_nChannel;
    uint32_t sid = s.m_ServerApp.m_nChannel;
    CAWSSHSubChannel* clientChannel = s.m_pClient->FindChannel(cid);
    ASSERT_NE(clientChannel, nullptr);
    // Both sides start with the same window, kLocalWindow.
    EXPECT_EQ(clientChannel->GetRemoteWindow(), CAWSSHSubChannel::kLocalWindow);
    // 6 MB, well past the 2457600-byte window, one way and the other.
    std::string big(6 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // Letters stepping by 7 make any reordering or loss visible.
        big[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    CAWMessageBlock block(big.size(), big.data(), 0, big.size());
    ASSERT_EQ(s.client->SendData(cid, block), AW_OK);
    // Nothing beyond the window went out before the peer gave more room.
    EXPECT_EQ(clientChannel->GetQueuedBytes(), big.size() - CAWSSHSubChannel::kLocalWindow);
    ASSERT_TRUE(s.m_Pair.Pump(SIZE_MAX, 100000));
    EXPECT_EQ(clientChannel->GetQueuedBytes(), 0u);
    EXPECT_EQ(s.m_ServerApp.m_Data.size(), big.size());
    // EXPECT_TRUE on == avoids printing 6 MB of data when the check fails.
    EXPECT_TRUE(s.m_ServerApp.m_Data == big);
    CAWMessageBlock back(big.size(), big.data(), 0, big.size());
    ASSERT_EQ(s.server->SendData(sid, back), AW_OK);
    ASSERT_EQ(s.server->SendEOF(sid), AW_OK);
    // EOF and close are issued after the data, and the client must see them only after all the
    // bytes.
    ASSERT_EQ(s.server->CloseChannel(sid), AW_OK);
    ASSERT_TRUE(s.m_Pair.Pump(SIZE_MAX, 100000));
    EXPECT_TRUE(s.m_ClientApp.m_Data == big);
    // EOF and close came after all the data.
    EXPECT_EQ(s.m_ClientApp.m_nEOFs, 1);
    EXPECT_EQ(s.m_ClientApp.m_nCloses, 1);
    // Once the close has been exchanged, the server no longer knows the channel.
    EXPECT_EQ(s.m_pServer->FindChannel(sid), nullptr);
}

TEST_F(UserAuthTest, OneCloseGoesOutPerChannel) {
    CSession s;
    ASSERT_NE(s.client, nullptr);
    uint32_t cid = s.m_ClientApp.m_nChannel;
    uint32_t sid = s.m_ServerApp.m_nChannel;
    EXPECT_EQ(s.server->CloseChannel(sid), AW_OK);
    s.m_Pair.Pump();
    EXPECT_EQ(s.m_ClientApp.m_nCloses, 1);
    // The server's close also reaches the client's application as one OnDisconnect with an empty
    // reason.
    EXPECT_EQ(s.m_ClientApp.m_Disconnects, std::vector<std::string>{""});
    // The client answered once; its own CloseChannel sends nothing more.
    uint32_t seq = s.m_pClient->GetSendSequence();
    EXPECT_EQ(s.client->CloseChannel(cid), AW_OK);
    // An unchanged send sequence shows that no second CHANNEL_CLOSE was sent.
    EXPECT_EQ(s.m_pClient->GetSendSequence(), seq);
    EXPECT_EQ(s.m_pClient->FindChannel(cid), nullptr);
    // The freed id waits behind the ids never handed out.
    s.client->OpenChannel("session", &s.m_ClientApp);
    s.m_Pair.Pump();
    // The next open gets 2, not the freed 1.
    EXPECT_EQ(s.m_ClientApp.m_nChannel, cid + 1);
}

TEST_F(UserAuthTest, ChannelsTheServerOpensTowardTheClientAreRefused) {
    CSession s;
    ASSERT_NE(s.server, nullptr);
    CApp serverChannel;
    EXPECT_EQ(s.server->OpenChannel("session", &serverChannel), AW_OK);
    s.m_Pair.Pump();
    // Refused with code 1 and empty text, without the client's application ever seeing a request.
    EXPECT_EQ(serverChannel.m_nOpenFailure, 1);
    EXPECT_EQ(serverChannel.m_OpenFailureText, "");
    EXPECT_TRUE(s.m_ClientApp.m_OpenRequests.empty());
    // Only the session channel exists on the client.
    EXPECT_EQ(s.m_pClient->GetChannelCount(), 1u);
}

TEST_F(UserAuthTest, AChannelTheServerApplicationDoesNotTakeIsRefusedAndItsIdFreed) {
    CConnection c("alice", "right horse", "");
    c.m_ServerApp.m_bTakeChannels = false;
    c.m_Pair.Pump();
    ASSERT_NE(c.m_ClientApp.m_pTransport, nullptr);
    c.m_ClientApp.m_pTransport->OpenChannel("direct-tcpip", &c.m_ClientApp);
    c.m_Pair.Pump();
    EXPECT_EQ(c.m_ServerApp.m_OpenRequests, std::vector<std::string>{"direct-tcpip"});
    EXPECT_EQ(c.m_ClientApp.m_nOpenFailure, 1);
    // The refused id is freed, so the server holds no channel.
    EXPECT_EQ(c.m_pServer->GetChannelCount(), 0u);
}

TEST_F(UserAuthTest, ChannelDataWaitsWhileTheTcpConnectionTakesNothing) {
    CSession s;
    ASSERT_NE(s.client, nullptr);
    uint32_t cid = s.m_ClientApp.m_nChannel;
    CAWSSHSubChannel* channel = s.m_pClient->FindChannel(cid);
    ASSERT_NE(channel, nullptr);
    // A is the client's end; with a limit of 0 the connection takes no bytes.
    s.m_Pair.m_pA->m_nTakeLimit = 0;
    // 2 MiB (2097152 bytes) is below the 2457600-byte window, so whatever waits here waits for the
    // connection, not for the peer.
    std::string data(2 * 1024 * 1024, 'q');
    CAWMessageBlock block(data.size(), data.data(), 0, data.size());
    ASSERT_EQ(s.client->SendData(cid, block), AW_OK);
    // About kMaxBacklog waits for the connection, the rest in the channel.
    EXPECT_GE(s.m_pClient->GetSendBuffered(), CAWSSHSubChannel::kMaxBacklog);
    EXPECT_LT(s.m_pClient->GetSendBuffered(), CAWSSHSubChannel::kMaxBacklog + 40000);
    EXPECT_GT(channel->GetQueuedBytes(), data.size() - CAWSSHSubChannel::kMaxBacklog - 40000);
    EXPECT_FALSE(s.m_pClient->IsClosed());
    // Lifts the stall so that the backlog and then the channel queue can drain.
    s.m_Pair.m_pA->Drain(SIZE_MAX);
    ASSERT_TRUE(s.m_Pair.Pump(SIZE_MAX, 100000));
    EXPECT_EQ(channel->GetQueuedBytes(), 0u);
    EXPECT_TRUE(s.m_ServerApp.m_Data == data);
}

// Blocks of every size, single and chained, sent while earlier ones still
// wait for the window: buffers of sent blocks are taken again for later ones
// and the stream arrives whole and in order; a channel with nothing queued
// keeps no buffer.
TEST_F(UserAuthTest, QueuedBlocksOfEverySizeArriveInOrderWhenBuffersAreTakenAgain) {
    CSession s;
    ASSERT_NE(s.client, nullptr);
    uint32_t cid = s.m_ClientApp.m_nChannel;
    CAWSSHSubChannel* channel = s.m_pClient->FindChannel(cid);
    ASSERT_NE(channel, nullptr);
    s.m_Pair.m_pA->m_nTakeLimit = 0;
    // The six sizes sum to 2088590, about 348098 per block on average, more than the 300000
    // drained per round, so the backlog grows while earlier blocks are still being sent.
    const size_t sizes[] = {700000, 13, 1 << 20, 250000, 1, 90000};
    std::string expected;
    size_t maxSpare = 0;
    for (int i = 0; i < 36; ++i) {
        size_t size = sizes[i % 6];
        std::string part(size, '\0');
        for (size_t k = 0; k < size; ++k) {
            part[k] = static_cast<char>('a' + (k * 7 + i * 3) % 26);
        }
        expected += part;
        // Every third block goes as a chain of three.
        std::vector<std::unique_ptr<CAWMessageBlock>> chain;
        // Only i = 0, 3, 6, ... are chained, so only the 700000 and 250000 sizes go as chains of
        // three: 233333, 233333 and 233334 bytes, or 83333, 83333 and 83334.
        size_t pieces = i % 3 == 0 ? 3 : 1;
        for (size_t p = 0, at = 0; p < pieces; ++p) {
            // The last piece takes the remainder, so the pieces always add up to size.
            size_t n = p + 1 < pieces ? size / pieces : size - at;
            chain.emplace_back(new CAWMessageBlock(n, part.data() + at, 0, n));
            if (p > 0) {
                chain[p - 1]->Append(chain[p].get());
            }
            at += n;
        }
        ASSERT_EQ(s.client->SendData(cid, *chain[0]), AW_OK);
        // Less goes each time than comes, so that blocks are sent while
        // later ones wait.
        s.m_Pair.m_pA->Drain(300000);
        s.m_Pair.Pump(SIZE_MAX, 1);
        // The maximum is kept so the test can later show that spare buffers existed at some point.
        maxSpare = std::max(maxSpare, channel->GetSpareBuffers());
        EXPECT_LE(channel->GetSpareBytes(), CAWSSHSubChannel::kMaxSpareBytes);
        // A channel with nothing queued must hold no spare bytes.
        if (channel->GetQueuedBytes() == 0) {
            EXPECT_EQ(channel->GetSpareBytes(), 0u);
        }
    }
    s.m_Pair.m_pA->Drain(SIZE_MAX);
    ASSERT_TRUE(s.m_Pair.Pump(SIZE_MAX, 100000));
    EXPECT_GT(maxSpare, 0u);
    EXPECT_EQ(channel->GetQueuedBytes(), 0u);
    EXPECT_EQ(channel->GetSpareBuffers(), 0u);
    EXPECT_EQ(channel->GetSpareBytes(), 0u);
    EXPECT_EQ(s.m_ServerApp.m_Data.size(), expected.size());
    EXPECT_TRUE(s.m_ServerApp.m_Data == expected);
}

// With a transport that reports its queue's depth (netweave's TCP
// transports), channel data is made only while little waits there, however
// wide the peer's window, and the rest follows as the queue drains past its
// low-water mark.  A queue that holds the sent blocks by reference, as
// netweave's does, gets the same bytes: no packet is built over one it holds.
TEST_F(UserAuthTest, ChannelDataIsPacedByTheDepthOfTheConnectionsQueue) {
    // hold true makes the transport keep references to the sent blocks instead of copying their
    // bytes.
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "blocks held" : "bytes copied");
        CSession s(true);
        ASSERT_NE(s.client, nullptr);
        uint32_t cid = s.m_ClientApp.m_nChannel;
        CAWSSHSubChannel* channel = s.m_pClient->FindChannel(cid);
        ASSERT_NE(channel, nullptr);
        CMemoryTransport* tcp = s.m_Pair.m_pA.Get();
        tcp->m_bHoldBlocks = hold;
        // The client set the transport's low-water mark to kSendLowWater.
        EXPECT_EQ(tcp->m_nLowWater, CAWSSH2TransportBase::kSendLowWater);
        std::string data(6 * 1024 * 1024, '\0');
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>('a' + (i * 11) % 26);
        }
        CAWMessageBlock block(data.size(), data.data(), 0, data.size());
        ASSERT_EQ(s.client->SendData(cid, block), AW_OK);
        // The window would allow 2457600 bytes: about kMaxBacklog went out.
        const size_t slack = CAWSSH2TransportBase::kMaxSendBatch + 40000;
        EXPECT_GE(tcp->Pending(), CAWSSHSubChannel::kMaxBacklog - slack);
        EXPECT_LT(tcp->Pending(), CAWSSHSubChannel::kMaxBacklog + slack);
        // Nothing waits in the SSH transport itself; bytes sit either in the TCP queue or in the
        // channel.
        EXPECT_EQ(s.m_pClient->GetSendBuffered(), 0u);
        EXPECT_GT(channel->GetQueuedBytes(),
                  data.size() - CAWSSHSubChannel::kMaxBacklog - slack);
        // Everything arrives, in order, each pass started by the low-water
        // report, and the queue never held much more than the bound.
        ASSERT_TRUE(s.m_Pair.Pump(SIZE_MAX, 100000));
        EXPECT_EQ(channel->GetQueuedBytes(), 0u);
        EXPECT_TRUE(s.m_ServerApp.m_Data == data);
        // More than five passes each began with a low-water report.
        EXPECT_GT(tcp->m_nLowWaterSends, 5);
        EXPECT_LT(tcp->m_nMaxDepth, CAWSSHSubChannel::kMaxBacklog + slack);
    }
}

}  // namespace
