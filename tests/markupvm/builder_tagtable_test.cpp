// The tag table and the attribute matcher: one row per tag of the language,
// attribute names matched by prefix or leading match with their caps, and
// rows whose element classes exist are complete.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "builder/XmlElementSinkImpl.h"
#include "builder/XmlTagTable.h"
#include "element/XmlElement.h"
#include "element/XmlRoot.h"
#include "nimbbase/AWDefines.h"

namespace {

// Scans the tag rows in a straight line for an exact tag match and returns null for a tag that is
// not in the table.
const SXmlTagRow* FindRow(const std::string& tag) {
    size_t count = 0;
    const SXmlTagRow* rows = GetXmlTagRows(count);
    for (size_t i = 0; i < count; ++i) {
        if (tag == rows[i].pszTag) {
            return &rows[i];
        }
    }
    return nullptr;
}

// Gathers the attribute rules whose set name equals the row's set. The result is empty for a
// missing row or a row with no set, so Taken then gives "" for any attribute.
std::vector<const SXmlAttrRule*> RulesOf(const SXmlTagRow* row) {
    std::vector<const SXmlAttrRule*> out;
    if (row == nullptr || row->pszAttrSet == nullptr) {
        return out;
    }
    size_t count = 0;
    const SXmlAttrRule* rules = GetXmlAttrRules(count);
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(rules[i].pszSet, row->pszAttrSet) == 0) {
            out.push_back(&rules[i]);
        }
    }
    return out;
}

// The accepted name that takes the attribute on the tag, "" when none.
std::string Taken(const std::string& tag, const char* attr) {
    std::vector<const SXmlAttrRule*> rules = RulesOf(FindRow(tag));
    // The matcher sees only the rules of this one tag, so the same attribute text can be taken on
    // one tag and refused on another.
    const SXmlAttrRule* rule = MatchXmlAttribute(rules.data(), rules.size(), attr);
    return rule != nullptr ? rule->pszName : "";
}

// The tag rows and the element table both hold 128 entries. Each tag appears once, each has
// element info, and each row that names an attribute set has at least one rule. The root tag
// "nimblang" is one of the rows.
TEST(BuilderTagTable, OneRowPerTagOfTheElementTable) {
    size_t count = 0;
    const SXmlTagRow* rows = GetXmlTagRows(count);
    ASSERT_EQ(128u, count);
    size_t elementCount = 0;
    GetXmlElementTable(elementCount);
    EXPECT_EQ(128u, elementCount);
    std::set<std::string> seen;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(seen.insert(rows[i].pszTag).second) << rows[i].pszTag;
        EXPECT_NE(nullptr, FindXmlElementInfoByTag(rows[i].pszTag)) << rows[i].pszTag;
        if (rows[i].pszAttrSet != nullptr) {
            EXPECT_FALSE(RulesOf(&rows[i]).empty()) << rows[i].pszTag;
        }
    }
    EXPECT_STREQ("nimblang", kXmlRootTag);
    EXPECT_NE(nullptr, FindRow(kXmlRootTag));
}

// A tag whose class exists makes that class and sets every attribute it
// accepts; a row half filled in would drop attributes without a word.
TEST(BuilderTagTable, RowsWithAClassAreComplete) {
    size_t count = 0;
    const SXmlTagRow* rows = GetXmlTagRows(count);
    for (size_t i = 0; i < count; ++i) {
        const SXmlTagRow& row = rows[i];
        if (row.pfnCreate == nullptr) {
            continue;
        }
        std::unique_ptr<CXmlElement> element(row.pfnCreate());
        ASSERT_NE(nullptr, element) << row.pszTag;
        const SXmlElementInfo* info = FindXmlElementInfoByTag(row.pszTag);
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(info->nTypeId, element->GetElementType()) << row.pszTag;
        EXPECT_EQ(info->pszElementName, element->GetElementName()) << row.pszTag;
        // Every rule in the row's set needs a setter, or the attribute would be matched and then
        // lost.
        for (const SXmlAttrRule* rule : RulesOf(&row)) {
            EXPECT_NE(nullptr, rule->pfnSetter) << row.pszTag << "." << rule->pszName;
        }
        // A row whose text kind is body text must have a way to append that body.
        if (row.eText == XML_TEXT_BODY) {
            EXPECT_NE(nullptr, row.pfnAppendBody) << row.pszTag;
        }
    }
}

// The table shows that matching is per attribute and per tag. "na" is taken as name on class, but
// "nam" is refused on label. "e" is taken as event on raise, but "ev" is refused on wait. Text
// that runs past an accepted name is often taken, as "reasonable" is as reason, but not always:
// "bundleidx" is refused on forward yet taken as bundleid on createbundle.
TEST(BuilderTagTable, AttributeNamesMatchByPrefixOrLeadingWithCaps) {
    struct Case {
        const char* tag;
        const char* attr;
        const char* taken;  // "" for an unknown attribute
    };
    const Case cases[] = {
        {"if", "cond", "cond"},
        {"if", "CONDITION", "cond"},
        {"if", "id", ""},
        {"class", "na", "name"},
        {"label", "nam", ""},
        {"label", "NAME", "name"},
        {"label", "names", "name"},
        {"end", "reas", "reason"},
        {"end", "reasonable", "reason"},
        {"end", "rec", "recordfile"},
        {"wait", "ev", ""},
        {"wait", "EVENTS", "event"},
        {"wait", "timeout", "timeout"},
        {"wait", "timeoutgoto", "timeoutgoto"},
        {"wait", "time", ""},
        {"raise", "e", "event"},
        {"raise", "b", "bundleid"},
        {"forward", "bundleid", "bundleid"},
        {"forward", "bundle", "bundleid"},
        {"forward", "bundleidx", ""},
        {"createbundle", "bundleidx", "bundleid"},
        {"logconfig", "filepath", "filename"},
        {"logconfig", "logtime", "logtime"},
        {"logconfig", "logtimex", ""},
        {"logconfig", "logturnoff", "logturnoff"},
        {"set", "p", "paramname"},
        {"set", "paramn", "paramname"},
        {"set", "paramv", "paramvarname"},
        {"set", "ref", ""},
        {"set", "re", ""},
        {"set", "res", ""},
        {"set", "RESET", "reset"},
        {"set", "references", "reference"},
        {"set", "classname", "class"},
        {"lookup", "ref", "reference"},
        {"operator", "l", "left"},
        {"operator", "r", "right"},
        {"operator", "o", "operator"},
        {"operator", "v", "value"},
        {"insert", "k", "key"},
        {"remove", "n", "name"},
        {"streamto", "MSGBLK", "msgblk"},
        {"pushback", "values", "value"},
        {"pair", "value", "value"},
        {"pair", "v", "valuetype"},
        {"pair", "valu", "valuetype"},
        {"pair", "valuet", "valuetype"},
        {"pair", "valuetypes", "valuetype"},
        {"pair", "values", "value"},
        {"pair", "key", "keytype"},
        {"int8", "v", "value"},
        {"int8", "r", "reference"},
        {"int8", "i", "in"},
        {"int8", "o", "out"},
        {"int8", "g", "global"},
        {"int8", "names", "name"},
        {"int8", "size", ""},
        {"list", "v", ""},
        {"list", "val", ""},
        {"list", "valuetypes", "valuetype"},
        {"list", "values", "value"},
        {"vector", "sizes", "size"},
        {"hashmap", "keytype", "keytype"},
        {"params", "n", ""},
        {"params", "nam", ""},
        {"params", "names", "name"},
        {"params", "type", "type"},
        {"variable", "t", "type"},
        {"bytecpy", "s", "src"},
        {"bytecpy", "si", "size"},
        {"bytecpy", "sizes", "size"},
        {"streamfrombyte", "i", "index"},
        {"streamtobyte", "i", "index"},
        {"front", "o", "output"},
        {"pop", "global", ""},
        {"else", "anything", ""},
    };
    // Each case compares the accepted name the matcher picks with the expected one, "" meaning the
    // attribute is unknown on that tag.
    for (const Case& c : cases) {
        EXPECT_EQ(c.taken, Taken(c.tag, c.attr)) << c.tag << " " << c.attr;
    }
}

// Each tag's row fixes how its attributes are walked and what kind of text it keeps. For example,
// onevent walks all attributes quietly, which matches the sink test where its unknown "quiet"
// attribute leaves no trace.
TEST(BuilderTagTable, AttributeWalksAndTextKindsPerTag) {
    struct Case {
        const char* tag;
        EXmlAttrWalk walk;
        EXmlTextKind text;
    };
    const Case cases[] = {
        {"if", XML_WALK_FIRST, XML_TEXT_LINE},
        {"elseif", XML_WALK_FIRST, XML_TEXT_LINE},
        {"while", XML_WALK_FIRST, XML_TEXT_LINE},
        {"goto", XML_WALK_FIRST, XML_TEXT_LINE},
        {"exit", XML_WALK_FIRST, XML_TEXT_LINE},
        {"forward", XML_WALK_FIRST, XML_TEXT_LINE},
        {"onevent", XML_WALK_ALL_QUIET, XML_TEXT_LINE},
        {"pythonfile", XML_WALK_ALL_QUIET, XML_TEXT_LINE},
        {"else", XML_WALK_NONE, XML_TEXT_LINE},
        {"parameters", XML_WALK_NONE, XML_TEXT_LINE},
        {"events", XML_WALK_NONE, XML_TEXT_LINE},
        {"assert", XML_WALK_NONE, XML_TEXT_LINE},
        {"script", XML_WALK_NONE, XML_TEXT_SCRIPT},
        {"python", XML_WALK_NONE, XML_TEXT_SCRIPT},
        {"jsonbody", XML_WALK_NONE, XML_TEXT_BODY},
        {"xmlbody", XML_WALK_NONE, XML_TEXT_BODY},
        {"applicationdata", XML_WALK_NONE, XML_TEXT_CONTENT},
        {"httpcontent", XML_WALK_NONE, XML_TEXT_CONTENT},
        {"log", XML_WALK_ALL, XML_TEXT_CONTENT},
        {"set", XML_WALK_ALL, XML_TEXT_LINE},
    };
    for (const Case& c : cases) {
        const SXmlTagRow* row = FindRow(c.tag);
        ASSERT_NE(nullptr, row) << c.tag;
        EXPECT_EQ(c.walk, row->eWalk) << c.tag;
        EXPECT_EQ(c.text, row->eText) << c.tag;
    }
}

// An element with a name in its first string member, standing in for an
// element class the engine does not have yet.
class CNamed : public CXmlElementT<CNamed, XML_ELEMENT_CLASS> {
public:
    // Holds only a name, so the class step can be driven without a real class element.
    explicit CNamed(const std::string& name) : m_strName(name) {}

protected:
    // Only member index 1 yields the name, and every other index yields null; the class step finds
    // "C" and "D" through this member.
    std::string* GetStringMember(unsigned index) override {
        return index == 1 ? &m_strName : nullptr;
    }

private:
    std::string m_strName;
};

// The class row registers its element in the page root above it, once per
// name; without a root above it nothing is registered.
TEST(BuilderTagTable, ClassStepRegistersInThePageRoot) {
    const SXmlTagRow* row = FindRow("class");
    ASSERT_NE(nullptr, row);
    ASSERT_NE(nullptr, row->pfnStep);
    CXmlElementSinkImpl sink;
    CXmlRoot root;
    CNamed* first = new CNamed("C");
    CNamed* second = new CNamed("C");
    ASSERT_EQ(AW_OK, first->SetParent(&root));
    ASSERT_EQ(AW_OK, second->SetParent(&root));
    // The step returns true for each element, even the second one with the same name.
    EXPECT_TRUE(row->pfnStep(sink, first));
    EXPECT_TRUE(row->pfnStep(sink, second));
    CXmlElement* found = nullptr;
    ASSERT_EQ(AW_OK, root.FindClass("C", &found));
    // The first element with the name "C" stays registered, and the second is not put in its
    // place.
    EXPECT_EQ(first, found);
    CNamed loose("D");
    // With no root above it the step still returns true, but "D" is not found afterwards.
    EXPECT_TRUE(row->pfnStep(sink, &loose));
    EXPECT_NE(AW_OK, root.FindClass("D", &found));
}

// Each case shows a rule. Leading whitespace and a sign are skipped, and the number stops at the
// first non-digit, so "12abc" gives 12. A space after the sign gives 0. A value that overflows is
// clamped to INT_MAX or INT_MIN.
TEST(BuilderTagTable, AtoiLikeTheCLibrary) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {{"12abc", 12},
                          {"abc", 0},
                          {" -3", -3},
                          {"\t+7", 7},
                          {"", 0},
                          {"- 3", 0},
                          {"99999999999", INT_MAX},
                          {"-99999999999", -INT_MAX - 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, XmlAtoi(c.text)) << c.text;
    }
}

}  // namespace
