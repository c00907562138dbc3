// A page run by the real engine inside the host requests from a Python
// http.server with Basic authorization and receives the response event with
// the status and the body; a page's WebSocket client talks JSON with a Python
// websockets server until the server closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../httpweave/HttpTestSupport.h"
#include "pages_test_support.h"

namespace {

const std::string& g_root = hosttest::Root().Path();

using hosttest::CPageRun;
using hosttest::CReportHost;
using httptest::CChild;

// The helper servers listen on a port of the kernel's choice and print it.

// Answers every GET with the Authorization header it got.
const char kServer[] = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (self.path + ' auth=' + self.headers.get('Authorization', 'none')).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// Answers each JSON message with {"got": message}; "bye" makes it close.
const char kWsServer[] = R"(import asyncio, json, sys, websockets
async def serve(ws, path=None):
    async for m in ws:
        if m == 'bye':
            await ws.close()
            return
        await ws.send(json.dumps({'got': json.loads(m)}))
async def main():
    async with websockets.serve(serve, '127.0.0.1', 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)";

std::string Page(const std::string& httpUrl, const std::string& wsUrl) {
    return R"PAGE(<nimblang scope="application">
<params name="req" type="string"/>
<params name="c" type="string"/>
<params name="s" type="string"/>
<params name="out" type="string"/>
<events>
<onevent event="bundleapp.startup">
  <set name="req" paramname="method" value="'GET'"/>
  <set name="req" paramname="url" value="')PAGE" +
           httpUrl + R"PAGE('"/>
  <set name="req" paramname="username" value="'alice'"/>
  <set name="req" paramname="password" value="'secret'"/>
  <set name="req" paramname="responseevent" value="'onresponse'"/>
  <remotecall method="restful.HttpRequest" params="req"/>
  <set name="c" paramname="url" value="')PAGE" +
           wsUrl + R"PAGE('"/>
  <set name="c" paramname="connectedevent" value="'wsup'"/>
  <set name="c" paramname="dataevent" value="'wsdata'"/>
  <set name="c" paramname="disconnectedevent" value="'wsdown'"/>
  <remotecall method="restful.WebSocketClient" params="c"/>
</onevent>
<onevent event="onresponse">
  <set name="out" paramname="result" value="event.getParam('status').toString() + '|' + event.getParam('eventdata').toString()"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
</onevent>
<onevent event="wsup">
  <set name="s" paramname="transportid" value="event.getParam('transportid').toString()"/>
  <set name="s" paramname="text" value="'{&quot;n&quot;:1}'"/>
  <remotecall method="restful.WebSocketClientSendText" params="s"/>
</onevent>
<onevent event="wsdata">
  <set name="out" paramname="result" value="event.getParam('eventdata').toString()"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
  <set name="s" paramname="text" value="'bye'"/>
  <remotecall method="restful.WebSocketClientSendText" params="s"/>
</onevent>
<onevent event="wsdown">
  <set name="out" paramname="result" value="'down'"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
</onevent>
</events>
</nimblang>
)PAGE";
}

// The Python servers are children of the test, owned by its fixture: they
// are stopped and reaped when the test ends, also when an assertion ends it
// early.
class PagesHttpClient : public ::testing::Test {
protected:
    // Starts a helper server from aScript; its port, or 0 when it did not
    // report one.
    unsigned short StartServer(const std::string& aName, const char* aScript) {
        std::ofstream(g_root + "/" + aName) << aScript;
        m_servers.push_back(std::make_unique<CChild>(
            std::vector<std::string>{"/usr/bin/python3", g_root + "/" + aName}));
        std::string line;
        if (!m_servers.back()->ReadLine(line, 15000)) {
            return 0;
        }
        return static_cast<unsigned short>(std::atoi(line.c_str()));
    }
    void TearDown() override { m_servers.clear(); }

private:
    std::vector<std::unique_ptr<CChild>> m_servers;
};

// One page, one engine run: an HTTP request and a WebSocket client at once.
TEST_F(PagesHttpClient, APageRequestsOverHttpAndTalksOverAWebSocket) {
    const unsigned short httpPort = StartServer("server.py", kServer);
    const unsigned short wsPort = StartServer("wsserver.py", kWsServer);
    ASSERT_NE(0, httpPort);
    ASSERT_NE(0, wsPort);

    CPageRun run;
    CReportHost& host = run.Host();
    ASSERT_EQ(
        0, run.Start("client.xml", Page("http://127.0.0.1:" + std::to_string(httpPort) + "/hello",
                                        "ws://127.0.0.1:" + std::to_string(wsPort) + "/chat")));
    EXPECT_TRUE(hosttest::WaitUntil([&] { return host.Reports().size() >= 3; }));
    std::vector<std::string> reports = host.Reports();
    ASSERT_EQ(3u, reports.size());
    // The HTTP answer may come before, between or after the WebSocket's.
    auto http = std::find(reports.begin(), reports.end(),
                          "200|/hello auth=Basic YWxpY2U6c2VjcmV0");  // alice:secret
    ASSERT_NE(http, reports.end());
    reports.erase(http);
    EXPECT_EQ("{\"got\": {\"n\": 1}}", reports[0]);
    EXPECT_EQ("down", reports[1]);
}

}  // namespace
