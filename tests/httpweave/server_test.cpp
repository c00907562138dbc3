// The HTTP and HTTPS server against curl, Python's http.client and raw
// sockets: requests and responses, the limits, and requests that are
// malformed or too large.  The layer's timeouts keep their defaults here, so
// that no answer depends on how fast a loaded machine runs a handler; the
// timeouts have their own program (server_timeout_test.cpp).
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "TestServer.h"

using namespace httptest;

namespace {

std::string Url(unsigned short aPort, const std::string& aPath = "/") {
    return "http://127.0.0.1:" + std::to_string(aPort) + aPath;
}

TEST(HttpServer, CurlGetAndPostSeeMethodPathHeadersAndBody) {
    CTestServer srv;
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);

    std::string out;
    // With -i curl prints the response head before the body, so the checks below search the raw
    // text for header lines. The single quotes keep the shell from touching the ? in the URL and
    // the space in the Cookie header.
    ASSERT_EQ(RunCapture("curl -s -i -H 'Cookie: k=v' '" + Url(port, "/a/b?x=1") + "'", out), 0);
    EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("X-Method: GET"), std::string::npos) << out;
    EXPECT_NE(out.find("X-Path: /a/b?x=1"), std::string::npos) << out;
    EXPECT_NE(out.find("X-Cookie: k=v"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    // The body must follow the blank line directly. The test server's default handler answers
    // "echo:" followed by the request body, which is empty for a GET.
    EXPECT_NE(out.find("\r\n\r\necho:"), std::string::npos) << out;

    ASSERT_EQ(RunCapture("curl -s -i --data-binary 'hello body' " + Url(port, "/p"), out), 0);
    EXPECT_NE(out.find("X-Method: POST"), std::string::npos) << out;
    EXPECT_NE(out.find("echo:hello body"), std::string::npos) << out;

    // Several requests in one curl run: each connection carries one request
    // and curl opens the next one itself.
    ASSERT_EQ(RunCapture("curl -s " + Url(port, "/1") + " " + Url(port, "/2"), out), 0);
    // Without -i curl prints only the bodies, and both GETs carry an empty body, so the output is
    // exactly two "echo:" strings back to back.
    EXPECT_EQ(out, "echo:echo:");
}

TEST(HttpServer, PythonHttpClientGetsStatusHeadersAndBody) {
    CTestServer srv;
    // Status and header are set before SendData sends the response. The body reports the request
    // body's size, e.g. 100000 bytes gives {"got":100000}, 14 bytes, which is the Content-Length
    // the script prints.
    srv.m_OnRequest = [](CConn& c, const std::string& body) {
        c.m_Channel->SetResponseStatus(201, "Made");
        c.m_Channel->SetResponseHeader("Location", "/thing/1");
        std::string text = "{\"got\":" + std::to_string(body.size()) + "}";
        CAWMessageBlock mb(text.size(), text.data(), 0, text.size());
        c.m_Channel->SendData(mb);
    };
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    CTempDir dir;
    // The script sends a PUT with 100000 bytes, then prints status, reason, Location,
    // Content-Length and the decoded body on one space-separated line.
    std::string script = dir.Write("c.py", R"(import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
c.request('PUT', '/thing', body=b'x' * 100000)
r = c.getresponse()
print(r.status, r.reason, r.getheader('Location'), r.getheader('Content-Length'), r.read().decode())
)");
    std::string out;
    ASSERT_EQ(RunCapture("/usr/bin/python3 " + script + " " + std::to_string(port), out), 0) << out;
    EXPECT_EQ(out, "201 Made /thing/1 14 {\"got\":100000}\n");
}

TEST(HttpServer, HttpsWithCertificateMadeByOpenssl) {
    CTempDir dir;
    // The clients check the server's certificate against ca.crt and connect by the name localhost,
    // so that name must be among the certificate's subject alternative names.
    ASSERT_TRUE(MakeCertificates(dir.Path(), "server", "DNS:localhost,IP:127.0.0.1"));
    CTestServer srv;
    // Start is given true along with the certificate and key files, which makes this an HTTPS
    // server.
    unsigned short port = srv.Start(true, dir.File("server.crt"), dir.File("server.key"));
    ASSERT_NE(port, 0);
    std::string out;
    ASSERT_EQ(RunCapture("curl -s -i --cacert " + dir.File("ca.crt") + " --data-binary tls " +
                             "https://localhost:" + std::to_string(port) + "/secure",
                         out),
              0)
        << out;
    EXPECT_NE(out.find("X-Path: /secure"), std::string::npos) << out;
    EXPECT_NE(out.find("echo:tls"), std::string::npos) << out;

    std::string script = dir.Write("c.py", R"(import http.client, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
c = http.client.HTTPSConnection('localhost', int(sys.argv[1]), context=ctx, timeout=10)
c.request('GET', '/py')
r = c.getresponse()
print(r.status, r.read().decode())
)");
    ASSERT_EQ(RunCapture("/usr/bin/python3 " + script + " " + std::to_string(port) + " " +
                             dir.File("ca.crt"),
                         out),
              0)
        << out;
    // The GET has no body, so the echo is just "echo:". Python's print adds the trailing newline.
    EXPECT_EQ(out, "200 echo:\n");

    // A plain client on the TLS port gets nowhere and stalls nothing.
    CRawSocket plain(port);
    ASSERT_TRUE(plain.Ok());
    plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    // Only the close matters here; whatever bytes come back are not checked.
    plain.ReadAll(5000, &closed);
    EXPECT_TRUE(closed);
}

TEST(HttpServer, HttpsServerWithUnusableFilesIsNotMade) {
    CTempDir dir;
    ASSERT_TRUE(MakeCertificates(dir.Path(), "server", "DNS:localhost"));
    ASSERT_TRUE(MakeCertificates(dir.Path(), "other", "DNS:localhost"));
    struct Case {
        std::string cert, key;
    } cases[] = {
        {dir.File("missing.crt"), dir.File("server.key")},
        {dir.File("server.crt"), dir.File("missing.key")},
        {dir.File("server.crt"), dir.File("other.key")},  // key of another certificate
        {dir.Write("junk.crt", "junk"), dir.File("server.key")},
    };
    // Every pair must make CreateHttpsServer fail. In the third case both files are valid but the
    // key belongs to the other certificate.
    for (auto& c : cases) {
        CAWAutoPtr<IAWHttpServer> server;
        EXPECT_NE(
            IAWHttpManager::Instance()->CreateHttpsServer(server, c.cert.c_str(), c.key.c_str()),
            AW_OK)
            << c.cert << " " << c.key;
        // A failed creation must also leave the out-pointer empty, so no half-made server reaches
        // the caller.
        EXPECT_EQ(server.Get(), nullptr);
    }
}

TEST(HttpServer, MalformedAndOversizedRequestsAreAnsweredByTheLayer) {
    CTestServer srv;
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\nabc", "HTTP/1.1 413"},
    };
    for (auto& c : cases) {
        CRawSocket s(port);
        ASSERT_TRUE(s.Ok());
        s.Send(c.request);
        bool closed = false;
        std::string reply = s.ReadAll(5000, &closed);
        EXPECT_EQ(reply.compare(0, c.status.size(), c.status), 0) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_TRUE(closed);
    }
    // The layer answered all of these itself; none of them reached the handler.
    EXPECT_EQ(srv.m_nRequests.load(), 0);

    // A body of exactly the limit still arrives.
    CTempDir dir;
    // 8 MiB is the body limit. The echo adds its 5-byte "echo:" prefix, so curl must download
    // 8388608 + 5 = 8388613 bytes.
    std::string big(8 * 1024 * 1024, 'b');
    std::string file = dir.Write("big", big);
    std::string out;
    ASSERT_EQ(RunCapture("curl -s -o /dev/null -w '%{http_code} %{size_download}' "
                         "--data-binary @" +
                             file + " " + Url(port),
                         out),
              0);
    EXPECT_EQ(out, "200 " + std::to_string(big.size() + 5));
}

TEST(HttpServer, ResponseHeadersAndStatusFromTheHandlerAreChecked) {
    CTestServer srv;
    std::mutex lock;
    std::vector<AwResult> results;
    srv.m_OnRequest = [&](CConn& c, const std::string&) {
        CAWString path;
        c.m_Channel->GetRequestPath(path);
        std::vector<AwResult> r;
        // The first seven calls must each return AW_ERROR_INVALID_ARG. They put a CR or LF into a
        // value, a space or CRLF into a name, or set framing headers (Content-Length,
        // Transfer-Encoding, Connection) that the layer writes itself. Only X-Good is accepted.
        r.push_back(c.m_Channel->SetResponseHeader("X-Bad", "a\r\nInjected: 1"));
        r.push_back(c.m_Channel->SetResponseHeader("X-Bad2", "a\nInjected: 2"));
        r.push_back(c.m_Channel->SetResponseHeader("Bad Name", "v"));
        r.push_back(c.m_Channel->SetResponseHeader("Bad\r\nName", "v"));
        r.push_back(c.m_Channel->SetResponseHeader("content-length", "1"));
        r.push_back(c.m_Channel->SetResponseHeader("Transfer-Encoding", "chunked"));
        r.push_back(c.m_Channel->SetResponseHeader("Connection", "keep-alive"));
        r.push_back(c.m_Channel->SetResponseHeader("X-Good", "fine value"));
        // The status code comes from the path: "/404" gives 404, and "/0" gives 0.
        int code = std::atoi(path.c_str() + 1);
        r.push_back(c.m_Channel->SetResponseStatus(code, "Text"));
        {
            std::lock_guard<std::mutex> g(lock);
            // The handler runs on the layer's thread, so the results are copied under the lock.
            // The test thread reads them only after the reply has arrived.
            results = r;
        }
        std::string text = "body";
        CAWMessageBlock mb(text.size(), text.data(), 0, text.size());
        c.m_Channel->SendData(mb);
    };
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    struct Case {
        int code;
        std::string statusLine;
        AwResult result;
    } cases[] = {
        {404, "HTTP/1.1 404 Text", AW_OK},
        {599, "HTTP/1.1 599 Text", AW_OK},
        {99, "HTTP/1.1 500 Internal Server Error", AW_ERROR_INVALID_ARG},
        {600, "HTTP/1.1 500 Internal Server Error", AW_ERROR_INVALID_ARG},
        {0, "HTTP/1.1 500 Internal Server Error", AW_ERROR_INVALID_ARG},
    };
    for (auto& c : cases) {
        CRawSocket s(port);
        ASSERT_TRUE(s.Ok());
        s.Send("GET /" + std::to_string(c.code) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string reply = s.ReadAll(5000);
        EXPECT_EQ(reply.compare(0, c.statusLine.size(), c.statusLine), 0) << reply;
        EXPECT_EQ(reply.find("Injected"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("chunked"), std::string::npos) << reply;
        EXPECT_NE(reply.find("X-Good: fine value"), std::string::npos) << reply;
        // Content-Length is the length of "body", 4, set by the layer. The refused
        // "content-length: 1" must not appear.
        EXPECT_NE(reply.find("Content-Length: 4\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("keep-alive"), std::string::npos) << reply;
        std::lock_guard<std::mutex> g(lock);
        // The nine entries are the seven refused headers, X-Good, and the status code.
        ASSERT_EQ(results.size(), 9u);
        for (size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(results[i], AW_ERROR_INVALID_ARG) << i;
        }
        EXPECT_EQ(results[7], AW_OK);
        EXPECT_EQ(results[8], c.result);
    }
}

TEST(HttpServer, AnswerFromAnotherThreadAndRefusedConnections) {
    CTestServer srv;
    std::mutex lock;
    std::vector<CConn*> pending;
    // The handler only parks the connection without answering, so the response can be sent from
    // another thread later.
    srv.m_OnRequest = [&](CConn& c, const std::string&) {
        std::lock_guard<std::mutex> g(lock);
        pending.push_back(&c);
    };
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    CRawSocket s(port);
    s.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return pending.size() == 1;
    }));
    std::thread t([&] {
        std::string text = "later";
        CAWMessageBlock mb(text.size(), text.data(), 0, text.size());
        EXPECT_EQ(pending[0]->m_Channel->SendData(mb), AW_OK);
        // A successful SendData takes the whole block, leaving its chained length at zero.
        EXPECT_EQ(mb.GetChainedLength(), 0u);
        CAWMessageBlock again(text.size(), text.data(), 0, text.size());
        // The response has already gone out, so a second SendData on the same request is refused
        // with AW_ERROR_NOT_AVAILABLE.
        EXPECT_EQ(pending[0]->m_Channel->SendData(again), AW_ERROR_NOT_AVAILABLE);
    });
    t.join();
    std::string reply = s.ReadAll(5000);
    EXPECT_NE(reply.find("\r\n\r\nlater"), std::string::npos) << reply;

    // A connection that the sink does not open gets 503.
    srv.m_bAccept = false;
    CRawSocket r(port);
    r.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    reply = r.ReadAll(5000);
    // 12 is the length of "HTTP/1.1 503".
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 503"), 0) << reply;

    // Once the server is released nothing listens on its port.
    srv.Stop();
    // Once the listener is gone a new connection is refused, making Ok() false. The check polls
    // for up to 3000 ms in case the close does not take effect at once.
    EXPECT_TRUE(WaitFor([&] { return !CRawSocket(port).Ok(); }, 3000));
}

// The process may end while connections are still closing: handlers queued
// on the layer's threads may hold the last references to them.  The layer's
// teardown at exit frees them before any of its own parts goes (under ASan
// a use after free would end the process with another code).
TEST(HttpServerDeathTest, TheProcessEndsCleanlyWhileConnectionsAreClosing) {
    // The threadsafe style re-runs the test binary for the death test instead of only forking.
    // This matters because the layer's threads are running in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 3; ++round) {
        // Only the exit code is checked, since the empty pattern matches any stderr. Three rounds
        // give the teardown at exit more than one chance to show a wrong order.
        EXPECT_EXIT(
            {
                {
                    CTestServer srv;
                    srv.m_OnRequest = [](CConn&, const std::string&) {};
                    unsigned short port = srv.Start();
                    std::vector<std::unique_ptr<CRawSocket>> clients;
                    for (int i = 0; i < 40; ++i) {
                        // The handler never answers, so all 40 connections are still open when the
                        // server goes out of scope.
                        clients.push_back(std::make_unique<CRawSocket>(port));
                        clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
                    }
                    if (!WaitFor([&] { return srv.Conns().size() == clients.size(); }, 30000)) {
                        // _Exit skips exit handlers, so a connection count that never reaches 40
                        // shows up as code 2. That keeps it apart from both a clean exit and a
                        // crash during teardown.
                        std::_Exit(2);
                    }
                }  // every connection disconnected and let go of by its owner
                std::exit(0);
            },
            testing::ExitedWithCode(0), "")
            << round;
    }
}

}  // namespace
