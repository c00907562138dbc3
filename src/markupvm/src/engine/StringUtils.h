// String helpers of the engine: the wildcard matcher of event handler
// patterns, the splitter of separated lists and the maker of random ids.
#pragma once

#include <string>

#include "nimbbase/AWString.h"

// Appends to out the parts of text between occurrences of separator: empty
// parts before a leading separator and between adjacent separators are kept,
// an empty part after a trailing separator is dropped, an empty text adds
// nothing.  An empty separator cannot cut anything: a non-empty text is then
// its own single part.
void SplitString(const CAWString& text, CAWStringVector& out, const CAWString& separator);

// Whether the whole subject (read up to its first NUL) matches pattern: '*'
// stands for any run of characters, '?' for any one, anything else for
// itself, byte for byte.  A segment between asterisks longer than
// WILDCARD_MAX_SEGMENT characters matches nothing.  A null pattern matches
// nothing.
bool WildcardMatch(const std::string& subject, const char* pattern);
const size_t WILDCARD_MAX_SEGMENT = 1024;

// Writes length random letters and digits and a NUL into buffer (length + 1
// bytes) and answers buffer.  The characters come from the kernel's random
// source, so ids made in the same second differ and cannot be foretold.  A
// length of 0 or less writes only the NUL.
char* MakeRandomId(char* buffer, int length);
