/*
 * Tests for the Vorn service process: recognising the standalone argument, the layout of the
 * address record, and the shared-memory segment and raft membership that ApplySettings sets up. It
 * also tests that an end-of-start report made on another thread is handed to thread 0's reactor.
 * The fixture runs thread 0 setup once per suite, with VORN_ROOT pointing at a temporary root, so
 * all tests in the suite share one CVornService singleton and one segment under that root.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "nimbbase/AWReactor.h"
#include "nimbbase/AWShmBase.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "vorn_service_test_support.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/VornService.h"
#include "vornservice/VornServiceAddress.h"

namespace {

// A port the kernel hands out for 127.0.0.1, free at the time of asking.
int FreePort() {
    // Binding to port 0 makes the kernel choose a port, which getsockname then reports. The socket
    // is closed before returning, so the port is only free at that moment, and 0 is returned if
    // any step fails.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Only argv[1] counts, and it must equal "standlone" exactly: a different case, the spelling
// "standalone", or a trailing space all fail, and later arguments are ignored.
TEST(VornServiceEntry, StandaloneOnlyAsTheExactFirstArgument) {
    struct Case {
        std::vector<const char*> args;
        bool standalone;
    } cases[] = {
        {{"vornservice"}, false},
        {{"vornservice", "standlone"}, true},
        {{"vornservice", "standlone", "x"}, true},
        {{"vornservice", "x", "standlone"}, false},
        {{"vornservice", "Standlone"}, false},
        {{"vornservice", "standalone"}, false},
        {{"vornservice", "standlone "}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
        }
        // The vector ends in nullptr, like the argv that main receives.
        argv.push_back(nullptr);
        EXPECT_EQ(c.standalone, VornParseStandalone(static_cast<int>(c.args.size()), argv.data()))
            << c.args.back();
    }
}

// The service core in this process, with thread 0 set up once; the node
// root is a temporary folder named by VORN_ROOT.
class VornServiceCore : public ::testing::Test {
protected:
    // Runs once before the suite; VORN_ROOT must be set before the service first looks up its node
    // root.
    static void SetUpTestSuite() {
        s_root = new vorntest::TempRoot();
        setenv("VORN_ROOT", s_root->Path().c_str(), 1);
        ASSERT_EQ(0, CAWThreadManager::Instance()->InitMainThread(0, nullptr));
    }
    static void TearDownTestSuite() {
        // The segment is closed before the root folder that holds it is removed.
        CVornService::Instance()->CloseShm();
        unsetenv("VORN_ROOT");
        delete s_root;
        s_root = nullptr;
    }

    static std::vector<unsigned char> ReadSegment() {
        CAWShmBase shm;
        std::vector<unsigned char> bytes;
        const std::string name = s_root->Path() + "/system/vornservice.wsf";
        // An empty vector means the segment could not be opened or has the wrong size; callers
        // tell "absent" from "present" by that alone.
        if (shm.Open(name.c_str(), 0, 0) != 0 || shm.GetViewSize() != VORN_WSF_SIZE) {
            return bytes;
        }
        const unsigned char* mem = static_cast<const unsigned char*>(shm.MemLock());
        if (mem) {
            bytes.assign(mem, mem + VORN_WSF_SIZE);
        }
        shm.MemUnlock();
        return bytes;
    }

    static vorntest::TempRoot* s_root;
};

vorntest::TempRoot* VornServiceCore::s_root = nullptr;

// The record is pre-filled with 0xEE so that any byte the fill skips shows up. Addresses are cut
// to 127 characters plus a terminator, the rest of the address area is zeroed, and the port goes
// little-endian into bytes 128–129, with 130–131 left zero.
TEST(VornServiceAddress, RecordHoldsTheCutAddressAndTheLittleEndianPort) {
    struct Case {
        std::string ip;
        uint16_t port;
        std::string stored;
    } cases[] = {
        {"127.0.0.1", 44446, "127.0.0.1"},
        {"", 1, ""},
        {std::string(127, 'a'), 65535, std::string(127, 'a')},
        {std::string(128, 'b'), 2, std::string(127, 'b')},
        {std::string(200, 'c'), 3, std::string(127, 'c')},
    };
    for (const Case& c : cases) {
        unsigned char rec[VORN_WSF_SIZE];
        memset(rec, 0xEE, sizeof(rec));
        VornFillServiceAddress(rec, c.ip.c_str(), c.port);
        EXPECT_EQ(c.stored, std::string(reinterpret_cast<const char*>(rec)));
        for (size_t i = c.stored.size(); i < VORN_WSF_ADDR_SIZE; ++i) {
            ASSERT_EQ(0, rec[i]) << i;
        }
        EXPECT_EQ(c.port & 0xFF, rec[128]);
        EXPECT_EQ(c.port >> 8, rec[129]);
        EXPECT_EQ(0, rec[130]);
        EXPECT_EQ(0, rec[131]);
    }
    unsigned char rec[VORN_WSF_SIZE];
    VornFillServiceAddress(rec, "127.0.0.1", 44446);
    // 44446 is 0xAD9E, so the low byte 0x9E comes first and the high byte 0xAD second.
    EXPECT_EQ(0x9E, rec[128]);
    EXPECT_EQ(0xAD, rec[129]);
}

TEST_F(VornServiceCore, SettingsKeyTheRaftMemberAndFillTheAddressSegment) {
    CVornService* svc = CVornService::Instance();
    struct Case {
        const char* dataCenter;
        int portInt;
        int portExt;
    } cases[] = {
        {"7", FreePort(), FreePort()},
        {"9", FreePort(), FreePort()},
    };
    // Both cases run on the same singleton, so a second ApplySettings must replace the self node
    // and leave one raft member, not add another.
    for (const Case& c : cases) {
        CVornKeyMap keys;
        keys["VornServerIP"] = "127.0.0.1";
        keys["VornPortInt"] = std::to_string(c.portInt).c_str();
        keys["VornPortExt"] = std::to_string(c.portExt).c_str();
        keys["DataCenterId"] = c.dataCenter;
        EXPECT_EQ(0, svc->ApplySettings(keys));
        ASSERT_NE(nullptr, svc->GetSelfNode());
        // The self node's id comes from DataCenterId, parsed here with atoi to match.
        EXPECT_EQ(atoi(c.dataCenter), svc->GetSelfNode()->GetId());
        EXPECT_EQ(1, svc->GetRaft()->MemberCount());

        std::vector<unsigned char> seg = ReadSegment();
        ASSERT_EQ(static_cast<size_t>(VORN_WSF_SIZE), seg.size());
        unsigned char expected[VORN_WSF_SIZE];
        // The segment is expected to hold the internal port, not the external one.
        VornFillServiceAddress(expected, "127.0.0.1", static_cast<uint16_t>(c.portInt));
        EXPECT_EQ(0, memcmp(expected, seg.data(), VORN_WSF_SIZE));
    }
    svc->CloseShm();
    // Once the segment is closed it can no longer be opened at full size.
    EXPECT_TRUE(ReadSegment().empty());
}

TEST_F(VornServiceCore, EndOfStartPhaseFromAnotherThreadRunsOnThread0) {
    CVornService* svc = CVornService::Instance();
    CAWThread* main = CAWThreadManager::Instance()->GetThread(AW_THREAD_MAIN);
    ASSERT_NE(nullptr, main);

    // OnProcessStarted on a non-reactor thread prints the timer notice at once but must not run
    // the process report itself.
    testing::internal::CaptureStdout();
    std::thread reporter([] { CVornService::Instance()->OnProcessStarted("someapp"); });
    reporter.join();
    const std::string before = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, before.find("all process is started start check timer")) << before;
    // Handed over, not done on the reporting thread.
    EXPECT_EQ(std::string::npos, before.find("Vorn Process:")) << before;

    testing::internal::CaptureStdout();
    // Stopping after 1300 ms gives thread 0's loop time to fire the 500 ms timer and print the
    // report before RunEventLoop returns.
    std::thread stopper([main] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        main->Stop();
    });
    main->GetReactor()->RunEventLoop();
    stopper.join();
    // Shutdown runs after the loop stops, so its output is caught in the same capture.
    svc->Shutdown();
    const std::string after = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, after.find("Vorn Process:")) << after;
    EXPECT_NE(std::string::npos, after.find("Banner:")) << after;
    // The 500 ms timer was scheduled on thread 0, which has a timer queue.
    EXPECT_EQ(std::string::npos, after.find("could not be scheduled")) << after;
}

}  // namespace
