// Exchange hash, key derivation and packet protection, checked against
// OpenSSL's own SSHKDF, AES-256-CTR, HMAC and digests.
#include <algorithm>
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <random>
#include <string>

#include "CppsshPacket.h"
#include "SSH2PacketCrypto.h"

namespace {

class FakeOwner : public ISSH2PacketCryptoOwner {
public:
    CppsshBuffer H, K, sessionId;
    CppsshBuffer GetExchangeHash() override { return H; }
    CppsshBuffer GetSharedSecret() override { return K; }
    CppsshBuffer GetSessionId() override { return sessionId; }
};

CppsshBuffer RandomBytes(std::mt19937& rng, size_t n) {
    CppsshBuffer b(n);
    for (auto& c : b) {
        c = static_cast<uint8_t>(rng());
    }
    return b;
}

// OpenSSL's SSHKDF over the same inputs; K goes in as a whole mpint.
CppsshBuffer OpenSslSshKdf(const char* digest, const CppsshBuffer& mpintK, const CppsshBuffer& H,
                           char letter, const CppsshBuffer& sessionId, size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSHKDF", nullptr);
    EXPECT_NE(kdf, nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char type[2] = {letter, 0};
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(mpintK.data()),
                                          mpintK.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_XCGHASH,
                                          const_cast<uint8_t*>(H.data()), H.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_SESSION_ID,
                                          const_cast<uint8_t*>(sessionId.data()), sessionId.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_SSHKDF_TYPE, type, 1),
        OSSL_PARAM_construct_end()};
    CppsshBuffer out(n);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

TEST(CSSH2PacketCryptoTest, KeyDerivationMatchesOpenSslSshKdf) {
    struct {
        int32_t kex;
        const char* digest;
        size_t n;
    } cases[] = {
        {KEX_DH_GEX_SHA1, "SHA1", 32},      // two rounds, cut to 32 of 40
        {KEX_DH_GEX_SHA1, "SHA1", 20},      // exactly one round
        {KEX_DH_GEX_SHA1, "SHA1", 16},      // an IV
        {KEX_DH_GEX_SHA256, "SHA256", 16},  // one round cut to 16
        {KEX_DH_GEX_SHA256, "SHA256", 32},  {KEX_DH_GEX_SHA256, "SHA256", 64},  // two rounds
        {KEX_DH_GEX_SHA256, "SHA256", 100},                                     // four rounds
        {KEX_DH_GROUP14_SHA1, "SHA1", 41},
    };
    std::mt19937 rng(4253);
    for (auto& c : cases) {
        for (char letter = 'A'; letter <= 'F'; ++letter) {
            SCOPED_TRACE(std::string(c.digest) + " " + std::to_string(c.n) + " " + letter);
            FakeOwner owner;
            // K with its top bit set, so that its mpint carries a 0x00.
            CppsshBuffer kBytes = RandomBytes(rng, 256);
            kBytes[0] |= 0x80;
            BigIntToMpintBytes(owner.K, Botan::BigInt(kBytes.data(), kBytes.size()));
            ASSERT_EQ(owner.K[0], 0);
            owner.H = RandomBytes(rng, c.kex == KEX_DH_GEX_SHA256 ? 32 : 20);
            owner.sessionId = RandomBytes(rng, owner.H.size());

            CSSH2PacketCrypto crypto(&owner);
            ASSERT_TRUE(crypto.SetKexMethod(c.kex));
            CppsshBuffer ours;
            ASSERT_TRUE(crypto.ComputeKey(ours, letter, c.n));
            CppsshBuffer mpintK;
            CppsshPacketWriter(mpintK).AddVectorField(owner.K);
            EXPECT_EQ(ours, OpenSslSshKdf(c.digest, mpintK, owner.H, letter, owner.sessionId, c.n));
        }
    }
}

TEST(CSSH2PacketCryptoTest, ComputeKeyAndHashRefusals) {
    FakeOwner owner;
    owner.K = CppsshBuffer(8, 1);
    owner.H = owner.sessionId = CppsshBuffer(20, 2);
    CSSH2PacketCrypto crypto(&owner);
    CppsshBuffer out;
    EXPECT_FALSE(crypto.ComputeKey(out, 'A', 0));
    EXPECT_FALSE(crypto.SetKexMethod(KEX_NONE_AGREED));
    EXPECT_TRUE(crypto.SetKexMethod(7));
    EXPECT_FALSE(crypto.ComputeKey(out, 'A', 16));
    CppsshBuffer H;
    EXPECT_FALSE(crypto.ComputeH(H, CppsshBuffer(3, 1)));
    EXPECT_FALSE(crypto.MakeNewKeysClient());
    EXPECT_FALSE(crypto.HasOutgoingKeys());
    EXPECT_EQ(crypto.GetOutgoingMacLength(), 0u);
}

TEST(CSSH2PacketCryptoTest, ExchangeHashByMethod) {
    CppsshBuffer input;
    CppsshPacketWriter w(input);
    w.AddString("SSH-2.0-a");
    w.AddString("SSH-2.0-b");
    w.AddBigInt(Botan::BigInt(12345));
    struct {
        int32_t kex;
        const EVP_MD* md;
    } cases[] = {{KEX_DH_GROUP1_SHA1, EVP_sha1()},
                 {KEX_DH_GROUP14_SHA1, EVP_sha1()},
                 {KEX_DH_GEX_SHA1, EVP_sha1()},
                 {KEX_DH_GEX_SHA256, EVP_sha256()}};
    for (auto& c : cases) {
        CSSH2PacketCrypto crypto(nullptr);
        ASSERT_TRUE(crypto.SetKexMethod(c.kex));
        CppsshBuffer H;
        ASSERT_TRUE(crypto.ComputeH(H, input));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        ASSERT_EQ(EVP_Digest(input.data(), input.size(), md, &mdLen, c.md, nullptr), 1);
        EXPECT_EQ(H, CppsshBuffer(md, md + mdLen));
    }
}

TEST(CSSH2PacketCryptoTest, NamesOfWhatWasAgreed) {
    CSSH2PacketCrypto crypto(nullptr);
    EXPECT_EQ(crypto.GetKexName(), "diffie-hellman-group-exchange-sha1");
    EXPECT_EQ(crypto.GetHostKeyName(), "x509v3-sign-rsa");
    EXPECT_EQ(crypto.GetMacName(), "hmac-sha1");
    EXPECT_TRUE(crypto.SetKexMethod(KEX_DH_GROUP14_SHA1));
    EXPECT_EQ(crypto.GetKexName(), "diffie-hellman-group14-sha1");
    EXPECT_TRUE(crypto.SetHostKeyMethod(HOSTKEY_RSA_SHA2_256));
    EXPECT_EQ(crypto.GetHostKeyName(), "rsa-sha2-256");
    EXPECT_FALSE(crypto.SetHostKeyMethod(HOSTKEY_NONE_AGREED));
    EXPECT_TRUE(crypto.SetC2SMac(MAC_HMAC_MD5));
    EXPECT_EQ(crypto.GetMacName(), "hmac-md5");
    EXPECT_FALSE(crypto.SetC2SMac(MAC_NONE_AGREED));
    EXPECT_FALSE(crypto.SetS2CCipher(CRYPTO_NONE_AGREED));
    EXPECT_FALSE(crypto.SetC2SCompression(COMPRESSION_NONE_AGREED));
    EXPECT_EQ(crypto.GetCipherName(), "aes256-ctr");
    EXPECT_EQ(crypto.GetCompressionName(), "none");
    EXPECT_TRUE(crypto.SetKexMethod(9));
    EXPECT_EQ(crypto.GetKexName(), "");
}

// A client and a server crypto object over the same key material.
class CryptoPair : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(7);
        BigIntToMpintBytes(owner.K, Botan::BigInt(RandomBytes(rng, 128).data(), 128));
        owner.H = RandomBytes(rng, 32);
        owner.sessionId = owner.H;
    }

    void Negotiate(CSSH2PacketCrypto& c, int32_t c2sMac, int32_t s2cMac) {
        ASSERT_TRUE(c.SetKexMethod(KEX_DH_GEX_SHA256));
        ASSERT_TRUE(c.SetC2SMac(c2sMac));
        ASSERT_TRUE(c.SetS2CMac(s2cMac));
    }

    // A padded packet: packet_length, padding length, payload, padding.
    static CppsshBuffer Packet(size_t payload, uint8_t fill) {
        size_t padding = 16 - (5 + payload) % 16;
        if (padding < 4) {
            padding += 16;
        }
        CppsshBuffer p;
        CppsshPacketWriter w(p);
        w.AddInt(static_cast<uint32_t>(1 + payload + padding));
        w.AddByte(static_cast<uint8_t>(padding));
        for (size_t i = 0; i < payload + padding; ++i) {
            w.AddByte(static_cast<uint8_t>(fill + i));
        }
        return p;
    }

    FakeOwner owner;
};

TEST_F(CryptoPair, MacLengthsFollowEachDirection) {
    CSSH2PacketCrypto client(&owner);
    CSSH2PacketCrypto server(&owner);
    Negotiate(client, MAC_HMAC_SHA256, MAC_HMAC_SHA1);
    Negotiate(server, MAC_HMAC_SHA256, MAC_HMAC_SHA1);
    ASSERT_TRUE(client.MakeNewKeysClient());
    ASSERT_TRUE(server.MakeNewKeysServer());
    EXPECT_EQ(client.GetOutgoingMacLength(), 32u);
    EXPECT_EQ(client.GetIncomingMacLength(), 20u);
    EXPECT_EQ(server.GetOutgoingMacLength(), 20u);
    EXPECT_EQ(server.GetIncomingMacLength(), 32u);
    EXPECT_EQ(client.GetOutgoingBlockSize(), 16u);

    CppsshBuffer pkt = Packet(10, 3);
    CppsshBuffer ct, mac;
    ASSERT_TRUE(client.EncryptPacket(ct, mac, pkt.data(), pkt.size(), 3));
    EXPECT_EQ(mac.size(), 32u);
    ct.clear();
    ASSERT_TRUE(server.EncryptPacket(ct, mac, pkt.data(), pkt.size(), 3));
    EXPECT_EQ(mac.size(), 20u);
}

// Two packets encrypted one after the other are one AES-256-CTR stream from
// the derived IV (checked with OpenSSL), and the MAC is HMAC(seq || packet)
// under the derived MAC key.
TEST_F(CryptoPair, KeyStreamRunsOnAcrossPacketsAndMacMatchesOpenSsl) {
    CSSH2PacketCrypto client(&owner);
    Negotiate(client, MAC_HMAC_SHA256, MAC_HMAC_SHA256);
    ASSERT_TRUE(client.MakeNewKeysClient());

    CppsshBuffer p1 = Packet(20, 1);
    CppsshBuffer p2 = Packet(45, 9);
    CppsshBuffer ct, mac1, mac2;
    ASSERT_TRUE(client.EncryptPacket(ct, mac1, p1.data(), p1.size(), 7));
    ASSERT_TRUE(client.EncryptPacket(ct, mac2, p2.data(), p2.size(), 8));

    CppsshBuffer iv, key, macKey;
    ASSERT_TRUE(client.ComputeKey(iv, 'A', 16));
    ASSERT_TRUE(client.ComputeKey(key, 'C', 32));
    ASSERT_TRUE(client.ComputeKey(macKey, 'E', 32));

    CppsshBuffer both = p1;
    both.insert(both.end(), p2.begin(), p2.end());
    CppsshBuffer ref(both.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, ref.data(), &outl, both.data(), static_cast<int>(both.size())),
              1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(ct, ref);

    CppsshBuffer seqPacket = {0, 0, 0, 8};
    seqPacket.insert(seqPacket.end(), p2.begin(), p2.end());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()), seqPacket.data(),
         seqPacket.size(), md, &mdLen);
    EXPECT_EQ(mac2, CppsshBuffer(md, md + mdLen));
}

TEST_F(CryptoPair, FirstBlockThenRestAndMacCheck) {
    struct {
        int32_t mac;
        size_t length;
    } macs[] = {{MAC_HMAC_SHA256, 32}, {MAC_HMAC_SHA1, 20}, {MAC_HMAC_MD5, 16}};
    for (auto& m : macs) {
        SCOPED_TRACE(m.length);
        CSSH2PacketCrypto client(&owner);
        CSSH2PacketCrypto server(&owner);
        Negotiate(client, m.mac, m.mac);
        Negotiate(server, m.mac, m.mac);
        ASSERT_TRUE(client.MakeNewKeysClient());
        ASSERT_TRUE(server.MakeNewKeysServer());
        for (uint32_t seq = 3; seq < 6; ++seq) {
            CppsshBuffer pkt = Packet(30 + seq, static_cast<uint8_t>(seq));
            CppsshBuffer ct, mac;
            ASSERT_TRUE(client.EncryptPacket(ct, mac, pkt.data(), pkt.size(), seq));
            ASSERT_EQ(mac.size(), m.length);

            CppsshBuffer plain;
            ASSERT_TRUE(server.DecryptPacket(plain, ct.data(), 16));
            EXPECT_EQ(CppsshPacketReader(plain).GetPacketLength(), pkt.size());
            ASSERT_TRUE(server.DecryptPacket(plain, ct.data() + 16, ct.size() - 16));
            EXPECT_EQ(plain, pkt);
            EXPECT_TRUE(server.CheckMac(plain, seq, mac.data(), mac.size()));

            // A flipped bit, a wrong sequence number or a short MAC fail.
            CppsshBuffer bad = mac;
            bad[bad.size() - 1] ^= 1;
            EXPECT_FALSE(server.CheckMac(plain, seq, bad.data(), bad.size()));
            EXPECT_FALSE(server.CheckMac(plain, seq + 1, mac.data(), mac.size()));
            EXPECT_FALSE(server.CheckMac(plain, seq, mac.data(), mac.size() - 1));
            CppsshBuffer flipped = plain;
            flipped[7] ^= 0x40;
            EXPECT_FALSE(server.CheckMac(flipped, seq, mac.data(), mac.size()));
        }
    }
}

// A packet whose body is read from elsewhere encrypts to the same bytes and
// MAC as the whole packet does, for bodies that start and end anywhere in a
// cipher block, packet after packet on one key stream; a body that does not
// fit the packet is refused.
TEST_F(CryptoPair, EncryptingWithTheBodyElsewhereGivesTheSameBytes) {
    CSSH2PacketCrypto whole(&owner);
    CSSH2PacketCrypto split(&owner);
    Negotiate(whole, MAC_HMAC_SHA256, MAC_HMAC_SHA256);
    Negotiate(split, MAC_HMAC_SHA256, MAC_HMAC_SHA256);
    ASSERT_TRUE(whole.MakeNewKeysClient());
    ASSERT_TRUE(split.MakeNewKeysClient());
    struct {
        size_t payload;
        size_t bodyAt;
        size_t bodyLength;
    } cases[] = {{16375, 14, 16366}, {30, 5, 30},  {30, 6, 0},   {100, 16, 64},
                 {100, 9, 91},       {7, 5, 1},    {16375, 14, 1}, {40, 0, 48}};
    uint32_t seq = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bodyAt);
        CppsshBuffer pkt = Packet(c.payload, static_cast<uint8_t>(seq));
        ASSERT_LE(c.bodyAt + c.bodyLength, pkt.size());
        CppsshBuffer ct, mac;
        ASSERT_TRUE(whole.EncryptPacket(ct, mac, pkt.data(), pkt.size(), seq));

        CppsshBuffer body(pkt.begin() + c.bodyAt, pkt.begin() + c.bodyAt + c.bodyLength);
        CppsshBuffer out = pkt;
        std::fill(out.begin() + c.bodyAt, out.begin() + c.bodyAt + c.bodyLength, 0xCC);
        CppsshBuffer mac2(32);
        ASSERT_TRUE(split.EncryptPacketWithBody(out.data(), out.size(), c.bodyAt, body.data(),
                                                body.size(), seq, mac2.data()));
        EXPECT_EQ(out, ct);
        EXPECT_EQ(mac2, mac);
        ++seq;
    }
    CppsshBuffer pkt = Packet(30, 1);
    CppsshBuffer body(8);
    CppsshBuffer mac(32);
    EXPECT_FALSE(split.EncryptPacketWithBody(pkt.data(), pkt.size(), pkt.size() - 4, body.data(),
                                             body.size(), seq, mac.data()));
    EXPECT_FALSE(split.EncryptPacketWithBody(pkt.data(), pkt.size(), 5, nullptr, 8, seq,
                                             mac.data()));
    CSSH2PacketCrypto unkeyed(&owner);
    EXPECT_FALSE(unkeyed.EncryptPacketWithBody(pkt.data(), pkt.size(), 5, body.data(),
                                               body.size(), seq, mac.data()));
}

TEST_F(CryptoPair, RefusesWithoutKeysOrWholeBlocks) {
    CSSH2PacketCrypto c(&owner);
    CppsshBuffer pkt = Packet(10, 1);
    CppsshBuffer ct, mac, plain;
    EXPECT_FALSE(c.EncryptPacket(ct, mac, pkt.data(), pkt.size(), 3));
    EXPECT_FALSE(c.DecryptPacket(plain, pkt.data(), 16));
    c.ComputeMac(mac, pkt, 3);
    EXPECT_TRUE(mac.empty());
    EXPECT_FALSE(c.CheckMac(pkt, 3, pkt.data(), 0));

    Negotiate(c, MAC_HMAC_SHA1, MAC_HMAC_SHA1);
    ASSERT_TRUE(c.MakeNewKeysClient());
    EXPECT_FALSE(c.EncryptPacket(ct, mac, pkt.data(), pkt.size() - 1, 3));
    EXPECT_FALSE(c.DecryptPacket(plain, pkt.data(), 15));
    EXPECT_TRUE(ct.empty());
    EXPECT_TRUE(plain.empty());
}

}  // namespace
