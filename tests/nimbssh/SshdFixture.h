// Test helpers for talking to real OpenSSH programs: a stock sshd started on
// 127.0.0.1 with a temporary configuration and host key, bounded waits and
// free loopback ports.  The daemon runs in a process group of its own, so
// that stopping it also ends the per-connection processes it forked, and it
// is waited for before its temporary folder is removed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sshtest {

// Polls aPred until it holds or aMillis have passed.
inline bool WaitFor(const std::function<bool()>& aPred, int aMillis = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMillis);
    while (!aPred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A port on 127.0.0.1 that the kernel just handed out (bind to 0, read back).
inline unsigned short FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A blocking client socket connected to 127.0.0.1:aPort, or -1.
inline int ConnectLoopback(unsigned short aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs a program (no shell) with stdout and stderr into aLog and waits at
// most aMillis for it; its exit status, or -1.
inline int RunProgram(const std::vector<std::string>& aArgs, const std::string& aLog,
                      int aMillis = 30000) {
    std::vector<char*> argv;
    for (const std::string& s : aArgs) {
        argv.push_back(const_cast<char*>(s.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, aLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    bool done = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, aMillis);
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A 2048-bit RSA key in PEM (PKCS #1) form in a temporary folder that goes
// with the object.
class CTempRsaKey {
public:
    CTempRsaKey() {
        char tmpl[] = "/tmp/vorn-sshkey-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            return;
        }
        m_Dir = tmpl;
        std::string path = m_Dir + "/key_rsa";
        if (RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N",
                        "", "-f", path},
                       m_Dir + "/keygen.log") == 0) {
            m_Path = path;
        }
    }
    ~CTempRsaKey() {
        std::error_code ec;
        if (!m_Dir.empty()) {
            std::filesystem::remove_all(m_Dir, ec);
        }
    }
    CTempRsaKey(const CTempRsaKey&) = delete;
    CTempRsaKey& operator=(const CTempRsaKey&) = delete;

    // Empty when the key could not be made.
    const std::string& Path() const { return m_Path; }
    std::string PublicKey() const { return ReadFile(m_Path + ".pub"); }

private:
    std::string m_Dir;
    std::string m_Path;
};

// One stock sshd on 127.0.0.1: a temporary folder with an RSA host key and
// the configuration, no PAM, StrictModes off, its own pid file.
class CSshdFixture {
public:
    static constexpr const char* SSHD = "/usr/sbin/sshd";
    static constexpr const char* KEYGEN = "/usr/bin/ssh-keygen";

    // Whether the OpenSSH server and ssh-keygen are installed.
    static bool Available() { return ::access(SSHD, X_OK) == 0 && ::access(KEYGEN, X_OK) == 0; }

    CSshdFixture() = default;
    CSshdFixture(const CSshdFixture&) = delete;
    CSshdFixture& operator=(const CSshdFixture&) = delete;
    ~CSshdFixture() { Stop(); }

    // Starts the daemon with the extra configuration lines; false, with the
    // reason in aError, when it could not be started and listening within
    // the bound.
    bool Start(const std::vector<std::string>& aExtra, std::string& aError) {
        char tmpl[] = "/tmp/vorn-sshd-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            aError = "no temporary folder";
            return false;
        }
        m_Root = tmpl;
        std::string key = m_Root + "/host_rsa";
        if (RunProgram({KEYGEN, "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", key},
                       m_Root + "/keygen.log") != 0) {
            aError = "ssh-keygen failed: " + ReadFile(m_Root + "/keygen.log");
            return false;
        }
        // Run as root, sshd wants its privilege-separation folder.
        if (::geteuid() == 0) {
            ::mkdir("/run/sshd", 0755);
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_nPort = FreePort();
            std::string cfg = m_Root + "/sshd_config";
            {
                std::ofstream out(cfg);
                out << "ListenAddress 127.0.0.1:" << m_nPort << "\n"
                    << "HostKey " << key << "\n"
                    << "PidFile " << m_Root << "/sshd.pid\n"
                    << "UsePAM no\n"
                    << "StrictModes no\n"
                    << "LogLevel DEBUG1\n"
                    << "AuthorizedKeysFile " << m_Root << "/authorized_keys\n";
                for (const std::string& line : aExtra) {
                    out << line << "\n";
                }
            }
            m_Log = m_Root + "/sshd.log";
            ::unlink(m_Log.c_str());
            if (!Spawn(cfg)) {
                aError = "sshd could not be started";
                return false;
            }
            bool listening = WaitFor(
                [&] {
                    return ReadFile(m_Log).find("Server listening on") != std::string::npos ||
                           Exited();
                },
                10000);
            if (listening && !Exited()) {
                return true;
            }
            std::string log = ReadFile(m_Log);
            StopDaemon();
            if (log.find("Address already in use") == std::string::npos) {
                aError = "sshd did not start: " + log;
                return false;
            }
        }
        aError = "no free port for sshd";
        return false;
    }

    // Ends the daemon and every connection process it forked, waits for it
    // and removes the temporary folder.
    void Stop() {
        StopDaemon();
        if (!m_Root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_Root, ec);
            m_Root.clear();
        }
    }

    unsigned short Port() const { return m_nPort; }
    const std::string& Root() const { return m_Root; }
    std::string Log() const { return m_Log.empty() ? std::string() : ReadFile(m_Log); }
    pid_t Pid() const { return m_nPid; }

private:
    bool Spawn(const std::string& aConfig) {
        std::vector<std::string> args = {SSHD, "-D", "-e", "-f", aConfig};
        std::vector<char*> argv;
        for (const std::string& s : args) {
            argv.push_back(const_cast<char*>(s.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, m_Log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            return false;
        }
        m_nPid = pid;
        m_bReaped = false;
        return true;
    }

    bool Exited() {
        if (m_nPid <= 0 || m_bReaped) {
            return true;
        }
        int status = 0;
        if (::waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
            m_bReaped = true;
        }
        return m_bReaped;
    }

    void StopDaemon() {
        if (m_nPid <= 0) {
            return;
        }
        // The whole group: the listener and the connection processes.
        ::kill(-m_nPid, SIGTERM);
        if (!WaitFor([&] { return Exited(); }, 5000)) {
            ::kill(-m_nPid, SIGKILL);
            if (!m_bReaped) {
                ::waitpid(m_nPid, nullptr, 0);
            }
        }
        // Connection processes are not our children: wait until the group
        // is empty.
        if (!WaitFor([&] { return ::kill(-m_nPid, 0) != 0; }, 5000)) {
            ::kill(-m_nPid, SIGKILL);
        }
        m_nPid = -1;
        m_bReaped = true;
    }

    std::string m_Root;
    std::string m_Log;
    unsigned short m_nPort = 0;
    pid_t m_nPid = -1;
    bool m_bReaped = true;
};

}  // namespace sshtest
