#include "engine/StringUtils.h"

void SplitString(const CAWString& text, CAWStringVector& out, const CAWString& separator) {
    if (text.empty()) {
        return;
    }
    if (separator.empty()) {
        out.push_back(text);
        return;
    }
    size_t begin = 0;
    size_t at = text.find(separator, 0);
    while (at != CAWString::npos) {
        out.push_back(text.substr(begin, at - begin));
        begin = at + separator.size();
        at = text.find(separator, begin);
    }
    if (begin < text.size()) {
        out.push_back(text.substr(begin));
    }
}
