// The client program joined to a stand-in service that speaks raw frames on
// the service's socket: what the registration carries, how the reply, the
// ready report and the service's messages travel, how the loop ends, and
// every way the join can fail.
#include <gtest/gtest.h>

#include <memory>

#include "libvorn/VornProcess.h"
#include "libvorn_test_support.h"
#include "libvorn/VornWire.h"

namespace {

using namespace libvorntest;

// kName is the program's file name, which appears in the registration and in the log file names.
const std::string kApp = LIBVORN_CLIENT_APP;
const std::string kName = fs::path(kApp).filename().string();
// main returns 10001, but an exit status keeps only the low 8 bits: 10001 & 0xFF = 17.
const int kFailExit = 10001 & 0xFF;

// The declared JSON length at offset 12 is passed separately from the JSON itself, so a case can
// declare 3 for the 2-byte "{}". aValue goes into the head's value field, and a value other than
// the pid is reported as a malformed reply.
std::string Reply(uint32_t aValue, const std::string& aJson, uint16_t aJsonLength) {
    std::string p(40, '\0');
    Put16(p, 0, 0);   // registered now
    Put16(p, 2, 1);   // first connection
    Put32(p, 4, 7);   // ClusterId
    Put32(p, 8, 21);  // DataCenterId
    Put16(p, 12, aJsonLength);
    Put16(p, 14, 1);     // IsAutoConnect
    Put32(p, 20, 4096);  // VornSendBufferSize
    return ServiceFrame(1, p + aJson, aValue);
}

std::string PeerListener(uint16_t aPort) {
    std::string p(8, '\0');
    Put32(p, 0, 0x7F000001);
    Put16(p, 4, aPort);
    return ServiceFrame(52, p);
}

// The payload is a u32 declared length followed by the text. Declaring more than the frame holds,
// such as 1000 for "{}", makes the client drop the message.
std::string TextFrame(uint16_t aType, const std::string& aText, uint32_t aDeclared) {
    std::string p(4, '\0');
    Put32(p, 0, aDeclared);
    return ServiceFrame(aType, p + aText);
}

// Gives <root>/logs/<name>.<pid><suffix>, where the client program writes its files.
std::string FileOf(const TempRoot& aRoot, pid_t aPid, const char* aSuffix) {
    return aRoot / ("logs/" + kName + "." + std::to_string(aPid) + aSuffix);
}

// Reads the registration and checks every field the service reads.
void ExpectRegistration(const std::string& aFrame, uint16_t aId, pid_t aPid) {
    // The registration is a 24-byte head followed by the name, so its size alone proves the name
    // length.
    ASSERT_EQ(24 + kName.size(), aFrame.size());
    EXPECT_EQ(0, Get16(aFrame, 0));
    EXPECT_EQ(aFrame.size(), Get16(aFrame, 2));
    EXPECT_EQ(static_cast<uint32_t>(aPid), Get32(aFrame, 4));
    EXPECT_EQ(aId, Get16(aFrame, 8));
    EXPECT_EQ(static_cast<uint32_t>(aPid), Get32(aFrame, 12));
    EXPECT_EQ(kVornRegisterMarker, Get16(aFrame, 16));
    EXPECT_EQ(kName.size(), Get32(aFrame, 20));
    EXPECT_EQ(kName, aFrame.substr(24));
}

TEST(LibvornProcess, JoinsReportsReadyServesItsLibraryAndEndsOnShutdown) {
    TempRoot root;
    FakeService service(root.Path());
    ASSERT_TRUE(service.Valid());
    Child app(kApp, {}, root.Path(), root.Path());
    const pid_t pid = app.Pid();
    uint16_t id = 0;
    // Starting at 99 makes the check for 0 below prove that Accept wrote the port.
    uint16_t port = 99;
    Conn c = service.Accept(id, port);
    ASSERT_TRUE(c.Valid()) << app.Err();
    EXPECT_GE(id, 2);
    EXPECT_EQ(0, port);
    std::string reg;
    ASSERT_TRUE(c.ReadServiceFrame(reg));
    ExpectRegistration(reg, id, app.Pid());

    // An echo ahead of the reply, then the reply a byte at a time.
    const std::string json = "{\"processname\": \"" + kName + "\",\n \"restartcount\": 0}";
    // Sending one byte at a time checks that the client reassembles frames split across many
    // reads. The echo of role 2 comes first, and it is the first line of .events.
    const std::string bytes = ServiceFrame(59, std::string("\0\0\0\2", 4)) +
                              Reply(static_cast<uint32_t>(app.Pid()), json, json.size()) +
                              PeerListener(4321);
    for (char b : bytes) {
        ASSERT_TRUE(c.Send(std::string(1, b)));
    }

    std::string ready;
    ASSERT_TRUE(c.ReadServiceFrame(ready)) << app.Err();
    // The ready report is type 27: a 16-byte head, then the name with its length at offset 12.
    EXPECT_EQ(27, Get16(ready, 0));
    ASSERT_EQ(16 + kName.size(), ready.size());
    EXPECT_EQ(kName.size(), Get32(ready, 12));
    EXPECT_EQ(kName, ready.substr(16));

    // The .run file is written from OnProcessRun after the reply, so the test waits for it to
    // appear.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(FileOf(root, pid, ".run")); }, 10000));
    const std::string run = ReadFile(FileOf(root, pid, ".run"));
    // Matching is by substring, so "shmid=" without a newline only checks the prefix. The client
    // turns each newline in the JSON into a space, so "\",\n " in the record becomes "\",  ".
    for (const std::string& line : std::vector<std::string>{
             std::string("argument=5\n"), "ipcid=" + std::to_string(id) + "\n",
             "shmid=" + std::to_string(id), std::string("listen=0\n"), std::string("run=0\n"),
             std::string("runagain=10003\n"), "name=" + kName + "\n", std::string("cluster=7\n"),
             std::string("datacenter=21\n"), std::string("first=1\n"),
             std::string("sendbuffer=4096\n"), std::string("peerport=4321\n"),
             "record={\"processname\": \"" + kName + "\",  "}) {
        EXPECT_NE(std::string::npos, run.find(line)) << line << " in " << run;
    }

    // The library server at (id, 2) carries a message larger than 64 KiB both ways.
    const std::string lib = root / ("system/ipc/" + std::to_string(id) + ".2");
    {
        Conn client = ConnectIpc(lib, 9000, 1);
        ASSERT_TRUE(client.Valid());
        // 100000 bytes exceed Conn::Read's 64 KiB buffer and the u16 length of service frames. The
        // i * 7 pattern makes reordered or dropped bytes change the comparison.
        std::string big(100000, 'x');
        for (size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>(i * 7);
        }
        ASSERT_TRUE(client.Send(LibFrame(4, 77, big)));
        std::string echo;
        ASSERT_TRUE(client.ReadLibFrame(echo));
        EXPECT_EQ(4, Get16(echo, 0));
        EXPECT_EQ(77u, Get32(echo, 8));
        EXPECT_TRUE(echo.substr(12) == big);
    }

    // The service's messages reach the sink in order; a text whose length
    // runs past its frame is dropped.
    ASSERT_TRUE(c.Send(TextFrame(30, "{\"processes\": []}", 17) +
                       TextFrame(32, "{\"pid\": 5}", 10) + TextFrame(32, "{}", 1000) +
                       ServiceFrame(33, std::string(4, '\0')) +
                       ServiceFrame(50, std::string(32, '\0')) +
                       ServiceFrame(59, std::string("\0\0\0\3", 4)) + ServiceFrame(60, "")));
    EXPECT_EQ(0, app.Wait()) << app.Err();
    EXPECT_EQ("59 2\n30 {\"processes\": []}\n32 {\"pid\": 5}\n33\nmsg 50\n59 3\n60\n",
              ReadFile(FileOf(root, pid, ".events")));
    EXPECT_EQ("result=0\n", ReadFile(FileOf(root, pid, ".ended")));
    // After its loop ends, the client closes the service connection and removes its library
    // socket.
    EXPECT_TRUE(c.WaitEnd());
    EXPECT_FALSE(fs::exists(lib));
}

TEST(LibvornProcess, LoopEndsWhenTheServiceGoesAway) {
    struct Case {
        const char* what;
        std::string last;  // sent after the join; empty: the stream is closed
    } cases[] = {
        {"stream closed", ""},
        {"frame shorter than its head", std::string("\0\x3b\0\4\0\0\0\0", 8)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempRoot root;
        FakeService service(root.Path());
        Child app(kApp, {}, root.Path(), root.Path());
        const pid_t pid = app.Pid();
        uint16_t id = 0;
        uint16_t port = 0;
        Conn c = service.Accept(id, port);
        std::string reg;
        ASSERT_TRUE(c.ReadServiceFrame(reg)) << app.Err();
        // A correct reply plus a peer listener brings the client as far as its ready report.
        ASSERT_TRUE(c.Send(Reply(static_cast<uint32_t>(app.Pid()), "{}", 2) + PeerListener(1)));
        std::string ready;
        ASSERT_TRUE(c.ReadServiceFrame(ready));
        if (k.last.empty()) {
            c.Close();
        } else {
            ASSERT_TRUE(c.Send(k.last));
        }
        EXPECT_EQ(0, app.Wait()) << app.Err();
        const std::string events = ReadFile(FileOf(root, pid, ".events"));
        // "lost " must start the file, so no other event came before the loss, and the loop's
        // result is AW_ERROR_NOT_AVAILABLE.
        EXPECT_EQ(0u, events.find("lost ")) << events;
        EXPECT_EQ("result=" + std::to_string(AW_ERROR_NOT_AVAILABLE) + "\n",
                  ReadFile(FileOf(root, pid, ".ended")));
    }
}

TEST(LibvornProcess, FailedJoinIsReportedAndTheProgramEnds) {
    enum Act { NO_ROOT, NO_SERVICE, CLOSE, REPLY_CLOSE, BAD_LENGTH, WRONG_VALUE, SILENT };
    struct Case {
        const char* what;
        Act act;
        std::string message;
    } cases[] = {
        {"no root", NO_ROOT, "VORN_ROOT is not set"},
        {"no service", NO_SERVICE, "cannot be reached"},
        {"registration refused", CLOSE, "refused the registration of " + kName},
        // Gone right after its reply: the loop would have nothing to end it.
        {"reply then close", REPLY_CLOSE, "and closed the connection"},
        {"reply length mismatch", BAD_LENGTH, "reply is malformed"},
        {"reply to another request", WRONG_VALUE, "reply is malformed"},
        {"no answer", SILENT, "did not answer the registration of " + kName},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempRoot root;
        std::unique_ptr<FakeService> service;
        // NO_ROOT and NO_SERVICE run with no listener, and NO_ROOT also gives an empty root so
        // VORN_ROOT is unset.
        if (k.act != NO_ROOT && k.act != NO_SERVICE) {
            service.reset(new FakeService(root.Path()));
        }
        Child app(kApp, {}, k.act == NO_ROOT ? "" : root.Path(), root.Path());
        Conn c;
        if (service) {
            uint16_t id = 0;
            uint16_t port = 0;
            // SILENT reads the registration and sends nothing back, so the client must give up on
            // its own.
            c = service->Accept(id, port);
            std::string reg;
            ASSERT_TRUE(c.ReadServiceFrame(reg));
            if (k.act == CLOSE) {
                c.Close();
            } else if (k.act == REPLY_CLOSE) {
                c.Send(Reply(static_cast<uint32_t>(app.Pid()), "{}", 2));
                c.Close();
            } else if (k.act == BAD_LENGTH) {
                c.Send(Reply(static_cast<uint32_t>(app.Pid()), "{}", 3));
            } else if (k.act == WRONG_VALUE) {
                c.Send(Reply(static_cast<uint32_t>(app.Pid()) + 1, "{}", 2));
            }
        }
        // The bound adds 10 s to kVornRegisterWaitMs, because the SILENT case ends only after the
        // client's registration wait.
        EXPECT_EQ(kFailExit, app.Wait(kVornRegisterWaitMs + 10000)) << app.Err();
        const std::string out = app.Out();
        // The 24-byte failure line must be the last thing on standard output.
        EXPECT_EQ(out.size() - 24, out.find("VornProcessInit failure\n")) << out;
        EXPECT_NE(std::string::npos, app.Err().find(k.message)) << app.Err();
        // The logs directory stays empty because the loop never ran, so no log file was written.
        EXPECT_TRUE(fs::is_empty(root / "logs"));
    }
}

}  // namespace
