// String helpers of the engine.
#pragma once

#include "nimbbase/AWString.h"

// Appends to out the parts of text between occurrences of separator: empty
// parts before a leading separator and between adjacent separators are kept,
// an empty part after a trailing separator is dropped, an empty text adds
// nothing.  An empty separator cannot cut anything: a non-empty text is then
// its own single part.
void SplitString(const CAWString& text, CAWStringVector& out, const CAWString& separator);
