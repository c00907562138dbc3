// Seeded fuzz loops over whole transports under ASan: a server fed a
// client's key exchange with one message mutated, a client fed a server's,
// and both roles fed well-framed protected packets with random payloads.
// Every run must end cleanly: no crash or bad read, the end of the
// connection told at most once, and a closed transport stays closed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <botan/dl_group.h>

#include "CppsshAlgos.h"
#include "CppsshPacket.h"
#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2ServerTransport.h"
#include "HostKeySuite.h"

namespace {

class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override { ++m_nRemoved; }
    int m_nRemoved = 0;
};

class CSink : public IAWSSH2TransportSink {
public:
    void OnDisconnect(const CAWString& aReason) override {
        m_Reasons.push_back(std::string(aReason.c_str()));
    }
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    std::vector<std::string> m_Reasons;
};

std::string Str(const CppsshBuffer& b) {
    return std::string(b.begin(), b.end());
}

// An unprotected binary packet: length, padding length, payload, padding.
std::string Frame(const CppsshBuffer& payload) {
    size_t padding = 8 - (payload.size() + 5) % 8;
    if (padding < 4) {
        padding += 8;
    }
    CppsshBuffer p;
    CppsshPacketWriter w(p);
    w.AddInt(static_cast<uint32_t>(1 + payload.size() + padding));
    w.AddByte(static_cast<uint8_t>(padding));
    w.AddRawVector(payload);
    for (size_t i = 0; i < padding; ++i) {
        w.AddByte(0);
    }
    return Str(p);
}

CppsshBuffer KexInit(const std::vector<std::string>& lists) {
    CppsshBuffer p;
    CppsshPacketWriter w(p);
    w.AddByte(20);
    for (int i = 0; i < 16; ++i) {
        w.AddByte(static_cast<uint8_t>(i));
    }
    for (const std::string& l : lists) {
        w.AddString(l);
    }
    w.AddString("");
    w.AddString("");
    w.AddByte(0);
    w.AddInt(0);
    return p;
}

CppsshBuffer Message(uint8_t number, const std::function<void(CppsshPacketWriter&)>& fill) {
    CppsshBuffer p;
    CppsshPacketWriter w(p);
    w.AddByte(number);
    fill(w);
    return p;
}

// One of: flip bytes, cut, extend with random bytes, replace the message
// number, or drop the message.
void Mutate(std::mt19937& rng, std::vector<CppsshBuffer>& script) {
    size_t which = rng() % script.size();
    CppsshBuffer& m = script[which];
    switch (rng() % 5) {
        case 0:
            for (int i = 0; i < 1 + static_cast<int>(rng() % 4) && !m.empty(); ++i) {
                m[rng() % m.size()] = static_cast<uint8_t>(rng());
            }
            break;
        case 1:
            m.resize(1 + rng() % m.size());
            break;
        case 2:
            for (int i = static_cast<int>(rng() % 40); i > 0; --i) {
                m.push_back(static_cast<uint8_t>(rng()));
            }
            break;
        case 3: {
            const uint8_t numbers[] = {1,  2,  4,  5,  6,  20, 21, 30, 31, 32, 33, 34, 50,
                                       51, 52, 53, 60, 80, 81, 82, 90, 94, 97, 99, 255};
            m[0] = numbers[rng() % sizeof(numbers)];
            break;
        }
        default:
            script.erase(script.begin() + static_cast<ptrdiff_t>(which));
            break;
    }
}

// Delivers the version line and the framed script in random slices; now and
// then one byte of the framing itself is flipped.
void Feed(std::mt19937& rng, CMemoryTransport& to, const std::vector<CppsshBuffer>& script) {
    std::string bytes = "SSH-2.0-fuzz\r\n";
    for (const CppsshBuffer& m : script) {
        bytes += Frame(m);
    }
    if (rng() % 8 == 0) {
        size_t at = rng() % bytes.size();
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
    }
    to.Deliver(bytes, 1 + rng() % 300);
}

void CheckEnd(const CSink& sink, const COwner& owner) {
    ASSERT_LE(sink.m_Reasons.size(), 1u);
    ASSERT_LE(owner.m_nRemoved, 1);
}

class TransportFuzzTest : public sshtest::CHostKeySuite {};

TEST_F(TransportFuzzTest, ServerFedAMutatedClientKeyExchange) {
    std::mt19937 rng(1804u);
    Botan::BigInt p = Botan::DL_Group("modp/ietf/2048").get_p();
    CppsshAlgoSet algos = CppsshAlgoSet::MakeDefault();
    int reachedKeys = 0;
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::vector<CppsshBuffer> script;
        script.push_back(KexInit({algos.kex.JoinNames(), algos.hostkey.JoinNames(), "aes256-ctr",
                                  "aes256-ctr", "hmac-sha2-256", "hmac-sha1", "none", "none"}));
        script.push_back(Message(34, [&](CppsshPacketWriter& w) {
            w.AddInt(2048);
            w.AddInt(2048);
            w.AddInt(rng() % 2 ? 2048 : 8192);
        }));
        script.push_back(Message(
            32, [&](CppsshPacketWriter& w) { w.AddBigInt(rng() % 2 ? Botan::BigInt(2) : p - 2); }));
        script.push_back(Message(21, [](CppsshPacketWriter&) {}));
        int mutations = static_cast<int>(rng() % 3);
        for (int i = 0; i < mutations && !script.empty(); ++i) {
            Mutate(rng, script);
        }
        if (script.empty()) {
            continue;
        }
        COwner owner;
        CSink sink;
        CAWAutoPtr<CMemoryTransport> tcp(new CMemoryTransport);
        CAWAutoPtr<CAWSSH2ServerTransport> server(new CAWSSH2ServerTransport(2, nullptr, &owner));
        server->SetSink(&sink);
        CAWAutoPtr<IAWTransport> t(tcp.Get());
        server->SetTransportHandle(t);
        Feed(rng, *tcp.Get(), script);
        CheckEnd(sink, owner);
        bool closed = server->IsClosed();
        reachedKeys += server->IsProtected() ? 1 : 0;
        refused += closed ? 1 : 0;
        tcp->Lose(AW_OK);
        CheckEnd(sink, owner);
        if (closed) {
            ASSERT_TRUE(server->IsClosed());
        }
        server->Disconnect(AW_OK);
    }
    // The loop reaches the keys when nothing was mutated, and refusals too.
    EXPECT_GT(reachedKeys, 30);
    EXPECT_GT(refused, 30);
}

TEST_F(TransportFuzzTest, ClientFedAMutatedServerKeyExchange) {
    std::mt19937 rng(4419u);
    Botan::BigInt p = Botan::DL_Group("modp/ietf/2048").get_p();
    CSSH2SigningKey key;
    ASSERT_TRUE(key.LoadKeyFile(s_pKey->Path().c_str(), HOSTKEY_RSA_SHA2_256));
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<CppsshBuffer> script;
        script.push_back(
            KexInit({"diffie-hellman-group-exchange-sha256", "rsa-sha2-256", "aes256-ctr",
                     "aes256-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none"}));
        script.push_back(Message(31, [&](CppsshPacketWriter& w) {
            w.AddBigInt(p);
            w.AddBigInt(Botan::BigInt(2));
        }));
        script.push_back(Message(33, [&](CppsshPacketWriter& w) {
            w.AddVectorField(key.GetPublicKeyBlob());
            w.AddBigInt(Botan::BigInt(rng() % 2 ? 5 : 7));
            w.AddVectorField(key.SignHash(CppsshBuffer(32, static_cast<uint8_t>(round))));
        }));
        script.push_back(Message(21, [](CppsshPacketWriter&) {}));
        int mutations = static_cast<int>(rng() % 3);
        for (int i = 0; i < mutations && !script.empty(); ++i) {
            Mutate(rng, script);
        }
        if (script.empty()) {
            continue;
        }
        COwner owner;
        CSink sink;
        CAWAutoPtr<CMemoryTransport> tcp(new CMemoryTransport);
        CAWAutoPtr<CAWSSH2ClientTransport> client(
            new CAWSSH2ClientTransport(1, nullptr, 0, &owner));
        client->SetSink(&sink);
        CAWAutoPtr<IAWTransport> t(tcp.Get());
        client->SetTransportHandle(t);
        Feed(rng, *tcp.Get(), script);
        // A reply signed over another hash never takes the client further.
        ASSERT_FALSE(client->IsProtected());
        CheckEnd(sink, owner);
        tcp->Lose(AW_OK);
        CheckEnd(sink, owner);
        client->Disconnect(AW_OK);
    }
}

// After a real key exchange, each side sends the other protected packets
// with random message numbers and random bodies.
TEST_F(TransportFuzzTest, ProtectedPacketsWithRandomPayloads) {
    std::mt19937 rng(4253u);
    const uint8_t numbers[] = {1,  2,  3,  4,  5,  6,  20, 21,  30, 31, 32, 33,
                               34, 50, 51, 52, 53, 60, 80, 81,  82, 90, 91, 92,
                               93, 94, 95, 96, 97, 98, 99, 100, 7,  0,  200};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        COwner clientOwner, serverOwner;
        CSink clientSink, serverSink;
        CMemoryPair pair;
        CAWAutoPtr<CAWSSH2ClientTransport> client(
            new CAWSSH2ClientTransport(1, nullptr, 0, &clientOwner));
        CAWAutoPtr<CAWSSH2ServerTransport> server(
            new CAWSSH2ServerTransport(2, nullptr, &serverOwner));
        client->SetSink(&clientSink);
        server->SetSink(&serverSink);
        CAWAutoPtr<IAWTransport> a(pair.m_pA.Get());
        CAWAutoPtr<IAWTransport> b(pair.m_pB.Get());
        server->SetTransportHandle(b);
        client->SetTransportHandle(a);
        ASSERT_TRUE(pair.Pump(1 + rng() % 64, 100000));
        ASSERT_TRUE(client->IsServiceAccepted());
        for (int i = 0; i < 40 && !client->IsClosed() && !server->IsClosed(); ++i) {
            CppsshBuffer payload;
            CppsshPacketWriter w(payload);
            w.AddByte(numbers[rng() % sizeof(numbers)]);
            for (int n = static_cast<int>(rng() % 48); n > 0; --n) {
                w.AddByte(static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng()));
            }
            CAWSSH2TransportBase* from =
                rng() % 2 ? static_cast<CAWSSH2TransportBase*>(client.Get()) : server.Get();
            from->SendPacket(payload);
            pair.Pump(1 + rng() % 100);
        }
        CheckEnd(clientSink, clientOwner);
        CheckEnd(serverSink, serverOwner);
        client->Disconnect(AW_OK);
        server->Disconnect(AW_OK);
        pair.Pump();
        CheckEnd(clientSink, clientOwner);
        CheckEnd(serverSink, serverOwner);
    }
}

}  // namespace
