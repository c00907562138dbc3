// Start handlers of the structure and control-flow tags and of set: the
// classes they make, what each attribute reaches, which attributes are read
// at all, and which unknown ones are traced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder_test_util.h"
#include "element/XmlControlElements.h"
#include "element/XmlElement.h"
#include "element/XmlSet.h"
#include "element/XmlSwitchElements.h"
#include "nimbbase/AWDefines.h"

namespace {

// Builds "<nimblang>" + body + "</nimblang>" (body on line 2) and answers the
// first child of the root.
struct SOne {
    // Holds the whole build outcome; element points into the tree held by result.root, so it is
    // only usable while this SOne lives.
    SBuildResult result;
    // Stays null when the build gives no root, so callers check result.rv before using it.
    CXmlElement* element = nullptr;
};

SOne BuildOne(const std::string& body) {
    SOne one;
    one.result = BuildPage("<nimblang>\n" + body + "\n</nimblang>", "/p/c.xml");
    if (one.result.root != nullptr) {
        one.result.root->GetFirstChild(&one.element);
    }
    return one;
}

// Expected trace for an unread attribute, with two spaces before value; for example Unknown("for",
// "step", "2") gives "unknown attribute for for, name:step  value:2,line=2,file=/p/c.xml".
std::string Unknown(const std::string& tag, const std::string& name, const std::string& value) {
    return "unknown attribute for " + tag + ", name:" + name + "  value:" + value +
           ",line=2,file=/p/c.xml";
}

TEST(BuilderControl, TagsMakeTheirClasses) {
    struct Case {
        const char* body;
        int type;
    };
    // Each tag is written in lower case, the only spelling these handlers accept; "Set" elsewhere
    // is traced as an unknown tag.
    const Case cases[] = {
        {"<if/>", XML_ELEMENT_IF},           {"<then/>", XML_ELEMENT_THEN},
        {"<elseif/>", XML_ELEMENT_ELSE_IF},  {"<else/>", XML_ELEMENT_ELSE},
        {"<while/>", XML_ELEMENT_WHILE},     {"<for/>", XML_ELEMENT_FOR},
        {"<switch/>", XML_ELEMENT_SWITCH},   {"<case/>", XML_ELEMENT_CASE},
        {"<default/>", XML_ELEMENT_DEFAULT}, {"<set/>", XML_ELEMENT_SET},
    };
    for (const Case& c : cases) {
        SOne one = BuildOne(c.body);
        ASSERT_EQ(AW_OK, one.result.rv) << c.body << one.result.error;
        ASSERT_NE(nullptr, one.element) << c.body;
        EXPECT_EQ(c.type, one.element->GetElementType()) << c.body;
        // With no attributes, none of these tags traces anything.
        EXPECT_TRUE(one.result.traces.empty()) << c.body;
        // An empty-element tag starts and ends on its line.
        EXPECT_EQ(2u, one.element->GetStartLine()) << c.body;
        EXPECT_EQ(2u, one.element->GetEndLine()) << c.body;
    }
}

// if, elseif and while read their first attribute only.
TEST(BuilderControl, FirstAttributeOnlyTags) {
    for (const char* tag : {"if", "elseif", "while"}) {
        const std::string t = tag;
        // cond comes first and is taken with its entity expanded, "x &gt; 1" becoming "x > 1"; id
        // and cond2 after it are neither read nor traced.
        SOne good = BuildOne("<" + t + " cond=\"x &gt; 1\" id=\"7\" cond2=\"no\"/>");
        ASSERT_EQ(AW_OK, good.result.rv);
        EXPECT_EQ("x > 1", good.element->GetStringAttr1()) << tag;
        EXPECT_TRUE(good.result.traces.empty()) << tag;

        // With id first, only id is looked at: it is traced and cond behind it is never read, so
        // attribute one stays empty.
        SOne bad = BuildOne("<" + t + " id=\"7\" cond=\"x\"/>");
        ASSERT_EQ(AW_OK, bad.result.rv);
        EXPECT_EQ("", bad.element->GetStringAttr1()) << tag;
        EXPECT_EQ(std::vector<std::string>{Unknown(t, "id", "7")}, bad.result.traces);

        // An upper-case prefix of cond still reaches attribute one.
        SOne abbreviated = BuildOne("<" + t + " CO=\"y\"/>");
        EXPECT_EQ("y", abbreviated.element->GetStringAttr1()) << tag;
    }
}

TEST(BuilderControl, TagsWithoutAttributesIgnoreThemSilently) {
    for (const char* tag : {"else", "then", "default"}) {
        // Attributes on these tags are dropped without a trace, whatever their names.
        SOne one = BuildOne(std::string("<") + tag + " cond=\"1\" any=\"2\"/>");
        ASSERT_EQ(AW_OK, one.result.rv);
        EXPECT_TRUE(one.result.traces.empty()) << tag;
    }
}

TEST(BuilderControl, CaseValueIsConvertedLikeAtoi) {
    struct Case {
        const char* value;
        int expected;
    };
    // Worked cases: "12abc" stops at the first non-digit (12), "abc" has no digits (0), a leading
    // space is skipped before the sign (-3), and empty gives 0.
    const Case cases[] = {{"12abc", 12}, {"abc", 0}, {" -3", -3}, {"", 0}};
    for (const Case& c : cases) {
        SOne one = BuildOne(std::string("<case value=\"") + c.value + "\"/>");
        ASSERT_EQ(AW_OK, one.result.rv);
        // The cast relies on <case> building a CXmlCase, which TagsMakeTheirClasses checks through
        // its element type.
        EXPECT_EQ(c.expected, static_cast<CXmlCase*>(one.element)->GetValue()) << c.value;
    }
}

TEST(BuilderControl, ForAndSwitchAttributes) {
    // Names match in any case and by prefix: VAR is var and fr is from; step matches nothing and
    // is the only trace.
    SOne loop = BuildOne("<for VAR=\"i\" fr=\"1\" to=\"10\" in=\"list\" step=\"2\"/>");
    ASSERT_EQ(AW_OK, loop.result.rv);
    // Members in order: from, to, var, in.
    EXPECT_EQ("1", loop.element->GetStringAttr(1));
    EXPECT_EQ("10", loop.element->GetStringAttr(2));
    EXPECT_EQ("i", loop.element->GetStringAttr(3));
    EXPECT_EQ("list", loop.element->GetStringAttr(4));
    EXPECT_EQ(std::vector<std::string>{Unknown("for", "step", "2")}, loop.result.traces);

    SOne sw = BuildOne("<switch value=\"a\" values=\"b\"/>");
    ASSERT_EQ(AW_OK, sw.result.rv);
    // value and values both reach the one switch attribute, so the later one overwrites the
    // earlier.
    EXPECT_EQ("b", sw.element->GetStringAttr1());  // the later one wins
}

TEST(BuilderControl, SetAttributes) {
    // n, p, paramv, RESET and references reach name, paramname, paramvarname, reset and reference,
    // while ref and re match nothing and are traced in order.
    SOne one = BuildOne(
        "<set n=\"v\" attr=\"a\" p=\"pn\" paramv=\"pv\" value=\"1+1\" RESET=\"TRUE\" "
        "references=\"r\" class=\"C\" ref=\"x\" re=\"y\"/>");
    ASSERT_EQ(AW_OK, one.result.rv);
    // Members in order: name, attr, value, paramname, paramvarname, reset,
    // class, reference.
    const char* const expected[] = {"v", "a", "1+1", "pn", "pv", "true", "C", "r"};
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(expected[i], one.element->GetStringAttr(i + 1)) << i + 1;
    }
    EXPECT_EQ((std::vector<std::string>{Unknown("set", "ref", "x"), Unknown("set", "re", "y")}),
              one.result.traces);
    SOne yes = BuildOne("<set reset=\"Yes\"/>");
    // reset keeps any text lower-cased rather than turning it into a flag: "Yes" becomes "yes".
    EXPECT_EQ("yes", yes.element->GetStringAttr(6));
}

TEST(BuilderControl, ConditionalTreeKeepsItsShape) {
    const char* page =
        "<nimblang>\n"
        "  <if cond=\"a\">\n"
        "    <then><set name=\"x\" value=\"1\"/></then>\n"
        "    <elseif cond=\"b\"><set name=\"x\" value=\"2\"/></elseif>\n"
        "    <else><set name=\"x\" value=\"3\"/></else>\n"
        "  </if>\n"
        "</nimblang>\n";
    SBuildResult r = BuildPage(page, "/p/if.xml");
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    std::vector<std::pair<CXmlElement*, int>> all;
    CollectTree(r.root.get(), 0, all);
    std::vector<std::string> shape;
    for (auto& e : all) {
        shape.push_back(ElementLabel(e.first) + "@" + std::to_string(e.second) + ":" +
                        std::to_string(e.first->GetStartLine()) + "-" +
                        std::to_string(e.first->GetEndLine()));
    }
    EXPECT_EQ((std::vector<std::string>{"root@0:1-7", "if@1:2-6", "then@2:3-3", "set@3:3-3",
                                        "elseif@2:4-4", "set@3:4-4", "else@2:5-5", "set@3:5-5"}),
              shape);
    EXPECT_TRUE(r.traces.empty());
}

}  // namespace
