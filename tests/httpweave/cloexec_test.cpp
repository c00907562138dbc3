// The HTTP layer's sockets (listener, accepted connections, client
// connections) are close-on-exec: a process that a program starts while it
// serves HTTP (a page's shell command, say) must not inherit them, or a
// listening port stays bound as long as that child lives.
#include <dirent.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "TestServer.h"

using namespace httptest;

namespace {

// The socket descriptors ("socket:[inode]") that process aPid holds.
std::vector<std::string> SocketsOf(pid_t aPid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(aPid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char target[256];
        std::string link = dir + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            if (std::string(target).rfind("socket:", 0) == 0) {
                out.push_back(std::string(e->d_name) + " -> " + target);
            }
        }
    }
    closedir(d);
    return out;
}

// A child started the way system() starts one: every descriptor that is not
// close-on-exec crosses into it.  Killed and reaped at the end.
class CInheritingChild {
public:
    CInheritingChild() {
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
        if (posix_spawn(&m_Pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
            m_Pid = -1;
        }
    }
    ~CInheritingChild() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
};

class CConnectSink : public IAWChannelSink {
public:
    std::atomic<int> m_nConnect{-1};
    void OnConnect(AwResult aReason, IAWHttpClientChannel*) override { m_nConnect = aReason; }
    void OnReceive(CAWMessageBlock&, IAWTransport*, CAWTransportParameter*) override {}
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override {}
};

// True when a listener with SO_REUSEADDR (as servers bind) can take the port.
bool CanListenOn(unsigned short aPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(aPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
}

TEST(HttpCloseOnExec, ChildInheritsNoListenerAcceptedOrClientSocket) {
    // Requests stay unanswered, so that their connections are open while the
    // child starts.
    CTestServer srv;
    srv.m_OnRequest = [](CConn&, const std::string&) {};
    unsigned short port = srv.Start();
    ASSERT_NE(port, 0);

    CRawSocket raw(port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.Send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n"));

    CConnectSink sink;
    CAWAutoPtr<IAWHttpClientChannel> client;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/client";
    ASSERT_EQ(IAWHttpManager::Instance()->CreateHttpClient(client, url.c_str()), AW_OK);
    ASSERT_EQ(client->AsyncOpen(&sink), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return sink.m_nConnect.load() == AW_OK; }));
    ASSERT_TRUE(WaitFor([&] { return srv.m_nRequests.load() == 1; }));

    {
        CInheritingChild child;
        ASSERT_GT(child.Pid(), 0);
        // posix_spawn returns once the child has run exec, so whatever it
        // holds now it inherited.
        std::vector<std::string> leaked = SocketsOf(child.Pid());
        EXPECT_TRUE(leaked.empty())
            << "the child inherited " << leaked.size() << " socket(s), first: " << leaked.front();

        // The server goes while the child lives on: the port is free again
        // for the next listener.
        client->Disconnect(AW_OK);
        client = nullptr;
        srv.Stop();
        EXPECT_TRUE(WaitFor([&] { return CanListenOn(port); }, 5000))
            << "port " << port << " is still held after its server was released";
    }
}

}  // namespace
