// The REST server host functions against real clients: curl, Python's
// http.client and websockets, HTTPS with a certificate made by openssl.  The
// recording host answers each request event the way a page does, by calling
// the send-response host function from inside the synchronous event.
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>

#include "../httpweave/HttpTestSupport.h"
#include "RecordingHost.h"
#include "nimblang/RestfulServer.h"

using namespace httptest;

namespace {

// A short response timeout for the unanswered-request case; read at the
// layer's first use.
const int s_EnvSet = [] {
    // The lambda runs during static initialisation, before main and before any test, so every
    // server in this program sees 1500 ms. The third argument, 1, overwrites a value that the
    // environment already holds.
    setenv("VORN_HTTP_RESPONSE_TIMEOUT_MS", "1500", 1);
    return 0;
}();

// A recording host whose synchronous events run a "page": a function of the
// test, called on the delivering thread before SendXmlEvent returns.
class CPageHost : public CRecordingHost {
public:
    // Runs on the delivering thread for each synchronous event, after it has been recorded. When
    // it is empty, the request event is recorded and nothing answers it.
    std::function<void(const SRecordedEvent&)> m_Page;
    // Data events counted only (not recorded) when false.
    std::atomic<bool> m_bRecordData{true};
    // Counts every posted "wsdata" event, whether or not it is recorded, so a test can still see
    // traffic with recording off.
    std::atomic<int> m_nData{0};

    // Posted events, such as result and WebSocket events, go to the base recorder unchanged. With
    // recording off, "wsdata" is counted and dropped, and AW_OK still goes back, so the caller
    // sees a delivered event.
    int PostXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                     XMLParams* params, CAWMessageBlock* data) override {
        if (eventName == "wsdata") {
            ++m_nData;
            if (!m_bRecordData) {
                return AW_OK;
            }
        }
        return CRecordingHost::PostXmlEvent(sessionId, objectId, eventName, params, data);
    }

    // The base recorder runs first, so Requests() already holds the event while a page blocks
    // inside it, as the hold case of the destroy test needs.
    int SendXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                     XMLParams* params, CAWMessageBlock* data) override {
        int rv = CRecordingHost::SendXmlEvent(sessionId, objectId, eventName, params, data);
        // Only sessionId, name and params are filled in. Every page in these tests reads just
        // params.
        SRecordedEvent event;
        event.sessionId = sessionId;
        event.name = eventName.c_str();
        event.params = *params;
        if (m_Page) {
            m_Page(event);
        }
        return rv;
    }
};

// Gives a parameter as a std::string. A key that is absent compares equal to "", as the cookie and
// Authorization checks on the DELETE request expect.
std::string P(const XMLParams& aParams, const char* aKey) {
    return aParams.GetParam(aKey).c_str();
}

// Each test gets a fresh manager rooted at its own temporary home, so the first server of every
// test gets id 1.
class RestfulServerTest : public ::testing::Test {
protected:
    // m_Home and m_Host are declared before m_Manager, so they exist when the manager is built.
    // SetHome fixes the root that certificate and response-file paths must resolve inside.
    RestfulServerTest() : m_Manager(new CRestfulServerManager(&m_Host)) {
        m_Manager->SetHome(m_Home.Path());
    }
    ~RestfulServerTest() override {
        // Resetting in the destructor body, before any member is destroyed, keeps m_ResultLock and
        // m_Results alive for any page that runs while the manager shuts down.
        m_Manager.reset();
    }

    // Creates a server through the host function; its result event's
    // parameters (result, desc, objectid).
    XMLParams Create(const std::string& aProtocol, const std::string& aPort,
                     const std::string& aCert = "", const std::string& aKey = "") {
        // The count taken beforehand lets WaitFor wait for exactly one more event: the posted
        // result of this call.
        size_t before = m_Host.Events().size();
        XMLParams in;
        in.AddParam("listenip", "127.0.0.1");
        in.AddParam("listenport", aPort.c_str());
        in.AddParam("protocol", aProtocol.c_str());
        in.AddParam("dataevent", "onrequest");
        in.AddParam("cerfile", aCert.c_str());
        in.AddParam("keyfile", aKey.c_str());
        in.AddParam("resultevent", "oncreated");
        // CreateServer returns AW_OK even when no server starts. The failure comes only as
        // "result" "1" in the result event.
        EXPECT_EQ(m_Manager->CreateServer(7, 99, &in), AW_OK);
        auto events = m_Host.WaitFor(before + 1);
        EXPECT_EQ(events.size(), before + 1);
        const SRecordedEvent& e = events.back();
        EXPECT_EQ(e.name, "oncreated");
        EXPECT_EQ(e.sessionId, 7);
        EXPECT_EQ(e.objectId, 99u);
        EXPECT_FALSE(e.sent);
        return e.params;
    }

    // Starts an HTTP server answered by aAnswer (extra response parameters
    // from the request event): its id and port.
    std::pair<int, unsigned short> StartAnswering(
        std::function<void(const SRecordedEvent&, XMLParams&)> aAnswer) {
        // The free port is found first and then passed as text, because "listenport" is a string
        // parameter.
        unsigned short port = FreePort();
        XMLParams r = Create("http", std::to_string(port));
        EXPECT_EQ(P(r, "result"), "0");
        // atoi gives 0 if creation failed, and 0 is the "objectid" a failed result carries.
        int id = std::atoi(P(r, "objectid").c_str());
        // The page captures id and aAnswer by value, so it outlives this call. It answers each
        // request inside its event, naming the channel by the request's "transportid", and records
        // SendHttpResponse's return value under the lock, because the test thread reads m_Results
        // while pages run on delivering threads.
        m_Host.m_Page = [this, id, aAnswer](const SRecordedEvent& e) {
            XMLParams out;
            out.AddParam("objectid", std::to_string(id).c_str());
            out.AddParam("transportid", e.params.GetParam("transportid"));
            aAnswer(e, out);
            std::lock_guard<std::mutex> g(m_ResultLock);
            m_Results.push_back(m_Manager->SendHttpResponse(&out));
        };
        return {id, port};
    }

    // Keeps only events flagged as sent, which are the synchronous request events. The result and
    // WebSocket events that these tests check all have the flag false.
    std::vector<SRecordedEvent> Requests() {
        std::vector<SRecordedEvent> out;
        for (auto& e : m_Host.Events()) {
            if (e.sent) {
                out.push_back(e);
            }
        }
        return out;
    }

    CTempDir m_Home;
    CPageHost m_Host;
    std::unique_ptr<CRestfulServerManager> m_Manager;
    std::mutex m_ResultLock;
    std::vector<int> m_Results;
};

TEST_F(RestfulServerTest, RequestsBecomeEventsAndThePageAnswersThem) {
    auto [id, port] = StartAnswering([](const SRecordedEvent& e, XMLParams& out) {
        out.AddParam("status", "201");
        out.AddParam("statustext", "Made It");
        out.AddParam("Content-Type", "text/plain");
        out.AddParam("X-Page", "yes");
        out.AddParam("responsedata", ("got:" + P(e.params, "eventdata")).c_str());
    });
    // 1 because the manager is new for this test and this is its first server.
    ASSERT_EQ(id, 1);
    std::string out;
    // -i puts the status line and headers into the output. --data-binary makes curl send a POST
    // with the body byte for byte.
    ASSERT_EQ(RunCapture("curl -s -i -H 'Cookie: a=b' -H 'Authorization: Basic eHk6eg==' "
                         "--data-binary 'the body' 'http://127.0.0.1:" +
                             std::to_string(port) + "/api/x?q=1'",
                         out),
              0);
    // rfind with position 0 tests for a prefix: the status code and text come from the page's
    // "status" and "statustext".
    EXPECT_EQ(out.rfind("HTTP/1.1 201 Made It\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("X-Page: yes\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/plain\r\n"), std::string::npos) << out;
    // The connection closes after the response, and says so.
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("keep-alive"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\ngot:the body"), std::string::npos) << out;
    // No reserved key became a header.
    for (const char* k : {"transportid", "objectid", "status:", "statustext", "responsedata"}) {
        EXPECT_EQ(out.find(k), std::string::npos) << k << "\n" << out;
    }

    // Python's http.client, without a cookie or credentials.
    std::string script = m_Home.Write("c.py", R"(import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
c.request('DELETE', '/thing/7')
r = c.getresponse()
print(r.status, r.reason, r.getheader('X-Page'), r.read().decode())
)");
    ASSERT_EQ(RunCapture("/usr/bin/python3 " + script + " " + std::to_string(port), out), 0)
        << out;
    // The DELETE carries no body, so "eventdata" is empty and the body is just "got:".
    EXPECT_EQ(out, "201 Made It yes got:\n");

    auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    const XMLParams& first = requests[0].params;
    EXPECT_EQ(requests[0].name, "onrequest");
    EXPECT_EQ(requests[0].sessionId, 7);
    // Request events carry objectId 0, although the create call passed 99.
    EXPECT_EQ(requests[0].objectId, 0u);
    EXPECT_EQ(P(first, "method"), "POST");
    EXPECT_EQ(P(first, "requestpath"), "/api/x?q=1");
    EXPECT_EQ(P(first, "eventdata"), "the body");
    EXPECT_EQ(P(first, "cookie"), "a=b");
    EXPECT_EQ(P(first, "Authorization"), "Basic eHk6eg==");
    // Six keys are method, requestpath, eventdata, cookie, Authorization and transportid. The
    // second request also has six, so cookie and Authorization appear even when the client sent no
    // such header.
    EXPECT_EQ(first.GetCount(), 6u);
    const XMLParams& second = requests[1].params;
    EXPECT_EQ(P(second, "method"), "DELETE");
    EXPECT_EQ(P(second, "cookie"), "");
    EXPECT_EQ(P(second, "Authorization"), "");
    EXPECT_EQ(second.GetCount(), 6u);
    {
        std::lock_guard<std::mutex> g(m_ResultLock);
        // One AW_OK per request, in the order the two clients ran.
        EXPECT_EQ(m_Results, (std::vector<int>{AW_OK, AW_OK}));
    }

    // Answered, a channel is gone: a second answer to it is refused.
    CAWAutoPtr<CRestfulServer> server = m_Manager->FindServer(id);
    ASSERT_NE(server.Get(), nullptr);
    // Answering removed the channel, so the lookup by "transportid" that follows finds nothing.
    EXPECT_EQ(server->GetChannelCount(), 0u);
    XMLParams again;
    again.AddParam("objectid", "1");
    again.AddParam("transportid", first.GetParam("transportid"));
    EXPECT_EQ(m_Manager->SendHttpResponse(&again), AW_ERROR_FAILURE);
}

TEST_F(RestfulServerTest, HttpsWithACertificateMadeByOpenssl) {
    // Each call makes a key and certificate named by its second argument, signed by the test CA.
    // The "other" key is not the one that server.crt was issued for.
    ASSERT_TRUE(MakeCertificates(m_Home.Path(), "server", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(MakeCertificates(m_Home.Path(), "other", "DNS:localhost"));
    // Files that cannot be used: no server.
    XMLParams bad = Create("https", std::to_string(FreePort()), m_Home.File("server.crt"),
                           m_Home.File("other.key"));
    // A certificate whose key does not match fails at creation, and no id is kept.
    EXPECT_EQ(P(bad, "result"), "1");
    EXPECT_EQ(P(bad, "objectid"), "0");
    // A good pair outside the project home, named directly or through "..":
    // no server either.
    CTempDir outside;
    ASSERT_TRUE(MakeCertificates(outside.Path(), "server", "DNS:localhost,IP:127.0.0.1"));
    // The second pair starts with the home path but climbs out of it through "..", to the same
    // file as the first pair. Refusing both shows the check uses the resolved path, not a text
    // prefix.
    for (const auto& files :
         {std::make_pair(outside.File("server.crt"), outside.File("server.key")),
          std::make_pair(m_Home.File("../" + std::filesystem::path(outside.Path()).filename().string() +
                                     "/server.crt"),
                         m_Home.File("server.key"))}) {
        XMLParams refused = Create("https", std::to_string(FreePort()), files.first, files.second);
        EXPECT_EQ(P(refused, "result"), "1") << files.first;
    }

    unsigned short port = FreePort();
    XMLParams r =
        Create("https", std::to_string(port), m_Home.File("server.crt"), m_Home.File("server.key"));
    ASSERT_EQ(P(r, "result"), "0");
    EXPECT_EQ(P(r, "desc"), "ok");
    std::string id = P(r, "objectid");
    // No "status" is given, and the Python client below reads 200, the default status.
    m_Host.m_Page = [this, id](const SRecordedEvent& e) {
        XMLParams out;
        out.AddParam("objectid", id.c_str());
        out.AddParam("transportid", e.params.GetParam("transportid"));
        out.AddParam("responsedata", ("secure " + P(e.params, "requestpath")).c_str());
        m_Manager->SendHttpResponse(&out);
    };
    std::string out;
    // --cacert trusts only the test CA, and "localhost" matches the certificate's DNS name.
    // Without -i, only the body is captured.
    ASSERT_EQ(RunCapture("curl -s --cacert " + m_Home.File("ca.crt") + " https://localhost:" +
                             std::to_string(port) + "/tls",
                         out),
              0)
        << out;
    EXPECT_EQ(out, "secure /tls");
    std::string script = m_Home.Write("c.py", R"(import http.client, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
c = http.client.HTTPSConnection('localhost', int(sys.argv[1]), context=ctx, timeout=10)
c.request('GET', '/py')
r = c.getresponse()
print(r.status, r.read().decode())
)");
    ASSERT_EQ(RunCapture("/usr/bin/python3 " + script + " " + std::to_string(port) + " " +
                             m_Home.File("ca.crt"),
                         out),
              0)
        << out;
    EXPECT_EQ(out, "200 secure /py\n");
}

TEST_F(RestfulServerTest, ServersThatCannotStartReportFailureAndGiveTheirIdBack) {
    // A port in use: listening is refused.
    unsigned short busyPort = FreePort();
    // This server holds busyPort for the "in use" case below and takes id 1.
    XMLParams holder = Create("http", std::to_string(busyPort));
    ASSERT_EQ(P(holder, "result"), "0");
    ASSERT_EQ(P(holder, "objectid"), "1");

    // Every case must fail. 70000 wrapped to 16 bits is 70000 − 65536 = 4464, which the check
    // after the loop probes. Upper-case protocol names are refused like "ftp".
    struct Case {
        std::string protocol, port;
    } cases[] = {
        {"http", ""},      {"http", "0"},      {"http", "x80"},
        {"http", "70000"},  // would be cut to port 4464
        {"http", "65536"}, {"http", "-80"},    {"http", "99999999999999999999"},
        {"HTTP", "8080"},  {"HTTPS", "8443"},  {"ftp", "8080"},
        {"https", std::to_string(FreePort())},  // no certificate
        {"http", std::to_string(busyPort)},      // in use
    };
    // Each case takes an id while it tries and gives it back on failure.
    for (auto& c : cases) {
        XMLParams r = Create(c.protocol, c.port);
        EXPECT_EQ(P(r, "result"), "1") << c.protocol << " " << c.port;
        EXPECT_EQ(P(r, "desc"), "failure");
        EXPECT_EQ(P(r, "objectid"), "0");
    }
    // Only the holder remains. None of the twelve failed cases left an entry behind.
    EXPECT_EQ(m_Manager->GetServerCount(), 1u);
    // Nothing listens on the port that 70000 would have become.
    EXPECT_FALSE(CRawSocket(4464).Ok());
    // Each failed attempt gave its id back, behind the ids never handed out:
    // the next server gets the first of those.
    XMLParams next = Create("http", std::to_string(FreePort()));
    // The twelve cases used and gave back ids 2 to 13 behind the untouched 14 to 8000, so the next
    // server gets 2 + 12 = 14.
    EXPECT_EQ(P(next, "objectid"), std::to_string(2 + std::size(cases)));
}

// The host stops its servers before the engine goes: nothing listens after.
TEST_F(RestfulServerTest, StopAllClosesEveryServer) {
    // Both ports must accept a connection before the stop, so the later refusals come from
    // StopAll.
    unsigned short first = FreePort();
    unsigned short second = FreePort();
    ASSERT_EQ(P(Create("http", std::to_string(first)), "result"), "0");
    ASSERT_EQ(P(Create("http", std::to_string(second)), "result"), "0");
    ASSERT_TRUE(CRawSocket(first).Ok());
    // The table empties before StopAll returns, but the sockets close later on the I/O thread.
    m_Manager->StopAll();
    EXPECT_EQ(m_Manager->GetServerCount(), 0u);
    // The listeners close on their I/O thread, soon after.
    auto listening = [](unsigned short port) {
        for (int i = 0; i < 500; ++i) {
            if (!CRawSocket(port).Ok()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    EXPECT_FALSE(listening(first));
    EXPECT_FALSE(listening(second));
    m_Manager->StopAll();  // a second stop (the destructor's) finds nothing to do
}

TEST_F(RestfulServerTest, StatusHeadersAndFilesFromThePageAreChecked) {
    // www holds a servable file, a symlink to a file outside the home, and a FIFO. Opening the
    // FIFO for reading would block until a writer appears.
    ASSERT_EQ(mkdir(m_Home.File("www").c_str(), 0755), 0);
    m_Home.Write("www/index.html", "<p>home page</p>");
    CTempDir outside;
    outside.Write("secret", "outside secret");
    ASSERT_EQ(symlink(outside.File("secret").c_str(), m_Home.File("www/link").c_str()), 0);
    ASSERT_EQ(mkfifo(m_Home.File("www/fifo").c_str(), 0600), 0);

    // The request path names the case; the page answers from a table.
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> params;
        std::string statusLine;
        std::string body;
        int result;
    } cases[] = {
        {"/empty-status", {{"status", ""}, {"statustext", "Fine"}}, "HTTP/1.1 200 Fine", "", 0},
        {"/abc-status", {{"status", "abc"}, {"statustext", "Fine"}}, "HTTP/1.1 200 Fine", "", 0},
        {"/404", {{"status", "404"}, {"statustext", "Nope"}, {"responsedata", "x"}},
         "HTTP/1.1 404 Nope", "x", 0},
        {"/700", {{"status", "700"}, {"responsedata", "y"}}, "HTTP/1.1 500", "y",
         AW_ERROR_INVALID_ARG},
        {"/99", {{"status", "99"}}, "HTTP/1.1 500", "", AW_ERROR_INVALID_ARG},
        {"/text-crlf", {{"status", "200"}, {"statustext", "OK\r\nInjected: 1"}}, "HTTP/1.1 500",
         "", AW_ERROR_INVALID_ARG},
        {"/headers",
         {{"X-Evil", "a\r\nInjected: 1"},
          {"X-Evil2", "a\nInjected: 2"},
          {"Bad\r\nInjected", "3"},
          {"Content-Length", "1"},
          {"Transfer-Encoding", "chunked"},
          {"Connection", "keep-alive"},
          {"X-Good", "ok"},
          {"responsedata", "hello"}},
         "HTTP/1.1 200",
         "hello",
         0},
        {"/file", {{"responsefilename", "www/index.html"}}, "HTTP/1.1 200", "<p>home page</p>", 0},
        {"/file-abs", {{"responsefilename", m_Home.File("www/index.html")}}, "HTTP/1.1 200",
         "<p>home page</p>", 0},
        {"/file-missing", {{"status", "404"}, {"responsefilename", "www/none"}}, "HTTP/1.1 404",
         "", 0},
        {"/file-dotdot", {{"responsefilename", "www/../../etc/passwd"}}, "HTTP/1.1 200", "", 0},
        {"/file-outside", {{"responsefilename", outside.File("secret")}}, "HTTP/1.1 200", "", 0},
        {"/file-link", {{"responsefilename", "www/link"}}, "HTTP/1.1 200", "", 0},
        {"/file-fifo", {{"responsefilename", "www/fifo"}}, "HTTP/1.1 200", "", 0},
    };
    // The page finds its case through the request path. at() throws on a path missing from the
    // table.
    std::map<std::string, Case*> byPath;
    for (auto& c : cases) {
        byPath[c.path] = &c;
    }
    // Pairs are added in table order, with headers and reserved keys mixed together.
    StartAnswering([&](const SRecordedEvent& e, XMLParams& out) {
        for (auto& kv : byPath.at(P(e.params, "requestpath"))->params) {
            out.AddParam(kv.first.c_str(), kv.second.c_str());
        }
    });
    unsigned short port = 0;
    {
        // Id 1 is the answering server, because it is this test's first. The port is read back
        // from it rather than kept from StartAnswering.
        CAWAutoPtr<CRestfulServer> s = m_Manager->FindServer(1);
        ASSERT_NE(s.Get(), nullptr);
        port = s->GetLocalPort();
    }
    for (auto& c : cases) {
        // A new connection for every case, because the server closes each one after its response.
        CRawSocket s(port);
        ASSERT_TRUE(s.Ok());
        s.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed = false;
        // Reads until the peer closes or 5000 ms pass. The closed flag tells which happened.
        std::string reply = s.ReadAll(5000, &closed);
        EXPECT_TRUE(closed) << c.path;
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.path << "\n" << reply;
        size_t split = reply.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << reply;
        // The head keeps the last header's CRLF (split + 2), so the search for "Connection:
        // close\r\n" also matches when that header comes last.
        std::string head = reply.substr(0, split + 2);
        EXPECT_EQ(reply.substr(split + 4), c.body) << c.path;
        EXPECT_EQ(head.find("Injected"), std::string::npos) << head;
        EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
        EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
        // The length must match the real body: for the headers case, "hello" gives 5, not the
        // page's "1".
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
                  std::string::npos)
            << head;
        if (c.path == "/headers") {
            EXPECT_NE(head.find("X-Good: ok\r\n"), std::string::npos) << head;
        }
        std::lock_guard<std::mutex> g(m_ResultLock);
        ASSERT_FALSE(m_Results.empty());
        // The newest entry is the return value of this case's SendHttpResponse, such as
        // AW_ERROR_INVALID_ARG for status 700.
        EXPECT_EQ(m_Results.back(), c.result) << c.path;
    }
}

TEST_F(RestfulServerTest, AnUnansweredRequestGets504AndLeavesTheTable) {
    auto [id, port] = StartAnswering([](const SRecordedEvent&, XMLParams&) {});
    // Cleared after StartAnswering, so the request is recorded but never answered.
    m_Host.m_Page = nullptr;  // the page never answers
    CRawSocket s(port);
    ASSERT_TRUE(s.Ok());
    s.Send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    // 8000 ms leaves room for the 1500 ms response timeout set at start-up.
    std::string reply = s.ReadAll(8000, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 504", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
    CAWAutoPtr<CRestfulServer> server = m_Manager->FindServer(id);
    ASSERT_NE(server.Get(), nullptr);
    // The 504 goes out first and the channel leaves the table afterwards, so this is polled.
    EXPECT_TRUE(WaitFor([&] { return server->GetChannelCount() == 0; }));
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    XMLParams late;
    late.AddParam("objectid", std::to_string(id).c_str());
    late.AddParam("transportid", requests[0].params.GetParam("transportid"));
    // The timed-out channel is gone, so its "transportid" is refused like an answered one.
    EXPECT_EQ(m_Manager->SendHttpResponse(&late), AW_ERROR_FAILURE);
}

TEST_F(RestfulServerTest, IdsReturnSoThe8001stRequestAndServerAreServed) {
    auto [id, port] = StartAnswering(
        [](const SRecordedEvent&, XMLParams& out) { out.AddParam("responsedata", "k"); });
    // Each request opens and closes its own connection and waits for its answer, so each channel
    // is freed before the next one opens.
    std::string script = m_Home.Write("many.py", R"(import http.client, sys
port, n, bad = int(sys.argv[1]), int(sys.argv[2]), 0
for i in range(n):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    c.request('GET', '/%d' % i)
    r = c.getresponse()
    if r.status != 200 or r.read() != b'k':
        bad += 1
    c.close()
print(bad)
)");
    std::string out;
    ASSERT_EQ(RunCapture("/usr/bin/python3 " + script + " " + std::to_string(port) + " 8005", out,
                         280),
              0)
        << out;
    EXPECT_EQ(out, "0\n");

    // The channel ids: each request had an id no earlier one had, until the
    // range was used up; then the ids came round again in the order freed.
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 8005u);
    for (size_t i = 0; i < requests.size(); ++i) {
        // Request i gets i % 8000 + 1: index 0 gets 1, index 7999 gets 8000, and index 8000 gets 1
        // again, the first id freed.
        EXPECT_EQ(P(requests[i].params, "transportid"), std::to_string(i % 8000 + 1)) << i;
    }

    // 8005 servers made and destroyed one after the other: server 1 keeps
    // its id, the others go round 2 to 8000, a destroyed server's id coming
    // back only after all the others.  A server that cannot start (its port
    // taken meanwhile) gives its id back to the end of the line too.
    std::deque<int> line;
    // Server 1 keeps its id throughout, so the rotating queue holds 2 to 8000.
    for (int id = 2; id <= 8000; ++id) {
        line.push_back(id);
    }
    for (int i = 0; i < 8005; ++i) {
        // The expected id moves to the back even if creation then fails, just as a failed server's
        // id does.
        const int want = line.front();
        line.pop_front();
        line.push_back(want);
        const size_t before = m_Host.Count();
        XMLParams in;
        in.AddParam("listenip", "127.0.0.1");
        in.AddParam("listenport", std::to_string(FreePort()).c_str());
        in.AddParam("protocol", "http");
        in.AddParam("resultevent", "oncreated");
        // objectId 0 here, unlike the fixture's 99. Only the result parameters are checked.
        ASSERT_EQ(m_Manager->CreateServer(7, 0, &in), AW_OK);
        // The result event is raised before CreateServer returns.
        ASSERT_EQ(m_Host.Count(), before + 1);
        const SRecordedEvent created = m_Host.Last();
        // A port taken between FreePort and listening gives result "1". That iteration is skipped,
        // and its id has already moved to the back.
        if (P(created.params, "result") != "0") {
            continue;
        }
        ASSERT_EQ(P(created.params, "objectid"), std::to_string(want)) << i;
        // Server 1 plus the one just made.
        ASSERT_EQ(m_Manager->GetServerCount(), 2u) << i;
        XMLParams d;
        d.AddParam("objectid", std::to_string(want).c_str());
        ASSERT_EQ(m_Manager->DestroyServer(&d), AW_OK) << i;
        // A destroyed id is no longer in the table, so a second destroy is refused.
        ASSERT_EQ(m_Manager->DestroyServer(&d), AW_ERROR_FAILURE);
    }
    EXPECT_EQ(m_Manager->GetServerCount(), 1u);
}

// A Python WebSocket client: sends its arguments one by one, prints each
// answer, then closes.
const char* kWsClient = R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        for m in sys.argv[2:]:
            await ws.send(m)
            print(await asyncio.wait_for(ws.recv(), 10), flush=True)
asyncio.run(main())
)";

TEST_F(RestfulServerTest, WebSocketAcceptedAndTextsExchanged) {
    unsigned short port = FreePort();
    XMLParams r = Create("http", std::to_string(port));
    ASSERT_EQ(P(r, "result"), "0");
    std::string id = P(r, "objectid");
    // The upgrade request is answered with AcceptWebSocket instead of an HTTP response. It names
    // the events the channel raises from then on.
    m_Host.m_Page = [this, id](const SRecordedEvent& e) {
        XMLParams out;
        out.AddParam("objectid", id.c_str());
        out.AddParam("transportid", e.params.GetParam("transportid"));
        out.AddParam("openevent", "wsopen");
        out.AddParam("dataevent", "wsdata");
        out.AddParam("disconnectevent", "wsclose");
        EXPECT_EQ(m_Manager->AcceptWebSocket(&out), AW_OK);
    };
    // The host's own side answers every data event (as a page's handler
    // would) from a thread of the test.
    std::atomic<bool> stop{false};
    // "wsdata" is posted, not sent, so no page runs for it. This thread stands in for the handler,
    // scans the events from where it stopped, and answers each one with SendWebSocketText.
    std::thread echo([&] {
        size_t seen = 0;
        while (!stop) {
            // The 100 ms cap lets the loop see stop even when no event arrives.
            auto events = m_Host.WaitFor(seen + 1, std::chrono::milliseconds(100));
            for (; seen < events.size(); ++seen) {
                const SRecordedEvent& e = events[seen];
                if (e.name != "wsdata") {
                    continue;
                }
                XMLParams out;
                out.AddParam("objectid", e.params.GetParam("objectid"));
                out.AddParam("transportid", e.params.GetParam("transportid"));
                out.AddParam("text", ("echo:" + P(e.params, "eventdata")).c_str());
                EXPECT_EQ(m_Manager->SendWebSocketText(&out), AW_OK);
            }
        }
    });
    std::string script = m_Home.Write("ws.py", kWsClient);
    std::string out;
    int rc = RunCapture("/usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(port) +
                            "/chat hello 'second message'",
                        out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "echo:hello\necho:second message\n");
    // The echo thread keeps running until "wsclose" arrives, so every data event has been answered
    // before it is stopped.
    ASSERT_TRUE(WaitFor([&] {
        for (auto& e : m_Host.Events()) {
            if (e.name == "wsclose") {
                return true;
            }
        }
        return false;
    }));
    stop = true;
    echo.join();

    std::vector<std::string> names;
    std::string transportId;
    for (auto& e : m_Host.Events()) {
        // Keeps only the names that begin with "ws": the open, data and close events.
        if (e.name.rfind("ws", 0) != 0) {
            continue;
        }
        names.push_back(e.name);
        EXPECT_FALSE(e.sent);
        EXPECT_EQ(e.sessionId, 7);
        EXPECT_EQ(e.objectId, 0u);
        EXPECT_EQ(P(e.params, "objectid"), id);
        transportId = P(e.params, "transportid");
        // Data events carry eventdata along with objectid and transportid. Open and close events
        // carry only those two.
        EXPECT_EQ(e.params.GetCount(), e.name == "wsdata" ? 3u : 2u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"wsopen", "wsdata", "wsdata", "wsclose"}));
    CAWAutoPtr<CRestfulServer> server = m_Manager->FindServer(std::atoi(id.c_str()));
    ASSERT_NE(server.Get(), nullptr);
    EXPECT_TRUE(WaitFor([&] { return server->GetChannelCount() == 0; }));
    // Empty text, or a channel that is gone: refused.
    XMLParams empty;
    empty.AddParam("objectid", id.c_str());
    empty.AddParam("transportid", transportId.c_str());
    // With no "text" the send is refused. After "text" is added, it is refused again because the
    // channel has closed.
    EXPECT_EQ(m_Manager->SendWebSocketText(&empty), AW_ERROR_FAILURE);
    empty.AddParam("text", "late");
    EXPECT_EQ(m_Manager->SendWebSocketText(&empty), AW_ERROR_FAILURE);
}

// A server destroyed while WebSocket messages stream in and while a request
// event is still running: no callback reaches it afterwards (ASan sees any
// that does), its clients are closed, and it raises no more events.
TEST_F(RestfulServerTest, DestroyedServerIsReachedByNoCallback) {
    unsigned short port = FreePort();
    XMLParams r = Create("http", std::to_string(port));
    ASSERT_EQ(P(r, "result"), "0");
    std::string id = P(r, "objectid");
    // Keeps the flood from growing the event list. m_nData still shows whether data is arriving.
    m_Host.m_bRecordData = false;
    std::mutex lock;
    std::condition_variable cond;
    bool release = false;
    std::atomic<int> inPage{0};
    // "/hold" blocks inside its request event until released. Every other request is a WebSocket
    // upgrade from the flood clients.
    m_Host.m_Page = [&](const SRecordedEvent& e) {
        if (P(e.params, "requestpath") == "/hold") {
            // The page is still busy with this request when the server goes.
            ++inPage;
            std::unique_lock<std::mutex> g(lock);
            // The 10 s cap keeps a failing test from hanging. Once released, the answer is refused
            // because the server is gone.
            cond.wait_for(g, std::chrono::seconds(10), [&] { return release; });
            XMLParams out;
            out.AddParam("objectid", id.c_str());
            out.AddParam("transportid", e.params.GetParam("transportid"));
            EXPECT_EQ(m_Manager->SendHttpResponse(&out), AW_ERROR_FAILURE);
            return;
        }
        XMLParams out;
        out.AddParam("objectid", id.c_str());
        out.AddParam("transportid", e.params.GetParam("transportid"));
        out.AddParam("openevent", "wsopen");
        out.AddParam("dataevent", "wsdata");
        out.AddParam("disconnectevent", "wsclose");
        m_Manager->AcceptWebSocket(&out);
    };
    std::string flood = m_Home.Write("flood.py", R"(import asyncio, sys, websockets
async def main():
    try:
        async with websockets.connect(sys.argv[1]) as ws:
            print('open', flush=True)
            while True:
                await ws.send('x' * 1000)
                # send() does not yield while the socket takes the data: without
                # this the client never reads the server's close frame.
                await asyncio.sleep(0)
    except websockets.ConnectionClosed:
        print('closed', flush=True)
asyncio.run(main())
)");
    std::vector<std::unique_ptr<CChild>> clients;
    // Each client prints "open" once its upgrade is accepted, so all four are streaming before the
    // hold request.
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<CChild>(std::vector<std::string>{
            "/usr/bin/python3", flood, "ws://127.0.0.1:" + std::to_string(port) + "/"}));
        std::string line;
        ASSERT_TRUE(clients.back()->ReadLine(line)) << i;
        ASSERT_EQ(line, "open");
    }
    CRawSocket held(port);
    held.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    // The destroy happens while one event is blocked in the page and more than 100 data events
    // have arrived.
    ASSERT_TRUE(WaitFor([&] { return inPage.load() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return m_Host.m_nData.load() > 100; }));

    XMLParams d;
    d.AddParam("objectid", id.c_str());
    EXPECT_EQ(m_Manager->DestroyServer(&d), AW_OK);
    // The first destroy removed the id, so a repeat finds nothing.
    EXPECT_EQ(m_Manager->DestroyServer(&d), AW_ERROR_FAILURE);
    {
        std::lock_guard<std::mutex> g(lock);
        // Released only after the destroy, so the held page answers a server that no longer
        // exists.
        release = true;
    }
    cond.notify_all();
    for (auto& c : clients) {
        std::string line;
        // Each client leaves its send loop on the server's close and prints "closed".
        EXPECT_TRUE(c->ReadLine(line));
        EXPECT_EQ(line, "closed");
        EXPECT_EQ(c->Wait(), 0);
    }
    bool closed = false;
    held.ReadAll(5000, &closed);
    EXPECT_TRUE(closed);
    // Events already under way when the server went may still land; after a
    // pause nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Events already in flight at the destroy may still arrive in the first 300 ms. The next 500
    // ms must add none.
    size_t settled = m_Host.Events().size();
    int settledData = m_Host.m_nData.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(m_Host.Events().size(), settled);
    EXPECT_EQ(m_Host.m_nData.load(), settledData);
    // The listener is closed too, so a new connection is refused.
    EXPECT_FALSE(CRawSocket(port).Ok());
}

// ParseInt is static: it reads like atoi (leading spaces, an optional sign, digits up to the first
// other character) and clamps overflow, so "99999999999" gives INT_MAX and "-99999999999" gives
// INT_MIN.
TEST(RestfulServerParse, IdsAndPortsReadAsAtoiWithoutOverflow) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"", 0},           {"12", 12},  {"  7x", 7},        {"+5", 5},       {"-80", -80},
        {"x80", 0},        {"0", 0},    {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (auto& c : cases) {
        EXPECT_EQ(CRestfulServerManager::ParseInt(c.text), c.value) << c.text;
    }
}

}  // namespace
