// Round trip of a type-42 frame between two local client processes through
// the service, against the same two processes talking over a direct local
// IPC stream.  The service and the second client run in child processes;
// both runs cross the same client machinery and differ only by the hop
// through the service.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "vornservice/ProjectManager.h"
#include "vornservice/VornConfig.h"
#include "libvorn/VornWire.h"
#include "vornservice/VornServer.h"

namespace {

namespace fs = std::filesystem;

// Registration numbers: pings are addressed to kPongId at offset 8, and a reflecting end rewrites
// that field to kPingId.
const uint16_t kPingId = 11;
const uint16_t kPongId = 12;

// Temporary root; the forked children get it as a copy of the parent's memory.
std::string g_root;

// One end: it counts replies, or reflects every type 42 back to kPingId.
class CEnd final : public CAWIPCStreamBase {
protected:
    // Deletes the object when its last reference goes, so a CEnd must live on the heap.
    void OnReferenceDestory() override { delete this; }

public:
public:
    explicit CEnd(bool aReflect) : m_reflect(aReflect) {}
    // The frame head holds the type at offset 0 and the total length at offset 2. With 40 bytes
    // buffered and a 26-byte frame it answers 26. A total below the head size discards everything
    // buffered, and a total beyond what is buffered answers 0 to wait for more.
    size_t HandleMessage(const char* aData, size_t aLength) override {
        if (aLength < VORN_FRAME_HEAD) {
            return 0;
        }
        const size_t total = VornGet16(aData + 2);
        if (total < VORN_FRAME_HEAD) {
            return aLength;
        }
        if (total > aLength) {
            return 0;
        }
        const uint16_t type = VornGet16(aData);
        if (type == VORN_MSG_LOCAL_FORWARD && m_reflect) {
            std::string back(aData, total);
            // Copies the whole frame and readdresses offset 8 to kPingId before sending it back.
            VornPut16(&back[8], kPingId);
            SendMessage(back.data(), back.size());
        } else if (type == VORN_MSG_LOCAL_FORWARD) {
            // Release pairs with the acquire loads in PingPong.
            m_replies.fetch_add(1, std::memory_order_release);
        } else if (type == VORN_MSG_REGISTER_REPLY) {
            m_registered = true;
        }
        return total;
    }
    void OnPeerDisconnect(long) override {}
    // Only a result of 0 counts as connected.
    void OnConnected(long aResult) override { m_connected = aResult == 0; }
    void OnRcvBufferOverFlow(unsigned int) override {}

    // m_connected, m_registered and m_replies are atomics because the benchmark thread polls them
    // through WaitUntil and PingPong.
    bool m_reflect;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_registered{false};
    std::atomic<uint64_t> m_replies{0};
};

// The direct run's listening end: every accepted stream reflects.
class CDirectAcceptor : public IAWIPCAcceptorConnectorSink {
public:
    void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                IAWIPCAcceptorConnectorId*) override {
        if (aReason != 0 || !aTrpt) {
            return;
        }
        // Each accepted stream replaces m_end, so only the latest reflecting end is kept.
        m_end = new CEnd(true);
        CAWAutoPtr<IAWIPCTransport> t(aTrpt);
        m_end->SetTransportHandle(t);
    }
    CAWAutoPtr<CEnd> m_end;
};

// Checks the condition before each 5 ms sleep, so a condition that already holds answers true at
// once; answers false once the deadline has passed (5000 ms is about 1000 checks).
bool WaitUntil(const std::function<bool()>& aCond, int aMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (!aCond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Register frame: the number at offset 8, kVornRegisterMarker at 16, the name length at 20 and the
// name bytes from 24.
std::string Register(uint16_t aNumber, const std::string& aName) {
    CVornFrame f(VORN_MSG_REGISTER, VORN_REGISTER_HEAD + aName.size());
    f.Put16(8, aNumber);
    f.Put16(16, kVornRegisterMarker);
    f.Put32(20, static_cast<uint32_t>(aName.size()));
    f.PutBytes(24, aName.data(), aName.size());
    f.Finish();
    return std::string(f.Data(), f.Length());
}

void PingPong(benchmark::State& aState, CEnd& aPing, size_t aPayload) {
    // 10 header bytes plus payload: the type at 0, the total at 2, zero at 4 and the destination
    // kPongId at 8; a payload of 16 gives a 26-byte frame.
    std::string frame(10 + aPayload, 'p');
    VornPut16(&frame[0], VORN_MSG_LOCAL_FORWARD);
    VornPut16(&frame[2], static_cast<uint16_t>(frame.size()));
    VornPut32(&frame[4], 0);
    VornPut16(&frame[8], kPongId);
    for (auto _ : aState) {
        // Each iteration is exactly one round trip: it expects one more reply than now and spins
        // without sleeping until it arrives, so a sleep granularity never adds to the measured
        // time.
        const uint64_t want = aPing.m_replies.load(std::memory_order_acquire) + 1;
        aPing.SendMessage(frame.data(), frame.size());
        while (aPing.m_replies.load(std::memory_order_acquire) < want) {
        }
    }
}

CEnd& ThroughService() {
    // Static, so the connection and registration happen once and are reused by every argument and
    // every repetition; any failure exits the whole process.
    static CAWAutoPtr<CEnd> ping;
    if (!ping.Get()) {
        ping = new CEnd(false);
        // The same address that RunPong connects to for the service.
        ping->Connect(CAWShmIPCAddr(1, 0).ConvertToIPCAddr());
        if (!WaitUntil([&] { return ping->m_connected.load(); }, 5000)) {
            fprintf(stderr, "no connection to the service\n");
            exit(1);
        }
        const std::string a = Register(kPingId, "pinger");
        ping->SendMessage(a.data(), a.size());
        if (!WaitUntil([&] { return ping->m_registered.load(); }, 5000)) {
            fprintf(stderr, "registration failed\n");
            exit(1);
        }
    }
    return *ping.Get();
}

CEnd& Direct() {
    static CAWAutoPtr<CEnd> ping;
    if (!ping.Get()) {
        ping = new CEnd(false);
        // The address RunPong listens on; there is no registration on the direct stream.
        ping->Connect(CAWShmIPCAddr(500, 0).ConvertToIPCAddr());
        if (!WaitUntil([&] { return ping->m_connected.load(); }, 5000)) {
            fprintf(stderr, "no direct connection\n");
            exit(1);
        }
    }
    return *ping.Get();
}

// Medians in nanoseconds of the 16-byte runs only, set by CRatioReporter.
double g_serviceNs = 0;
double g_directNs = 0;

void BM_Forward42ThroughService(benchmark::State& aState) {
    PingPong(aState, ThroughService(), static_cast<size_t>(aState.range(0)));
    aState.SetItemsProcessed(aState.iterations());
}

void BM_DirectLocalStream(benchmark::State& aState) {
    PingPong(aState, Direct(), static_cast<size_t>(aState.range(0)));
    aState.SetItemsProcessed(aState.iterations());
}

// Both paths warm up first (connections, caches, the scheduler's placement
// of the threads), and each is measured in repetitions whose median is
// compared: a single run of either was seen to swing by more than the
// difference being measured.
const int kRepetitions = 9;
// Payloads of 16 and 1024 bytes. With ReportAggregatesOnly, the reporter gets only the aggregates,
// from which it keeps the median.
BENCHMARK(BM_Forward42ThroughService)
    ->Arg(16)
    ->Arg(1024)
    ->UseRealTime()
    ->MinWarmUpTime(0.5)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectLocalStream)
    ->Arg(16)
    ->Arg(1024)
    ->UseRealTime()
    ->MinWarmUpTime(0.5)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The service: a server in a child process with the two clients' programs
// in its project.
[[noreturn]] void RunService() {
    // Executable stub scripts under bin, written before LoadProject reads the project from the
    // root.
    for (const char* p : {"pinger", "ponger"}) {
        std::ofstream(g_root + "/bin/" + p) << "#!/bin/sh\n";
        chmod((g_root + "/bin/" + p).c_str(), 0755);
    }
    CProjectManager::Instance()->LoadProject(g_root.c_str());
    CVornServer* server = new CVornServer();
    if (server->Init("127.0.0.1", 0, 0) != 0) {
        // _exit in the child skips the atexit handlers and stdio buffers copied from the parent.
        _exit(2);
    }
    // Keeps the child alive until the parent kills it.
    for (;;) {
        pause();
    }
}

// The other client: registered with the service, and listening for the
// direct stream; it reflects every type 42 it gets on either.
[[noreturn]] void RunPong() {
    // Static, so the sink outlives this function, which never returns.
    static CDirectAcceptor sink;
    CAWAutoPtr<IAWIPCAcceptor> acceptor;
    CAWIPCManager::Instance()->CreateAcceptor(CAWIPCManager::IPC_TYPE_STREAM, acceptor);
    if (!acceptor.Get() ||
        acceptor->StartListen(&sink, CAWShmIPCAddr(500, 0).ConvertToIPCAddr()) != 0) {
        // Exit codes 3, 4 and 5 tell the failing stages apart; the parent reaps without reading
        // them.
        _exit(3);
    }
    CAWAutoPtr<CEnd> pong(new CEnd(true));
    pong->Connect(CAWShmIPCAddr(1, 0).ConvertToIPCAddr());
    if (!WaitUntil([&] { return pong->m_connected.load(); }, 5000)) {
        _exit(4);
    }
    const std::string b = Register(kPongId, "ponger");
    pong->SendMessage(b.data(), b.size());
    if (!WaitUntil([&] { return pong->m_registered.load(); }, 5000)) {
        _exit(5);
    }
    // The file that main polls for before it starts the benchmarks.
    std::ofstream(g_root + "/pong.ready") << "ready\n";
    for (;;) {
        pause();
    }
}

// Prints first, then keeps only the median aggregates of the 16-byte runs for the ratio in main.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& aRuns) override {
        ConsoleReporter::ReportRuns(aRuns);
        for (const Run& r : aRuns) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") {
                continue;
            }
            const std::string name = r.benchmark_name();
            // The run's real time per iteration, in the run's time unit; these benchmarks set
            // none, so it is nanoseconds.
            const double ns = r.GetAdjustedRealTime();
            if (name.find("ThroughService/16") != std::string::npos) {
                g_serviceNs = ns;
            } else if (name.find("DirectLocalStream/16") != std::string::npos) {
                g_directNs = ns;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/vorn-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        return 1;
    }
    g_root = tmpl;
    fs::create_directories(g_root + "/bin");
    setenv("VORN_ROOT", g_root.c_str(), 1);
    // Forked before this process makes any thread.
    pid_t child = fork();
    if (child == 0) {
        RunService();
    }
    // main takes this file's appearance under the root as the service being up, and waits up to 10
    // s for it.
    if (!WaitUntil([] { return fs::exists(g_root + "/system/ipc/1.0"); }, 10000)) {
        fprintf(stderr, "the service did not start\n");
        kill(child, SIGKILL);
        return 1;
    }
    pid_t pong = fork();
    if (pong == 0) {
        RunPong();
    }
    if (!WaitUntil([] { return fs::exists(g_root + "/pong.ready"); }, 10000)) {
        fprintf(stderr, "the other client did not start\n");
        kill(pong, SIGKILL);
        kill(child, SIGKILL);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_directNs > 0 && g_serviceNs > 0) {
        printf(
            "type-42 round trip through the service / direct stream (16 bytes, medians of %d "
            "runs): %.2fx (%.1f us against %.1f us; target at most 2.5x)\n",
            kRepetitions, g_serviceNs / g_directNs, g_serviceNs / 1000.0, g_directNs / 1000.0);
    }
    // Both children are killed and reaped before the root they use is removed.
    kill(pong, SIGKILL);
    waitpid(pong, nullptr, 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::error_code ec;
    fs::remove_all(g_root, ec);
    // Flushed by hand because _exit skips the stdio flush and static destructors such as the
    // static pings' pointers.
    fflush(stdout);
    _exit(0);
}
