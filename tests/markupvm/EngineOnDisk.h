// The engine as a host runs it, on pages from disk: a temporary project root
// named by VORN_ROOT with a scripts folder for the pages, a real engine with
// its own thread and event queue, a recording sink for what it hands the
// host, and the engine's trace lines kept for the test.  The engine is made
// but not started: a test or its fixture writes the pages and starts it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EngineTestSink.h"
#include "TempVornRoot.h"
#include "engine/IMarkupvm.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XMLParams.h"
#include "engine/XmlContext.h"
#include "engine/XmlSession.h"
#include "engine/XmlSessionContainer.h"
#include "values/DataTypeBase.h"

class EngineOnDiskTest : public ::testing::Test {
protected:
    // prefix names the temporary root (/tmp/<prefix>-XXXXXX); the sink
    // appends the value of the parameter sinkParamKey to the calls it
    // records when a call carries it.
    explicit EngineOnDiskTest(std::string prefix, std::string sinkParamKey = std::string())
        : m_sink(std::move(sinkParamKey)), m_strPrefix(std::move(prefix)) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(m_home.Make(m_strPrefix, {"scripts"}));
        m_root = m_home.Path();
        SetMarkupvmTraceObserver(&EngineOnDiskTest::OnTrace, this);
        m_pEngine = new CMarkupvm();
    }

    void TearDown() override {
        delete m_pEngine;
        m_pEngine = nullptr;
        SetMarkupvmTraceObserver(nullptr, nullptr);
        m_home.Remove();
    }

    // Writes text as scripts/<name> under the root, "@ROOT@" in it replaced
    // by the root's path, and answers the page's path.
    std::string Page(const std::string& name, std::string text) {
        for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;) {
            text.replace(at, 6, m_root.string());
        }
        const std::filesystem::path path = m_root / "scripts" / name;
        std::ofstream(path) << text;
        return path.string();
    }

    // Runs f on the engine thread and returns once it has run (after every
    // turn queued before it).
    void OnEngine(std::function<void()> f) {
        IAWEventQueue* queue = m_pEngine->GetEventQueue();
        ASSERT_NE(nullptr, queue);
        queue->SendEvent(new CCall(std::move(f)));
    }

    // Sends the event to the session, then lets m_nSendTurns rounds of the
    // turns queued by then run (what a raise queued, what that queued in
    // turn), and answers the calls the host was handed meanwhile.
    std::vector<std::string> Send(const std::string& name, int session = 0,
                                  XMLParams* params = nullptr) {
        EXPECT_EQ(0, m_pEngine->SendEvent(session, 0, name.c_str(), params, nullptr));
        for (int turn = 0; turn < m_nSendTurns; ++turn) {
            OnEngine([] {});
        }
        return m_sink.Take();
    }

    // The text of a root-context variable of the session, read on the
    // engine thread; "<no session>" or "<no variable>" otherwise.
    std::string Var(int sessionId, const std::string& name) {
        std::string text = "<no session>";
        OnEngine([&] {
            CXmlSession* session = m_pEngine->GetSessionContainer().FindSession(sessionId);
            if (session == nullptr) {
                return;
            }
            CValueObject* value = nullptr;
            if (session->GetRootContext()->FindVariable(name, &value) != AW_OK ||
                value == nullptr) {
                text = "<no variable>";
                return;
            }
            text = static_cast<CDataTypeBase*>(value)->ToString().c_str();
        });
        return text;
    }

    bool HasSession(int id) {
        bool found = false;
        OnEngine([&] { found = m_pEngine->GetSessionContainer().FindSession(id) != nullptr; });
        return found;
    }
    size_t SessionCount() {
        size_t count = 0;
        OnEngine([&] { count = m_pEngine->GetSessionContainer().GetSessionCount(); });
        return count;
    }
    // The engine's live value objects, counted on the engine thread.
    size_t Objects() {
        size_t count = 0;
        OnEngine([&] { count = m_pEngine->GetObjectCount(); });
        return count;
    }

    // Waits until pred holds, asking every 10 ms at most m_nWaitTries times.
    bool Eventually(const std::function<bool()>& pred) {
        for (int i = 0; i < m_nWaitTries; ++i) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Whether a trace line the engine wrote contains text.
    bool Traced(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::any_of(m_traces.begin(), m_traces.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    void ClearTraces() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_traces.clear();
    }

    std::filesystem::path m_root;
    CMarkupvm* m_pEngine = nullptr;
    CRecordingSink m_sink;
    int m_nSendTurns = 1;
    int m_nWaitTries = 500;

private:
    static void OnTrace(const char* text, void* user) {
        EngineOnDiskTest* self = static_cast<EngineOnDiskTest*>(user);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_traces.push_back(text);
    }

    const std::string m_strPrefix;
    CTempVornRoot m_home;
    std::mutex m_lock;
    std::vector<std::string> m_traces;
};

// Shuts the script library down once, after every engine of the program is
// gone; a test program whose tests start engines registers it.
class CUnInitMarkupvmEnvironment : public ::testing::Environment {
public:
    void TearDown() override { UnInitMarkupvm(); }
};
