// The file and readdir elements on real files in a temporary project home:
// reads, appends, directories, deletes and listings, and every way out of
// the home refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "EngineHarness.h"
#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlFileElements.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypeMessageBlock.h"

namespace fs = std::filesystem;

namespace {

class FileElementTest : public EngineTest {
protected:
    // Each test gets a fresh temporary directory. The file elements are pointed at its "home"
    // subdirectory, and files placed beside home serve to check that paths outside it are refused.
    void SetUp() override {
        EngineTest::SetUp();
        char pattern[] = "/tmp/vorn-file-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
        m_home = m_root / "home";
        fs::create_directory(m_home);
        SetXmlFileHome(m_home.string());
    }

    void TearDown() override {
        // The engine is torn down before the home is cleared. Removal takes an error_code so that
        // a leftover file cannot throw here.
        EngineTest::TearDown();
        SetXmlFileHome(std::string());
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Builds a page whose handler "go" holds body.
    void Page(const std::string& body) {
        CXmlObjectTreeBuilder builder;
        builder.SetFileName("file.xml");
        CXmlElement* root = nullptr;
        std::string error;
        const std::string text = "<nimblang scope=\"application\"><onevent event=\"go\">" + body +
                                 "</onevent></nimblang>";
        ASSERT_EQ(AW_OK, builder.Build(text, &root, &error)) << error;
        UsePage(static_cast<CXmlRoot*>(root));
    }

    CValueObject* Declare(const std::string& name, const std::string& type) {
        CValueObject* value = m_pEngine->CreateDataTypeByName(type.c_str());
        EXPECT_NE(nullptr, value);
        EXPECT_EQ(AW_OK, m_pSession->GetRootContext()->AddVariable(name, value));
        return value;
    }

    // Declares a message block on the root, holding bytes when they are non-empty.
    CDataTypeMessageBlock* Block(const std::string& name, const std::string& bytes) {
        auto* value = static_cast<CDataTypeMessageBlock*>(Declare(name, "messageblock"));
        if (!bytes.empty()) {
            CAWMessageBlock local(bytes.size(), bytes.data(), 0, bytes.size());
            value->Append(&local);
        }
        return value;
    }

    // Joins every block of the chain in order, so a multi-block value reads as one string.
    static std::string Bytes(CDataTypeMessageBlock* value) {
        CAWMessageBlock* chain = value->GetMessageBlock();
        std::string out;
        for (CAWMessageBlock* b = chain; b != nullptr; b = b->GetNext()) {
            out.append(b->GetTopLevelReadPtr(), b->GetTopLevelLength());
        }
        return out;
    }

    static void WriteFile(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static std::string ReadFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The event went through without the run ending on a failure.
    void Go(bool expectOk) {
        // The result of Post is not checked. Success means no end request, and failure means
        // exactly one.
        Post("go");
        EXPECT_EQ(expectOk ? 0 : 1, m_pSession->GetEndRequests());
    }

    fs::path m_root;
    fs::path m_home;
};

TEST_F(FileElementTest, ReadReplacesTheBlockWithTheFileBytes) {
    WriteFile(m_home / "five.bin", std::string("a\0b\0c", 5));
    Page("<file method=\"readfile\" name=\"'five.bin'\" data=\"mb\"/>");
    CDataTypeMessageBlock* mb = Block("mb", "xyz");
    Go(true);
    // The earlier "xyz" is replaced, not appended to, and embedded NUL bytes survive the read.
    EXPECT_EQ(std::string("a\0b\0c", 5), Bytes(mb));
}

TEST_F(FileElementTest, ReadRefusesEmptyFilesDirectoriesAndMissingFiles) {
    WriteFile(m_home / "empty", "");
    fs::create_directory(m_home / "dir");
    for (const char* name : {"empty", "dir", "missing"}) {
        SCOPED_TRACE(name);
        Page(std::string("<file method=\"readfile\" name=\"'") + name + "'\" data=\"mb\"/>");
        CDataTypeMessageBlock* mb = Block("mb", "old");
        Go(false);
        // Even when the read fails the block is left empty, not holding "old".
        EXPECT_EQ("", Bytes(mb));
        EXPECT_TRUE(Traced("file xml element exec error"));
    }
}

TEST_F(FileElementTest, WriteAppendsEveryBlockAndKeepsTheVariable) {
    Page(
        "<file method=\"writefile\" name=\"'out.txt'\" data=\"mb\"/>"
        "<file method=\"writefile\" name=\"path\" data=\"mb\"/>");
    auto* path = Declare("path", "string");
    ASSERT_EQ(AW_OK, m_pSession->GetRootContext()->Evaluate(std::string("'out.txt'"),
                                                            static_cast<CDataTypeBase*>(path)));
    CDataTypeMessageBlock* mb = Block("mb", "ab");
    Go(true);
    // Each write appends to the file, so two writes of "ab" give "abab", and the block keeps its
    // contents. The name may be a quoted literal or a string variable.
    EXPECT_EQ("abab", ReadFile(m_home / "out.txt"));
    EXPECT_EQ("ab", Bytes(mb));
}

// Seventy appended pieces make a chain of many blocks, and the file must hold all of them in
// order.
TEST_F(FileElementTest, WriteOfSeventyBlocksWritesThemAll) {
    Page("<file method=\"writefile\" name=\"'many.txt'\" data=\"mb\"/>");
    CDataTypeMessageBlock* mb = Block("mb", "");
    std::string expected;
    for (int i = 0; i < 70; ++i) {
        const std::string piece = std::to_string(i) + ",";
        CAWMessageBlock local(piece.size(), piece.data(), 0, piece.size());
        ASSERT_EQ(AW_OK, mb->Append(&local));
        expected += piece;
    }
    Go(true);
    EXPECT_EQ(expected, ReadFile(m_home / "many.txt"));
}

TEST_F(FileElementTest, MkdirDeleteAndReaddir) {
    Page(
        "<file method=\"mkdir\" name=\"'d'\"/>"
        "<file method=\"mkdir\" name=\"'d/x'\"/>"
        "<file method=\"mkdir\" name=\"'d/y'\"/>"
        "<readdir dir=\"'d'\" list=\"names\"/>"
        "<readdir dir=\"'nosuch'\" list=\"names\"/>"
        "<file method=\"deletefile\" name=\"'gone'\"/>"
        "<file method=\"deletefile\" name=\"'missing'\"/>");
    fs::create_directories(m_home / "gone" / "deep");
    WriteFile(m_home / "gone" / "deep" / "f", "x");
    auto* names = static_cast<CDataTypeContainer*>(Declare("names", "list"));
    names->SetValueType("string");
    fs::create_directory(m_home / "d");
    WriteFile(m_home / "d" / "a.txt", "a");
    Go(true);
    EXPECT_TRUE(fs::is_directory(m_home / "d" / "x"));
    EXPECT_EQ(2u, names->Size());
    // deletefile removes "gone" together with its nested directory. Deleting a missing name, and
    // reading a missing directory, do not end the run.
    EXPECT_FALSE(fs::exists(m_home / "gone"));
}

TEST_F(FileElementTest, MkdirFailureIsReported) {
    Page("<file method=\"mkdir\" name=\"'no/such/parent'\"/>");
    Go(false);
    EXPECT_TRUE(Traced("can not make the directory"));
}

TEST_F(FileElementTest, PathsOutsideTheHomeAreRefused) {
    WriteFile(m_root / "secret", "s");
    fs::create_directory_symlink(m_root, m_home / "link");
    // The paths reach out through a parent step, an absolute path, a symlink to the temporary
    // root, and a step down then back up twice. Each is refused for read, write and delete, and
    // the file outside stays untouched.
    const char* paths[] = {"'../secret'", "'/etc/passwd'", "'link/secret'", "'a/../../secret'"};
    for (const char* path : paths) {
        for (const char* method : {"readfile", "writefile", "deletefile"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            Page(std::string("<file method=\"") + method + "\" name=\"" + path +
                 "\" data=\"mb\"/>");
            Block("mb", "zz");
            Go(false);
            EXPECT_TRUE(Traced("outside the project home refused"));
        }
    }
    EXPECT_EQ("s", ReadFile(m_root / "secret"));
    // Deleting "." is refused and home survives, and listing ".." ends the run.
    Page("<file method=\"deletefile\" name=\"'.'\"/>");
    Go(false);
    EXPECT_TRUE(fs::exists(m_home));
    Page("<readdir dir=\"'..'\" list=\"names\"/>");
    Declare("names", "list");
    Go(false);
}

TEST_F(FileElementTest, OtherMethodsAndWrongVariablesFail) {
    // Method names must match in case, so "ReadFile" ends the run. readdir into a variable that is
    // not a list fails with its own trace.
    Page("<file method=\"ReadFile\" name=\"'x'\" data=\"mb\"/>");
    Block("mb", "");
    Go(false);
    Page("<readdir dir=\"'.'\" list=\"notlist\"/>");
    Declare("notlist", "string");
    Go(false);
    EXPECT_TRUE(Traced("CXmlReadDir::Execute not list"));
}

}  // namespace
