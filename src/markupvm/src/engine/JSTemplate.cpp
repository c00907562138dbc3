// Text templates of the JavaScript manager: "<$=" name "$>" parts take the
// value of the page's define of that name, "<%=" script "%>" parts the text
// their script yields.
#include <cstring>
#include <list>

#include "engine/JSEngineMgr.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeString.h"

namespace {

const char kDefineStart[] = "<$=";
const char kDefineEnd[] = "$>";
const char kScriptStart[] = "<%=";
const char kScriptEnd[] = "%>";
// Wrapped around a text while it is cut, so that its first and last segments
// are never empty; taken out of every segment again afterwards.
const char kPadding[] = "_PH_PH_";

// Every start marker becomes an end marker: the parts then sit between odd
// and even end markers.
CAWString StartsToEnds(const CAWString& text, const char* start, const char* end) {
    CAWString work = text;
    const size_t startLength = strlen(start);
    size_t pos = work.find(start);
    while (pos != CAWString::npos) {
        work.replace(pos, startLength, end);
        pos = work.find(start);
    }
    return work;
}

void RemoveAll(CAWString& text, const char* what) {
    const size_t length = strlen(what);
    size_t pos = text.find(what);
    while (pos != CAWString::npos) {
        text.erase(pos, length);
        pos = text.find(what, pos);
    }
}

}  // namespace

int CJSEngineMgr::SplitTemplate(const CAWString& text, const CAWString& marker,
                                std::list<CAWString>& segments) {
    const size_t n = marker.size();
    if (n == 0) {
        return 0;
    }
    CAWString padded(kPadding);
    padded += text;
    padded += kPadding;
    std::list<size_t> positions;
    size_t pos = padded.find(marker);
    while (pos != CAWString::npos) {
        positions.push_back(pos);
        // The next search starts one byte past the marker's end, so two end
        // markers with nothing between them count as one.
        pos = padded.find(marker, pos + n + 1);
    }
    if (positions.empty()) {
        return 0;
    }
    auto take = [&](size_t from, size_t to) {
        if (from >= padded.size() || to <= from) {
            return;
        }
        CAWString segment(padded, from, to - from);
        RemoveAll(segment, kPadding);
        segments.push_back(segment);
    };
    size_t previous = 0;
    bool first = true;
    for (size_t p : positions) {
        take(first ? 0 : previous + n, p);
        previous = p;
        first = false;
    }
    take(previous + n, padded.size());
    return static_cast<int>(positions.size());
}

int CJSEngineMgr::ExpandDefines(const CAWString& text, CAWString& out) {
    out.clear();
    if (text.find(kDefineStart) == CAWString::npos) {
        out = text;
        return AW_OK;
    }
    std::list<CAWString> segments;
    int count = SplitTemplate(StartsToEnds(text, kDefineStart, kDefineEnd), kDefineEnd, segments);
    if (count % 2 != 0) {
        out = "error! <$= is not match with $> in script:";
        out += text;
        return AW_OK;
    }
    size_t index = 0;
    for (const CAWString& segment : segments) {
        if (index % 2 == 1) {
            CAWString value;
            IXmlValueContext* context = GetLiveCurrentContext();
            if (context != nullptr && context->FindDefineValue(segment, value)) {
                out += value;
            }
        } else {
            out += segment;
        }
        ++index;
    }
    return AW_OK;
}

int CJSEngineMgr::EvaluateTemplate(const CAWString& text, CAWString& out) {
    CAWString first;
    ExpandDefines(text, first);
    out.clear();
    if (first.find(kScriptStart) == CAWString::npos) {
        out = first;
        return AW_OK;
    }
    std::list<CAWString> segments;
    int count = SplitTemplate(StartsToEnds(first, kScriptStart, kScriptEnd), kScriptEnd, segments);
    if (count % 2 != 0) {
        out = "error! <%= is not match with %> in script:";
        out += first;
        return AW_OK;
    }
    size_t index = 0;
    for (const CAWString& segment : segments) {
        if (index % 2 == 1) {
            CDataTypeString result(m_pEngine);
            if (JS_EvaluateScript(segment.c_str(), static_cast<int>(segment.size()), &result) !=
                AW_OK) {
                CAWString report("JAVASRIPT_RETURN_ERROR:");
                report += m_strLastError;
                report += ":JSERROR_END.\n";
                ClearLastError();
                MarkupvmTrace((CAWString("Evaluate error, scripts=") + report).c_str());
                return AW_ERROR_FAILURE;
            }
            out += result.GetText();
        } else {
            out += segment;
        }
        ++index;
    }
    return AW_OK;
}
