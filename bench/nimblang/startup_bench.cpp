// How long a node takes from the start of vornservice until nimblang's
// default page writes its first script-log line, against the same node
// starting the bare demo application until that one says it runs.  Each
// case runs in a fresh node root several times; the medians and their ratio
// are printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorn_service_test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int FreePort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

pid_t Spawn(const std::string& aProgram, const std::string& aOut, const std::string& aRoot) {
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
    std::string program = aProgram;
    char* argv[] = {&program[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, aOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Milliseconds from the service's start until aLine shows in its output, or
// a negative number when it did not within 60 s.
double StartUntil(const std::string& aApp, const std::string& aProgram, const std::string& aLine) {
    vorntest::TempRoot root;
    vorntest::CopyProgram(VORN_SERVICE_BIN, root / "bin/vornservice");
    vorntest::CopyProgram(aProgram, root / ("bin/" + aApp));
    vorntest::MakeDirs(root / "logs");
    vorntest::WriteFile(root / "conf/vornservice.cfg",
                        "[VornService]\nVornPortInt=" + std::to_string(FreePort()) +
                            "\nVornPortExt=" + std::to_string(FreePort()) + "\n");
    vorntest::WriteFile(root / "conf/projects.json", "{\"projects\": []}\n");
    vorntest::WriteFile(root / "conf/apps.json", "{\"apps\": [{\"ProcessName\": \"" + aApp +
                                                     "\", \"AutoRestart\": \"Disable\"}]}\n");
    vorntest::WriteFile(root / "conf/nimblang.cfg", "[General]\nDefaultPage=first.xml\n");
    vorntest::WriteFile(root / "scripts/first.xml",
                        "<nimblang scope=\"application\"><events><onevent "
                        "event=\"bundleapp.startup\"><log>first page line</log></onevent>"
                        "</events></nimblang>\n");
    const std::string out = root / "service.out";
    const auto t0 = Clock::now();
    const pid_t pid = Spawn(root / "bin/vornservice", out, root.Path());
    const bool seen =
        pid > 0 &&
        vorntest::WaitFor([&] { return vorntest::ReadFile(out).find(aLine) != std::string::npos; },
                          60000);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int p : vorntest::ProcessesUnder(root.Path())) {
        kill(p, SIGKILL);
    }
    vorntest::WaitFor([&] { return vorntest::ProcessesUnder(root.Path()).empty(); }, 10000);
    return seen ? ms : -1;
}

double Median(std::vector<double> aValues) {
    std::sort(aValues.begin(), aValues.end());
    return aValues.empty() ? -1 : aValues[aValues.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    std::vector<double> host;
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(StartUntil("vorndemo", VORNDEMO_BIN, "running as vorndemo"));
        host.push_back(StartUntil("nimblang", NIMBLANG_BIN, "first page line"));
        if (bare.back() < 0 || host.back() < 0) {
            printf("run %d: a node did not come up within 60 s\n", i);
            return 1;
        }
    }
    const double h = Median(host);
    const double b = Median(bare);
    printf("node start until nimblang's first page line: median %.1f ms over %d runs\n", h, runs);
    printf("node start until the bare demo application runs: median %.1f ms over %d runs\n", b,
           runs);
    printf("ratio nimblang / bare demo application: %.2f\n", h / b);
    return 0;
}
