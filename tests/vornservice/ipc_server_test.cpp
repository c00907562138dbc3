// The local IPC server and its endpoints, driven by raw clients over real
// Unix sockets in a temporary node root.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>

#include "ipc_test_client.h"
#include "vorn_service_test_support.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/ProjectManager.h"
#include "vornservice/VornConfig.h"
#include "vornservice/VornJson.h"
#include "vornservice/VornServer.h"
#include "vornservice/VornServerEndpoint.h"

namespace {

using vorntest::CIpcTestClient;
using Client = CAWAutoPtr<CIpcTestClient>;

// One node root for the whole program: the client id of this process is
// taken once, under the root that is set then.
vorntest::TempRoot& Root() {
    static vorntest::TempRoot root;
    return root;
}

// Each name gets an executable script in bin/, so the project loaded in SetUp knows it.
// Registration under any other name is refused.
const char* const kPrograms[] = {"alpha", "beta", "gamma", "delta", "listed", "restarter"};

Json::Value ParseJson(const std::string& aText) {
    // The result of VornParseJson is not checked, so a caller gets whatever v holds after the
    // parse.
    Json::Value v;
    VornParseJson(aText.data(), aText.data() + aText.size(), v);
    return v;
}

// The JSON of a reply or notice: after the 48-byte head of type 1, after
// the u32 length of the others.
Json::Value FrameJson(const std::string& aFrame) {
    // Looks at the frame's first two bytes as its type. A register reply yields the JSON from
    // offset 48, and any other frame from offset 12.
    const size_t at = VornGet16(aFrame.data()) == VORN_MSG_REGISTER_REPLY ? 48 : 12;
    return ParseJson(aFrame.substr(at));
}

class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test points VORN_ROOT at the same root, and the scripts are rewritten each time.
        setenv("VORN_ROOT", Root().Path().c_str(), 1);
        for (const char* p : kPrograms) {
            const std::string path = Root() / ("bin/" + std::string(p));
            vorntest::WriteFile(path, "#!/bin/sh\nexit 0\n");
            chmod(path.c_str(), 0755);
        }
        ASSERT_EQ(CProjectManager::Instance()->LoadProject(Root().Path().c_str()), 0);
        CVornConfig* cfg = CVornConfig::Instance();
        cfg->VornServerIP = "10.1.2.3";
        cfg->VornPortExt = 44445;
        cfg->ClusterId = 7;
        cfg->DataCenterId = 9;
        // AutoRestart on is what makes the first registration's reply carry 1 at offset 10.
        cfg->AutoRestart = true;
        m_server = new CVornServer();
        // Both ports are 0, so the test that needs real listeners calls Init again itself.
        ASSERT_EQ(m_server->Init("127.0.0.1", 0, 0), AW_OK);
    }

    void TearDown() override {
        for (auto& c : m_clients) {
            c->Close(0);
        }
        m_clients.clear();
        // Every endpoint must be gone within 3 s before the server is deleted, so that a test
        // cannot leave a connection behind for the next one.
        EXPECT_TRUE(vorntest::WaitFor([&] { return m_server->IsEndpointTableEmpty(); }, 3000));
        delete m_server;
        // Nothing of the server's socket is left behind.
        EXPECT_FALSE(vorntest::fs::exists(Root() / "system/ipc/1.0"));
    }

    // aLocal, when given, fixes this end's IPC address, as the duplicate-address test needs.
    Client Connect(const CAWShmIPCAddr* aLocal = nullptr) {
        Client c(new CIpcTestClient());
        EXPECT_TRUE(c->Dial(aLocal));
        m_clients.push_back(c);
        return c;
    }

    // A client registered under the name and number; the reply's JSON out.
    Client Registered(const std::string& aName, uint16_t aNumber, Json::Value* aRecord = nullptr) {
        // Waits for both the reply and the peer-listener frame that follows every registration, so
        // the tests start with neither pending.
        Client c = Connect();
        const size_t before = m_server->GetEndpointCount();
        (void)before;
        c->Send(vorntest::RegisterFrame(aNumber, 4242, aName, 0x01020304));
        std::string reply;
        EXPECT_TRUE(c->WaitFrame(VORN_MSG_REGISTER_REPLY, &reply)) << aName;
        EXPECT_TRUE(c->WaitFrame(VORN_MSG_PEER_LISTENER)) << aName;
        // The JSON record is parsed only when the reply is longer than its 48-byte head. A short
        // reply to a repeated registration has none.
        if (aRecord && reply.size() > 48) {
            *aRecord = FrameJson(reply);
        }
        return c;
    }

    CVornServer* m_server = nullptr;
    std::vector<Client> m_clients;
};

TEST_F(IpcServerTest, RegistrationRepliesWithRecordSettingsAndListenerState) {
    Client c = Connect();
    c->Send(vorntest::RegisterFrame(31, 777777, "alpha", 0xCAFEF00D));
    std::string reply;
    ASSERT_TRUE(c->WaitFrame(VORN_MSG_REGISTER_REPLY, &reply));
    ASSERT_GE(reply.size(), 48u);
    // The head of the first reply has the total length at 2, the caller's marker echoed at 4, a
    // repeat flag at 8, the first-connection flag at 10, cluster and data center at 12 and 16, the
    // JSON length at 20, the segment size at 24 and the echo timeout at 44.
    EXPECT_EQ(VornGet16(reply.data() + 2), reply.size());
    EXPECT_EQ(VornGet32(reply.data() + 4), 0xCAFEF00Du);
    EXPECT_EQ(VornGet16(reply.data() + 8), 0);
    EXPECT_EQ(VornGet16(reply.data() + 10), 1) << "first connection with AutoRestart on";
    EXPECT_EQ(VornGet32(reply.data() + 12), 7u);
    EXPECT_EQ(VornGet32(reply.data() + 16), 9u);
    EXPECT_EQ(VornGet16(reply.data() + 20), reply.size() - 48);
    EXPECT_EQ(VornGet32(reply.data() + 24), CVornConfig::Instance()->VornSHMSize);
    EXPECT_EQ(VornGet32(reply.data() + 44), CVornConfig::Instance()->VornTransportEchoTimeOutInMs);
    Json::Value rec = FrameJson(reply);
    EXPECT_EQ(rec["processname"].asString(), "alpha");
    EXPECT_EQ(rec["pno"].asInt(), 31);
    EXPECT_EQ(rec["isapp"].asString(), "true");
    EXPECT_EQ(rec["processoperation"].asString(), "vornservice");

    std::string listener;
    ASSERT_TRUE(c->WaitFrame(VORN_MSG_PEER_LISTENER, &listener));
    // The listener frame is 16 bytes: the address bytes from offset 8, the port at 12 and a flag
    // at 14.
    ASSERT_EQ(listener.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(listener[8]), 10);
    EXPECT_EQ(static_cast<unsigned char>(listener[11]), 3);
    EXPECT_EQ(VornGet16(listener.data() + 12), 44445);
    EXPECT_EQ(VornGet16(listener.data() + 14), 0);

    // A second registration on the stream gets the short reply.
    c->Send(vorntest::RegisterFrame(31, 777777, "alpha", 5));
    ASSERT_TRUE(c->WaitFrame(VORN_MSG_REGISTER_REPLY, &reply));
    // The repeated registration gets the head alone: the flag at 8 turns to 1, and everything
    // after offset 12 is zero.
    ASSERT_EQ(reply.size(), 48u);
    EXPECT_EQ(VornGet32(reply.data() + 4), 5u);
    EXPECT_EQ(VornGet16(reply.data() + 8), 1);
    EXPECT_EQ(VornGet16(reply.data() + 10), 1);
    EXPECT_EQ(reply.substr(12), std::string(36, '\0'));
    EXPECT_TRUE(c->WaitFrame(VORN_MSG_PEER_LISTENER));

    // A process connecting while another is there is no first connection.
    Client second = Connect();
    second->Send(vorntest::RegisterFrame(32, 1, "beta"));
    ASSERT_TRUE(second->WaitFrame(VORN_MSG_REGISTER_REPLY, &reply));
    EXPECT_EQ(VornGet16(reply.data() + 10), 0);
}

// The frame claims pid 4242, but the record holds getpid() of this test process.
TEST_F(IpcServerTest, RegistrationPidIsTheKernelsNotTheFrames) {
    Json::Value rec;
    Registered("gamma", 33, &rec);
    EXPECT_EQ(rec["pid"].asInt(), static_cast<int>(getpid()));
}

TEST_F(IpcServerTest, RegistrationsThatAreRefused) {
    struct Case {
        const char* what;
        std::string frame;
        bool closes;
    };
    std::string wrongLength = vorntest::RegisterFrame(40, 1, "alpha");
    // The name is 5 bytes while N at offset 20 says 4, so the length check fails.
    VornPut32(&wrongLength[20], 4);  // N says 4, the frame holds 5
    const Case cases[] = {
        {"wrong marker", vorntest::RegisterFrame(40, 1, "alpha", 0, 0x1234), true},
        {"N differs from the frame", wrongLength, false},
        {"empty name", vorntest::RegisterFrame(40, 1, ""), false},
        {"no project holds the name", vorntest::RegisterFrame(40, 1, "nosuchprogram"), false},
    };
    // Only a wrong marker closes the stream. For the other cases, a 1 ms wait that must see no
    // disconnect is enough, and a proper registration on the same stream then has to succeed.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c = Connect();
        c->Send(k.frame);
        EXPECT_FALSE(c->HasFrame(VORN_MSG_REGISTER_REPLY, 300));
        EXPECT_EQ(c->WaitDisconnected(k.closes ? 3000 : 1), k.closes);
        if (!k.closes) {
            // The stream stays usable: a proper registration still works.
            c->Send(vorntest::RegisterFrame(40, 1, "alpha"));
            EXPECT_TRUE(c->WaitFrame(VORN_MSG_REGISTER_REPLY));
            c->Close(0);
            // Each case must leave the endpoint table empty before the next one starts, so the
            // cases do not see one another.
            EXPECT_TRUE(vorntest::WaitFor([&] { return m_server->IsEndpointTableEmpty(); }, 3000));
        }
    }
    EXPECT_TRUE(vorntest::WaitFor([&] { return m_server->IsEndpointTableEmpty(); }, 3000));
}

// A second process under a number in use is disconnected without a reply. The first keeps its
// record and its number until it leaves.
TEST_F(IpcServerTest, SecondProcessUnderANumberInUseIsRefused) {
    Client first = Registered("alpha", 50);
    Client second = Connect();
    second->Send(vorntest::RegisterFrame(50, 1, "beta"));
    EXPECT_TRUE(second->WaitDisconnected());
    EXPECT_FALSE(second->HasFrame(VORN_MSG_REGISTER_REPLY));
    // The first keeps its record and its number.
    CProcessInfo* rec = CProcessManager::Instance()->FindByPno(50);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->processname, "alpha");
    Client other = Registered("gamma", 51);
    // A forward to number 50 still reaches the first process, so the refused connection did not
    // take its routing entry.
    other->Send(vorntest::ForwardFrame(50, "still here"));
    std::string fwd;
    ASSERT_TRUE(first->WaitFrame(VORN_MSG_LOCAL_FORWARD, &fwd));
    // The forward frame's payload starts at offset 10.
    EXPECT_EQ(fwd.substr(10), "still here");
    // Once the first is gone, the number is free again.
    first->Close(0);
    EXPECT_TRUE(vorntest::WaitFor(
        [&] { return CProcessManager::Instance()->FindByPno(50) == nullptr; }, 3000));
    Registered("beta", 50);
}

TEST_F(IpcServerTest, DuplicateAddressIsClosedAndLeavesTheFirstEntry) {
    // Both clients dial from the same fixed address. The server keeps the first endpoint and
    // closes the second.
    const CAWShmIPCAddr addr(900, 3);
    Client first = Connect(&addr);
    ASSERT_TRUE(vorntest::WaitFor([&] { return m_server->GetEndpointCount() == 1; }, 3000));
    Client second = Connect(&addr);
    EXPECT_TRUE(second->WaitDisconnected());
    EXPECT_EQ(m_server->GetEndpointCount(), 1u);
    // The first still works, and its entry is its own.
    first->Send(vorntest::RegisterFrame(60, 1, "delta"));
    EXPECT_TRUE(first->WaitFrame(VORN_MSG_REGISTER_REPLY));
}

// The forward is delivered byte for byte, including the embedded NUL. A forward to an unknown id
// is dropped without closing the sender, which the "back" reply then shows.
TEST_F(IpcServerTest, ForwardByEndpointIdBetweenTwoClients) {
    Client a = Registered("alpha", 70);
    Client b = Registered("beta", 71);
    const std::string frame = vorntest::ForwardFrame(71, std::string("payload\0bytes", 13));
    a->Send(frame);
    std::string got;
    ASSERT_TRUE(b->WaitFrame(VORN_MSG_LOCAL_FORWARD, &got));
    EXPECT_EQ(got, frame);
    // To an id nobody has: dropped, the sender's stream stays.
    a->Send(vorntest::ForwardFrame(99, "lost"));
    b->Send(vorntest::ForwardFrame(70, "back"));
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_LOCAL_FORWARD, &got));
    EXPECT_EQ(got.substr(10), "back");
    EXPECT_FALSE(a->IsDisconnected());
}

// A repeated subscribe does not double delivery, "newsy" does not match "news", and the publisher
// gets nothing because it never subscribed.
TEST_F(IpcServerTest, PublishReachesEachSubscriberOnce) {
    Client a = Registered("alpha", 80);
    Client b = Registered("beta", 81);
    b->Send(vorntest::TextFrame(VORN_MSG_SUBSCRIBE, "news"));
    b->Send(vorntest::TextFrame(VORN_MSG_SUBSCRIBE, "news"));
    b->Send(vorntest::TextFrame(VORN_MSG_SUBSCRIBE, "newsy"));
    a->Send(vorntest::TextFrame(VORN_MSG_PUBLISH, "news"));
    std::string got;
    ASSERT_TRUE(b->WaitFrame(VORN_MSG_PUBLISHED, &got));
    EXPECT_EQ(got.substr(8), "news");
    EXPECT_FALSE(b->HasFrame(VORN_MSG_PUBLISHED, 300));
    EXPECT_FALSE(a->HasFrame(VORN_MSG_PUBLISHED));
}

// A connection holds a bounded number of subscriptions.
TEST_F(IpcServerTest, SubscriptionsOfAConnectionAreBounded) {
    Client a = Registered("alpha", 82);
    Client b = Registered("beta", 83);
    // Sends ten subscriptions past the limit. Those past kMax are dropped without closing the
    // stream.
    const size_t kMax = CVornServerEndpoint::kMaxSubscriptions;
    for (size_t i = 0; i < kMax + 10; ++i) {
        b->Send(vorntest::TextFrame(VORN_MSG_SUBSCRIBE, "name" + std::to_string(i)));
    }
    // A repeated registration is answered after every subscription before it.
    b->Send(vorntest::RegisterFrame(83, 4242, "beta", 0x01020304));
    ASSERT_TRUE(b->WaitFrame(VORN_MSG_REGISTER_REPLY, nullptr, 10000));
    // name(kMax+5) was past the limit and must not arrive, while name(kMax-1) was the last one
    // accepted and must.
    a->Send(vorntest::TextFrame(VORN_MSG_PUBLISH, "name" + std::to_string(kMax + 5)));
    a->Send(vorntest::TextFrame(VORN_MSG_PUBLISH, "name" + std::to_string(kMax - 1)));
    std::string got;
    ASSERT_TRUE(b->WaitFrame(VORN_MSG_PUBLISHED, &got));
    EXPECT_EQ(got.substr(8), "name" + std::to_string(kMax - 1));
    EXPECT_FALSE(b->HasFrame(VORN_MSG_PUBLISHED, 300));
}

// A local process that stops reading is let go once the frames waiting for
// it pass its share of the service's bound; the others go on.
TEST_F(IpcServerTest, ASlowReaderIsDisconnectedPastItsShare) {
    // The budget is 1 MiB. Two raw readers with a 4096-byte receive buffer subscribe to a
    // 60000-byte name and never read. 60 publishes of about 60 KB each give each reader roughly
    // 3.6 MB queued, far past its share.
    m_server->SetQueueBudget(1024 * 1024);
    Client pub = Registered("alpha", 84);
    const std::string name(60000, 'n');
    std::vector<int> readers;
    for (int i = 0; i < 2; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = Root() / "system/ipc/1.0";
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        // The preamble names this end (id 900 + i, port 0), then register
        // and subscribe; nothing is ever read.
        unsigned char pre[4] = {0x03, static_cast<unsigned char>(0x84 + i), 0, 0};
        std::string out(reinterpret_cast<char*>(pre), 4);
        out += vorntest::RegisterFrame(static_cast<uint16_t>(85 + i), 1, i ? "delta" : "gamma");
        out += vorntest::TextFrame(VORN_MSG_SUBSCRIBE, name);
        ASSERT_EQ(static_cast<ssize_t>(out.size()), write(fd, out.data(), out.size()));
        readers.push_back(fd);
    }
    ASSERT_TRUE(vorntest::WaitFor([&] { return m_server->GetEndpointCount() == 3; }, 3000));
    // Lets the server handle both subscriptions before the publishing starts.
    usleep(200 * 1000);
    for (int i = 0; i < 60; ++i) {
        pub->Send(vorntest::TextFrame(VORN_MSG_PUBLISH, name));
    }
    // Both readers are dropped, so the count goes from 3 to 1 while the publisher stays connected.
    EXPECT_TRUE(vorntest::WaitFor([&] { return m_server->GetEndpointCount() == 1; }, 5000));
    EXPECT_TRUE(pub->IsConnected());
    for (int fd : readers) {
        close(fd);
    }
}

TEST_F(IpcServerTest, ReadyReportNotifiesOthersAndDrivesTheStartChain) {
    // The hook is run by the server, so the list is guarded by this mutex both there and in the
    // test.
    std::mutex lock;
    std::vector<std::string> started;
    m_server->SetProcessStartedHook([&](const CAWString& aName) {
        std::lock_guard<std::mutex> g(lock);
        started.emplace_back(aName.c_str(), aName.size());
    });
    Client a = Registered("alpha", 90);
    Client b = Registered("beta", 91);
    a->Send(vorntest::NamedFrame(VORN_MSG_PROCESS_REPORT, "alpha"));
    std::string changed;
    // The other process is told about alpha's record, with bootflag 1.
    ASSERT_TRUE(b->WaitFrame(VORN_MSG_RECORD_CHANGED, &changed));
    Json::Value rec = FrameJson(changed);
    EXPECT_EQ(rec["processname"].asString(), "alpha");
    EXPECT_EQ(rec["bootflag"].asUInt(), 1u);
    // Its own record: the start-up report goes to the reporting process.
    std::string boot;
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_BOOT_END, &boot));
    EXPECT_TRUE(FrameJson(boot)["processes"].isArray());
    // The reporter gets BOOT_END instead of its own record change.
    EXPECT_FALSE(a->HasFrame(VORN_MSG_RECORD_CHANGED));
    ASSERT_TRUE(vorntest::WaitFor(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return !started.empty();
        },
        3000));
    std::lock_guard<std::mutex> g(lock);
    // The hook is called once, with the reporting name.
    EXPECT_EQ(started, std::vector<std::string>{"alpha"});
}

TEST_F(IpcServerTest, ReadyReportWithoutHookTakesTheNextApplication) {
    // The real process manager: the report takes the next application off
    // the start list and hands it to thread 0 to be started.
    CProcessManager* pm = CProcessManager::Instance();
    // This uses the real process manager. Adding "delta" grows the start list by one, and the
    // ready report must take it off again.
    const size_t before = pm->GetStartListSize();
    ASSERT_EQ(pm->AddStartupApp("delta", CVornKeyMap()), 0);
    ASSERT_EQ(pm->GetStartListSize(), before + 1);
    Client a = Registered("alpha", 95);
    a->Send(vorntest::NamedFrame(VORN_MSG_PROCESS_REPORT, "alpha"));
    EXPECT_TRUE(a->WaitFrame(VORN_MSG_BOOT_END));
    EXPECT_TRUE(vorntest::WaitFor([&] { return pm->GetStartListSize() == before; }, 3000));
}

TEST_F(IpcServerTest, DisconnectWithAndWithoutAutoRestart) {
    CProcessManager* pm = CProcessManager::Instance();
    // The process manager outlives each test, so "restarter" is added only if an earlier run has
    // not added it yet.
    if (!pm->FindProcess("restarter")) {
        CProcessInfo* rec = new CProcessInfo();
        rec->processname = "restarter";
        rec->SetParams(CVornKeyMap{{"AutoRestart", "Enable"}});
        ASSERT_EQ(pm->AddProcess((Root() / "bin/restarter").c_str(), rec), 0);
    }
    Client watcher = Registered("alpha", 100);

    // AutoRestart: a restart is posted, no record change is announced.
    Client r = Registered("restarter", 101);
    r->Close(0);
    // The restarter's endpoint is gone, but within 300 ms the watcher sees no record change, since
    // AutoRestart posts a restart instead.
    ASSERT_TRUE(vorntest::WaitFor([&] { return m_server->GetEndpointCount() == 1; }, 3000));
    EXPECT_FALSE(watcher->HasFrame(VORN_MSG_RECORD_CHANGED, 300));

    // Without: pid -1 for the others.
    Client b = Registered("beta", 102);
    b->Close(0);
    std::string changed;
    ASSERT_TRUE(watcher->WaitFrame(VORN_MSG_RECORD_CHANGED, &changed));
    Json::Value rec = FrameJson(changed);
    EXPECT_EQ(rec["processname"].asString(), "beta");
    EXPECT_EQ(rec["pid"].asInt(), -1);

    // While the node stops, AutoRestart is held back and the record changes.
    Client r2 = Registered("restarter", 103);
    // After NotifyShutdown every endpoint gets the stop frame. From then on a disconnect is
    // announced with pid -1 even for an AutoRestart process.
    m_server->NotifyShutdown();
    EXPECT_TRUE(watcher->WaitFrame(VORN_MSG_SHUTDOWN));
    EXPECT_TRUE(r2->WaitFrame(VORN_MSG_SHUTDOWN));
    r2->Close(0);
    ASSERT_TRUE(watcher->WaitFrame(VORN_MSG_RECORD_CHANGED, &changed));
    EXPECT_EQ(FrameJson(changed)["processname"].asString(), "restarter");
    EXPECT_EQ(FrameJson(changed)["pid"].asInt(), -1);
}

TEST_F(IpcServerTest, KillRequestIsAnsweredWhenTheTargetHasGone) {
    CProcessManager* pm = CProcessManager::Instance();
    if (!pm->FindProcess("listed")) {
        CProcessInfo* rec = new CProcessInfo();
        rec->processname = "listed";
        ASSERT_EQ(pm->AddProcess((Root() / "bin/listed").c_str(), rec), 0);
    }
    Client requester = Registered("alpha", 110);
    Client target = Registered("listed", 111);
    // The kill request marks the record "kill". The requester is answered only once the target's
    // connection has gone.
    requester->Send(vorntest::NamedFrame(VORN_MSG_KILL, "listed"));
    ASSERT_TRUE(vorntest::WaitFor(
        [&] {
            // Process records are read under the manager's lock because the server's threads
            // change them.
            CAWMutexGuardT<CAWMutexThread> g(pm->GetLock());
            return pm->FindProcess("listed")->operationstate == "kill";
        },
        3000));
    target->Close(0);
    EXPECT_TRUE(requester->WaitFrame(VORN_MSG_KILL_DONE));
    CAWMutexGuardT<CAWMutexThread> g(pm->GetLock());
    // The record still names the requester as the one who asked.
    EXPECT_EQ(pm->FindProcess("listed")->processoperation, "alpha");
}

TEST_F(IpcServerTest, BroadcastsReachEveryEndpoint) {
    Client a = Registered("alpha", 120);
    Client b = Registered("beta", 121);
    // Each broadcast must reach both endpoints. The echo is 12 bytes with its value at offset 8.
    m_server->SendEcho(3);
    m_server->NotifyPeerListener(0x0A000001, 5555, false);
    m_server->BootEnd();
    for (Client* c : {&a, &b}) {
        std::string f;
        ASSERT_TRUE((*c)->WaitFrame(VORN_MSG_ECHO, &f));
        EXPECT_EQ(f.size(), 12u);
        EXPECT_EQ(VornGet32(f.data() + 8), 3u);
        ASSERT_TRUE((*c)->WaitFrame(VORN_MSG_PEER_LISTENER, &f));
        EXPECT_EQ(VornGet32(f.data() + 8), 0x0A000001u);
        EXPECT_EQ(VornGet16(f.data() + 12), 5555);
        // For this call the flag at offset 14 reads 1.
        EXPECT_EQ(VornGet16(f.data() + 14), 1);
        ASSERT_TRUE((*c)->WaitFrame(VORN_MSG_BOOT_END, &f));
        Json::Value v = FrameJson(f);
        EXPECT_TRUE(v["processes"].isArray());
        EXPECT_TRUE(v["settings"].isArray());
    }
}

// 70000 bytes cannot fit the 16-bit total length, so the frame is dropped rather than sent with a
// wrapped length. The echo after it works as a barrier: it arrives and no record frame came before
// it.
TEST_F(IpcServerTest, TextTooLongForAFrameIsNotSentNorWrapped) {
    Client a = Registered("alpha", 130);
    m_server->NotifyRecordChanged(CAWString(70000, 'x'), nullptr);
    m_server->SendEcho(1);
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_ECHO));
    EXPECT_FALSE(a->HasFrame(VORN_MSG_RECORD_CHANGED));
    EXPECT_FALSE(a->SawBadFrame());
    // 65535 - 12 bytes of text plus the 12-byte head give exactly the largest length that still
    // fits.
    m_server->NotifyRecordChanged(CAWString(65535 - 12, 'y'), nullptr);
    std::string f;
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_RECORD_CHANGED, &f));
    EXPECT_EQ(f.size(), 65535u);
}

// Malformed frames from one process: the stream either stays usable or is
// closed, the service goes on, and the other processes notice nothing.
TEST_F(IpcServerTest, MalformedFramesDisturbNoOtherEndpoint) {
    // Builds aBytes zero bytes with a type and a total length that need not match the real size.
    auto head = [](uint16_t aType, uint16_t aTotal, size_t aBytes) {
        std::string f(aBytes, '\0');
        VornPut16(&f[0], aType);
        VornPut16(&f[2], aTotal);
        return f;
    };
    std::string report = vorntest::NamedFrame(VORN_MSG_PROCESS_REPORT, "alpha");
    // N at offset 12 now claims 5000 bytes that the frame does not hold.
    VornPut32(&report[12], 5000);  // N beyond the frame
    std::string control = vorntest::NamedFrame(VORN_MSG_KILL, "beta");
    VornPut32(&control[8], 3);
    struct Case {
        const char* what;
        std::string bytes;
        bool closes;
    };
    // Only total lengths 0 and 7 close the stream. Every other malformed frame is ignored, and the
    // stream goes on.
    const Case cases[] = {
        {"total length 0", head(VORN_MSG_PUBLISH, 0, 8), true},
        {"total length 7", head(VORN_MSG_LOCAL_FORWARD, 7, 8), true},
        {"ready report with N beyond the frame", report, false},
        {"ready report without its fields", head(VORN_MSG_PROCESS_REPORT, 12, 12), false},
        {"add peer too short", head(VORN_MSG_ADD_PEER, 20, 20), false},
        {"remove peer too short", head(VORN_MSG_REMOVE_PEER, 9, 9), false},
        {"forward without a target", head(VORN_MSG_LOCAL_FORWARD, 9, 9), false},
        {"listener restart too short", head(VORN_MSG_PEER_LISTENER_RESTART, 12, 12), false},
        {"announce of the wrong length", head(VORN_MSG_ADDR_ANNOUNCE, 24, 24), false},
        {"kill with a wrong N", control, false},
        {"publish without a name", head(VORN_MSG_PUBLISH, 8, 8), false},
        {"unknown type", head(200, 16, 16), false},
        {"types without effect", head(44, 8, 8) + head(45, 8, 8) + head(61, 12, 12), false},
    };
    Client victim = Registered("beta", 141);
    uint16_t number = 150;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case uses a new registration with its own number, and a forward to the victim right
        // after the bad bytes tests whether the stream still lives.
        Client bad = Registered("alpha", number++);
        bad->Send(k.bytes);
        // The next good frame from the same stream shows whether it lives.
        bad->Send(vorntest::ForwardFrame(141, k.what));
        std::string got;
        if (k.closes) {
            EXPECT_TRUE(bad->WaitDisconnected());
            EXPECT_FALSE(victim->HasFrame(VORN_MSG_LOCAL_FORWARD, 200));
        } else {
            ASSERT_TRUE(victim->WaitFrame(VORN_MSG_LOCAL_FORWARD, &got));
            EXPECT_EQ(got.substr(10), k.what);
            EXPECT_FALSE(bad->IsDisconnected());
        }
        bad->Close(0);
        // The bad client has to be gone, leaving only the victim, before the next case runs.
        ASSERT_TRUE(vorntest::WaitFor([&] { return m_server->GetEndpointCount() == 1; }, 3000));
        victim->ClearFrames();
    }
    // A seeded random stream of bytes and of frames with random heads.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 40; ++round) {
        // Odd rounds use a registered client and even rounds an unregistered one. Each sends 1 to
        // 8 frames of 8 to 127 bytes. About two thirds of them get a type below 70, and most of
        // those get a length that matches.
        Client bad = round % 2 ? Registered("alpha", 200) : Connect();
        std::string junk;
        const int frames = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < frames; ++i) {
            const size_t len = 8 + rng() % 120;
            std::string f(len, '\0');
            for (char& ch : f) {
                ch = static_cast<char>(rng());
            }
            if (rng() % 3 != 0) {
                VornPut16(&f[0], static_cast<uint16_t>(rng() % 70));
                VornPut16(&f[2], static_cast<uint16_t>(rng() % 3 == 0 ? rng() : len));
            }
            junk += f;
        }
        // Up to three bytes are cut off the end, so a round may end in the middle of a frame.
        bad->Send(junk.substr(0, junk.size() - rng() % 4));
        bad->Close(0);
        ASSERT_TRUE(vorntest::WaitFor([&] { return m_server->GetEndpointCount() == 1; }, 3000))
            << "round " << round;
    }
    // After the noise a new process can still register and reach the victim, which stays
    // connected.
    Client check = Registered("gamma", 201);
    check->Send(vorntest::ForwardFrame(141, "after the noise"));
    std::string got;
    ASSERT_TRUE(victim->WaitFrame(VORN_MSG_LOCAL_FORWARD, &got));
    EXPECT_EQ(got.substr(10), "after the noise");
    EXPECT_FALSE(victim->IsDisconnected());
}

// ---------------------------------------------------------------------------
// Peer table and routing, with a fake channel.

class CFakeChannel : public IVornPeerChannel {
public:
    // Registers itself with the sink on creation and unregisters in Destroy before deleting
    // itself. Every other call is only counted or recorded.
    CFakeChannel(IVornPeerChannelSink* aSink, const Info& aLocal, const Info& aPeer)
        : m_sink(aSink), m_local(aLocal), m_peer(aPeer) {
        m_sink->OnChannelCreated(this);
    }
    long SendPacket(const void* aData, size_t aLength) override {
        std::lock_guard<std::mutex> g(m_lock);
        // Sent packets are stored under m_lock because the server sends from its own threads while
        // the test reads Sent().
        m_sent.emplace_back(static_cast<const char*>(aData), aLength);
        return 0;
    }
    void GetLocalInfo(Info& aOut) override { aOut = m_local; }
    void GetPeerInfo(Info& aOut) override { aOut = m_peer; }
    bool IsEstablished() override { return m_established; }
    CAWInetAddr GetLinkLocalAddr() override { return CAWInetAddr("10.1.2.3", 40000); }
    void UpdatePeer(uint16_t aPort, uint32_t aClusterId, uint32_t aDataCenterId) override {
        m_peer.port = aPort;
        m_peer.clusterId = aClusterId;
        m_peer.dataCenterId = aDataCenterId;
        ++m_updates;
    }
    void CloseLink() override { ++m_closes; }
    void StartReconnectTimer() override { ++m_timers; }
    void JoinRaft() override { ++m_joins; }
    void LeaveRaft() override { ++m_leaves; }
    void Destroy() override {
        m_sink->OnChannelDestroyed(this);
        ++*m_destroyed;
        delete this;
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sent;
    }

    IVornPeerChannelSink* m_sink;
    Info m_local;
    Info m_peer;
    bool m_established = false;
    int m_updates = 0, m_closes = 0, m_timers = 0, m_joins = 0, m_leaves = 0;
    // Set by the factory after construction and incremented on Destroy, so a test can count
    // destroyed channels.
    std::atomic<int>* m_destroyed = nullptr;
    std::mutex m_lock;
    std::vector<std::string> m_sent;
};

TEST_F(IpcServerTest, PeerTableAddsUpdatesAndRemovesNodes) {
    std::atomic<int> destroyed{0};
    std::vector<CFakeChannel*> made;
    m_server->SetPeerChannelFactory([&](IVornPeerChannelSink* aSink,
                                        const IVornPeerChannel::Info& aLocal,
                                        const IVornPeerChannel::Info& aPeer) {
        CFakeChannel* ch = new CFakeChannel(aSink, aLocal, aPeer);
        ch->m_destroyed = &destroyed;
        made.push_back(ch);
        return ch;
    });
    Client a = Registered("alpha", 300);
    const uint32_t own = 0x0A010203;   // 10.1.2.3, the configured address
    const uint32_t peer = 0x0A010204;  // 10.1.2.4
    // Address 0, this node's own address and loopback are all refused, and no channel is made for
    // any of them.
    EXPECT_EQ(m_server->AddPeerNode(0, 1, 1, 1), AW_ERROR_FAILURE);
    EXPECT_EQ(m_server->AddPeerNode(own, 1, 1, 1), AW_ERROR_FAILURE);
    EXPECT_EQ(m_server->AddPeerNode(0x7F000001, 1, 1, 1), AW_ERROR_FAILURE);
    EXPECT_TRUE(made.empty());

    ASSERT_EQ(m_server->AddPeerNode(peer, 5000, 7, 11), AW_OK);
    ASSERT_EQ(made.size(), 1u);
    CFakeChannel* ch = made[0];
    EXPECT_EQ(ch->m_local.ipv4, own);
    // The channel's local side comes from the configuration, and one reconnect timer is started
    // for the new peer.
    EXPECT_EQ(ch->m_local.dataCenterId, 9u);
    EXPECT_EQ(ch->m_timers, 1);
    std::string f;
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_PEER_ADDED, &f));
    // PEER_ADDED is 40 bytes: cluster at 8, data center at 20, own address at 24, peer at 28, port
    // at 34 and a flag at 36.
    ASSERT_EQ(f.size(), 40u);
    EXPECT_EQ(VornGet32(f.data() + 8), 7u);
    EXPECT_EQ(VornGet32(f.data() + 20), 11u);
    EXPECT_EQ(VornGet32(f.data() + 24), own);
    EXPECT_EQ(VornGet32(f.data() + 28), peer);
    EXPECT_EQ(VornGet16(f.data() + 34), 5000);
    EXPECT_EQ(VornGet32(f.data() + 36), 1u);

    // Again for the same node: one channel, new port and identifiers.
    ASSERT_EQ(m_server->AddPeerNode(peer, 5001, 7, 12), AW_OK);
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(ch->m_updates, 1);
    uint32_t cid = 0, did = 0;
    EXPECT_EQ(m_server->GetClusterInfoByIpAddress(peer, cid, did), AW_OK);
    EXPECT_EQ(did, 12u);
    EXPECT_EQ(m_server->GetClusterInfoByIpAddress(0x7F000001, cid, did), AW_OK) << "listen address";
    EXPECT_EQ(did, 9u);
    // An address that is neither a peer nor the listen address is not found.
    EXPECT_EQ(m_server->GetClusterInfoByIpAddress(0x0A0A0A0A, cid, did), AW_ERROR_FAILURE);

    // Announcements from a process go to the peer with this node's ids.
    a->Send(vorntest::AnnounceFrame(55, 0x0A010203, 8080));
    ASSERT_TRUE(vorntest::WaitFor([&] { return !ch->Sent().empty(); }, 3000));
    std::string sent = ch->Sent()[0];
    // The announcement sent on is 32 bytes and carries this node's cluster 7 and data center 9 at
    // offsets 8 and 12, with the group at 20 and the port at 28.
    ASSERT_EQ(sent.size(), 32u);
    EXPECT_EQ(VornGet32(sent.data() + 8), 7u);
    EXPECT_EQ(VornGet32(sent.data() + 12), 9u);
    EXPECT_EQ(VornGet32(sent.data() + 20), 55u);
    EXPECT_EQ(VornGet16(sent.data() + 28), 8080);

    // A peer announcing group 55 matches the process both ways.
    std::string remote = vorntest::AnnounceFrame(55, 0x0A010204, 9090);
    m_server->OnAddressAnnounce(ch, remote.data(), remote.size());
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_GROUP_MATCH, &f));
    // The local process gets 1 at offset 16, while the match sent back to the peer carries 0
    // there.
    EXPECT_EQ(VornGet32(f.data() + 16), 1u);
    EXPECT_EQ(VornGet32(f.data() + 24), 0x0A010204u);
    EXPECT_EQ(VornGet16(f.data() + 28), 9090);
    ASSERT_EQ(ch->Sent().size(), 2u);
    EXPECT_EQ(VornGet16(ch->Sent()[1].data()), VORN_MSG_GROUP_MATCH);
    EXPECT_EQ(VornGet32(ch->Sent()[1].data() + 16), 0u);
    // Another group, or a frame too short to hold one: nothing.
    std::string other = vorntest::AnnounceFrame(56, 1, 1);
    m_server->OnAddressAnnounce(ch, other.data(), other.size());
    // Twenty bytes are too short to hold a group, so nothing is sent.
    m_server->OnAddressAnnounce(ch, other.data(), 20);
    EXPECT_EQ(ch->Sent().size(), 2u);

    // A forwarded frame from a peer reaches the endpoint by id.
    CVornFrame fwd(VORN_MSG_REMOTE_FORWARD, 16);
    // The target endpoint id is at offset 10. 301 belongs to nobody, and a 10-byte frame is too
    // short, so neither arrives.
    fwd.Put16(10, 300);
    fwd.Finish();
    m_server->OnForward(fwd.Data(), fwd.Length());
    EXPECT_TRUE(a->WaitFrame(VORN_MSG_REMOTE_FORWARD));
    fwd.Put16(10, 301);
    m_server->OnForward(fwd.Data(), fwd.Length());
    m_server->OnForward(fwd.Data(), 10);
    EXPECT_FALSE(a->HasFrame(VORN_MSG_REMOTE_FORWARD, 200));

    // Link up and down.
    ch->m_established = true;
    // Link up: JoinRaft runs once, the link address becomes this node's, and the processes get
    // PEER_STATE with 0 at offset 36.
    m_server->OnChannelConnected(ch);
    EXPECT_EQ(ch->m_joins, 1);
    EXPECT_EQ(m_server->GetLinkIpv4(), own);
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_PEER_STATE, &f));
    EXPECT_EQ(VornGet32(f.data() + 36), 0u);
    ch->m_established = false;
    // Link down: LeaveRaft runs once, and the processes get ADDR_WITHDRAW with 0 at offset 8 and
    // the peer's address at 12.
    m_server->OnChannelDisconnected(ch);
    EXPECT_EQ(ch->m_leaves, 1);
    ASSERT_TRUE(a->WaitFrame(VORN_MSG_ADDR_WITHDRAW, &f));
    EXPECT_EQ(VornGet32(f.data() + 8), 0u);
    EXPECT_EQ(VornGet32(f.data() + 12), peer);

    // A process going away withdraws its address at every peer.
    const size_t before = ch->Sent().size();
    // The closing process's group 55 is withdrawn at the peer.
    a->Close(0);
    ASSERT_TRUE(vorntest::WaitFor([&] { return ch->Sent().size() > before; }, 3000));
    EXPECT_EQ(VornGet16(ch->Sent().back().data()), VORN_MSG_ADDR_WITHDRAW);
    EXPECT_EQ(VornGet32(ch->Sent().back().data() + 8), 55u);

    EXPECT_EQ(m_server->RemovePeerNode(peer), AW_OK);
    // Removing the peer destroys its channel once. A second removal of the same peer still returns
    // AW_OK.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(m_server->GetPeerCount(), 0u);
    EXPECT_EQ(m_server->RemovePeerNode(peer), AW_OK);
}

class CFakeListener : public IVornPeerListener {
public:
    // Each call is recorded as text under the lock, since the server calls in from its own thread.
    long StartListen(const CAWInetAddr& aAddr) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(std::string("start ") + aAddr.GetHostAddr() + ":" +
                          std::to_string(aAddr.GetPort()));
        return 0;
    }
    long StopListen() override {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back("stop");
        return 0;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// A listener that cannot come up (an address that is not this host's) is
// reported loudly, and the one after it is still tried.
TEST_F(IpcServerTest, ListenersThatFailAreEachReportedLoudly) {
    class CFailingListener : public IVornPeerListener {
    public:
        long StartListen(const CAWInetAddr&) override {
            ++m_starts;
            return AW_ERROR_FAILURE;
        }
        long StopListen() override { return 0; }
        int m_starts = 0;
    } listener;
    // Stops the running server first so Init can be run again with the failing listener and real
    // ports.
    m_server->Stop();
    m_server->SetPeerListener(&listener);
    testing::internal::CaptureStdout();
    // 192.0.2.1 (a documentation address) is bound to no interface here.
    EXPECT_NE(m_server->Init("192.0.2.1", 45011, 45012), AW_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: the UDP query service could not listen on 192.0.2.1:45011"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ERROR: the peer listener could not listen on 192.0.2.1:45012"),
              std::string::npos)
        << out;
    // The failure of the UDP service does not stop the peer listener from being tried, exactly
    // once.
    EXPECT_EQ(listener.m_starts, 1);
    m_server->Stop();
    m_server->SetPeerListener(nullptr);
}

// Peer management and remote forwarding asked for by a local process.
TEST_F(IpcServerTest, PeerRequestsFromAProcess) {
    std::atomic<int> destroyed{0};
    std::atomic<CFakeChannel*> made{nullptr};
    m_server->SetPeerChannelFactory([&](IVornPeerChannelSink* aSink,
                                        const IVornPeerChannel::Info& aLocal,
                                        const IVornPeerChannel::Info& aPeer) {
        CFakeChannel* ch = new CFakeChannel(aSink, aLocal, aPeer);
        ch->m_destroyed = &destroyed;
        made = ch;
        return ch;
    });
    CFakeListener listener;
    m_server->SetPeerListener(&listener);
    Client a = Registered("alpha", 310);

    // The ADD_PEER frame is 24 bytes: address at 8, port at 12, cluster at 16, data center at 20.
    CVornFrame add(VORN_MSG_ADD_PEER, 24);
    add.Put32(8, 0x0A010205);
    add.Put16(12, 6000);
    add.Put32(16, 7);
    add.Put32(20, 13);
    add.Finish();
    a->Send(std::string(add.Data(), add.Length()));
    ASSERT_TRUE(vorntest::WaitFor([&] { return made.load() != nullptr; }, 3000));
    EXPECT_EQ(made.load()->m_peer.ipv4, 0x0A010205u);
    EXPECT_EQ(made.load()->m_peer.port, 6000);
    EXPECT_EQ(made.load()->m_peer.dataCenterId, 13u);
    EXPECT_TRUE(a->WaitFrame(VORN_MSG_PEER_ADDED));

    CVornFrame fwd(VORN_MSG_REMOTE_FORWARD, 20);
    fwd.Put16(10, 77);
    fwd.Finish();
    a->Send(std::string(fwd.Data(), fwd.Length()));
    ASSERT_TRUE(vorntest::WaitFor([&] { return !made.load()->Sent().empty(); }, 3000));
    // A remote forward from a process goes out on the peer channel unchanged.
    EXPECT_EQ(made.load()->Sent().back(), std::string(fwd.Data(), fwd.Length()));

    CVornFrame restart(VORN_MSG_PEER_LISTENER_RESTART, 14);
    restart.Put32(8, 0x7F000001);
    restart.Put16(12, 7001);
    restart.Finish();
    a->Send(std::string(restart.Data(), restart.Length()));
    CVornFrame stop(VORN_MSG_PEER_LISTENER_STOP, 8);
    stop.Finish();
    a->Send(std::string(stop.Data(), stop.Length()));
    ASSERT_TRUE(vorntest::WaitFor([&] { return listener.Calls().size() == 3; }, 3000));
    // A restart stops the listener and starts it on the given address, then the stop frame stops
    // it again.
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"stop", "start 127.0.0.1:7001", "stop"}));

    CVornFrame remove(VORN_MSG_REMOVE_PEER, 12);
    remove.Put32(8, 0x0A010205);
    remove.Finish();
    a->Send(std::string(remove.Data(), remove.Length()));
    // REMOVE_PEER destroys the channel, and the process is told with PEER_REMOVED.
    ASSERT_TRUE(vorntest::WaitFor([&] { return destroyed == 1; }, 3000));
    EXPECT_TRUE(a->WaitFrame(VORN_MSG_PEER_REMOVED));
    EXPECT_EQ(m_server->GetPeerCount(), 0u);
    m_server->SetPeerListener(nullptr);
}

TEST_F(IpcServerTest, ReadyReportAnswersTheProcessThatAskedForTheStart) {
    CProcessManager* pm = CProcessManager::Instance();
    // Added only once, because the process manager outlives each test.
    if (!pm->FindProcess("listed")) {
        CProcessInfo* rec = new CProcessInfo();
        rec->processname = "listed";
        ASSERT_EQ(pm->AddProcess((Root() / "bin/listed").c_str(), rec), 0);
    }
    struct Case {
        const char* state;
        uint16_t answer;
    };
    // "start" must be answered with START_DONE and "restart" with RESTART_DONE, each 12 bytes with
    // 0 at offset 8 and never the other kind.
    for (const Case& k :
         {Case{"start", VORN_MSG_START_DONE}, Case{"restart", VORN_MSG_RESTART_DONE}}) {
        SCOPED_TRACE(k.state);
        Client requester = Registered("alpha", 400);
        {
            // The operation is set under the manager's lock before the target registers and sends
            // its ready report.
            CAWMutexGuardT<CAWMutexThread> g(pm->GetLock());
            pm->FindProcess("listed")->SetOperation("alpha", k.state);
        }
        Client target = Registered("listed", 401);
        target->Send(vorntest::NamedFrame(VORN_MSG_PROCESS_REPORT, "listed"));
        std::string f;
        ASSERT_TRUE(requester->WaitFrame(k.answer, &f));
        EXPECT_EQ(f.size(), 12u);
        EXPECT_EQ(VornGet32(f.data() + 8), 0u);
        EXPECT_FALSE(requester->HasFrame(k.answer == VORN_MSG_START_DONE ? VORN_MSG_RESTART_DONE
                                                                         : VORN_MSG_START_DONE));
        requester->Close(0);
        target->Close(0);
        // The endpoint table must be empty before the second case, which reuses the same numbers.
        ASSERT_TRUE(vorntest::WaitFor([&] { return m_server->IsEndpointTableEmpty(); }, 3000));
    }
}

}  // namespace
