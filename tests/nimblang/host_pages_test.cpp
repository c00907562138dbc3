// Pages run by the real engine call the host: every name of the host-function
// table, through "remotecall" (engine thread), "remoteeventcall" (network
// thread) and "application", reaches its own handler; other names reach none.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pages_test_support.h"

namespace {

using hosttest::kHostFunctions;

struct SDispatched {
    std::string name;
    CNimbLang::Handler handler;
    std::thread::id thread;
};

// Records which handler each call reached instead of running it, so that no
// manager does real work here.
class CDispatchHost : public hosttest::CTestHost {
public:
    using CTestHost::CTestHost;
    int CallHandler(Handler aHandler, int64_t, uint64_t, const CAWString& function, XMLParams*,
                    CAWMessageBlock*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({function.GetRawData(), aHandler, std::this_thread::get_id()});
        return AW_OK;
    }
    std::vector<SDispatched> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::vector<SDispatched> m_calls;
};

TEST(HostPages, EveryHostFunctionNameReachesItsHandlerFromAPage) {
    std::string page =
        "<nimblang scope=\"application\">\n<params name=\"p\" type=\"string\"/>\n"
        "<events><onevent event=\"bundleapp.startup\">\n";
    for (const auto& entry : kHostFunctions) {
        page += std::string("<remotecall method=\"") + entry.first + "\"/>\n";
    }
    // Names that differ from the table by case or a character reach nothing.
    page += "<remotecall method=\"db.open\"/><remotecall method=\"DiscoveryTestMethod \"/>\n";
    page += "<remoteeventcall method=\"ssh.SendData\"/>\n";
    page += "<application method=\"x\" params=\"p\" event=\"restful.HttpRequest\"/>\n";
    page += "<remotecall method=\"nimblang.PostEvent\"/>\n";  // the end marker
    page += "</onevent></events></nimblang>\n";

    hosttest::CPageRunT<CDispatchHost> run;
    CDispatchHost& host = run.Host();
    ASSERT_EQ(0, run.Start("calls.xml", page));
    ASSERT_TRUE(
        hosttest::WaitUntil([&] { return host.Calls().size() >= kHostFunctions.size() + 3; }));
    std::vector<SDispatched> calls = host.Calls();
    ASSERT_EQ(kHostFunctions.size() + 3, calls.size());
    const std::thread::id engineThread = calls[0].thread;
    for (size_t i = 0; i < kHostFunctions.size(); ++i) {
        EXPECT_EQ(kHostFunctions[i].first, calls[i].name);
        EXPECT_TRUE(calls[i].handler == kHostFunctions[i].second) << kHostFunctions[i].first;
        EXPECT_EQ(engineThread, calls[i].thread);
    }
    // application and the last remotecall ran on the engine thread in
    // page order; the remote event call comes later on another thread.
    std::vector<SDispatched> rest(calls.begin() + kHostFunctions.size(), calls.end());
    std::set<std::string> names;
    for (const auto& c : rest) {
        names.insert(c.name);
        if (c.name == "ssh.SendData") {
            EXPECT_TRUE(c.handler == &CNimbLang::HandleSendSSHData);
            EXPECT_NE(engineThread, c.thread);
        } else if (c.name == "restful.HttpRequest") {
            EXPECT_TRUE(c.handler == &CNimbLang::HandleHttpRequest);
            EXPECT_EQ(engineThread, c.thread);
        } else {
            EXPECT_EQ("nimblang.PostEvent", c.name);
        }
    }
    EXPECT_EQ(3u, names.size());
}

}  // namespace
