// The library server and its channels over real local IPC sockets in a
// temporary root: framing of messages up to the frame bound, bytes that
// arrive in chunks, impossible lengths, the client table and the server's
// end while clients are connected.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "libvorn/VornLibServer.h"
#include "libvorn_test_support.h"

namespace {

using namespace libvorntest;

// Every test runs under one node root, set before ipcweave is first used
// and removed when the program ends.
TempRoot& Root() {
    // Function-local statics: the root is created on the first call, and s_set exists only to run
    // setenv once. Both are destroyed at program exit, which removes the folder.
    static TempRoot s_root;
    static const bool s_set = setenv("VORN_ROOT", s_root.Path().c_str(), 1) == 0;
    (void)s_set;
    return s_root;
}

// A minimal process that provides the shared-memory IPC id and, unless built with aGivesAcceptor
// false, a stream acceptor for Listen.
class CTestProcess : public IVornProcess {
public:
    explicit CTestProcess(uint16_t aId, bool aGivesAcceptor = true)
        : m_id(aId), m_gives(aGivesAcceptor) {}
    ~CTestProcess() override = default;
    uint16_t GetShmIPCId() override { return m_id; }
    long CreateIPCAcceptor(CAWAutoPtr<IAWIPCAcceptor>& aAcceptor) override {
        // A refusing process makes Listen fail, as ClientTableAndListen checks.
        if (!m_gives) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        return CAWIPCManager::Instance()->CreateAcceptor(CAWIPCManager::IPC_TYPE_STREAM, aAcceptor);
    }
    long Run() override { return AW_OK; }
    const CVornProcessSettings& GetSettings() override { return m_settings; }
    const std::string& GetRecordJson() override { return m_text; }
    // The name and the record both return the same empty string.
    const std::string& GetProcessName() override { return m_text; }

private:
    uint16_t m_id;
    bool m_gives;
    CVornProcessSettings m_settings;
    std::string m_text;
};

struct Message {
    uint16_t type;
    uint32_t value;
    std::string payload;
};

// What a side received, with bounded waits.
class Inbox {
public:
    void Add(Message aMessage) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_messages.push_back(std::move(aMessage));
        m_cond.notify_all();
    }
    // Counters change only through Flag, under the mutex, so the WaitFlag predicate reads them
    // consistently.
    void Flag(int& aCounter) {
        std::lock_guard<std::mutex> g(m_mutex);
        ++aCounter;
        m_cond.notify_all();
    }
    // Returns false when the time-out passes before aCount messages have arrived.
    bool WaitCount(size_t aCount, int aMs = 10000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cond.wait_for(l, std::chrono::milliseconds(aMs),
                               [&] { return m_messages.size() >= aCount; });
    }
    bool WaitFlag(const int& aCounter, int aAtLeast, int aMs = 10000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cond.wait_for(l, std::chrono::milliseconds(aMs),
                               [&] { return aCounter >= aAtLeast; });
    }
    // Hands over the messages collected so far and leaves the inbox empty, so later waits count
    // only new arrivals.
    std::vector<Message> Take() {
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<Message> out;
        out.swap(m_messages);
        return out;
    }

    int connected = 0;
    int disconnected = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Message> m_messages;
};

class CServer;

// The server's end: records and echoes every message.
class CServerChannel : public CVornLibServerChannel {
public:
    CServerChannel(IAWIPCTransport* aTransport, CServer* aServer, uint32_t aId, Inbox* aInbox)
        : CVornLibServerChannel(aTransport), m_pServer(aServer), m_id(aId), m_pInbox(aInbox) {}
    // Records the message, then sends back the same type, value and payload.
    void OnVornMessage(uint16_t aType, uint32_t aValue, const char* aPayload,
                       size_t aLength) override {
        m_pInbox->Add({aType, aValue, std::string(aPayload, aLength)});
        SendVornMessage(aType, aValue, aPayload, aLength);
    }
    void OnPeerDisconnect(long aReason) override;

private:
    CServer* m_pServer;
    uint32_t m_id;
    Inbox* m_pInbox;
};

class CServer : public CVornLibServerT<CServerChannel> {
public:
    void OnIPCConnectIndication(long, IAWIPCTransport* aTrpt, IAWIPCAcceptorConnectorId*) override {
        // With fixedId set, every connection asks for the same id, which is how the refusal of a
        // duplicate is tested. The counter is advanced before the null check.
        const uint32_t id = fixedId ? fixedId : ++m_counter;
        if (!aTrpt) {
            return;
        }
        CAWAutoPtr<CServerChannel> c(new CServerChannel(aTrpt, this, id, &inbox));
        // When the id is already taken, the tests expect the new connection to be closed while the
        // table keeps its earlier channel.
        AddClient(id, c.Get());
    }
    Inbox inbox;
    uint32_t fixedId = 0;  // every client under this id when not 0

private:
    std::atomic<uint32_t> m_counter{0};
};

// self keeps a reference to this channel for the rest of the callback while RemoveClient takes it
// out of the table.
void CServerChannel::OnPeerDisconnect(long aReason) {
    CAWAutoPtr<CServerChannel> self(this);
    m_pServer->RemoveClient(m_id);
    m_pInbox->Flag(m_pInbox->disconnected);
    CVornLibServerChannel::OnPeerDisconnect(aReason);
}

// A client's end that connects with Connect.
class CClientChannel : public CVornLibServerChannel {
public:
    void OnVornMessage(uint16_t aType, uint32_t aValue, const char* aPayload,
                       size_t aLength) override {
        inbox.Add({aType, aValue, std::string(aPayload, aLength)});
    }
    void OnConnected(long) override { inbox.Flag(inbox.connected); }
    void OnPeerDisconnect(long) override { inbox.Flag(inbox.disconnected); }
    Inbox inbox;
};

// The socket path that Listen creates for address id.port under the test root.
std::string SocketOf(uint16_t aId, uint16_t aPort) {
    return Root() / ("system/ipc/" + std::to_string(aId) + "." + std::to_string(aPort));
}

// Byte i is (i * 31 + seed) mod 256. With seed 1 the bytes are 1, 32, 63, …, so payloads of
// different messages differ.
std::string Pattern(size_t aLength, unsigned aSeed) {
    std::string s(aLength, '\0');
    for (size_t i = 0; i < aLength; ++i) {
        s[i] = static_cast<char>((i * 31 + aSeed) & 0xFF);
    }
    return s;
}

TEST(LibvornLibServer, MessagesUpToTheFrameBoundTravelBothWays) {
    Root();
    CTestProcess process(3001);
    CServer server;
    testing::internal::CaptureStdout();
    ASSERT_EQ(AW_OK, server.Listen(&process, 2));
    fflush(stdout);
    // A successful Listen prints exactly one line naming its address.
    EXPECT_EQ("LibServerListen address=3001.2\n", testing::internal::GetCapturedStdout());

    CAWAutoPtr<CClientChannel> client(new CClientChannel());
    ASSERT_EQ(AW_OK, client->Connect(CAWShmIPCAddr(3001, 2).ConvertToIPCAddr()));
    ASSERT_TRUE(client->inbox.WaitFlag(client->inbox.connected, 1));

    // The sizes cover an empty payload, one byte, the 16-bit maximum, just past it, and the
    // channel's own payload bound.
    const size_t sizes[] = {0, 1, 65535, 65536 + 5, CVornLibServerChannel::PAYLOAD_MAX};
    uint16_t type = 1;
    for (size_t size : sizes) {
        const std::string payload = Pattern(size, type);
        ASSERT_EQ(AW_OK, client->SendVornMessage(type, 0xF0000000u + type, payload.data(),
                                                 payload.size()));
        ++type;
    }
    // The block form sends the readable bytes of the chain and leaves its read position.
    CAWMessageBlock second(5, "world", 0, 5);
    CAWMessageBlock first(6, "hello ", 0, 6);
    first.Append(&second);
    ASSERT_EQ(AW_OK, client->SendVornMessage(99, 7, first));
    EXPECT_EQ(11u, first.GetChainedLength());

    // Five sized messages plus the block message give six echoes.
    ASSERT_TRUE(client->inbox.WaitCount(6, 30000));
    std::vector<Message> echoed = client->inbox.Take();
    std::vector<Message> seen = server.inbox.Take();
    ASSERT_EQ(6u, echoed.size());
    ASSERT_EQ(6u, seen.size());
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(sizes[i]);
        for (const std::vector<Message>* side : {&echoed, &seen}) {
            const Message& m = (*side)[i];
            EXPECT_EQ(i + 1, m.type);
            EXPECT_EQ(0xF0000001u + i, m.value);
            EXPECT_TRUE(m.payload == Pattern(sizes[i], static_cast<unsigned>(i + 1)));
        }
    }
    EXPECT_EQ(99, echoed[5].type);
    EXPECT_EQ("hello world", echoed[5].payload);

    // One byte over the bound is refused when sending; nothing goes on the wire.
    const std::string tooBig(CVornLibServerChannel::PAYLOAD_MAX + 1, 'z');
    EXPECT_EQ(AW_ERROR_INVALID_ARG, client->SendVornMessage(1, 0, tooBig.data(), tooBig.size()));
    client->Close(0);
    EXPECT_TRUE(server.inbox.WaitFlag(server.inbox.disconnected, 1));
    EXPECT_TRUE(WaitFor([&] { return server.GetClientCount() == 0; }, 5000));
}

TEST(LibvornLibServer, ChunksMakeOneMessageAndAnImpossibleLengthEndsTheStream) {
    Root();
    CTestProcess process(3002);
    CServer server;
    ASSERT_EQ(AW_OK, server.Listen(&process, 2));
    {
        Conn raw = ConnectIpc(SocketOf(3002, 2), 9001, 0);
        ASSERT_TRUE(raw.Valid());
        const std::string frame = LibFrame(3, 1, "bytewise");
        // One byte per send, with 1 ms gaps, so the server receives the frame in many separate
        // reads.
        for (char b : frame) {
            ASSERT_TRUE(raw.Send(std::string(1, b)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Two frames in one send must still arrive as two messages.
        ASSERT_TRUE(raw.Send(LibFrame(4, 2, "") + LibFrame(5, 3, "x")));
        ASSERT_TRUE(server.inbox.WaitCount(3));
        std::vector<Message> got = server.inbox.Take();
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ("bytewise", got[0].payload);
        EXPECT_EQ(4, got[1].type);
        EXPECT_EQ("", got[1].payload);
        EXPECT_EQ(3u, got[2].value);
        std::string echo;
        ASSERT_TRUE(raw.ReadLibFrame(echo));
        EXPECT_EQ(LibFrame(3, 1, "bytewise"), echo);
    }
    ASSERT_TRUE(server.inbox.WaitFlag(server.inbox.disconnected, 1));

    // Each length is refused, including 0, 11, one past FRAME_MAX and the largest 32-bit value.
    // The connection is ended, no message is delivered, and the client leaves the table.
    const uint32_t lengths[] = {0, 11, CVornLibServerChannel::FRAME_MAX + 1, 0xFFFFFFFFu};
    // Counts the disconnect already seen from the bytewise connection above.
    int ended = 1;
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        Conn raw = ConnectIpc(SocketOf(3002, 2), 9002, 0);
        ASSERT_TRUE(raw.Valid());
        std::string head = LibFrame(1, 0, "");
        Put32(head, 4, length);
        ASSERT_TRUE(raw.Send(head + "tail"));
        EXPECT_TRUE(raw.WaitEnd());
        ++ended;
        EXPECT_TRUE(server.inbox.WaitFlag(server.inbox.disconnected, ended));
        EXPECT_TRUE(WaitFor([&] { return server.GetClientCount() == 0; }, 5000));
        EXPECT_TRUE(server.inbox.Take().empty());
    }
}

TEST(LibvornLibServer, ClientTableAndListen) {
    Root();
    CServer server;
    CAWAutoPtr<CClientChannel> a(new CClientChannel());
    CAWAutoPtr<CClientChannel> b(new CClientChannel());
    class CTable : public CVornLibServerT<CClientChannel> {
    public:
        void OnIPCConnectIndication(long, IAWIPCTransport*, IAWIPCAcceptorConnectorId*) override {}
    } table;
    testing::internal::CaptureStdout();
    EXPECT_EQ(AW_OK, table.AddClient(1, a.Get()));
    // A duplicate id is refused with the table unchanged. The log line below is printed for the
    // refused call too, still showing count=1.
    EXPECT_EQ(AW_ERROR_FAILURE, table.AddClient(1, b.Get()));
    EXPECT_EQ(AW_OK, table.AddClient(2, b.Get()));
    fflush(stdout);
    EXPECT_EQ(
        "LibServer AddClient count=0,id=1\nLibServer AddClient count=1,id=1\n"
        "LibServer AddClient count=1,id=2\n",
        testing::internal::GetCapturedStdout());
    EXPECT_EQ(a.Get(), table.FindClient(1).Get());
    EXPECT_EQ(AW_OK, table.RemoveClient(1));
    EXPECT_EQ(AW_ERROR_NOT_FOUND, table.RemoveClient(1));
    EXPECT_EQ(nullptr, table.FindClient(1).Get());
    EXPECT_EQ(1u, table.GetClientCount());

    // No acceptor: 10001 and nothing printed; a second Listen replaces the first.
    CTestProcess refusing(3003, false);
    testing::internal::CaptureStdout();
    // A process without an acceptor yields AW_ERROR_FAILURE and a null process yields
    // AW_ERROR_INVALID_ARG; neither prints a line.
    EXPECT_EQ(AW_ERROR_FAILURE, server.Listen(&refusing, 2));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, server.Listen(nullptr, 2));
    fflush(stdout);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    CTestProcess process(3003);
    ASSERT_EQ(AW_OK, server.Listen(&process, 2));
    EXPECT_TRUE(fs::exists(SocketOf(3003, 2)));
    // Listening again on port 5 removes the socket of port 2.
    ASSERT_EQ(AW_OK, server.Listen(&process, 5));
    EXPECT_FALSE(fs::exists(SocketOf(3003, 2)));
    EXPECT_TRUE(fs::exists(SocketOf(3003, 5)));
    EXPECT_EQ(&process, server.GetProcess());
}

TEST(LibvornLibServer, RefusedClientIsClosedAndTheTableKeepsItsOwn) {
    Root();
    CTestProcess process(3005);
    CServer server;
    // Every connection asks for id 7, so the second one collides with the first.
    server.fixedId = 7;
    ASSERT_EQ(AW_OK, server.Listen(&process, 2));
    Conn kept = ConnectIpc(SocketOf(3005, 2), 9005, 0);
    ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }, 10000));
    CAWAutoPtr<CServerChannel> first = server.FindClient(7);
    Conn refused = ConnectIpc(SocketOf(3005, 2), 9006, 0);
    ASSERT_TRUE(refused.Valid());
    // The refused connection is ended, while the first channel stays under id 7 and still echoes.
    EXPECT_TRUE(refused.WaitEnd());
    EXPECT_EQ(1u, server.GetClientCount());
    EXPECT_EQ(first.Get(), server.FindClient(7).Get());
    ASSERT_TRUE(kept.Send(LibFrame(2, 0, "still here")));
    std::string echo;
    ASSERT_TRUE(kept.ReadLibFrame(echo));
    EXPECT_EQ(LibFrame(2, 0, "still here"), echo);
}

TEST(LibvornLibServer, DestroyedServerStopsAcceptingAndClosesItsClients) {
    Root();
    CTestProcess process(3004);
    Conn raw;
    {
        // Leaving this scope destroys the server while one client is still connected.
        CServer server;
        ASSERT_EQ(AW_OK, server.Listen(&process, 2));
        raw = ConnectIpc(SocketOf(3004, 2), 9003, 0);
        ASSERT_TRUE(raw.Valid());
        ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }, 10000));
    }
    // Destroying the server ended the client's connection and removed the socket file, so a new
    // connect fails.
    EXPECT_TRUE(raw.WaitEnd());
    EXPECT_FALSE(fs::exists(SocketOf(3004, 2)));
    EXPECT_FALSE(ConnectIpc(SocketOf(3004, 2), 9004, 0).Valid());
}

}  // namespace
