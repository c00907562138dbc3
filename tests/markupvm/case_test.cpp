// The case-file runner of the engine harness: every tests/markupvm/cases/*.case
// is one test.  A case parses a page, declares variables in the session's
// root context, posts events, moves the fake clock and checks what happened.
//
// Case file lines (blank lines and lines starting with '#' are skipped):
//   page                     the page text follows, up to a line "end"
//   var NAME TYPE [TEXT]     a root-context variable of a registry type,
//                            TEXT evaluated into it (a variable name or a script)
//   record                   from now on every step is logged as +name / -name
//                            (element name, or the tag of a plain element)
//   post EVENT [KEY=VALUE]...  routes an event to the session
//   advance MS               moves the fake clock on
//   steps A B C ...          the steps logged since the last check, exactly
//   log TEXT                 TEXT is the next line the script log wrote
//   novar NAME               NAME is not visible from the root context
//   expect NAME TEXT         the text of the root-context variable NAME
//   trace TEXT               some engine trace line holds TEXT
//   runs N                   N runs are in the session's pool
//   timers N                 N timer objects are scheduled on the fake clock
//   ended N                  the session was asked to end N times
//   parse-error TEXT         the page must not build, its error holding TEXT
#include "EngineHarness.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "builder/XmlObjectTreeBuilder.h"
#include "engine/XmlLogger.h"
#include "values/DataTypeBase.h"

namespace {

std::vector<std::string> CaseFiles() {
    std::vector<std::string> files;
    const std::filesystem::path dir = std::filesystem::path(VORN_TEST_DIR) / "cases";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".case") {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// What follows the first n words of line, leading blanks dropped.
std::string Rest(const std::string& line, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        at = line.find_first_not_of(" \t", at);
        at = line.find_first_of(" \t", at);
        if (at == std::string::npos) {
            return std::string();
        }
    }
    at = line.find_first_not_of(" \t", at);
    return at == std::string::npos ? std::string() : line.substr(at);
}

class CaseTest : public EngineTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The script log writes its lines bare to standard output here.
        m_pEngine->GetLogger().SetLogTime(false);
    }

    void RunCase(const std::string& path) {
        std::ifstream in(path);
        ASSERT_TRUE(in) << path;
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            SCOPED_TRACE(path + ":" + std::to_string(number) + ": " + line);
            const std::vector<std::string> words = Words(line);
            if (words.empty() || words[0][0] == '#') {
                continue;
            }
            const std::string& op = words[0];
            if (!m_strParseError.empty() && op != "parse-error") {
                ADD_FAILURE() << "the page did not build: " << m_strParseError;
                return;
            }
            if (op == "page") {
                std::string text;
                while (std::getline(in, line) && line != "end") {
                    ++number;
                    text += line + "\n";
                }
                ++number;
                Build(text);
            } else if (op == "parse-error") {
                ASSERT_FALSE(m_strParseError.empty()) << "the page built";
                EXPECT_NE(std::string::npos, m_strParseError.find(Rest(line, 1)))
                    << m_strParseError;
                return;
            } else if (op == "var") {
                ASSERT_GE(words.size(), 3u);
                Declare(words[1], words[2], Rest(line, 3));
            } else if (op == "record") {
                RecordSteps();
            } else if (op == "post") {
                std::vector<std::pair<std::string, std::string>> params;
                for (size_t i = 2; i < words.size(); ++i) {
                    const size_t eq = words[i].find('=');
                    params.emplace_back(words[i].substr(0, eq),
                                        eq == std::string::npos ? "" : words[i].substr(eq + 1));
                }
                Capture([&] { Post(words.at(1), params); });
            } else if (op == "advance") {
                Capture([&] { m_pSession->Advance(std::stoll(words.at(1))); });
            } else if (op == "steps") {
                EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), Steps());
                Steps().clear();
            } else if (op == "log") {
                const std::string expected = Rest(line, 1);
                auto it = std::find(m_output.begin() + static_cast<std::ptrdiff_t>(m_nLogRead),
                                    m_output.end(), expected);
                EXPECT_NE(m_output.end(), it) << "no log line '" << expected << "' in:\n"
                                              << Output();
                if (it != m_output.end()) {
                    m_nLogRead = static_cast<size_t>(it - m_output.begin()) + 1;
                }
            } else if (op == "expect") {
                EXPECT_EQ(Rest(line, 2), Text(words.at(1)));
            } else if (op == "novar") {
                CValueObject* value = nullptr;
                EXPECT_NE(AW_OK, m_pSession->GetRootContext()->FindVariable(words.at(1), &value));
            } else if (op == "trace") {
                EXPECT_TRUE(Traced(Rest(line, 1))) << Rest(line, 1);
            } else if (op == "runs") {
                EXPECT_EQ(std::stoul(words.at(1)), Router().GetPoolSize());
            } else if (op == "timers") {
                EXPECT_EQ(std::stoul(words.at(1)), m_timerQueue.GetPending());
            } else if (op == "ended") {
                EXPECT_EQ(std::stoi(words.at(1)), m_pSession->GetEndRequests());
            } else {
                ADD_FAILURE() << "unknown case line";
            }
        }
        EXPECT_TRUE(Steps().empty()) << "steps left unchecked";
    }

    void Build(const std::string& text) {
        CXmlObjectTreeBuilder builder;
        builder.SetFileName("case.xml");
        CXmlElement* root = nullptr;
        m_strParseError.clear();
        if (builder.Build(text, &root, &m_strParseError) != AW_OK || root == nullptr) {
            ASSERT_FALSE(m_strParseError.empty());
            return;
        }
        ASSERT_EQ(XML_ELEMENT_ROOT, root->GetElementType());
        root->RegisterLabels(root);
        UsePage(static_cast<CXmlRoot*>(root));
    }

    void Declare(const std::string& name, const std::string& type, const std::string& text) {
        CValueObject* value = m_pEngine->CreateDataTypeByName(type.c_str());
        ASSERT_NE(nullptr, value) << type;
        CXmlContext* root = m_pSession->GetRootContext();
        ASSERT_EQ(AW_OK, root->AddVariable(name, value));
        if (!text.empty()) {
            ASSERT_TRUE(value->IsDataType());
            ASSERT_EQ(AW_OK, root->Evaluate(text, static_cast<CDataTypeBase*>(value))) << text;
        }
    }

    std::string Text(const std::string& name) {
        CValueObject* value = nullptr;
        if (m_pSession->GetRootContext()->FindVariable(name, &value) != AW_OK || value == nullptr ||
            !value->IsDataType()) {
            return "<none>";
        }
        CAWString text = static_cast<CDataTypeBase*>(value)->ToString();
        return std::string(text.data(), text.size());
    }

    // Runs action with standard output captured and keeps its lines.
    template <class Action>
    void Capture(Action action) {
        ::testing::internal::CaptureStdout();
        action();
        std::istringstream out(::testing::internal::GetCapturedStdout());
        std::string line;
        while (std::getline(out, line)) {
            m_output.push_back(line);
        }
    }

    std::string Output() const {
        std::string all;
        for (const std::string& line : m_output) {
            all += line + "\n";
        }
        return all;
    }

    std::string m_strParseError;
    std::vector<std::string> m_output;
    size_t m_nLogRead = 0;
};

TEST_P(CaseTest, Runs) {
    RunCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseTest, ::testing::ValuesIn(CaseFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = std::filesystem::path(info.param).stem().string();
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST(CaseFiles, AreThere) {
    EXPECT_FALSE(CaseFiles().empty());
}

}  // namespace
