/*
 * Helpers for splitting a text on a separator, matching a text against a pattern with '*' and '?',
 * and filling a buffer with a random id. WildcardMatch cuts the pattern into the segments between
 * asterisks, matches the first and last segments at the ends of the subject when no asterisk frees
 * them, and places each middle segment at its earliest position after the previous one. Taking the
 * earliest position is enough, because each later segment only needs to fall after it.
 */
#include "engine/StringUtils.h"

#include <cstring>
#include <vector>

#include "nimbbase/AWProcess.h"

// Pieces are appended to out, which is not cleared first. An empty text appends nothing, and an
// empty separator appends the whole text. Separators next to each other or at the start give empty
// pieces, but a trailing one does not: ",a,,b," with "," gives "", "a", "", "b".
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

namespace {

// Whether segment matches subject at position at ('?' matches any one byte).
bool SegmentMatchesAt(const char* subject, size_t at, const char* segment, size_t length) {
    // The caller must ensure at + length does not exceed the subject's size; each call in
    // WildcardMatch checks this first.
    for (size_t i = 0; i < length; ++i) {
        if (segment[i] != '?' && segment[i] != subject[at + i]) {
            return false;
        }
    }
    return true;
}

struct SSegment {
    const char* text;
    size_t length;
};

}  // namespace

bool WildcardMatch(const std::string& subjectText, const char* pattern) {
    if (pattern == nullptr) {
        return false;
    }
    const char* subject = subjectText.c_str();
    // strnlen stops at an embedded NUL, so only the subject up to that NUL is matched.
    const size_t size = strnlen(subject, subjectText.size());
    if (*pattern == '\0') {
        return size == 0;
    }
    // The texts between asterisks; a run of asterisks counts as one.
    std::vector<SSegment> segments;
    const bool leadingStar = pattern[0] == '*';
    bool trailingStar = false;
    for (const char* p = pattern; *p != '\0';) {
        if (*p == '*') {
            // trailingStar is set by each asterisk and reset by each segment, so it ends true only
            // when the pattern's last character is '*'.
            trailingStar = true;
            ++p;
            continue;
        }
        const char* start = p;
        while (*p != '\0' && *p != '*') {
            ++p;
        }
        segments.push_back({start, static_cast<size_t>(p - start)});
        trailingStar = false;
    }
    for (const SSegment& segment : segments) {
        // A single segment longer than WILDCARD_MAX_SEGMENT makes the whole match false, even if
        // the subject would otherwise match.
        if (segment.length > WILDCARD_MAX_SEGMENT) {
            return false;
        }
    }
    if (segments.empty()) {
        return true;  // only asterisks
    }
    // With no asterisk at all, the match requires equal length plus a byte-by-byte comparison in
    // which '?' matches any byte.
    if (!leadingStar && segments.size() == 1 && !trailingStar) {
        return segments[0].length == size &&
               SegmentMatchesAt(subject, 0, segments[0].text, segments[0].length);
    }
    size_t first = 0;
    size_t last = segments.size();
    size_t c = 0;
    if (!leadingStar) {
        const SSegment& anchored = segments[0];
        if (anchored.length > size ||
            !SegmentMatchesAt(subject, 0, anchored.text, anchored.length)) {
            return false;
        }
        c = anchored.length;
        first = 1;
    }
    if (!trailingStar) {
        last = segments.size() - 1;
        if (last < first) {
            // The only segment was anchored at the start and must also end
            // the subject (pattern "x*" is trailing-star, so this is "x").
            return c == size;
        }
    }
    for (size_t i = first; i < last; ++i) {
        const SSegment& floating = segments[i];
        bool found = false;
        // c never exceeds size, since the anchored step and every match keep c + length within
        // size, so size - c cannot underflow. Example: "a*b*c" against "axbyc" anchors "a" (c=1),
        // finds "b" at 2 (c=3), then checks "c" at position 4.
        while (floating.length <= size - c) {
            if (SegmentMatchesAt(subject, c, floating.text, floating.length)) {
                found = true;
                break;
            }
            ++c;
        }
        if (!found) {
            return false;
        }
        c += floating.length;
    }
    if (trailingStar) {
        return true;
    }
    const SSegment& tail = segments.back();
    // The tail must fit after the last middle match so segments do not overlap: for "ab*b" against
    // "ab", c is 2 and no room is left, so the result is false.
    if (tail.length > size - c) {
        return false;
    }
    return SegmentMatchesAt(subject, size - tail.length, tail.text, tail.length);
}

// The buffer must hold at least one byte even when length is zero or negative, because then a
// terminator is written at buffer[0] after RandString.
char* MakeRandomId(char* buffer, int length) {
    if (buffer == nullptr) {
        return nullptr;
    }
    RandString(buffer, length);
    if (length <= 0) {
        buffer[0] = '\0';
    }
    return buffer;
}
