// Helpers of the HTTP layer's tests: a temporary folder, child processes
// (curl, Python peers) with bounded waits, raw loopback sockets and test
// certificates made with the openssl command.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace httptest {

class CTempDir {
public:
    CTempDir() {
        char tmpl[] = "/tmp/vorn-http-XXXXXX";
        char* p = mkdtemp(tmpl);
        m_Path = p != nullptr ? p : "";
    }
    ~CTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& aName) const { return m_Path + "/" + aName; }
    std::string Write(const std::string& aName, const std::string& aText) const {
        std::ofstream(File(aName)) << aText;
        return File(aName);
    }

private:
    std::string m_Path;
};

// Runs a shell command bounded by `timeout`; returns its exit code and puts
// standard output (and error) in aOut.
inline int RunCapture(const std::string& aCmd, std::string& aOut, int aSeconds = 30) {
    std::string cmd = "timeout " + std::to_string(aSeconds) + " " + aCmd + " 2>&1";
    aOut.clear();
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        aOut.append(buf, n);
    }
    int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child process whose standard output is a pipe; stopped (SIGTERM, then
// SIGKILL) and reaped by the destructor.
class CChild {
public:
    explicit CChild(const std::vector<std::string>& aArgv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : aArgv) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawn(&m_Pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
            m_Pid = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        m_nOut = fds[0];
    }
    ~CChild() {
        Stop();
        if (m_nOut >= 0) {
            close(m_nOut);
        }
    }
    bool Running() const { return m_Pid > 0; }

    // One line of the child's output, waiting at most aMs.
    bool ReadLine(std::string& aLine, int aMs = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        while (true) {
            size_t nl = m_Buf.find('\n');
            if (nl != std::string::npos) {
                aLine = m_Buf.substr(0, nl);
                m_Buf.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) {
                return false;
            }
            pollfd p{m_nOut, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                return false;
            }
            char buf[4096];
            ssize_t n = read(m_nOut, buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            m_Buf.append(buf, static_cast<size_t>(n));
        }
    }

    // Waits for the child to end by itself; its exit code, or -1.
    int Wait(int aMs = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        while (m_Pid > 0 && std::chrono::steady_clock::now() < end) {
            int st = 0;
            pid_t r = waitpid(m_Pid, &st, WNOHANG);
            if (r == m_Pid) {
                m_Pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    void Stop() {
        if (m_Pid <= 0) {
            return;
        }
        kill(m_Pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_Pid, nullptr, WNOHANG) == m_Pid) {
                m_Pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
        m_Pid = -1;
    }

private:
    pid_t m_Pid = -1;
    int m_nOut = -1;
    std::string m_Buf;
};

// A TCP port the kernel hands out for 127.0.0.1, free at the time of asking.
inline unsigned short FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// True when something accepts connections on 127.0.0.1:aPort.
inline bool Accepts(unsigned short aPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(aPort);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// A blocking loopback TCP socket with receive timeouts.
class CRawSocket {
public:
    explicit CRawSocket(unsigned short aPort) {
        m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(aPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_nFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(m_nFd);
            m_nFd = -1;
        }
    }
    ~CRawSocket() { Close(); }
    bool Ok() const { return m_nFd >= 0; }
    unsigned short LocalPort() const {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        if (m_nFd < 0 || getsockname(m_nFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            return 0;
        }
        return ntohs(sa.sin_port);
    }
    void Close() {
        if (m_nFd >= 0) {
            close(m_nFd);
            m_nFd = -1;
        }
    }
    bool Send(const std::string& aData) {
        size_t off = 0;
        while (off < aData.size()) {
            ssize_t n = send(m_nFd, aData.data() + off, aData.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // At most aMax bytes that arrive within aMs; empty at the end of the
    // stream.
    std::string ReadSome(size_t aMax, int aMs) {
        pollfd p{m_nFd, POLLIN, 0};
        if (poll(&p, 1, aMs) <= 0) {
            return {};
        }
        std::string out(aMax, '\0');
        ssize_t n = recv(m_nFd, &out[0], aMax, 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // Everything until the peer closes or aMs pass; aClosed says which.
    std::string ReadAll(int aMs, bool* aClosed = nullptr) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        if (aClosed != nullptr) {
            *aClosed = false;
        }
        while (true) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) {
                return out;
            }
            pollfd p{m_nFd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                return out;
            }
            char buf[8192];
            ssize_t n = recv(m_nFd, buf, sizeof(buf), 0);
            if (n <= 0) {
                if (aClosed != nullptr) {
                    *aClosed = true;
                }
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int m_nFd = -1;
};

// True while this process has a TCP socket from local port aLocal to peer
// port aPeer on 127.0.0.1 (a connection the HTTP layer has not closed yet).
inline bool HasConnection(unsigned short aLocal, unsigned short aPeer) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t l1 = sizeof(local);
        socklen_t l2 = sizeof(peer);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) == 0 &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == aLocal &&
            ntohs(peer.sin_port) == aPeer) {
            return true;
        }
    }
    return false;
}

// A CA, and a server key and certificate signed by it for the given
// subjectAltName ("DNS:localhost,IP:127.0.0.1").  Files: <name>.key,
// <name>.crt and ca.crt in aDir.  False when openssl failed.
inline bool MakeCertificates(const std::string& aDir, const std::string& aName,
                             const std::string& aSan) {
    std::string out;
    if (!std::filesystem::exists(aDir + "/ca.crt")) {
        if (RunCapture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=VornTestCA"
                       " -keyout " +
                           aDir + "/ca.key -out " + aDir + "/ca.crt",
                       out) != 0) {
            return false;
        }
    }
    std::ofstream(aDir + "/" + aName + ".ext") << "subjectAltName=" << aSan << "\n";
    std::string k = aDir + "/" + aName;
    if (RunCapture("openssl req -newkey rsa:2048 -nodes -subj /CN=" + aName + " -keyout " + k +
                       ".key -out " + k + ".csr",
                   out) != 0) {
        return false;
    }
    return RunCapture("openssl x509 -req -in " + k + ".csr -CA " + aDir + "/ca.crt -CAkey " + aDir +
                          "/ca.key -CAcreateserial -days 2 -extfile " + k + ".ext -out " + k +
                          ".crt",
                      out) == 0;
}

template <class Pred>
bool WaitFor(Pred aPred, int aMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (std::chrono::steady_clock::now() < end) {
        if (aPred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return aPred();
}

}  // namespace httptest
