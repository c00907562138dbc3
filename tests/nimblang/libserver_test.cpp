// The host's library server over real local IPC: clients connect to the
// host's socket and speak message types 1 to 6 byte by byte; the engine is
// a recording stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "../system/nimblang_lib_client.h"
#include "host_fake_engine.h"
#include "host_test_support.h"

// g++ 12 at -O2 inlines a client's last release through the reference-count
// base (at a non-zero offset in the client) and then warns that the delete
// frees a non-heap object; the clients are heap objects and the destructor is
// virtual, so the warning is a false positive in this file.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace {

using hosttest::CTestHost;
using hosttest::CTestProcess;
using hosttest::WaitUntil;
namespace fs = std::filesystem;
using nimbtest::CLibClient;
using nimbtest::SEvent;
using nimbtest::SFrame;

// Made before main: the IPC layer reads VORN_ROOT when its thread starts.
const std::string& g_root = hosttest::Root().Path();

class LibServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(g_root.empty());
        m_host.reset(new CTestHost(m_engine, g_root));
        EXPECT_EQ(m_process.m_nRunResult, m_host->OnProcessRun(0, 0, &m_process));
        m_path = m_process.ServerPath();
        struct stat st;
        ASSERT_EQ(0, ::lstat(m_path.c_str(), &st)) << m_path;
    }
    void TearDown() override { m_host.reset(); }

    // A connected client, counted in the host's table.
    std::unique_ptr<CLibClient> Connect() {
        const size_t before = m_host->GetClientCount();
        std::unique_ptr<CLibClient> client(new CLibClient());
        EXPECT_TRUE(client->Connect(m_path));
        EXPECT_TRUE(WaitUntil([&] { return m_host->GetClientCount() == before + 1; }));
        return client;
    }

    // Sends a type 4 and returns the type 6 answer (session id, page).
    std::pair<uint64_t, std::string> Create(CLibClient& aClient, const std::string& aPage,
                                            const nimbtest::Pairs& aPairs = {}) {
        EXPECT_TRUE(aClient.Send(4, nimbtest::CreateSessionPayload(aPage, aPairs)));
        SFrame frame;
        EXPECT_TRUE(aClient.Receive(frame));
        EXPECT_EQ(6, frame.type);
        EXPECT_EQ(0u, frame.value);
        if (frame.payload.size() < 12) {
            ADD_FAILURE() << "short type 6";
            return {0, ""};
        }
        const uint32_t n = nimbtest::Get32(frame.payload, 8);
        EXPECT_EQ(12u + n, frame.payload.size());
        return {nimbtest::Get64(frame.payload, 0), frame.payload.substr(12)};
    }

    // "nimblang.PostEvent" as a page calls it from aSession.
    int PagePostEvent(int64_t aSession, const std::string& aValue,
                      CAWMessageBlock* aData = nullptr) {
        XMLParams params;
        params.AddParam("k", aValue.c_str());
        return m_host->OnRemoteCall(aSession, 77, "nimblang.PostEvent", &params, aData);
    }

    // The calls the engine saw of one kind.
    std::vector<SEngineCall> EngineCalls(const std::string& aWhat) {
        std::vector<SEngineCall> out;
        for (auto& c : m_engine.Calls()) {
            if (c.what == aWhat) {
                out.push_back(c);
            }
        }
        return out;
    }

    CFakeEngine m_engine;
    CTestProcess m_process;
    std::unique_ptr<CTestHost> m_host;
    std::string m_path;
};

TEST_F(LibServerTest, RegisteredNameTakesPostEventsUntilItsClientLeaves) {
    auto a = Connect();
    auto b = Connect();
    ASSERT_TRUE(a->Send(1, "nimblang.PostEvent"));
    ASSERT_TRUE(WaitUntil([&] { return PagePostEvent(0, "first") == 0; }));
    SFrame frame;
    ASSERT_TRUE(a->Receive(frame));
    EXPECT_EQ(3, frame.type);
    SEvent ev = nimbtest::ParseEvent(frame.payload);
    ASSERT_TRUE(ev.ok);
    EXPECT_EQ("nimblang.PostEvent", ev.name);
    EXPECT_EQ(0u, ev.session);
    EXPECT_EQ(77u, ev.object);
    EXPECT_EQ("first", ev.params["k"]);
    EXPECT_EQ(1u, ev.params.size());
    EXPECT_EQ("", ev.data);

    // A second registration, by another client or by the holder itself,
    // keeps the first one and is traced.
    ASSERT_TRUE(b->Send(1, "nimblang.PostEvent"));
    ASSERT_TRUE(a->Send(1, "nimblang.PostEvent"));
    ASSERT_TRUE(WaitUntil([&] {
        int n = 0;
        for (auto& t : m_host->Traces()) {
            n +=
                t == "CNimbLang::AddEventHandler,eventname=nimblang.PostEventalready have." ? 1 : 0;
        }
        return n == 2;
    }));
    EXPECT_EQ(0, PagePostEvent(0, "second"));
    ASSERT_TRUE(a->Receive(frame));
    EXPECT_EQ("second", nimbtest::ParseEvent(frame.payload).params["k"]);
    EXPECT_FALSE(b->Receive(frame, 200));

    // The holder leaves: the name is free and the call finds nobody.
    a->Close();
    ASSERT_TRUE(WaitUntil([&] { return m_host->GetClientCount() == 1; }));
    EXPECT_EQ(AW_ERROR_FAILURE, PagePostEvent(0, "nobody"));
    ASSERT_TRUE(b->Send(1, "nimblang.PostEvent"));
    ASSERT_TRUE(WaitUntil([&] { return PagePostEvent(0, "third") == 0; }));
    ASSERT_TRUE(b->Receive(frame));
    EXPECT_EQ("third", nimbtest::ParseEvent(frame.payload).params["k"]);
}

TEST_F(LibServerTest, ClientsAreNumberedOnwardNeverReusingAnId) {
    auto a = Connect();
    auto b = Connect();
    EXPECT_TRUE(m_host->FindClient(1).Get());
    EXPECT_TRUE(m_host->FindClient(2).Get());
    a->Close();
    ASSERT_TRUE(WaitUntil([&] { return !m_host->FindClient(1).Get(); }));
    auto c = Connect();
    EXPECT_TRUE(m_host->FindClient(3).Get());
    EXPECT_FALSE(m_host->FindClient(1).Get());
}

TEST_F(LibServerTest, SessionsAreCreatedInsideScriptsAndAnsweredWithTheirIds) {
    std::ofstream(g_root + "/scripts/worker.xml") << "<nimblang/>";
    m_engine.SetCreateIds({7, 7, 0, 9});
    auto a = Connect();
    auto b = Connect();
    ASSERT_TRUE(b->Send(1, "nimblang.PostEvent"));

    auto reply = Create(*a, "worker.xml", {{"x", "1"}, {"y", "two"}, {"x", "3"}});
    EXPECT_EQ(7u, reply.first);
    EXPECT_EQ("worker.xml", reply.second);
    auto creates = EngineCalls("create");
    ASSERT_EQ(1u, creates.size());
    EXPECT_EQ(fs::weakly_canonical(g_root + "/scripts/worker.xml").string(), creates[0].name);
    EXPECT_EQ(2u, creates[0].params.GetCount());
    EXPECT_EQ("3", std::string(creates[0].params.GetParam("x").c_str()));
    EXPECT_EQ("two", std::string(creates[0].params.GetParam("y").c_str()));

    // The same id twice is listed once; an id of 0 (none made) never is.
    EXPECT_EQ(7u, Create(*a, g_root + "/scripts/worker.xml").first);
    EXPECT_EQ(0u, Create(*a, "worker.xml").first);
    auto client = m_host->FindClient(1);
    ASSERT_TRUE(client.Get());
    EXPECT_EQ(std::vector<uint64_t>{7}, client->GetSessions());

    // A session's own client gets "nimblang.PostEvent" before the holder of
    // the name; the main session's call goes to the holder.
    SFrame frame;
    EXPECT_EQ(0, PagePostEvent(7, "mine"));
    ASSERT_TRUE(a->Receive(frame));
    EXPECT_EQ("mine", nimbtest::ParseEvent(frame.payload).params["k"]);
    EXPECT_EQ(7u, nimbtest::ParseEvent(frame.payload).session);
    EXPECT_EQ(0, PagePostEvent(0, "main"));
    ASSERT_TRUE(b->Receive(frame));
    EXPECT_EQ("main", nimbtest::ParseEvent(frame.payload).params["k"]);
    EXPECT_FALSE(a->Receive(frame, 200));
}

TEST_F(LibServerTest, PageNamesOutsideScriptsAreRefused) {
    fs::create_directories(g_root + "/other");
    std::ofstream(g_root + "/other/page.xml") << "<nimblang/>";
    std::error_code ec;
    fs::remove(g_root + "/scripts/link", ec);
    fs::create_directory_symlink(g_root + "/other", g_root + "/scripts/link");
    m_engine.SetCreateIds({5, 5, 5, 5, 5, 5});
    auto a = Connect();
    for (const std::string& page :
         {std::string("../other/page.xml"), g_root + "/other/page.xml", std::string("/etc/passwd"),
          std::string("link/page.xml"), std::string("sub/../../other/page.xml"), std::string("")}) {
        auto reply = Create(*a, page);
        EXPECT_EQ(0u, reply.first) << page;
        EXPECT_EQ(page, reply.second);
    }
    EXPECT_TRUE(EngineCalls("create").empty());
    EXPECT_TRUE(m_host->WaitTrace("\"../other/page.xml\" refused"));
    // A name inside scripts/ that has no file yet still goes to the engine.
    EXPECT_EQ(5u, Create(*a, "sub/new.xml").first);
    ASSERT_EQ(1u, EngineCalls("create").size());
}

TEST_F(LibServerTest, AClientDestroysOnlyItsOwnSessions) {
    m_engine.SetCreateIds({12});
    auto a = Connect();
    auto b = Connect();
    ASSERT_EQ(12u, Create(*a, "page.xml").first);

    ASSERT_TRUE(b->Send(5, nimbtest::DestroySessionPayload(12)));
    ASSERT_TRUE(b->Send(5, nimbtest::DestroySessionPayload(0)));
    ASSERT_TRUE(b->Send(5, nimbtest::DestroySessionPayload(UINT64_MAX)));
    ASSERT_TRUE(b->Send(5, nimbtest::DestroySessionPayload(12).substr(0, 7)));
    ASSERT_TRUE(WaitUntil([&] {
        return m_host->Traced("try to destroy invalid session, sessionid=18446744073709551615");
    }));
    EXPECT_TRUE(m_host->Traced("try to destroy invalid session, sessionid=0"));
    EXPECT_TRUE(m_host->WaitTrace("destroy of session 12 refused"));
    EXPECT_TRUE(m_host->WaitTrace("message type 5 of 7 bytes dropped"));
    EXPECT_TRUE(EngineCalls("destroy").empty());

    // The creator may, with trailing bytes ignored; its list shrinks.
    ASSERT_TRUE(a->Send(5, nimbtest::DestroySessionPayload(12) + "tail"));
    ASSERT_EQ(1u, m_engine.WaitFor(2).size() - 1);
    auto destroys = EngineCalls("destroy");
    ASSERT_EQ(1u, destroys.size());
    EXPECT_EQ(12, destroys[0].sessionId);
    EXPECT_TRUE(m_host->FindClient(1)->GetSessions().empty());
}

TEST_F(LibServerTest, PostedEventsReachTheEngineAndMalformedOnesAreDropped) {
    auto a = Connect();
    // Each malformed message is followed by nothing the engine sees; a good
    // one after them shows they were passed over in order.
    const std::string good = nimbtest::PostEventPayload(3, 99, "svc.ping", {{"a", "1"}, {"b", ""}},
                                                        std::string("d\0t", 3));
    std::string longName = nimbtest::PostEventPayload(0, 0, "abc", {}, "");
    longName[19] = 9;  // name length 9 past 3 bytes
    std::string manyPairs = nimbtest::PostEventPayload(0, 0, "n", {}, "");
    manyPairs[24] = 0x7f;  // a pair count far beyond the payload
    std::string longKey = nimbtest::PostEventPayload(0, 0, "n", {{"k", "v"}}, "");
    longKey[28] = 0x10;  // key length 0x10000001
    std::string longData = nimbtest::PostEventPayload(0, 0, "n", {}, "xy");
    longData[longData.size() - 3] = 3;  // data length 3 past 2 bytes
    const std::string bigSession = nimbtest::PostEventPayload(8193, 0, "n", {}, "");
    const std::string wideSession = nimbtest::PostEventPayload(1ull << 32, 0, "n", {}, "");
    const std::string shortOne(27, '\0');
    for (const std::string* bad : std::vector<const std::string*>{
             &longName, &manyPairs, &longKey, &longData, &bigSession, &wideSession, &shortOne}) {
        ASSERT_TRUE(a->Send(2, *bad));
    }
    // Exactly 28 bytes: an empty name, no pairs, no data.
    ASSERT_TRUE(a->Send(2, std::string(28, '\0')));
    ASSERT_TRUE(a->Send(2, good));
    auto calls = m_engine.WaitFor(2);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("post", calls[0].what);
    EXPECT_EQ("", calls[0].name);
    EXPECT_EQ(0, calls[0].sessionId);
    EXPECT_EQ(0u, calls[0].params.GetCount());
    EXPECT_EQ("", calls[0].data);
    EXPECT_EQ("svc.ping", calls[1].name);
    EXPECT_EQ(3, calls[1].sessionId);
    EXPECT_EQ(99u, calls[1].objectId);
    EXPECT_EQ("1", std::string(calls[1].params.GetParam("a").c_str()));
    EXPECT_EQ(2u, calls[1].params.GetCount());
    EXPECT_EQ(std::string("d\0t", 3), calls[1].data);
    int dropped = 0;
    for (auto& t : m_host->Traces()) {
        dropped += t.find("message type 2 of") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(7, dropped);
    EXPECT_TRUE(m_host->WaitTrace("session id outside the engine's range"));

    // Types the host only sends, and unknown ones, change nothing.
    ASSERT_TRUE(a->Send(3, good));
    ASSERT_TRUE(a->Send(6, good));
    ASSERT_TRUE(a->Send(99, ""));
    ASSERT_TRUE(a->Send(4, std::string(3, '\0')));
    std::string badPairs = nimbtest::CreateSessionPayload("p.xml", {{"k", "v"}});
    badPairs[10] = 1;  // a pair count of 0x10001
    ASSERT_TRUE(a->Send(4, badPairs));
    ASSERT_TRUE(a->Send(2, good));
    EXPECT_EQ(3u, m_engine.WaitFor(3).size());
    EXPECT_TRUE(m_host->WaitTrace("message type 4 of 3 bytes dropped"));
    EXPECT_TRUE(m_host->WaitTrace("message type 4 of 23 bytes dropped"));
    SFrame frame;
    EXPECT_FALSE(a->Receive(frame, 200));
}

TEST_F(LibServerTest, PostEventToAllSendsTheSameBytesToEveryClient) {
    XMLParams params;
    params.AddParam("p", "q");
    EXPECT_EQ(0, m_host->OnRemoteCall(4, 0, "nimblang.PostEventToAll", &params, nullptr));

    auto a = Connect();
    auto b = Connect();
    CAWMessageBlock second(4, "5678", 0, 4);
    CAWMessageBlock first(4, "1234", 0, 4);
    first.Append(&second);
    EXPECT_EQ(0, m_host->OnRemoteCall(4, 8, "nimblang.PostEventToAll", &params, &first));
    EXPECT_EQ(8u, first.GetChainedLength());
    for (CLibClient* c : {a.get(), b.get()}) {
        SFrame frame;
        ASSERT_TRUE(c->Receive(frame));
        SEvent ev = nimbtest::ParseEvent(frame.payload);
        ASSERT_TRUE(ev.ok);
        EXPECT_EQ("nimblang.PostEventToAll", ev.name);
        EXPECT_EQ(4u, ev.session);
        EXPECT_EQ(8u, ev.object);
        EXPECT_EQ("q", ev.params["p"]);
        EXPECT_EQ("12345678", ev.data);
    }
}

TEST_F(LibServerTest, StopClosesClientsAndTheSocketAndRefusesEvents) {
    auto a = Connect();
    ASSERT_TRUE(a->Send(1, "nimblang.PostEvent"));
    ASSERT_TRUE(WaitUntil([&] { return PagePostEvent(0, "x") == 0; }));
    m_host->Stop();
    EXPECT_TRUE(a->WaitClosed(10000));
    EXPECT_EQ(0u, m_host->GetClientCount());
    struct stat st;
    EXPECT_NE(0, ::lstat(m_path.c_str(), &st));
    CLibClient late;
    EXPECT_FALSE(late.Connect(m_path));

    // Events and host functions no longer reach the engine.
    const size_t before = m_engine.Calls().size();
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, m_host->SendXmlEvent(0, 0, "late", nullptr, nullptr));
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, m_host->PostXmlEvent(0, 0, "late", nullptr, nullptr));
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, PagePostEvent(0, "y"));
    EXPECT_EQ(before, m_engine.Calls().size());
    m_host->Stop();
}

}  // namespace
