// CUrlRouteTable: URL path patterns with {name} placeholders, split once, and
// the match of a request URL against them.
//
// A pattern fits a path of the same number of "/"-separated segments when
// each of its segments equals the path's or is a placeholder.  Among the
// patterns that fit, the one that matches literally at the first segment
// where they differ wins (/a/b before /a/{x}, /a/{x}/c before /a/{x}/{y});
// patterns that are still alike after every segment differ only in their
// placeholder names, and the earliest of them in the table wins.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nimbbase/AWString.h"

class CUrlRouteTable {
public:
    typedef std::vector<std::pair<CAWString, CAWString>> QueryList;

    // Adds a pattern at the end of the table; tag comes back from Match.
    void Add(const CAWString& pattern, const void* tag);
    void Clear();
    size_t Count() const { return m_routes.size(); }

    // The index of the pattern that fits url, or -1.  On a match, captures
    // gets the path segments that the pattern's placeholders take (in order,
    // as they stand) and query the URL's name=value parameters, URL-decoded;
    // neither is touched otherwise.
    int Match(const CAWString& url, CAWStringVector& captures, QueryList& query) const;
    const void* GetTag(int index) const { return m_routes[static_cast<size_t>(index)].tag; }
    const CAWString& GetPattern(int index) const {
        return m_routes[static_cast<size_t>(index)].pattern;
    }
    // Whether the table holds this pattern text.
    bool HasPattern(const std::string& pattern) const {
        return m_patterns.find(pattern) != m_patterns.end();
    }

    // A segment that is not empty, begins with "{" and ends with "}".
    static bool IsPlaceholder(const CAWString& segment);
    // %XX becomes the byte; "+" a space; a malformed escape stays as it is.
    static CAWString UrlDecode(const CAWString& text);

private:
    struct Route {
        CAWString pattern;
        CAWStringVector segments;
        std::vector<bool> placeholder;
        const void* tag;
    };

    std::vector<Route> m_routes;
    // Route indexes by segment count, in table order.
    std::unordered_map<size_t, std::vector<size_t>> m_bySegments;
    std::unordered_set<std::string> m_patterns;
};
