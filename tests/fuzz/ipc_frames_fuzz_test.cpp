// The service's end of the local IPC stream fed mutated process frames and
// random bytes over real Unix sockets: every stream either goes on or is
// closed, and a registered bystander keeps getting what is forwarded to it.
#include <sys/stat.h>

#include <string>

#include "fuzz_support.h"
#include "ipc_test_client.h"
#include "vorn_service_test_support.h"
#include "vornservice/ProjectManager.h"
#include "vornservice/VornConfig.h"
#include "vornservice/VornServer.h"

namespace {

using Client = CAWAutoPtr<vorntest::CIpcTestClient>;

constexpr uint16_t kVictim = 141;

std::string ValidFrame(fuzz::Rng& aRng) {
    const std::string name = aRng.OneIn(2) ? "alpha" : aRng.Bytes(aRng.Below(12));
    switch (aRng.Below(9)) {
    case 0:
        return vorntest::RegisterFrame(static_cast<uint16_t>(200 + aRng.Below(50)), 4242, name);
    case 1:
        return vorntest::AnnounceFrame(aRng.Below(4), 0x7F000001, 5000);
    case 2:
        return vorntest::NamedFrame(VORN_MSG_PROCESS_REPORT, name);
    case 3:
        return vorntest::TextFrame(VORN_MSG_PUBLISH, name + "x");
    case 4:
        return vorntest::TextFrame(VORN_MSG_SUBSCRIBE, name + "x");
    case 5:
        return vorntest::ForwardFrame(static_cast<uint16_t>(aRng.Below(300)), aRng.Bytes(20));
    case 6: {
        CVornFrame f(VORN_MSG_REMOTE_FORWARD, 12 + aRng.Below(20));
        f.Put16(10, static_cast<uint16_t>(aRng.Below(300)));
        f.Finish();
        return std::string(f.Data(), f.Length());
    }
    case 7: {
        CVornFrame f(VORN_MSG_REMOVE_PEER, 12);
        f.Put32(8, 0x0A000000u + aRng.Below(8));
        f.Finish();
        return std::string(f.Data(), f.Length());
    }
    default: {
        CVornFrame f(static_cast<uint16_t>(aRng.Below(70)), 8 + aRng.Below(40));
        f.Finish();
        return std::string(f.Data(), f.Length());
    }
    }
}

// Kill all ends the service's own process once nothing runs, and kill,
// start and restart run programs: the frames of those types in a stream are
// turned into an unknown type, following the stream's framing as the
// service does.
void Defuse(std::string& aStream) {
    size_t at = 0;
    while (at + VORN_FRAME_HEAD <= aStream.size()) {
        const size_t total = VornGet16(&aStream[at + 2]);
        if (total < VORN_FRAME_HEAD) {
            break;  // the service closes the stream here
        }
        const uint16_t type = VornGet16(&aStream[at]);
        if (type == VORN_MSG_KILL_ALL || type == VORN_MSG_KILL || type == VORN_MSG_START ||
            type == VORN_MSG_RESTART) {
            VornPut16(&aStream[at], 200);
        }
        at += total;
    }
}

// Set while the loop runs: a process that ends from inside it fails.
bool g_inLoop = false;

TEST(FuzzIpcFrames, StreamsGoOnOrCloseAndABystanderIsServed) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(50);
    vorntest::TempRoot root;
    setenv("VORN_ROOT", root.Path().c_str(), 1);
    for (const char* p : {"alpha", "beta"}) {
        const std::string path = root / ("bin/" + std::string(p));
        vorntest::WriteFile(path, "#!/bin/sh\nexit 0\n");
        chmod(path.c_str(), 0755);
    }
    ASSERT_EQ(CProjectManager::Instance()->LoadProject(root.Path().c_str()), 0);
    CVornConfig* cfg = CVornConfig::Instance();
    cfg->VornServerIP = "10.1.2.3";
    cfg->ClusterId = 7;
    cfg->DataCenterId = 9;
    cfg->AutoRestart = false;
    auto* server = new CVornServer();
    ASSERT_EQ(server->Init("127.0.0.1", 0, 0), AW_OK);

    Client victim(new vorntest::CIpcTestClient());
    ASSERT_TRUE(victim->Dial(nullptr));
    victim->Send(vorntest::RegisterFrame(kVictim, 4242, "beta"));
    ASSERT_TRUE(victim->WaitFrame(VORN_MSG_REGISTER_REPLY));

    g_inLoop = true;
    std::atexit([] {
        if (g_inLoop) {
            std::fprintf(stderr, "the process ended inside the fuzz loop\n");
            std::_Exit(1);
        }
    });
    const int rounds = fuzz::Iterations(1000);
    for (int round = 0; round < rounds; ++round) {
        Client bad(new vorntest::CIpcTestClient());
        ASSERT_TRUE(bad->Dial(nullptr)) << "round " << round;
        if (rng.OneIn(2)) {
            bad->Send(vorntest::RegisterFrame(static_cast<uint16_t>(150 + round % 50), 4242,
                                              "alpha"));
        }
        std::string junk;
        const uint32_t frames = 1 + rng.Below(5);
        for (uint32_t k = 0; k < frames; ++k) {
            junk += rng.OneIn(4) ? rng.Bytes(rng.Below(60))
                                 : rng.OneIn(2) ? ValidFrame(rng) : rng.Mutate(ValidFrame(rng));
        }
        Defuse(junk);
        bad->Send(junk);
        // A probe from a fresh stream shows the service still routes.
        Client probe(new vorntest::CIpcTestClient());
        ASSERT_TRUE(probe->Dial(nullptr));
        const std::string body = "probe " + std::to_string(round);
        probe->Send(vorntest::ForwardFrame(kVictim, body));
        std::string got;
        bool seen = false;
        while (!seen && victim->WaitFrame(VORN_MSG_LOCAL_FORWARD, &got)) {
            seen = got.substr(10) == body;
        }
        ASSERT_TRUE(seen) << "round " << round;
        ASSERT_FALSE(victim->IsDisconnected());
        bad->Close(0);
        probe->Close(0);
    }
    g_inLoop = false;
    victim->Close(0);
    EXPECT_TRUE(vorntest::WaitFor([&] { return server->IsEndpointTableEmpty(); }, 5000));
    delete server;
}

}  // namespace
