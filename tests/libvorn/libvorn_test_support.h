// Helpers of the libvorn tests: a temporary node root, a stand-in for the
// service that speaks raw frames on the service's socket, raw local IPC
// clients, and child processes with bounded waits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Child copies the parent's environment through this pointer.
extern char** environ;

namespace libvorntest {

namespace fs = std::filesystem;

// TempRoot makes a fresh directory under /tmp holding logs and system/ipc (mode 0700) and removes
// the whole tree when destroyed. Copying is deleted so that only one object ever removes the tree.
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/vorn-h16-XXXXXX";
        const char* made = mkdtemp(tmpl);
        // An empty path records a failed mkdtemp, and the destructor then removes nothing.
        m_path = made ? made : "";
        std::error_code ec;
        // Errors land in ec and are ignored, so a failed creation only shows later, when a test
        // binds a socket or reads a log there.
        fs::create_directories(m_path + "/logs", ec);
        fs::create_directories(m_path + "/system/ipc", ec);
        chmod((m_path + "/system/ipc").c_str(), 0700);
    }
    ~TempRoot() {
        std::error_code ec;
        if (!m_path.empty()) {
            fs::remove_all(m_path, ec);
        }
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Path() const { return m_path; }
    // Joins with one slash, e.g. root / "logs/a" gives "<root>/logs/a".
    std::string operator/(const std::string& aRel) const { return m_path + "/" + aRel; }

private:
    std::string m_path;
};

// Returns the whole file as raw bytes. A missing file gives an empty string, because the failed
// stream yields no characters.
inline std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Checks the condition before the deadline, so aMs = 0 still tests it once. Between checks it
// sleeps 10 ms, so success can be seen up to about 10 ms after it happens.
inline bool WaitFor(const std::function<bool()>& aCond, int aMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    for (;;) {
        if (aCond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A port the kernel hands out for 127.0.0.1, free at the time of asking.
inline int FreePort() {
    // Binding UDP to port 0 makes the kernel pick a port, and getsockname reads it back. Any
    // failure returns 0. The port is released on close, so another process may take it before the
    // caller does.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Writes big-endian into a string the caller has already sized, e.g. Put16(f, 2, 0x0123) stores
// 0x01 then 0x23.
inline void Put16(std::string& aTo, size_t aAt, uint16_t aV) {
    aTo[aAt] = static_cast<char>(aV >> 8);
    aTo[aAt + 1] = static_cast<char>(aV);
}
inline void Put32(std::string& aTo, size_t aAt, uint32_t aV) {
    for (int i = 0; i < 4; ++i) {
        aTo[aAt + i] = static_cast<char>(aV >> (24 - 8 * i));
    }
}
// Reads big-endian without bounds checks. Going through unsigned char keeps bytes of 0x80 and
// above from sign-extending.
inline uint16_t Get16(const std::string& aFrom, size_t aAt) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aFrom.data()) + aAt;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Get32(const std::string& aFrom, size_t aAt) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aFrom.data()) + aAt;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A service frame: 8-byte head (type, total length, value), then the payload.
inline std::string ServiceFrame(uint16_t aType, const std::string& aPayload, uint32_t aValue = 0) {
    // The total at bytes 2-3 counts the head, so a 10-byte payload gives 18. The u16 cast wraps
    // once the payload passes 65527 bytes.
    std::string f(8, '\0');
    Put16(f, 0, aType);
    Put16(f, 2, static_cast<uint16_t>(8 + aPayload.size()));
    Put32(f, 4, aValue);
    return f + aPayload;
}

// A library-server frame: 12-byte head (type, 0, u32 total length, value).
inline std::string LibFrame(uint16_t aType, uint32_t aValue, const std::string& aPayload) {
    // Bytes 2-3 stay zero. The u32 total at 4-7 counts the 12-byte head.
    std::string f(12, '\0');
    Put16(f, 0, aType);
    Put32(f, 4, static_cast<uint32_t>(12 + aPayload.size()));
    Put32(f, 8, aValue);
    return f + aPayload;
}

// One connected Unix stream socket, with bounded reads.
class Conn {
public:
    // Conn owns the descriptor. A move leaves -1 in the source, so exactly one object closes it.
    explicit Conn(int aFd = -1) : m_fd(aFd) {}
    ~Conn() { Close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    Conn(Conn&& aOther) noexcept : m_fd(aOther.m_fd) { aOther.m_fd = -1; }
    Conn& operator=(Conn&& aOther) noexcept {
        if (this != &aOther) {
            Close();
            m_fd = aOther.m_fd;
            aOther.m_fd = -1;
        }
        return *this;
    }

    bool Valid() const { return m_fd >= 0; }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    // Loops over partial sends. MSG_NOSIGNAL turns writing to a closed peer into a false return
    // instead of SIGPIPE.
    bool Send(const std::string& aBytes) {
        size_t off = 0;
        while (off < aBytes.size()) {
            ssize_t n = ::send(m_fd, aBytes.data() + off, aBytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly aCount bytes, or false on end, error or time-out.
    bool Read(size_t aCount, std::string& aOut, int aMs = 10000) {
        aOut.clear();
        // One deadline covers the whole count, and each poll gets only the milliseconds still
        // left.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        char buf[65536];
        while (aOut.size() < aCount) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0) {
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) {
                return false;
            }
            // Asks for no more than is still missing, so bytes of a following frame stay in the
            // socket for the next read.
            ssize_t n = ::recv(m_fd, buf, std::min(sizeof(buf), aCount - aOut.size()), 0);
            if (n <= 0) {
                return false;
            }
            aOut.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // True when the peer closes within aMs (data before the end is skipped).
    bool WaitEnd(int aMs = 10000) {
        // Incoming data is read and thrown away. recv returning 0 or an error counts as the end,
        // and a poll time-out or failure gives false.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        char buf[4096];
        for (;;) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0) {
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) {
                return false;
            }
            ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                return true;
            }
        }
    }
    // One service frame (8-byte head with a u16 total length).
    bool ReadServiceFrame(std::string& aFrame, int aMs = 10000) {
        std::string head;
        if (!Read(8, head, aMs)) {
            return false;
        }
        std::string rest;
        // A total below 8 cannot hold its own head and is rejected. A total of exactly 8 reads
        // zero more bytes and succeeds with an empty payload.
        const size_t total = Get16(head, 2);
        if (total < 8 || !Read(total - 8, rest, aMs)) {
            return false;
        }
        aFrame = head + rest;
        return true;
    }
    // One library frame (12-byte head with a u32 total length).
    bool ReadLibFrame(std::string& aFrame, int aMs = 10000) {
        std::string head;
        if (!Read(12, head, aMs)) {
            return false;
        }
        std::string rest;
        // The same rule with the 12-byte head: totals below 12 fail, and 12 means no payload.
        const size_t total = Get32(head, 4);
        if (total < 12 || !Read(total - 12, rest, aMs)) {
            return false;
        }
        aFrame = head + rest;
        return true;
    }
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// The path plus its terminating NUL must fit in sun_path, or the result is false.
inline bool FillAddr(const std::string& aPath, sockaddr_un& aSa) {
    memset(&aSa, 0, sizeof(aSa));
    aSa.sun_family = AF_UNIX;
    if (aPath.size() >= sizeof(aSa.sun_path)) {
        return false;
    }
    memcpy(aSa.sun_path, aPath.c_str(), aPath.size() + 1);
    return true;
}

// Connects to a local IPC socket and sends the (id, port) preamble.
inline Conn ConnectIpc(const std::string& aPath, uint16_t aId, uint16_t aPort) {
    // Any failure returns an invalid Conn. The 4-byte preamble carries id then port, big-endian,
    // the same layout FakeService::Accept parses.
    sockaddr_un sa;
    if (!FillAddr(aPath, sa)) {
        return Conn();
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Conn();
    }
    // Wrapping the descriptor before connect means each early return below closes it.
    Conn c(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        return Conn();
    }
    std::string pre(4, '\0');
    Put16(pre, 0, aId);
    Put16(pre, 2, aPort);
    if (!c.Send(pre)) {
        return Conn();
    }
    return c;
}

// A listener on the service's socket <root>/system/ipc/1.0 that speaks raw frames.
class FakeService {
public:
    // Binds the path that the client program connects to, with a backlog of 8. If bind or listen
    // fails, the descriptor is closed and Valid() reports false.
    explicit FakeService(const std::string& aRoot) : m_path(aRoot + "/system/ipc/1.0") {
        sockaddr_un sa;
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && FillAddr(m_path, sa) &&
            (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
             ::listen(m_fd, 8) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    // Unlinking the socket file lets TempRoot remove the directory.
    ~FakeService() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        ::unlink(m_path.c_str());
    }
    bool Valid() const { return m_fd >= 0; }

    // Accepts one process and reads its 4-byte preamble.
    Conn Accept(uint16_t& aId, uint16_t& aPort, int aMs = 10000) {
        // aMs bounds the wait for a connection and then separately bounds the preamble read, so
        // the worst case is about twice aMs.
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, aMs) <= 0) {
            return Conn();
        }
        // A failed accept4 gives -1, which makes the Conn invalid.
        Conn c(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
        std::string pre;
        if (!c.Valid() || !c.Read(4, pre, aMs)) {
            return Conn();
        }
        aId = Get16(pre, 0);
        aPort = Get16(pre, 2);
        return c;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// A child process with its output in files; killed and reaped at the end.
class Child {
public:
    // Copies the environment without any VORN_ROOT entry and adds one only for a non-empty aRoot,
    // so the no-root case really lacks the variable. Standard output and standard error go to
    // truncated files in aOutDir.
    Child(const std::string& aProgram, const std::vector<std::string>& aArgs,
          const std::string& aRoot, const std::string& aOutDir)
        : m_out(aOutDir + "/child.out"), m_err(aOutDir + "/child.err") {
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) {
            if (strncmp(*e, "VORN_ROOT=", 10) != 0) {
                env.emplace_back(*e);
            }
        }
        if (!aRoot.empty()) {
            env.push_back("VORN_ROOT=" + aRoot);
        }
        std::vector<char*> envp;
        for (auto& s : env) {
            // These pointers into env and args stay valid because neither vector changes again
            // before posix_spawn.
            envp.push_back(&s[0]);
        }
        envp.push_back(nullptr);
        std::vector<std::string> args = {aProgram};
        args.insert(args.end(), aArgs.begin(), aArgs.end());
        std::vector<char*> argv;
        for (auto& s : args) {
            argv.push_back(&s[0]);
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // argv[0] is used as the path directly, with no PATH search. On failure m_pid becomes -1.
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    // Kills and reaps a child that is still running. After a successful Wait, m_pid is -1 and
    // nothing happens here.
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    // The exit code, 128 + signal, or -1000 when it did not end in time.
    int Wait(int aMs = 20000) {
        // Polls waitpid with WNOHANG through WaitFor. For example, an exit of 10001 reads back as
        // 17, and SIGKILL gives 128 + 9 = 137.
        int status = 0;
        if (!WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, aMs)) {
            return -1000;
        }
        // Once the child is reaped, the pid is cleared so the destructor does not signal a pid
        // that may have been reused.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Out() const { return ReadFile(m_out); }
    std::string Err() const { return ReadFile(m_err); }

private:
    // Paths of the files holding the child's standard output and standard error.
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
};

}  // namespace libvorntest
