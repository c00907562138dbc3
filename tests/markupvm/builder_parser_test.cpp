// The page parser and tree builder: trees in document order with lines and
// file names, malformed pages and their error texts, refused pages, the
// nesting limit, whole buffers (NUL bytes, UTF-16) and callbacks that fail.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "builder/XmlElementSinkImpl.h"
#include "builder/XmlObjectTreeBuilder.h"
#include "builder/XmlPage.h"
#include "builder/XmlParser.h"
#include "builder_test_util.h"
#include "element/XmlElement.h"
#include "nimbbase/AWDefines.h"

namespace {

const char* const kPage =
    "<?xml version=\"1.0\"?>\n"             // 1
    "<nimblang xmlns=\"urn:x\">\n"          // 2
    "  <!-- a comment -->\n"                // 3
    "  <alpha a=\"1\" b=\"2\">\n"           // 4
    "    <beta/>\n"                         // 5
    "    <gamma>text &amp; more</gamma>\n"  // 6
    "  </alpha>\n"                          // 7
    "  <?pi ignored?>\n"                    // 8
    "  <delta><![CDATA[a<b]]></delta>\n"    // 9
    "</nimblang>\n";                        // 10

TEST(BuilderTree, ParentsChildrenAndSiblingsInDocumentOrder) {
    SBuildResult r = BuildPage(kPage, "/home/p/scripts/main.xml");
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    ASSERT_NE(nullptr, r.root);

    std::vector<std::pair<CXmlElement*, int>> all;
    CollectTree(r.root.get(), 0, all);
    std::vector<std::string> names;
    for (auto& e : all) {
        names.push_back(ElementLabel(e.first) + "@" + std::to_string(e.second));
    }
    EXPECT_EQ((std::vector<std::string>{"root@0", "alpha@1", "beta@2", "gamma@2", "delta@1"}),
              names);

    CXmlElement* parent = nullptr;
    EXPECT_EQ(AW_ERROR_NULL_POINTER, r.root->GetParent(&parent));
    for (size_t i = 1; i < all.size(); ++i) {
        ASSERT_EQ(AW_OK, all[i].first->GetParent(&parent));
        // The parent is the nearest earlier element one level up.
        size_t j = i;
        while (all[j].second != all[i].second - 1) {
            --j;
        }
        EXPECT_EQ(all[j].first, parent) << names[i];
        EXPECT_EQ("/home/p/scripts/main.xml", all[i].first->GetFileName());
    }
    EXPECT_EQ("/home/p/scripts/main.xml", r.root->GetFileName());

    CXmlElement* alpha = all[1].first;
    CXmlElement* next = nullptr;
    ASSERT_EQ(AW_OK, alpha->GetNextSibling(&next));
    EXPECT_EQ(all[4].first, next);
    ASSERT_EQ(AW_OK, all[2].first->GetNextSibling(&next));
    EXPECT_EQ(all[3].first, next);
    EXPECT_EQ(AW_ERROR_NULL_POINTER, all[3].first->GetNextSibling(&next));
}

TEST(BuilderTree, LinesAttributesAndTextOfPlainElements) {
    SBuildResult r = BuildPage(kPage);
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    std::vector<std::pair<CXmlElement*, int>> all;
    CollectTree(r.root.get(), 0, all);
    ASSERT_EQ(5u, all.size());
    EXPECT_EQ(2u, r.root->GetStartLine());
    EXPECT_EQ(4u, all[1].first->GetStartLine());
    EXPECT_EQ(5u, all[2].first->GetStartLine());
    EXPECT_EQ(6u, all[3].first->GetStartLine());
    EXPECT_EQ(9u, all[4].first->GetStartLine());

    // An element of an unknown tag keeps its tag, every attribute and its
    // text (entities expanded, CDATA like any other text).
    const auto& attrs = all[1].first->GetAttributes();
    ASSERT_EQ(2u, attrs.size());
    EXPECT_EQ("1", attrs.at("a"));
    EXPECT_EQ("2", attrs.at("b"));
    EXPECT_EQ("text & more", all[3].first->GetContent());
    EXPECT_EQ("a<b", all[4].first->GetContent());
}

TEST(BuilderTree, UnknownTagsAreTracedWithTheirLineAndFile) {
    SBuildResult r = BuildPage("<nimblang>\n\n<Set name=\"x\"/>\n</nimblang>", "/p/t.xml");
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    // A known tag written in other capitals is an unknown tag.
    EXPECT_TRUE(r.Traced("!!!!!!!!!!!!!, Unsupport Element for line:3 of file:/p/t.xml"));
    EXPECT_EQ(1u, r.traces.size());
    CXmlElement* child = nullptr;
    ASSERT_EQ(AW_OK, r.root->GetFirstChild(&child));
    EXPECT_EQ("Set", child->GetTag());
    EXPECT_EQ("x", child->GetAttributes().at("name"));
}

TEST(BuilderTree, OneBuilderParsesPagesInARowWithNothingLeftOver) {
    CXmlObjectTreeBuilder builder;
    builder.SetFileName("/p/one.xml");
    SBuildResult first = BuildPage(builder, "<nimblang><a/><b/></nimblang>");
    ASSERT_EQ(AW_OK, first.rv);
    // A parse that fails halfway leaves a partial tree in the sink; the next
    // parse must drop it (the leak checker sees it otherwise).
    SBuildResult broken = BuildPage(builder, "<nimblang><a><b><c>");
    EXPECT_EQ(AW_ERROR_FAILURE, broken.rv);
    builder.SetFileName("/p/two.xml");
    SBuildResult second = BuildPage(builder, "<nimblang><c/></nimblang>");
    ASSERT_EQ(AW_OK, second.rv);
    std::vector<std::pair<CXmlElement*, int>> all;
    CollectTree(second.root.get(), 0, all);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ("c", ElementLabel(all[1].first));
    EXPECT_EQ("/p/two.xml", all[1].first->GetFileName());
    // The first tree is the caller's and intact.
    EXPECT_EQ(2u, first.root->GetChildCount());
}

// A wide page: every sibling is linked in order (adding a child and freeing
// a tree take no scan of the sibling list).
TEST(BuilderTree, WidePagesLinkEverySibling) {
    const int kSiblings = 100000;
    std::string page = "<nimblang>";
    for (int i = 0; i < kSiblings; ++i) {
        page += "<a/>";
    }
    page += "</nimblang>";
    SBuildResult r = BuildPage(page);
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    ASSERT_EQ(static_cast<size_t>(kSiblings), r.root->GetChildCount());
    CXmlElement* element = nullptr;
    ASSERT_EQ(AW_OK, r.root->GetFirstChild(&element));
    int count = 1;
    while (element->GetNextSibling(&element) == AW_OK) {
        ++count;
    }
    EXPECT_EQ(kSiblings, count);
}

// Malformed pages: "msg(code) at line L column C" as Expat reports them.
TEST(BuilderErrors, MalformedXmlGivesExpatMessageCodeLineAndColumn) {
    struct Case {
        std::string text;
        std::string expected;
    };
    std::string twelve = "<nimblang>\n";
    for (int i = 2; i < 12; ++i) {
        twelve += "<a/>\n";
    }
    twelve += "  <b></c>\n</nimblang>\n";
    const Case cases[] = {
        {twelve, "mismatched tag(7) at line 12 column 7"},
        {"", "no element found(3) at line 1 column 0"},
        {"<nimblang>", "no element found(3) at line 1 column 10"},
        {"<nimblang a=1/>", "not well-formed (invalid token)(4) at line 1 column 12"},
        {"<nimblang/><nimblang/>", "junk after document element(9) at line 1 column 11"},
        {"<nimblang>&undefined;</nimblang>", "undefined entity(11) at line 1 column 10"},
    };
    for (const Case& c : cases) {
        SBuildResult r = BuildPage(c.text);
        EXPECT_EQ(AW_ERROR_FAILURE, r.rv) << c.text;
        EXPECT_EQ(nullptr, r.root) << c.text;
        EXPECT_EQ(c.expected, r.error) << c.text;
    }
}

// The page root is the document element and nowhere else; a page nests at
// most so deep.  Each refusal says why, where.
TEST(BuilderErrors, RefusedPagesSayWhyAndWhere) {
    std::string deep = "<nimblang>";
    for (int i = 1; i < CXmlElementSinkImpl::kMaxDepth; ++i) {
        deep += "<a>";
    }
    std::string tooDeep = deep + "\n<a>";
    std::string closing;
    for (int i = 1; i < CXmlElementSinkImpl::kMaxDepth; ++i) {
        closing += "</a>";
    }
    closing += "</nimblang>";

    SBuildResult ok = BuildPage(deep + closing);
    ASSERT_EQ(AW_OK, ok.rv) << ok.error;
    std::vector<std::pair<CXmlElement*, int>> all;
    CollectTree(ok.root.get(), 0, all);
    EXPECT_EQ(static_cast<size_t>(CXmlElementSinkImpl::kMaxDepth), all.size());

    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {tooDeep + "</a>" + closing, "the page nests deeper than 1000 elements at line 2 column 0"},
        {"<page>\n <nimblang/>\n</page>",
         "the document element must be the root tag nimblang, not page at line 1 column 0"},
        {"<nimblang>\n  <a><nimblang/></a>\n</nimblang>",
         "the root tag nimblang stands inside the page root at line 2 column 5"},
    };
    for (const Case& c : cases) {
        SBuildResult r = BuildPage(c.text);
        EXPECT_EQ(AW_ERROR_FAILURE, r.rv);
        EXPECT_EQ(nullptr, r.root);
        EXPECT_EQ(c.expected, r.error);
    }
}

// The whole buffer is parsed by its length: a NUL byte is an error in the
// page, not its end, and UTF-16 (full of NUL bytes) parses.
TEST(BuilderErrors, WholeBufferIsParsedByItsLength) {
    std::string withNul("<nimblang><a/>\0<b/></nimblang>", 30);
    SBuildResult r = BuildPage(withNul);
    EXPECT_EQ(AW_ERROR_FAILURE, r.rv);
    EXPECT_EQ("not well-formed (invalid token)(4) at line 1 column 14", r.error);

    // The same page as UTF-16LE with a byte-order mark; the attribute holds
    // an e with acute accent, which reaches the tree in UTF-8.
    const std::u16string page = u"<nimblang><a v=\"caf\u00e9\"/></nimblang>";
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : page) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    SBuildResult u = BuildPage(utf16);
    ASSERT_EQ(AW_OK, u.rv) << u.error;
    CXmlElement* a = nullptr;
    ASSERT_EQ(AW_OK, u.root->GetFirstChild(&a));
    EXPECT_EQ("a", a->GetTag());
    EXPECT_EQ("caf\xC3\xA9", a->GetAttributes().at("v"));

    // An encoding Expat does not know by itself fails like malformed XML.
    SBuildResult e = BuildPage("<?xml version=\"1.0\" encoding=\"EBCDIC-X\"?><nimblang/>");
    EXPECT_EQ(AW_ERROR_FAILURE, e.rv);
    EXPECT_EQ("unknown encoding(18) at line 1 column 30", e.error);
}

// Entities in a page's document type neither blow up (nested expansion is
// refused) nor read files (external entities are not loaded).
TEST(BuilderErrors, EntitiesCannotBlowUpOrReachFiles) {
    std::string laughs = "<!DOCTYPE nimblang [\n<!ENTITY l0 \"aaaaaaaaaa\">\n";
    for (int i = 1; i < 10; ++i) {
        std::string ref = "&l" + std::to_string(i - 1) + ";";
        std::string value;
        for (int j = 0; j < 10; ++j) {
            value += ref;
        }
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + value + "\">\n";
    }
    laughs += "]>\n<nimblang><x>&l9;</x></nimblang>";
    SBuildResult r = BuildPage(laughs);
    EXPECT_EQ(AW_ERROR_FAILURE, r.rv);
    EXPECT_EQ(0u, r.error.find("limit on input amplification factor")) << r.error;

    SBuildResult ext = BuildPage(
        "<!DOCTYPE nimblang [\n<!ENTITY e SYSTEM \"file:///etc/hostname\">\n]>\n"
        "<nimblang><x>[&e;]</x></nimblang>");
    ASSERT_EQ(AW_OK, ext.rv) << ext.error;
    CXmlElement* x = nullptr;
    ASSERT_EQ(AW_OK, ext.root->GetFirstChild(&x));
    EXPECT_EQ("[]", x->GetContent());
}

// A sink whose start handler throws, as an allocation that fails would.
class CThrowingSink : public CXmlElementSinkImpl {
public:
    void OnStartElement(const char* tag, const char** attributes) override {
        if (std::string(tag) == "boom") {
            throw std::bad_alloc();
        }
        CXmlElementSinkImpl::OnStartElement(tag, attributes);
    }
};

TEST(BuilderErrors, NoExceptionCrossesExpatCallbacks) {
    CThrowingSink sink;
    CXmlParser parser;
    parser.SetSink(&sink);
    ASSERT_TRUE(parser.Create());
    const std::string text = "<nimblang><a/><boom/><b/></nimblang>";
    EXPECT_FALSE(parser.ParseAll(text.data(), text.size()));
    EXPECT_EQ(XML_ERROR_ABORTED, XML_GetErrorCode(parser.GetHandle()));
    EXPECT_TRUE(sink.IsStopped());
    EXPECT_EQ("out of memory while building the page", sink.GetFailure());
    CXmlElement* root = nullptr;
    EXPECT_EQ(AW_ERROR_FAILURE, sink.TakeRoot(&root));
    EXPECT_EQ(nullptr, root);
}

TEST(BuilderPage, OwnsItsTreeAndRegistersLabelsOnce) {
    SBuildResult r = BuildPage("<nimblang><a/></nimblang>");
    ASSERT_EQ(AW_OK, r.rv);
    CXmlElement* root = r.root.release();
    CXmlPage page("text", root, "/p/page.xml");
    CXmlElement* got = nullptr;
    EXPECT_EQ(AW_OK, page.GetRootElement(&got));
    EXPECT_EQ(root, got);
    EXPECT_FALSE(page.IsBuilt());
    EXPECT_FALSE(page.IsBuilding());
    EXPECT_EQ(AW_OK, page.InitRoot());
    EXPECT_EQ(AW_OK, page.InitRoot());

    CXmlPage empty("", nullptr, "/p/none.xml");
    EXPECT_EQ(AW_ERROR_NULL_POINTER, empty.GetRootElement(&got));
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(AW_ERROR_NULL_POINTER, empty.InitRoot());
}

}  // namespace
