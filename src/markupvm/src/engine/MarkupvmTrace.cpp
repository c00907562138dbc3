/*
 * Writes each engine trace line to the trace manager at fatal level, then hands it to an optional
 * observer; one mutex keeps the observer and its user pointer paired between setting and calling.
 */
#include "engine/MarkupvmTrace.h"

#include <mutex>

#include "nimbbase/AWTrace.h"

namespace {

std::mutex s_observerLock;
PFN_MarkupvmTraceObserver s_pfnObserver = nullptr;
void* s_pObserverUser = nullptr;

}  // namespace

void SetMarkupvmTraceObserver(PFN_MarkupvmTraceObserver observer, void* user) {
    std::lock_guard<std::mutex> guard(s_observerLock);
    s_pfnObserver = observer;
    s_pObserverUser = user;
}

void MarkupvmTrace(const char* text) {
    if (text == nullptr) {
        return;
    }
    IAWTraceManager* trace = IAWTraceManager::Instance();
    if (trace != nullptr) {
        trace->FatalTraceString(0, text);
    }
    // The observer runs with the lock held, so it must not trace or set the observer itself.
    std::lock_guard<std::mutex> guard(s_observerLock);
    if (s_pfnObserver != nullptr) {
        s_pfnObserver(text, s_pObserverUser);
    }
}
