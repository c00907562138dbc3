// Client channels against Python's http.server (plain and TLS with a test
// CA) and a Python websockets server.
#include <condition_variable>
#include <cstdlib>

#include <gtest/gtest.h>

#include "PythonPeers.h"
#include "TestServer.h"

using namespace httptest;

namespace {

// Python peer script: it listens on a kernel-chosen loopback port and prints that port as its
// first line, which CPython reads; with two arguments it wraps the socket in TLS using that
// certificate and key. Each request gets a JSON echo of method, path, body, Authorization and
// Host, except that /big answers with 2000000 'z' bytes. /slow first waits 2 s, and /missing
// answers 404. Content-Length is always sent, so each HTTP/1.1 response has a known end.
const char* kHttpServer = R"(import http.server, json, ssl, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        if self.path.startswith('/slow'):
            time.sleep(2)
        if self.path.startswith('/big'):
            data = b'z' * 2000000
        else:
            data = json.dumps({'method': self.command, 'path': self.path, 'body': body.decode(),
                               'auth': self.headers.get('Authorization') or '',
                               'host': self.headers.get('Host')}).encode()
        self.send_response(404 if self.path.startswith('/missing') else 200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.handle_error = lambda *a: None
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

// WebSocket peer script: it greets each connection with "hello <path> <Authorization or ->" and
// echoes each message. On "close-me" it closes with code 1000. Like the HTTP peer, it prints its
// port first.
const char* kWsServer = R"(import asyncio, ssl, sys, websockets
async def handler(ws, path=None):
    await ws.send('hello ' + ws.path + ' ' + (ws.request_headers.get('Authorization') or '-'))
    async for m in ws:
        if m == 'close-me':
            await ws.close(1000)
            return
        await ws.send(m)
async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, '127.0.0.1', 0, ssl=ctx) as s:
        print(s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)";

// Registered during static initialisation, so gtest runs CCertEnv::SetUp before any test: the
// certificates, SSL_CERT_FILE and both scripts exist before a CPython starts a peer.
const auto* s_Env = ::testing::AddGlobalTestEnvironment(new CCertEnv(kHttpServer, kWsServer));

// Records every callback as a line of text; on connect it sends the request
// or asks for the WebSocket.
class CClientSink : public CRecordingClientSink {
public:
    // The request method that OnConnect sets; m_strBody goes out as the request body and may be
    // empty.
    std::string m_strMethod = "GET";
    std::string m_strBody;
    // When true, OnConnect upgrades to a WebSocket instead of sending a request, so the events
    // become connect, open, then data lines.
    bool m_bWebSocket = false;
    // Set as the response limit on connect, as a host does.
    uint32_t m_nLimit = 0;
    // Basic credentials, given before the channel opens.
    std::string m_strUser;
    std::string m_strPassword;

    // "connect:<reason>" is always recorded first, so tests find it at index 0; on failure nothing
    // more is done, and a refused connect yields exactly one event.
    void OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) override {
        Push("connect:" + std::to_string(aReason));
        if (aReason != AW_OK) {
            return;
        }
        // The channel handed to the callback must be the very one Open created.
        EXPECT_EQ(aChannel, m_Channel.Get());
        if (m_bWebSocket) {
            EXPECT_EQ(aChannel->UpgradeWebSocket(this), AW_OK);
            return;
        }
        // Set before SendData so that it governs this request's response; zero keeps the layer's
        // default.
        if (m_nLimit != 0) {
            EXPECT_EQ(aChannel->SetOption(AW_OPT_HTTP_MAX_RESPONSE_BODY, &m_nLimit), AW_OK);
        }
        EXPECT_EQ(aChannel->SetMethod(m_strMethod.c_str()), AW_OK);
        CAWMessageBlock mb(m_strBody.size(), m_strBody.empty() ? "" : m_strBody.data(), 0,
                           m_strBody.size());
        // SendData sends the request line, headers and the body in one call.
        EXPECT_EQ(aChannel->SendData(mb), AW_OK);
    }

    // Waits for the event count to reach aCount; the events so far.
    std::vector<std::string> Events(size_t aCount, int aMs = 10000) {
        // Waits until at least aCount lines exist or aMs pass, then returns whatever is there;
        // callers assert the size, so a timeout shows up as a size mismatch.
        WaitEvents([&](const std::vector<std::string>& aEvents) { return aEvents.size() >= aCount; },
                   aMs);
        return CRecordingClientSink::Events();
    }

    // Makes the channel for aUrl and opens it.
    bool Open(const std::string& aUrl, bool aHttpsMaker = false) {
        // aHttpsMaker only picks the factory; the TLS test shows that the URL scheme decides.
        AwResult rv = aHttpsMaker
                          ? IAWHttpManager::Instance()->CreateHttpsClient(m_Channel, aUrl.c_str())
                          : IAWHttpManager::Instance()->CreateHttpClient(m_Channel, aUrl.c_str());
        if (rv != AW_OK || m_Channel.Get() == nullptr) {
            return false;
        }
        // Credentials must be in place before AsyncOpen; failing here returns false with a channel
        // made but never opened.
        if (!m_strUser.empty() &&
            m_Channel->SetAuth(m_strUser.c_str(), m_strPassword.c_str()) != AW_OK) {
            return false;
        }
        // AW_OK only means the attempt began; success or failure arrives as OnConnect.
        return m_Channel->AsyncOpen(this) == AW_OK;
    }

    // This sink is not reference counted and dies with the test's scope, so after Disconnect the
    // layer gets 50 ms to finish with it before the channel is dropped.
    ~CClientSink() override {
        if (m_Channel.Get() != nullptr) {
            m_Channel->Disconnect(AW_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_Channel = nullptr;
        }
    }

};

std::string Http(unsigned short aPort, const std::string& aPath, const char* aScheme = "http",
                 const char* aHost = "127.0.0.1") {
    return std::string(aScheme) + "://" + aHost + ":" + std::to_string(aPort) + aPath;
}

// Four exchanges with one peer, each in its own scope so the sink's destructor disconnects before
// the next one starts.
TEST(HttpClient, RequestsGetOneCompleteResponseWithStatus) {
    CPython py("peer_http.py");
    ASSERT_NE(py.Port(), 0);
    {
        CClientSink s;
        ASSERT_TRUE(s.Open(Http(py.Port(), "/x?q=1")));
        // Exactly two events (connect and one receive) show that a response is delivered once and
        // whole.
        auto ev = s.Events(2);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0], "connect:0");
        EXPECT_NE(ev[1].find("receive:200:{\"method\": \"GET\", \"path\": \"/x?q=1\""),
                  std::string::npos)
            << ev[1];
        // The peer echoes the Host header it got, which must carry the explicit port.
        EXPECT_NE(ev[1].find("\"host\": \"127.0.0.1:" + std::to_string(py.Port())),
                  std::string::npos)
            << ev[1];
    }
    {
        CClientSink s;
        s.m_strMethod = "POST";
        s.m_strBody = "payload";
        s.m_strUser = "user";
        s.m_strPassword = "pass";
        ASSERT_TRUE(s.Open(Http(py.Port(), "/p")));
        auto ev = s.Events(2);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_NE(ev[1].find("\"body\": \"payload\""), std::string::npos) << ev[1];
        // The peer echoes Authorization; this is the Basic header expected for the credentials set
        // above.
        EXPECT_NE(ev[1].find("\"auth\": \"Basic dXNlcjpwYXNz\""), std::string::npos) << ev[1];
    }
    {
        CClientSink s;
        ASSERT_TRUE(s.Open(Http(py.Port(), "/missing")));
        auto ev = s.Events(2);
        ASSERT_EQ(ev.size(), 2u);
        // A 404 is still a receive with its status, not a disconnect.
        EXPECT_EQ(ev[1].compare(0, 12, "receive:404:"), 0) << ev[1];
    }
    {
        // A large body arrives in one go.
        CClientSink s;
        ASSERT_TRUE(s.Open(Http(py.Port(), "/big")));
        auto ev = s.Events(2);
        ASSERT_EQ(ev.size(), 2u);
        // All 2000000 bytes arrive in one OnReceive; on a mismatch only the size is printed.
        EXPECT_TRUE(ev[1] == "receive:200:" + std::string(2000000, 'z')) << ev[1].size();
    }
}

// The limit set in OnConnect, before the request goes out, holds.
TEST(HttpClient, AboveTheResponseLimitTheExchangeEndsWithoutAResponse) {
    CPython py("peer_http.py");
    ASSERT_NE(py.Port(), 0);
    CClientSink s;
    // 0x100000 is 1048576 bytes, below the 2000000 bytes of /big, so the second event must be a
    // disconnect and no status is kept.
    s.m_nLimit = 0x100000;
    ASSERT_TRUE(s.Open(Http(py.Port(), "/big")));
    auto ev = s.Events(2);
    ASSERT_EQ(ev.size(), 2u);
    // substr keeps the failure output short if the large body did arrive.
    EXPECT_TRUE(ev[1] == "disconnect") << ev[1].substr(0, 40);
    long status = 0;
    EXPECT_EQ(s.m_Channel->GetResponseStatus(&status), AW_ERROR_FAILURE);
}

// A sink that counts its references and lets a test hold OnReceive open.
class CCountedSink : public IAWChannelSink, public IAWReferenceControl {
public:
    // The counters live in the test, so they can still be read after the sink deletes itself.
    CCountedSink(std::atomic<bool>& aDestroyed, std::atomic<int>& aInside, std::atomic<bool>& aGo)
        : m_Destroyed(aDestroyed), m_Inside(aInside), m_Go(aGo) {}
    unsigned long AddReference() override { return ++m_nRefs; }
    // Frees the sink when the last reference goes: the test's own and the holds the layer takes
    // around each callback.
    unsigned long ReleaseReference() override {
        unsigned long left = --m_nRefs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    void OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) override {
        if (aReason == AW_OK) {
            CAWMessageBlock mb(0, "", 0, 0);
            aChannel->SendData(mb);
        }
    }
    // Blocks for up to 10 s until the test sets m_Go; writing m_bStillHere afterwards marks that
    // the callback reached its end.
    void OnReceive(CAWMessageBlock&, IAWTransport*, CAWTransportParameter*) override {
        ++m_Inside;
        WaitFor([&] { return m_Go.load(); }, 10000);
        m_bStillHere = true;
    }
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override {}

private:
    // destroyed becomes true only if the destructor runs after OnReceive has finished; a free
    // during the callback leaves it false.
    ~CCountedSink() override { m_Destroyed = m_bStillHere; }
    std::atomic<unsigned long> m_nRefs{0};
    std::atomic<bool>& m_Destroyed;
    std::atomic<int>& m_Inside;
    std::atomic<bool>& m_Go;
    bool m_bStillHere = false;
};

TEST(HttpClient, ACountedSinkOutlivesTheCallbackItIsReleasedIn) {
    CPython py("peer_http.py");
    ASSERT_NE(py.Port(), 0);
    std::atomic<bool> destroyed{false};
    std::atomic<int> inside{0};
    std::atomic<bool> go{false};
    auto* sink = new CCountedSink(destroyed, inside, go);
    // The test's reference, dropped at the release below; the layer adds its own holds during
    // callbacks.
    sink->AddReference();  // the owner's
    CAWAutoPtr<IAWHttpClientChannel> ch;
    ASSERT_EQ(IAWHttpManager::Instance()->CreateHttpClient(ch, Http(py.Port(), "/x").c_str()),
              AW_OK);
    ASSERT_EQ(ch->AsyncOpen(sink), AW_OK);
    // Waits until OnReceive is running and blocked on go.
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 1; }));
    // The owner lets go of channel and sink while OnReceive runs.
    ch->Disconnect(AW_OK);
    ch = nullptr;
    // The last reference outside the callback; the layer's hold for the running OnReceive must
    // keep the sink alive.
    sink->ReleaseReference();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 100 ms later the sink must still exist, because OnReceive has not returned.
    EXPECT_FALSE(destroyed.load());
    go = true;
    // Freed once the callback has returned, and only then.
    EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }));
}

TEST(HttpClient, TlsVerifiesTheCertificateAndItsName) {
    CPython good("peer_http.py", "localhost");
    CPython wrong("peer_http.py", "wrongname");
    ASSERT_NE(good.Port(), 0);
    ASSERT_NE(wrong.Port(), 0);
    struct Case {
        std::string url;
        bool httpsMaker;
        std::string first;
    } cases[] = {
        {Http(good.Port(), "/t", "https", "localhost"), true, "connect:0"},
        {Http(good.Port(), "/t", "https", "127.0.0.1"), true, "connect:0"},
        // The scheme decides, whichever maker is called.
        {Http(good.Port(), "/t", "https", "localhost"), false, "connect:0"},
        {Http(wrong.Port(), "/t", "https", "localhost"), true,
         "connect:" + std::to_string(AW_ERROR_FAILURE)},
        // A plain client on a TLS server gets no response.
        {Http(good.Port(), "/t", "http", "localhost"), true, "connect:0"},
    };
    // A verified https case must be followed by the 200 echo. Plain http to the TLS peer connects
    // over TCP but then only disconnects. A name mismatch yields only the failing connect.
    for (auto& c : cases) {
        CClientSink s;
        ASSERT_TRUE(s.Open(c.url, c.httpsMaker)) << c.url;
        // Each case is bounded at 8 s; ev may hold a single event for the failing case.
        auto ev = s.Events(2, 8000);
        ASSERT_GE(ev.size(), 1u) << c.url;
        EXPECT_EQ(ev[0], c.first) << c.url;
        if (c.first == "connect:0" && c.url.compare(0, 5, "https") == 0) {
            ASSERT_EQ(ev.size(), 2u) << c.url;
            EXPECT_NE(ev[1].find("receive:200:{\"method\": \"GET\", \"path\": \"/t\""),
                      std::string::npos)
                << ev[1];
        } else if (c.first == "connect:0") {
            ASSERT_EQ(ev.size(), 2u) << c.url;
            EXPECT_EQ(ev[1], "disconnect") << c.url;
        }
    }
}

// A server started and destroyed again leaves a port with no listener; the 100 ms pause lets the
// listening socket close.
TEST(HttpClient, RefusedConnectionsAndBadUrls) {
    unsigned short closedPort;
    {
        CTestServer srv;
        closedPort = srv.Start();
        ASSERT_NE(closedPort, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CClientSink s;
    ASSERT_TRUE(s.Open(Http(closedPort, "/")));
    auto ev = s.Events(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], "connect:" + std::to_string(AW_ERROR_FAILURE));

    // Each URL must be refused at creation with no channel made: wrong or missing scheme, empty
    // host, space or CR/LF in host or path, port above 65535, port 0, userinfo, an unclosed
    // bracket, and a non-numeric port.
    const char* bad[] = {
        "ftp://127.0.0.1/", "127.0.0.1/",      "http://",
        "http://a b/",      "http://h:70000/", "http://h:0/",
        "http://u:p@h/",    "http://h/a b",    "http://h/\r\nX-Injected: 1",
        "http://[::1/",     "http://h:8x/",    "https://h\r\n/",
    };
    for (const char* url : bad) {
        CAWAutoPtr<IAWHttpClientChannel> ch;
        EXPECT_EQ(IAWHttpManager::Instance()->CreateHttpClient(ch, url), AW_ERROR_INVALID_ARG)
            << url;
        EXPECT_EQ(ch.Get(), nullptr) << url;
    }
    CAWAutoPtr<IAWHttpClientChannel> ch;
    // Creating the channel does not connect, so the host "h" is never looked up here.
    ASSERT_EQ(IAWHttpManager::Instance()->CreateHttpClient(ch, "http://h/"), AW_OK);
    // A method token containing a space or CR/LF is refused.
    EXPECT_EQ(ch->SetMethod("GE T"), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(ch->SetMethod("GET\r\n"), AW_ERROR_INVALID_ARG);
    CAWMessageBlock mb(1, "x", 0, 1);
    // SendData before the channel is opened and connected is refused.
    EXPECT_EQ(ch->SendData(mb), AW_ERROR_NOT_AVAILABLE);  // not connected
}

// Disconnecting while /slow is still waiting must suppress the late response: 200 ms lets the
// request reach the peer, and the 2.5 s wait outlasts its 2 s delay.
TEST(HttpClient, NoCallbackAfterDisconnectWhileTheServerIsSlow) {
    CPython py("peer_http.py");
    ASSERT_NE(py.Port(), 0);
    CClientSink s;
    ASSERT_TRUE(s.Open(Http(py.Port(), "/slow")));
    ASSERT_EQ(s.Events(1).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.m_Channel->Disconnect(AW_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Events(1) returns at once; only the connect line may be there.
    EXPECT_EQ(s.Events(1).size(), 1u);
}

void RunWebSocket(bool aTls) {
    CPython py("peer_ws.py", aTls ? "localhost" : "");
    ASSERT_NE(py.Port(), 0);
    CClientSink s;
    s.m_bWebSocket = true;
    s.m_strUser = "user";
    s.m_strPassword = "pass";
    // The host is "localhost" so that, with TLS, the name matches the localhost certificate.
    ASSERT_TRUE(s.Open(Http(py.Port(), "/room?id=7", aTls ? "wss" : "ws", "localhost")));
    auto ev = s.Events(3);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "connect:0");
    EXPECT_EQ(ev[1], "open");
    // The greeting shows that the upgrade request carried the path with its query and the Basic
    // credentials.
    EXPECT_EQ(ev[2], "data:hello /room?id=7 Basic dXNlcjpwYXNz");
    // Three messages, including an empty one, must come back in order.
    for (std::string m : {"{\"k\": [1, 2, 3]}", "plain text", ""}) {
        CAWMessageBlock mb(m.size(), m.empty() ? "" : m.data(), 0, m.size());
        EXPECT_EQ(s.m_Channel->SendWebSocketData(mb), AW_OK);
    }
    ev = s.Events(6);
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[3], "data:{\"k\": [1, 2, 3]}");
    EXPECT_EQ(ev[4], "data:plain text");
    EXPECT_EQ(ev[5], "data:");
    // The server closes; sending afterwards is refused.
    CAWMessageBlock mb(8, "close-me", 0, 8);
    EXPECT_EQ(s.m_Channel->SendWebSocketData(mb), AW_OK);
    ev = s.Events(8);
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(ev[6], "close");
    EXPECT_EQ(ev[7], "disconnect");
    CAWMessageBlock after(5, "after", 0, 5);
    // After the close, sending is refused.
    EXPECT_EQ(s.m_Channel->SendWebSocketData(after), AW_ERROR_NOT_AVAILABLE);
}

TEST(HttpClient, WebSocketWithPythonServer) {
    RunWebSocket(false);
}

TEST(HttpClient, SecureWebSocketWithPythonServer) {
    RunWebSocket(true);
}

// An empty body means an upgrade request, which is answered with UpgradeWebSocket; any other body
// is echoed raw without setting a status, and the client still sees 200.
TEST(HttpClient, WebSocketAndRequestAgainstOurOwnServer) {
    CTestServer srv;
    srv.m_OnRequest = [](CConn& c, const std::string& body) {
        if (body.empty()) {
            c.m_Channel->UpgradeWebSocket(&c);
            return;
        }
        CAWMessageBlock mb(body.size(), body.data(), 0, body.size());
        c.m_Channel->SendData(mb);
    };
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    {
        CClientSink s;
        s.m_strMethod = "PUT";
        s.m_strBody = "round trip";
        ASSERT_TRUE(s.Open(Http(port, "/")));
        auto ev = s.Events(2);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[1], "receive:200:round trip");
    }
    CClientSink s;
    s.m_bWebSocket = true;
    // UpgradeWebSocket's request reaches the handler with an empty body; the events are connect
    // and open.
    ASSERT_TRUE(s.Open(Http(port, "/ws", "ws")));
    ASSERT_EQ(s.Events(2).size(), 2u);
    // The server's default m_OnWsMessage echoes each message, so 50 data lines must follow in send
    // order.
    for (int i = 0; i < 50; ++i) {
        std::string m = "m" + std::to_string(i);
        CAWMessageBlock mb(m.size(), m.data(), 0, m.size());
        ASSERT_EQ(s.m_Channel->SendWebSocketData(mb), AW_OK);
    }
    auto ev = s.Events(52);
    ASSERT_EQ(ev.size(), 52u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ev[2 + i], "data:m" + std::to_string(i));
    }
    // Our client's Disconnect closes the WebSocket: the server hears it.
    s.m_Channel->Disconnect(AW_OK);
    // The first connection is the finished PUT exchange and the second is the WebSocket; both stay
    // listed until srv.Stop.
    auto conns = srv.Conns();
    ASSERT_EQ(conns.size(), 2u);
    // conns[1] is the WebSocket connection, whose sink must receive exactly one close.
    EXPECT_TRUE(WaitFor([&] { return conns[1]->m_nWsClose.load() == 1; }));
    // The client's own Disconnect adds no event to its sink: still 52.
    EXPECT_EQ(s.Events(52).size(), 52u);
}

}  // namespace
