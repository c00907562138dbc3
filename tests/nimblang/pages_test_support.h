// Shared by the tests whose pages run in the real engine inside the host: a
// host that records what each page passes on through "nimblang.PostEvent".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace hosttest
