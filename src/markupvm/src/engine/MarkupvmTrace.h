// The one place through which the engine and its values write trace lines.
#pragma once

// Writes text as a fatal-level (0) trace line; text is not a format.
void MarkupvmTrace(const char* text);
