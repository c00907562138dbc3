// JsonCpp for the service.  Its header declares the old reader and writer
// classes deprecated; the service uses the builder interfaces, but the
// declarations alone would stop a -Werror build on some compilers.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <string>

#include "nimbbase/AWString.h"

// Parses JSON text (comments allowed).  False, with the reason in aError,
// when the text is no valid JSON; never throws.
bool VornParseJson(const char* aBegin, const char* aEnd, Json::Value& aOut,
                   std::string* aError = nullptr);

// The indented text form of a value, as the service prints and sends it.
std::string VornStyledJson(const Json::Value& aValue);

inline Json::Value VornJsonText(const CAWString& aText) {
    return Json::Value(aText.c_str(), aText.c_str() + aText.size());
}
