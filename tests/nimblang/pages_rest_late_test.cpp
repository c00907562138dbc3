// A page answers a request late, after its client has had the layer's 504
// and gone, while the next client waits: the late answer reaches nobody.
// The engine runs once per process, hence a file of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../httpweave/HttpTestSupport.h"
#include "nimblang/RestfulServer.h"
#include "pages_test_support.h"

namespace {

const std::string& g_root = hosttest::Root().Path();

// A request the page leaves unanswered gets the layer's 504 after this long;
// read at the layer's first use.
const int s_EnvSet = [] {
    setenv("VORN_HTTP_RESPONSE_TIMEOUT_MS", "3000", 1);
    return 0;
}();

using hosttest::CPageRun;
using hosttest::CReportHost;
using httptest::FreePort;
using httptest::RunCapture;

// A page that keeps the transportid of a request it does not answer (as one
// that waits on a database or a remote call would) and answers it later,
// once its client has had the layer's 504 and gone, while the next client
// waits for its own answer: the late answer reaches nobody, and the next
// client gets only the answer meant for it.
std::string LatePage(unsigned short port) {
    return R"PAGE(<nimblang scope="application">
<params name="p" type="string"/>
<params name="late" type="string"/>
<params name="resp" type="string"/>
<params name="out" type="string"/>
<events>
)PAGE" + hosttest::WebServerStartup(port) +
           R"PAGE(<onevent event="oncreated">
  <set name="late" paramname="objectid" value="event.getParam('objectid').toString()"/>
  <set name="resp" paramname="objectid" value="event.getParam('objectid').toString()"/>
  <set name="out" paramname="result" value="event.getParam('objectid').toString()"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
</onevent>
<onevent event="onrequest">
  <if cond="event.getParam('requestpath').toString() == '/slow'">
    <then>
      <set name="late" paramname="transportid" value="event.getParam('transportid').toString()"/>
      <set name="late" paramname="responsedata" value="'late answer for the first client'"/>
    </then>
    <else>
      <remotecall method="restful.SendHttpResponse" params="late"/>
      <set name="resp" paramname="transportid" value="event.getParam('transportid').toString()"/>
      <set name="resp" paramname="responsedata" value="'answer for the second client'"/>
      <remotecall method="restful.SendHttpResponse" params="resp"/>
    </else>
  </if>
</onevent>
</events>
</nimblang>
)PAGE";
}

TEST(PagesRest, ALateAnswerReachesNoOtherClient) {
    const unsigned short port = FreePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    CPageRun run;
    CReportHost& host = run.Host();
    ASSERT_EQ(0, run.Start("late.xml", LatePage(port)));
    ASSERT_TRUE(hosttest::WaitUntil([&] { return !host.Reports().empty(); }));
    CAWAutoPtr<CRestfulServer> server =
        host.GetServerManager().FindServer(std::atoi(host.Reports()[0].c_str()));
    ASSERT_NE(server.Get(), nullptr) << host.Reports()[0];

    // The first client is left waiting and gets 504; its channel goes.
    std::string out;
    ASSERT_EQ(0, RunCapture("curl -s -i --max-time 20 " + url + "/slow 2>&1", out));
    EXPECT_EQ(0u, out.find("HTTP/1.1 504")) << out;
    ASSERT_TRUE(hosttest::WaitUntil([&] { return server->GetChannelCount() == 0; }));

    // The second client's request makes the page answer the first one
    // late, then this one.
    ASSERT_EQ(0, RunCapture("curl -s -i --max-time 20 " + url + "/fast 2>&1", out));
    EXPECT_EQ(0u, out.find("HTTP/1.1 200")) << out;
    EXPECT_NE(std::string::npos, out.find("\r\n\r\nanswer for the second client")) << out;
    EXPECT_EQ(std::string::npos, out.find("late answer")) << out;
}

}  // namespace
