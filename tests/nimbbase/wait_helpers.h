// What the thread, reactor and timer tests share: a bounded wait for a
// condition another thread makes true, and an event that runs a function
// where it fires.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "nimbbase/AWEventQueue.h"

// Polls aCond every millisecond until it holds or aMs have passed; asks once
// more at the end.
inline bool WaitFor(const std::function<bool()>& aCond, int aMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (std::chrono::steady_clock::now() < end) {
        if (aCond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return aCond();
}

// Runs a function when the event fires and answers what it answers.
class CFnEvent : public IAWEvent {
public:
    explicit CFnEvent(std::function<long()> aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override { return m_Fn(); }

private:
    std::function<long()> m_Fn;
};
