// "restful.WebSocketClient" and its companions against a Python websockets
// server, plain and TLS: the events with their transportid, JSON and text
// messages, a close by the server, sends after it and removal.
#include <chrono>
#include <thread>

#include "nimblang/WebSocketClient.h"
#include "restful_request_peers.h"

using namespace peers;

namespace {

const auto* s_Env = ::testing::AddGlobalTestEnvironment(new CCertEnv(kHttpServer, kWsServer));

void RunConversation(bool aTls) {
    CPython py("peer_ws.py", aTls ? "localhost" : "");
    ASSERT_NE(py.Port(), 0);
    CRecordingHost host;
    CWebSocketManager manager(&host);
    ASSERT_EQ(manager.CreateClient(py.Url(aTls ? "wss" : "ws", "/room?id=7", "localhost").c_str(),
                                   "user", "pass", "", "onData", "onClosed", 3, 44),
              AW_OK);
    auto ev = host.WaitFor(2);
    ASSERT_EQ(ev.size(), 2u);
    // The connected event goes out even without a name; the first client is 1.
    EXPECT_EQ(ev[0].name, "");
    EXPECT_EQ(Param(ev[0], "transportid"), "1");
    EXPECT_EQ(ev[0].sessionId, 3);
    EXPECT_EQ(ev[0].objectId, 44u);
    EXPECT_EQ(ev[1].name, "onData");
    EXPECT_EQ(Param(ev[1], "eventdata"),
              "{\"hello\": \"/room?id=7\", \"auth\": \"Basic dXNlcjpwYXNz\"}");

    CAWAutoPtr<CWebSocketClient> client = manager.FindClient(1);
    ASSERT_NE(client.Get(), nullptr);
    // JSON passes unchanged, plain text is dropped (with a trace), an empty
    // message is an event with empty data.
    EXPECT_EQ(client->SendText("{ \"k\" : [1, 2] }"), AW_OK);
    EXPECT_EQ(client->SendText("plain text"), AW_OK);
    EXPECT_EQ(client->SendText(""), AW_OK);
    EXPECT_EQ(client->SendText("[3]"), AW_OK);
    ev = host.WaitFor(5);
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(Param(ev[2], "eventdata"), "{ \"k\" : [1, 2] }");
    EXPECT_EQ(Param(ev[3], "eventdata"), "");
    EXPECT_EQ(Param(ev[4], "eventdata"), "[3]");

    // The server closes: the disconnected event; the client stays and a send
    // on it is refused by the channel.
    EXPECT_EQ(client->SendText("close-me"), AW_OK);
    ev = host.WaitFor(6);
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[5].name, "onClosed");
    EXPECT_EQ(Param(ev[5], "transportid"), "1");
    EXPECT_TRUE(WaitFor([&] { return client->SendText("after") != AW_OK; }, 5000));
    EXPECT_NE(manager.FindClient(1).Get(), nullptr);

    EXPECT_EQ(manager.RemoveClient(1), AW_OK);
    EXPECT_EQ(manager.RemoveClient(1), AW_ERROR_FAILURE);
    EXPECT_EQ(manager.FindClient(1).Get(), nullptr);
    // The reference taken by FindClient still works after the removal.
    EXPECT_NE(client->SendText("x"), AW_OK);
    client = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host.Events().size(), 6u);
}

TEST(WebSocketClient, ConversationWithPythonServer) {
    RunConversation(false);
}

TEST(WebSocketClient, SecureConversationWithPythonServer) {
    RunConversation(true);
}

TEST(WebSocketClient, RemovalWhileOpenEndsEventsAndIdsComeBack) {
    CPython py("peer_ws.py");
    ASSERT_NE(py.Port(), 0);
    CRecordingHost host;
    {
        CWebSocketManager manager(&host);
        EXPECT_EQ(manager.RemoveClient(0), AW_ERROR_FAILURE);
        // No scheme: the client stays, without a channel, until removed.
        ASSERT_EQ(manager.CreateClient("127.0.0.1/x", "", "", "c", "d", "x", 1, 1), AW_OK);
        auto none = manager.FindClient(1);
        ASSERT_NE(none.Get(), nullptr);
        EXPECT_EQ(none->SendText("x"), AW_ERROR_FAILURE);
        ASSERT_EQ(manager.CreateClient(py.Url("ws", "/r").c_str(), "", "", "c", "d", "x", 1, 1),
                  AW_OK);
        auto ev = host.WaitFor(2);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(Param(ev[0], "transportid"), "2");
        // Removed while the server keeps talking: nothing more arrives.
        auto open = manager.FindClient(2);
        ASSERT_NE(open.Get(), nullptr);
        for (int i = 0; i < 20; ++i) {
            open->SendText(("[" + std::to_string(i) + "]").c_str());
        }
        EXPECT_EQ(manager.RemoveClient(2), AW_OK);
        size_t seen = host.Events().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(host.Events().size(), seen);
        // The freed id waits behind the ids never handed out: a page that
        // still names client 2 reaches nothing, not the next client.
        ASSERT_EQ(manager.CreateClient("none", "", "", "c", "d", "x", 1, 1), AW_OK);
        EXPECT_NE(manager.FindClient(3).Get(), nullptr);
        EXPECT_EQ(manager.FindClient(2).Get(), nullptr);
        // The manager's end removes what is left.
    }
}

}  // namespace
