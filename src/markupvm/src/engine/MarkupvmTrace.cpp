#include "engine/MarkupvmTrace.h"

#include <cstdio>

void MarkupvmTrace(const char* text) {
    if (text == nullptr) {
        return;
    }
    fprintf(stderr, "%s\n", text);
}
