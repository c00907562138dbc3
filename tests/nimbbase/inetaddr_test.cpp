/*
 * Tests CAWInetAddr, CAWIPAddress and CAWMacAddress, mostly through tables that pair an input text
 * with the expected result code, family, display text, port or classification flags. Literal IPv4
 * and IPv6 addresses are parsed from "host:port" text or from a host and a port, and malformed
 * literals and ports beyond 16 bits are refused as invalid arguments. A host name is instead
 * handed to CAWDnsManager, here with a lookup function installed by the test, and the caller polls
 * TryResolve until it stops returning AW_ERROR_WOULD_BLOCK. Ordering, equality and hash are
 * checked so that addresses can serve as std::map keys.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "nimbbase/AWDnsManager.h"
#include "nimbbase/AWInetAddr.h"

namespace {

// One row of SetHostPortTable: the text given to Set and the expected result; the family, display
// text and port are read only for rows expecting AW_OK, so refused rows leave them zero or null.
struct HostPortCase {
    const char* text;
    AwResult rv;
    int family;
    const char* display;
    unsigned short port;
};

TEST(InetAddr, SetHostPortTable) {
    const HostPortCase cases[] = {
        {"10.0.0.1:8080", AW_OK, AF_INET, "10.0.0.1", 8080},
        {"10.0.0.1", AW_OK, AF_INET, "10.0.0.1", 0},
        {"127.0.0.1:65535", AW_OK, AF_INET, "127.0.0.1", 65535},
        {"0.0.0.0:0", AW_OK, AF_INET, "0.0.0.0", 0},
        // A port beyond 16 bits is refused rather than wrapped to 4464.
        {"1.2.3.4:70000", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"1.2.3.4:65536", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"1.2.3.4:", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"1.2.3.4:80x", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"1.2.3.4:-1", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        // Malformed addresses are not host names: refused without a lookup.
        {"1.2.3.4.5:80", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"256.1.1.1:80", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"1.2.3:80", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"bad host:80", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"-bad.example:80", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
        {":80", AW_ERROR_INVALID_ARG, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CAWInetAddr a;
        EXPECT_EQ(c.rv, a.Set(c.text));
        if (c.rv == AW_OK) {
            EXPECT_EQ(c.family, a.GetType());
            // An IPv4 address reports 16, the size of sockaddr_in; the IPv6 test below expects 28,
            // the size of sockaddr_in6.
            EXPECT_EQ(16, a.GetSize());
            EXPECT_STREQ(c.display, a.GetIpDisplayName().c_str());
            EXPECT_EQ(c.port, a.GetPort());
            EXPECT_EQ(1, a.IsResolved());
        }
    }
    CAWInetAddr a;
    EXPECT_EQ(AW_ERROR_INVALID_ARG, a.Set(static_cast<const char*>(nullptr)));
    std::string longHost(512, 'a');
    // A 512-character host name gets AW_ERROR_NOT_AVAILABLE, a different code from the malformed
    // rows, which all get AW_ERROR_INVALID_ARG.
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, a.Set((longHost + ":80").c_str()));
}

TEST(InetAddr, SetHostAndPortLiterals) {
    CAWInetAddr a;
    ASSERT_EQ(AW_OK, a.Set("::1", 80));
    EXPECT_EQ(AF_INET6, a.GetType());
    EXPECT_EQ(28, a.GetSize());
    EXPECT_EQ(80, a.GetPort());
    EXPECT_STREQ("::1", a.GetIpDisplayName().c_str());
    // The raw address of an IPv6 literal is 16 bytes; for ::1 only the last byte is 1.
    EXPECT_EQ(16, a.GeIPAddrSize());
    uint8_t b[16];
    ASSERT_EQ(AW_OK, a.GetIp6AddrIn16Bytes(b));
    EXPECT_EQ(1, b[15]);
    // An IPv6 address gives 0 from GetIpAddrIn4Bytes rather than any part of its 16 bytes.
    EXPECT_EQ(0u, a.GetIpAddrIn4Bytes());
    // The host-and-port form refuses a null host with AW_ERROR_FAILURE, whereas the one-argument
    // Set refuses it with AW_ERROR_INVALID_ARG.
    EXPECT_EQ(AW_ERROR_FAILURE, a.Set(nullptr, 1));

    CAWInetAddr v4("192.168.1.20", 443);
    EXPECT_EQ(AF_INET, v4.GetType());
    EXPECT_EQ(htonl(0xC0A80114), v4.GetIpAddrIn4Bytes());
    EXPECT_EQ(0xC0A80114u, v4.get_ip_address());
    EXPECT_EQ(443, v4.GetPort());
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(v4.GetPtr());
    ASSERT_NE(nullptr, sin);
    EXPECT_EQ(AF_INET, sin->sin_family);
    EXPECT_EQ(htons(443), sin->sin_port);
    EXPECT_EQ(AW_ERROR_FAILURE, v4.GetIp6AddrIn16Bytes(b));
}

TEST(InetAddr, ConstructorsAndSetters) {
    CAWInetAddr any;
    EXPECT_EQ(AF_INET, any.GetType());
    EXPECT_EQ(16, any.GetSize());
    EXPECT_STREQ("0.0.0.0", any.GetIpDisplayName().c_str());
    EXPECT_TRUE(any == CAWInetAddr::s_InetAddrAny);

    CAWInetAddr any6(AF_INET6);
    EXPECT_EQ(28, any6.GetSize());
    EXPECT_STREQ("::", any6.GetIpDisplayName().c_str());

    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(99);
    sin.sin_addr.s_addr = htonl(0x7F000001);
    CAWInetAddr fromSin(&sin);
    EXPECT_STREQ("127.0.0.1", fromSin.GetIpDisplayName().c_str());
    EXPECT_EQ(0, fromSin.GetPort());

    CAWInetAddr a;
    EXPECT_EQ(AW_OK, a.SetIpAddrBy4Bytes(0x01020304, 0));
    EXPECT_STREQ("1.2.3.4", a.GetIpDisplayName().c_str());
    EXPECT_EQ(AW_OK, a.SetIpAddrBy4Bytes(htonl(0x05060708), 1));
    EXPECT_STREQ("5.6.7.8", a.GetIpDisplayName().c_str());
    // A literal only: a malformed or name text never reaches the resolver.
    EXPECT_EQ(AW_ERROR_INVALID_ARG, a.SetIpAddrByString("localhost"));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, a.SetIpAddrByString("1.2.3"));
    // Both refused strings leave the address set before them unchanged.
    EXPECT_STREQ("5.6.7.8", a.GetIpDisplayName().c_str());

    CAWInetAddr odd;
    // A type that is neither AF_INET nor AF_INET6 makes each accessor below fall back: SetPort
    // fails, pointers are null, hash is 0 and the display text is empty.
    odd.set_type(0);
    EXPECT_EQ(AW_ERROR_FAILURE, odd.SetPort(1));
    EXPECT_EQ(0, odd.GetPort());
    EXPECT_EQ(nullptr, odd.GetPtr());
    EXPECT_EQ(nullptr, odd.GetIpAddrPointer());
    EXPECT_EQ(0u, odd.hash());
    EXPECT_STREQ("", odd.GetIpDisplayName().c_str());
    // The static size is 28, the larger of the two family sizes, so a buffer of that size fits
    // either family.
    EXPECT_EQ(28, CAWInetAddr::GetInetAddrSize());
}

TEST(InetAddr, EqualityOrderAndHash) {
    CAWInetAddr a("1.2.3.4", 80), b("1.2.3.4", 81), c("1.2.3.5", 1), d("::1", 1);
    EXPECT_TRUE(a == CAWInetAddr("1.2.3.4:80"));
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(c < d);
    EXPECT_FALSE(d < c);
    EXPECT_FALSE(a < a);
    CAWInetAddr e("::1", 2), f("::2", 1);
    EXPECT_TRUE(d < e);
    EXPECT_TRUE(e < f);

    // The IPv4 hash is the host-order address plus the port: 0x01020304 + 80.
    EXPECT_EQ((1u << 24) + (2u << 16) + (3u << 8) + 4u + 80u, a.hash());
    uint32_t h6 = 1;
    h6 += 0x01000000;  // byte 15 of ::1 is the top byte of the last native word
    EXPECT_EQ(h6, d.hash());

    std::map<CAWInetAddr, int> m;
    m[a] = 1;
    m[b] = 2;
    m[d] = 3;
    // Equal to a, so this assignment overwrites a's entry instead of adding a fourth one.
    m[CAWInetAddr("1.2.3.4:80")] = 4;
    EXPECT_EQ(3u, m.size());
    EXPECT_EQ(4, m[a]);
}

TEST(InetAddr, TextHelpers) {
    unsigned long out = 7;
    EXPECT_EQ(1, CAWInetAddr::IpAddrStringTo4Bytes("255.255.255.255", out));
    EXPECT_EQ(0xFFFFFFFFul, out);
    EXPECT_EQ(1, CAWInetAddr::IpAddrStringTo4Bytes("", out));
    EXPECT_EQ(0ul, out);
    EXPECT_EQ(0, CAWInetAddr::IpAddrStringTo4Bytes("1.2.3.256", out));
    uint8_t b[16];
    memset(b, 0xAB, sizeof(b));
    EXPECT_EQ(1, CAWInetAddr::Ip6AddrStringTo16Bytes("", b));
    EXPECT_EQ(0xAB, b[0]);
    EXPECT_EQ(1, CAWInetAddr::Ip6AddrStringTo16Bytes("fe80::1", b));
    EXPECT_EQ(0xFE, b[0]);
    // A triple colon is rejected; b still holds the bytes of fe80::1 afterwards, which print back
    // in compressed form.
    EXPECT_EQ(0, CAWInetAddr::Ip6AddrStringTo16Bytes("fe80:::1", b));
    EXPECT_STREQ("fe80::1", CAWInetAddr::IpAddr6BytesToString(b).c_str());
    EXPECT_STREQ("10.1.2.3", CAWInetAddr::IpAddr4BytesToString(htonl(0x0A010203)).c_str());

    CAWInetAddr a("10.9.8.7", 1);
    char small[5];
    EXPECT_STREQ("10.9", a.GetHostAddr(small, sizeof(small)));
}

// The no-argument GetHostAddr keeps its text per thread: another thread's
// call never changes what this thread read.
TEST(InetAddr, HostAddrBufferIsPerThread) {
    CAWInetAddr mine("10.0.0.1", 1);
    const char* text = mine.GetHostAddr();
    std::atomic<bool> done{false};
    std::thread other([&] {
        CAWInetAddr theirs("192.168.200.200", 2);
        for (int i = 0; i < 1000; ++i) {
            theirs.GetHostAddr();
        }
        done = true;
    });
    other.join();
    EXPECT_TRUE(done);
    EXPECT_STREQ("10.0.0.1", text);
}

// A host name resolves in the background through the DNS manager; the
// address keeps its port when the answer arrives.
TEST(InetAddr, HostNameResolvesInBackground) {
    std::atomic<int> calls{0};
    // The installed lookup answers one name with a single address, a second name with success but
    // no address, and any other name with EAI_NONAME.
    CAWDnsManager::Instance()->SetLookupFunction(
        [&calls](const CAWString& aHost, std::vector<CAWInetAddr>& aOut) -> int {
            ++calls;
            if (aHost == "inetaddr-test.invalid") {
                aOut.push_back(CAWInetAddr("10.20.30.40", 0));
                return 0;
            }
            if (aHost == "empty-test.invalid") {
                return 0;
            }
            return EAI_NONAME;
        });
    CAWInetAddr a;
    // A host name cannot be answered at once: Set returns AW_ERROR_WOULD_BLOCK and keeps the name
    // visible through GetHostName while unresolved.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, a.Set("inetaddr-test.invalid", 8080));
    EXPECT_EQ(0, a.IsResolved());
    EXPECT_STREQ("inetaddr-test.invalid", a.GetHostName().c_str());
    AwResult rv = AW_ERROR_WOULD_BLOCK;
    // Polls every 10 ms for up to 500 tries, about five seconds, before the assertion fails.
    for (int i = 0; i < 500 && rv == AW_ERROR_WOULD_BLOCK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rv = a.TryResolve();
    }
    ASSERT_EQ(AW_OK, rv);
    EXPECT_EQ(1, a.IsResolved());
    EXPECT_STREQ("10.20.30.40", a.GetIpDisplayName().c_str());
    // The lookup answered with port 0, yet the port given to Set survives the answer.
    EXPECT_EQ(8080, a.GetPort());

    // A name that exists without any address never becomes 0.0.0.0.
    CAWInetAddr b;
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, b.Set("empty-test.invalid", 1));
    rv = AW_ERROR_WOULD_BLOCK;
    for (int i = 0; i < 500 && rv == AW_ERROR_WOULD_BLOCK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rv = b.TryResolve();
    }
    // A successful lookup with an empty list ends as AW_ERROR_FAILURE and the address stays
    // unresolved.
    EXPECT_EQ(AW_ERROR_FAILURE, rv);
    EXPECT_EQ(0, b.IsResolved());
    CAWDnsManager::Instance()->Shutdown();
    // The installed lambda captures the local counter by reference, so it is cleared before the
    // counter goes out of scope.
    CAWDnsManager::Instance()->SetLookupFunction(nullptr);
}

// One row of ParseAndClassifyTable: the text, expected validity, the dotted form (empty when
// invalid) and the loopback, multicast, private and broadcast flags.
struct IPCase {
    const char* text;
    int valid;
    const char* dotted;
    int loopback, multicast, priv, broadcast;
};

TEST(IPAddress, ParseAndClassifyTable) {
    const IPCase cases[] = {
        {"127.0.0.1", 1, "127.0.0.1", 1, 0, 0, 0},
        {"239.1.1.1", 1, "239.1.1.1", 0, 1, 0, 0},
        {"224.0.0.1", 1, "224.0.0.1", 0, 1, 0, 0},
        {"192.168.0.7", 1, "192.168.0.7", 0, 0, 1, 0},
        {"192.168.1.1", 1, "192.168.1.1", 0, 0, 1, 0},
        {"172.16.0.1", 1, "172.16.0.1", 0, 0, 1, 0},
        {"172.20.0.1", 1, "172.20.0.1", 0, 0, 1, 0},
        {"172.31.255.1", 1, "172.31.255.1", 0, 0, 1, 0},
        {"172.32.0.1", 1, "172.32.0.1", 0, 0, 0, 0},
        {"10.200.0.1", 1, "10.200.0.1", 0, 0, 1, 0},
        {"255.255.255.255", 1, "255.255.255.255", 0, 0, 0, 1},
        {"8.8.8.8", 1, "8.8.8.8", 0, 0, 0, 0},
        {"01.2.3.4", 1, "1.2.3.4", 0, 0, 0, 0},
        {"0.0.0.0", 1, "0.0.0.0", 0, 0, 0, 0},
        {"1.2.3", 0, "", 0, 0, 0, 0},
        {"1.2.3.4.5", 0, "", 0, 0, 0, 0},
        {"256.1.1.1", 0, "", 0, 0, 0, 0},
        {"00.1.1.1", 0, "", 0, 0, 0, 0},
        {"1..2.3", 0, "", 0, 0, 0, 0},
        {"1.2.3.a", 0, "", 0, 0, 0, 0},
        {"1234.1.1.1", 0, "", 0, 0, 0, 0},
        {"", 0, "", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CAWIPAddress ip(c.text);
        EXPECT_EQ(c.valid, ip.IsValid());
        EXPECT_STREQ(c.dotted, ip.ToString().c_str());
        EXPECT_EQ(c.loopback, ip.IsLoopback());
        EXPECT_EQ(c.multicast, ip.IsMultiCast());
        EXPECT_EQ(c.priv, ip.IsPrivate());
        EXPECT_EQ(c.broadcast, ip.IsBroadCast());
    }
}

TEST(IPAddress, MaskCopyAndLocalhost) {
    CAWIPAddress ip("192.168.37.200"), mask("255.255.255.0");
    ip.Mask(mask);
    EXPECT_STREQ("192.168.37.0", ip.ToString().c_str());
    CAWIPAddress invalid;
    // Masking with a default-constructed, invalid address leaves the already masked value
    // unchanged.
    ip.Mask(invalid);
    EXPECT_STREQ("192.168.37.0", ip.ToString().c_str());
    CAWIPAddress copy(ip);
    uint8_t o[4];
    copy.ToOctet(o);
    EXPECT_EQ(192, o[0]);
    EXPECT_EQ(0, o[3]);
    CAWIPAddress set;
    // SetIPAddr takes the value in network order, hence the htonl.
    set.SetIPAddr(htonl(0x7F000001));
    EXPECT_TRUE(set.IsLoopback());

    CAWIPAddress local("localhost");
    ASSERT_TRUE(local.IsValid());
    EXPECT_STREQ("127.0.0.1", local.ToString().c_str());
    int err = 1;
    EXPECT_STREQ("localhost", local.ResolveHostname(err).c_str());
    EXPECT_EQ(0, err);
    in_addr a;
    EXPECT_EQ(0, CAWIPAddress::ResolveToAddress("localhost", a));
    EXPECT_EQ(htonl(0x7F000001), a.s_addr);
}

struct MacCase {
    const char* text;
    bool valid;
    const char* formatted;
};

// Only six colon-separated hex pairs are accepted, in either case, and they print in lower case;
// each refused text leaves the address all zero.
TEST(MacAddress, ParseFormatTable) {
    const MacCase cases[] = {
        {"AA:BB:CC:DD:EE:FF", true, "aa:bb:cc:dd:ee:ff"},
        {"00:1a:2B:3c:4D:5e", true, "00:1a:2b:3c:4d:5e"},
        {"aa-bb-cc-dd-ee-ff", false, "00:00:00:00:00:00"},
        {"aa:bb:cc:dd:ee", false, "00:00:00:00:00:00"},
        {"aa:bb:cc:dd:ee:fg", false, "00:00:00:00:00:00"},
        {"aa:bb:cc:dd:ee:ff:00", false, "00:00:00:00:00:00"},
        {"", false, "00:00:00:00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CAWMacAddress m(c.text);
        EXPECT_EQ(c.valid, m.IsValid());
        EXPECT_STREQ(c.formatted, m.ToString());
    }
    CAWMacAddress m;
    EXPECT_FALSE(m.IsValid());
    const uint8_t o[6] = {1, 2, 3, 4, 5, 6};
    m.SetMacAddr(o);
    EXPECT_STREQ("01:02:03:04:05:06", m.ToString());
    EXPECT_FALSE(m.IsValid());
}

TEST(MacAddress, Hash) {
    CAWMacAddress ff("ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(static_cast<uint32_t>(-10023), ff.hashFunction());
    CAWMacAddress m("01:02:03:04:05:06");
    // The hash takes the address as three big-endian 16-bit pairs (0x0102, 0x0304, 0x0506) and
    // sums each times its own weight.
    EXPECT_EQ(19u * 0x102 + 13u * 0x304 + 7u * 0x506, m.hashFunction());
}

}  // namespace
