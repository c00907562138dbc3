// Algorithm tables, the negotiation rule and the preference statics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "AWNimbSSH2Manager.h"
#include "CppsshAlgos.h"
#include "CppsshPacket.h"

namespace {

// Asks the getter for the length first by passing nullptr, then fills n + 1 bytes with 'x', so a
// missing terminator or a wrong count shows up. For "aes256-ctr", n is 10 and the NUL must land at
// index 10.
std::string Supported(size_t (*getter)(char*)) {
    size_t n = getter(nullptr);
    std::vector<char> buf(n + 1, 'x');
    EXPECT_EQ(getter(buf.data()), n);
    EXPECT_EQ(buf[n], '\0');
    return std::string(buf.data());
}

TEST(CppsshAlgosTest, DefaultAndClassicLists) {
    CppsshAlgoSet d = CppsshAlgoSet::MakeDefault();
    EXPECT_EQ(d.kex.JoinNames(),
              "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1");
    EXPECT_EQ(d.hostkey.JoinNames(),
              "rsa-sha2-256,rsa-sha2-512,ssh-rsa,x509v3-ssh-rsa,x509v3-sign-rsa");
    EXPECT_EQ(d.crypto.JoinNames(), "aes256-ctr");
    EXPECT_EQ(d.mac.JoinNames(), "hmac-sha2-256,hmac-sha1");
    EXPECT_EQ(d.compression.JoinNames(), "none");

    CppsshAlgoSet c = CppsshAlgoSet::MakeClassic();
    // With nullptr, JoinNames returns the length of the joined list without a terminator: the sha1
    // name (34) plus a comma plus the sha256 name (36) gives 71.
    EXPECT_EQ(c.kex.JoinNames(nullptr), 71u);
    EXPECT_EQ(c.kex.JoinNames(),
              "diffie-hellman-group-exchange-sha1,diffie-hellman-group-exchange-sha256");
    EXPECT_EQ(c.hostkey.JoinNames(), "ssh-rsa,x509v3-ssh-rsa,x509v3-sign-rsa");
    // hmac-sha2-256 (13) + "," + hmac-sha1 (9) + "," + hmac-md5 (8) gives 32.
    EXPECT_EQ(c.mac.JoinNames(nullptr), 32u);
    EXPECT_EQ(c.mac.JoinNames(), "hmac-sha2-256,hmac-sha1,hmac-md5");
}

TEST(CppsshAlgosTest, Lookups) {
    CppsshAlgoSet s = CppsshAlgoSet::MakeClassic();
    hostkeyMethods hk = HOSTKEY_NONE_AGREED;
    EXPECT_TRUE(s.hostkey.FindId("x509v3-ssh-rsa", hk));
    EXPECT_EQ(hk, HOSTKEY_X509V3_SSH_RSA);
    EXPECT_FALSE(s.hostkey.FindId("ssh-dss", hk));
    // A failed FindId leaves the out value as it was.
    EXPECT_EQ(hk, HOSTKEY_X509V3_SSH_RSA);
    // The fixed-group methods have no rows here, so their library names come back empty; both
    // group-exchange rows map to the same library name.
    EXPECT_EQ(s.kex.FindLibraryName(KEX_DH_GROUP1_SHA1), "");
    EXPECT_EQ(s.kex.FindLibraryName(KEX_DH_GROUP14_SHA1), "");
    EXPECT_EQ(s.kex.FindLibraryName(KEX_DH_GEX_SHA1), "modp/ietf/1024");
    EXPECT_EQ(s.kex.FindLibraryName(KEX_DH_GEX_SHA256), "modp/ietf/1024");
    EXPECT_EQ(s.mac.FindLibraryName(MAC_HMAC_MD5), "MD5");
    EXPECT_EQ(s.crypto.FindLibraryName(CRYPTO_AES256_CTR), "AES-256");
    EXPECT_EQ(s.mac.FindSshName(MAC_HMAC_SHA1), "hmac-sha1");
}

// The peer's list is split on commas, and empty entries are skipped. Names must match exactly,
// with no trimming and no case folding. Among the common names, the first one in our own table
// wins.
TEST(CppsshAlgosTest, AgreeTable) {
    CppsshAlgoSet c = CppsshAlgoSet::MakeClassic();
    CppsshAlgoSet d = CppsshAlgoSet::MakeDefault();
    struct {
        const char* peer;
        bool ok;
        const char* agreed;
    } macCases[] = {
        {"hmac-md5,hmac-sha1", true, "hmac-sha1"},  // own order decides
        {"hmac-md5", true, "hmac-md5"},
        {"hmac-md5,,hmac-sha1,", true, "hmac-sha1"},
        {",hmac-md5", true, "hmac-md5"},
        {" hmac-sha1", false, ""},
        {"HMAC-SHA1", false, ""},
        {"", false, ""},
        {",,,", false, ""},
        {"umac-64@openssh.com,hmac-sha2-512", false, ""},
    };
    for (auto& mc : macCases) {
        SCOPED_TRACE(mc.peer);
        std::string agreed = "unchanged";
        EXPECT_EQ(c.mac.Agree(mc.peer, agreed), mc.ok);
        if (mc.ok) {
            EXPECT_EQ(agreed, mc.agreed);
        }
    }
    // A NUL cuts the peer's list.
    std::string agreed;
    // An 11-byte string with a NUL after "x": the Agree fails, so the "hmac-sha1" after the NUL is
    // not matched.
    EXPECT_FALSE(c.mac.Agree(std::string("x\0hmac-sha1", 11), agreed));
    // The default table offers no MD5 and so never agrees on it.
    EXPECT_FALSE(d.mac.Agree("hmac-md5", agreed));
    // The fixed-group methods have no rows.
    EXPECT_FALSE(d.kex.Agree("diffie-hellman-group14-sha1", agreed));
    // A peer that lists SHA-1 first still gets our first choice.
    ASSERT_TRUE(d.kex.Agree(
        "diffie-hellman-group-exchange-sha1,diffie-hellman-group-exchange-sha256", agreed));
    // Default kex puts sha256 first, so it wins over the peer's order.
    EXPECT_EQ(agreed, "diffie-hellman-group-exchange-sha256");
    // An OpenSSH 9 client's host-key list.
    ASSERT_TRUE(
        d.hostkey.Agree("ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256", agreed));
    // Only the RSA names are shared, and rsa-sha2-256 comes first in our table.
    EXPECT_EQ(agreed, "rsa-sha2-256");
}

// Builds the eight name-lists of a KEXINIT body.
CppsshBuffer KexLists(const std::vector<std::string>& lists) {
    // Each list is added in turn with AddString, so the reader sees them in the same order.
    CppsshBuffer b;
    CppsshPacketWriter w(b);
    for (const std::string& l : lists) {
        w.AddString(l);
    }
    return b;
}

// Each NegotiateAlgorithm call reads the next list from r, so the calls must follow the KEXINIT
// order. That order is kex, host key, cipher both ways, MAC both ways, then compression both ways.
TEST(CppsshAlgosTest, NegotiateInKexinitOrder) {
    CppsshAlgoSet s = CppsshAlgoSet::MakeDefault();
    CppsshBuffer b = KexLists({"diffie-hellman-group-exchange-sha1", "ssh-rsa", "aes256-ctr",
                               "aes128-ctr,aes256-ctr", "hmac-sha1", "hmac-sha2-256,hmac-sha1",
                               "none", "zlib,none"});
    CppsshPacketReader r(b);
    EXPECT_EQ(NegotiateAlgorithm(r, s.kex), KEX_DH_GEX_SHA1);
    EXPECT_EQ(NegotiateAlgorithm(r, s.hostkey), HOSTKEY_SSH_RSA);
    // The peer offers "aes128-ctr,aes256-ctr"; only aes256-ctr is in our table.
    EXPECT_EQ(NegotiateAlgorithm(r, s.crypto), CRYPTO_AES256_CTR);
    EXPECT_EQ(NegotiateAlgorithm(r, s.crypto), CRYPTO_AES256_CTR);
    // The first MAC list offers only hmac-sha1; the second offers both names, and our first
    // choice, hmac-sha2-256, wins.
    EXPECT_EQ(NegotiateAlgorithm(r, s.mac), MAC_HMAC_SHA1);
    EXPECT_EQ(NegotiateAlgorithm(r, s.mac), MAC_HMAC_SHA256);
    EXPECT_EQ(NegotiateAlgorithm(r, s.compression), COMPRESSION_NONE);
    EXPECT_EQ(NegotiateAlgorithm(r, s.compression), COMPRESSION_NONE);
    EXPECT_FALSE(r.IsFailed());

    // No common MAC: the none-agreed value.
    CppsshBuffer bad = KexLists({"hmac-md5"});
    CppsshPacketReader r2(bad);
    EXPECT_EQ(NegotiateAlgorithm(r2, s.mac), MAC_NONE_AGREED);
    // A list that is not there at all.
    EXPECT_EQ(NegotiateAlgorithm(r2, s.compression), COMPRESSION_NONE_AGREED);
    EXPECT_TRUE(r2.IsFailed());
}

// Prefer swaps the named row with the first row; it does not move the row to the front. Classic
// "sha2-256,sha1,md5" becomes "md5,sha1,sha2-256", not "md5,sha2-256,sha1". A name already first
// keeps the order and still returns true.
TEST(CppsshAlgosTest, PreferSwapsWithFirst) {
    CppsshAlgoSet c = CppsshAlgoSet::MakeClassic();
    EXPECT_TRUE(c.mac.Prefer("hmac-md5"));
    EXPECT_EQ(c.mac.JoinNames(), "hmac-md5,hmac-sha1,hmac-sha2-256");
    EXPECT_TRUE(c.mac.Prefer("hmac-md5"));
    EXPECT_EQ(c.mac.JoinNames(), "hmac-md5,hmac-sha1,hmac-sha2-256");
    EXPECT_FALSE(c.mac.Prefer("HMAC-MD5"));
    EXPECT_FALSE(c.mac.Prefer(""));
    EXPECT_EQ(c.mac.JoinNames(), "hmac-md5,hmac-sha1,hmac-sha2-256");
}

TEST(CppsshAlgosTest, FilterKeepsOrder) {
    CppsshAlgoSet d = CppsshAlgoSet::MakeDefault();
    // Filter keeps the rows the predicate accepts, in their order, and carries over the
    // none-agreed value.
    auto f = d.hostkey.Filter([](hostkeyMethods id) { return id != HOSTKEY_RSA_SHA2_512; });
    EXPECT_EQ(f.JoinNames(), "rsa-sha2-256,ssh-rsa,x509v3-ssh-rsa,x509v3-sign-rsa");
    EXPECT_EQ(f.GetNoneAgreed(), HOSTKEY_NONE_AGREED);
}

TEST(CppsshAlgosTest, PreferenceStatics) {
    // These statics act on the process-wide tables; 10 is the length of "aes256-ctr".
    EXPECT_EQ(IAWNimbSSH2Manager::getSupportedCiphers(nullptr), 10u);
    EXPECT_EQ(Supported(&IAWNimbSSH2Manager::getSupportedCiphers), "aes256-ctr");
    EXPECT_TRUE(IAWNimbSSH2Manager::setPreferredCipher("aes256-ctr"));
    EXPECT_FALSE(IAWNimbSSH2Manager::setPreferredCipher("aes128-ctr"));
    EXPECT_FALSE(IAWNimbSSH2Manager::setPreferredCipher(nullptr));
    EXPECT_EQ(Supported(&IAWNimbSSH2Manager::getSupportedCiphers), "aes256-ctr");

    // 23 is 13 + 1 + 9 for "hmac-sha2-256,hmac-sha1".
    EXPECT_EQ(IAWNimbSSH2Manager::getSupportedHmacs(nullptr), 23u);
    EXPECT_EQ(Supported(&IAWNimbSSH2Manager::getSupportedHmacs), "hmac-sha2-256,hmac-sha1");
    // hmac-md5 is refused because the current table has no MD5 row.
    EXPECT_FALSE(IAWNimbSSH2Manager::setPreferredHmac("hmac-md5"));
    EXPECT_FALSE(IAWNimbSSH2Manager::setPreferredHmac("HMAC-SHA1"));

    CppsshAlgoSet before = CppsshAlgoSet::Current();
    EXPECT_TRUE(IAWNimbSSH2Manager::setPreferredHmac("hmac-sha1"));
    EXPECT_EQ(Supported(&IAWNimbSSH2Manager::getSupportedHmacs), "hmac-sha1,hmac-sha2-256");
    EXPECT_EQ(CppsshAlgoSet::Current().mac.JoinNames(), "hmac-sha1,hmac-sha2-256");
    // A copy taken before the change keeps the order it was taken with.
    EXPECT_EQ(before.mac.JoinNames(), "hmac-sha2-256,hmac-sha1");
    // Puts the default order back for the tests that follow.
    EXPECT_TRUE(IAWNimbSSH2Manager::setPreferredHmac("hmac-sha2-256"));
    EXPECT_EQ(Supported(&IAWNimbSSH2Manager::getSupportedHmacs), "hmac-sha2-256,hmac-sha1");
}

// Transports copy the tables on their own threads while an application
// changes the preference: every copy is one whole order, never a torn one.
TEST(CppsshAlgosTest, CopiesAreWholeWhilePreferenceChanges) {
    std::atomic<bool> stop{false};
    // The changer alternates the two orders 2000 times while three readers copy the current table.
    // Any joined list other than the two whole orders counts as bad.
    std::thread changer([&] {
        for (int i = 0; i < 2000; ++i) {
            IAWNimbSSH2Manager::setPreferredHmac(i % 2 ? "hmac-sha1" : "hmac-sha2-256");
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string l = CppsshAlgoSet::Current().mac.JoinNames();
                if (l != "hmac-sha2-256,hmac-sha1" && l != "hmac-sha1,hmac-sha2-256") {
                    ++bad;
                }
            }
        });
    }
    changer.join();
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(bad, 0);
    // Leaves the default order in place whatever the last iteration set.
    IAWNimbSSH2Manager::setPreferredHmac("hmac-sha2-256");
}

TEST(CppsshAlgosTest, SharedRngGivesBytes) {
    uint8_t a[32] = {0};
    uint8_t b[32] = {0};
    // Two generators each fill 32 bytes; equal outputs would be vanishingly unlikely, so a match
    // points to no bytes being written or to a repeated stream.
    CppsshRng().randomize(a, sizeof(a));
    CppsshSharedRng()->randomize(b, sizeof(b));
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32),
              std::string(reinterpret_cast<char*>(b), 32));
}

}  // namespace
