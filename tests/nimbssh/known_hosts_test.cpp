// Which known_hosts entries vouch for a server's host key: an outgoing
// client matches the server's address and port as OpenSSH writes them
// ("host" for port 22, "[host]:port" otherwise); a call-home acceptor,
// whose peer port is the device's random source port, matches the device's
// address on any port.
#include <unistd.h>

#include <botan/base64.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"

namespace {

class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override {}
};

// A client transport attached to a memory transport whose peer is
// 127.0.0.1 port 2222.
class CAttachedClient {
public:
    explicit CAttachedClient(bool aCalledHome)
        : m_pTcp(new CMemoryTransport),
          m_pTransport(new CAWSSH2ClientTransport(1, nullptr, 0, &m_Owner)) {
        m_pTransport->SetRequireHostKeyCheck(aCalledHome);
        m_pTransport->SetCalledHome(aCalledHome);
        CAWAutoPtr<IAWTransport> tcp(m_pTcp.Get());
        m_pTransport->SetTransportHandle(tcp);
    }
    ~CAttachedClient() { m_pTransport->Disconnect(AW_OK); }
    bool Check(const CppsshBuffer& aKeyBlob) { return m_pTransport->CheckServerHostKey(aKeyBlob); }

private:
    COwner m_Owner;
    CAWAutoPtr<CMemoryTransport> m_pTcp;
    CAWAutoPtr<CAWSSH2ClientTransport> m_pTransport;
};

class KnownHostsTest : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-known-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_Dir = tmpl;
    }
    void TearDown() override {
        CAWSSH2ClientTransport::SetHostKeyPolicy("", "");
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    // A known_hosts file of one entry for aNames and aKey.
    void Write(const std::string& aNames, const CppsshBuffer& aKey) {
        std::string path = m_Dir + "/known_hosts";
        std::ofstream(path) << "# known hosts\n"
                            << aNames << " ssh-rsa "
                            << Botan::base64_encode(aKey.data(), aKey.size()) << " a comment\n";
        CAWSSH2ClientTransport::SetHostKeyPolicy(path.c_str(), "");
    }
    std::string m_Dir;
};

using namespace std::string_literals;

CppsshBuffer Blob(const std::string& aText) {
    return CppsshBuffer(aText.begin(), aText.end());
}

TEST_F(KnownHostsTest, ACallHomeAcceptorKnowsTheDeviceByItsAddressOnAnyPort) {
    const CppsshBuffer key = Blob("\x00\x00\x00\x07ssh-rsa the device's key"s);
    const CppsshBuffer other = Blob("\x00\x00\x00\x07ssh-rsa another key"s);
    struct Case {
        const char* names;
        bool sameKey;
        bool outgoing;  // an ordinary client to 127.0.0.1 port 2222
        bool calledHome;
    } cases[] = {
        {"[127.0.0.1]:2222", true, true, true},
        {"127.0.0.1", true, false, true},
        {"[127.0.0.1]:830", true, false, true},
        {"[127.0.0.1]:4334", true, false, true},
        {"device.example,[127.0.0.1]:830", true, false, true},
        {"[127.0.0.1]:830", false, false, false},
        {"127.0.0.1", false, false, false},
        {"[127.0.0.1]:", true, false, false},
        {"[127.0.0.1]:83x", true, false, false},
        {"[127.0.0.1]", true, false, false},
        {"127.0.0.10", true, false, false},
        {"[127.0.0.10]:830", true, false, false},
        {"127.0.0.2,[127.0.0.2]:2222", true, false, false},
        {"!127.0.0.1", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.names) + (c.sameKey ? " same key" : " other key"));
        Write(c.names, c.sameKey ? key : other);
        EXPECT_EQ(CAttachedClient(false).Check(key), c.outgoing);
        EXPECT_EQ(CAttachedClient(true).Check(key), c.calledHome);
    }
}

}  // namespace
