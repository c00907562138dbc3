// The page loader: the cache, include resolution (depth first, in byte order
// of src, cycles skipped), the path rules of includes, pages confined to the
// project home, and the traces and parse errors of pages that fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builder/XmlPage.h"
#include "builder/XmlPageLoader.h"
#include "element/XmlElement.h"
#include "element/XmlRoot.h"
#include "engine/MarkupvmTrace.h"
#include "nimbbase/AWDefines.h"

namespace fs = std::filesystem;

namespace {

void CollectTrace(const char* text, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-loader-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = fs::path(pattern);
        // The project home, with a page folder and a lib folder; a sibling
        // folder outside it.
        m_home = m_root / "home";
        fs::create_directories(m_home / "scripts" / "sub");
        fs::create_directories(m_home / "lib");
        fs::create_directories(m_root / "outside");
        m_loader.SetHome(m_home.string());
        SetMarkupvmTraceObserver(&CollectTrace, &m_traces);
    }
    void TearDown() override {
        SetMarkupvmTraceObserver(nullptr, nullptr);
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    void Write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    std::string Scripts(const std::string& name) { return (m_home / "scripts" / name).string(); }

    bool Traced(const std::string& line) const {
        for (const std::string& t : m_traces) {
            if (t == line) {
                return true;
            }
        }
        return false;
    }

    // The value of a define in the page's root, "" when it has none.
    static std::string Define(CXmlPage* page, const std::string& name) {
        CXmlElement* root = nullptr;
        page->GetRootElement(&root);
        CXmlElement* found = nullptr;
        if (static_cast<CXmlRoot*>(root)->FindDefine(name, &found) != AW_OK) {
            return "";
        }
        return found->GetStringAttr1();
    }

    fs::path m_root;
    fs::path m_home;
    CXmlPageLoader m_loader;
    std::vector<std::string> m_traces;
};

TEST_F(LoaderTest, ADefaultPageIsReadOncePerLoader) {
    Write(Scripts("main.xml"), "<nimblang><define name=\"x\" value=\"1\"/></nimblang>");
    CXmlPage* first = nullptr;
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("main.xml"), false, &first));
    // Changing the file does not change the cached page.
    Write(Scripts("main.xml"), "<nimblang><define name=\"x\" value=\"2\"/></nimblang>");
    CXmlPage* second = nullptr;
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("sub/../main.xml"), false, &second));
    EXPECT_EQ(first, second);
    EXPECT_EQ("1", Define(first, "x"));
    // A reload parses it again; the page handed out before stays usable.
    CXmlPage* third = nullptr;
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("main.xml"), true, &third));
    EXPECT_NE(first, third);
    EXPECT_EQ("2", Define(third, "x"));
    EXPECT_EQ("1", Define(first, "x"));
    // Every element records the page's full path.
    CXmlElement* root = nullptr;
    third->GetRootElement(&root);
    EXPECT_EQ(fs::weakly_canonical(Scripts("main.xml")).string(), root->GetFileName());
}

TEST_F(LoaderTest, IncludesMergeDepthFirstInByteOrderOnce) {
    Write(Scripts("main.xml"),
          "<nimblang><define name=\"own\" value=\"main\"/>"
          "<include src=\"b.xml\"/><include src=\"a.xml\"/><include src=\"b.xml\"/>"
          "<include src=\"skip.xml\" insert=\"TRUE\"/></nimblang>");
    Write(Scripts("a.xml"),
          "<nimblang><define name=\"own\" value=\"a\"/><define name=\"both\" value=\"a\"/>"
          "<include src=\"c.xml\"/></nimblang>");
    Write(Scripts("b.xml"), "<nimblang><define name=\"both\" value=\"b\"/></nimblang>");
    Write(Scripts("c.xml"), "<nimblang><define name=\"deep\" value=\"c\"/></nimblang>");
    CXmlPage* page = nullptr;
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("main.xml"), false, &page));
    ASSERT_EQ(AW_OK, m_loader.BuildPage(page));
    EXPECT_TRUE(page->IsBuilt());
    EXPECT_FALSE(page->IsBuilding());
    EXPECT_EQ("main", Define(page, "own"));  // the page's own definition wins
    EXPECT_EQ("a", Define(page, "both"));    // a.xml sorts before b.xml
    EXPECT_EQ("c", Define(page, "deep"));    // a's include merged into a first
    EXPECT_EQ(AW_OK, m_loader.BuildPage(page));
    EXPECT_EQ(AW_ERROR_NULL_POINTER, m_loader.BuildPage(nullptr));
}

TEST_F(LoaderTest, IncludeCyclesAreSkipped) {
    Write(Scripts("a.xml"),
          "<nimblang><define name=\"a\" value=\"a\"/><include src=\"b.xml\"/>"
          "<include src=\"a.xml\"/></nimblang>");
    Write(Scripts("b.xml"),
          "<nimblang><define name=\"b\" value=\"b\"/><include src=\"./a.xml\"/></nimblang>");
    CXmlPage* a = nullptr;
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("a.xml"), false, &a));
    ASSERT_EQ(AW_OK, m_loader.BuildPage(a));
    EXPECT_EQ("b", Define(a, "b"));
    CXmlPage* b = nullptr;
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("b.xml"), false, &b));
    EXPECT_TRUE(b->IsBuilt());
    EXPECT_EQ("", Define(b, "a"));  // content flows only toward where the build began
}

TEST_F(LoaderTest, IncludePathRules) {
    // Relative includes resolve against the default page's folder, also
    // inside a page included from a subfolder.
    Write(Scripts("main.xml"),
          "<nimblang><include src=\"sub/inner.xml\"/>"
          "<include src=\"$(VORN_LOADER_TEST_LIB)/lib.xml\"/></nimblang>");
    Write(Scripts("sub/inner.xml"), "<nimblang><include src=\"leaf.xml\"/></nimblang>");
    Write(Scripts("leaf.xml"), "<nimblang><define name=\"leaf\" value=\"top\"/></nimblang>");
    Write(Scripts("sub/leaf.xml"), "<nimblang><define name=\"leaf\" value=\"sub\"/></nimblang>");
    Write(m_home / "lib" / "lib.xml", "<nimblang><define name=\"lib\" value=\"env\"/></nimblang>");
    ASSERT_EQ(0, setenv("VORN_LOADER_TEST_LIB", (m_home / "lib").c_str(), 1));
    CXmlPage* page = nullptr;
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("main.xml"), false, &page));
    ASSERT_EQ(AW_OK, m_loader.BuildPage(page));
    EXPECT_EQ("top", Define(page, "leaf"));
    EXPECT_EQ("env", Define(page, "lib"));
    unsetenv("VORN_LOADER_TEST_LIB");

    // Each of these fails the build of its page with 10001 and the trace.
    const char* const bad[] = {"$(VORN_LOADER_TEST_UNSET)/x.xml", "$VORN", "$(VORN", "x",
                               "missing.xml"};
    for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
        const std::string src = bad[i];
        CXmlPageLoader loader;
        loader.SetHome(m_home.string());
        std::string name = "bad" + std::to_string(i) + ".xml";
        Write(Scripts(name), "<nimblang><include src=\"" + src + "\"/></nimblang>");
        m_traces.clear();
        CXmlPage* p = nullptr;
        ASSERT_EQ(AW_OK, loader.LoadPage(Scripts(name), false, &p)) << src;
        EXPECT_EQ(AW_ERROR_FAILURE, loader.BuildPage(p)) << src;
        EXPECT_TRUE(Traced("can not build page , page name=" + src)) << src;
        EXPECT_FALSE(p->IsBuilt());
        // A failed build is not retried from what is left of the queue.
        EXPECT_EQ(AW_ERROR_FAILURE, loader.BuildPage(p)) << src;
    }
    // An include without src queues the empty text, which fails the build.
    Write(Scripts("nosrc.xml"), "<nimblang><include/></nimblang>");
    CXmlPage* p = nullptr;
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("nosrc.xml"), false, &p));
    EXPECT_EQ(AW_ERROR_FAILURE, m_loader.BuildPage(p));
}

// Pages load only from inside the project home: no way out by "..", an
// absolute path, an environment variable or a symbolic link.
TEST_F(LoaderTest, PagesAreConfinedToTheProjectHome) {
    Write(m_root / "outside" / "x.xml", "<nimblang><define name=\"out\" value=\"1\"/></nimblang>");
    fs::create_symlink(m_root / "outside", m_home / "scripts" / "link");
    ASSERT_EQ(0, setenv("VORN_LOADER_TEST_OUT", (m_root / "outside").c_str(), 1));
    const std::string outside = (m_root / "outside" / "x.xml").string();
    const char* const escapes[] = {"../../outside/x.xml", "link/x.xml",
                                   "$(VORN_LOADER_TEST_OUT)/x.xml"};
    for (const char* src : escapes) {
        CXmlPageLoader loader;
        loader.SetHome(m_home.string());
        Write(Scripts("main.xml"),
              std::string("<nimblang><include src=\"") + src + "\"/></nimblang>");
        m_traces.clear();
        CXmlPage* page = nullptr;
        ASSERT_EQ(AW_OK, loader.LoadPage(Scripts("main.xml"), false, &page)) << src;
        EXPECT_EQ(AW_ERROR_FAILURE, loader.BuildPage(page)) << src;
        EXPECT_EQ("", Define(page, "out")) << src;
        ASSERT_FALSE(m_traces.empty());
        EXPECT_EQ(0u, m_traces[0].find("page path outside the project home refused: ")) << src;
    }
    unsetenv("VORN_LOADER_TEST_OUT");
    CXmlPage* page = nullptr;
    EXPECT_EQ(AW_ERROR_FAILURE, m_loader.LoadPage(outside, false, &page));
    EXPECT_EQ(AW_ERROR_FAILURE,
              m_loader.LoadPage((m_home / "scripts" / "link" / "x.xml").string(), false, &page));
    // An absolute path inside the home is fine.
    Write(m_home / "lib" / "in.xml", "<nimblang/>");
    Write(Scripts("abs.xml"),
          "<nimblang><include src=\"" + (m_home / "lib" / "in.xml").string() + "\"/></nimblang>");
    ASSERT_EQ(AW_OK, m_loader.LoadPage(Scripts("abs.xml"), false, &page));
    EXPECT_EQ(AW_OK, m_loader.BuildPage(page));
}

TEST_F(LoaderTest, PagesThatFailTellWhy) {
    const std::string missing = fs::weakly_canonical(Scripts("missing.xml")).string();
    CXmlPage* page = nullptr;
    EXPECT_EQ(AW_ERROR_FAILURE, m_loader.LoadPage(Scripts("missing.xml"), false, &page));
    EXPECT_TRUE(
        Traced("Open file Name:'" + missing + "' failure! Please check if the file is ready."));
    EXPECT_TRUE(Traced("can not find the page :" + missing));
    EXPECT_EQ("", m_loader.GetParseError());

    Write(Scripts("bad.xml"), "<nimblang>\n  <a>\n</nimblang>\n");
    const std::string bad = fs::weakly_canonical(Scripts("bad.xml")).string();
    EXPECT_EQ(AW_ERROR_FAILURE, m_loader.LoadPage(Scripts("bad.xml"), false, &page));
    EXPECT_EQ(nullptr, page);
    EXPECT_EQ("mismatched tag(7) at line 3 column 2", m_loader.GetParseError());
    EXPECT_TRUE(Traced("!!!!!!!!!!!!!!!!!!!!!!!!!mismatched tag(7) at line 3 column 2, of " + bad));
    EXPECT_TRUE(Traced("Error when parsing the nimblang script file:" + bad));

    // A NUL byte in the file is part of the page, not its end.
    Write(Scripts("nul.xml"), std::string("<nimblang/>\0<x/>", 16));
    EXPECT_EQ(AW_ERROR_FAILURE, m_loader.LoadPage(Scripts("nul.xml"), false, &page));
    EXPECT_EQ("not well-formed (invalid token)(4) at line 1 column 11", m_loader.GetParseError());

    // A folder or an empty file is no page.
    EXPECT_EQ(AW_ERROR_FAILURE, m_loader.LoadPage(Scripts("sub"), false, &page));
    Write(Scripts("empty.xml"), "");
    EXPECT_EQ(AW_ERROR_FAILURE, m_loader.LoadPage(Scripts("empty.xml"), false, &page));
    EXPECT_EQ(AW_ERROR_FAILURE, m_loader.LoadPage("", false, &page));
}

}  // namespace
