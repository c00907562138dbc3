// A stand-in for the markup engine in tests of the host object: it records
// every call the host makes through IMarkupvm and answers as told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/IMarkupvm.h"

// One recorded engine call. Fields that a kind of call does not use keep their defaults; Start
// stores its application file in name and its second argument in data.
struct SEngineCall {
    std::string what;  // "home", "start", "create", "destroy", "post", "send"
    int sessionId = 0;
    uint64_t objectId = 0;
    std::string name;  // page, event name or application file
    XMLParams params;
    std::string data;
    bool hadData = false;
    IMarkupvmSink* sink = nullptr;
};

// Records each IMarkupvm call in arrival order under one mutex. Start, SetHome and
// DestroyBundleAPP answer 0, CreateBundleAPP answers from a queue, and PostEvent and SendEvent
// answer a result the test can set.
class CFakeEngine : public IMarkupvm {
public:
    ~CFakeEngine() override = default;

    // Reference counting does nothing and returns 1, so a stack-allocated engine is never deleted
    // through the interface.
    unsigned long AddReference() override { return 1; }
    unsigned long ReleaseReference() override { return 1; }

    int Start(const CAWString& applicationFile, const CAWString& name,
              IMarkupvmSink* sink) override {
        SEngineCall call;
        call.what = "start";
        call.name = applicationFile.GetRawData();
        call.data = name.GetRawData();
        call.sink = sink;
        return Record(std::move(call), 0);
    }
    void SetHome(const CAWString& home) override {
        SEngineCall call;
        call.what = "home";
        call.name = home.GetRawData();
        Record(std::move(call), 0);
    }
    // Answers the ids given to SetCreateIds in turn, then 0.
    int CreateBundleAPP(const CAWString& page, XMLParams* params) override {
        SEngineCall call;
        call.what = "create";
        call.name = page.GetRawData();
        if (params) {
            call.params = *params;
        }
        // The id is popped under the lock, and the call is built outside it; Record takes the lock
        // again on its own.
        int id = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_createIds.empty()) {
                id = m_createIds.front();
                m_createIds.pop_front();
            }
        }
        // The returned id is kept as the call's sessionId, so tests can match it with later
        // destroy calls.
        call.sessionId = id;
        return Record(std::move(call), id);
    }
    int DestroyBundleAPP(int sessionId) override {
        SEngineCall call;
        call.what = "destroy";
        call.sessionId = sessionId;
        return Record(std::move(call), 0);
    }
    int PostEvent(int sessionId, uint64_t objectId, const CAWString& eventName, XMLParams* params,
                  CAWMessageBlock* data) override {
        return Event("post", sessionId, objectId, eventName, params, data);
    }
    int SendEvent(int sessionId, uint64_t objectId, const CAWString& eventName, XMLParams* params,
                  CAWMessageBlock* data) override {
        return Event("send", sessionId, objectId, eventName, params, data);
    }
    int GetMainBundleId() override { return 0; }

    // Replaces any ids still queued instead of appending to them.
    void SetCreateIds(std::deque<int> ids) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_createIds = std::move(ids);
    }
    void SetEventResult(int result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventResult = result;
    }
    // Waits (bounded) until at least count calls have come; all of them.
    std::vector<SEngineCall> WaitFor(size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // If the limit passes first, whatever has been recorded is returned, possibly fewer than
        // count calls, so callers must check the size.
        m_cond.wait_for(lock, limit, [&] { return m_calls.size() >= count; });
        return m_calls;
    }
    // Returns a copy, so callers can read it without holding the lock.
    std::vector<SEngineCall> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    // Copies params and the payload into the record, so the caller's objects may go away after the
    // call. hadData tells a null payload apart from an empty one.
    int Event(const char* what, int sessionId, uint64_t objectId, const CAWString& eventName,
              XMLParams* params, CAWMessageBlock* data) {
        SEngineCall call;
        call.what = what;
        call.sessionId = sessionId;
        call.objectId = objectId;
        call.name = eventName.GetRawData();
        if (params) {
            call.params = *params;
        }
        call.hadData = data != nullptr;
        // Follows GetNext so that a chained payload is joined into one string.
        for (CAWMessageBlock* block = data; block; block = block->GetNext()) {
            call.data.append(block->GetTopLevelReadPtr(), block->GetTopLevelLength());
        }
        int result;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Read under the lock, so a SetEventResult from another thread is seen.
            result = m_eventResult;
        }
        return Record(std::move(call), result);
    }
    int Record(SEngineCall call, int result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
        // Notifying after the push wakes any WaitFor whose count is now reached.
        m_cond.notify_all();
        return result;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SEngineCall> m_calls;
    std::deque<int> m_createIds;
    int m_eventResult = 0;
};
