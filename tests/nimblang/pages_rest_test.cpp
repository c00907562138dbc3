// A page run by the real engine inside the host makes a web server, answers
// each request event with its own status, header and body (curl reads the
// answer), and accepts a WebSocket upgrade whose texts it echoes back to a
// Python websockets client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../httpweave/HttpTestSupport.h"
#include "pages_test_support.h"
#include "nimblang/RestfulServer.h"

namespace {

const std::string& g_root = hosttest::Root().Path();

using hosttest::CPageRun;
using hosttest::CReportHost;
using httptest::FreePort;
using httptest::RunCapture;

std::string Page(unsigned short port) {
    return R"PAGE(<nimblang scope="application">
<params name="p" type="string"/>
<params name="resp" type="string"/>
<params name="ws" type="string"/>
<params name="out" type="string"/>
<events>
)PAGE" + hosttest::WebServerStartup(port) +
           R"PAGE(<onevent event="oncreated">
  <set name="resp" paramname="objectid" value="event.getParam('objectid').toString()"/>
  <set name="ws" paramname="objectid" value="event.getParam('objectid').toString()"/>
  <set name="ws" paramname="openevent" value="'wsopen'"/>
  <set name="ws" paramname="dataevent" value="'wsdata'"/>
  <set name="ws" paramname="disconnectevent" value="'wsclose'"/>
  <set name="out" paramname="result" value="event.getParam('result').toString()"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
</onevent>
<onevent event="onrequest">
  <if cond="event.getParam('requestpath').toString() == '/chat'">
    <then>
      <set name="ws" paramname="transportid" value="event.getParam('transportid').toString()"/>
      <remotecall method="restful.AcceptWebSocket" params="ws"/>
    </then>
    <else>
      <set name="resp" paramname="transportid" value="event.getParam('transportid').toString()"/>
      <set name="resp" paramname="status" value="'201'"/>
      <set name="resp" paramname="statustext" value="'Created'"/>
      <set name="resp" paramname="X-Page" value="'answered'"/>
      <set name="resp" paramname="responsedata" value="event.getParam('method').toString() + ' ' + event.getParam('requestpath').toString() + ' [' + event.getParam('eventdata').toString() + ']'"/>
      <remotecall method="restful.SendHttpResponse" params="resp"/>
    </else>
  </if>
</onevent>
<onevent event="wsdata">
  <set name="ws" paramname="transportid" value="event.getParam('transportid').toString()"/>
  <set name="ws" paramname="text" value="'echo:' + event.getParam('eventdata').toString()"/>
  <remotecall method="restful.SendWebSocketText" params="ws"/>
</onevent>
</events>
</nimblang>
)PAGE";
}

// A Python WebSocket client: sends its arguments one by one and prints each
// answer.
const char kWsClient[] = R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        for m in sys.argv[2:]:
            await ws.send(m)
            print(await asyncio.wait_for(ws.recv(), 10), flush=True)
asyncio.run(main())
)";

TEST(PagesRest, APageAnswersHttpRequestsAndEchoesWebSocketTexts) {
    const unsigned short port = FreePort();
    std::ofstream(g_root + "/ws.py") << kWsClient;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    CPageRun run;
    CReportHost& host = run.Host();
    host.GetServerManager().SetHome(g_root);
    ASSERT_EQ(0, run.Start("rest.xml", Page(port)));
    ASSERT_TRUE(hosttest::WaitUntil([&] { return !host.Reports().empty(); }));
    ASSERT_EQ("0", host.Reports()[0]);

    // Two requests, each answered by the page from its own event.
    std::string out;
    ASSERT_EQ(
        0, RunCapture("curl -s -i --max-time 10 -X POST --data-binary 'a=1' " + url + "/items 2>&1",
                      out));
    EXPECT_EQ(0u, out.find("HTTP/1.1 201")) << out;
    EXPECT_NE(std::string::npos, out.find("X-Page: answered")) << out;
    EXPECT_NE(std::string::npos, out.find("\r\n\r\nPOST /items [a=1]")) << out;
    ASSERT_EQ(0, RunCapture("curl -s --max-time 10 " + url + "/other 2>&1", out));
    EXPECT_EQ("GET /other []", out);

    // The upgrade on /chat is accepted by the page, and each text echoed.
    EXPECT_EQ(0, RunCapture("/usr/bin/python3 " + g_root + "/ws.py ws://127.0.0.1:" +
                                std::to_string(port) + "/chat hello 'second text' 2>&1",
                            out));
    EXPECT_EQ("echo:hello\necho:second text\n", out);
}

}  // namespace
