// Inputs from hostile or broken peers that once went wrong in the layer,
// each reduced to the bytes that showed it: a raw peer on 127.0.0.1 plays
// the other side.
#include <algorithm>
#include <condition_variable>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "TestServer.h"

using namespace httptest;

namespace {

// Sends aBytes aCount times on aFd; false as soon as the peer has stopped
// taking them (closed, reset, or no room for a few seconds).
bool FloodFd(int aFd, const std::string& aBytes, size_t aCount) {
    for (size_t i = 0; i < aCount; ++i) {
        size_t off = 0;
        while (off < aBytes.size()) {
            pollfd p{aFd, POLLOUT, 0};
            if (poll(&p, 1, 3000) != 1 || (p.revents & (POLLERR | POLLHUP)) != 0) {
                return false;
            }
            ssize_t n =
                send(aFd, aBytes.data() + off, aBytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                return false;
            }
            off += static_cast<size_t>(n);
        }
    }
    return true;
}

// A listening socket that plays the server for a client channel.
class CFakeServer {
public:
    CFakeServer() {
        m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        bind(m_nFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        listen(m_nFd, 4);
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&sa), &len);
        m_nPort = ntohs(sa.sin_port);
    }
    ~CFakeServer() {
        if (m_nConn >= 0) {
            close(m_nConn);
        }
        close(m_nFd);
    }
    unsigned short Port() const { return m_nPort; }

    // Accepts the client and reads its request head.
    bool Accept(std::string& aHead) {
        pollfd p{m_nFd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            return false;
        }
        m_nConn = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
        aHead.clear();
        while (aHead.find("\r\n\r\n") == std::string::npos) {
            pollfd q{m_nConn, POLLIN, 0};
            char buf[4096];
            ssize_t n = poll(&q, 1, 10000) == 1 ? recv(m_nConn, buf, sizeof(buf), 0) : -1;
            if (n <= 0) {
                return false;
            }
            aHead.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void Send(const std::string& aBytes) {
        ASSERT_EQ(static_cast<ssize_t>(aBytes.size()),
                  send(m_nConn, aBytes.data(), aBytes.size(), MSG_NOSIGNAL));
    }
    void ShutWrite() { shutdown(m_nConn, SHUT_WR); }
    // Sends aBytes times aCount while the client reads; false once it has
    // stopped reading (closed or not taking more for a few seconds).
    bool Flood(const std::string& aBytes, size_t aCount) {
        return FloodFd(m_nConn, aBytes, aCount);
    }
    // True when the client closed its end within aMs.
    bool ClientCloses(int aMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd q{m_nConn, POLLIN, 0};
            char buf[4096];
            if (poll(&q, 1, 100) == 1) {
                ssize_t n = recv(m_nConn, buf, sizeof(buf), 0);
                if (n <= 0) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    int m_nFd = -1;
    int m_nConn = -1;
    unsigned short m_nPort = 0;
};

class CEventSink : public CRecordingClientSink, public CCallbackHolds {
public:
    bool m_bWebSocket = false;
    std::string m_strMethod = "GET";
    uint32_t m_nLimit = 0;

    void OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) override {
        if (aReason != AW_OK) {
            Push("connect-failed");
        } else if (m_bWebSocket) {
            aChannel->UpgradeWebSocket(this);
        } else {
            if (m_nLimit != 0) {
                aChannel->SetOption(AW_OPT_HTTP_MAX_RESPONSE_BODY, &m_nLimit);
            }
            aChannel->SetMethod(m_strMethod.c_str());
            CAWMessageBlock mb(0, "", 0, 0);
            aChannel->SendData(mb);
        }
    }

    bool Open(const std::string& aUrl) {
        return IAWHttpManager::Instance()->CreateHttpClient(m_Channel, aUrl.c_str()) == AW_OK &&
               m_Channel->AsyncOpen(this) == AW_OK;
    }
    // The events once aLast has arrived (or after aMs).
    std::vector<std::string> WaitFor(const std::string& aLast, int aMs = 10000) {
        WaitEvents(
            [&](const std::vector<std::string>& aEvents) {
                return std::find(aEvents.begin(), aEvents.end(), aLast) != aEvents.end();
            },
            aMs);
        return Events();
    }
    void End() {
        m_Channel->Disconnect(AW_OK);
        EXPECT_TRUE(WaitNoCallback());
        m_Channel = nullptr;
    }
};

// A response that has no body (to HEAD, or 204 and 304) is delivered
// whatever length its header announces: the length is the size of a body
// that is not sent, so the response limit does not apply to it.
TEST(HttpHostilePeer, ClientTakesABodilessResponseAboveTheLimit) {
    struct Case {
        const char* method;
        std::string response;
        std::string event;
    } cases[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n", "receive:200:"},
        {"HEAD", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made\r\nContent-Length: 2000\r\n\r\n",
         "receive:201:"},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9000000\r\n\r\n", "receive:304:"},
        // A body above the limit still ends the exchange.
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\nabc", "disconnect"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.response);
        CFakeServer fake;
        CEventSink sink;
        sink.m_strMethod = c.method;
        sink.m_nLimit = c.response.find("2000") != std::string::npos ? 1000 : 0;
        ASSERT_TRUE(sink.Open("http://127.0.0.1:" + std::to_string(fake.Port()) + "/r"));
        std::string head;
        ASSERT_TRUE(fake.Accept(head));
        EXPECT_EQ(0u, head.rfind(std::string(c.method) + " /r HTTP/1.1\r\n", 0)) << head;
        fake.Send(c.response);
        fake.ShutWrite();
        EXPECT_TRUE(fake.ClientCloses(10000));
        auto events = sink.WaitFor(c.event);
        EXPECT_EQ(std::vector<std::string>{c.event}, events);
        sink.End();
    }
}

// Beast's parser keeps a chunk's size line and the trailer in the read
// buffer until their line ends arrive, with no limit of its own: a peer that
// never ends them must not make the buffer grow without bound.  The server
// answers 400 and closes instead of reading on.
TEST(HttpHostilePeer, ServerStopsReadingAnEndlessChunkLineOrTrailer) {
    CTestServer srv;
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);
    const char* starts[] = {"5;ext=", "0\r\nX-Trailer: "};
    for (const char* start : starts) {
        SCOPED_TRACE(start);
        CRawSocket s(port);
        ASSERT_TRUE(s.Ok());
        ASSERT_TRUE(s.Send(std::string("POST /c HTTP/1.1\r\nHost: x\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n") +
                           start));
        // 4 MiB of one line; the server may stop taking it part way.
        std::string piece(64 * 1024, 'a');
        for (int i = 0; i < 64 && s.Send(piece); ++i) {
        }
        bool closed = false;
        std::string reply = s.ReadAll(10000, &closed);
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 400", 0)) << reply.substr(0, 200);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(srv.m_nRequests.load(), 0);
}

// The client's side of the same: a response whose chunk line or trailer never
// ends fails the exchange once the buffer is full, and the client closes.
TEST(HttpHostilePeer, ClientStopsReadingAnEndlessChunkLineOrTrailer) {
    const char* starts[] = {"5;ext=", "0\r\nX-Trailer: "};
    for (const char* start : starts) {
        SCOPED_TRACE(start);
        CFakeServer fake;
        CEventSink sink;
        ASSERT_TRUE(sink.Open("http://127.0.0.1:" + std::to_string(fake.Port()) + "/r"));
        std::string head;
        ASSERT_TRUE(fake.Accept(head));
        fake.Send(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + start);
        // Up to 64 MiB: the client stops taking it long before.
        EXPECT_FALSE(fake.Flood(std::string(64 * 1024, 'a'), 1024));
        EXPECT_TRUE(fake.ClientCloses(10000));
        EXPECT_EQ(std::vector<std::string>{"disconnect"}, sink.WaitFor("disconnect"));
        sink.End();
    }
}

}  // namespace
