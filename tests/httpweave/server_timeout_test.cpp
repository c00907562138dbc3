// The HTTP server's timeouts, set short for this program: a request left
// unanswered, a body that keeps arriving, and clients that send half a
// request or leave.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "TestServer.h"

using namespace httptest;

namespace {

// Read before the layer's first use.  A piece of a request must come within
// the read timeout (long enough for the fast requests of a loaded machine to
// be answered well within it); a complete request must be answered within
// the response timeout.
const int kReadTimeoutMs = 15000;
const int kResponseTimeoutMs = 1500;
const int s_EnvSet = [] {
    setenv("VORN_HTTP_READ_TIMEOUT_MS", std::to_string(kReadTimeoutMs).c_str(), 1);
    setenv("VORN_HTTP_RESPONSE_TIMEOUT_MS", std::to_string(kResponseTimeoutMs).c_str(), 1);
    return 0;
}();

std::string Url(unsigned short aPort, const std::string& aPath = "/") {
    return "http://127.0.0.1:" + std::to_string(aPort) + aPath;
}

TEST(HttpServerTimeouts, UnansweredRequestGets504AndTheSinkHearsTheEnd) {
    CTestServer srv;
    srv.m_OnRequest = [](CConn&, const std::string&) {};
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    CRawSocket s(port);
    ASSERT_TRUE(s.Ok());
    auto start = std::chrono::steady_clock::now();
    s.Send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string reply = s.ReadAll(30000, &closed);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 504"), 0) << reply;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, std::chrono::milliseconds(kResponseTimeoutMs - 100));
    auto conns = srv.Conns();
    ASSERT_EQ(conns.size(), 1u);
    // The layer reads what the client still sends for a few seconds before
    // it closes and reports the end.
    EXPECT_TRUE(WaitFor([&] { return conns[0]->m_nDisconnects.load() == 1; }, 30000));
    // A late answer is refused rather than sent on a closed connection.
    CAWMessageBlock mb(4, "late", 0, 4);
    EXPECT_NE(conns[0]->m_Channel->SendData(mb), AW_OK);
    EXPECT_EQ(conns[0]->m_Channel->GetHandle(), -1);
}

// The response timeout counts from the end of the request: a body that
// keeps arriving for longer than that, each piece well within the read
// timeout, reaches the handler and gets its answer.
TEST(HttpServerTimeouts, ABodyStillArrivingIsNotCutShortByTheResponseTimeout) {
    CTestServer srv;
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    CRawSocket s(port);
    ASSERT_TRUE(s.Ok());
    const std::string body = "abcdefghij";
    ASSERT_TRUE(s.Send("POST /trickle HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    auto start = std::chrono::steady_clock::now();
    for (char c : body) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kResponseTimeoutMs / 6));
        ASSERT_TRUE(s.Send(std::string(1, c)));
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kResponseTimeoutMs));
    bool closed = false;
    std::string reply = s.ReadAll(30000, &closed);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
    EXPECT_NE(reply.find("\r\n\r\necho:" + body), std::string::npos) << reply;
    EXPECT_TRUE(closed);
    EXPECT_EQ(srv.m_nRequests.load(), 1);
}

TEST(HttpServerTimeouts, SlowAndVanishingClientsDoNotStallOthers) {
    CTestServer srv;
    // The threads that answer late; joined before the server goes, however
    // the test ends.
    struct CAnswers {
        std::mutex m_Lock;
        std::vector<std::thread> m_Threads;
        ~CAnswers() {
            std::lock_guard<std::mutex> g(m_Lock);
            for (auto& t : m_Threads) {
                t.join();
            }
        }
    } answers;
    // Answers /slow after 500 ms from a thread of the test, everything else at once.
    srv.m_OnRequest = [&](CConn& c, const std::string&) {
        CAWString path;
        c.m_Channel->GetRequestPath(path);
        if (std::string(path.c_str()) == "/slow") {
            std::lock_guard<std::mutex> g(answers.m_Lock);
            answers.m_Threads.emplace_back([&c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                CAWMessageBlock mb(2, "ok", 0, 2);
                c.m_Channel->SendData(mb);
            });
            return;
        }
        CAWMessageBlock mb(4, "fast", 0, 4);
        c.m_Channel->SendData(mb);
    };
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);

    // Half a request header that never ends, a client that sends its request
    // and leaves, and a client that never reads its response.
    std::vector<std::unique_ptr<CRawSocket>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<CRawSocket>(port));
        slow.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
    for (int i = 0; i < 5; ++i) {
        CRawSocket leaver(port);
        leaver.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::string out;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(RunCapture("curl -s -m 20 " + Url(port, "/f"), out), 0);
        EXPECT_EQ(out, "fast");
    }
    // Every fast request was answered while the half requests still held
    // their connections: none of them waited for the slow clients to be
    // timed out.
    for (auto& s : slow) {
        bool closed = true;
        s->ReadAll(1, &closed);
        EXPECT_FALSE(closed);
    }

    // The half requests are closed after the read timeout.
    bool closed = false;
    slow[0]->ReadAll(kReadTimeoutMs + 30000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(srv.m_nRequests.load(), 15);
}

}  // namespace
