// Two servers that answer every request with the same constant, for
// restful_bench.sh to load with wrk in one run:
//   page - a real host (CNimbLang) with the real engine running a page that
//          makes a web server with "restful.CreateWebServer" and answers each
//          request event with "restful.SendHttpResponse";
//   raw  - the HTTP layer's server with a C++ handler answering in OnReceive.
// Both answer "200 OK", "Content-Type: text/plain" and kBody.  Once each has
// answered one real request with that body, the program prints
// "page <port>" and "raw <port>" and serves until its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/Markupvm.h"
#include "httpweave/AWHttpManager.h"
#include "nimblang/NimbLang.h"

namespace {

namespace fs = std::filesystem;

const char kBody[] = "hello, world";

// The raw server's handler: one sink per connection, answered inside
// OnReceive.
class CConstConn : public IAWTransportSink {
public:
    explicit CConstConn(IAWHttpServerChannel* aChannel) : m_Channel(aChannel) {}
    void OnReceive(CAWMessageBlock&, IAWTransport*, CAWTransportParameter*) override {
        m_Channel->SetResponseHeader("Content-Type", "text/plain");
        m_Channel->SetResponseStatus(200, "OK");
        CAWMessageBlock mb(sizeof(kBody) - 1, kBody, 0, sizeof(kBody) - 1);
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
    void OnServerCreation(IAWHttpServerChannel* aChannel) override {
        aChannel->OpenWithSink(new CConstConn(aChannel));
    }
};

// The page: the server's id comes back in the creation event and goes into
// the response parameters kept for every answer; each request only adds its
// transport id.  Events of a session run one at a time on the engine thread.
std::string PageText(unsigned short aPort) {
    return std::string(R"PAGE(<nimblang scope="application">
  <params name="create" type="string"/>
  <params name="answer" type="string"/>
  <events>
  <onevent event="bundleapp.startup">
    <script>
      context.create.setParam('listenip', '127.0.0.1');
      context.create.setParam('listenport', ')PAGE") +
           std::to_string(aPort) + R"PAGE(');
      context.create.setParam('protocol', 'http');
      context.create.setParam('dataevent', 'onrequest');
      context.create.setParam('resultevent', 'oncreated');
    </script>
    <remotecall method="restful.CreateWebServer" params="create"/>
  </onevent>
  <onevent event="oncreated">
    <script>
      context.answer.setParam('objectid', event.getParam('objectid'));
      context.answer.setParam('status', '200');
      context.answer.setParam('statustext', 'OK');
      context.answer.setParam('Content-Type', 'text/plain');
      context.answer.setParam('responsedata', ')PAGE" +
           kBody + R"PAGE(');
    </script>
    <log><![CDATA[page server result=<%=event.getParam('result')%>]]></log>
  </onevent>
  <onevent event="onrequest">
    <script>context.answer.setParam('transportid', event.getParam('transportid'));</script>
    <remotecall method="restful.SendHttpResponse" params="answer"/>
  </onevent>
  </events>
</nimblang>
)PAGE";
}

unsigned short FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    close(fd);
    return port;
}

// One GET with "Connection: close"; true when the answer is 200 with kBody.
bool AnswersConstant(unsigned short aPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(aPort);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        const std::string req =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            ssize_t n;
            while (reply.size() < 65536 && (n = recv(fd, buf, sizeof(buf), 0)) > 0) {
                reply.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    const std::string tail = std::string("\r\n\r\n") + kBody;
    return reply.rfind("HTTP/1.1 200 ", 0) == 0 && reply.size() >= tail.size() &&
           reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
}

bool WaitAnswers(unsigned short aPort, int aMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (!AnswersConstant(aPort)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main() {
    // The host and the engine take their node root from VORN_ROOT: a
    // temporary one, set before any thread starts.
    char pattern[] = "/tmp/vorn-restbench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        std::fprintf(stderr, "cannot make a temporary root\n");
        return 1;
    }
    const std::string root = made;
    setenv("VORN_ROOT", root.c_str(), 1);
    std::error_code ec;
    fs::create_directories(root + "/scripts", ec);
    fs::create_directories(root + "/logs", ec);
    const unsigned short pagePort = FreePort();
    const std::string page = root + "/scripts/answer.xml";
    std::ofstream(page) << PageText(pagePort);

    int rc = 0;
    InitMarkupvm();
    {
        CMarkupvm engine;
        CNimbLang host(engine, CAWString(root.c_str()));
        CConstServer sink;
        CAWAutoPtr<IAWHttpServer> raw;
        CAWInetAddr local;
        if (IAWHttpManager::Instance()->CreateHttpServer(raw) != AW_OK ||
            raw->StartListen(&sink, CAWInetAddr("127.0.0.1", 0)) != AW_OK ||
            raw->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local) != AW_OK) {
            std::fprintf(stderr, "cannot start the raw server\n");
            rc = 1;
        } else if (pagePort == 0 || engine.Start(page.c_str(), "", &host) != 0) {
            std::fprintf(stderr, "cannot start the engine on %s\n", page.c_str());
            rc = 1;
        } else if (!WaitAnswers(pagePort, 20000)) {
            std::fprintf(stderr, "the page's server did not answer on port %u\n", pagePort);
            rc = 1;
        } else if (!WaitAnswers(local.GetPort(), 5000)) {
            std::fprintf(stderr, "the raw server did not answer\n");
            rc = 1;
        } else {
            std::printf("page %u\nraw %u\n", pagePort, local.GetPort());
            std::fflush(stdout);
            char buf[256];
            while (read(0, buf, sizeof(buf)) > 0) {
            }
        }
        raw = nullptr;
        host.Stop();
        engine.StopEngine();
    }
    UnInitMarkupvm();
    fs::remove_all(root, ec);
    return rc;
}
