// An SSH server transport fed random and mutated bytes, before the keys (in
// place of the client's version line and key exchange) and after them (in
// place of protected packets): it never reads outside its input, tells the
// end of the connection at most once, and ends a connection whose protected
// bytes are garbage.
#include <string>

#include "CppsshPacket.h"
#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2ServerTransport.h"
#include "HostKeySuite.h"
#include "fuzz_support.h"

namespace {

class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override { ++removed; }
    int removed = 0;
};

class CSink : public IAWSSH2TransportSink {
public:
    void OnDisconnect(const CAWString&) override { ++ends; }
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}
    int ends = 0;
};

class FuzzSshTransport : public sshtest::CHostKeySuite {};

TEST_F(FuzzSshTransport, BytesBeforeTheKeys) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(60);
    const int iterations = fuzz::Iterations(1500);
    for (int i = 0; i < iterations; ++i) {
        COwner owner;
        CSink sink;
        CMemoryPair pair;
        CAWAutoPtr<CAWSSH2ServerTransport> server(new CAWSSH2ServerTransport(2, nullptr, &owner));
        server->SetSink(&sink);
        CAWAutoPtr<IAWTransport> b(pair.m_pB.Get());
        server->SetTransportHandle(b);
        std::string bytes = rng.OneIn(3) ? std::string() : std::string("SSH-2.0-fuzz\r\n");
        bytes += rng.Bytes(rng.Below(600));
        if (rng.OneIn(2)) {
            bytes = rng.Mutate(bytes);
        }
        pair.m_pB->Deliver(bytes, 1 + rng.Below(200));
        pair.m_pB->Lose(0);
        ASSERT_LE(sink.ends, 1) << "iteration " << i;
        ASSERT_LE(owner.removed, 1) << "iteration " << i;
    }
}

TEST_F(FuzzSshTransport, GarbageAfterTheKeysEndsTheConnection) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(61);
    const int rounds = fuzz::Iterations(20);
    for (int round = 0; round < rounds; ++round) {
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
        ASSERT_TRUE(pair.Pump(1 + rng.Below(64), 100000));
        ASSERT_TRUE(client->IsServiceAccepted()) << "round " << round;
        // More than the largest packet: whatever length the first block
        // decrypts to, the packet is refused or its MAC is checked.
        pair.m_pB->Deliver(rng.Bytes(40000), 1 + rng.Below(4000));
        ASSERT_TRUE(server->IsClosed()) << "round " << round;
        ASSERT_LE(serverSink.ends, 1);
        ASSERT_LE(serverOwner.removed, 1);
    }
}

}  // namespace
