/*
 * Stores route patterns split into "/" segments with a placeholder flag per segment, indexed by
 * segment count, and matches request URLs against them. Add appends to m_routes and records the
 * new index under its segment count and the raw text in m_patterns; Clear empties all three
 * together. Match trims one trailing slash, splits off the query at the first "?", narrows the
 * candidates segment by segment, then collects the captures and decodes the query pairs.
 */
#include "values/UrlRouteMatch.h"

#include "engine/StringUtils.h"

namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool CUrlRouteTable::IsPlaceholder(const CAWString& segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

CAWString CUrlRouteTable::UrlDecode(const CAWString& text) {
    CAWString out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void CUrlRouteTable::Add(const CAWString& pattern, const void* tag) {
    Route route;
    route.pattern = pattern;
    m_patterns.insert(std::string(pattern.data(), pattern.size()));
    SplitString(pattern, route.segments, "/");
    route.placeholder.reserve(route.segments.size());
    for (const CAWString& segment : route.segments) {
        route.placeholder.push_back(IsPlaceholder(segment));
    }
    route.tag = tag;
    // The index is taken before push_back, so it is the position the route is about to occupy.
    m_bySegments[route.segments.size()].push_back(m_routes.size());
    m_routes.push_back(std::move(route));
}

void CUrlRouteTable::Clear() {
    m_routes.clear();
    m_bySegments.clear();
    m_patterns.clear();
}

int CUrlRouteTable::Match(const CAWString& url, CAWStringVector& captures, QueryList& query) const {
    CAWString text = url;
    // Only one trailing slash is removed, and before the query is split off.
    if (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    CAWString path = text;
    CAWString queryText;
    size_t mark = text.find('?');
    if (mark != CAWString::npos) {
        path = text.substr(0, mark);
        queryText = text.substr(mark + 1);
    }
    CAWStringVector segments;
    SplitString(path, segments, "/");
    auto group = m_bySegments.find(segments.size());
    if (group == m_bySegments.end()) {
        return -1;
    }

    // Narrow segment by segment: the candidates that fit the segment
    // literally win over those that fit it only through a placeholder.  Every
    // segment is looked at, so a later literal that differs rules a pattern
    // out even after a placeholder.
    std::vector<size_t> candidates = group->second;
    std::vector<size_t> literal;
    std::vector<size_t> wild;
    for (size_t i = 0; i < segments.size() && !candidates.empty(); ++i) {
        literal.clear();
        wild.clear();
        for (size_t index : candidates) {
            const Route& route = m_routes[index];
            if (route.segments[i] == segments[i]) {
                literal.push_back(index);
            } else if (route.placeholder[i]) {
                wild.push_back(index);
            }
        }
        // Candidates fitting the segment neither literally nor by a placeholder drop out; with
        // /a/b at index 0 and /a/{x} at index 1, the URL /a/b keeps only 0 at the segment b, and
        // /a/c keeps only 1.
        candidates.swap(literal.empty() ? wild : literal);
    }
    if (candidates.empty()) {
        return -1;
    }
    // The candidates kept their table order.
    const Route& chosen = m_routes[candidates.front()];
    for (size_t i = 0; i < segments.size(); ++i) {
        // A placeholder segment that equals the URL segment literally, such as a URL segment
        // "{x}", is not captured.
        if (chosen.placeholder[i] && chosen.segments[i] != segments[i]) {
            captures.push_back(segments[i]);
        }
    }
    CAWStringVector items;
    SplitString(queryText, items, "&");
    for (const CAWString& item : items) {
        CAWStringVector parts;
        SplitString(item, parts, "=");
        // Items that do not split into exactly a name and a value, such as "flag" or "a=1=2", are
        // skipped.
        if (parts.size() == 2) {
            query.emplace_back(UrlDecode(parts[0]), UrlDecode(parts[1]));
        }
    }
    return static_cast<int>(candidates.front());
}
