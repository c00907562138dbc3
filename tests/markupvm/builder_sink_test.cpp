// The element sink and tag dispatch: elements of the table's classes, their
// attributes through the one attribute table, the traces of unknown
// attributes, lines, and what the page root learns while a page is parsed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/XmlObjectTreeBuilder.h"
#include "builder/XmlPage.h"
#include "builder_test_util.h"
#include "element/XmlElement.h"
#include "element/XmlEventElements.h"
#include "element/XmlRoot.h"
#include "nimbbase/AWDefines.h"

namespace {

// Gives the built tree's top element as a page root only when its element type is
// XML_ELEMENT_ROOT, and null when the build left no tree or its top is something else, so callers
// can assert on null instead of casting blindly.
CXmlRoot* AsRoot(const SBuildResult& r) {
    if (r.root == nullptr || r.root->GetElementType() != XML_ELEMENT_ROOT) {
        return nullptr;
    }
    return static_cast<CXmlRoot*>(r.root.get());
}

// Copies the element's child list into a vector, so tests can index children and compare them with
// what the root's lookups return.
std::vector<CXmlElement*> Children(CXmlElement* element) {
    CXmlElement::ElementList children;
    element->GetChildren(children);
    return children;
}

// Attribute names are matched here without regard to caps, so XMLNS and Scope fill the root's
// fields, while "other" is unknown and its trace carries the tag, the name, the value, the line
// and the file.
TEST(BuilderSink, RootTagMakesThePageRootWithItsAttributes) {
    SBuildResult r = BuildPage("<nimblang XMLNS=\"urn:a\" Scope=\"app\" other=\"1\"/>", "/p/r.xml");
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    CXmlRoot* root = AsRoot(r);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ("root", root->GetElementName());
    EXPECT_EQ("urn:a", root->GetXmlns());
    EXPECT_EQ("app", root->GetScope());
    EXPECT_TRUE(
        r.Traced("unknown attribute for nimblang, name:other  value:1,line=1,file=/p/r.xml"));
    EXPECT_EQ(1u, root->GetStartLine());
    EXPECT_EQ(1u, root->GetEndLine());
}

TEST(BuilderSink, LinesOfTableElements) {
    const char* page =
        "<nimblang>\n"                              // 1
        "  <events>\n"                              // 2
        "    <onevent event=\"a\">\n"               // 3
        "      text\n"                              // 4
        "      <define name=\"n\" value=\"v\"/>\n"  // 5
        "    </onevent>\n"                          // 6
        "  </events>\n"                             // 7
        "</nimblang>\n";                            // 8
    SBuildResult r = BuildPage(page, "/p/l.xml");
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    std::vector<std::pair<CXmlElement*, int>> all;
    // Depth first in document order gives the root, events, onevent and define, so the expected
    // table below follows that order.
    CollectTree(r.root.get(), 0, all);
    ASSERT_EQ(4u, all.size());
    struct Lines {
        unsigned start, text, end;
    };
    // The text line is where the last piece of text directly inside began
    // (whitespace between children counts).
    const Lines expected[] = {{1, 7, 8}, {2, 7, 7}, {3, 6, 6}, {5, 0, 5}};
    // The define has no text inside it, so its text line stays 0, and as a self-closed tag it ends
    // on its start line, 5.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(expected[i].start, all[i].first->GetStartLine()) << i;
        EXPECT_EQ(expected[i].text, all[i].first->GetTextLine()) << i;
        EXPECT_EQ(expected[i].end, all[i].first->GetEndLine()) << i;
        EXPECT_EQ("/p/l.xml", all[i].first->GetFileName()) << i;
    }
    // Elements of the table keep no text of their own.
    EXPECT_EQ("", all[2].first->GetContent());
}

// On define, "nam" is taken as name and "VALUE" as value, while the unknown "x" is traced; on
// onevent, the unknown "quiet" is dropped with no trace at all.
TEST(BuilderSink, UnknownAttributesAreTracedOrDroppedByTag) {
    const char* page =
        "<nimblang>\n"
        "  <define nam=\"n\" x=\"1\" VALUE=\"v\"/>\n"
        "  <events><onevent event=\"e\" quiet=\"2\"/></events>\n"
        "</nimblang>";
    SBuildResult r = BuildPage(page, "/p/a.xml");
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    // Exactly one trace line is expected, the one for define's "x", so onevent's "quiet" must
    // leave none.
    EXPECT_EQ(std::vector<std::string>{"unknown attribute for define, name:x  value:1,line=2,"
                                       "file=/p/a.xml"},
              r.traces);
    std::vector<CXmlElement*> children = Children(r.root.get());
    // The root holds the define and the events element; the onevent inside events is not counted
    // among the root's children.
    ASSERT_EQ(2u, children.size());
    CXmlDefine* define = static_cast<CXmlDefine*>(children[0]);
    EXPECT_EQ("n", define->GetName());
    EXPECT_EQ("v", define->GetValue());
}

// With duplicate names the first registration wins: define "d" resolves to the first define and
// "a.b" to the first of its two handlers. An event with no exact handler, such as "a.c", falls to
// the "a.*" handler, and a handler outside events registers as well.
TEST(BuilderSink, EventsDefinesAndHandlersRegisterInThePageRoot) {
    const char* page =
        "<nimblang>\n"
        "  <define name=\"d\" value=\"first\"/>\n"
        "  <define name=\"d\" value=\"second\"/>\n"
        "  <events>\n"
        "    <onevent event=\"a.*\"/>\n"
        "    <onevent event=\"a.b\"/>\n"
        "    <onevent event=\"a.b\"/>\n"
        "  </events>\n"
        "  <onevent event=\"top\"/>\n"
        "</nimblang>";
    SBuildResult r = BuildPage(page);
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    CXmlRoot* root = AsRoot(r);
    ASSERT_NE(nullptr, root);
    std::vector<CXmlElement*> top = Children(root);
    // The root has four children: two defines, the events element and the top-level onevent.
    ASSERT_EQ(4u, top.size());
    EXPECT_EQ(top[2], root->GetEvents());

    CXmlElement* found = nullptr;
    ASSERT_EQ(AW_OK, root->FindDefine("d", &found));
    EXPECT_EQ(top[0], found);

    std::vector<CXmlElement*> handlers = Children(top[2]);
    ASSERT_EQ(3u, handlers.size());
    ASSERT_EQ(AW_OK, root->FindEventHandler("a.b", &found));
    EXPECT_EQ(handlers[1], found);
    ASSERT_EQ(AW_OK, root->FindEventHandler("a.c", &found));
    EXPECT_EQ(handlers[0], found);
    ASSERT_EQ(AW_OK, root->FindEventHandler("top", &found));
    EXPECT_EQ(top[3], found);
    // An event matched by neither an exact name nor a wildcard reports AW_ERROR_NOT_FOUND, and no
    // handler is returned.
    EXPECT_EQ(AW_ERROR_NOT_FOUND, root->FindEventHandler("none", &found));

    // The same through the page that owns the tree.
    CXmlPage pageObject("", r.root.release(), "/p/page.xml");
    // The page now owns the tree, because release() took it from the build result, and it answers
    // handler lookups through its root.
    ASSERT_EQ(AW_OK, pageObject.FindEventHandler("top", &found));
    EXPECT_EQ(top[3], found);
}

// Of the five includes, only a.xml and b.xml are expected in the queue. Each comes out once even
// though b.xml appears twice, and they come out in byte order of their names. c.xml, with
// insert="TRUE", and d.xml, with insert="false", are not queued.
TEST(BuilderSink, IncludesWithInsertTrueAreQueuedOnceInByteOrder) {
    const char* page =
        "<nimblang>\n"
        "  <include src=\"b.xml\"/>\n"
        "  <include src=\"a.xml\" insert=\"true\"/>\n"
        "  <include src=\"b.xml\"/>\n"
        "  <include src=\"c.xml\" insert=\"TRUE\"/>\n"
        "  <include src=\"d.xml\" insert=\"false\"/>\n"
        "</nimblang>";
    SBuildResult r = BuildPage(page);
    ASSERT_EQ(AW_OK, r.rv) << r.error;
    CXmlPage pageObject("", r.root.release(), "/p/page.xml");
    std::vector<std::string> queued;
    std::string src;
    // PopInclude is called until it stops returning AW_OK, which drains the whole queue.
    while (pageObject.PopInclude(&src) == AW_OK) {
        queued.push_back(src);
    }
    EXPECT_EQ((std::vector<std::string>{"a.xml", "b.xml"}), queued);
}

// When the lib root is merged in, main's own define "x" keeps the value "main". The define "y" and
// the handler "e", which exist only in lib, are added to main.
TEST(BuilderSink, IncludedRootMergesIntoTheIncludingRoot) {
    SBuildResult main = BuildPage("<nimblang><define name=\"x\" value=\"main\"/></nimblang>");
    SBuildResult lib = BuildPage(
        "<nimblang><define name=\"x\" value=\"lib\"/><define name=\"y\" value=\"lib\"/>"
        "<events><onevent event=\"e\"/></events></nimblang>");
    ASSERT_EQ(AW_OK, main.rv);
    ASSERT_EQ(AW_OK, lib.rv);
    CXmlPage mainPage("", main.root.release(), "/p/main.xml");
    CXmlPage libPage("", lib.root.release(), "/p/lib.xml");
    EXPECT_EQ(AW_OK, mainPage.MergeRoot(&libPage));
    CXmlElement* root = nullptr;
    mainPage.GetRootElement(&root);
    CXmlElement* found = nullptr;
    ASSERT_EQ(AW_OK, static_cast<CXmlRoot*>(root)->FindDefine("x", &found));
    EXPECT_EQ("main", static_cast<CXmlDefine*>(found)->GetValue());
    ASSERT_EQ(AW_OK, static_cast<CXmlRoot*>(root)->FindDefine("y", &found));
    EXPECT_EQ("lib", static_cast<CXmlDefine*>(found)->GetValue());
    EXPECT_EQ(AW_OK, mainPage.FindEventHandler("e", &found));

    // A page built with a null root refuses to merge in either direction and refuses to pop an
    // include, each time with AW_ERROR_NULL_POINTER.
    CXmlPage empty("", nullptr, "/p/none.xml");
    EXPECT_EQ(AW_ERROR_NULL_POINTER, mainPage.MergeRoot(&empty));
    EXPECT_EQ(AW_ERROR_NULL_POINTER, empty.MergeRoot(&mainPage));
    std::string src;
    EXPECT_EQ(AW_ERROR_NULL_POINTER, empty.PopInclude(&src));
}

}  // namespace
