// A small application linked to libvorn, for the tests and the benchmark.
// It joins the service, opens an echo library server at (its IPC id, 2),
// reports ready and records what the service tells it, in files under
// <VORN_ROOT>/logs named after its program name and pid:
//   .started  written when the loop starts (the process has registered)
//   .run      the results of Listen and Run, its IPC id, settings and record
//   .events   one line per service message: "30 <json>", "32 <json>",
//             "33", "59 <role>", "60", "msg <type>", "lost <reason>"
//   .ended    the loop's result
// With the argument --exit-at-once it ends at once (a bare start, for the
// benchmark).  Without a service it prints "VornProcessInit failure" and
// ends with 10001, as an application host does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libvorn/VornLibServer.h"
#include "libvorn/VornProcess.h"
#include "nimbbase/AWFile.h"

namespace {

std::string g_base;  // <VORN_ROOT>/logs/<name>.<pid>

void WriteWhole(const std::string& aPath, const std::string& aText) {
    const std::string tmp = aPath + ".tmp";
    if (FILE* f = fopen(tmp.c_str(), "w")) {
        fwrite(aText.data(), 1, aText.size(), f);
        fclose(f);
        rename(tmp.c_str(), aPath.c_str());
    }
}

void AppendEvent(const std::string& aLine) {
    if (FILE* f = fopen((g_base + ".events").c_str(), "a")) {
        fprintf(f, "%s\n", aLine.c_str());
        fclose(f);
    }
}

std::string OneLine(const char* aText, size_t aLength) {
    std::string s(aText, aLength);
    for (char& c : s) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return s;
}

class CEchoServer;

// Sends every message back with the same type and value.
class CEchoClient : public CVornLibServerChannel {
public:
    CEchoClient(IAWIPCTransport* aTransport, CEchoServer* aServer, uint32_t aId)
        : CVornLibServerChannel(aTransport), m_pServer(aServer), m_nId(aId) {}

    void OnVornMessage(uint16_t aType, uint32_t aValue, const char* aPayload,
                       size_t aLength) override {
        SendVornMessage(aType, aValue, aPayload, aLength);
    }
    void OnPeerDisconnect(long aReason) override;

private:
    CEchoServer* m_pServer;
    uint32_t m_nId;
};

class CEchoServer : public CVornLibServerT<CEchoClient> {
public:
    void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                IAWIPCAcceptorConnectorId* aRequestId) override {
        (void)aReason;
        (void)aRequestId;
        ++m_nCounter;
        if (!aTrpt) {
            return;
        }
        CAWAutoPtr<CEchoClient> client(new CEchoClient(aTrpt, this, m_nCounter));
        AddClient(m_nCounter, client.Get());
    }

private:
    uint32_t m_nCounter = 0;
};

void CEchoClient::OnPeerDisconnect(long aReason) {
    CAWAutoPtr<CEchoClient> self(this);
    m_pServer->RemoveClient(m_nId);
    CVornLibServerChannel::OnPeerDisconnect(aReason);
}

class CAppSink : public IVornProcessSink {
public:
    void OnServiceMessage(uint16_t aType, const char* aFrame, size_t aLength) override {
        (void)aFrame;
        (void)aLength;
        AppendEvent("msg " + std::to_string(aType));
    }
    void OnBootEnd(const char* aJson, size_t aLength) override {
        AppendEvent("30 " + OneLine(aJson, aLength));
    }
    void OnProcessStart() override {
        WriteWhole(g_base + ".started", "pid=" + std::to_string(getpid()) + "\n");
    }
    long OnProcessRun(long aArgument, long aIpcId, IVornProcess* aProcess) override {
        const long listen = m_server.Listen(aProcess, 2);
        const long run = aProcess->Run();
        const long again = aProcess->Run();
        const CVornProcessSettings& s = aProcess->GetSettings();
        WriteWhole(
            g_base + ".run",
            "argument=" + std::to_string(aArgument) + "\nipcid=" + std::to_string(aIpcId) +
                "\nshmid=" + std::to_string(aProcess->GetShmIPCId()) +
                "\nlisten=" + std::to_string(listen) + "\nrun=" + std::to_string(run) +
                "\nrunagain=" + std::to_string(again) + "\nname=" + aProcess->GetProcessName() +
                "\ncluster=" + std::to_string(s.nClusterId) +
                "\ndatacenter=" + std::to_string(s.nDataCenterId) +
                "\nfirst=" + std::to_string(s.bFirstConnection ? 1 : 0) +
                "\nsendbuffer=" + std::to_string(s.nSendBufferSize) +
                "\npeerport=" + std::to_string(s.nPeerListenerPort) + "\nrecord=" +
                OneLine(aProcess->GetRecordJson().data(), aProcess->GetRecordJson().size()) + "\n");
        return run;
    }
    void OnRecordChanged(const char* aJson, size_t aLength) override {
        AppendEvent("32 " + OneLine(aJson, aLength));
    }
    void OnOperationDone(uint16_t aType) override { AppendEvent(std::to_string(aType)); }
    void OnEcho(uint32_t aRole) override { AppendEvent("59 " + std::to_string(aRole)); }
    void OnProcessStop() override { AppendEvent("60"); }
    void OnServiceLost(long aReason) override { AppendEvent("lost " + std::to_string(aReason)); }

private:
    CEchoServer m_server;
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && strcmp(argv[1], "--exit-at-once") == 0) {
        return 0;
    }
    if (VornProcessInit(argc, argv) != 0) {
        printf("VornProcessInit failure\n");
        return 10001;
    }
    const char* slash = strrchr(argv[0], '/');
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string name = slash ? slash + 1 : argv[0];
    if (n > 0) {
        self[n] = '\0';
        const char* s = strrchr(self, '/');
        name = s ? s + 1 : self;
    }
    g_base = std::string(GetVornRoot().c_str()) + "/logs/" + name + "." + std::to_string(getpid());
    long result;
    {
        CAppSink sink;
        result = VornProcessLoop(&sink, 5);
    }
    WriteWhole(g_base + ".ended", "result=" + std::to_string(result) + "\n");
    return 0;
}
