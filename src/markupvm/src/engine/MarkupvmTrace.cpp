#include "engine/MarkupvmTrace.h"

#include "nimbbase/AWTrace.h"

void MarkupvmTrace(const char* text) {
    if (text == nullptr) {
        return;
    }
    IAWTraceManager* trace = IAWTraceManager::Instance();
    if (trace != nullptr) {
        trace->FatalTraceString(0, text);
    }
}
