// Requests per second and p99 latency, measured with wrk, of a server that
// answers a constant through the HTTP layer (sink objects, as the host uses
// it) against Beast's raw asynchronous server with a C++ handler on as many
// threads.  1, 10 and 100 connections, with keep-alive and with
// "Connection: close".  Prints the ratio of the layer against the raw server.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "httpweave/AWHttpManager.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// The 13-byte body that both servers send.
const std::string kBody = "hello, world\n";

// The layer: one sink per connection, answered inside OnReceive, the way a
// host answers a request.
class CConstConn : public IAWTransportSink {
public:
    explicit CConstConn(IAWHttpServerChannel* aChannel) : m_Channel(aChannel) {}
    // Answers every request received with the constant body, then disconnects and deletes itself,
    // so no member may be used after the delete.
    void OnReceive(CAWMessageBlock&, IAWTransport*, CAWTransportParameter*) override {
        m_Channel->SetResponseHeader("Content-Type", "text/plain");
        m_Channel->SetResponseStatus(200, "OK");
        CAWMessageBlock mb(kBody.size(), kBody.data(), 0, kBody.size());
        m_Channel->SendData(mb);
        m_Channel->Disconnect(AW_OK);
        delete this;
    }
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override { delete this; }

private:
    CAWAutoPtr<IAWHttpServerChannel> m_Channel;
};

class CConstServer : public IAWChannelServerSink {
public:
    // Each new server channel gets its own sink object, created here and handed to OpenWithSink.
    void OnServerCreation(IAWHttpServerChannel* aChannel) override {
        aChannel->OpenWithSink(new CConstConn(aChannel));
    }
};

// Beast's raw server: keep-alive as the client asks.
class CRawSession : public std::enable_shared_from_this<CRawSession> {
public:
    explicit CRawSession(tcp::socket&& aSock) : m_Stream(std::move(aSock)) {}
    void Read() {
        // The request is reset before each read so a keep-alive connection does not carry fields
        // over from the previous request. m_Buf is kept because it may already hold bytes of the
        // next request.
        m_Req = {};
        auto self = shared_from_this();
        http::async_read(m_Stream, m_Buf, m_Req, [self](beast::error_code ec, size_t) {
            if (ec) {
                beast::error_code ig;
                // Any read error, end of stream included, ends the session with a half-close of
                // the sending side.
                self->m_Stream.socket().shutdown(tcp::socket::shutdown_send, ig);
                return;
            }
            // The response is held in a shared_ptr that the write handler captures, so it stays
            // alive until async_write completes.
            auto res = std::make_shared<http::response<http::string_body>>(http::status::ok,
                                                                           self->m_Req.version());
            res->set(http::field::content_type, "text/plain");
            // Follows the client's own choice: with "Connection: close", the write handler below
            // shuts the socket down instead of reading again.
            res->keep_alive(self->m_Req.keep_alive());
            res->body() = kBody;
            res->prepare_payload();
            http::async_write(self->m_Stream, *res, [self, res](beast::error_code wec, size_t) {
                if (wec || !res->keep_alive()) {
                    beast::error_code ig;
                    self->m_Stream.socket().shutdown(tcp::socket::shutdown_send, ig);
                    return;
                }
                self->Read();
            });
        });
    }

private:
    beast::tcp_stream m_Stream;
    beast::flat_buffer m_Buf;
    http::request<http::string_body> m_Req;
};

class CRawServer {
public:
    // Binds to port 0 with reuse_address, then runs the same io_context on aThreads threads. Each
    // accepted socket gets a strand of its own, so the handlers of one session never run at the
    // same time.
    explicit CRawServer(unsigned aThreads) : m_Acceptor(m_Io) {
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        m_Acceptor.open(ep.protocol());
        m_Acceptor.set_option(net::socket_base::reuse_address(true));
        m_Acceptor.bind(ep);
        m_Acceptor.listen(net::socket_base::max_listen_connections);
        Accept();
        for (unsigned i = 0; i < aThreads; ++i) {
            m_Threads.emplace_back([this] { m_Io.run(); });
        }
    }
    // There is no work guard; the accept that is always pending keeps run() busy until stop()
    // makes every thread return.
    ~CRawServer() {
        m_Io.stop();
        for (auto& t : m_Threads) {
            t.join();
        }
    }
    unsigned short Port() const { return m_Acceptor.local_endpoint().port(); }

private:
    void Accept() {
        m_Acceptor.async_accept(net::make_strand(m_Io),
                                [this](beast::error_code ec, tcp::socket s) {
                                    if (!ec) {
                                        s.set_option(tcp::no_delay(true));
                                        std::make_shared<CRawSession>(std::move(s))->Read();
                                    }
                                    Accept();
                                });
    }

    net::io_context m_Io;
    tcp::acceptor m_Acceptor;
    std::vector<std::thread> m_Threads;
};

// Both fields stay 0 when wrk could not be started or its output did not contain the line.
struct CResult {
    double m_dRps = 0;
    double m_dP99Ms = 0;
};

// "us" and "ms" are tested before the bare 's' because both contain an 's': "850.00us" gives 0.85,
// "1.25ms" gives 1.25 and "1.02s" gives 1020.
double ToMs(const std::string& aText) {
    double v = std::atof(aText.c_str());
    if (aText.find("us") != std::string::npos) {
        return v / 1000;
    }
    if (aText.find("ms") != std::string::npos) {
        return v;
    }
    if (aText.find('s') != std::string::npos) {
        return v * 1000;
    }
    return v;
}

CResult RunWrk(unsigned short aPort, int aConns, bool aClose, int aSeconds) {
    // One wrk thread for a single connection and two otherwise, so the thread count never exceeds
    // the connection count.
    int threads = aConns < 2 ? 1 : 2;
    std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" +
                      std::to_string(aConns) + " -d" + std::to_string(aSeconds) + "s " +
                      (aClose ? "-H 'Connection: close' " : "") +
                      "http://127.0.0.1:" + std::to_string(aPort) + "/ 2>&1";
    CResult r;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return r;
    }
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr) {
        std::string l(line);
        if (l.find("Requests/sec:") != std::string::npos) {
            r.m_dRps = std::atof(l.substr(l.find(':') + 1).c_str());
        }
        // Matches the 99% row of the --latency distribution and skips the blanks after it: "
        // 99%    1.25ms" gives 1.25.
        size_t p = l.find("99%");
        if (p != std::string::npos) {
            std::string v = l.substr(p + 3);
            size_t s = v.find_first_not_of(" \t");
            r.m_dP99Ms = ToMs(v.substr(s == std::string::npos ? 0 : s));
        }
    }
    pclose(f);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // Run length of each wrk call in seconds, taken from the first argument; a missing,
    // non-numeric or non-positive value falls back to 3.
    int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (seconds <= 0) {
        seconds = 3;
    }
    CConstServer sink;
    CAWAutoPtr<IAWHttpServer> server;
    if (IAWHttpManager::Instance()->CreateHttpServer(server) != AW_OK ||
        server->StartListen(&sink, CAWInetAddr("127.0.0.1", 0)) != AW_OK) {
        std::fprintf(stderr, "cannot start the layer's server\n");
        return 1;
    }
    CAWInetAddr local;
    // The layer listened on port 0, so its actual port is read back here.
    server->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local);
    // hardware_concurrency may report 0, hence the lower bound of 1.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Half the cores, clamped to between 2 and 4: 16 cores give 4 threads, 2 cores give 2.
    CRawServer raw(std::min(4u, std::max(2u, cores / 2)));

    std::printf("%-6s %-10s %14s %10s %14s %10s %8s\n", "conns", "mode", "layer req/s", "p99 ms",
                "raw req/s", "p99 ms", "ratio");
    for (bool close : {false, true}) {
        for (int conns : {1, 10, 100}) {
            CResult ours = RunWrk(local.GetPort(), conns, close, seconds);
            // The two servers are measured one after the other, so they never compete for the CPU
            // during a run.
            CResult ref = RunWrk(raw.Port(), conns, close, seconds);
            std::printf("%-6d %-10s %14.0f %10.2f %14.0f %10.2f %8.2f\n", conns,
                        close ? "close" : "keep-alive", ours.m_dRps, ours.m_dP99Ms, ref.m_dRps,
                        ref.m_dP99Ms, ref.m_dRps > 0 ? ours.m_dRps / ref.m_dRps : 0.0);
            // Flushes each row as soon as its pair of runs finishes, even when the output is
            // piped.
            std::fflush(stdout);
        }
    }
    return 0;
}
