// A page run by the real engine inside the host opens a shell on a stock
// OpenSSH sshd with a key under the project home, sends a command once the
// shell is up, reads its output from data events and ends the shell; every
// event it gets is passed on through "nimblang.PostEvent".
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../nimbssh/SshdFixture.h"
#include "SSH2ClientTransport.h"
#include "pages_test_support.h"

namespace {

// The process root the host is homed at; the page's key is copied under it as key_rsa, which the
// page names by that bare name.
const std::string& g_root = hosttest::Root().Path();

using hosttest::CPageRun;
using hosttest::CReportHost;

// The effective user's login name, or an empty string when getpwuid finds no entry; the page logs
// in as this user, whose authorized key the test writes into the sshd fixture's root.
std::string Self() {
    struct passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

// On "sshup" the page sends a command whose output holds vorn-42 only once the shell expands
// $((40+2)), so the shell's echo of the typed line never matches; the first data chunk holding
// vorn-42 makes it send exit, which ends the shell and brings "sshdown".
std::string Page(int port) {
    return R"PAGE(<nimblang scope="application">
<params name="p" type="string"/>
<params name="send" type="string"/>
<params name="out" type="string"/>
<events>
<onevent event="bundleapp.startup">
  <set name="p" paramname="serverip" value="'127.0.0.1'"/>
  <set name="p" paramname="serverport" value="')PAGE" +
           std::to_string(port) + R"PAGE('"/>
  <set name="p" paramname="username" value="')PAGE" +
           Self() + R"PAGE('"/>
  <set name="p" paramname="keyFile" value="'key_rsa'"/>
  <set name="p" paramname="keepalive" value="'enable'"/>
  <set name="p" paramname="connectedevent" value="'sshup'"/>
  <set name="p" paramname="disconnectevent" value="'sshdown'"/>
  <set name="p" paramname="dataevent" value="'sshdata'"/>
  <remotecall method="ssh.StartClient" params="p"/>
</onevent>
<onevent event="sshup">
  <set name="out" paramname="result" value="'up:' + event.getParam('serverip').toString()"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
  <set name="send" paramname="serverip" value="event.getParam('serverip').toString()"/>
  <set name="send" paramname="sshdata" value="'echo vorn-$((40+2))\n'"/>
  <remotecall method="ssh.SendData" params="send"/>
</onevent>
<onevent event="sshdata">
  <set name="out" paramname="result" value="'data:' + event.getParam('eventdata').toString()"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
  <if cond="event.getParam('eventdata').toString().indexOf('vorn-42') >= 0">
    <then>
      <set name="send" paramname="sshdata" value="'exit\n'"/>
      <remotecall method="ssh.SendData" params="send"/>
    </then>
  </if>
</onevent>
<onevent event="sshdown">
  <set name="out" paramname="result" value="'down:' + event.getParam('serverip').toString()"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
</onevent>
</events>
</nimblang>
)PAGE";
}

TEST(PagesSsh, APageRunsACommandInAShellAndReadsItsOutput) {
    if (!sshtest::CSshdFixture::Available()) {
        GTEST_SKIP() << "OpenSSH server not installed";
    }
    sshtest::CTempRsaKey userKey;
    ASSERT_FALSE(userKey.Path().empty());
    sshtest::CSshdFixture sshd;
    std::string error;
    ASSERT_TRUE(sshd.Start({}, error)) << error;
    // The known_hosts line takes the "[host]:port key" form, pinning the fixture's host key to the
    // port sshd listens on.
    std::ofstream(sshd.Root() + "/authorized_keys") << userKey.PublicKey();
    const std::string knownHosts = sshd.Root() + "/known_hosts";
    std::ofstream(knownHosts) << "[127.0.0.1]:" << sshd.Port() << " "
                              << sshtest::ReadFile(sshd.Root() + "/host_rsa.pub");
    // The client transport checks the server's host key against this file until the policy is
    // cleared again after the run.
    CAWSSH2ClientTransport::SetHostKeyPolicy(knownHosts.c_str(), "");
    // The page names its key inside the project home.
    std::filesystem::copy_file(userKey.Path(), g_root + "/key_rsa",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(g_root + "/key_rsa", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);

    {
        // Scoped so the host and engine stop before the host key policy is cleared below.
        CPageRun run;
        CReportHost& host = run.Host();
        ASSERT_EQ(0, run.Start("ssh.xml", Page(sshd.Port())));
        // Up to 20000 ms, since the login, the command and the shell's end all happen before
        // "down"; the sshd log explains a timeout.
        ASSERT_TRUE(hosttest::WaitUntil([&] { return host.Reported("down:127.0.0.1"); }, 20000))
            << sshd.Log();
        const std::vector<std::string> got = host.Reports();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ("up:127.0.0.1", got.front());
        EXPECT_EQ("down:127.0.0.1", got.back());
        std::string output;
        // Every report between "up" and "down" must be a data chunk; the chunks are joined because
        // the command's output may be split over several events, and substr(5) drops the "data:"
        // prefix.
        for (size_t i = 1; i + 1 < got.size(); ++i) {
            ASSERT_EQ(0u, got[i].find("data:")) << got[i];
            output += got[i].substr(5);
        }
        EXPECT_NE(std::string::npos, output.find("vorn-42")) << output;
    }
    // Clears the host key policy so no later test inherits this fixture's known_hosts.
    CAWSSH2ClientTransport::SetHostKeyPolicy("", "");
}

}  // namespace
