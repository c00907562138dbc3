// The element base: tree links, the element table, labels, cloning and dump.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "element/XmlElement.h"

namespace {

// An element class of the table with two attribute members, as the concrete
// classes are written.
class CTestRoot : public CXmlElementT<CTestRoot, XML_ELEMENT_ROOT> {};
// Positional attribute 1 is stored in m_name and attribute 2 in m_value. Because the element type
// is XML_ELEMENT_SET, GetClassName reports "CXmlSet" and GetElementName reports "set", not the
// test class's own name.
class CTestLabeled : public CXmlElementT<CTestLabeled, XML_ELEMENT_SET> {
public:
    std::string m_name;
    std::string m_value;

protected:
    // Any index other than 1 or 2 gives null. A setter such as SetStringAttr7 then stores nothing,
    // and a plain CXmlElement reads back "" for attribute 1.
    std::string* GetStringMember(unsigned index) override {
        switch (index) {
            case 1:
                return &m_name;
            case 2:
                return &m_value;
            default:
                return nullptr;
        }
    }
};

// Makes a heap element and attaches it as the parent's last child. It expects SetParent to return
// 0.
CXmlElement* Child(CXmlElement* parent) {
    CXmlElement* child = new CXmlElement();
    EXPECT_EQ(0, child->SetParent(parent));
    return child;
}

// The return code is ignored, so a missing next sibling shows up as null.
CXmlElement* Next(CXmlElement* element) {
    CXmlElement* next = nullptr;
    element->GetNextSibling(&next);
    return next;
}

}  // namespace

// There are 128 rows, with 128 distinct ids and 128 distinct tags. Lookup by tag and lookup by id
// both return the address of the same row. Tag lookup is case-sensitive, so "Nimblang" finds
// nothing.
TEST(ElementTable, HoldsEveryTagOnceWithItsTypeIdAndName) {
    size_t count = 0;
    const SXmlElementInfo* table = GetXmlElementTable(count);
    ASSERT_EQ(128u, count);
    std::set<int> ids;
    std::set<std::string> tags;
    for (size_t i = 0; i < count; ++i) {
        ids.insert(table[i].nTypeId);
        tags.insert(table[i].pszTag);
        EXPECT_EQ(&table[i], FindXmlElementInfoByTag(table[i].pszTag));
        EXPECT_EQ(&table[i], FindXmlElementInfoByType(table[i].nTypeId));
    }
    EXPECT_EQ(128u, ids.size());
    EXPECT_EQ(128u, tags.size());
    // Rows whose element name differs from the tag, and ids no class has.
    EXPECT_STREQ("root", FindXmlElementInfoByTag("nimblang")->pszElementName);
    EXPECT_EQ(21, FindXmlElementInfoByTag("nimblang")->nTypeId);
    EXPECT_STREQ("newsession", FindXmlElementInfoByTag("createbundle")->pszElementName);
    EXPECT_STREQ("evaluatescripte", FindXmlElementInfoByTag("evaluatescript")->pszElementName);
    EXPECT_STREQ("hashmapiterator", FindXmlElementInfoByTag("hashmap-iterator")->pszElementName);
    EXPECT_STREQ("CXmlLoad", FindXmlElementInfoByTag("include")->pszClassName);
    EXPECT_EQ(151, FindXmlElementInfoByTag("pop")->nTypeId);
    // None of these ids belongs to any row, so each lookup returns null.
    for (int unused : {1, 2, 26, 30, 39, 51, 54, 57, 66, 76, 122, 126, 135, 143, 152, -1}) {
        EXPECT_EQ(nullptr, FindXmlElementInfoByType(unused)) << unused;
    }
    EXPECT_EQ(nullptr, FindXmlElementInfoByTag("Nimblang"));
}

TEST(ElementTree, AddingTwiceAndReparentingKeepTheChainsConsistent) {
    CXmlElement a;
    CXmlElement b;
    CXmlElement* c1 = Child(&a);
    CXmlElement* c2 = Child(&a);
    CXmlElement* c3 = Child(&a);
    // Adding a child that is already present returns 0 but changes nothing: the count stays at 3
    // and the order stays c1, c2, c3.
    EXPECT_EQ(0, a.AddChild(c2));
    EXPECT_EQ(3u, a.GetChildCount());
    EXPECT_EQ(c2, Next(c1));
    EXPECT_EQ(c3, Next(c2));
    EXPECT_EQ(nullptr, Next(c3));

    // Moving the middle child links the first to the third.
    EXPECT_EQ(0, c2->SetParent(&b));
    EXPECT_EQ(c3, Next(c1));
    CXmlElement* parent = nullptr;
    EXPECT_EQ(0, c2->GetParent(&parent));
    EXPECT_EQ(&b, parent);
    EXPECT_EQ(nullptr, Next(c2));
    // Removing the last re-terminates the chain at the new last child.
    EXPECT_EQ(0, a.RemoveChild(c3));
    EXPECT_EQ(nullptr, Next(c1));
    // Once c3 is removed it has no parent, and GetParent reports a null pointer instead of
    // returning 0.
    EXPECT_EQ(AW_ERROR_NULL_POINTER, c3->GetParent(&parent));
    delete c3;
    EXPECT_EQ(AW_ERROR_INVALID_ARG, a.AddChild(nullptr));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, a.SetParent(nullptr));
    // Deleting a child detaches it from its parent.
    delete c1;
    EXPECT_EQ(0u, a.GetChildCount());
    CXmlElement* first = nullptr;
    EXPECT_EQ(AW_ERROR_NULL_POINTER, a.GetFirstChild(&first));
}

TEST(ElementTree, SiblingsRootAndAncestors) {
    CTestRoot root;
    CXmlElement* body = Child(&root);
    CXmlElement* x = Child(body);
    CXmlElement* y = Child(body);
    CTestLabeled* set = new CTestLabeled();
    set->SetParent(y);

    CXmlElement* out = nullptr;
    EXPECT_EQ(AW_ERROR_NULL_POINTER, x->GetPrevSibling(&out));
    EXPECT_EQ(0, y->GetPrevSibling(&out));
    EXPECT_EQ(x, out);
    CXmlElement loose;
    EXPECT_EQ(AW_ERROR_NULL_POINTER, loose.GetPrevSibling(&out));

    // GetRoot walks up from set through y and body and stops at the element of root type.
    EXPECT_EQ(0, set->GetRoot(&out));
    EXPECT_EQ(&root, out);
    // A parentless element, the root itself included, has no root above it.
    EXPECT_EQ(0, loose.GetRoot(&out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, root.GetRoot(&out));
    EXPECT_EQ(nullptr, out);
    // A tree whose top is no root answers none.
    CXmlElement top;
    CXmlElement* inner = Child(&top);
    EXPECT_EQ(0, inner->GetRoot(&out));
    EXPECT_EQ(nullptr, out);

    EXPECT_EQ(0, set->FindParentByType(XML_ELEMENT_ROOT, &out));
    EXPECT_EQ(&root, out);
    // On a miss the out pointer is reset to null, not left holding the previous result.
    EXPECT_EQ(AW_ERROR_NOT_FOUND, set->FindParentByType(XML_ELEMENT_IF, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, set->FindParentByClassName("CXmlRoot", &out));
    EXPECT_EQ(&root, out);
    // The plain elements on the path report "CXmlElement" as their class, so the nearest one, y,
    // matches before root is reached.
    EXPECT_EQ(0, set->FindParentByClassName("CXmlElement", &out));
    EXPECT_EQ(y, out);
    EXPECT_EQ(AW_ERROR_NOT_FOUND, set->FindParentByClassName("CXmlIf", &out));
    EXPECT_STREQ("CXmlSet", set->GetClassName());
    EXPECT_EQ("set", set->GetElementName());
    EXPECT_EQ("root", root.GetElementName());
    EXPECT_EQ("", loose.GetElementName());
    EXPECT_EQ(2, loose.GetElementType());
}

TEST(ElementTree, PositionalStringMembers) {
    CTestLabeled set;
    set.SetStringAttr1("n");
    set.SetStringAttr2("v");
    set.SetStringAttr7("ignored");
    EXPECT_EQ("n", set.m_name);
    EXPECT_EQ("v", set.GetStringAttr2());
    CXmlElement plain;
    plain.SetStringAttr1("nothing to hold it");
    EXPECT_EQ("", plain.GetStringAttr1());
}

// RegisterLabels is called on the root and visits the whole tree. Each label registers in its
// nearest enclosing element whose IsScope is true. The inner label ends up in scope, and outer,
// with no such element above it, ends up in root. A lookup on root therefore finds outer, not the
// inner "L".
TEST(ElementTree, LabelsRegisterInTheNearestScope) {
    class CScope : public CXmlElementT<CScope, XML_ELEMENT_ON_EVENT> {
    public:
        bool IsScope() override { return true; }
    };
    class CLabel : public CXmlElementT<CLabel, XML_ELEMENT_LABEL> {
    public:
        int RegisterLabels(CXmlElement* scope) override { return scope->AddLabel("L", this); }
    };
    CTestRoot root;
    CXmlElement* scope = new CScope();
    scope->SetParent(&root);
    CXmlElement* label = new CLabel();
    label->SetParent(Child(scope));
    CXmlElement* outer = new CLabel();
    outer->SetParent(&root);
    EXPECT_EQ(0, root.RegisterLabels(&root));
    CXmlElement* found = nullptr;
    EXPECT_EQ(0, scope->FindLabel("L", &found));
    EXPECT_EQ(label, found);
    EXPECT_EQ(0, root.FindLabel("L", &found));
    EXPECT_EQ(outer, found);
    EXPECT_EQ(AW_ERROR_NOT_FOUND, root.FindLabel("M", &found));
    EXPECT_EQ(nullptr, found);
}

TEST(ElementTree, DeepCloneHasTheShapeAndNoLinksIntoTheSource) {
    CTestRoot root;
    CXmlElement* a = Child(&root);
    CXmlElement* after = Child(&root);
    CTestLabeled* set = new CTestLabeled();
    set->SetStringAttr1("x");
    set->SetParent(a);
    CXmlElement* b = Child(a);
    b->SetTag("unknown");
    b->SetAttribute("k", "v");
    b->AppendContent("text");
    b->SetStartLine(7);

    // A deep clone copies a's two children, set and b, with their type, positional attributes,
    // tag, content, attributes and start line. The copy has no parent or siblings.
    CXmlElement* copy = a->Clone(true);
    ASSERT_NE(nullptr, copy);
    CXmlElement* out = nullptr;
    // Never attached: no walk from it reaches the source tree.
    EXPECT_EQ(AW_ERROR_NULL_POINTER, copy->GetParent(&out));
    EXPECT_EQ(AW_ERROR_NULL_POINTER, copy->GetNextSibling(&out));
    EXPECT_EQ(0, copy->GetRoot(&out));
    EXPECT_EQ(nullptr, out);
    ASSERT_EQ(2u, copy->GetChildCount());
    CXmlElement* c1 = nullptr;
    copy->GetFirstChild(&c1);
    ASSERT_NE(nullptr, c1);
    EXPECT_NE(set, c1);
    EXPECT_EQ(XML_ELEMENT_SET, c1->GetElementType());
    EXPECT_EQ("x", c1->GetStringAttr1());
    CXmlElement* c2 = Next(c1);
    ASSERT_NE(nullptr, c2);
    // The comma expression calls GetParent first and then compares the out value it wrote.
    EXPECT_EQ(copy, (c2->GetParent(&out), out));
    EXPECT_EQ("unknown", c2->GetTag());
    EXPECT_EQ("text", c2->GetContent());
    EXPECT_EQ(7u, c2->GetStartLine());
    EXPECT_EQ("v", c2->GetAttributes().at("k"));
    EXPECT_EQ(nullptr, Next(c2));
    // Attaching the clone makes it a sibling like any child.
    copy->SetParent(&root);
    EXPECT_EQ(copy, Next(after));
    EXPECT_EQ(0, c1->GetRoot(&out));
    EXPECT_EQ(&root, out);
    // The source keeps its own links.
    EXPECT_EQ(after, Next(a));
}

// The attributes are set b first and then a, yet the dump lists them by name, a=1 before b=2. At
// level 2 the line begins with four spaces.
TEST(ElementTree, DumpOfAGenericElement) {
    CXmlElement parent;
    CXmlElement* e = Child(&parent);
    e->SetTag("thing");
    e->AppendContent("body");
    e->SetAttribute("b", "2");
    e->SetAttribute("a", "1");
    std::ostringstream out;
    EXPECT_EQ(0, e->Dump(2, out));
    EXPECT_EQ("    Begin Dump CXmlElement( tag = thing content = body a=1  b=2 \n", out.str());
}
