// IAWSSH2Transport called from another thread than the one that serves the
// connection: each call answers what it did there (an unknown channel is a
// failure, AuthFailure says whether its refusal went out), the same calls on
// the serving thread run at once, and a serving thread that stops releases a
// waiting caller with a failure instead of leaving it blocked.  Also the
// client endpoint's Connect racing the connect indications of its earlier
// calls on the network thread.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostKeySuite.h"
#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2Endpoints.h"
#include "SshdFixture.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWThreadManager.h"

namespace {

template <class Fn>
void OnNetwork(Fn&& aFn) {
    AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(),
                   std::forward<Fn>(aFn));
}

class CFnEvent : public IAWEvent {
public:
    explicit CFnEvent(std::function<void()> aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override {
        m_Fn();
        return AW_OK;
    }

private:
    std::function<void()> m_Fn;
};

// Channel callbacks nobody looks at.
class CQuietChannelSink : public IAWSSH2ChannelSink {
public:
    void OnOpenConfirmation(uint32_t) override {}
    void OnOpenFailure(uint32_t, const CAWString&) override {}
    void OnData(CAWMessageBlock&) override {}
    void OnClose(const CAWString&) override {}
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    void OnEOF() override {}
    void OnExecRequest(const CAWString&) override {}
    void OnShellRequest() override {}
    void OnSubsystemRequest(const CAWString&) override {}
    void OnPtyRequest(const CAWString&, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                      size_t) override {}
};

// Our server's application: keeps every connection, records the logins
// offered and leaves the answer to the test unless told to decide itself
// (then a password is right when it is the user name with 'p' for 'u').
class CServerSide : public IAWChannelSSH2ServerSink,
                    public IAWSSH2TransportSink,
                    public CQuietChannelSink {
public:
    ~CServerSide() override { Drop(); }
    void Drop() {
        OnNetwork([this] {
            for (IAWSSH2Transport* t : m_Transports) {
                t->Disconnect(AW_OK);
                t->ReleaseReference();
            }
            m_Transports.clear();
            m_pCurrent = nullptr;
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
    void OnDisconnect(const CAWString& aReason) override {
        if (aReason == "peer disconnect") {
            ++m_nEnds;
        }
    }
    void OnPasswordAuth(const CAWString& aUser, const CAWString& aPassword) override {
        std::string user(aUser.c_str(), aUser.size());
        std::string password(aPassword.c_str(), aPassword.size());
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Logins.emplace_back(user, password);
        }
        if (m_bDecide) {
            bool right = !user.empty() && user[0] == 'u' && password == "p" + user.substr(1);
            if (right) {
                m_pCurrent.load()->AuthSuccess();
            } else {
                m_pCurrent.load()->AuthFailure();
            }
        }
        ++m_nPasswords;
    }
    void OnChannelOpenRequest(const CAWString&, uint32_t aId) override {
        m_pCurrent.load()->SetChannelSink(aId, this);
        m_nChannel = aId;
    }
    void OnData(CAWMessageBlock& aData) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        CAWString bytes = aData.FlattenChained();
        m_Data.append(bytes.c_str(), bytes.size());
    }
    void OnEOF() override { ++m_nEOFs; }
    void OnExecRequest(const CAWString& aCommand) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Exec = aCommand.c_str();
    }

    std::vector<std::pair<std::string, std::string>> Logins() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Logins;
    }
    std::string Data() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Data;
    }
    std::string Exec() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Exec;
    }

    bool m_bDecide = false;
    std::vector<IAWSSH2Transport*> m_Transports;  // network thread only
    std::atomic<IAWSSH2Transport*> m_pCurrent{nullptr};
    std::atomic<uint32_t> m_nChannel{0};
    std::atomic<int> m_nPasswords{0};
    std::atomic<int> m_nEOFs{0};
    std::atomic<int> m_nEnds{0};
    std::mutex m_Lock;
    std::vector<std::pair<std::string, std::string>> m_Logins;
    std::string m_Data;
    std::string m_Exec;
};

// Our client's application: keeps every connection it is handed and opens
// a session channel on it.
class CClientSide : public IAWChannelSSH2ServerSink,
                    public IAWSSH2TransportSink,
                    public CQuietChannelSink {
public:
    ~CClientSide() override { Drop(); }
    void Drop() {
        OnNetwork([this] {
            for (IAWSSH2Transport* t : m_Transports) {
                t->Disconnect(AW_OK);
                t->ReleaseReference();
            }
            m_Transports.clear();
            m_pCurrent = nullptr;
        });
    }
    void OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) override {
        if (aResult == AW_OK && aTransport) {
            aTransport->AddReference();
            m_Transports.push_back(aTransport);
            m_pCurrent = aTransport;
            aTransport->SetSink(this);
            aTransport->OpenChannel("session", this);
            ++m_nConnected;
        } else {
            ++m_nFailed;
        }
    }
    void OnDisconnect(const CAWString&) override {}
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    void OnOpenConfirmation(uint32_t aId) override { m_nChannel = aId; }

    std::vector<IAWSSH2Transport*> m_Transports;  // network thread only
    std::atomic<IAWSSH2Transport*> m_pCurrent{nullptr};
    std::atomic<uint32_t> m_nChannel{0};
    std::atomic<int> m_nConnected{0};
    std::atomic<int> m_nFailed{0};
};

class CrossThreadCallsTest : public sshtest::CHostKeySuite {
public:
    void SetUp() override {
        ASSERT_NE(s_pKey, nullptr);
        CAWSSH2ClientTransport::SetHostKeyPolicy("", "");
        ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateServer(m_pServer), AW_OK);
        m_nPort = sshtest::FreePort();
        ASSERT_EQ(m_pServer->StartListen(&m_ServerSide, CAWInetAddr("127.0.0.1", m_nPort)), AW_OK);
        ASSERT_EQ(IAWNimbSSH2Manager::Instance()->CreateClient(m_pClient), AW_OK);
    }
    void TearDown() override {
        if (m_pServer.Get()) {
            m_pServer->StopListen(AW_OK);
        }
        m_ClientSide.Drop();
        m_ServerSide.Drop();
        OnNetwork([this] {
            m_pClient = nullptr;
            m_pServer = nullptr;
        });
    }
    // Dials our server and waits for the password to arrive there.
    void DialAndWaitForThePassword(const std::string& aUser, const std::string& aPassword) {
        int before = m_ServerSide.m_nPasswords.load();
        ASSERT_EQ(m_pClient->Connect(&m_ClientSide, CAWInetAddr("127.0.0.1", m_nPort),
                                     aUser.c_str(), aPassword.c_str(), "", false),
                  AW_OK);
        ASSERT_TRUE(sshtest::WaitFor([&] { return m_ServerSide.m_nPasswords.load() > before; }));
        ASSERT_NE(m_ServerSide.m_pCurrent.load(), nullptr);
    }

    CServerSide m_ServerSide;
    CClientSide m_ClientSide;
    CAWAutoPtr<IAWSSH2Server> m_pServer;
    CAWAutoPtr<IAWSSH2Client> m_pClient;
    unsigned short m_nPort = 0;
};

// Every channel operation that names a channel, as one call.
using ChannelCall = std::function<AwResult(IAWSSH2Transport*, uint32_t)>;

std::vector<std::pair<const char*, ChannelCall>> ChannelCalls() {
    static CQuietChannelSink sink;
    return {
        {"SendData",
         [](IAWSSH2Transport* t, uint32_t id) {
             CAWMessageBlock block(4, "data", 0, 4);
             return t->SendData(id, block);
         }},
        {"SendEOF", [](IAWSSH2Transport* t, uint32_t id) { return t->SendEOF(id); }},
        {"CloseChannel", [](IAWSSH2Transport* t, uint32_t id) { return t->CloseChannel(id); }},
        {"ChannelRequest",
         [](IAWSSH2Transport* t, uint32_t id) {
             return t->ChannelRequest(id, "env", CAWString(), false);
         }},
        {"RequestPty",
         [](IAWSSH2Transport* t, uint32_t id) {
             return t->RequestPty(id, "vt100", 80, 24, 0, 0, nullptr, 0);
         }},
        {"WindowChange",
         [](IAWSSH2Transport* t, uint32_t id) { return t->WindowChange(id, 100, 40); }},
        {"RequestSubsystem",
         [](IAWSSH2Transport* t, uint32_t id) { return t->RequestSubsystem(id, "netconf"); }},
        {"RequestExec", [](IAWSSH2Transport* t, uint32_t id) { return t->RequestExec(id, "ls"); }},
        {"RequestShell", [](IAWSSH2Transport* t, uint32_t id) { return t->RequestShell(id); }},
        {"SetChannelSink",
         [](IAWSSH2Transport* t, uint32_t id) { return t->SetChannelSink(id, &sink); }},
    };
}

TEST_F(CrossThreadCallsTest, ChannelCallsFromAnotherThreadAnswerWhatHappenedOnTheServingThread) {
    DialAndWaitForThePassword("alice", "a password");
    // The server's application accepts the login from the test's thread.
    EXPECT_EQ(m_ServerSide.m_pCurrent.load()->AuthSuccess(), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor([&] {
        return m_ClientSide.m_nChannel.load() != 0 && m_ServerSide.m_nChannel.load() != 0;
    }));
    IAWSSH2Transport* client = m_ClientSide.m_pCurrent.load();
    IAWSSH2Transport* server = m_ServerSide.m_pCurrent.load();

    // A channel id that neither side has: a failure from any thread.
    const uint32_t unknown = 4321;
    for (auto& call : ChannelCalls()) {
        SCOPED_TRACE(call.first);
        EXPECT_EQ(call.second(client, unknown), AW_ERROR_FAILURE);
        EXPECT_EQ(call.second(server, unknown), AW_ERROR_FAILURE);
        AwResult onNetwork = AW_OK;
        OnNetwork([&] { onNetwork = call.second(client, unknown); });
        EXPECT_EQ(onNetwork, AW_ERROR_FAILURE);
    }

    // The open channel, driven from the test's thread: every call is done
    // when it returns, in order.
    const uint32_t channel = m_ClientSide.m_nChannel.load();
    EXPECT_EQ(client->RequestExec(channel, "hello-cmd"), AW_OK);
    CAWMessageBlock ping(4, "ping", 0, 4);
    EXPECT_EQ(client->SendData(channel, ping), AW_OK);
    EXPECT_EQ(client->SendEOF(channel), AW_OK);
    EXPECT_TRUE(sshtest::WaitFor([&] { return m_ServerSide.m_nEOFs.load() == 1; }));
    EXPECT_EQ(m_ServerSide.Exec(), "hello-cmd");
    EXPECT_EQ(m_ServerSide.Data(), "ping");
    EXPECT_EQ(client->CloseChannel(channel), AW_OK);
    // Closed: the channel takes nothing more.
    CAWMessageBlock late(4, "late", 0, 4);
    EXPECT_EQ(client->SendData(channel, late), AW_ERROR_FAILURE);
}

TEST_F(CrossThreadCallsTest, AuthFailureFromAnotherThreadSaysWhetherTheRefusalWentOut) {
    DialAndWaitForThePassword("bob", "wrong");
    IAWSSH2Transport* server = m_ServerSide.m_pCurrent.load();
    EXPECT_EQ(server->AuthFailure(), 1);
    // The client hears of the refusal and ends the connection; a refusal
    // then has nowhere to go.
    EXPECT_TRUE(sshtest::WaitFor([&] { return m_ClientSide.m_nFailed.load() == 1; }));
    ASSERT_TRUE(sshtest::WaitFor([&] { return m_ServerSide.m_nEnds.load() == 1; }));
    EXPECT_EQ(server->AuthFailure(), 0);
    EXPECT_EQ(m_ClientSide.m_nConnected.load(), 0);
}

// A connection served by a reactor thread of the test's own, so that the
// test can hold that thread up and stop it.
class CServingThread {
public:
    CServingThread() {
        CAWThreadManager* mgr = CAWThreadManager::Instance();
        mgr->CreateReactorThread(mgr->GetAndIncreamUserType(),
                                 CAWThreadManager::CreateNetworkReactor(), m_pThread);
    }
    ~CServingThread() {
        if (m_pThread) {
            m_pThread->Stop();
            sshtest::WaitFor([this] { return m_pThread->Join() == AW_OK; }, 5000);
            m_pThread->Destory();
        }
    }
    void Run(std::function<void()> aFn) {
        m_pThread->GetEventQueue()->SendEvent(new CFnEvent(std::move(aFn)));
    }
    void Post(std::function<void()> aFn) {
        m_pThread->GetEventQueue()->PostEvent(new CFnEvent(std::move(aFn)));
    }
    CAWThread* m_pThread = nullptr;
};

class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override {}
};

TEST(CrossThreadStoppedOwner, ACallerWaitingForAStoppedServingThreadGetsAFailure) {
    CServingThread serving;
    ASSERT_NE(serving.m_pThread, nullptr);
    COwner owner;
    CAWAutoPtr<CMemoryTransport> tcp(new CMemoryTransport);
    CAWAutoPtr<CAWSSH2ClientTransport> transport(new CAWSSH2ClientTransport(1, nullptr, 0, &owner));
    IAWSSH2Transport* face = transport.Get();
    serving.Run([&] {
        CAWAutoPtr<IAWTransport> t(tcp.Get());
        transport->SetTransportHandle(t);
    });
    // Sent so far: the version line.
    const size_t sent = tcp->m_Outbox.size();
    ASSERT_GT(sent, 0u);

    // The serving thread is held up; two callers wait for it, each with a
    // call whose success would send a packet.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    serving.Post([opened] { opened.wait(); });
    IAWEventQueue* queue = serving.m_pThread->GetEventQueue();
    ASSERT_TRUE(sshtest::WaitFor([&] { return queue->GetPendingEventsCount() == 0; }));
    auto refusal = std::async(std::launch::async, [face] { return face->AuthFailure(); });
    ASSERT_TRUE(sshtest::WaitFor([&] { return queue->GetPendingEventsCount() == 1; }));
    auto open =
        std::async(std::launch::async, [face] { return face->OpenChannel("session", nullptr); });
    ASSERT_TRUE(sshtest::WaitFor([&] { return queue->GetPendingEventsCount() == 2; }));

    // The thread stops with both calls still queued: they never run, and
    // their callers are told so.
    serving.m_pThread->Stop();
    gate.set_value();
    ASSERT_EQ(refusal.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(open.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(refusal.get(), 0);
    EXPECT_EQ(open.get(), AW_ERROR_FAILURE);

    // Calls once the thread takes no events any more fail at once.
    EXPECT_EQ(face->AuthFailure(), 0);
    EXPECT_EQ(face->OpenChannel("session", nullptr), AW_ERROR_FAILURE);
    EXPECT_EQ(face->SetSink(nullptr), AW_ERROR_FAILURE);
    EXPECT_EQ(face->StopKeepAlive(), AW_ERROR_FAILURE);
    EXPECT_EQ(face->Disconnect(AW_OK), AW_ERROR_FAILURE);
    EXPECT_EQ(tcp->m_Outbox.size(), sent);
    EXPECT_EQ(tcp->m_nDisconnects, 0);
    // The last reference goes here; the stopped thread cannot take it.
    transport = nullptr;
    EXPECT_EQ(tcp->m_nDisconnects, 1);
}

// Connect writes the address, the credentials and the sink on the caller's
// thread while the network thread reads them for a connect that has just
// finished.  Each round dials our server and at once a port where nothing
// listens, with other credentials: a connect to the server that finished
// first goes on with the settings it read, the first call's or the second's,
// and our server must only ever be offered one call's pair, never a mix.
// (What this shows is limited: a torn read shows only when the indication
// runs during the second Connect, and a race that corrupts nothing visible
// passes.  The lengths vary widely so that the strings are reallocated under
// a reader that holds no lock, which the sanitizer reports.)
TEST_F(CrossThreadCallsTest, ConnectRacingItsConnectIndicationsKeepsEachCallsSettingsTogether) {
    m_ServerSide.m_bDecide = true;
    std::mt19937 random(12345);
    CAWInetAddr server("127.0.0.1", m_nPort);
    CAWInetAddr nobody("127.0.0.1", sshtest::FreePort());
    auto tail = [&](int aRound) {
        return std::string(1 + random() % 3000, static_cast<char>('a' + aRound % 26));
    };
    for (int round = 0; round < 40; ++round) {
        size_t before = m_ServerSide.Logins().size();
        std::string first = tail(round);
        std::string second = tail(round + 13);
        ASSERT_EQ(m_pClient->Connect(&m_ClientSide, server, ("u" + first).c_str(),
                                     ("p" + first).c_str(), "", false),
                  AW_OK);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        ASSERT_EQ(m_pClient->Connect(&m_ClientSide, nobody, ("u" + second).c_str(),
                                     ("p" + second).c_str(), "", false),
                  AW_OK);
        // The first connect was cancelled, or its login arrives.
        sshtest::WaitFor([&] { return m_ServerSide.Logins().size() > before; }, 300);
    }
    const std::pair<std::string, std::string> last("u" + std::string(40, 'z'),
                                                   "p" + std::string(40, 'z'));
    ASSERT_EQ(m_pClient->Connect(&m_ClientSide, server, last.first.c_str(), last.second.c_str(), "",
                                 false),
              AW_OK);
    std::vector<std::pair<std::string, std::string>> logins;
    ASSERT_TRUE(sshtest::WaitFor([&] {
        logins = m_ServerSide.Logins();
        return std::find(logins.begin(), logins.end(), last) != logins.end();
    }));
    for (auto& login : logins) {
        ASSERT_FALSE(login.first.empty());
        EXPECT_TRUE(login.second == "p" + login.first.substr(1))
            << "a user name of " << login.first.size() << " bytes came with a password of "
            << login.second.size() << " bytes";
    }
    EXPECT_TRUE(sshtest::WaitFor([&] { return m_ClientSide.m_nConnected.load() > 0; }));
}

}  // namespace
