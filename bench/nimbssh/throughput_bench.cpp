// One channel's throughput over loopback and the time to connect,
// authenticate and run a command: our client against OpenSSH's ssh, both to
// the same stock sshd in the same run, with the same cipher (aes256-ctr) and
// MAC (hmac-sha2-256), public-key login as the current user.
//
//   nimbssh_throughput_bench [megabytes]   (64 unless given)
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "SSH2ClientTransport.h"
#include "SSH2Endpoints.h"
#include "SshdFixture.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point aFrom) {
    return std::chrono::duration<double>(Clock::now() - aFrom).count();
}

template <class Fn>
void OnNetwork(Fn&& aFn) {
    AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(),
                   std::forward<Fn>(aFn));
}

// Runs one command on one channel, sends the input, then EOF, and waits for
// the channel to close.
class CRun : public IAWChannelSSH2ServerSink,
             public IAWSSH2TransportSink,
             public IAWSSH2ChannelSink {
public:
    CRun(const std::string& aCommand, size_t aBytes) : m_Command(aCommand), m_nBytes(aBytes) {}
    void OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) override {
        if (aResult != AW_OK || !aTransport) {
            m_bFailed = true;
            m_bDone = true;
            return;
        }
        aTransport->AddReference();
        m_pTransport = aTransport;
        aTransport->SetSink(this);
        aTransport->OpenChannel("session", this);
    }
    void OnDisconnect(const CAWString&) override {}
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    void OnOpenConfirmation(uint32_t aId) override {
        m_nChannel = aId;
        m_pTransport->RequestExec(aId, m_Command.c_str());
        m_Start = Clock::now();
        // The data goes in 1 MiB sends, as an application would pass it.
        std::string chunk(1024 * 1024, 'x');
        for (size_t sent = 0; sent < m_nBytes; sent += chunk.size()) {
            CAWMessageBlock block(chunk.size(), chunk.data(), 0, chunk.size());
            m_pTransport->SendData(aId, block);
        }
        m_pTransport->SendEOF(aId);
    }
    void OnOpenFailure(uint32_t, const CAWString&) override {
        m_bFailed = true;
        m_bDone = true;
    }
    void OnData(CAWMessageBlock&) override {}
    void OnClose(const CAWString&) override {
        m_fTransfer = Seconds(m_Start);
        m_pTransport->CloseChannel(m_nChannel);
        m_bDone = true;
    }
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    void OnEOF() override {}
    void OnExecRequest(const CAWString&) override {}
    void OnShellRequest() override {}
    void OnSubsystemRequest(const CAWString&) override {}
    void OnPtyRequest(const CAWString&, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                      size_t) override {}
    void Drop() {
        OnNetwork([this] {
            if (m_pTransport) {
                m_pTransport->Disconnect(AW_OK);
                m_pTransport->ReleaseReference();
                m_pTransport = nullptr;
            }
        });
    }

    std::string m_Command;
    size_t m_nBytes;
    IAWSSH2Transport* m_pTransport = nullptr;
    uint32_t m_nChannel = 0;
    Clock::time_point m_Start;
    double m_fTransfer = 0;
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bFailed{false};
};

// Our client: seconds from Connect to the channel's close, and of the
// transfer alone; negative on failure.
bool RunOurs(unsigned short aPort, const std::string& aUser, const std::string& aKey,
             const std::string& aCommand, size_t aBytes, double& aTotal, double& aTransfer) {
    CRun run(aCommand, aBytes);
    CAWAutoPtr<IAWSSH2Client> client;
    IAWNimbSSH2Manager::Instance()->CreateClient(client);
    Clock::time_point start = Clock::now();
    client->Connect(&run, CAWInetAddr("127.0.0.1", aPort), aUser.c_str(), "", aKey.c_str(), false);
    bool ok = sshtest::WaitFor([&] { return run.m_bDone.load(); }, 300000) && !run.m_bFailed;
    aTotal = Seconds(start);
    aTransfer = run.m_fTransfer;
    run.Drop();
    OnNetwork([&] { client = nullptr; });
    return ok;
}

// OpenSSH's client: seconds for the whole run with the input file on its
// standard input.
bool RunSsh(unsigned short aPort, const std::string& aUser, const std::string& aKey,
            const std::string& aCommand, const std::string& aInput, double& aTotal) {
    std::string script = aKey + ".run.sh";
    std::ofstream(script) << "exec /usr/bin/ssh -F /dev/null -o StrictHostKeyChecking=no"
                          << " -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                          << " -o IdentitiesOnly=yes -c aes256-ctr -m hmac-sha2-256"
                          << " -o KexAlgorithms=diffie-hellman-group-exchange-sha256"
                          << " -o HostKeyAlgorithms=rsa-sha2-256 -i " << aKey << " -p " << aPort
                          << " " << aUser << "@127.0.0.1 '" << aCommand << "' < " << aInput << "\n";
    Clock::time_point start = Clock::now();
    int rc = sshtest::RunProgram({"/bin/sh", script}, aKey + ".ssh.log", 300000);
    aTotal = Seconds(start);
    return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    if (megabytes == 0) {
        megabytes = 64;
    }
    size_t bytes = megabytes * 1024 * 1024;
    if (!sshtest::CSshdFixture::Available() || ::access("/usr/bin/ssh", X_OK) != 0) {
        std::fprintf(stderr, "OpenSSH is not installed\n");
        return 1;
    }
    struct passwd* pw = ::getpwuid(::geteuid());
    std::string user = pw ? pw->pw_name : "";
    sshtest::CTempRsaKey key;
    sshtest::CSshdFixture sshd;
    std::string error;
    if (key.Path().empty() || !sshd.Start({"Ciphers aes256-ctr", "MACs hmac-sha2-256",
                                           "KexAlgorithms diffie-hellman-group-exchange-sha256",
                                           "HostKeyAlgorithms rsa-sha2-256"},
                                          error)) {
        std::fprintf(stderr, "sshd: %s\n", error.c_str());
        return 1;
    }
    std::ofstream(sshd.Root() + "/authorized_keys") << key.PublicKey();
    std::string input = sshd.Root() + "/input";
    {
        std::ofstream out(input, std::ios::binary);
        std::string chunk(1024 * 1024, 'x');
        for (size_t i = 0; i < megabytes; ++i) {
            out << chunk;
        }
    }
    // Best of five rounds each, the two clients alternating.
    const int kRounds = 5;
    double oursConnect = 1e9, sshConnect = 1e9, oursTransfer = 1e9, sshTransfer = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        double total = 0, transfer = 0;
        if (!RunOurs(sshd.Port(), user, key.Path(), "true", 0, total, transfer)) {
            std::fprintf(stderr, "our client failed to run a command\n%s\n", sshd.Log().c_str());
            return 1;
        }
        oursConnect = std::min(oursConnect, total);
        if (!RunSsh(sshd.Port(), user, key.Path(), "true", "/dev/null", total)) {
            std::fprintf(stderr, "ssh failed to run a command\n");
            return 1;
        }
        sshConnect = std::min(sshConnect, total);
    }
    for (int round = 0; round < kRounds; ++round) {
        double total = 0, transfer = 0;
        if (!RunOurs(sshd.Port(), user, key.Path(), "cat > /dev/null", bytes, total, transfer)) {
            std::fprintf(stderr, "our client failed the transfer\n");
            return 1;
        }
        oursTransfer = std::min(oursTransfer, transfer);
        if (!RunSsh(sshd.Port(), user, key.Path(), "cat > /dev/null", input, total)) {
            std::fprintf(stderr, "ssh failed the transfer\n");
            return 1;
        }
        // ssh's run includes its connect, authentication and exec.
        sshTransfer = std::min(sshTransfer, std::max(total - sshConnect, 1e-6));
    }
    double oursRate = megabytes / oursTransfer;
    double sshRate = megabytes / sshTransfer;
    std::printf(
        "one channel, %zu MiB to 'cat > /dev/null', aes256-ctr + hmac-sha2-256, best of %d\n",
        megabytes, kRounds);
    std::printf("  throughput   ours %8.1f MiB/s   OpenSSH ssh %8.1f MiB/s   ratio %.2f\n",
                oursRate, sshRate, oursRate / sshRate);
    std::printf("  connect+auth+exec 'true'   ours %7.1f ms   OpenSSH ssh %7.1f ms   ratio %.2f\n",
                oursConnect * 1000, sshConnect * 1000, oursConnect / sshConnect);
    return 0;
}
