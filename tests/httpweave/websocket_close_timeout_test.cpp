// A WebSocket's close ends its connection soon, whichever side begins it and
// however the peer behaves: a peer that never answers the close frame, one
// that answers but keeps its end of the TCP connection open, one that reads
// nothing at all.  The connection must not stay up for the long handshake or
// idle timeout.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "TestServer.h"

using namespace httptest;

namespace {

// Longest wait, after the owner's close, for the connection to end.
constexpr int kEndsWithinMs = 10000;

int MsSince(std::chrono::steady_clock::time_point aStart) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - aStart)
                                .count());
}

// Our server, which takes every request as a WebSocket upgrade, listening
// on port.
class HttpWebSocketCloseTimeoutServer : public ::testing::Test {
protected:
    void SetUp() override {
        srv.m_OnRequest = [](CConn& c, const std::string&) {
            EXPECT_EQ(c.m_Channel->UpgradeWebSocket(&c), AW_OK);
        };
        port = srv.Start();
        ASSERT_NE(port, 0);
    }

    CTestServer srv;
    unsigned short port = 0;
};

TEST_F(HttpWebSocketCloseTimeoutServer, ServerConnectionEndsWhenTheClientNeverAnswersTheClose) {

    // A client that shakes hands and then reads without ever answering.
    CRawSocket raw(port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(
        raw.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n"));
    std::string head = raw.ReadAll(2000);
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    auto conns = srv.Conns();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return conns[0]->m_nWsOpen.load() == 1; }));

    auto start = std::chrono::steady_clock::now();
    conns[0]->m_Channel->Disconnect(AW_OK);
    bool closed = false;
    std::string rest = raw.ReadAll(40000, &closed);
    EXPECT_TRUE(closed);
    // The close frame came (opcode 8, FIN set), then the end of the stream.
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(static_cast<unsigned char>(rest[0]), 0x88u);
    EXPECT_LT(MsSince(start), kEndsWithinMs);
}

// The start of every Python peer below: it listens on a port of its own
// choosing, prints it, accepts one client and answers its upgrade request.
const std::string kPeerPrelude = R"(import base64, hashlib, socket, sys, time
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
c, _ = srv.accept()
req = b''
while b'\r\n\r\n' not in req:
    d = c.recv(4096)
    if not d:
        sys.exit(1)
    req += d
key = [l.split(b':', 1)[1].strip() for l in req.split(b'\r\n')
       if l.lower().startswith(b'sec-websocket-key:')][0]
acc = base64.b64encode(hashlib.sha1(key + b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest())
c.sendall(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n'
          b'Connection: Upgrade\r\nSec-WebSocket-Accept: ' + acc + b'\r\n\r\n')
)";

const std::string kSilentServer = kPeerPrelude + R"(print('open', flush=True)
# Reads everything, the close frame too, and never answers.
first = b''
while True:
    d = c.recv(4096)
    if not d:
        break
    first = first or d
print('eof', first[:1].hex(), flush=True)
time.sleep(60)
)";

// Counted, so that the layer holds it while a callback runs: a test lets go
// of it once no callback runs any more.
class CWsClientSink : public IAWChannelSink, public IAWWebSocketSink, public CCallbackHolds {
public:
    std::atomic<int> m_nConnect{-1};
    std::atomic<int> m_nOpen{0};
    std::atomic<int> m_nClose{0};
    void OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) override {
        m_nConnect = aReason;
        if (aReason == AW_OK) {
            aChannel->UpgradeWebSocket(this);
        }
    }
    void OnReceive(CAWMessageBlock&, IAWTransport*, CAWTransportParameter*) override {}
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override {}
    void OnWebSocketOpen() override { ++m_nOpen; }
    void OnWebSocketData(CAWMessageBlock&) override {}
    void OnWebSocketClose() override { ++m_nClose; }
};

// Our client on a Python server peer whose script prints its port first.
class HttpWebSocketCloseTimeoutClient : public ::testing::Test {
protected:
    // Starts the peer and opens the client on it; false when a step failed.
    bool Open(const char* aName, const std::string& aScript) {
        m_pPeer = std::make_unique<CChild>(
            std::vector<std::string>{"/usr/bin/python3", m_Dir.Write(aName, aScript)});
        if (!m_pPeer->ReadLine(m_strPort, 15000)) {
            return false;
        }
        const std::string url = "ws://127.0.0.1:" + m_strPort + "/ws";
        return IAWHttpManager::Instance()->CreateHttpClient(channel, url.c_str()) == AW_OK &&
               channel->AsyncOpen(&sink) == AW_OK;
    }

    CTempDir m_Dir;
    std::unique_ptr<CChild> m_pPeer;
    std::string m_strPort;
    CWsClientSink sink;
    CAWAutoPtr<IAWHttpClientChannel> channel;
};

TEST_F(HttpWebSocketCloseTimeoutClient, ClientConnectionEndsWhenTheServerNeverAnswersTheClose) {
    ASSERT_TRUE(Open("silent.py", kSilentServer));
    std::string line;
    ASSERT_TRUE(m_pPeer->ReadLine(line, 10000));
    ASSERT_EQ(line, "open");
    ASSERT_TRUE(WaitFor([&] { return sink.m_nOpen.load() == 1; }));

    auto start = std::chrono::steady_clock::now();
    channel->Disconnect(AW_OK);
    ASSERT_TRUE(m_pPeer->ReadLine(line, 40000));
    // A masked close frame came first, then the end of the stream.
    EXPECT_EQ(line, "eof 88");
    EXPECT_LT(MsSince(start), kEndsWithinMs);
    channel = nullptr;
    EXPECT_TRUE(sink.WaitNoCallback());
}

// A peer that answers the close frame but keeps the TCP connection: the side
// that answered waits only the close timeout for its end, then closes.

const char kUpgradeRequest[] =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

TEST_F(HttpWebSocketCloseTimeoutServer, ServerAnswersTheClientsCloseAndEndsThoughTheClientStays) {
    CRawSocket raw(port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.Send(kUpgradeRequest));
    std::string head = raw.ReadAll(2000);
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    auto conns = srv.Conns();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return conns[0]->m_nWsOpen.load() == 1; }));

    // A masked close frame with code 1000; the socket stays open.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(raw.Send(std::string("\x88\x82\x01\x02\x03\x04", 6) +
                         static_cast<char>(0x03 ^ 0x01) + static_cast<char>(0xe8 ^ 0x02)));
    EXPECT_TRUE(WaitFor([&] { return conns[0]->m_nDisconnects.load() == 1; }, 40000));
    EXPECT_LT(MsSince(start), kEndsWithinMs);
    EXPECT_EQ(conns[0]->m_nWsClose.load(), 1);
    // The close was answered before the server let go.
    std::string rest = raw.ReadAll(2000);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(static_cast<unsigned char>(rest[0]), 0x88u);
}

const std::string kClosingServer = kPeerPrelude + R"(time.sleep(0.5)
c.sendall(b'\x88\x02\x03\xe8')
print('closing', flush=True)
# Reads the answer and whatever follows; never closes its end.
first = b''
while True:
    d = c.recv(4096)
    if not d:
        break
    first = first or d
print('eof', first[:1].hex(), flush=True)
time.sleep(60)
)";

TEST_F(HttpWebSocketCloseTimeoutClient, ClientAnswersTheServersCloseAndEndsThoughTheServerStays) {
    ASSERT_TRUE(Open("closing.py", kClosingServer));
    std::string line;
    ASSERT_TRUE(m_pPeer->ReadLine(line, 10000));
    ASSERT_EQ(line, "closing");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_pPeer->ReadLine(line, 40000));
    // The client answered with its (masked) close frame, then ended the
    // connection itself.
    EXPECT_EQ(line, "eof 88");
    EXPECT_LT(MsSince(start), kEndsWithinMs);
    EXPECT_TRUE(WaitFor([&] { return sink.m_nClose.load() == 1; }));
    channel->Disconnect(AW_OK);
    channel = nullptr;
    EXPECT_TRUE(sink.WaitNoCallback());
}

// The owner closes while the peer reads nothing at all, so that the queued
// messages can never be written: the connection still ends within the close
// timeout, not at the idle timeout (or never, for a client).

// Queues messages until the layer holds as many as it takes.
void FillQueue(const std::function<AwResult(CAWMessageBlock&)>& aSend) {
    const std::string chunk(1024 * 1024, 'q');
    for (int i = 0; i < 32; ++i) {
        CAWMessageBlock mb(chunk.size(), chunk.data(), 0, chunk.size());
        if (aSend(mb) != AW_OK) {
            return;
        }
    }
}

TEST_F(HttpWebSocketCloseTimeoutServer, ServerConnectionEndsWhenTheClientReadsNothing) {
    CRawSocket raw(port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.Send(kUpgradeRequest));
    auto conns = srv.Conns();
    ASSERT_TRUE(WaitFor([&] {
        conns = srv.Conns();
        return conns.size() == 1 && conns[0]->m_nWsOpen.load() == 1;
    }));
    FillQueue([&](CAWMessageBlock& aMb) { return conns[0]->m_Channel->SendWebSocketData(aMb); });
    ASSERT_TRUE(HasConnection(port, raw.LocalPort()));

    auto start = std::chrono::steady_clock::now();
    conns[0]->m_Channel->Disconnect(AW_OK);
    EXPECT_TRUE(WaitFor([&] { return !HasConnection(port, raw.LocalPort()); }, 40000));
    EXPECT_LT(MsSince(start), kEndsWithinMs);
}

// A peer that reads, if slowly, still gets everything the owner queued
// before its close: the close timeout counts from the last write done.
TEST_F(HttpWebSocketCloseTimeoutServer, ASlowReaderGetsAllThatWasQueuedBeforeTheClose) {
    CRawSocket raw(port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.Send(kUpgradeRequest));
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        std::string more = raw.ReadSome(1, 5000);
        ASSERT_FALSE(more.empty()) << got;
        got += more;
    }
    ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
    auto conns = srv.Conns();
    ASSERT_TRUE(WaitFor([&] {
        conns = srv.Conns();
        return conns.size() == 1 && conns[0]->m_nWsOpen.load() == 1;
    }));
    const size_t kMessage = 1024 * 1024;
    const std::string chunk(kMessage, 's');
    // More than the socket buffers of both ends hold.
    const int kMessages = 12;
    for (int i = 0; i < kMessages; ++i) {
        CAWMessageBlock mb(chunk.size(), chunk.data(), 0, chunk.size());
        ASSERT_EQ(conns[0]->m_Channel->SendWebSocketData(mb), AW_OK);
    }
    conns[0]->m_Channel->Disconnect(AW_OK);
    // 1 MiB/s: 256 KiB every 250 ms.
    size_t total = 0;
    std::string tail;
    for (int i = 0; i < 400; ++i) {
        std::string more = raw.ReadSome(256 * 1024, 10000);
        if (more.empty()) {
            break;
        }
        total += more.size();
        tail = (tail + more)
                   .substr(tail.size() + more.size() > 16 ? tail.size() + more.size() - 16 : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The frames of 1 MiB (a 10-byte header each), then the close frame.
    EXPECT_GE(total, kMessages * (kMessage + 10));
    ASSERT_GE(tail.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(tail[tail.size() - 4]), 0x88u);
}

const std::string kDeafServer = kPeerPrelude + R"(# Never reads again.
time.sleep(120)
)";

TEST_F(HttpWebSocketCloseTimeoutClient, ClientConnectionEndsWhenTheServerReadsNothing) {
    ASSERT_TRUE(Open("deaf.py", kDeafServer));
    const unsigned short port = static_cast<unsigned short>(std::atoi(m_strPort.c_str()));
    ASSERT_TRUE(WaitFor([&] { return sink.m_nOpen.load() == 1; }));
    CAWInetAddr local;
    ASSERT_EQ(channel->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local), AW_OK);
    FillQueue([&](CAWMessageBlock& aMb) { return channel->SendWebSocketData(aMb); });
    ASSERT_TRUE(HasConnection(local.GetPort(), port));

    auto start = std::chrono::steady_clock::now();
    channel->Disconnect(AW_OK);
    EXPECT_TRUE(WaitFor([&] { return !HasConnection(local.GetPort(), port); }, 40000));
    EXPECT_LT(MsSince(start), kEndsWithinMs);
    channel = nullptr;
    EXPECT_TRUE(sink.WaitNoCallback());
}

}  // namespace
