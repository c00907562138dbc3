// A local process of the shutdown tests: it registers with the service under
// the name of its own file, reports that it is ready, and writes what it sees
// to <home>/logs/<name>.<pid>.ipc ("registered", then "shutdown" when type 60
// arrives, or "lost" when the service goes away).  It ends on type 60 unless
// its name starts with "stubborn".  A process whose name starts with
// "crashonce" ends by itself once, after its ready report, the first time it
// runs in a root (so AutoRestart brings it back once).  A process whose name
// starts with "killall" asks the service to end everything (type 26) after
// its ready report.  Every form ends by itself after two minutes, so a failed
// test leaves nothing behind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ipc_test_client.h"

namespace {

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return std::string();
    }
    buf[n] = '\0';
    return buf;
}

void Note(const std::string& aFile, const char* aLine) {
    if (FILE* f = fopen(aFile.c_str(), "a")) {
        fprintf(f, "%s\n", aLine);
        fclose(f);
    }
}

}  // namespace

int main() {
    const std::string self = SelfPath();
    const size_t slash = self.rfind('/');
    const std::string name = self.substr(slash + 1);
    const std::string bin = self.substr(0, slash);
    const std::string home = bin.substr(0, bin.rfind('/'));
    const std::string log = home + "/logs/" + name + "." + std::to_string(getpid()) + ".ipc";
    const bool stubborn = name.compare(0, 8, "stubborn") == 0;
    // A number of its own per name, so that the processes of a test differ.
    uint16_t number = 3000;
    for (char ch : name) {
        number = static_cast<uint16_t>(number * 31 + static_cast<unsigned char>(ch));
    }

    CAWAutoPtr<vorntest::CIpcTestClient> c(new vorntest::CIpcTestClient());
    if (!c->Dial(nullptr, 10000)) {
        Note(log, "no service");
        return 2;
    }
    c->Send(vorntest::RegisterFrame(number, static_cast<uint32_t>(getpid()), name));
    if (!c->WaitFrame(VORN_MSG_REGISTER_REPLY, nullptr, 10000)) {
        Note(log, "no reply");
        c->Close(0);
        return 3;
    }
    Note(log, "registered");
    c->Send(vorntest::NamedFrame(VORN_MSG_PROCESS_REPORT, name));
    if (name.compare(0, 7, "killall") == 0) {
        usleep(200000);
        std::string frame(8, '\0');
        VornPut16(&frame[0], VORN_MSG_KILL_ALL);
        VornPut16(&frame[2], 8);
        c->Send(frame);
    }
    const std::string crashed = home + "/logs/" + name + ".crashed";
    if (name.compare(0, 9, "crashonce") == 0 && access(crashed.c_str(), F_OK) != 0) {
        Note(crashed, "once");
        usleep(200000);
        Note(log, "ended by itself");
        c->Close(0);
        return 0;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool told = false;
    while (std::chrono::steady_clock::now() < end) {
        if (!told && c->WaitFrame(VORN_MSG_SHUTDOWN, nullptr, 100)) {
            Note(log, "shutdown");
            told = true;
            if (!stubborn) {
                break;
            }
        }
        if (c->IsDisconnected()) {
            Note(log, "lost");
            break;
        }
        if (told) {
            usleep(100000);
        }
    }
    c->Close(0);
    return 0;
}
