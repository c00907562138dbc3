// TCP and UDP transports, acceptors and connectors on 127.0.0.1.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"
#include "netweave/AWTransport.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "loopback_helpers.h"

namespace {

CAWInetAddr Loopback(unsigned short aPort) {
    return CAWInetAddr("127.0.0.1", aPort);
}

// Echoes every byte back on the transport it came from; records indications.
class CEchoServer : public IAWAcceptorConnectorSink, public IAWTransportSink {
public:
    void OnConnectIndication(long aReason, IAWTransport* aTrpt, IAWAcceptorConnectorId*) override {
        std::lock_guard<std::mutex> g(m_Lock);
        if (aReason == AW_OK && aTrpt) {
            m_Threads.push_back(CAWThreadManager::GetThreadSelfId());
            if (m_bKeep) {
                m_Transports.push_back(aTrpt);
                aTrpt->OpenWithSink(this);
            }
        }
        ++m_nIndications;
    }
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrpt, CAWTransportParameter*) override {
        m_nBytes += aData.GetChainedLength();
        aTrpt->SendData(aData);
    }
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport* aTrpt) override {
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_nDisconnects;
        for (auto it = m_Transports.begin(); it != m_Transports.end(); ++it) {
            if (it->Get() == aTrpt) {
                m_Transports.erase(it);
                break;
            }
        }
    }
    void DropAll() {
        std::vector<CAWAutoPtr<IAWTransport>> all;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            all.swap(m_Transports);
        }
        for (auto& t : all) {
            t->Disconnect(AW_OK);
        }
    }
    size_t Held() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Transports.size();
    }

    std::mutex m_Lock;
    std::vector<CAWAutoPtr<IAWTransport>> m_Transports;
    std::vector<unsigned long> m_Threads;
    std::atomic<int> m_nIndications{0};
    std::atomic<int> m_nDisconnects{0};
    std::atomic<size_t> m_nBytes{0};
    bool m_bKeep = true;
};

int ConnectBlocking(unsigned short aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ConnectionManager, MakesTheNetworkThreadAndRefusesUnknownKinds) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    ASSERT_NE(mgr, nullptr);
    CAWThread* net = CAWThreadManager::Instance()->GetThread(AW_THREAD_NETWORK);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net, mgr->GetNetworkThread());
    EXPECT_NE(net->GetReactor(), nullptr);

    CAWAutoPtr<IAWAcceptor> acceptor;
    EXPECT_EQ(mgr->CreateAcceptor(3, acceptor), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(acceptor.Get(), nullptr);
    CAWAutoPtr<IAWConnector> connector;
    EXPECT_EQ(mgr->CreateConnector(CAWConnectionManager::CTYPE_UDP, connector),
              AW_ERROR_INVALID_ARG);
    EXPECT_EQ(mgr->CreateAcceptorWithThread(1, acceptor, nullptr), AW_ERROR_INVALID_ARG);
}

TEST(TcpTransport, EchoesOnTheNetworkThreadWithAddressesAndHandles) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CEchoServer server;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = FreePort(SOCK_STREAM);
    ASSERT_EQ(acceptor->StartListen(&server, Loopback(port)), AW_OK);
    // A second listen on the same port is refused with a code.
    CAWAutoPtr<IAWAcceptor> second;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, second), AW_OK);
    CEchoServer other;
    EXPECT_NE(second->StartListen(&other, Loopback(port)), AW_OK);

    int a = ConnectBlocking(port);
    int b = ConnectBlocking(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(WaitFor([&] { return server.Held() == 2; }));
    std::string msg = "hello over tcp";
    ASSERT_EQ(::send(a, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    char buf[64] = {};
    ASSERT_TRUE(ReadExactly(a, buf, msg.size()));
    EXPECT_EQ(std::string(buf, msg.size()), msg);

    {
        std::lock_guard<std::mutex> g(server.m_Lock);
        CAWThread* net = CAWThreadManager::Instance()->GetThread(AW_THREAD_NETWORK);
        for (unsigned long tid : server.m_Threads) {
            EXPECT_EQ(tid, net->GetThreadId());
        }
        IAWTransport* t0 = server.m_Transports[0].Get();
        IAWTransport* t1 = server.m_Transports[1].Get();
        EXPECT_GT(t0->GetHandle(), 0);
        EXPECT_GT(t1->GetHandle(), 0);
        EXPECT_NE(t0->GetHandle(), t1->GetHandle());
        CAWInetAddr local, peer;
        ASSERT_EQ(t0->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local), AW_OK);
        ASSERT_EQ(t0->GetOption(AW_OPT_TRANSPORT_PEER_ADDR, &peer), AW_OK);
        EXPECT_EQ(local.GetPort(), port);
        EXPECT_EQ(std::string(local.GetHostAddr()), "127.0.0.1");
        EXPECT_EQ(std::string(peer.GetHostAddr()), "127.0.0.1");
        EXPECT_NE(peer.GetPort(), port);
        EXPECT_EQ(t0->GetOption(999, &local), AW_ERROR_NOT_IMPLEMENTED);
    }

    // The peer going away is reported once.
    ::close(a);
    ASSERT_TRUE(WaitFor([&] { return server.m_nDisconnects.load() == 1; }));
    // Our own Disconnect is not reported back, and the peer sees the end.
    server.DropAll();
    char c;
    EXPECT_EQ(::recv(b, &c, 1, 0), 0);
    ::close(b);
    EXPECT_EQ(server.m_nDisconnects.load(), 1);
    acceptor->StopListen(AW_OK);
    EXPECT_LT(ConnectBlocking(port), 0);
}

TEST(TcpTransport, UntakenConnectionsAreClosedAndNoDescriptorIsLeft) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CEchoServer server;
    server.m_bKeep = false;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = FreePort(SOCK_STREAM);
    ASSERT_EQ(acceptor->StartListen(&server, Loopback(port)), AW_OK);
    int before = CountOpenFds();
    int fd = ConnectBlocking(port);
    ASSERT_GE(fd, 0);
    char c;
    // A transport nobody keeps is closed at once.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
    acceptor = nullptr;  // the last release stops listening
    EXPECT_TRUE(WaitFor([&] {
        int again = ConnectBlocking(port);
        if (again >= 0) {
            ::close(again);  // the accepting turn still held the acceptor
        }
        return again < 0;
    }));
    EXPECT_TRUE(WaitFor([&] { return CountOpenFds() <= before - 1; }));
}

TEST(TcpTransport, OutOfDescriptorsPausesAcceptingWithoutSpinning) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime itself needs descriptors for its checks.
    GTEST_SKIP() << "runs in builds without sanitizers";
#endif
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CEchoServer server;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = FreePort(SOCK_STREAM);
    ASSERT_EQ(acceptor->StartListen(&server, Loopback(port)), AW_OK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);

    // No descriptor is left for accept.
    auto exhausted = std::make_unique<CNoFreeDescriptors>();
    ASSERT_TRUE(exhausted->IsTight());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double after = ProcessCpuMs();
    int heldWhileTight = server.m_nIndications.load();
    exhausted.reset();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(heldWhileTight, 0);
    // A listener that stays readable must not keep the thread busy.
    EXPECT_LT(after - before, 250.0);
    // With descriptors back, the waiting connection is taken.
    ASSERT_TRUE(WaitFor([&] { return server.Held() == 1; }));
    server.DropAll();
    ::close(fd);
    acceptor->StopListen(AW_OK);
}

// Sends until the peer stops reading: everything that was taken arrives, in
// order, and what could not be taken is reported as partial.
class CFloodSink : public IAWTransportSink {
public:
    void OnReceive(CAWMessageBlock&, IAWTransport*, CAWTransportParameter*) override {}
    void OnSend(IAWTransport*, CAWTransportParameter*) override { ++m_nOnSend; }
    void OnDisconnect(long, IAWTransport*) override { ++m_nDisconnect; }
    std::atomic<int> m_nOnSend{0};
    std::atomic<int> m_nDisconnect{0};
};

class CHoldServer : public IAWAcceptorConnectorSink {
public:
    void OnConnectIndication(long aReason, IAWTransport* aTrpt, IAWAcceptorConnectorId*) override {
        if (aReason == AW_OK && aTrpt) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_pTransport = aTrpt;
            aTrpt->OpenWithSink(&m_Sink);
        }
    }
    CAWAutoPtr<IAWTransport> Get() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_pTransport;
    }
    std::mutex m_Lock;
    CAWAutoPtr<IAWTransport> m_pTransport;
    CFloodSink m_Sink;
};

// A listener on a free loopback port with one connection made to it: the
// server's end held by m_Server, the client's a blocking socket.  Closes the
// client's end and stops listening when it goes.
class CHeldLink {
public:
    ~CHeldLink() {
        CloseClient();
        if (m_pAcceptor.Get()) {
            m_pAcceptor->StopListen(AW_OK);
        }
    }
    // False when a step failed.
    bool Open() {
        CAWConnectionManager* mgr = CAWConnectionManager::Instance();
        if (mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, m_pAcceptor) != AW_OK) {
            return false;
        }
        unsigned short port = FreePort(SOCK_STREAM);
        if (m_pAcceptor->StartListen(&m_Server, Loopback(port)) != AW_OK) {
            return false;
        }
        m_nFd = ConnectBlocking(port);
        return m_nFd >= 0 && WaitFor([&] { return m_Server.Get().Get() != nullptr; });
    }
    void CloseClient() {
        if (m_nFd >= 0) {
            ::close(m_nFd);
            m_nFd = -1;
        }
    }

    CHoldServer m_Server;
    CAWAutoPtr<IAWAcceptor> m_pAcceptor;
    int m_nFd = -1;
};

// Tests of one held connection: t is the server's end, fd the client's.
class HeldTcpTransport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_link.Open());
        fd = m_link.m_nFd;
        t = server.Get();
    }

    CHeldLink m_link;
    CHoldServer& server = m_link.m_Server;
    int fd = -1;
    CAWAutoPtr<IAWTransport> t;
};

TEST_F(HeldTcpTransport, PartialSendsKeepOrderAndOnSendFollows) {

    // Counting bytes: byte i is (i % 251).
    std::vector<char> chunk(256 * 1024);
    size_t sent = 0;
    AwResult rv = AW_OK;
    for (int i = 0; i < 200 && rv == AW_OK; ++i) {
        for (size_t k = 0; k < chunk.size(); ++k) {
            chunk[k] = static_cast<char>((sent + k) % 251);
        }
        CAWMessageBlock block(chunk.size(), chunk.data(), 0, chunk.size());
        rv = t->SendData(block);
        size_t taken = chunk.size() - block.GetChainedLength();
        sent += taken;
        if (rv == AW_OK) {
            EXPECT_EQ(block.GetChainedLength(), 0u);
        }
    }
    ASSERT_EQ(rv, AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(server.m_Sink.m_nOnSend.load(), 0);

    // Read everything: every byte taken arrives in order.
    std::vector<char> buf(65536);
    size_t got = 0;
    bool ordered = true;
    while (got < sent) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        for (ssize_t k = 0; k < n; ++k) {
            if (buf[k] != static_cast<char>((got + k) % 251)) {
                ordered = false;
            }
        }
        got += static_cast<size_t>(n);
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(WaitFor([&] { return server.m_Sink.m_nOnSend.load() == 1; }));

    // A peer that vanishes mid-write: a clear code, no crash, one report.
    m_link.CloseClient();
    ASSERT_TRUE(WaitFor([&] {
        CAWMessageBlock block(chunk.size(), chunk.data(), 0, chunk.size());
        return t->SendData(block) == AW_ERROR_NOT_AVAILABLE;
    }));
    EXPECT_TRUE(WaitFor([&] { return server.m_Sink.m_nDisconnect.load() == 1; }));
    t->Disconnect(AW_OK);
}

// A sink that set a low-water mark hears OnSend once the queue for the
// socket has drained to the mark, though no send was taken only in part;
// without the mark it hears nothing.
TEST(TcpTransport, ALowWaterMarkBringsOnSendAsTheQueueDrainsPastIt) {
    for (bool withMark : {true, false}) {
        SCOPED_TRACE(withMark);
        CHeldLink link;
        ASSERT_TRUE(link.Open());
        CHoldServer& server = link.m_Server;
        const int fd = link.m_nFd;
        CAWAutoPtr<IAWTransport> t = server.Get();
        size_t mark = 256 * 1024;
        if (withMark) {
            ASSERT_EQ(t->SetOption(AW_OPT_TRANSPORT_SEND_LOW_WATER, &mark), AW_OK);
        }

        // Well above the mark and well below the queue's bound.
        std::vector<char> chunk(128 * 1024, 'm');
        size_t sent = 0;
        size_t queued = 0;
        for (int i = 0; i < 1000 && queued <= 1024 * 1024; ++i) {
            CAWMessageBlock block(chunk.size(), chunk.data(), 0, chunk.size());
            ASSERT_EQ(t->SendData(block), AW_OK);
            sent += chunk.size();
            ASSERT_EQ(t->GetOption(AW_OPT_TRANSPORT_SEND_QUEUED, &queued), AW_OK);
        }
        ASSERT_GT(queued, 1024u * 1024u);
        EXPECT_EQ(server.m_Sink.m_nOnSend.load(), 0);

        std::vector<char> buf(65536);
        size_t got = 0;
        while (got < sent) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        if (withMark) {
            EXPECT_TRUE(WaitFor([&] { return server.m_Sink.m_nOnSend.load() == 1; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(server.m_Sink.m_nOnSend.load(), withMark ? 1 : 0);
        t->Disconnect(AW_OK);
    }
}

// Byte i of a sent stream is PatternByte(i), so that a byte lost, repeated,
// moved or changed after it was taken shows where it lies.
char PatternByte(size_t aOffset) {
    return static_cast<char>((aOffset * 7 + aOffset / 251) % 256);
}

void FillPattern(char* aOut, size_t aLength, size_t aOffset) {
    for (size_t k = 0; k < aLength; ++k) {
        aOut[k] = PatternByte(aOffset + k);
    }
}

// The kinds of block a caller hands SendData: its own data block, its own
// memory (overwritten as soon as SendData returns), a chain of the two, and a
// data block whose front was read already.
enum class BlockKind { OWNED, CALLER_MEMORY, CHAIN, READ_FROM };

// Sends aLength bytes of the pattern from aOffset as a block of aKind; the
// bytes SendData took are added to aOffset.
AwResult SendPatternBlock(IAWTransport* aTrpt, BlockKind aKind, size_t aLength, size_t& aOffset) {
    AwResult rv = AW_OK;
    size_t left = 0;
    if (aKind == BlockKind::OWNED || aKind == BlockKind::READ_FROM) {
        size_t skip = aKind == BlockKind::READ_FROM ? 100 : 0;
        CAWMessageBlock block(skip + aLength);
        std::fill_n(block.GetTopLevelWritePtr(), skip, 'x');
        FillPattern(block.GetTopLevelWritePtr() + skip, aLength, aOffset);
        block.AdvanceTopLevelWritePtr(skip + aLength);
        block.AdvanceTopLevelReadPtr(skip);
        rv = aTrpt->SendData(block);
        left = block.GetChainedLength();
    } else if (aKind == BlockKind::CALLER_MEMORY) {
        std::vector<char> mine(aLength);
        FillPattern(mine.data(), aLength, aOffset);
        CAWMessageBlock block(aLength, mine.data(), 0, aLength);
        rv = aTrpt->SendData(block);
        std::fill(mine.begin(), mine.end(), '\xEE');
        left = block.GetChainedLength();
    } else {
        // Data block, caller memory, data block.
        size_t a = aLength / 3;
        size_t b = aLength / 3;
        size_t c = aLength - a - b;
        CAWMessageBlock first(a > 0 ? a : 1);
        FillPattern(first.GetTopLevelWritePtr(), a, aOffset);
        first.AdvanceTopLevelWritePtr(a);
        std::vector<char> mine(b + 1);
        FillPattern(mine.data(), b, aOffset + a);
        CAWMessageBlock second(b, mine.data(), 0, b);
        CAWMessageBlock third(c);
        FillPattern(third.GetTopLevelWritePtr(), c, aOffset + a + b);
        third.AdvanceTopLevelWritePtr(c);
        first.Append(&second);
        second.Append(&third);
        rv = aTrpt->SendData(first);
        std::fill(mine.begin(), mine.end(), '\xEE');
        left = first.GetChainedLength();
    }
    if (rv == AW_OK || rv == AW_ERROR_PARTIAL_DATA) {
        aOffset += aLength - left;
    }
    return rv;
}

// Sends blocks of every kind and of lengths on both sides of what the queue
// shares rather than copies, one after another.
class CMixedSender {
public:
    explicit CMixedSender(IAWTransport* aTrpt) : m_pTrpt(aTrpt) {}
    AwResult SendNext() {
        static const BlockKind kKinds[] = {BlockKind::OWNED, BlockKind::CALLER_MEMORY,
                                           BlockKind::CHAIN, BlockKind::READ_FROM};
        static const size_t kLengths[] = {1, 100, 8191, 8192, 65536, 300000, 24577};
        BlockKind kind = kKinds[m_nTurn % 4];
        size_t length = kLengths[(m_nTurn / 4 + m_nTurn) % 7];
        ++m_nTurn;
        return SendPatternBlock(m_pTrpt, kind, length, m_nSent);
    }
    size_t Sent() const { return m_nSent; }

private:
    IAWTransport* m_pTrpt;
    size_t m_nSent = 0;
    size_t m_nTurn = 0;
};

// Reads aFd on a thread of its own, checking every byte against the pattern.
class CPatternReader {
public:
    explicit CPatternReader(int aFd) : m_nFd(aFd) {}
    ~CPatternReader() { Stop(); }
    void Start() {
        m_Thread = std::thread([this] {
            std::vector<char> buf(65536);
            for (;;) {
                ssize_t n = ::recv(m_nFd, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    m_bEnded = true;
                    return;
                }
                size_t at = m_nGot.load();
                for (ssize_t k = 0; k < n; ++k) {
                    if (buf[k] != PatternByte(at + k) && m_nFirstBad.load() == SIZE_MAX) {
                        m_nFirstBad = at + k;
                    }
                }
                m_nGot = at + static_cast<size_t>(n);
            }
        });
    }
    void Stop() {
        if (m_Thread.joinable()) {
            ::shutdown(m_nFd, SHUT_RDWR);
            m_Thread.join();
        }
    }
    std::atomic<size_t> m_nGot{0};
    std::atomic<size_t> m_nFirstBad{SIZE_MAX};
    std::atomic<bool> m_bEnded{false};

private:
    int m_nFd;
    std::thread m_Thread;
};

// A peer that stops reading, then reads: every byte taken arrives once and
// in order whatever kind of block carried it and whatever its owner did with
// it after SendData returned; the queue stops at its bound with a partial
// send, OnSend follows once it has drained, and sends go on from another
// thread while the reactor writes.
TEST_F(HeldTcpTransport, QueuedBlocksOfEveryKindArriveInOrderPastTheBound) {
    const size_t bound = 4 * 1024 * 1024;

    // The peer does not read: the socket fills, then the queue up to its bound.
    CMixedSender sender(t.Get());
    AwResult rv = AW_OK;
    for (int i = 0; i < 10000 && rv == AW_OK; ++i) {
        rv = sender.SendNext();
    }
    ASSERT_EQ(rv, AW_ERROR_PARTIAL_DATA);
    size_t queued = 0;
    ASSERT_EQ(t->GetOption(AW_OPT_TRANSPORT_SEND_QUEUED, &queued), AW_OK);
    EXPECT_LE(queued, bound);
    EXPECT_GT(queued, bound - 512 * 1024);
    // A full queue takes nothing more.
    size_t before = sender.Sent();
    std::vector<char> more(100000, 'z');
    CAWMessageBlock refused(more.size(), more.data(), 0, more.size());
    t->GetOption(AW_OPT_TRANSPORT_SEND_QUEUED, &queued);
    if (queued == bound) {
        EXPECT_EQ(t->SendData(refused), AW_ERROR_PARTIAL_DATA);
        EXPECT_EQ(refused.GetChainedLength(), more.size());
    }
    EXPECT_EQ(server.m_Sink.m_nOnSend.load(), 0);

    // The peer reads: everything taken arrives, then OnSend.
    CPatternReader reader(fd);
    reader.Start();
    ASSERT_TRUE(WaitFor([&] { return reader.m_nGot.load() >= before; }));
    EXPECT_TRUE(WaitFor([&] { return server.m_Sink.m_nOnSend.load() == 1; }));
    EXPECT_EQ(reader.m_nGot.load(), before);
    EXPECT_EQ(reader.m_nFirstBad.load(), SIZE_MAX);

    // Sends from this thread while the reactor writes, waiting for OnSend
    // whenever a send is taken only in part.
    int onSend = server.m_Sink.m_nOnSend.load();
    while (sender.Sent() < before + 48 * 1024 * 1024) {
        rv = sender.SendNext();
        ASSERT_TRUE(rv == AW_OK || rv == AW_ERROR_PARTIAL_DATA) << rv;
        if (rv == AW_ERROR_PARTIAL_DATA) {
            ASSERT_TRUE(WaitFor([&] { return server.m_Sink.m_nOnSend.load() > onSend; }));
            onSend = server.m_Sink.m_nOnSend.load();
        }
    }
    ASSERT_TRUE(WaitFor([&] { return reader.m_nGot.load() >= sender.Sent(); }));
    EXPECT_EQ(reader.m_nGot.load(), sender.Sent());
    EXPECT_EQ(reader.m_nFirstBad.load(), SIZE_MAX);
    t->Disconnect(AW_OK);
    EXPECT_TRUE(WaitFor([&] { return reader.m_bEnded.load(); }));
    reader.Stop();
}

// Closing with a full queue: what had been taken goes out as far as the
// socket takes it, in order, then the connection ends; the queue's blocks and
// the callers' data blocks it held are let go of.
TEST_F(HeldTcpTransport, DisconnectWithAFullQueueSendsAnInOrderPrefixAndEnds) {

    CMixedSender sender(t.Get());
    AwResult rv = AW_OK;
    for (int i = 0; i < 10000 && rv == AW_OK; ++i) {
        rv = sender.SendNext();
    }
    ASSERT_EQ(rv, AW_ERROR_PARTIAL_DATA);
    t->Disconnect(AW_OK);
    CAWMessageBlock late(4, "late", 0, 4);
    EXPECT_TRUE(WaitFor([&] { return t->SendData(late) == AW_ERROR_NOT_AVAILABLE; }));

    CPatternReader reader(fd);
    reader.Start();
    ASSERT_TRUE(WaitFor([&] { return reader.m_bEnded.load(); }));
    EXPECT_GT(reader.m_nGot.load(), 0u);
    EXPECT_LE(reader.m_nGot.load(), sender.Sent());
    EXPECT_EQ(reader.m_nFirstBad.load(), SIZE_MAX);
    reader.Stop();
}

// Records every delivery: its bytes and when it came.
class CRecordSink : public IAWTransportSink {
public:
    struct CDelivery {
        size_t m_nBytes;
        std::chrono::steady_clock::time_point m_At;
    };
    void OnReceive(CAWMessageBlock& aData, IAWTransport*, CAWTransportParameter*) override {
        CAWString bytes = aData.FlattenChained();
        std::lock_guard<std::mutex> g(m_Lock);
        m_Bytes.append(bytes.c_str(), bytes.size());
        m_Deliveries.push_back({bytes.size(), std::chrono::steady_clock::now()});
    }
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override { ++m_nDisconnect; }
    size_t Size() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Bytes.size();
    }
    CDelivery Last() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Deliveries.empty() ? CDelivery{0, {}} : m_Deliveries.back();
    }
    std::mutex m_Lock;
    std::string m_Bytes;
    std::vector<CDelivery> m_Deliveries;
    std::atomic<int> m_nDisconnect{0};
};

// A transport whose reading rests after large reads, with a recording sink;
// the sink outlives every callback (the test ends on the network thread).
class RestingTcpTransport : public HeldTcpTransport {
protected:
    void SetUp() override {
        HeldTcpTransport::SetUp();
        ASSERT_EQ(t->OpenWithSink(&m_Sink), AW_OK);
        uint32_t rest = kRestUs;
        ASSERT_EQ(t->SetOption(AW_OPT_TRANSPORT_RCV_REST, &rest), AW_OK);
    }
    void TearDown() override {
        if (t.Get()) {
            t->Disconnect(AW_OK);
        }
        // Whatever callback was under way has returned once the network
        // thread runs this.
        AWRunOnReactor(CAWConnectionManager::Instance()->GetNetworkThread()->GetReactor(), [] {});
    }
    static std::string Pattern(size_t aFrom, size_t aLength) {
        std::string bytes(aLength, '\0');
        for (size_t i = 0; i < aLength; ++i) {
            bytes[i] = static_cast<char>((aFrom + i) % 251);
        }
        return bytes;
    }
    bool SendAll(const std::string& aBytes) { return WriteAll(fd, aBytes); }

    static constexpr uint32_t kRestUs = 10000;
    CRecordSink m_Sink;
};

TEST_F(RestingTcpTransport, ReadingRestsAfterALargeReadAndLosesNothing) {
    uint32_t tooLong = AW_TRANSPORT_REST_MAX_US + 1;
    EXPECT_EQ(t->SetOption(AW_OPT_TRANSPORT_RCV_REST, &tooLong), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(t->SetOption(AW_OPT_TRANSPORT_RCV_REST, nullptr), AW_ERROR_INVALID_ARG);

    // A large write that the reactor reads whole empties the socket: what
    // follows waits for the rest to end, and then arrives.
    std::string large = Pattern(0, 48 * 1024);
    ASSERT_TRUE(SendAll(large));
    ASSERT_TRUE(WaitFor([&] { return m_Sink.Size() == large.size(); }));
    CRecordSink::CDelivery before = m_Sink.Last();
    ASSERT_TRUE(SendAll("tail"));
    ASSERT_TRUE(WaitFor([&] { return m_Sink.Size() == large.size() + 4; }));
    if (before.m_nBytes >= AW_TRANSPORT_REST_MIN_READ) {
        EXPECT_GE(m_Sink.Last().m_At - before.m_At, std::chrono::microseconds(kRestUs - 1000));
    }

    // A stream of writes of every size, some apart: every byte, in order.
    size_t sent = large.size() + 4;
    std::string expected = large + "tail";
    for (int i = 0; i < 300; ++i) {
        std::string chunk = Pattern(sent, 1 + (static_cast<size_t>(i) * 7919) % (96 * 1024));
        ASSERT_TRUE(SendAll(chunk));
        expected += chunk;
        sent += chunk.size();
        if (i % 50 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return m_Sink.Size() == expected.size(); }));
    std::lock_guard<std::mutex> g(m_Sink.m_Lock);
    EXPECT_TRUE(m_Sink.m_Bytes == expected);
}

TEST_F(RestingTcpTransport, ARestNeitherResumesAPausedReaderNorHidesThePeersClose) {
    // Paused during a rest: the rest's end does not start reading again.
    std::string large = Pattern(0, 48 * 1024);
    ASSERT_TRUE(SendAll(large));
    ASSERT_TRUE(WaitFor([&] { return m_Sink.Size() == large.size(); }));
    int pause = 1;
    ASSERT_EQ(t->SetOption(AW_OPT_TRANSPORT_RCV_PAUSE, &pause), AW_OK);
    ASSERT_TRUE(SendAll("more"));
    std::this_thread::sleep_for(std::chrono::microseconds(5 * kRestUs));
    EXPECT_EQ(m_Sink.Size(), large.size());
    pause = 0;
    ASSERT_EQ(t->SetOption(AW_OPT_TRANSPORT_RCV_PAUSE, &pause), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return m_Sink.Size() == large.size() + 4; }));

    // The peer's close during a rest is seen once the rest is over.
    ASSERT_TRUE(SendAll(large));
    ASSERT_TRUE(WaitFor([&] { return m_Sink.Size() == 2 * large.size() + 4; }));
    m_link.CloseClient();
    EXPECT_TRUE(WaitFor([&] { return m_Sink.m_nDisconnect.load() == 1; }));
}

TEST_F(RestingTcpTransport, ClosingDuringARestCancelsIt) {
    // Closed by its owner during a rest and let go of: the rest's timer is
    // gone with it (ASan would see a timer fire on a freed transport).
    std::string large = Pattern(0, 48 * 1024);
    ASSERT_TRUE(SendAll(large));
    ASSERT_TRUE(WaitFor([&] { return m_Sink.Size() == large.size(); }));
    t->Disconnect(AW_OK);
    t = nullptr;
    {
        std::lock_guard<std::mutex> g(server.m_Lock);
        server.m_pTransport = nullptr;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(3 * kRestUs));
    // The peer sees the end.
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    EXPECT_EQ(m_Sink.m_nDisconnect.load(), 0);
}

// Pauses reading on its first delivery and records every byte it gets.
class CPauseSink : public IAWTransportSink {
public:
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrpt, CAWTransportParameter*) override {
        if (++m_nDeliveries == 1) {
            int pause = 1;
            m_nPauseResult = aTrpt->SetOption(AW_OPT_TRANSPORT_RCV_PAUSE, &pause);
        }
        CAWString bytes = aData.FlattenChained();
        std::lock_guard<std::mutex> g(m_Lock);
        m_Bytes.append(bytes.c_str(), bytes.size());
    }
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override { ++m_nDisconnect; }
    size_t Size() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Bytes.size();
    }
    std::mutex m_Lock;
    std::string m_Bytes;
    std::atomic<int> m_nDeliveries{0};
    std::atomic<int> m_nPauseResult{-1};
    std::atomic<int> m_nDisconnect{0};
};

TEST(TcpTransport, PausedReadingKeepsBytesInTheSocketUntilResumed) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CPauseSink sink;
    std::mutex lock;
    CAWAutoPtr<IAWTransport> held;
    struct CTake : IAWAcceptorConnectorSink {
        std::mutex* m_pLock;
        CAWAutoPtr<IAWTransport>* m_pHeld;
        CPauseSink* m_pSink;
        void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                 IAWAcceptorConnectorId*) override {
            if (aReason == AW_OK && aTrpt) {
                std::lock_guard<std::mutex> g(*m_pLock);
                *m_pHeld = aTrpt;
                aTrpt->OpenWithSink(m_pSink);
            }
        }
    } take;
    take.m_pLock = &lock;
    take.m_pHeld = &held;
    take.m_pSink = &sink;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = FreePort(SOCK_STREAM);
    ASSERT_EQ(acceptor->StartListen(&take, Loopback(port)), AW_OK);
    int fd = ConnectBlocking(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return held.Get() != nullptr;
    }));
    CAWAutoPtr<IAWTransport> t;
    {
        std::lock_guard<std::mutex> g(lock);
        t = held;
    }

    std::string first(100, 'a');
    ASSERT_EQ(::send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(WaitFor([&] { return sink.Size() == first.size(); }));
    EXPECT_EQ(sink.m_nPauseResult.load(), AW_OK);
    // While paused nothing more is read, however much the peer sends.
    std::string rest;
    for (size_t i = 0; i < 300000; ++i) {
        rest.push_back(static_cast<char>('0' + i % 10));
    }
    size_t put = 0;
    while (put < rest.size()) {
        ssize_t n = ::send(fd, rest.data() + put, rest.size() - put, MSG_DONTWAIT);
        if (n <= 0) {
            break;  // the socket buffers are full: the reader really stopped
        }
        put += static_cast<size_t>(n);
    }
    ASSERT_GT(put, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.Size(), first.size());
    EXPECT_EQ(sink.m_nDeliveries.load(), 1);
    // Sending still works while reading is paused.
    std::string ping = "ping";
    CAWMessageBlock block(ping.size(), ping.data(), 0, ping.size());
    ASSERT_EQ(t->SendData(block), AW_OK);
    char buf[4];
    ASSERT_TRUE(ReadExactly(fd, buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf, 4), ping);

    // Resumed from another thread, every byte arrives, in order.
    int resume = 0;
    ASSERT_EQ(t->SetOption(AW_OPT_TRANSPORT_RCV_PAUSE, &resume), AW_OK);
    while (put < rest.size()) {
        ssize_t n = ::send(fd, rest.data() + put, rest.size() - put, 0);
        ASSERT_GT(n, 0);
        put += static_cast<size_t>(n);
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Size() == first.size() + rest.size(); }));
    {
        std::lock_guard<std::mutex> g(sink.m_Lock);
        EXPECT_TRUE(sink.m_Bytes == first + rest);
    }
    EXPECT_EQ(t->SetOption(AW_OPT_TRANSPORT_RCV_PAUSE, nullptr), AW_ERROR_INVALID_ARG);
    EXPECT_EQ(t->SetOption(999, &resume), AW_ERROR_NOT_IMPLEMENTED);
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return sink.m_nDisconnect.load() == 1; }));
    t->Disconnect(AW_OK);
    acceptor->StopListen(AW_OK);
    std::lock_guard<std::mutex> g(lock);
    held = nullptr;
}

class CConnectSink : public IAWAcceptorConnectorSink {
public:
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aId) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_nReason = aReason;
        m_pTransport = aTrpt;
        m_bIsConnector = aId && aId->IsConnector();
        ++m_nCalls;
    }
    std::mutex m_Lock;
    long m_nReason = -1;
    CAWAutoPtr<IAWTransport> m_pTransport;
    bool m_bIsConnector = false;
    std::atomic<int> m_nCalls{0};
};

TEST(TcpConnector, ConnectsFromALocalAddressAndReportsRefusalAndCancel) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CEchoServer server;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = FreePort(SOCK_STREAM);
    ASSERT_EQ(acceptor->StartListen(&server, Loopback(port)), AW_OK);

    // Success, bound to a chosen local address.
    CAWAutoPtr<IAWConnector> connector;
    ASSERT_EQ(mgr->CreateConnector(CAWConnectionManager::CTYPE_TCP, connector), AW_OK);
    CConnectSink sink;
    unsigned short localPort = FreePort(SOCK_STREAM);
    CAWInetAddr local = CAWInetAddr("127.0.0.1", localPort);
    ASSERT_EQ(connector->AsyncConnect(&sink, Loopback(port), nullptr, &local), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return sink.m_nCalls.load() == 1; }));
    {
        std::lock_guard<std::mutex> g(sink.m_Lock);
        EXPECT_EQ(sink.m_nReason, AW_OK);
        ASSERT_NE(sink.m_pTransport.Get(), nullptr);
        EXPECT_TRUE(sink.m_bIsConnector);
        CAWInetAddr mine;
        sink.m_pTransport->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &mine);
        EXPECT_EQ(mine.GetPort(), localPort);
        sink.m_pTransport->Disconnect(AW_OK);
        sink.m_pTransport = nullptr;
    }

    // A closed port: the failure is reported, with no transport.
    unsigned short closed = FreePort(SOCK_STREAM);
    CConnectSink refused;
    ASSERT_EQ(connector->AsyncConnect(&refused, Loopback(closed)), AW_OK);
    ASSERT_TRUE(WaitFor([&] { return refused.m_nCalls.load() == 1; }));
    EXPECT_NE(refused.m_nReason, AW_OK);
    EXPECT_EQ(refused.m_pTransport.Get(), nullptr);

    // A cancelled connect reports nothing (start and cancel in one turn of
    // the network thread, so that the connect cannot finish in between).
    CConnectSink cancelled;
    AwResult started = AW_ERROR_FAILURE;
    IAWConnector* raw = connector.Get();
    AWRunOnReactor(mgr->GetNetworkThread()->GetReactor(), [&]() {
        started = raw->AsyncConnect(&cancelled, Loopback(port));
        raw->CancelConnect(AW_OK);
    });
    EXPECT_EQ(started, AW_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cancelled.m_nCalls.load(), 0);
    server.DropAll();

    // Bad input is refused at once, and nothing is reported later.
    EXPECT_EQ(connector->AsyncConnect(nullptr, Loopback(port)), AW_ERROR_INVALID_ARG);
    CConnectSink unbound;
    CAWInetAddr taken = Loopback(port);  // the listener has it
    EXPECT_EQ(connector->AsyncConnect(&unbound, Loopback(port), nullptr, &taken), AW_ERROR_FAILURE);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(unbound.m_nCalls.load(), 0);
}

class CUdpEcho : public IAWAcceptorConnectorSink, public IAWTransportSink {
public:
    void OnConnectIndication(long aReason, IAWTransport* aTrpt, IAWAcceptorConnectorId*) override {
        m_nThread = CAWThreadManager::GetThreadSelfId();
        ++m_nIndications;
        if (aReason == AW_OK && aTrpt && m_bKeep) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Transports.push_back(aTrpt);
            aTrpt->OpenWithSink(this);
        }
    }
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrpt, CAWTransportParameter*) override {
        ++m_nDatagrams;
        aTrpt->SendData(aData);
        if (m_bOneShot) {
            aTrpt->Disconnect(AW_OK);
            std::lock_guard<std::mutex> g(m_Lock);
            m_Transports.clear();
        }
    }
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override {}
    std::mutex m_Lock;
    std::vector<CAWAutoPtr<IAWTransport>> m_Transports;
    std::atomic<int> m_nIndications{0};
    std::atomic<int> m_nDatagrams{0};
    std::atomic<unsigned long> m_nThread{0};
    bool m_bKeep = true;
    bool m_bOneShot = false;
};

int UdpClient() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

ssize_t UdpSend(int aFd, unsigned short aPort, const std::string& aText) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(aFd, aText.data(), aText.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

TEST(UdpTransport, OneTransportPerSenderEchoesToThatSender) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CUdpEcho server;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_UDP, acceptor), AW_OK);
    unsigned short port = FreePort(SOCK_DGRAM);
    ASSERT_EQ(acceptor->StartListen(&server, Loopback(port)), AW_OK);

    int a = UdpClient();
    int b = UdpClient();
    char buf[128];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(UdpSend(a, port, "from a " + std::to_string(i)), 8);
        ssize_t n = ::recv(a, buf, sizeof(buf), 0);
        ASSERT_EQ(n, 8);
        EXPECT_EQ(std::string(buf, 8), "from a " + std::to_string(i));
    }
    ASSERT_EQ(UdpSend(b, port, "b"), 1);
    ASSERT_EQ(::recv(b, buf, sizeof(buf), 0), 1);
    EXPECT_EQ(server.m_nIndications.load(), 2);
    EXPECT_EQ(server.m_nDatagrams.load(), 4);
    {
        std::lock_guard<std::mutex> g(server.m_Lock);
        ASSERT_EQ(server.m_Transports.size(), 2u);
        CAWInetAddr peer;
        server.m_Transports[0]->GetOption(AW_OPT_TRANSPORT_PEER_ADDR, &peer);
        EXPECT_EQ(std::string(peer.GetHostAddr()), "127.0.0.1");
        CAWInetAddr local;
        server.m_Transports[0]->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local);
        EXPECT_EQ(local.GetPort(), port);
    }
    acceptor->StopListen(AW_OK);
    {
        // Transports of a stopped acceptor refuse to send.
        std::lock_guard<std::mutex> g(server.m_Lock);
        CAWMessageBlock block(1, "x", 0, 1);
        EXPECT_NE(server.m_Transports[0]->SendData(block), AW_OK);
        server.m_Transports.clear();
    }
    ::close(a);
    ::close(b);
}

// Two listeners on one UDP address would split its datagrams between them
// (two nodes on one host sharing the shutdown port): the second must fail.
TEST(UdpTransport, ASecondListenerOnAnAddressInUseFails) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CUdpEcho first, second;
    CAWAutoPtr<IAWAcceptor> a, b;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_UDP, a), AW_OK);
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_UDP, b), AW_OK);
    unsigned short port = FreePort(SOCK_DGRAM);
    ASSERT_EQ(a->StartListen(&first, Loopback(port)), AW_OK);
    EXPECT_NE(b->StartListen(&second, Loopback(port)), AW_OK);

    int c = UdpClient();
    char buf[16];
    ASSERT_EQ(UdpSend(c, port, "x"), 1);
    ASSERT_EQ(::recv(c, buf, sizeof(buf), 0), 1);
    EXPECT_EQ(first.m_nDatagrams.load(), 1);
    EXPECT_EQ(second.m_nDatagrams.load(), 0);
    a->StopListen(AW_OK);
    {
        std::lock_guard<std::mutex> g(first.m_Lock);
        first.m_Transports.clear();
    }
    // Once the first is gone the address is free again.
    EXPECT_EQ(b->StartListen(&second, Loopback(port)), AW_OK);
    b->StopListen(AW_OK);
    {
        std::lock_guard<std::mutex> g(second.m_Lock);
        second.m_Transports.clear();
    }
    ::close(c);
}

TEST(UdpTransport, ADisconnectedOrUntakenSenderGetsAFreshTransport) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    for (bool keep : {true, false}) {
        CUdpEcho server;
        server.m_bKeep = keep;
        server.m_bOneShot = true;
        CAWAutoPtr<IAWAcceptor> acceptor;
        ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_UDP, acceptor), AW_OK);
        unsigned short port = FreePort(SOCK_DGRAM);
        ASSERT_EQ(acceptor->StartListen(&server, Loopback(port)), AW_OK);
        int a = UdpClient();
        char buf[16];
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(UdpSend(a, port, "q"), 1);
            if (keep) {
                ASSERT_EQ(::recv(a, buf, sizeof(buf), 0), 1);
            }
            ASSERT_TRUE(WaitFor([&] { return server.m_nIndications.load() == i + 1; }));
        }
        EXPECT_EQ(server.m_nDatagrams.load(), keep ? 3 : 0);
        ::close(a);
    }
}

TEST(AcceptorThread, EventsRunOnTheNamedThread) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CAWThreadManager* tm = CAWThreadManager::Instance();
    IAWReactor* reactor = CAWThreadManager::CreateNetworkReactor();
    CAWThread* thread = nullptr;
    ASSERT_EQ(tm->CreateNetworkThread(tm->GetAndIncreamUserType(), reactor, thread), AW_OK);
    CEchoServer server;
    {
        CAWAutoPtr<IAWAcceptor> acceptor;
        ASSERT_EQ(mgr->CreateAcceptorWithThread(CAWConnectionManager::CTYPE_TCP, acceptor, thread),
                  AW_OK);
        unsigned short port = FreePort(SOCK_STREAM);
        ASSERT_EQ(acceptor->StartListen(&server, Loopback(port)), AW_OK);
        int fd = ConnectBlocking(port);
        ASSERT_TRUE(WaitFor([&] { return server.Held() == 1; }));
        {
            std::lock_guard<std::mutex> g(server.m_Lock);
            EXPECT_EQ(server.m_Threads[0], thread->GetThreadId());
        }
        server.DropAll();
        ::close(fd);
        acceptor->StopListen(AW_OK);
    }
    {
        // The shutdown listener's form: a UDP acceptor on a thread of its own.
        CUdpEcho udp;
        CAWAutoPtr<IAWAcceptor> acceptor;
        ASSERT_EQ(mgr->CreateAcceptorWithThread(CAWConnectionManager::CTYPE_UDP, acceptor, thread),
                  AW_OK);
        unsigned short port = FreePort(SOCK_DGRAM);
        ASSERT_EQ(acceptor->StartListen(&udp, Loopback(port)), AW_OK);
        int fd = UdpClient();
        ASSERT_EQ(UdpSend(fd, port, "stop"), 4);
        char buf[8];
        ASSERT_EQ(::recv(fd, buf, sizeof(buf), 0), 4);
        EXPECT_EQ(udp.m_nThread.load(), thread->GetThreadId());
        ::close(fd);
        acceptor->StopListen(AW_OK);
        std::lock_guard<std::mutex> g(udp.m_Lock);
        udp.m_Transports.clear();
    }
    CAWTimeValue tv(2, 0);
    thread->Stop(&tv);
    thread->Join();
    thread->Destory(0);
}

}  // namespace
