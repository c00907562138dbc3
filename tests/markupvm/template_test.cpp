// Text templates: define parts, script parts, unbalanced markers, the
// padding text, and a failing script part that cuts the expansion.
#include "MarkupvmTestHarness.h"

#include <list>

#include "values/DataTypeString.h"

namespace {

// A context whose page has a few defines.
class CDefineContext : public CTestContext {
public:
    using CTestContext::CTestContext;
    // Names are looked up exactly as written, so " sp " with its spaces is a different key from
    // "sp".
    std::map<std::string, std::string> defines;
    // Answers the engine's define lookups from the map. For an absent name it returns false and
    // does not write to value.
    bool FindDefineValue(const CAWString& name, CAWString& value) override {
        auto it = defines.find(name.c_str());
        if (it == defines.end()) {
            return false;
        }
        value = it->second.c_str();
        return true;
    }
};

// Installs a CDefineContext as the current context, so the <$=name$> parts of a template resolve
// against its map.
class TemplateTest : public MarkupvmTest {
protected:
    void SetUp() override {
        MarkupvmTest::SetUp();
        m_pDefines = new CDefineContext(m_pManager, m_pEngine);
        m_pDefines->defines = {{"port", "8080"}, {"host", "example"}, {" sp ", "spaced"}};
        m_pManager->SetCurrentContext(m_pDefines);
    }
    // The harness context is made current again before the define context is deleted, so the
    // manager never points at a deleted context.
    void TearDown() override {
        m_pManager->SetCurrentContext(m_pContext);
        delete m_pDefines;
        MarkupvmTest::TearDown();
    }
    // Runs EvaluateTemplate and checks its return code against expected. Anything the evaluation
    // prints is captured and thrown away. The output is copied with its full size, so bytes after
    // an embedded NUL are kept.
    std::string Expand(const std::string& text, int expected = AW_OK) {
        CAWString out;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(expected, m_pManager->EvaluateTemplate(text.c_str(), out)) << text;
        ::testing::internal::GetCapturedStdout();
        return std::string(out.c_str(), out.size());
    }
    CDefineContext* m_pDefines = nullptr;
};

// A <$=name$> part becomes the define's value, or nothing if the name is not defined. A <%=expr%>
// part becomes the text of the script result. The name between the markers is not trimmed, so
// "<$=sp$>" finds nothing while "<$= sp $>" finds " sp ". In "'' + 6*7", the empty string turns 42
// into text. An unbalanced marker replaces the whole output with an error text that quotes the
// template.
TEST_F(TemplateTest, Expansions) {
    const struct {
        const char* text;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"url=<$=port$>/<%='a'+'b'%>", "url=8080/ab"},
        {"<$=host$>:<$=port$>", "example:8080"},
        {"a<$=missing$>b", "ab"},
        {"[<$= sp $>]", "[spaced]"},
        {"[<$=sp$>]", "[]"},
        {"<%='x'%>", "x"},
        {"n=<%='' + 6*7%>!", "n=42!"},
        {"<%='a'%>-<%='b'%>", "a-b"},
        {"<%=undefined%>|", "|"},
        // Two parts that touch count as unbalanced.
        {"<%='a'%><%='b'%>", "error! <%= is not match with %> in script:<%='a'%><%='b'%>"},
        {"x<$=port", "error! <$= is not match with $> in script:x<$=port"},
        {"open <%= 'never closed'",
         "error! <%= is not match with %> in script:open <%= 'never closed'"},
        // The define pass's error text goes through the script pass as it is.
        {"<$=port <%='z'%>", "error! <$= is not match with $> in script:<$=port z"},
        // The padding text disappears from texts with parts.
        {"_PH_PH_a<%='b'%>", "ab"},
        {"_PH_PH_ stays without parts", "_PH_PH_ stays without parts"},
        // Markers are matched exactly.
        {"< %= 1 %>", "< %= 1 %>"},
        {"a $> b", "a $> b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, Expand(c.text)) << c.text;
    }
}

// A failing script part makes EvaluateTemplate return AW_ERROR_FAILURE. Only the text before that
// part is kept, and later parts are not expanded, so "a=<%=1+2%>;b=<%='b'%>" yields "a=".
TEST_F(TemplateTest, FailingScriptPartStopsTheExpansion) {
    // A number does not convert into a string value.
    EXPECT_EQ("a=", Expand("a=<%=1+2%>;b=<%='b'%>", AW_ERROR_FAILURE));
    // Variables are not script globals.
    EXPECT_EQ("pre ", Expand("pre <%=someVariable%> post", AW_ERROR_FAILURE));
    // An unknown name in a script part leaves the manager's last error empty.
    EXPECT_TRUE(m_pManager->GetLastError().empty());
    // A syntax error cuts the output at the same point. The next call shows that the manager still
    // expands templates after these failures.
    EXPECT_EQ("pre ", Expand("pre <%=(%> post", AW_ERROR_FAILURE));
    EXPECT_EQ("ok", Expand("<%='ok'%>"));
}

// With no current context, each define part expands to nothing instead of failing.
TEST_F(TemplateTest, WithoutAContextDefinesAreEmpty) {
    m_pManager->SetCurrentContext(nullptr);
    EXPECT_EQ("[]", Expand("[<$=port$>]"));
    m_pManager->SetCurrentContext(m_pDefines);
}

// SplitTemplate returns the number of markers it finds and the segments between them. Each segment
// starts right after a marker, but the search for the next marker starts one byte into that
// segment. So in "a%>%>c" the second marker, which sits directly after the first, is not found,
// and the segments are "a" and "%>c". A trailing marker leaves a trailing empty segment, and text
// with no marker gives a count of 0 and no segments.
TEST_F(TemplateTest, SplitSkipsOneByteAfterEachMarker) {
    const struct {
        const char* text;
        int count;
        std::list<std::string> segments;
    } cases[] = {{"abc", 0, {}},
                 {"a%>b%>c", 2, {"a", "b", "c"}},
                 {"%>b%>", 2, {"", "b", ""}},
                 {"a%>%>c", 1, {"a", "%>c"}},
                 {"a%>x%>", 2, {"a", "x", ""}}};
    for (const auto& c : cases) {
        std::list<CAWString> segments;
        EXPECT_EQ(c.count, CJSEngineMgr::SplitTemplate(c.text, "%>", segments)) << c.text;
        std::list<std::string> got;
        for (const CAWString& s : segments) {
            got.emplace_back(s.c_str(), s.size());
        }
        EXPECT_EQ(c.segments, got) << c.text;
    }
}

}  // namespace
