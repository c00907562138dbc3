// End to end: vornservice in a temporary node root starts nimblang, whose
// default page logs from its startup handler and calls the host; a client of
// the host's library server registers an event name, makes and ends
// sessions, posts events and receives the pages' answers; vornshutdown then
// stops it all and nothing is left (no process, socket or segment).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "nimblang_lib_client.h"
#include "node_root.h"

namespace {

using nimbtest::CLibClient;
using nimbtest::SEvent;
using nimbtest::SFrame;
using vorntest::SpawnInRoot;
using vorntest::WaitExit;
using vorntest::WaitFor;
using vorntest::WriteFile;

const int kStartMs = 60000;  // a sanitized engine starts slowly
const int kStopMs = 30000;

const char* kMainPage = R"PAGE(<nimblang scope="application">
  <events>
  <onevent event="bundleapp.startup">
    <log>main page up</log>
    <remotecall method="DiscoveryTestMethod"/>
    <log>main page called the host</log>
  </onevent>
  <onevent event="client.ping">
    <log><![CDATA[main page got <%=event.getName()%> a=<%=event.getParam('a')%>]]></log>
    <remotecall method="nimblang.PostEvent" params="event.getParams()"><applicationdata>pong</applicationdata></remotecall>
  </onevent>
  <onevent event="client.all">
    <remotecall method="nimblang.PostEventToAll" params="event.getParams()"/>
  </onevent>
  </events>
</nimblang>
)PAGE";

const char* kWorkerPage = R"PAGE(<nimblang scope="application">
  <events>
  <onevent event="bundleapp.startup">
    <log>worker page up</log>
  </onevent>
  <onevent event="work">
    <remotecall method="nimblang.PostEvent" params="event.getParams()"/>
  </onevent>
  <onevent event="~bundleapp.shutdown">
    <log>worker page down</log>
  </onevent>
  </events>
</nimblang>
)PAGE";

// The node with nimblang as its application, the pages above and traces on.
class NimbLangNode : public vorntest::NodeRoot {
public:
    NimbLangNode() : NodeRoot({vorntest::NodeApp{"nimblang", NIMBLANG_BIN}}) {
        EXPECT_TRUE(Staged());
        WriteFile(Path("conf/nimblang.cfg"),
                  "[General]\nDefaultPage=main.xml\n[Trace]\nEnable=TRUE\nnimblang.Fatal=TRUE\n");
        WriteFile(Path("scripts/main.xml"), kMainPage);
        WriteFile(Path("scripts/worker.xml"), kWorkerPage);
    }

    // The library server's socket as the host printed it.
    std::string LibServerPath() const {
        std::smatch m;
        const std::string out = Out();
        if (std::regex_search(out, m, std::regex("LibServerListen address=([0-9]+\\.[0-9]+)"))) {
            return Path("system/ipc/" + m[1].str());
        }
        return std::string();
    }
};

// The next type 3 event within the wait, frames of other types skipped.
SEvent NextEvent(CLibClient& aClient, int aMs = 20000) {
    SFrame frame;
    while (aClient.Receive(frame, aMs)) {
        if (frame.type == 3) {
            return nimbtest::ParseEvent(frame.payload);
        }
    }
    return SEvent();
}

TEST(NimbLangSystem, DefaultPageRunsAndLocalClientsTalkToTheApplication) {
    NimbLangNode node;
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(WaitFor([&] { return node.Saw("main page called the host"); }, kStartMs))
        << node.Out();
    EXPECT_TRUE(node.Saw("main page up"));
    ASSERT_TRUE(WaitFor([&] { return !node.LibServerPath().empty(); }, kStartMs)) << node.Out();

    CLibClient a;
    CLibClient b;
    ASSERT_TRUE(a.Connect(node.LibServerPath()));
    ASSERT_TRUE(b.Connect(node.LibServerPath()));
    ASSERT_TRUE(a.Send(1, "nimblang.PostEvent"));
    ASSERT_TRUE(WaitFor([&] { return node.Saw("LibServer AddClient count=1,id=2"); }, kStartMs));

    // A posted event reaches the main page, which answers through the
    // client that registered "nimblang.PostEvent".
    ASSERT_TRUE(b.Send(2, nimbtest::PostEventPayload(0, 0, "client.ping", {{"a", "one"}}, "")));
    SEvent ev = NextEvent(a);
    ASSERT_TRUE(ev.ok) << node.Out();
    EXPECT_EQ("nimblang.PostEvent", ev.name);
    EXPECT_EQ(0u, ev.session);
    EXPECT_EQ("one", ev.params["a"]);
    EXPECT_EQ("pong", ev.data);
    EXPECT_TRUE(WaitFor([&] { return node.Saw("main page got client.ping a=one"); }, kStartMs));

    // b makes a session on another page; that session's answers go to b.
    ASSERT_TRUE(b.Send(4, nimbtest::CreateSessionPayload("worker.xml", {{"who", "b"}})));
    SFrame frame;
    ASSERT_TRUE(b.Receive(frame, 20000));
    ASSERT_EQ(6, frame.type);
    const uint64_t session = nimbtest::Get64(frame.payload, 0);
    EXPECT_GE(session, 2u);
    EXPECT_EQ("worker.xml", frame.payload.substr(12));
    ASSERT_TRUE(WaitFor([&] { return node.Saw("worker page up"); }, kStartMs)) << node.Out();
    ASSERT_TRUE(b.Send(2, nimbtest::PostEventPayload(session, 0, "work", {{"n", "7"}}, "")));
    ev = NextEvent(b);
    ASSERT_TRUE(ev.ok) << node.Out();
    EXPECT_EQ(session, ev.session);
    EXPECT_EQ("7", ev.params["n"]);

    // Pages outside scripts/ are refused; a session is ended only by its maker.
    ASSERT_TRUE(b.Send(4, nimbtest::CreateSessionPayload("../conf/apps.json", {})));
    ASSERT_TRUE(b.Receive(frame, 20000));
    ASSERT_EQ(6, frame.type);
    EXPECT_EQ(0u, nimbtest::Get64(frame.payload, 0));
    ASSERT_TRUE(a.Send(5, nimbtest::DestroySessionPayload(session)));
    ASSERT_TRUE(b.Send(5, nimbtest::DestroySessionPayload(0)));
    ASSERT_TRUE(
        WaitFor([&] { return node.Saw("try to destroy invalid session, sessionid=0"); }, kStartMs));
    EXPECT_TRUE(node.Saw("refused: the client did not create it"));
    EXPECT_FALSE(node.Saw("worker page down"));
    ASSERT_TRUE(b.Send(5, nimbtest::DestroySessionPayload(session)));
    ASSERT_TRUE(WaitFor([&] { return node.Saw("worker page down"); }, kStartMs)) << node.Out();

    // An event to every client.
    ASSERT_TRUE(a.Send(2, nimbtest::PostEventPayload(0, 0, "client.all", {{"x", "y"}}, "")));
    for (CLibClient* c : {&a, &b}) {
        ev = NextEvent(*c);
        ASSERT_TRUE(ev.ok) << node.Out();
        EXPECT_EQ("nimblang.PostEventToAll", ev.name);
        EXPECT_EQ("y", ev.params["x"]);
    }

    // The shutdown tool ends the host, its clients' streams and the service.
    pid_t tool = SpawnInRoot({VORN_SHUTDOWN_BIN}, node.Path("tool.out"), node.Root());
    ASSERT_GT(tool, 0);
    EXPECT_EQ(0, WaitExit(tool, 10000));
    EXPECT_EQ(0, node.WaitServiceExit(kStopMs)) << node.Out();
    EXPECT_TRUE(a.WaitClosed(kStopMs));
    EXPECT_TRUE(b.WaitClosed(kStopMs));
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    EXPECT_TRUE(node.Saw("UnInitNimbLang")) << node.Out();
    EXPECT_FALSE(node.SegmentExists());
    EXPECT_EQ(node.IpcLeftovers(), std::vector<std::string>());
}

}  // namespace
