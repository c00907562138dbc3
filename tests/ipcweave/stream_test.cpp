// Local IPC streams in a temporary root: addresses, the socket folder, the
// preamble, the peer-user check, client ids and two processes exchanging
// frames.

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "../netweave/loopback_helpers.h"

// Declared so RunPeer can hand the peer program this process's environment, including the
// VORN_ROOT set in CRootEnv::SetUp, so both processes share one temporary root.
extern char** environ;

namespace {

// A temporary node root named by VORN_ROOT for the whole test program: the
// client id lock of this process lives there.
class CRootEnv : public ::testing::Environment {
public:
    // Runs once before any test. mkdtemp replaces the XXXXXX with a unique suffix and creates the
    // folder with mode 0700; chmod then opens it to 0755. setenv with overwrite 1 replaces any
    // inherited VORN_ROOT, and children started by RunPeer inherit it through environ.
    void SetUp() override {
        char tmpl[] = "/tmp/ipcweave_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        s_root = tmpl;
        ::chmod(tmpl, 0755);
        ::setenv("VORN_ROOT", tmpl, 1);
    }
    // The error_code overload of remove_all reports a failure in ec instead of throwing, so a
    // folder that cannot be removed does not fail the test program at exit.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(s_root, ec);
    }
    // Stays empty when mkdtemp fails, in which case IpcDir yields "/system/ipc".
    static std::string s_root;
};
std::string CRootEnv::s_root;
// g_env exists only so that registration runs during static initialisation, before gtest runs any
// test. gtest owns the environment object from here on.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new CRootEnv);

// Folder that holds both the listening sockets and the client id lock files. For example, address
// (1, 0) is the socket IpcDir() + "/1.0".
std::string IpcDir() {
    return CRootEnv::s_root + "/system/ipc";
}

// Frames: 4-byte big-endian total length, then a 4-byte sequence number.
class CStream : public CAWIPCStreamBase {
public:
    // Returns the number of bytes used by one whole frame, or 0 to wait for more. For example,
    // with 5 bytes available it returns 0. With 12 bytes available and a header length of 8, it
    // returns 8, leaving 4 bytes unused.
    size_t HandleMessage(const char* aData, size_t aLength) override {
        if (aLength < 8) {
            return 0;
        }
        uint32_t len;
        uint32_t seq;
        std::memcpy(&len, aData, 4);
        std::memcpy(&seq, aData + 4, 4);
        len = ntohl(len);
        // A length below 8 cannot even cover its own header, so no later bytes could complete the
        // frame.
        if (len < 8) {
            Close(AW_OK);  // an impossible length ends the stream
            return 0;
        }
        if (aLength < len) {
            return 0;
        }
        // A gap only sets the flag. m_nNext still advances by one per frame, so after one frame is
        // lost every later frame also compares as out of order.
        if (ntohl(seq) != m_nNext) {
            m_bOutOfOrder = true;
        }
        ++m_nNext;
        // Only server-side streams echo. The reply is exactly the len bytes of this frame, not the
        // rest of the buffer.
        if (m_bEcho) {
            SendMessage(aData, len);
        }
        return len;
    }
    void OnPeerDisconnect(long) override { ++m_nGone; }
    void OnConnected(long aResult) override {
        m_nResult = aResult;
        ++m_nUp;
    }
    void OnRcvBufferOverFlow(unsigned int aSize) override { m_nOverflow = aSize; }
    void OnClose(long) override { ++m_nClosed; }
    void OnConnectFailure(long aReason) override {
        m_nResult = aReason;
        ++m_nFailed;
    }

    // A plain bool, because it is set before SetTransportHandle hands the stream to the transport
    // and is not changed afterwards.
    bool m_bEcho = false;
    // The counters are atomics because the callbacks write them while the test thread polls them
    // through WaitFor.
    std::atomic<uint32_t> m_nNext{0};
    std::atomic<bool> m_bOutOfOrder{false};
    std::atomic<int> m_nGone{0};
    std::atomic<int> m_nUp{0};
    std::atomic<int> m_nFailed{0};
    std::atomic<int> m_nClosed{0};
    // Starts at -1, before any connect result or failure reason has been stored.
    std::atomic<long> m_nResult{-1};
    std::atomic<unsigned> m_nOverflow{0};
};

// Acceptor sink that wraps each accepted transport in an echoing CStream. It keeps the stream in
// m_Streams so tests can reach it by accept order through At.
class CServer : public IAWIPCAcceptorConnectorSink {
public:
    void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                IAWIPCAcceptorConnectorId*) override {
        // Failed indications and null transports are dropped, so Count does not change for them.
        if (aReason != AW_OK || !aTrpt) {
            return;
        }
        CAWAutoPtr<CStream> s(new CStream);
        s->m_bEcho = true;
        CAWAutoPtr<IAWIPCTransport> t(aTrpt);
        // A stream is stored only when attaching the transport succeeds. A stream that fails to
        // attach is never counted.
        if (s->SetTransportHandle(t) == AW_OK) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Streams.push_back(s);
        }
    }
    // An index past the end gives an empty pointer rather than failing, so callers must wait for
    // Count first.
    CAWAutoPtr<CStream> At(size_t i) {
        std::lock_guard<std::mutex> g(m_Lock);
        return i < m_Streams.size() ? m_Streams[i] : CAWAutoPtr<CStream>();
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Streams.size();
    }
    // Takes the list under the lock but closes the streams outside it. A close callback that calls
    // At or Count on this thread therefore cannot block on m_Lock.
    void CloseAll() {
        std::vector<CAWAutoPtr<CStream>> all;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            all.swap(m_Streams);
        }
        for (auto& s : all) {
            s->Close(AW_OK);
        }
    }
    std::mutex m_Lock;
    std::vector<CAWAutoPtr<CStream>> m_Streams;
};

// Starts a stream listener at aAddr in its constructor. rv keeps the StartListen result, and every
// test asserts it before using the listener.
struct CListening {
    explicit CListening(CAWShmIPCAddr aAddr) : addr(aAddr) {
        CAWIPCManager::Instance()->CreateAcceptor(CAWIPCManager::IPC_TYPE_STREAM, acceptor);
        rv = acceptor->StartListen(&server, addr.ConvertToIPCAddr());
    }
    // Stops listening before closing the streams, so no new stream can be added while CloseAll
    // empties the list.
    ~CListening() {
        acceptor->StopListen(AW_OK);
        server.CloseAll();
    }
    CAWShmIPCAddr addr;
    CServer server;
    CAWAutoPtr<IAWIPCAcceptor> acceptor;
    AwResult rv;
};

// A frame made only of its header: the length is always 8, so Frame(3) is 8 bytes holding 8 and 3
// in network order.
std::string Frame(uint32_t aSeq) {
    uint32_t f[2] = {htonl(8), htonl(aSeq)};
    return std::string(reinterpret_cast<const char*>(f), 8);
}

// Runs the peer program and waits (bounded) for it; its exit code, or -1.
int RunPeer(const std::vector<std::string>& aArgs, std::string* aOut = nullptr) {
    // O_CLOEXEC keeps the read end out of the child. adddup2 places the write end on the child's
    // stdout, and dup2 clears close-on-exec on the new descriptor 1.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    std::vector<char*> argv;
    std::string prog = IPC_PEER_PROGRAM;
    argv.push_back(prog.data());
    // Copied because argv needs non-const char pointers, and the copies must outlive the
    // posix_spawn call.
    std::vector<std::string> args = aArgs;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return -1;
    }
    std::string out;
    char buf[256];
    ssize_t n;
    ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    // Bounded at 120 seconds. On time-out the peer is killed and reaped so no zombie is left, and
    // -1 is returned.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        // Draining while the peer runs keeps the pipe from filling up, which would block a peer
        // that writes a lot.
        while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(pipefd[0]);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last drain picks up output written just before the peer exited. EOF is certain here
    // because the parent closed its write end.
    while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    if (aOut) {
        *aOut = out;
    }
    // A peer ended by a signal also yields -1, the same as a spawn failure or a time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ShmIPCAddr, ConvertsToTheSocketPathAndBack) {
    CAWShmIPCAddr service(1, 0);
    CAWIPCAddr path = service.ConvertToIPCAddr();
    EXPECT_EQ(std::string(path.GetPath().c_str()), IpcDir() + "/1.0");
    EXPECT_EQ(std::string(service.ToString().c_str()), "1.0");
    CAWShmIPCAddr back;
    // 65535 is the largest 16-bit id, and it survives the round trip through the path form.
    ASSERT_EQ(back.FromIPCAddr(CAWShmIPCAddr(65535, 7).ConvertToIPCAddr()), AW_OK);
    EXPECT_EQ(back, CAWShmIPCAddr(65535, 7));
    EXPECT_EQ(back.GetId(), 65535);
    EXPECT_EQ(back.GetPort(), 7);

    // Refused forms: an empty string, no dot, a missing id or port, an id above 16 bits, trailing
    // junk, a sign, and a port above 16 bits.
    const char* bad[] = {"",           "abc",     "/x/1.",   "/x/.2",
                         "/x/70000.1", "/x/1.2x", "/x/-1.2", "/x/1.123456"};
    for (const char* text : bad) {
        CAWShmIPCAddr a(9, 9);
        EXPECT_EQ(a.FromIPCAddr(CAWIPCAddr(text)), AW_ERROR_INVALID_ARG) << text;
        // A refused parse leaves the object exactly as it was.
        EXPECT_EQ(a, CAWShmIPCAddr(9, 9)) << text;
    }
    // Ordering compares the id first and the port only when the ids are equal.
    EXPECT_TRUE(CAWShmIPCAddr(1, 0) < CAWShmIPCAddr(1, 1));
    EXPECT_TRUE(CAWShmIPCAddr(1, 9) < CAWShmIPCAddr(2, 0));
}

TEST(IPCStream, ListensInAPrivateFolderAndNamesThePeerByItsPreamble) {
    CListening l(CAWShmIPCAddr(1, 0));
    ASSERT_EQ(l.rv, AW_OK);
    struct stat st;
    ASSERT_EQ(::stat(IpcDir().c_str(), &st), 0);
    // The folder is private to the owner (0700) and the socket is 0600, so other users are kept
    // out by permissions before any peer check runs.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string sock = IpcDir() + "/1.0";
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CAWAutoPtr<CStream> c(new CStream);
    ASSERT_EQ(c->Connect(l.addr.ConvertToIPCAddr()), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return c->m_nUp.load() == 1; }));
    EXPECT_EQ(c->m_nResult.load(), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return l.server.Count() == 1; }));
    CAWAutoPtr<CStream> s = l.server.At(0);

    // The accepted end knows the client as (client id, port).
    CAWShmIPCAddr peer;
    ASSERT_EQ(peer.FromIPCAddr(s->GetPeerAddr()), AW_OK);
    // The client id of this process is 2 or more, and the accepted end names the client by that
    // id.
    uint16_t id = CAWIPCManager::Instance()->GetClientId();
    EXPECT_GE(id, 2);
    EXPECT_EQ(peer.GetId(), id);
    // The connecting end names its peer by the listener's socket path, not by an id.
    EXPECT_EQ(c->GetPeerAddr(), l.addr.ConvertToIPCAddr());
    CAWShmIPCAddr mine;
    ASSERT_EQ(mine.FromIPCAddr(c->GetLocalAddr()), AW_OK);
    EXPECT_EQ(mine, peer);

    // The server echoes each frame, and the client's own HandleMessage counts the echoes. Reaching
    // 50 in order shows the frames made the round trip unsplit and unreordered.
    for (uint32_t i = 0; i < 50; ++i) {
        std::string f = Frame(i);
        ASSERT_EQ(c->SendMessage(f.data(), f.size()), AW_OK);
    }
    ASSERT_TRUE(WaitFor([&] { return c->m_nNext.load() == 50; }));
    EXPECT_FALSE(c->m_bOutOfOrder.load());

    // An explicit local address goes into the preamble as given.
    CAWAutoPtr<CStream> named(new CStream);
    // (4321, 9) is neither the client id nor the default port, so a match shows the preamble
    // carried the given address.
    CAWIPCAddr local = CAWShmIPCAddr(4321, 9).ConvertToIPCAddr();
    ASSERT_EQ(named->Connect(l.addr.ConvertToIPCAddr(), &local), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return l.server.Count() == 2; }));
    ASSERT_EQ(peer.FromIPCAddr(l.server.At(1)->GetPeerAddr()), AW_OK);
    EXPECT_EQ(peer, CAWShmIPCAddr(4321, 9));

    c->Close(AW_OK);
    // Checked without waiting, so OnClose has already run when Close returns.
    EXPECT_EQ(c->m_nClosed.load(), 1);
    ASSERT_TRUE(WaitFor([&] { return s->m_nGone.load() == 1; }));
    // A stream's own Close is not reported to itself as a peer disconnect; only the accepted end
    // counts one.
    EXPECT_EQ(c->m_nGone.load(), 0);
    named->Close(AW_OK);

    l.acceptor->StopListen(AW_OK);
    EXPECT_NE(::lstat(sock.c_str(), &st), 0);  // the socket file is gone
}

TEST(IPCStream, BadAddressesAndMissingListenersGiveClearResults) {
    CAWAutoPtr<IAWIPCAcceptor> acceptor;
    ASSERT_EQ(CAWIPCManager::Instance()->CreateAcceptor(CAWIPCManager::IPC_TYPE_STREAM, acceptor),
              AW_OK);
    CServer server;
    // A 120-character name makes the path longer than sockaddr_un's sun_path can hold.
    std::string tooLong = IpcDir() + "/" + std::string(120, 'x');
    EXPECT_EQ(acceptor->StartListen(&server, CAWIPCAddr(tooLong.c_str())), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(acceptor->StartListen(&server, CAWIPCAddr("")), AW_ERROR_INVALID_ARG);
    CAWAutoPtr<CStream> c(new CStream);
    EXPECT_EQ(c->Connect(CAWIPCAddr(tooLong.c_str())), AW_ERROR_INVALID_ARG);

    // Nobody listens: the failure is reported, not silent.
    ASSERT_EQ(c->Connect(CAWShmIPCAddr(1, 999).ConvertToIPCAddr()), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return c->m_nFailed.load() == 1; }));
    EXPECT_NE(c->m_nResult.load(), AW_OK);
    EXPECT_EQ(c->m_nUp.load(), 0);
    // After a failed connect the stream refuses to send.
    EXPECT_EQ(c->SendMessage("x", 1), AW_ERROR_NOT_INITIALIZED);

    // A file that is no socket is never replaced; a live listener is not
    // taken over; a socket left behind by a listener that is gone is.
    std::string plain = IpcDir() + "/1.50";
    // The folder is created here so this test also works when it runs before any listener has made
    // it.
    std::filesystem::create_directories(IpcDir());
    {
        FILE* f = std::fopen(plain.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // An existing plain file is reported as found and left in place.
    EXPECT_EQ(acceptor->StartListen(&server, CAWShmIPCAddr(1, 50).ConvertToIPCAddr()),
              AW_ERROR_FOUND);
    EXPECT_TRUE(std::filesystem::exists(plain));

    CListening live(CAWShmIPCAddr(1, 51));
    ASSERT_EQ(live.rv, AW_OK);
    EXPECT_EQ(acceptor->StartListen(&server, CAWShmIPCAddr(1, 51).ConvertToIPCAddr()),
              AW_ERROR_FOUND);

    std::string stale = IpcDir() + "/1.52";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, stale.c_str());
    // bind creates the socket file, and close without unlink leaves it behind with nobody
    // listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);  // bound, never listened, and closed: left behind
    EXPECT_EQ(acceptor->StartListen(&server, CAWShmIPCAddr(1, 52).ConvertToIPCAddr()), AW_OK);
    acceptor->StopListen(AW_OK);
    // StopListen removes the socket file of a listener that took over a stale one.
    EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(IPCStream, ConnectionsWithoutPreambleOrFromAnotherUserAreClosed) {
    CListening l(CAWShmIPCAddr(1, 60));
    ASSERT_EQ(l.rv, AW_OK);
    std::string path = IpcDir() + "/1.60";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());

    // Half a preamble, then the end: no stream is reported.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::send(fd, "\0", 1, 0), 1);
    ::close(fd);
    // A fixed wait, since a refused connection produces no event the test could wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(l.server.Count(), 0u);

    // Nothing at all: the connection is closed after a while, not held.
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // The 15-second receive time-out separates the two outcomes: recv returns 0 when the service
    // closes the connection, and -1 when the time-out expires.
    timeval tv{15, 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char b;
    EXPECT_EQ(::recv(silent, &b, 1, 0), 0);
    ::close(silent);
    EXPECT_EQ(l.server.Count(), 0u);

    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    // Let another user reach the socket, so that only the peer check stands
    // in its way.
    ::chmod(IpcDir().c_str(), 0755);
    ::chmod(path.c_str(), 0777);
    // The child switches to another user and must end only through _exit, so it never runs gtest
    // code after fork.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            ::_exit(11);
        }
        // A well-formed preamble, so the peer-user check is the only thing that can refuse this
        // connection.
        uint16_t pre[2] = {htons(77), htons(1)};
        ::send(c, pre, sizeof(pre), MSG_NOSIGNAL);
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char b;
        // Closed by the service: end of stream (or a reset), never data or
        // a time-out.
        ssize_t n = ::recv(c, &b, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
    }
    int status = 0;
    // Waits for the child with WNOHANG polls, bounded by the WaitFor limit of 30.
    ASSERT_TRUE(WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(l.server.Count(), 0u);
    ::chmod(IpcDir().c_str(), 0700);
}

TEST(IPCStream, OutOfDescriptorsPausesAcceptingWithoutSpinning) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime itself needs descriptors for its checks.
    GTEST_SKIP() << "runs in builds without sanitizers";
#endif
    CListening l(CAWShmIPCAddr(1, 65));
    ASSERT_EQ(l.rv, AW_OK);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, (IpcDir() + "/1.65").c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);

    // The connection and its preamble wait while no descriptor is left for
    // accept.
    auto exhausted = std::make_unique<CNoFreeDescriptors>();
    ASSERT_TRUE(exhausted->IsTight());
    // connect and send still succeed, because the kernel queues the connection in the listen
    // backlog and buffers the preamble before any accept.
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    uint16_t pre[2] = {htons(66), htons(1)};
    ssize_t sent = ::send(fd, pre, sizeof(pre), MSG_NOSIGNAL);
    // CPU time over a 500 ms sleep. A listener that retried accept in a loop would use most of it,
    // so the bound is 250 ms.
    double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double after = ProcessCpuMs();
    size_t heldWhileTight = l.server.Count();
    // Results are checked only after the descriptors are given back, so any failure is reported
    // with descriptors available again.
    exhausted.reset();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(sent, static_cast<ssize_t>(sizeof(pre)));
    EXPECT_EQ(heldWhileTight, 0u);
    // A listener that stays readable must not keep the thread busy.
    EXPECT_LT(after - before, 250.0);
    // With descriptors back, the waiting connection is taken.
    ASSERT_TRUE(WaitFor([&] { return l.server.Count() == 1; }));
    // The queued preamble (66, 1) names the peer once the connection is finally accepted.
    EXPECT_EQ(std::string(l.server.At(0)->GetPeerAddr().GetPath().c_str()), IpcDir() + "/66.1");
    ::close(fd);
}

TEST(IPCStream, ClientIdsAreTheLowestFreeFromTwoAndHeldPerProcess) {
    uint16_t mine = CAWIPCManager::Instance()->GetClientId();
    ASSERT_GE(mine, 2);
    // A second call returns the same id; the id is held for the life of the process.
    EXPECT_EQ(CAWIPCManager::Instance()->GetClientId(), mine);
    std::string lock = IpcDir() + "/" + std::to_string(mine) + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock locks belong to open file descriptions, so this new open conflicts with the lock this
    // process already holds through its own descriptor.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // held by this process
    ::close(fd);

    // Another process gets the next free id; once it has ended its id is free
    // again.
    std::string out;
    ASSERT_EQ(RunPeer({"clientid"}, &out), 0);
    // The peer prints its id on stdout, and atoi reads its leading number.
    unsigned other = static_cast<unsigned>(std::atoi(out.c_str()));
    EXPECT_GE(other, 2u);
    EXPECT_NE(other, mine);
    // The first peer has exited, so its id is free again and the lowest free one is handed out
    // once more.
    ASSERT_EQ(RunPeer({"clientid"}, &out), 0);
    EXPECT_EQ(static_cast<unsigned>(std::atoi(out.c_str())), other);
    // The lock file of an id goes when its process lets the id go.
    EXPECT_NE(::access((IpcDir() + "/" + std::to_string(other) + ".lock").c_str(), F_OK), 0);
    EXPECT_EQ(::access(lock.c_str(), F_OK), 0);
}

TEST(IPCStream, TwoProcessesExchangeAHundredThousandFramesInOrder) {
    CListening l(CAWShmIPCAddr(1, 70));
    ASSERT_EQ(l.rv, AW_OK);
    // The peer connects to (1, 70) and sends 100000 frames. RunPeer returns only after the peer
    // has exited.
    ASSERT_EQ(RunPeer({"frames", "1", "70", "100000"}), 0);
    ASSERT_TRUE(WaitFor([&] { return l.server.Count() == 1; }));
    CAWAutoPtr<CStream> s = l.server.At(0);
    EXPECT_EQ(s->m_nNext.load(), 100000u);
    EXPECT_FALSE(s->m_bOutOfOrder.load());
    // The peer's exit ends the connection, which the accepted end sees as exactly one disconnect.
    EXPECT_TRUE(WaitFor([&] { return s->m_nGone.load() == 1; }));
}

TEST(IPCStream, MoreThanTheReceiveBoundEndsTheStreamWithOverflow) {
    CListening l(CAWShmIPCAddr(1, 80));
    ASSERT_EQ(l.rv, AW_OK);
    CAWAutoPtr<CStream> c(new CStream);
    ASSERT_EQ(c->Connect(l.addr.ConvertToIPCAddr()), AW_OK);
    // The connect completes on the reactor after the call returns, and the
    // acceptor may take the stream before that: a send is only accepted
    // once this end has been told it is up.
    ASSERT_TRUE(WaitFor([&] { return c->m_nUp.load() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return l.server.Count() == 1; }));
    CAWAutoPtr<CStream> s = l.server.At(0);
    // One frame that announces more than the bound.
    uint32_t head[2] = {htonl(3 * CAWIPCStreamBase::RCV_BUFFER_MAX), 0};
    std::string big(reinterpret_cast<const char*>(head), 8);
    big.append(2 * CAWIPCStreamBase::RCV_BUFFER_MAX, 'q');
    ASSERT_EQ(c->SendMessage(big.data(), big.size()), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return s->m_nOverflow.load() != 0; }));
    // The reported size is larger than the bound itself.
    EXPECT_GT(s->m_nOverflow.load(), static_cast<unsigned>(CAWIPCStreamBase::RCV_BUFFER_MAX));
    // The overflow closes the server's end, and the client sees that as a peer disconnect.
    EXPECT_FALSE(s->IsConnected());
    EXPECT_TRUE(WaitFor([&] { return c->m_nGone.load() == 1; }));
    c->Close(AW_OK);
}

}  // namespace
