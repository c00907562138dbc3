// The host side of engine tests: a sink that records what the engine hands
// the host, and an event that runs a function on the engine thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/IMarkupvm.h"
#include "nimbbase/AWEventQueue.h"

// Records "<session id>:<function>" for every remote call, in order (with
// "=<value>" appended when the call carries the parameter named at
// construction), and "<session id>:parse-failure" for every page that could
// not be started; parse failures are also kept with their texts.
class CRecordingSink : public IMarkupvmSink {
public:
    explicit CRecordingSink(std::string paramKey = std::string())
        : m_paramKey(std::move(paramKey)) {}

    int OnLocalCall(int64_t, const CAWString&, XMLParams*, XMLParams*) override { return 0; }
    int OnRemoteCall(int64_t session, uint64_t, const CAWString& function, XMLParams* params,
                     CAWMessageBlock*) override {
        std::string call = std::to_string(session) + ":" + function.c_str();
        if (!m_paramKey.empty() && params != nullptr &&
            !params->GetParam(m_paramKey.c_str()).empty()) {
            call += "=" + std::string(params->GetParam(m_paramKey.c_str()).c_str());
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(call);
        return 0;
    }
    int OnRemoteEventCall(int64_t, uint64_t, const CAWString&, XMLParams*,
                          CAWMessageBlock*) override {
        return 0;
    }
    int OnParseFailure(int64_t session, const CAWString& text) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::to_string(session) + ":parse-failure");
        m_failures.emplace_back(session, text.c_str());
        return 0;
    }

    // The calls recorded since the last Take.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        out.swap(m_calls);
        return out;
    }
    std::vector<std::pair<int64_t, std::string>> Failures() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_failures;
    }
    size_t FailureCount() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_failures.size();
    }

private:
    const std::string m_paramKey;
    std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::vector<std::pair<int64_t, std::string>> m_failures;
};

// Runs a function where the event fires (posted or sent to the engine thread).
class CCall : public IAWEvent {
public:
    explicit CCall(std::function<void()> f) : m_f(std::move(f)) {}
    long OnEventFire() override {
        m_f();
        return 0;
    }

private:
    std::function<void()> m_f;
};
