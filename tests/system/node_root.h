// A node root for the end-to-end tests and the node benchmarks: vornservice
// and its applications copied into bin/, the configuration that starts them,
// the service process with its output in service.out, and an end that kills
// whatever of the node still runs.  Also the small process helpers they share.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nimbbase/AWShmBase.h"
#include "vorn_service_test_support.h"

extern char** environ;

namespace vorntest {

// A port the kernel hands out for 127.0.0.1, free at the time of asking.
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Starts aArgs[0] with the arguments aArgs, its stdout and stderr into aOut,
// and VORN_ROOT=aRoot in place of the caller's VORN_ROOT; -1 when it did not
// start.
inline pid_t SpawnInRoot(const std::vector<std::string>& aArgs, const std::string& aOut,
                         const std::string& aRoot) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (strncmp(*e, "VORN_ROOT=", 10) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("VORN_ROOT=" + aRoot);
    std::vector<char*> envp;
    for (auto& s : env) {
        envp.push_back(&s[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = aArgs;
    std::vector<char*> argv;
    for (auto& s : args) {
        argv.push_back(&s[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, aOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (args.empty() || posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The exit status of a child within aMs (minus the signal when one ended
// it); -1000 when it is still running.
inline int WaitExit(pid_t aPid, int aMs) {
    int status = 0;
    if (!WaitFor([&] { return waitpid(aPid, &status, WNOHANG) == aPid; }, aMs)) {
        return -1000;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// One application in conf/apps.json: aProgram copied to bin/<name>.
struct NodeApp {
    std::string name;
    std::string program;
    bool autoRestart = false;
};

// A temporary node root with bin/vornservice, the applications, logs/ and
// conf/ (two free service ports, no projects, the applications in order).
// Staged() tells whether every program was copied.
class NodeRoot {
public:
    explicit NodeRoot(const std::vector<NodeApp>& aApps) {
        m_staged = CopyProgram(VORN_SERVICE_BIN, Bin("vornservice"));
        std::string apps = "{\"apps\": [";
        for (size_t i = 0; i < aApps.size(); ++i) {
            m_staged = CopyProgram(aApps[i].program, Bin(aApps[i].name)) && m_staged;
            apps += std::string(i ? ", " : "") + "{\"ProcessName\": \"" + aApps[i].name +
                    "\", \"AutoRestart\": \"" + (aApps[i].autoRestart ? "Enable" : "Disable") +
                    "\"}";
        }
        apps += "]}\n";
        MakeDirs(Path("logs"));
        WriteFile(Path("conf/vornservice.cfg"),
                  "[VornService]\nVornPortInt=" + std::to_string(FreePort()) +
                      "\nVornPortExt=" + std::to_string(FreePort()) + "\n");
        WriteFile(Path("conf/projects.json"), "{\"projects\": []}\n");
        WriteFile(Path("conf/apps.json"), apps);
    }
    // Kills the service and every process left under the root, and waits
    // until they are gone.
    ~NodeRoot() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int pid : ProcessesUnder(Root())) {
            kill(pid, SIGKILL);
        }
        WaitFor([&] { return ProcessesUnder(Root()).empty(); }, kKillWaitMs);
    }
    NodeRoot(const NodeRoot&) = delete;
    NodeRoot& operator=(const NodeRoot&) = delete;

    bool Staged() const { return m_staged; }
    const std::string& Root() const { return m_root.Path(); }
    std::string Path(const std::string& aRel) const { return m_root / aRel; }
    std::string Bin(const std::string& aName) const { return m_root / ("bin/" + aName); }
    std::string Out() const { return ReadFile(Path("service.out")); }
    bool Saw(const std::string& aText) const { return Out().find(aText) != std::string::npos; }

    // Starts the service, its output into service.out.
    bool Start() {
        m_pid = SpawnInRoot({Bin("vornservice")}, Path("service.out"), Root());
        return m_pid > 0;
    }
    // The exit status of the service within aMs, as WaitExit.
    int WaitServiceExit(int aMs) {
        const int rv = WaitExit(m_pid, aMs);
        if (rv != -1000) {
            m_pid = -1;
        }
        return rv;
    }

    bool SegmentExists() const {
        char sys[512];
        const std::string name = Root() + "/system/vornservice.wsf";
        return CAWShmBase::MakeSystemName(name.c_str(), sys, sizeof(sys)) &&
               access((std::string("/dev/shm") + sys).c_str(), F_OK) == 0;
    }
    // Entries left in system/ipc: sockets and the id lock files of clients
    // that ended.
    std::vector<std::string> IpcLeftovers() const {
        std::vector<std::string> left;
        std::error_code ec;
        for (fs::directory_iterator it(Path("system/ipc"), ec), end; !ec && it != end;
             it.increment(ec)) {
            left.push_back(it->path().filename().string());
        }
        return left;
    }

private:
    static constexpr int kKillWaitMs = 30000;

    TempRoot m_root;
    pid_t m_pid = -1;
    bool m_staged = false;
};

}  // namespace vorntest
