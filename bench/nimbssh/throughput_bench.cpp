// One SSH channel's throughput over loopback, each side of the library
// against OpenSSH in the same run, with the same cipher (aes256-ctr), MAC
// (hmac-sha2-256), key exchange and host-key algorithm, public-key login as
// the current user, the same amount of data and the same direction:
//
//   client         our client against OpenSSH's ssh, both sending to
//                  'cat > /dev/null' on the same stock sshd;
//   server, in     OpenSSH's ssh sending to 'cat > /dev/null' on our server
//                  against the same on sshd;
//   server, out    OpenSSH's ssh reading the same amount from our server
//                  against 'cat <file>' on sshd.
//
// Each side runs its channels on a connection made beforehand (ssh through a
// master connection, ssh -M), so that a figure is a channel's and not the
// key exchange's, which with an 8192-bit group costs much more than a
// transfer and varies with the machine's load.  From each channel's time the
// best time of a channel that runs 'true' on the same connection is taken
// off; ssh's time is from its start to waitpid's return (no polling).  Our
// side gets its data from a thread of the application, as a program would
// pass it: 1 MiB blocks, topped up while less than 8 MiB waits in the
// channel, so that a transfer may be larger than what a channel queues.
//
// A first transfer of each side is not counted (the first on a connection
// runs well below the later ones on both sides).  Every round's figures are
// printed with the load at its start, the two sides alternating; the ratio is ours over OpenSSH's
// throughput, best round against best round (the median rounds' ratio beside it), and the target is
// at least 0.90.  Our client's connect+auth+exec time is printed too, and for
// the client side the CPU seconds of each round: all of this process
// against ssh's master and the ssh that ran the session through it, a figure
// that the machine's load moves far less than the throughput.  For the
// server side each round also prints what it cost: the CPU seconds of our
// server (this process) and of sshd's processes (not the commands they run),
// the CPU seconds of the ssh master that talked to each, and how often each
// server went to sleep (voluntary context switches).  A receiver that keeps
// up with its sender sleeps and is woken again for every write, and on
// loopback the sender pays for that wake-up.
//
//   nimbssh_throughput_bench [megabytes] [client|server] [rounds]
//
// megabytes: 256 unless given (at most 4096); client or server runs that
// side alone; rounds: 5 unless given.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SSH2ClientTransport.h"
#include "SSH2Endpoints.h"
#include "SshdFixture.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"

namespace {

using Clock = std::chrono::steady_clock;

const double kTarget = 0.90;
const size_t kBlock = 1024 * 1024;
// Our side's feeding: topped up to kFeedHigh whenever less than kFeedLow
// waits in the channel.
const size_t kFeedLow = 8 * kBlock;
const size_t kFeedHigh = 16 * kBlock;

double Seconds(Clock::time_point aFrom) {
    return std::chrono::duration<double>(Clock::now() - aFrom).count();
}

// CPU seconds (user and system) of this process, all its threads.
double OwnCpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the children waited for so far.
double ChildrenCpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis
// (state first, so field N of proc(5) is at N - 3); empty when the process
// cannot be read.
std::vector<std::string> StatFields(pid_t aPid) {
    std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (fields.size() < 13) {
        fields.clear();
    }
    return fields;
}

// CPU seconds of a running process, from /proc (clock-tick resolution); 0
// when it cannot be read.
double ProcessCpuSeconds(pid_t aPid) {
    std::vector<std::string> fields = StatFields(aPid);
    if (fields.empty()) {
        return 0;
    }
    // utime and stime are fields 14 and 15.
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
           (ticks > 0 ? ticks : 100);
}

// Times a process went to sleep of its own accord (voluntary context
// switches of its main thread); 0 when it cannot be read.
long ProcessSleeps(pid_t aPid) {
    std::ifstream in("/proc/" + std::to_string(aPid) + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return 0;
}

// What a server has spent so far: CPU seconds and the times it slept.
struct CCost {
    double cpu = 0;
    long sleeps = 0;
};

// This process, all its threads.
CCost OwnCost() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return {OwnCpuSeconds(), ru.ru_nvcsw};
}

// sshd's processes: the listener and every sshd below it (a connection's
// monitor and the process that runs its channels), not the commands they
// start.  Each is single-threaded.
CCost SshdCost(pid_t aListener) {
    std::vector<pid_t> tree = {aListener};
    bool grew = true;
    while (grew) {
        grew = false;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) {
            break;
        }
        while (dirent* entry = ::readdir(dir)) {
            pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            if (pid <= 0 || std::find(tree.begin(), tree.end(), pid) != tree.end()) {
                continue;
            }
            std::vector<std::string> fields = StatFields(pid);
            pid_t parent = fields.empty() ? 0 : static_cast<pid_t>(std::atol(fields[1].c_str()));
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "sshd" && std::find(tree.begin(), tree.end(), parent) != tree.end()) {
                tree.push_back(pid);
                grew = true;
            }
        }
        ::closedir(dir);
    }
    CCost cost;
    for (pid_t pid : tree) {
        cost.cpu += ProcessCpuSeconds(pid);
        cost.sleeps += ProcessSleeps(pid);
    }
    return cost;
}

double Load() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

template <class Fn>
void OnNetwork(Fn&& aFn) {
    AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(),
                   std::forward<Fn>(aFn));
}

// Sends aBytes on the channel from the calling thread (not the network
// thread) in 1 MiB blocks, keeping between kFeedLow and kFeedHigh queued in
// the channel; false when the channel went away or refused a block.
bool Feed(IAWSSH2Transport* aTransport, uint32_t aChannel, size_t aBytes,
          const std::atomic<bool>& aStop) {
    auto* base = dynamic_cast<CAWSSH2TransportBase*>(aTransport);
    if (!base) {
        return false;
    }
    std::string chunk(kBlock, 'x');
    size_t sent = 0;
    while (sent < aBytes && !aStop) {
        size_t queued = 0;
        bool open = false;
        OnNetwork([&] {
            CAWSSHSubChannel* channel = base->FindChannel(aChannel);
            open = channel != nullptr;
            queued = open ? channel->GetQueuedBytes() : 0;
        });
        if (!open) {
            return false;
        }
        if (queued >= kFeedLow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        for (; queued < kFeedHigh && sent < aBytes; queued += kBlock) {
            size_t n = std::min(chunk.size(), aBytes - sent);
            CAWMessageBlock block(n, chunk.data(), 0, n);
            if (aTransport->SendData(aChannel, block) != AW_OK) {
                return false;
            }
            sent += n;
        }
    }
    return sent == aBytes;
}

// Our client: runs one command on one channel, sends the input, then EOF,
// and waits for the channel to close.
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
        m_bConnected = true;
        if (!m_Command.empty()) {
            m_Start = Clock::now();
            aTransport->OpenChannel("session", this);
        }
    }
    // Runs one more channel on the connection, feeding it aBytes from this
    // thread: seconds from its open to its close.
    bool RunChannel(const std::string& aCommand, size_t aBytes, double& aSeconds) {
        m_Command = aCommand;
        m_nBytes = aBytes;
        m_bDone = false;
        m_bOpen = false;
        m_bFailed = false;
        OnNetwork([this] {
            m_Start = Clock::now();
            m_pTransport->OpenChannel("session", this);
        });
        if (!sshtest::WaitFor([&] { return m_bOpen.load() || m_bDone.load(); }, 60000) ||
            !m_bOpen) {
            return false;
        }
        std::atomic<bool> stop{false};
        bool fed = m_nBytes == 0 || Feed(m_pTransport, m_nChannel, m_nBytes, stop);
        m_pTransport->SendEOF(m_nChannel);
        bool ok = sshtest::WaitFor([&] { return m_bDone.load(); }, 300000) && !m_bFailed;
        aSeconds = m_fTransfer;
        return ok && fed;
    }
    void OnDisconnect(const CAWString&) override {}
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    void OnOpenConfirmation(uint32_t aId) override {
        m_nChannel = aId;
        m_pTransport->RequestExec(aId, m_Command.c_str());
        m_bOpen = true;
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
    std::atomic<uint32_t> m_nChannel{0};
    Clock::time_point m_Start;
    double m_fTransfer = 0;
    std::atomic<bool> m_bOpen{false};
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bFailed{false};
    std::atomic<bool> m_bConnected{false};
};

// Threads that feed our server's channels, joined before the connections go.
class CFeeders {
public:
    void Start(IAWSSH2Transport* aTransport, uint32_t aChannel, size_t aBytes,
               std::function<void()> aDone) {
        std::lock_guard<std::mutex> guard(m_Lock);
        aTransport->AddReference();
        m_Threads.emplace_back([this, aTransport, aChannel, aBytes, aDone] {
            Feed(aTransport, aChannel, aBytes, m_bStop);
            aDone();
            aTransport->ReleaseReference();
        });
    }
    void JoinAll() {
        m_bStop = true;
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            threads.swap(m_Threads);
        }
        for (std::thread& t : threads) {
            t.join();
        }
        m_bStop = false;
    }
    ~CFeeders() { JoinAll(); }

private:
    std::mutex m_Lock;
    std::vector<std::thread> m_Threads;
    std::atomic<bool> m_bStop{false};
};

// One connection to our server: its session channel runs 'true' (ends at
// once), 'cat > /dev/null' (takes the input and ends at its EOF) or
// 'cat <file>' (sends the bench's amount of data, fed from a thread of its
// own, and ends).
class CServerConn : public IAWSSH2TransportSink, public IAWSSH2ChannelSink {
public:
    CServerConn(IAWSSH2Transport* aTransport, size_t aBytes, CFeeders& aFeeders)
        : m_pTransport(aTransport), m_nBytes(aBytes), m_Feeders(aFeeders) {
        m_pTransport->AddReference();
        m_pTransport->SetSink(this);
    }
    ~CServerConn() override {
        m_pTransport->Disconnect(AW_OK);
        m_pTransport->ReleaseReference();
    }
    void OnDisconnect(const CAWString&) override {}
    void OnPasswordAuth(const CAWString&, const CAWString&) override {
        m_pTransport->AuthFailure();
    }
    void OnChannelOpenRequest(const CAWString&, uint32_t aId) override {
        if (m_pTransport->SetChannelSink(aId, this) == AW_OK) {
            m_nChannel = aId;
        }
    }
    void OnOpenConfirmation(uint32_t) override {}
    void OnOpenFailure(uint32_t, const CAWString&) override {}
    void OnData(CAWMessageBlock& aData) override { m_nReceived += aData.GetChainedLength(); }
    void OnClose(const CAWString&) override { m_pTransport->CloseChannel(m_nChannel); }
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    void OnEOF() override {
        if (m_bReceiving) {
            Finish(m_pTransport, m_nChannel);
        }
    }
    void OnExecRequest(const CAWString& aCommand) override {
        // Each session of the connection runs its own command.
        std::string command = aCommand.c_str();
        m_bReceiving = command == "cat > /dev/null";
        if (m_bReceiving) {
            return;
        }
        if (command.compare(0, 4, "cat ") == 0) {
            IAWSSH2Transport* transport = m_pTransport;
            uint32_t channel = m_nChannel;
            m_Feeders.Start(transport, channel, m_nBytes,
                            [transport, channel] { Finish(transport, channel); });
            return;
        }
        Finish(m_pTransport, m_nChannel);
    }
    void OnShellRequest() override { Finish(m_pTransport, m_nChannel); }
    void OnSubsystemRequest(const CAWString&) override {}
    void OnPtyRequest(const CAWString&, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                      size_t) override {}

    // exit-status 0, EOF and close, all behind the data still queued.
    static void Finish(IAWSSH2Transport* aTransport, uint32_t aChannel) {
        const char status[4] = {0, 0, 0, 0};
        aTransport->ChannelRequest(aChannel, "exit-status", CAWString(status, 4), false);
        aTransport->SendEOF(aChannel);
        aTransport->CloseChannel(aChannel);
    }

private:
    IAWSSH2Transport* m_pTransport;
    size_t m_nBytes;
    CFeeders& m_Feeders;
    uint32_t m_nChannel = 0;
    bool m_bReceiving = false;
    size_t m_nReceived = 0;
};

// Our server's application: a CServerConn per connection, kept until Drop.
class CServerApp : public IAWChannelSSH2ServerSink {
public:
    explicit CServerApp(size_t aBytes) : m_nBytes(aBytes) {}
    void OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) override {
        if (aResult == AW_OK && aTransport) {
            m_Conns.push_back(std::make_unique<CServerConn>(aTransport, m_nBytes, m_Feeders));
        }
    }
    void Drop() {
        m_Feeders.JoinAll();
        OnNetwork([this] { m_Conns.clear(); });
    }

private:
    size_t m_nBytes;
    CFeeders m_Feeders;
    std::vector<std::unique_ptr<CServerConn>> m_Conns;
};

// Our client: seconds from Connect to the channel's close.
bool ConnectOurs(unsigned short aPort, const std::string& aUser, const std::string& aKey,
                 double& aTotal) {
    CRun run("true", 0);
    CAWAutoPtr<IAWSSH2Client> client;
    IAWNimbSSH2Manager::Instance()->CreateClient(client);
    Clock::time_point start = Clock::now();
    client->Connect(&run, CAWInetAddr("127.0.0.1", aPort), aUser.c_str(), "", aKey.c_str(), false);
    bool ok = sshtest::WaitFor([&] { return run.m_bDone.load(); }, 300000) && !run.m_bFailed;
    aTotal = Seconds(start);
    run.Drop();
    OnNetwork([&] { client = nullptr; });
    return ok;
}

// The options of every ssh run: the same algorithms as sshd is limited to.
// Our server sends no server-sig-algs extension, so ssh signs with ssh-rsa
// there, which it leaves out unless told; sshd is told the same.
std::vector<std::string> SshOptions(const std::string& aKey) {
    return {"-F", "/dev/null",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes",
            "-o", "IdentitiesOnly=yes",
            "-c", "aes256-ctr",
            "-m", "hmac-sha2-256",
            "-o", "KexAlgorithms=diffie-hellman-group-exchange-sha256",
            "-o", "HostKeyAlgorithms=rsa-sha2-256",
            "-o", "PubkeyAcceptedAlgorithms=+ssh-rsa",
            "-i", aKey};
}

// Runs a program with its standard input and output as given (stderr to
// aLog) and waits for it without polling: its exit status, -1 when it did
// not exit normally or could not start.
int RunAndWait(const std::vector<std::string>& aArgs, const std::string& aIn,
               const std::string& aOut, const std::string& aLog) {
    std::vector<char*> argv;
    for (const std::string& a : aArgs) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, aIn.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, aOut.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, aLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One OpenSSH master connection (ssh -M) to a server, through which each
// run opens a session channel: a run's time is then its channel's alone,
// not the key exchange's, which with an 8192-bit group costs seconds and
// varies with the machine's load far more than a transfer does.
class CSshMaster {
public:
    CSshMaster(const std::string& aDir, const std::string& aName, unsigned short aPort,
               const std::string& aUser, const std::string& aKey)
        : m_Socket(aDir + "/" + aName + ".mux"),
          m_Log(aDir + "/" + aName + ".log"),
          m_Target(aUser + "@127.0.0.1"),
          m_nPort(aPort),
          m_Key(aKey) {}
    ~CSshMaster() { Stop(); }

    bool Start() {
        std::vector<std::string> args = {"/usr/bin/ssh"};
        for (const std::string& o : SshOptions(m_Key)) {
            args.push_back(o);
        }
        for (const std::string& o :
             {std::string("-M"), std::string("-N"), std::string("-S"), m_Socket, std::string("-p"),
              std::to_string(m_nPort), m_Target}) {
            args.push_back(o);
        }
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, m_Log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&m_nPid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            m_nPid = -1;
            return false;
        }
        return sshtest::WaitFor(
                   [&] {
                       return sshtest::RunProgram({"/usr/bin/ssh", "-S", m_Socket, "-O", "check",
                                                   "-p", std::to_string(m_nPort), m_Target},
                                                  m_Log) == 0 ||
                              ::waitpid(m_nPid, nullptr, WNOHANG) == m_nPid;
                   },
                   120000) &&
               ::kill(m_nPid, 0) == 0;
    }

    void Stop() {
        if (m_nPid <= 0) {
            return;
        }
        sshtest::RunProgram(
            {"/usr/bin/ssh", "-S", m_Socket, "-O", "exit", "-p", std::to_string(m_nPort), m_Target},
            m_Log);
        if (!sshtest::WaitFor([&] { return ::waitpid(m_nPid, nullptr, WNOHANG) == m_nPid; },
                              5000)) {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
        m_nPid = -1;
    }

    // Seconds for one session through the master, its standard input and
    // output as given.
    bool Run(const std::string& aCommand, const std::string& aIn, const std::string& aOut,
             double& aSeconds) {
        Clock::time_point start = Clock::now();
        int rc = RunAndWait({"/usr/bin/ssh", "-F", "/dev/null", "-S", m_Socket, "-p",
                             std::to_string(m_nPort), m_Target, aCommand},
                            aIn, aOut, m_Log);
        aSeconds = Seconds(start);
        return rc == 0;
    }

    // The best time of a session that runs 'true': what a run costs besides
    // its transfer.
    bool Baseline(double& aBest) {
        aBest = 1e9;
        for (int round = 0; round < 10; ++round) {
            double seconds = 0;
            if (!Run("true", "/dev/null", "/dev/null", seconds)) {
                return false;
            }
            aBest = std::min(aBest, seconds);
        }
        return true;
    }

    std::string Log() const { return sshtest::ReadFile(m_Log); }
    pid_t Pid() const { return m_nPid; }

private:
    std::string m_Socket;
    std::string m_Log;
    std::string m_Target;
    unsigned short m_nPort;
    std::string m_Key;
    pid_t m_nPid = -1;
};

// The rounds of one measure: MiB/s of each side per round.
struct CMeasure {
    CMeasure(const char* aName, const char* aOurs, const char* aTheirs)
        : name(aName), ours(aOurs), theirs(aTheirs) {}

    const char* name;
    const char* ours;
    const char* theirs;
    std::vector<double> oursRates;
    std::vector<double> theirsRates;
    // CPU seconds per round of each side, where they are measured.
    std::vector<double> oursCpu;
    std::vector<double> theirsCpu;

    void AddCpu(double aOurs, double aTheirs) {
        oursCpu.push_back(aOurs);
        theirsCpu.push_back(aTheirs);
        std::printf("    %-12s round %zu: CPU %-11s %.2f s  %-11s %.2f s  ratio %.2f\n", name,
                    oursCpu.size(), ours, aOurs, theirs, aTheirs,
                    aOurs / std::max(aTheirs, 1e-6));
        std::fflush(stdout);
    }

    // A server round's costs: each server's CPU seconds and sleeps, and the
    // CPU seconds of the ssh master that talked to it.
    std::vector<double> oursSshCpu;
    std::vector<double> theirsSshCpu;
    std::vector<double> oursSleeps;
    std::vector<double> theirsSleeps;

    void AddServerCost(const CCost& aOurs, const CCost& aTheirs, double aOursSsh,
                       double aTheirsSsh) {
        oursCpu.push_back(aOurs.cpu);
        theirsCpu.push_back(aTheirs.cpu);
        oursSleeps.push_back(static_cast<double>(aOurs.sleeps));
        theirsSleeps.push_back(static_cast<double>(aTheirs.sleeps));
        oursSshCpu.push_back(aOursSsh);
        theirsSshCpu.push_back(aTheirsSsh);
        std::printf(
            "    %-12s round %zu: CPU ours %.2f s  sshd %.2f s; ssh with ours %.2f s  with sshd "
            "%.2f s; sleeps ours %ld  sshd %ld\n",
            name, oursCpu.size(), aOurs.cpu, aTheirs.cpu, aOursSsh, aTheirsSsh, aOurs.sleeps,
            aTheirs.sleeps);
        std::fflush(stdout);
    }

    void Add(double aMib, double aOursSeconds, double aTheirsSeconds, double aLoad) {
        oursRates.push_back(aMib / std::max(aOursSeconds, 1e-6));
        theirsRates.push_back(aMib / std::max(aTheirsSeconds, 1e-6));
        std::printf(
            "    %-12s round %zu: %-11s %7.1f MiB/s  %-11s %7.1f MiB/s  ratio %.2f  (load %.1f)\n",
            name, oursRates.size(), ours, oursRates.back(), theirs, theirsRates.back(),
            oursRates.back() / theirsRates.back(), aLoad);
        std::fflush(stdout);
    }

    static double Median(std::vector<double> aValues) {
        std::sort(aValues.begin(), aValues.end());
        size_t n = aValues.size();
        return n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
    }

    void Print() const {
        double best = *std::max_element(oursRates.begin(), oursRates.end());
        double theirsBest = *std::max_element(theirsRates.begin(), theirsRates.end());
        double ratio = best / theirsBest;
        std::printf(
            "  %-12s %-11s %8.1f MiB/s   %-11s %8.1f MiB/s   ratio %.2f (target >= %.2f: %s; "
            "medians %.2f)\n",
            name, ours, best, theirs, theirsBest, ratio, kTarget,
            ratio >= kTarget ? "met" : "NOT met", Median(oursRates) / Median(theirsRates));
        if (!oursSshCpu.empty()) {
            std::printf(
                "  %-12s per round, medians: CPU ours %.2f s  sshd %.2f s; ssh with ours %.2f s  "
                "with sshd %.2f s; sleeps ours %.0f  sshd %.0f\n",
                name, Median(oursCpu), Median(theirsCpu), Median(oursSshCpu),
                Median(theirsSshCpu), Median(oursSleeps), Median(theirsSleeps));
        } else if (!oursCpu.empty()) {
            std::printf("  %-12s CPU per round, medians: %-11s %.2f s   %-11s %.2f s   ratio %.2f\n",
                        name, ours, Median(oursCpu), theirs, Median(theirsCpu),
                        Median(oursCpu) / std::max(Median(theirsCpu), 1e-6));
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    if (megabytes == 0 || megabytes > 4096) {
        megabytes = 256;
    }
    std::string only = argc > 2 ? argv[2] : "";
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (rounds < 1 || rounds > 100) {
        rounds = 5;
    }
    bool runClient = only.empty() || only == "client";
    bool runServer = only.empty() || only == "server";
    size_t bytes = megabytes * kBlock;
    if (!sshtest::CSshdFixture::Available() || ::access("/usr/bin/ssh", X_OK) != 0) {
        std::fprintf(stderr, "OpenSSH is not installed\n");
        return 1;
    }
    struct passwd* pw = ::getpwuid(::geteuid());
    std::string user = pw ? pw->pw_name : "";
    sshtest::CTempRsaKey key;
    sshtest::CTempRsaKey hostKey;
    sshtest::CSshdFixture sshd;
    std::string error;
    if (key.Path().empty() || hostKey.Path().empty() ||
        !sshd.Start(
            {"Ciphers aes256-ctr", "MACs hmac-sha2-256",
             "KexAlgorithms diffie-hellman-group-exchange-sha256", "HostKeyAlgorithms rsa-sha2-256",
             // bash reads ~/.bashrc for a command that sshd runs unless
             // it sees itself nested; the user's start-up files are not
             // what is measured.
             "SetEnv SHLVL=1"},
            error)) {
        std::fprintf(stderr, "sshd: %s\n", error.c_str());
        return 1;
    }
    std::ofstream(sshd.Root() + "/authorized_keys") << key.PublicKey();
    std::string input = sshd.Root() + "/input";
    {
        std::ofstream out(input, std::ios::binary);
        std::string chunk(kBlock, 'x');
        for (size_t i = 0; i < megabytes; ++i) {
            out << chunk;
        }
    }

    // Our server, with the same user key authorized.
    std::string keys = sshd.Root() + "/ourkeys";
    ::mkdir(keys.c_str(), 0700);
    std::ofstream(keys + "/" + user + ".keys") << key.PublicKey();
    CAWSSH2TransportBase::SetAuthorizedKeysFile((keys + "/%u.keys").c_str());
    CServerApp app(bytes);
    CAWAutoPtr<IAWSSH2Server> server;
    IAWNimbSSH2Manager::Instance()->CreateServer(server);
    server->SetHostKeyFile(hostKey.Path().c_str());
    unsigned short ourPort = sshtest::FreePort();
    if (server->StartListen(&app, CAWInetAddr("127.0.0.1", ourPort)) != AW_OK) {
        std::fprintf(stderr, "our server cannot listen\n");
        return 1;
    }
    CSshMaster toSshd(sshd.Root(), "sshd", sshd.Port(), user, key.Path());
    CSshMaster toOurs(sshd.Root(), "ours", ourPort, user, key.Path());
    double sshdBase = 0, oursBase = 0;
    if (!toSshd.Start() || !toSshd.Baseline(sshdBase)) {
        std::fprintf(stderr, "ssh cannot reach sshd\n%s\n%s\n", toSshd.Log().c_str(),
                     sshd.Log().c_str());
        return 1;
    }
    if (runServer && (!toOurs.Start() || !toOurs.Baseline(oursBase))) {
        std::fprintf(stderr, "ssh cannot reach our server\n%s\n", toOurs.Log().c_str());
        return 1;
    }

    std::printf(
        "one channel, %zu MiB, aes256-ctr + hmac-sha2-256, %d rounds; ratio = ours / OpenSSH; "
        "load %.1f\n",
        megabytes, rounds, Load());
    std::fflush(stdout);
    double mib = static_cast<double>(megabytes);
    const std::string toNull = "cat > /dev/null";
    const std::string fromFile = "cat " + input;
    std::vector<CMeasure> results;

    if (runClient) {
        // Our client against ssh's master, both sending to sshd on a
        // connection of their own, each run a channel on it; our client's
        // time also goes without that of a channel that runs 'true'.
        double oursConnect = 1e9, clientBase = 1e9;
        for (int round = 0; round < 5; ++round) {
            double total = 0;
            if (!ConnectOurs(sshd.Port(), user, key.Path(), total)) {
                std::fprintf(stderr, "our client failed to run a command\n%s\n",
                             sshd.Log().c_str());
                return 1;
            }
            oursConnect = std::min(oursConnect, total);
        }
        CRun conn("", 0);
        CAWAutoPtr<IAWSSH2Client> client;
        IAWNimbSSH2Manager::Instance()->CreateClient(client);
        client->Connect(&conn, CAWInetAddr("127.0.0.1", sshd.Port()), user.c_str(), "",
                        key.Path().c_str(), false);
        if (!sshtest::WaitFor([&] { return conn.m_bConnected.load() || conn.m_bDone.load(); },
                              60000) ||
            !conn.m_bConnected) {
            std::fprintf(stderr, "our client cannot connect\n");
            return 1;
        }
        for (int round = 0; round < 10; ++round) {
            double seconds = 0;
            if (!conn.RunChannel("true", 0, seconds)) {
                std::fprintf(stderr, "our client failed to run a command\n");
                return 1;
            }
            clientBase = std::min(clientBase, seconds);
        }
        CMeasure m("client", "ours->sshd", "ssh->sshd");
        // One transfer each first, not counted: the first on a connection
        // runs well below the later ones on both sides.
        for (int round = -1; round < rounds; ++round) {
            double load = Load();
            double ours = 0, ssh = 0;
            // CPU: all of this process against ssh's master and the ssh
            // that ran the session through it.
            double ownCpu = OwnCpuSeconds();
            if (!conn.RunChannel(toNull, bytes, ours)) {
                std::fprintf(stderr, "our client failed the transfer\n");
                return 1;
            }
            ownCpu = OwnCpuSeconds() - ownCpu;
            double masterCpu = ProcessCpuSeconds(toSshd.Pid());
            double childCpu = ChildrenCpuSeconds();
            if (!toSshd.Run(toNull, input, "/dev/null", ssh)) {
                std::fprintf(stderr, "ssh failed the transfer\n%s\n", toSshd.Log().c_str());
                return 1;
            }
            double sshCpu = ProcessCpuSeconds(toSshd.Pid()) - masterCpu + ChildrenCpuSeconds() -
                            childCpu;
            if (round >= 0) {
                m.Add(mib, ours - clientBase, ssh - sshdBase, load);
                m.AddCpu(ownCpu, sshCpu);
            }
        }
        results.push_back(m);
        conn.Drop();
        OnNetwork([&] { client = nullptr; });
        std::printf(
            "  our client's connect+auth+exec 'true' to sshd: %.1f ms; a channel that "
            "runs 'true' on its connection: %.1f ms\n",
            oursConnect * 1000, clientBase * 1000);
    }
    if (runServer) {
        // ssh sending to, then reading from, our server and sshd.
        CMeasure in("server, in", "ssh->ours", "ssh->sshd");
        CMeasure out("server, out", "ours->ssh", "sshd->ssh");
        // One transfer through each master, with what it cost our server
        // (this process) or sshd, and the master.
        auto run = [&](CSshMaster& aMaster, bool aOurs, const std::string& aCommand,
                       const std::string& aIn, double& aSeconds, CCost& aServer, double& aSsh) {
            CCost before = aOurs ? OwnCost() : SshdCost(sshd.Pid());
            double ssh = ProcessCpuSeconds(aMaster.Pid());
            bool ok = aMaster.Run(aCommand, aIn, "/dev/null", aSeconds);
            CCost after = aOurs ? OwnCost() : SshdCost(sshd.Pid());
            aServer = {after.cpu - before.cpu, after.sleeps - before.sleeps};
            aSsh = ProcessCpuSeconds(aMaster.Pid()) - ssh;
            return ok;
        };
        for (int round = -1; round < rounds; ++round) {
            double load = Load();
            double ours = 0, theirs = 0;
            CCost oursCost, theirsCost;
            double oursSsh = 0, theirsSsh = 0;
            if (!run(toOurs, true, toNull, input, ours, oursCost, oursSsh)) {
                std::fprintf(stderr, "ssh failed to send to our server\n%s\n",
                             toOurs.Log().c_str());
                return 1;
            }
            if (!run(toSshd, false, toNull, input, theirs, theirsCost, theirsSsh)) {
                std::fprintf(stderr, "ssh failed to send to sshd\n%s\n", toSshd.Log().c_str());
                return 1;
            }
            if (round >= 0) {
                in.Add(mib, ours - oursBase, theirs - sshdBase, load);
                in.AddServerCost(oursCost, theirsCost, oursSsh, theirsSsh);
            }
            load = Load();
            if (!run(toOurs, true, fromFile, "/dev/null", ours, oursCost, oursSsh)) {
                std::fprintf(stderr, "ssh failed to read from our server\n%s\n",
                             toOurs.Log().c_str());
                return 1;
            }
            if (!run(toSshd, false, fromFile, "/dev/null", theirs, theirsCost, theirsSsh)) {
                std::fprintf(stderr, "ssh failed to read from sshd\n%s\n", toSshd.Log().c_str());
                return 1;
            }
            if (round >= 0) {
                out.Add(mib, ours - oursBase, theirs - sshdBase, load);
                out.AddServerCost(oursCost, theirsCost, oursSsh, theirsSsh);
            }
        }
        results.push_back(in);
        results.push_back(out);
    }
    std::printf("  a session through ssh's master that runs 'true': sshd %.1f ms, ours %.1f ms\n",
                sshdBase * 1000, oursBase * 1000);
    std::printf("best round against best round:\n");
    for (const CMeasure& m : results) {
        m.Print();
    }

    toOurs.Stop();
    toSshd.Stop();
    server->StopListen(AW_OK);
    app.Drop();
    OnNetwork([&] { server = nullptr; });
    return 0;
}
