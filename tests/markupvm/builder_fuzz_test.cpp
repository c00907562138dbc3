// Random and mutated pages into the page builder: whatever the bytes, a
// build answers 0 with a sound tree or 10001 with an error text, and never
// crashes, leaks or overruns (the suite runs under the address sanitizer).
// The seed is fixed so that a failure repeats; VORN_FUZZ_SEED picks another.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "builder/XmlElementSinkImpl.h"
#include "builder/XmlObjectTreeBuilder.h"
#include "builder/XmlTagTable.h"
#include "element/XmlElement.h"
#include "nimbbase/AWDefines.h"

namespace {

// Draws tags and attribute names from the builder's own tables so that random pages reach real
// start handlers, then damages some pages with byte-level edits.
class CPageFuzzer {
public:
    explicit CPageFuzzer(uint64_t seed) : m_rng(seed) {
        size_t count = 0;
        const SXmlTagRow* rows = GetXmlTagRows(count);
        for (size_t i = 0; i < count; ++i) {
            m_tags.push_back(rows[i].pszTag);
        }
        size_t ruleCount = 0;
        const SXmlAttrRule* rules = GetXmlAttrRules(ruleCount);
        for (size_t i = 0; i < ruleCount; ++i) {
            m_attrs.push_back(rules[i].pszName);
        }
        // Adds names absent from the tables as given; "Set" differs from a known tag only in
        // capitals and is therefore unknown.
        m_tags.push_back("unknown");
        m_tags.push_back("Set");
        m_attrs.push_back("x");
    }

    // Answers a value in [0, n); n of 0 answers 0 instead of dividing by zero.
    size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(m_rng() % n); }
    bool Chance(unsigned percent) { return Below(100) < percent; }

    std::string Text() {
        // Every piece is well-formed text: entities, numeric references, a two-byte UTF-8 letter,
        // CDATA, a comment, a processing instruction.
        static const char* const kPieces[] = {"a",          " ",        "\n",
                                              "&amp;",      "&lt;",     "&#65;",
                                              "&#x263A;",   "\xC3\xA9", "<![CDATA[x<y]]>",
                                              "<!-- c -->", "<?pi x?>", "\t"};
        std::string out;
        size_t n = Below(6);
        for (size_t i = 0; i < n; ++i) {
            out += kPieces[Below(sizeof(kPieces) / sizeof(kPieces[0]))];
        }
        return out;
    }

    std::string Element(int depth) {
        const std::string& tag = m_tags[Below(m_tags.size())];
        std::string out = "<" + tag;
        size_t attrs = Below(4);
        for (size_t i = 0; i < attrs; ++i) {
            // A copy, because it may be cut or re-cased below.
            std::string name = m_attrs[Below(m_attrs.size())];
            if (Chance(30)) {
                // Keeps a prefix of 1 to size characters, exercising prefix matching of attribute
                // names.
                name = name.substr(0, 1 + Below(name.size()));
            }
            if (Chance(20)) {
                // Shifts a lower-case first letter to upper case to exercise case-insensitive
                // matching.
                name[0] = static_cast<char>(name[0] - 'a' + 'A');
            }
            out +=
                " " + name + std::to_string(i) + "=\"" + (Chance(50) ? "true" : "v&amp;1") + "\"";
        }
        // Past depth 6 every element closes itself, which bounds the recursion.
        if (depth > 6 || Chance(30)) {
            return out + "/>";
        }
        out += ">" + Text();
        size_t children = Below(4);
        for (size_t i = 0; i < children; ++i) {
            out += Element(depth + 1) + Text();
        }
        // The end tag repeats the start tag, so an unmutated page stays well-formed.
        return out + "</" + tag + ">";
    }

    std::string Page() {
        std::string out;
        if (Chance(30)) {
            out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        }
        out += "<nimblang>" + Text();
        size_t children = Below(5);
        for (size_t i = 0; i < children; ++i) {
            out += Element(1) + Text();
        }
        if (Chance(5)) {
            // A nest at the depth limit, now and then one deeper.
            int depth = CXmlElementSinkImpl::kMaxDepth - 1 + static_cast<int>(Below(2));
            for (int i = 0; i < depth; ++i) {
                out += "<d>";
            }
            for (int i = 0; i < depth; ++i) {
                out += "</d>";
            }
        }
        return out + "</nimblang>";
    }

    void Mutate(std::string& page) {
        size_t edits = 1 + Below(4);
        for (size_t e = 0; e < edits; ++e) {
            // Can equal the size, so an insert may land at the very end.
            size_t at = Below(page.size() + 1);
            switch (Below(7)) {
                case 0:  // flip a byte
                    if (!page.empty()) {
                        page[Below(page.size())] = static_cast<char>(m_rng());
                    }
                    break;
                case 1:  // a NUL byte
                    page.insert(at, 1, '\0');
                    break;
                case 2:  // cut
                    // at is never above the size, so this only cuts and never grows the page.
                    page.resize(at);
                    break;
                case 3: {  // repeat a slice
                    size_t from = Below(page.size() + 1);
                    // len is at most size - from, so substr stays in range; for a size of 10 and
                    // from 10, len is 0.
                    size_t len = Below(page.size() - from + 1);
                    page.insert(at, page.substr(from, len));
                    break;
                }
                case 4:  // delete a slice
                    // erase clamps the count to what is left after at, so a slice near the end is
                    // simply shorter.
                    page.erase(at, Below(16));
                    break;
                case 5: {  // a tag or a markup fragment
                    static const char* const kBits[] = {
                        "<nimblang>", "</nimblang>", "<a>", "</a>",         "<",       ">",
                        "&",          "\"",          "]]>", "<!DOCTYPE x>", "\xFF\xFE"};
                    page.insert(at, kBits[Below(sizeof(kBits) / sizeof(kBits[0]))]);
                    break;
                }
                default:  // a random byte
                    page.insert(at, 1, static_cast<char>(m_rng()));
                    break;
            }
        }
    }

private:
    // One engine feeds every choice, so a seed fixes the whole sequence of pages and edits.
    std::mt19937_64 m_rng;
    std::vector<std::string> m_tags;
    std::vector<std::string> m_attrs;
};

// Every link of a built tree agrees with the child lists, and no element
// stands deeper than the limit.
void CheckTree(CXmlElement* element, CXmlElement* parent, int depth, size_t& count) {
    // Depth counts the root as 1, the same count as the sink's limit.
    ASSERT_LE(depth, CXmlElementSinkImpl::kMaxDepth);
    ++count;
    CXmlElement* up = nullptr;
    if (parent == nullptr) {
        // A root has no parent, which GetParent reports as a null pointer error.
        EXPECT_EQ(AW_ERROR_NULL_POINTER, element->GetParent(&up));
    } else {
        element->GetParent(&up);
        ASSERT_EQ(parent, up);
    }
    CXmlElement::ElementList children;
    element->GetChildren(children);
    for (size_t i = 0; i < children.size(); ++i) {
        // Starts at null so that the last child, whose next sibling must be null, compares
        // correctly.
        CXmlElement* next = nullptr;
        children[i]->GetNextSibling(&next);
        ASSERT_EQ(i + 1 < children.size() ? children[i + 1] : nullptr, next);
        CheckTree(children[i], element, depth + 1, count);
    }
}

TEST(BuilderFuzz, RandomAndMutatedPagesNeverBreakTheBuilder) {
    uint64_t seed = 0x5EEDF00D17ull;
    if (const char* env = getenv("VORN_FUZZ_SEED")) {
        // Base 0 accepts decimal, 0x hex and leading-0 octal seeds.
        seed = strtoull(env, nullptr, 0);
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    CPageFuzzer fuzzer(seed);
    // One builder serves every round, so anything a failed parse leaves behind would show in a
    // later tree or as a leak.
    CXmlObjectTreeBuilder builder;
    builder.SetFileName("/fuzz/page.xml");

    // The loop stops at the round cap or the deadline, whichever comes first; round then counts
    // the rounds actually run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const int kRounds = 3000;
    int built = 0;
    int failed = 0;
    int round = 0;
    for (; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        std::string page = fuzzer.Page();
        // Rounds 0, 4, 8 and so on keep the page unmutated, so well-formed pages are built too;
        // they still fail when the deep nest goes one past the limit.
        if (round % 4 != 0) {
            fuzzer.Mutate(page);
        }
        CXmlElement* root = nullptr;
        std::string error;
        int rv = builder.Build(page, &root, &error);
        if (rv == AW_OK) {
            ASSERT_NE(nullptr, root) << "round " << round;
            size_t count = 0;
            CheckTree(root, nullptr, 1, count);
            EXPECT_TRUE(root->GetTag() == "nimblang" || root->GetElementName() == "root");
            // On success the tree belongs to the caller.
            delete root;
            ++built;
        } else {
            ASSERT_EQ(AW_ERROR_FAILURE, rv) << "round " << round;
            EXPECT_EQ(nullptr, root);
            EXPECT_FALSE(error.empty()) << "round " << round;
            ++failed;
        }
        // A fatal assert inside CheckTree returns only from CheckTree, so the test stops here
        // instead.
        if (HasFatalFailure()) {
            return;
        }
    }
    // Both outcomes must have been exercised for the run to mean anything.
    EXPECT_GT(built, round / 10);
    EXPECT_GT(failed, round / 10);
}

}  // namespace
