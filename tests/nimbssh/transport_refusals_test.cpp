// Messages out of turn and malformed streams: a raw peer written byte by
// byte against our client and server transports.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <botan/dl_group.h>
#include <botan/hex.h>
#include <gtest/gtest.h>

#include "CppsshPacket.h"
#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2HostKeyMgr.h"
#include "SSH2Moduli.h"
#include "SSH2ServerTransport.h"
#include "SshdFixture.h"

namespace {

class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override { ++m_nRemoved; }
    int m_nRemoved = 0;
};

// A plain binary packet around the payload (block 8, zero padding).
std::string Plain(const CppsshBuffer& aPayload) {
    size_t n = aPayload.size();
    size_t p = 8 - ((n + 8) % 8) + 3;
    CppsshBuffer packet;
    CppsshPacketWriter w(packet);
    w.AddInt(static_cast<uint32_t>(n + 1 + p));
    w.AddByte(static_cast<uint8_t>(p));
    w.AddRawVector(aPayload);
    packet.resize(packet.size() + p);
    return std::string(packet.begin(), packet.end());
}

std::string KexInit(const std::string& aKex = "diffie-hellman-group-exchange-sha256") {
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_KEXINIT);
    for (int i = 0; i < 16; ++i) {
        w.AddByte(static_cast<uint8_t>(i));
    }
    w.AddString(aKex);
    w.AddString("rsa-sha2-256,ssh-rsa");
    w.AddString("aes256-ctr");
    w.AddString("aes256-ctr");
    w.AddString("hmac-sha2-256");
    w.AddString("hmac-sha2-256");
    w.AddString("none");
    w.AddString("none");
    w.AddInt(0);
    w.AddInt(0);
    w.AddByte(0);
    w.AddInt(0);
    return Plain(payload);
}

std::string Message(uint8_t aCommand) {
    return Plain(CppsshBuffer(1, aCommand));
}

// The message numbers of the plain packets in what a transport sent, after
// its version line.
std::vector<int> Commands(const std::string& aStream) {
    std::vector<int> out;
    size_t at = aStream.find("\r\n");
    if (at == std::string::npos) {
        return out;
    }
    at += 2;
    while (at + 6 <= aStream.size()) {
        uint32_t len =
            (uint32_t(uint8_t(aStream[at])) << 24) | (uint32_t(uint8_t(aStream[at + 1])) << 16) |
            (uint32_t(uint8_t(aStream[at + 2])) << 8) | uint32_t(uint8_t(aStream[at + 3]));
        out.push_back(uint8_t(aStream[at + 5]));
        at += 4 + len;
    }
    return out;
}

// The servers here need a host key to agree on one.
class CHostKeyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_pKey.reset(new sshtest::CTempRsaKey);
        ASSERT_FALSE(m_pKey->Path().empty());
        CSSH2HostKeyMgr::Instance()->AddKeyFile(m_pKey->Path().c_str());
    }
    void TearDown() override { m_pKey.reset(); }
    std::unique_ptr<sshtest::CTempRsaKey> m_pKey;
};
::testing::Environment* const g_HostKey =
    ::testing::AddGlobalTestEnvironment(new CHostKeyEnvironment);

struct CRawPeer {
    template <class T>
    void Attach(T* aTransport) {
        CAWAutoPtr<IAWTransport> t(m_pEnd.Get());
        aTransport->SetTransportHandle(t);
    }
    CAWAutoPtr<CMemoryTransport> m_pEnd{new CMemoryTransport};
    COwner m_Owner;
};

TEST(TransportRefusals, TheServerTakesOnlyWhatItsStateExpects) {
    struct Case {
        const char* what;
        std::string stream;
    } cases[] = {
        {"NEWKEYS before the exchange", "SSH-2.0-raw\r\n" + Message(SSH2_MSG_NEWKEYS)},
        {"user authentication before keys",
         "SSH-2.0-raw\r\n" + KexInit() + Message(SSH2_MSG_USERAUTH_REQUEST)},
        {"a service request before keys",
         "SSH-2.0-raw\r\n" + KexInit() + Message(SSH2_MSG_SERVICE_REQUEST)},
        {"KEXDH_INIT under a group exchange",
         "SSH-2.0-raw\r\n" + KexInit() + Message(SSH2_MSG_KEXDH_INIT)},
        {"GEX_INIT before GEX_REQUEST",
         "SSH-2.0-raw\r\n" + KexInit() + Message(SSH2_MSG_KEX_DH_GEX_INIT)},
        {"a channel message before keys", "SSH-2.0-raw\r\n" + Message(SSH2_MSG_CHANNEL_OPEN)},
    };
    for (const Case& c : cases) {
        CRawPeer peer;
        CAWAutoPtr<CAWSSH2ServerTransport> server(
            new CAWSSH2ServerTransport(1, nullptr, &peer.m_Owner));
        peer.Attach(server.Get());
        peer.m_pEnd->Deliver(c.stream);
        EXPECT_TRUE(server->IsClosed()) << c.what;
        std::vector<int> sent = Commands(peer.m_pEnd->m_Outbox);
        ASSERT_FALSE(sent.empty()) << c.what;
        EXPECT_EQ(sent.back(), SSH2_MSG_DISCONNECT) << c.what;
        EXPECT_EQ(peer.m_Owner.m_nRemoved, 1) << c.what;
    }
}

TEST(TransportRefusals, TheClientRefusesGroupsOutsideItsRange) {
    for (int bits : {1024, 1536, 2048, 3072}) {
        CRawPeer peer;
        CAWAutoPtr<CAWSSH2ClientTransport> client(
            new CAWSSH2ClientTransport(1, nullptr, 0, &peer.m_Owner));
        peer.Attach(client.Get());
        Botan::DL_Group group("modp/ietf/" + std::to_string(bits));
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_KEX_DH_GEX_GROUP);
        w.AddBigInt(group.get_p());
        w.AddBigInt(group.get_g());
        peer.m_pEnd->Deliver("SSH-2.0-raw\r\n" + KexInit() + Plain(payload));
        std::vector<int> sent = Commands(peer.m_pEnd->m_Outbox);
        if (bits < 2048) {
            EXPECT_TRUE(client->IsClosed()) << bits;
            EXPECT_EQ(sent, (std::vector<int>{SSH2_MSG_KEXINIT, SSH2_MSG_KEX_DH_GEX_REQUEST}))
                << bits;
        } else {
            EXPECT_FALSE(client->IsClosed()) << bits;
            EXPECT_EQ(sent, (std::vector<int>{SSH2_MSG_KEXINIT, SSH2_MSG_KEX_DH_GEX_REQUEST,
                                              SSH2_MSG_KEX_DH_GEX_INIT}))
                << bits;
            EXPECT_EQ(client->GetKexState(), CAWSSH2TransportBase::KEX_WAIT_REPLY);
        }
    }
}

TEST(TransportRefusals, TheClientRequestsTwoThousandUpToEightThousandBits) {
    CRawPeer peer;
    CAWAutoPtr<CAWSSH2ClientTransport> client(
        new CAWSSH2ClientTransport(1, nullptr, 0, &peer.m_Owner));
    peer.Attach(client.Get());
    peer.m_pEnd->Deliver("SSH-2.0-raw\r\n" + KexInit());
    const std::string& out = peer.m_pEnd->m_Outbox;
    EXPECT_EQ(out.substr(0, 22), "SSH-2.0-NimbOS_1.0.4\r\n");
    // GEX_REQUEST (34) with min 2048, n 2048, max 8192, in that order.
    std::string request("\x22\x00\x00\x08\x00\x00\x00\x08\x00\x00\x00\x20\x00", 13);
    EXPECT_NE(out.find(request), std::string::npos);
}

TEST(TransportRefusals, VersionLinesBannersAndLengths) {
    struct Case {
        const char* what;
        std::string stream;
        bool closed;
        CAWSSH2TransportBase::KexState state;
    } cases[] = {
        {"banner lines before the version are skipped", "Welcome\r\nsecond line\nSSH-2.0-raw\r\n",
         false, CAWSSH2TransportBase::KEX_WAIT_KEXINIT},
        {"a lone LF ends the version line", "SSH-2.0-raw\n", false,
         CAWSSH2TransportBase::KEX_WAIT_KEXINIT},
        {"another protocol version", "SSH-1.5-old\r\n", true, CAWSSH2TransportBase::KEX_VERSION},
        {"a version line without end", "SSH-2.0-" + std::string(300, 'x'), true,
         CAWSSH2TransportBase::KEX_VERSION},
        {"endless banner lines", std::string(70000, 'b') + "\n", true,
         CAWSSH2TransportBase::KEX_VERSION},
        {"a packet too long", "SSH-2.0-raw\r\n" + std::string("\x01\x00\x00\x04", 4), true,
         CAWSSH2TransportBase::KEX_WAIT_KEXINIT},
        {"a packet that is not a whole number of blocks",
         "SSH-2.0-raw\r\n" + std::string("\x00\x00\x00\x0d", 4), true,
         CAWSSH2TransportBase::KEX_WAIT_KEXINIT},
        {"padding longer than the packet",
         "SSH-2.0-raw\r\n" + std::string("\x00\x00\x00\x0c\x0c", 5) + std::string(11, '\0'), true,
         CAWSSH2TransportBase::KEX_WAIT_KEXINIT},
    };
    for (const Case& c : cases) {
        CRawPeer peer;
        CAWAutoPtr<CAWSSH2ServerTransport> server(
            new CAWSSH2ServerTransport(1, nullptr, &peer.m_Owner));
        peer.Attach(server.Get());
        // The server speaks first.
        EXPECT_EQ(peer.m_pEnd->m_Outbox, "SSH-2.0-NimbOS_1.0.4\r\n");
        peer.m_pEnd->Deliver(c.stream, 7);
        EXPECT_EQ(server->IsClosed(), c.closed) << c.what;
        EXPECT_EQ(server->GetKexState(), c.state) << c.what;
    }
}

// The payloads of the plain packets a transport sent, after its version line.
std::vector<CppsshBuffer> Payloads(const std::string& aStream) {
    std::vector<CppsshBuffer> out;
    size_t at = aStream.find("\r\n");
    if (at == std::string::npos) {
        return out;
    }
    at += 2;
    while (at + 6 <= aStream.size()) {
        CppsshBuffer packet(aStream.begin() + at, aStream.end());
        CppsshPacketReader reader(packet);
        CppsshBuffer payload;
        if (!reader.GetPayload(payload)) {
            break;
        }
        out.push_back(payload);
        at += reader.GetPacketLength();
    }
    return out;
}

TEST(TransportRefusals, TheServerClampsGroupRequests) {
    struct Case {
        uint32_t min, n, max;
        int bits;  // 0: refused
    } cases[] = {
        {1024, 1024, 8192, 0},      // n below 2048 after clamping min
        {4096, 4096, 16384, 4096},  // max clamped to 8192
        {1024, 2048, 8192, 2048},   // min raised to 2048
        {3000, 2048, 8192, 0},      // n below min
    };
    // A moduli file of one 2048-bit and one 4096-bit group (RFC 3526).
    char dir[] = "/tmp/vorn-moduli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/moduli";
    {
        std::ofstream out(path);
        for (int bits : {2048, 4096}) {
            Botan::DL_Group group("modp/ietf/" + std::to_string(bits));
            out << "20240101000000 2 6 100 " << bits - 1 << " 2 "
                << Botan::hex_encode(Botan::BigInt::encode(group.get_p())) << "\n";
        }
    }
    SSH2SetModuliFile(path.c_str());
    for (const Case& c : cases) {
        CRawPeer peer;
        CAWAutoPtr<CAWSSH2ServerTransport> server(
            new CAWSSH2ServerTransport(1, nullptr, &peer.m_Owner));
        peer.Attach(server.Get());
        CppsshBuffer request;
        CppsshPacketWriter w(request);
        w.AddByte(SSH2_MSG_KEX_DH_GEX_REQUEST);
        w.AddInt(c.min);
        w.AddInt(c.n);
        w.AddInt(c.max);
        peer.m_pEnd->Deliver("SSH-2.0-raw\r\n" + KexInit() + Plain(request));
        std::vector<CppsshBuffer> sent = Payloads(peer.m_pEnd->m_Outbox);
        if (c.bits == 0) {
            EXPECT_TRUE(server->IsClosed()) << c.min << "/" << c.n << "/" << c.max;
            continue;
        }
        ASSERT_EQ(sent.size(), 2u);
        ASSERT_EQ(sent[1][0], SSH2_MSG_KEX_DH_GEX_GROUP);
        CppsshPacketReader reader(sent[1]);
        reader.GetByte();
        Botan::BigInt p;
        ASSERT_TRUE(reader.GetBigInt(p));
        EXPECT_EQ(static_cast<int>(p.bits()), c.bits) << c.min << "/" << c.n << "/" << c.max;
        EXPECT_EQ(server->GetKexState(), CAWSSH2TransportBase::KEX_WAIT_INIT);
    }
    SSH2SetModuliFile("/etc/ssh/moduli");
    std::filesystem::remove_all(dir);
}

}  // namespace
