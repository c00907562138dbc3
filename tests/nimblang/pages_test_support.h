// Shared by the tests whose pages run in the real engine inside the host: a
// host that records what each page passes on through "nimblang.PostEvent",
// and one run of a page in the engine inside such a host.
#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Markupvm.h"
#include "host_test_support.h"

namespace hosttest {

// Records the parameters of every "nimblang.PostEvent" the page makes, then
// lets the real handler run (no client listens here).
class CReportHost : public CTestHost {
public:
    using Map = std::map<std::string, std::string>;
    using CTestHost::CTestHost;

    int CallHandler(Handler aHandler, int64_t aSession, uint64_t aObject, const CAWString& function,
                    XMLParams* params, CAWMessageBlock* data) override {
        if (function == "nimblang.PostEvent" && params != nullptr) {
            Map entry;
            params->DumpParams([&entry](const CAWString& aKey, const CAWString& aValue) {
                entry[aKey.GetRawData()] = aValue.GetRawData();
            });
            std::lock_guard<std::mutex> lock(m_mutex);
            m_posts.push_back(std::move(entry));
        }
        return CTestHost::CallHandler(aHandler, aSession, aObject, function, params, data);
    }
    // Every post's parameters, in order.
    std::vector<Map> Posts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_posts;
    }
    // The "result" of every post, in order.
    std::vector<std::string> Reports() {
        std::vector<std::string> results;
        for (const Map& post : Posts()) {
            auto it = post.find("result");
            results.push_back(it == post.end() ? std::string() : it->second);
        }
        return results;
    }
    bool Reported(const std::string& aText) {
        for (const auto& r : Reports()) {
            if (r == aText) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Map> m_posts;
};

// One run of a page in the real engine inside a host of type THost, homed at
// the process root: the script library is up while the run lasts.  Start
// writes the page as scripts/<name> and starts the engine on it.  When the
// run goes (also when an assertion ends the test early) the host and the
// engine are stopped, then the host, the engine and the library end, in
// that order.
template <class THost>
class CPageRunT {
public:
    CPageRunT() : m_host(m_engine, Root().Path()) {}
    ~CPageRunT() {
        m_host.Stop();
        m_engine.StopEngine();
    }
    CPageRunT(const CPageRunT&) = delete;
    CPageRunT& operator=(const CPageRunT&) = delete;

    // What the engine's Start answers (0 when the page runs).
    int Start(const std::string& aName, const std::string& aPage) {
        const std::string path = Root().Path() + "/scripts/" + aName;
        std::ofstream(path) << aPage;
        return m_engine.Start(path.c_str(), "", &m_host);
    }
    THost& Host() { return m_host; }
    CMarkupvm& Engine() { return m_engine; }

private:
    // Declared first: the library ends after the engine and the host.  The
    // process root (VORN_ROOT) is made before the library reads it.
    struct SLibrary {
        SLibrary() {
            Root();
            InitMarkupvm();
        }
        ~SLibrary() { UnInitMarkupvm(); }
    } m_library;
    CMarkupvm m_engine;
    THost m_host;
};
using CPageRun = CPageRunT<CReportHost>;

// The startup handler of a page that makes a web server on 127.0.0.1:aPort
// from its parameter set "p": requests come as "onrequest" events, the
// server's id as "oncreated".
inline std::string WebServerStartup(unsigned short aPort) {
    return R"PAGE(<onevent event="bundleapp.startup">
  <set name="p" paramname="listenip" value="'127.0.0.1'"/>
  <set name="p" paramname="listenport" value="')PAGE" +
           std::to_string(aPort) + R"PAGE('"/>
  <set name="p" paramname="protocol" value="'http'"/>
  <set name="p" paramname="dataevent" value="'onrequest'"/>
  <set name="p" paramname="resultevent" value="'oncreated'"/>
  <remotecall method="restful.CreateWebServer" params="p"/>
</onevent>
)PAGE";
}

}  // namespace hosttest
