// NETCONF sessions of the host against sshd's "netconf" subsystem, served by
// a small Python device: the device's hello, an rpc and its reply, two
// replies in one write, a marker split across writes, a device that ends the
// session, and one that never sends a marker.  The framing itself is tested
// on every way of cutting a stream into chunks.
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../nimbssh/SshdFixture.h"
#include "RecordingHost.h"
#include "SSH2ClientTransport.h"
#include "nimblang/NetConfObject.h"
#include "nimblang/NimbLang.h"

namespace {

// The device: sends its hello, then answers every rpc with a reply that
// names the rpc's message-id and the length of the message it received.
// Some rpcs ask for a particular way of writing the answer.
const char* kDevice = R"PY(
import os, re, sys, time
MARK = b"]]>]]>"
def put(data):
    while data:
        data = data[os.write(1, data):]
def reply(mid, body):
    return b'<rpc-reply message-id="' + mid + b'">' + body + b'</rpc-reply>'
put(b'<hello><capabilities><capability>urn:ietf:params:netconf:base:1.0</capability>'
    b'</capabilities><session-id>7</session-id></hello>' + MARK)
buf = b""
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    buf += chunk
    while MARK in buf:
        msg, buf = buf.split(MARK, 1)
        if msg.startswith(b"<hello"):
            continue
        m = re.search(rb'message-id="([^"]*)"', msg)
        mid = m.group(1) if m else b"none"
        if b"<two/>" in msg:
            put(reply(mid, b"<first/>") + MARK + reply(mid, b"<second/>") + MARK)
        elif b"<split/>" in msg:
            b2 = reply(mid, b"<split-b/>")
            put(reply(mid, b"<split-a/>") + MARK[:3])
            time.sleep(0.3)
            put(MARK[3:] + b2[:10])
            time.sleep(0.3)
            put(b2[10:] + MARK)
        elif b"<flood/>" in msg:
            block = b"x" * 65536
            for _ in range(int(sys.argv[1]) // 65536 + 2):
                put(block)
            time.sleep(5)
        elif b"<close-session/>" in msg:
            put(reply(mid, b"<ok/>") + MARK)
            sys.exit(0)
        else:
            put(reply(mid, b"<length>" + str(len(msg)).encode() + b"</length>") + MARK)
)PY";

// Returns the effective user's login name from the password database, or an empty string when
// there is no entry; the session logs in to the test sshd as whoever runs the tests.
std::string Self() {
    struct passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

// Gathers the "eventdata" parameter of each "ncdata" event in the order recorded, so index 0 is
// the device's hello and later entries are replies as the framer split them.
std::vector<std::string> Messages(CRecordingHost& aHost) {
    std::vector<std::string> out;
    for (const SRecordedEvent& e : aHost.Events()) {
        if (e.name == "ncdata") {
            out.push_back(e.params.GetParam("eventdata").c_str());
        }
    }
    return out;
}

// Counts recorded events with the given name; the bool comparison adds 0 or 1.
size_t Count(CRecordingHost& aHost, const std::string& aName) {
    size_t n = 0;
    for (const SRecordedEvent& e : aHost.Events()) {
        n += e.name == aName;
    }
    return n;
}

// Each test gets its own sshd whose "netconf" subsystem runs the device script from a fresh
// temporary directory, plus a fresh RSA user key.
class NetConfSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        // Without an OpenSSH server the whole fixture is skipped rather than failed.
        if (!sshtest::CSshdFixture::Available()) {
            GTEST_SKIP() << "OpenSSH server not installed";
        }
        ASSERT_FALSE(m_UserKey.Path().empty());
        char tmpl[] = "/tmp/vorn-netconf-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_Dir = tmpl;
        std::ofstream(m_Dir + "/device.py") << kDevice;
        std::string error;
        // The framer's default limit is passed to the script so a flood rpc writes limit/65536 + 2
        // blocks of 64 KiB, always more than the limit; for a limit of 131072 that is 4 blocks,
        // 262144 bytes.
        ASSERT_TRUE(m_Sshd.Start({"Subsystem netconf /usr/bin/python3 " + m_Dir + "/device.py " +
                                  std::to_string(CNetConfFramer::kDefaultLimit)},
                                 error))
            << error;
        std::ofstream(m_Sshd.Root() + "/authorized_keys") << m_UserKey.PublicKey();
        std::string knownHosts = m_Sshd.Root() + "/known_hosts";
        std::ofstream(knownHosts) << "[127.0.0.1]:" << m_Sshd.Port() << " "
                                  << sshtest::ReadFile(m_Sshd.Root() + "/host_rsa.pub");
        // The host-key policy is set through a static call, so it holds for every later transport
        // until TearDown clears it again.
        CAWSSH2ClientTransport::SetHostKeyPolicy(knownHosts.c_str(), "");
    }
    void TearDown() override {
        CAWSSH2ClientTransport::SetHostKeyPolicy("", "");
        std::error_code ec;
        if (!m_Dir.empty()) {
            std::filesystem::remove_all(m_Dir, ec);
        }
    }
    // Opens the session and waits for the subsystem and the device's hello.
    CAWAutoPtr<CNetConfObjectChannel> Open(CNetConfObjectManager& aTable, CRecordingHost& aHost) {
        // Session id 5 and object id 42 are what every posted event must carry; "ncup", "ncdown"
        // and "ncdata" are the event names the manager posts for up, down and each message.
        EXPECT_EQ(aTable.CreateClient("127.0.0.1", std::to_string(m_Sshd.Port()).c_str(), "",
                                      Self().c_str(), "", m_UserKey.Path().c_str(), 5, "ncup",
                                      "ncdown", "ncdata", 42),
                  AW_OK);
        // Waits until exactly one up event and one message (the hello) are seen, so tests start
        // with the subsystem open; the channel is channel 1 of the object keyed by server IP, or
        // empty when none exists.
        EXPECT_TRUE(sshtest::WaitFor([&] {
            return Count(aHost, "ncup") == 1 && Messages(aHost).size() == 1;
        })) << m_Sshd.Log();
        CAWAutoPtr<CNetConfObject> session = aTable.Find("127.0.0.1");
        return session.Get() ? session->FindChannel(1) : CAWAutoPtr<CNetConfObjectChannel>();
    }

    sshtest::CTempRsaKey m_UserKey;
    sshtest::CSshdFixture m_Sshd;
    std::string m_Dir;
};

TEST_F(NetConfSessionTest, HelloRpcsAndRepliesHoweverTheDeviceWritesThem) {
    CRecordingHost host;
    CNetConfObjectManager table(&host);
    CAWAutoPtr<CNetConfObjectChannel> channel = Open(table, host);
    ASSERT_TRUE(channel.Get());
    std::vector<std::string> got = Messages(host);
    // An rfind at position 0 is a starts-with check.
    EXPECT_EQ(got[0].rfind("<hello>", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("<session-id>7</session-id></hello>"), std::string::npos);
    for (const SRecordedEvent& e : host.Events()) {
        EXPECT_EQ(e.sessionId, 5);
        EXPECT_EQ(e.objectId, 42u);
        EXPECT_EQ(e.params.GetParam("serverip"), "127.0.0.1");
    }

    // Each message goes with exactly one marker: the device sees our hello
    // and an rpc of exactly its length, and nothing in between.
    const std::string rpc = R"(<rpc message-id="1"><get/></rpc>)";
    // The device ignores messages that begin with "<hello" and answers the rpc with the length it
    // received, so a reply naming exactly rpc.size() shows each send added one marker and no stray
    // bytes.
    ASSERT_EQ(channel->SendXmlData("<hello><capabilities/></hello>"), AW_OK);
    ASSERT_EQ(channel->SendXmlData(rpc.c_str()), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor([&] { return Messages(host).size() >= 2; }));
    EXPECT_EQ(Messages(host)[1], R"(<rpc-reply message-id="1"><length>)" +
                                     std::to_string(rpc.size()) + "</length></rpc-reply>");

    // Two replies in one write: both are posted at once.
    ASSERT_EQ(channel->SendXmlData(R"(<rpc message-id="2"><two/></rpc>)"), AW_OK);
    // Four messages means the hello, the length reply and both replies that arrived in a single
    // write.
    ASSERT_TRUE(sshtest::WaitFor([&] { return Messages(host).size() >= 4; }));
    // A marker cut in half, and the next reply in two parts.
    ASSERT_EQ(channel->SendXmlData(R"(<rpc message-id="3"><split/></rpc>)"), AW_OK);
    // The device writes the first reply with half a marker, pauses, then the rest of the marker
    // with ten bytes of the next reply, pauses, then the remainder; the framer must carry both
    // partial pieces across reads.
    ASSERT_TRUE(sshtest::WaitFor([&] { return Messages(host).size() >= 6; }));
    got = Messages(host);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[2], R"(<rpc-reply message-id="2"><first/></rpc-reply>)");
    EXPECT_EQ(got[3], R"(<rpc-reply message-id="2"><second/></rpc-reply>)");
    EXPECT_EQ(got[4], R"(<rpc-reply message-id="3"><split-a/></rpc-reply>)");
    EXPECT_EQ(got[5], R"(<rpc-reply message-id="3"><split-b/></rpc-reply>)");

    // The page ends the session: no event.
    EXPECT_EQ(table.Remove("127.0.0.1"), AW_OK);
    // After the page's own Remove the channel goes down; the pause gives any late "ncdown" time to
    // appear, and none may.
    EXPECT_TRUE(sshtest::WaitFor([&] { return !channel->IsConnected(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count(host, "ncdown"), 0u);
    EXPECT_EQ(channel->SendXmlData(rpc.c_str()), AW_ERROR_FAILURE);
}

// The device exits after replying to close-session, which must yield one "ncdown" even after a
// further pause; the object stays findable in the table, since only Remove takes it out.
TEST_F(NetConfSessionTest, TheDeviceEndingTheSessionIsOneDisconnectedEvent) {
    CRecordingHost host;
    CNetConfObjectManager table(&host);
    CAWAutoPtr<CNetConfObjectChannel> channel = Open(table, host);
    ASSERT_TRUE(channel.Get());
    ASSERT_EQ(channel->SendXmlData(R"(<rpc message-id="9"><close-session/></rpc>)"), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor([&] { return Count(host, "ncdown") == 1; }));
    EXPECT_EQ(Messages(host).back(), R"(<rpc-reply message-id="9"><ok/></rpc-reply>)");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count(host, "ncdown"), 1u);
    EXPECT_EQ(channel->SendXmlData("<rpc/>"), AW_ERROR_FAILURE);
    EXPECT_TRUE(table.Find("127.0.0.1").Get());
}

// The device floods past the bound without a marker and then sleeps, so the disconnect has to come
// from the host cutting the session; only the hello was ever posted.
TEST_F(NetConfSessionTest, ADeviceThatNeverSendsAMarkerIsCutOffAtTheBound) {
    CRecordingHost host;
    CNetConfObjectManager table(&host);
    CAWAutoPtr<CNetConfObjectChannel> channel = Open(table, host);
    ASSERT_TRUE(channel.Get());
    ASSERT_EQ(channel->SendXmlData(R"(<rpc message-id="4"><flood/></rpc>)"), AW_OK);
    ASSERT_TRUE(sshtest::WaitFor([&] { return Count(host, "ncdown") == 1; }, 60000));
    EXPECT_FALSE(channel->IsConnected());
    EXPECT_EQ(Messages(host).size(), 1u);  // the hello only
}

// Markers split the stream into "A", an empty message between two adjacent markers, and "BB]>]"
// whose trailing "]>" and "]]]" are false starts of a marker; "C" has no marker and stays pending.
TEST(NetConfFramer, EveryWayOfCuttingTheStreamGivesTheSameMessages) {
    const std::string stream = "A]]>]]>]]>]]>BB]>]]]>]]>C";
    const std::vector<std::string> want = {"A", "", "BB]>]"};
    // Up to three chunks, cut anywhere.
    for (size_t i = 0; i <= stream.size(); ++i) {
        for (size_t j = i; j <= stream.size(); ++j) {
            CNetConfFramer framer;
            std::vector<CAWString> got;
            ASSERT_TRUE(framer.Append(stream.data(), i, got));
            ASSERT_TRUE(framer.Append(stream.data() + i, j - i, got));
            ASSERT_TRUE(framer.Append(stream.data() + j, stream.size() - j, got));
            std::vector<std::string> texts;
            for (const CAWString& m : got) {
                texts.emplace_back(m.c_str(), m.size());
            }
            EXPECT_EQ(texts, want) << i << " " << j;
            EXPECT_EQ(framer.Pending(), "C");
        }
    }
}

// With a bound of 10 the finished 30-byte message is not counted; the leftover "0123456789" is
// exactly 10 bytes and allowed, but one more byte makes 11, so Append fails and empties the
// pending buffer.
TEST(NetConfFramer, TheBoundCountsOnlyTheUnfinishedMessage) {
    CNetConfFramer framer(10);
    std::vector<CAWString> got;
    std::string longMessage(30, 'x');
    longMessage += "]]>]]>0123456789";
    EXPECT_TRUE(framer.Append(longMessage.data(), longMessage.size(), got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 30u);
    EXPECT_EQ(framer.Pending(), "0123456789");
    EXPECT_FALSE(framer.Append("a", 1, got));
    EXPECT_EQ(framer.Pending(), "");
}

// A host with no NETCONF objects: sending to an unknown server fails and its console line names
// the server but never the sshdata payload, while disconnecting an unknown server still returns
// AW_OK.
TEST(NetConfHostFunctions, UnknownSessionsAndNoPayloadOnTheConsole) {
    CNimbLang nimblang;
    XMLParams send;
    send.AddParam("serverip", "192.0.2.1");
    send.AddParam("sshdata", "<rpc><secret-payload/></rpc>");
    CAWMessageBlock block(static_cast<size_t>(0));
    // Stdout is captured around the call so the console text can be searched.
    testing::internal::CaptureStdout();
    int sent = nimblang.OnRemoteCall(1, 2, "netconf.SendData", &send, &block);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent, AW_ERROR_FAILURE);
    EXPECT_NE(console.find("can not find the object,192.0.2.1"), std::string::npos) << console;
    EXPECT_EQ(console.find("secret-payload"), std::string::npos) << console;
    EXPECT_EQ(nimblang.OnRemoteCall(1, 2, "netconf.Disconnect", &send, &block), AW_OK);
}

}  // namespace
