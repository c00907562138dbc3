// A stand-in for the host object in tests of one manager: it records every
// event raised into the engine and lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nimblang/NimbLangHost.h"

struct SRecordedEvent {
    int64_t sessionId = 0;
    uint64_t objectId = 0;
    std::string name;
    XMLParams params;
    std::string data;
    bool sent = false;  // through SendXmlEvent
};

class CRecordingHost : public INimbLangHost {
public:
    int PostXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                     XMLParams* params, CAWMessageBlock* data) override {
        return Record(sessionId, objectId, eventName, params, data, false);
    }
    int SendXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                     XMLParams* params, CAWMessageBlock* data) override {
        return Record(sessionId, objectId, eventName, params, data, true);
    }

    // Waits until at least count events have arrived (or the time is up) and
    // returns a copy of all of them.
    std::vector<SRecordedEvent> WaitFor(size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, limit, [&] { return m_events.size() >= count; });
        return m_events;
    }
    std::vector<SRecordedEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // How many events have arrived, and the latest one (without copying
    // them all, for tests that raise thousands).
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    SRecordedEvent Last() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.empty() ? SRecordedEvent() : m_events.back();
    }
    // The result the next events get (0 by default).
    void SetResult(int result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
    }

private:
    int Record(int64_t sessionId, uint64_t objectId, const CAWString& eventName, XMLParams* params,
               CAWMessageBlock* data, bool sent) {
        SRecordedEvent event;
        event.sessionId = sessionId;
        event.objectId = objectId;
        event.name = eventName.GetRawData();
        if (params) {
            event.params = *params;
        }
        for (CAWMessageBlock* block = data; block; block = block->GetNext()) {
            event.data.append(block->GetTopLevelReadPtr(), block->GetTopLevelLength());
        }
        event.sent = sent;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
        m_cond.notify_all();
        return m_result;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SRecordedEvent> m_events;
    int m_result = 0;
};
