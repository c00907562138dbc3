// The one place through which the engine and its values write trace lines.
#pragma once

// Writes text as a fatal-level (0) trace line; text is not a format.
void MarkupvmTrace(const char* text);

// Also hands every engine trace line to observer (with user), for tools and
// tests that read what the engine reported; null stops it.
typedef void (*PFN_MarkupvmTraceObserver)(const char* text, void* user);
void SetMarkupvmTraceObserver(PFN_MarkupvmTraceObserver observer, void* user);
