// WebSocket upgrade of server connections, against Python's websockets
// client over ws:// and wss://.
#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "TestServer.h"

using namespace httptest;

namespace {

// Connects, then sends four messages one at a time and waits up to 10 s for each echo, printing
// whether it matched and its length. For wss the second argument is the CA file that verifies the
// server; for ws it is passed but unused.
const char* kClient = R"(import asyncio, ssl, sys, websockets
async def main():
    uri = sys.argv[1]
    ctx = ssl.create_default_context(cafile=sys.argv[2]) if uri.startswith('wss') else None
    async with websockets.connect(uri, ssl=ctx, max_size=None) as ws:
        for m in ['hello', '{"a": [1, 2]}', 'x' * 200000, 'last']:
            await ws.send(m)
            r = await asyncio.wait_for(ws.recv(), 10)
            print('echo', r == m, len(r), flush=True)
    print('closed', flush=True)
asyncio.run(main())
)";

// Upgrades every request and echoes each message.
void UpgradeAll(CTestServer& aSrv) {
    aSrv.m_OnRequest = [](CConn& c, const std::string&) {
        // The connection itself is handed in as the WebSocket sink, so its counters (open,
        // messages, close) are what the tests read afterwards.
        EXPECT_EQ(c.m_Channel->UpgradeWebSocket(&c), AW_OK);
    };
}

void RunEcho(bool aTls) {
    CTempDir dir;
    CTestServer srv;
    UpgradeAll(srv);
    unsigned short port = 0;
    if (aTls) {
        ASSERT_TRUE(MakeCertificates(dir.Path(), "server", "DNS:localhost,IP:127.0.0.1"));
        port = srv.Start(true, dir.File("server.crt"), dir.File("server.key"));
    } else {
        port = srv.Start();
    }
    ASSERT_NE(port, 0);
    std::string script = dir.Write("ws.py", kClient);
    std::string uri =
        std::string(aTls ? "wss" : "ws") + "://localhost:" + std::to_string(port) + "/chat?room=1";
    std::string out;
    ASSERT_EQ(RunCapture("/usr/bin/python3 " + script + " " + uri + " " + dir.File("ca.crt"), out),
              0)
        << out;
    // The lengths follow from the messages: "hello" is 5, '{"a": [1, 2]}' is 13, the repeated 'x'
    // is 200000 and "last" is 4.
    EXPECT_EQ(out, "echo True 5\necho True 13\necho True 200000\necho True 4\nclosed\n");
    auto conns = srv.Conns();
    ASSERT_EQ(conns.size(), 1u);
    CAWString path;
    conns[0]->m_Channel->GetRequestPath(path);
    // The request path keeps its query string.
    EXPECT_STREQ(path.c_str(), "/chat?room=1");
    EXPECT_TRUE(WaitFor([&] { return conns[0]->m_nDisconnects.load() == 1; }));
    EXPECT_EQ(conns[0]->m_nWsOpen.load(), 1);
    EXPECT_EQ(conns[0]->m_nWsMessages.load(), 4);
    EXPECT_EQ(conns[0]->m_nWsClose.load(), 1);
    // After the close nothing more is sent.
    CAWMessageBlock mb(3, "bye", 0, 3);
    // Once the WebSocket has closed, sending is refused with AW_ERROR_NOT_AVAILABLE rather than
    // accepted.
    EXPECT_EQ(conns[0]->m_Channel->SendWebSocketData(mb), AW_ERROR_NOT_AVAILABLE);
}

TEST(HttpWebSocket, EchoWithPythonWebsockets) {
    RunEcho(false);
}

TEST(HttpWebSocket, EchoOverTls) {
    RunEcho(true);
}

TEST(HttpWebSocket, ServerDisconnectFlushesQueuedMessagesThenCloses) {
    CTempDir dir;
    CTestServer srv;
    UpgradeAll(srv);
    // On open: three messages, then Disconnect at once.
    srv.m_OnWsOpen = [](CConn& c) {
        // Each message is queued before the Disconnect, so all three must reach the client ahead
        // of the close frame, which arrives with code 1000.
        for (std::string m : {"one", "two", "three"}) {
            CAWMessageBlock mb(m.size(), m.data(), 0, m.size());
            EXPECT_EQ(c.m_Channel->SendWebSocketData(mb), AW_OK);
        }
        c.m_Channel->Disconnect(AW_OK);
        c.m_bGone = true;
        CAWMessageBlock mb(4, "late", 0, 4);
        // Anything sent after Disconnect is refused at once, even though the queued frames may not
        // have been written yet.
        EXPECT_EQ(c.m_Channel->SendWebSocketData(mb), AW_ERROR_NOT_AVAILABLE);
    };
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    // The client's sends may fail once the close arrives, which it ignores; it then prints every
    // message until a clean close and prints that close's code.
    std::string script = dir.Write("ws.py", R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        try:
            for i in range(3):
                await ws.send('ignored')
        except websockets.ConnectionClosed:
            pass
        try:
            while True:
                print(await asyncio.wait_for(ws.recv(), 10), flush=True)
        except websockets.ConnectionClosedOK as e:
            print('closed', e.rcvd.code, flush=True)
asyncio.run(main())
)");
    std::string out;
    ASSERT_EQ(
        RunCapture("/usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(port) + "/",
                   out),
        0)
        << out;
    EXPECT_EQ(out, "one\ntwo\nthree\nclosed 1000\n");
    auto conns = srv.Conns();
    ASSERT_EQ(conns.size(), 1u);
    // The messages the client sent after the Disconnect reach no sink.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(conns[0]->m_nLateCalls.load(), 0);
    EXPECT_EQ(conns[0]->m_nWsMessages.load(), 0);
    EXPECT_EQ(conns[0]->m_nDisconnects.load(), 0);
}

// A client's masked text frame.
std::string MaskedText(const std::string& aText) {
    // 0x81 is FIN plus the text opcode. The mask bit 0x80 is set on the length byte. Lengths of
    // 126 or more use the 126 marker and two big-endian bytes: 700 (0x2BC) gives 0xFE, 0x02, 0xBC.
    std::string f = "\x81";
    if (aText.size() < 126) {
        f += static_cast<char>(0x80 | aText.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(aText.size() >> 8);
        f += static_cast<char>(aText.size() & 0xff);
    }
    const char key[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    f.append(key, 4);
    for (size_t i = 0; i < aText.size(); ++i) {
        // Each payload byte is XORed with the key byte at its position modulo 4.
        f += static_cast<char>(aText[i] ^ key[i % 4]);
    }
    return f;
}

// The server's (unmasked) text frame.
std::string ServerText(const std::string& aText) {
    // Same length encoding as MaskedText but without the mask bit or key: 700 gives 0x7E, 0x02,
    // 0xBC, then the text as is.
    std::string f = "\x81";
    if (aText.size() < 126) {
        f += static_cast<char>(aText.size());
    } else {
        f += static_cast<char>(126);
        f += static_cast<char>(aText.size() >> 8);
        f += static_cast<char>(aText.size() & 0xff);
    }
    return f + aText;
}

// There is no closing blank line, so a case can append headers; the test adds the final "\r\n"
// itself.
const char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

// Frames that a client sends in the same write as its upgrade request,
// before the 101 arrives, are the WebSocket's first messages.
TEST(HttpWebSocket, FramesSentBehindTheUpgradeRequestReachTheWebSocket) {
    struct Case {
        const char* what;
        std::string extraHeaders;
        std::vector<std::string> messages;
    };
    std::vector<std::string> many;
    // Eighty 100-byte messages, with letters cycling from a to z.
    for (int i = 0; i < 80; ++i) {
        many.push_back(std::string(100, static_cast<char>('a' + i % 26)));
    }
    const std::vector<Case> cases = {
        {"one frame", "", {"hello"}},
        {"two frames", "", {"one", "two \xe2\x9c\x93"}},
        {"a frame with a 16-bit length", "", {std::string(700, 'x')}},
        {"many frames behind a long request header", "Cookie: " + std::string(7000, 'c') + "\r\n",
         many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestServer srv;
        UpgradeAll(srv);
        unsigned short port = srv.Start();
        ASSERT_NE(port, 0);
        CRawSocket raw(port);
        ASSERT_TRUE(raw.Ok());
        std::string burst = kUpgrade + c.extraHeaders + "\r\n";
        std::string expected;
        for (const auto& m : c.messages) {
            burst += MaskedText(m);
            expected += ServerText(m);
        }
        // The upgrade request and all the frames go in one write, before any 101 could arrive.
        ASSERT_TRUE(raw.Send(burst));
        std::string got;
        // Reads in 50 ms slices until the 101 head and every expected echo byte have arrived. The
        // result is not checked here; a shortfall fails the comparison below.
        WaitFor([&] {
            got += raw.ReadAll(50);
            size_t end = got.find("\r\n\r\n");
            return end != std::string::npos && got.size() >= end + 4 + expected.size();
        });
        ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
        // The echoes must follow the 101 head exactly, in the order they were sent.
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), expected);
    }
}

TEST(HttpWebSocket, UpgradeOfAPlainRequestIsRefused) {
    CTestServer srv;
    // Atomic because the server's callback writes it on another thread and the test reads it
    // afterwards.
    std::atomic<AwResult> upgrade{AW_OK};
    srv.m_OnRequest = [&](CConn& c, const std::string&) {
        // The curl request carries no Upgrade headers, so the upgrade is refused, and the channel
        // still answers as plain HTTP.
        upgrade = c.m_Channel->UpgradeWebSocket(&c);
        CAWMessageBlock mb(4, "http", 0, 4);
        c.m_Channel->SendData(mb);
    };
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    std::string out;
    ASSERT_EQ(RunCapture("curl -s http://127.0.0.1:" + std::to_string(port) + "/", out), 0);
    EXPECT_EQ(out, "http");
    EXPECT_EQ(upgrade.load(), AW_ERROR_NOT_AVAILABLE);
}

}  // namespace
