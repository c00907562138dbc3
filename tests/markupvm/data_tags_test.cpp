// The table of the data elements: every declaration, container, sequence,
// operator, byte, stream and file tag is built by the page builder into its
// own element class and is run by at least one case of the harness (a case
// file or the file element tests).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "builder/XmlTagTable.h"
#include "element/XmlElement.h"

namespace {

const char* const kDataTags[] = {
    // Declarations.
    "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "boolean", "double",
    "string", "pair", "messageblock", "hashmap", "list", "stack", "queue", "longmap",
    "longmap-iterator", "stringmap", "stringmap-iterator", "stringstring", "stringstring-iterator",
    "longstring", "longstring-iterator", "long", "longlong", "longlong-iterator", "stringlong",
    "stringlong-iterator", "vector", "hashmap-iterator", "list-iterator", "vector-iterator",
    "array", "array-iterator", "params", "pointer", "pyvariable", "bytes", "object", "variable",
    // Container and sequence operations.
    "insert", "update", "remove", "lookup", "clear", "pushback", "popfront", "back", "front", "pop",
    "top", "push", "size", "empty", "erase",
    // Operator, bytes, streams and files.
    "operator", "append", "bytecpy", "bytezero", "byteread", "bytewrite", "streamtobyte",
    "streamfrombyte", "streamto", "streamfrom", "write", "read", "messageblocksrc", "file",
    "readdir"};

std::string AllCaseText() {
    const std::filesystem::path dir = std::filesystem::path(VORN_TEST_DIR);
    std::string all;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "cases", error)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    std::ifstream in(dir / "data_file_test.cpp");
    std::stringstream text;
    text << in.rdbuf();
    return all + text.str();
}

bool Mentions(const std::string& text, const std::string& tag) {
    for (const char* end : {" ", "/", ">", "\\\""}) {
        if (text.find("<" + tag + end) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(DataTags, EveryTagHasItsClassAndACase) {
    size_t count = 0;
    const SXmlTagRow* rows = GetXmlTagRows(count);
    const std::string cases = AllCaseText();
    for (const char* tag : kDataTags) {
        SCOPED_TRACE(tag);
        const SXmlTagRow* row = nullptr;
        for (size_t i = 0; i < count; ++i) {
            if (std::string(rows[i].pszTag) == tag) {
                row = &rows[i];
            }
        }
        ASSERT_NE(nullptr, row);
        ASSERT_NE(nullptr, row->pfnCreate);
        std::unique_ptr<CXmlElement> element(row->pfnCreate());
        const SXmlElementInfo* info = FindXmlElementInfoByTag(tag);
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(info->nTypeId, element->GetElementType());
        EXPECT_STREQ(info->pszClassName, element->GetClassName());
        EXPECT_TRUE(Mentions(cases, tag));
    }
}

}  // namespace
