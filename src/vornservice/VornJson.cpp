/*
 * Wraps the JsonCpp builder reader and the styled writer so that callers get a false result or
 * empty text, never an exception. Comments in the input are accepted and then dropped.
 */
#include "vornservice/VornJson.h"

#include <memory>

bool VornParseJson(const char* aBegin, const char* aEnd, Json::Value& aOut, std::string* aError) {
    // Empty text, where aEnd equals aBegin, passes this check and is left to the reader.
    if (aBegin == nullptr || aEnd == nullptr || aEnd < aBegin) {
        if (aError) {
            *aError = "no text";
        }
        return false;
    }
    try {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        Json::Value value;
        if (!reader->parse(aBegin, aEnd, &value, &errors)) {
            if (aError) {
                *aError = errors;
            }
            return false;
        }
        // The result is swapped in only after a full parse, so aOut is left untouched on any
        // failure.
        aOut.swap(value);
        return true;
    } catch (const std::exception& e) {
        if (aError) {
            *aError = e.what();
        }
        return false;
    }
}

std::string VornStyledJson(const Json::Value& aValue) {
    try {
        return aValue.toStyledString();
    } catch (const std::exception&) {
        // An exception while styling gives empty text instead of propagating.
        return std::string();
    }
}
