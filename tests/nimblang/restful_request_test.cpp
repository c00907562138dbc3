// "restful.HttpRequest" against Python's http.server, plain and TLS with a
// test CA: the response event, the time limit, credentials, certificate
// checks and the response limit.
#include <chrono>
#include <thread>

#include "nimblang/RestfulRequest.h"
#include "restful_request_peers.h"

using namespace peers;

namespace {

const auto* s_Env = ::testing::AddGlobalTestEnvironment(new CCertEnv(kHttpServer, kWsServer));

class RestfulRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Thread.Ok());
        m_Thread.Run([this] {
            m_pManager = new CRestfulRequestManager(&m_Host);
            return 0L;
        });
    }
    void TearDown() override {
        // On the thread that holds the time limits, as the host does.
        m_Thread.Run([this] {
            delete m_pManager;
            return 0L;
        });
    }
    // Starts a request on the host thread, as the engine calls the host.
    int Request(const std::string& aMethod, const std::string& aUrl, const std::string& aData = "",
                const std::string& aUser = "", const std::string& aPassword = "",
                const std::string& aEvent = "onResponse") {
        return static_cast<int>(m_Thread.Run([&] {
            return static_cast<long>(m_pManager->CreateRequest(
                aMethod.c_str(), aUrl.c_str(), aData.c_str(), aUser.c_str(), aPassword.c_str(),
                aEvent.c_str(), 7, 99));
        }));
    }
    size_t Count() { return m_pManager->GetRequestCount(); }

    CRecordingHost m_Host;
    CHostThread m_Thread;
    CRestfulRequestManager* m_pManager = nullptr;
};

TEST_F(RestfulRequestTest, ResponseEventCarriesStatusAndBody) {
    CPython py("peer_http.py");
    ASSERT_NE(py.Port(), 0);
    struct Case {
        std::string method, path, data, user, password, event;
        std::string status, bodyPart, auth;
    } cases[] = {
        {"GET", "/a?q=1", "", "", "", "onResponse", "200", "\"path\": \"/a?q=1\"", ""},
        {"POST", "/created", "payload", "user", "pass", "", "201", "\"body\": \"payload\"",
         "Basic dXNlcjpwYXNz"},
        // Credentials go only when both are given.
        {"PUT", "/p", "", "user", "", "onPut", "200", "\"method\": \"PUT\"", ""},
        {"DELETE", "/d", "", "", "pass", "onDel", "200", "\"method\": \"DELETE\"", ""},
    };
    size_t n = 0;
    for (auto& c : cases) {
        ASSERT_EQ(Request(c.method, py.Url("http", c.path), c.data, c.user, c.password, c.event),
                  0);
        auto ev = m_Host.WaitFor(++n);
        ASSERT_EQ(ev.size(), n) << c.path;
        const SRecordedEvent& e = ev.back();
        EXPECT_EQ(e.name, c.event);
        EXPECT_EQ(e.sessionId, 7);
        EXPECT_EQ(e.objectId, 99u);
        EXPECT_EQ(Param(e, "status"), c.status);
        std::string body = Param(e, "eventdata");
        EXPECT_NE(body.find(c.bodyPart), std::string::npos) << body;
        EXPECT_NE(body.find("\"auth\": \"" + c.auth + "\""), std::string::npos) << body;
    }
    // Each request leaves the table with its time limit; no second event.
    EXPECT_TRUE(WaitFor([&] { return Count() == 0; }, 8000));
    EXPECT_EQ(m_Host.Events().size(), n);
}

TEST_F(RestfulRequestTest, TlsFollowsTheSchemeAndChecksTheCertificate) {
    CPython good("peer_http.py", "localhost");
    CPython wrong("peer_http.py", "wrongname");
    CPython plain("peer_http.py");
    ASSERT_NE(good.Port(), 0);
    ASSERT_NE(wrong.Port(), 0);
    ASSERT_NE(plain.Port(), 0);
    ASSERT_EQ(Request("GET", good.Url("https", "/secure", "localhost")), 0);
    auto ev = m_Host.WaitFor(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(Param(ev[0], "status"), "200");
    EXPECT_NE(Param(ev[0], "eventdata").find("/secure"), std::string::npos);
    // "https://" inside the query of a plain url does not make it TLS.
    ASSERT_EQ(Request("GET", plain.Url("http", "/q?next=https://x/")), 0);
    ev = m_Host.WaitFor(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_NE(Param(ev[1], "eventdata").find("next=https://x/"), std::string::npos);
    // A certificate for another name is refused; a url without a scheme
    // makes no connection.  Neither gives an event; both end by time.
    ASSERT_EQ(Request("GET", wrong.Url("https", "/w", "localhost")), 0);
    ASSERT_EQ(Request("GET", "127.0.0.1:1/none"), 0);
    EXPECT_TRUE(WaitFor([&] { return Count() == 0; }, 8000));
    EXPECT_EQ(m_Host.Events().size(), 2u);
}

TEST_F(RestfulRequestTest, NoEventAfterTheTimeLimitOrAboveTheResponseLimit) {
    CPython py("peer_http.py");
    ASSERT_NE(py.Port(), 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Request("GET", py.Url("http", "/slow")), 0);
    ASSERT_EQ(Request("GET", py.Url("http", "/big")), 0);
    EXPECT_EQ(Count(), 2u);
    EXPECT_TRUE(WaitFor([&] { return Count() == 0; }, 8000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    // The slow server answers at 4 s, after its request has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_TRUE(m_Host.Events().empty());
}

TEST_F(RestfulRequestTest, StopFromAnotherThreadEndsRequestsWithoutEvents) {
    CPython py("peer_http.py");
    ASSERT_NE(py.Port(), 0);
    ASSERT_EQ(Request("GET", py.Url("http", "/slow")), 0);
    ASSERT_EQ(Request("GET", "no-scheme"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The host stops on its own thread while the time limits live in the
    // host thread's timer queue: they are ended there.
    m_pManager->StopAll();
    EXPECT_EQ(Count(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_TRUE(m_Host.Events().empty());
    // New requests still work after a stop.
    ASSERT_EQ(Request("GET", py.Url("http", "/again")), 0);
    auto ev = m_Host.WaitFor(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(Param(ev[0], "eventdata").find("/again"), std::string::npos);
}

TEST_F(RestfulRequestTest, IdsGoBackAndAThreadWithoutTimersIsRefused) {
    // A thread without a timer queue could never end a request.
    std::thread plain([&] {
        EXPECT_EQ(m_pManager->CreateRequest("GET", "http://127.0.0.1:1/", "", "", "", "e", 1, 1),
                  AW_ERROR_FAILURE);
    });
    plain.join();
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(m_pManager->RemoveRequest(1), AW_ERROR_FAILURE);
    // Removed requests give their ids back: more requests than the id
    // range holds, one after the other, never run out.  A given-back id
    // comes round again only after every other one (1, which the refused
    // request above gave back, after 8000).
    long failures = m_Thread.Run([this] {
        long bad = 0;
        for (int i = 0; i < 8100; ++i) {
            if (m_pManager->CreateRequest("GET", "no-scheme", "", "", "", "e", 1, 1) != AW_OK ||
                m_pManager->RemoveRequest(static_cast<uint32_t>((i + 1) % 8000 + 1)) != AW_OK) {
                ++bad;
            }
        }
        return bad;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Count(), 0u);
    EXPECT_TRUE(m_Host.Events().empty());
}

}  // namespace
