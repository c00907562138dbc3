// The tag table of the page builder: one row per tag of the markup language
// (how its element is made, how its attributes are read, what its character
// data does, what happens after its attributes) and one attribute table that
// says, per attribute set, which attribute names are accepted, in which order
// they are tested, how they match and which setter takes the value.
#pragma once

#include <cstddef>
#include <string>

class CXmlElement;
class CXmlElementSinkImpl;

// How an attribute name is compared with an accepted name, always without
// regard to case.
enum EXmlAttrMatch {
    // Over the shorter of the attribute name's length and the accepted
    // name's length (or the cap): abbreviations and extensions both match.
    XML_MATCH_PREFIX,
    // Over the accepted name's whole length: the attribute name must begin
    // with it.
    XML_MATCH_LEADING,
};

// Stores an accepted attribute's value in the element.
typedef void (*XmlAttrSetter)(CXmlElementSinkImpl& sink, CXmlElement* element,
                              const std::string& value);

// One accepted attribute name.  Rows of one set are tested in table order.
struct SXmlAttrRule {
    const char* pszSet;   // the attribute set (a tag, or a shared declaration order)
    const char* pszName;  // the accepted name
    EXmlAttrMatch eMatch;
    unsigned nCap;  // prefix match: compare at most this many bytes (0: the name's length)
    XmlAttrSetter pfnSetter;
};

// Which attributes a tag looks at.
enum EXmlAttrWalk {
    XML_WALK_ALL,        // every attribute; an unknown one is traced
    XML_WALK_ALL_QUIET,  // every attribute; an unknown one is dropped silently
    XML_WALK_FIRST,      // the first attribute only; later ones are dropped silently
    XML_WALK_NONE,       // none; every attribute is dropped silently
};

// What character data directly inside the element does (every kind records
// the text line).
enum EXmlTextKind {
    XML_TEXT_LINE,     // nothing else
    XML_TEXT_CONTENT,  // appended to the element's content
    XML_TEXT_BODY,     // appended to the element's body text (json/xml body)
    XML_TEXT_SCRIPT,   // appended to the element's script text (first string member)
};

// Makes the element of a tag; null when memory runs out.
typedef CXmlElement* (*XmlElementFactory)();
// Appends character data to the body text of a body element.
typedef void (*XmlBodyAppender)(CXmlElement* element, const std::string& text);
// The tag's own step after its attributes; false stops the page.
typedef bool (*XmlTagStep)(CXmlElementSinkImpl& sink, CXmlElement* element);

struct SXmlTagRow {
    const char* pszTag;
    // Null while the element class of the tag is not part of the engine yet:
    // the tag is then built like an unknown tag (a plain element keeping the
    // tag and every attribute).
    XmlElementFactory pfnCreate;
    const char* pszAttrSet;  // null: no attribute of its own
    EXmlAttrWalk eWalk;
    EXmlTextKind eText;
    XmlBodyAppender pfnAppendBody;  // XML_TEXT_BODY only
    XmlTagStep pfnStep;             // null: none
};

// The page root tag.
extern const char* const kXmlRootTag;

// The 128 rows, in registration order.
const SXmlTagRow* GetXmlTagRows(size_t& count);
// Every accepted attribute name of every set.
const SXmlAttrRule* GetXmlAttrRules(size_t& count);

// Whether an attribute name matches an accepted name by the rule.
bool XmlAttrMatches(const SXmlAttrRule& rule, const char* attrName);

// The accepted name that takes an attribute: the one the name spells out in
// full (any case), else the first in test order that matches; null when none.
const SXmlAttrRule* MatchXmlAttribute(const SXmlAttrRule* const* rules, size_t count,
                                      const char* attrName);

// The C library's atoi on a page text: leading white space, an optional sign
// and the digits that follow; 0 without digits.  Saturates instead of
// overflowing.
int XmlAtoi(const std::string& text);
