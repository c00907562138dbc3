// Seeded random pages run in the engine: pages written from the element
// table with names drawn from a small pool, so that declarations, containers,
// class objects, timers, waits, events and sessions of one name collide.
// Each page runs on the test thread, whose timer queue is a fake clock the
// test moves on (timer objects and wait timeouts) and whose message queue
// the test drains (raised and forwarded events, created and ended sessions).
// Every page must end without a sanitizer report, in bounded time, and
// leave the engine's value registry as it found it.
//
// A sanitizer report ends the process: the seed and the page's index are
// printed first, and the page files stay in the printed folder.  One page
// alone is replayed with VORN_FUZZ_SEED=<seed> VORN_FUZZ_PAGE=<index>.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "MarkupvmTestHarness.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlSessionContainer.h"
#include "fuzz_support.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWTimerQueue.h"
#include "values/ValueObjectManager.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define PAGE_FUZZ_DEATH_CALLBACK 1
#endif

namespace fs = std::filesystem;

namespace {

// ---- the page writer ----

const char* const kNames[] = {"a", "b", "m", "l", "o", "p"};
const char* const kLabels[] = {"L0", "L1", "L2"};
const char* const kEvents[] = {"e0", "e1", "e2", "e3"};
const char* const kFunctions[] = {"F0", "F1", "F2"};
const char* const kClasses[] = {"C0", "C1"};
const char* const kMethods[] = {"m0", "m1"};
const char* const kBundleIds[] = {"2", "3"};
const int kBundlePages = 2;

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

class CPageWriter {
public:
    CPageWriter(fuzz::Rng& rng, const std::string& home) : m_rng(rng), m_home(home) {}

    std::string Page() {
        m_out.clear();
        m_out += "<nimblang scope=\"application\">\n";
        m_bTop = true;
        for (const char* name : kNames) {
            if (!OneIn(5)) {
                Declare(1, name);
            }
        }
        m_bTop = false;
        m_topKinds = m_kinds;
        m_topDecls = m_decls;
        for (int n = Below(3); n > 0; --n) {
            Class(1);
        }
        for (const char* name : kFunctions) {
            if (OneIn(2)) {
                Line(1, "<function name=\"" + std::string(name) + "\">");
                m_kinds = m_topKinds;
                Body(2, 2);
                Line(1, "</function>");
            }
        }
        // Handlers stand in an events element, or now and then directly
        // under the root, where they also run once when the page loads.
        const bool events = !OneIn(4);
        const int at = events ? 2 : 1;
        if (events) {
            Line(1, "<events>");
        }
        Line(at, "<onevent event=\"bundleapp.startup\">");
        HandlerBody(at + 1, 2);
        Line(at, "</onevent>");
        for (const char* event : kEvents) {
            if (!OneIn(4)) {
                Line(at, "<onevent event=\"" + std::string(event) + "\">");
                HandlerBody(at + 1, 3);
                Line(at, "</onevent>");
            }
        }
        if (OneIn(3)) {
            Line(at, "<onevent event=\"~bundleapp.shutdown\">");
            Body(at + 1, 1);
            Line(at, "</onevent>");
        }
        if (events) {
            Line(1, "</events>");
        }
        m_out += "</nimblang>\n";
        return m_out;
    }

private:
    int Below(int n) { return static_cast<int>(m_rng.Below(static_cast<uint32_t>(n))); }
    bool OneIn(int n) { return m_rng.OneIn(static_cast<uint32_t>(n)); }
    template <size_t N>
    std::string Pick(const char* const (&pool)[N]) {
        return pool[Below(static_cast<int>(N))];
    }

    void Line(int indent, const std::string& text) {
        m_out.append(static_cast<size_t>(indent) * 2, ' ');
        m_out += text;
        m_out += "\n";
    }

    // A variable name: the shared pool, now and then a member of the
    // running instance or a global.
    std::string Name() {
        if (m_bInClass && OneIn(5)) {
            return OneIn(2) ? "thisclass.x" : "thisclass.t";
        }
        if (OneIn(12)) {
            return "global.g";
        }
        return Pick(kNames);
    }

    std::string Key() {
        static const char* const kKeys[] = {"'a'", "'b'", "0", "1", "2", "a", "b"};
        return Pick(kKeys);
    }

    // An expression for a value: literals, variables and scripts over the
    // names, now and then one that fails.
    std::string Expr() {
        switch (Below(12)) {
            case 0:
                return std::to_string(Below(4));
            case 1:
                return "'k" + std::to_string(Below(2)) + "'";
            case 2:
                return Name();
            case 3:
                return Of("n");
            case 4:
                return "context." + Of("n") + ".toLong() + 1";
            case 5:
                return "context." + Pick(kNames) + ".toString()";
            case 6:
                return "event.getParam('count')";
            case 7:
                return m_bInClass ? "thisclass.x.toLong() + 1" : "2";
            case 8:
                // Now and then one that does not evaluate.
                return OneIn(4) ? (OneIn(2) ? "(" : "context.nosuch.toLong()") : "1";
            case 9:
                return "true";
            default:
                return std::to_string(Below(3) - 1);
        }
    }

    // A number, mostly one that a long takes.
    std::string Number() {
        switch (Below(5)) {
            case 0:
                return "context." + Of("n") + ".toLong() + 1";
            case 1:
                return OneIn(2) ? Expr() : "-1";
            default:
                return std::to_string(Below(4));
        }
    }

    // A value for name that mostly suits the kind it was declared as.
    std::string ValueFor(const std::string& name) {
        auto it = m_kinds.find(name);
        if (it == m_kinds.end() || OneIn(12)) {
            return Expr();
        }
        switch (it->second) {
            case 'n':
                return Number();
            case 's':
                return OneIn(2) ? "'k" + std::to_string(Below(2)) + "'"
                                : "context." + Pick(kNames) + ".toString()";
            default: {
                const char kind[] = {it->second, 0};
                return Of(kind);
            }
        }
    }

    // The key attribute of an operation on name: a text key for a map, an
    // index for an array, mostly none for a sequence.
    std::string KeyFor(const std::string& name) {
        auto it = m_kinds.find(name);
        const char kind = it != m_kinds.end() && !OneIn(6) ? it->second : '?';
        switch (kind) {
            case 'h':
                return " key=\"" +
                       std::string(OneIn(3)   ? Of("s")
                                   : OneIn(2) ? "'a'"
                                              : "'b'") +
                       "\"";
            case 'a':
                return " key=\"" + std::to_string(Below(OneIn(8) ? 4 : 3)) + "\"";
            case 'q':
                return OneIn(12) ? " key=\"0\"" : "";
            default:
                return OneIn(3) ? "" : " key=\"" + Escape(Key()) + "\"";
        }
    }

    std::string Cond() {
        switch (Below(6)) {
            case 0:
                return "more()";
            case 1:
                return "!more()";
            case 2:
                return "context." + Of("n") + ".toLong() > 1";
            case 3:
                return "true";
            case 4:
                return "false";
            default:
                return "context." + Pick(kNames) + ".toString() == 'k0'";
        }
    }

    std::string Ms() {
        static const char* const kMs[] = {"0", "1", "5", "20", "50"};
        return Pick(kMs);
    }

    // A declaration of a name as any kind of value; the writer remembers
    // the kind, so that most operations pick a name that suits them.
    void Declare(int indent, std::string name) {
        static const char* const kNumbers[] = {"long", "int32", "double", "uint8", "long"};
        std::string text;
        char kind = 'n';
        // The top level declares plain values: a failure there leaves the
        // name undeclared for every handler.
        switch (Below(m_bTop ? 18 : 19)) {
            case 0:
                text = "<hashmap name=\"" + name + "\" keytype=\"string\" valuetype=\"long\"";
                kind = 'h';
                break;
            case 1: {
                static const char* const kMaps[] = {"stringmap valuetype=\"long\"", "stringlong",
                                                    "stringstring"};
                const std::string map = Pick(kMaps);
                const size_t blank = map.find(' ');
                text = "<" + map.substr(0, blank) + " name=\"" + name + "\"" +
                       (blank == std::string::npos ? "" : map.substr(blank));
                kind = 'x';  // reached by scripts only
                break;
            }
            case 14: {
                static const char* const kMaps[] = {"longmap valuetype=\"long\"", "longlong",
                                                    "longstring"};
                const std::string map = Pick(kMaps);
                const size_t blank = map.find(' ');
                text = "<" + map.substr(0, blank) + " name=\"" + name + "\"" +
                       (blank == std::string::npos ? "" : map.substr(blank));
                kind = 'x';
                break;
            }
            case 15: {
                static const char* const kIterators[] = {
                    "hashmap-iterator keytype=\"string\" valuetype=\"long\"",
                    "vector-iterator valuetype=\"long\"", "array-iterator valuetype=\"long\"",
                    "stringmap-iterator", "longlong-iterator"};
                const std::string iterator = Pick(kIterators);
                const size_t blank = iterator.find(' ');
                text = "<" + iterator.substr(0, blank) + " name=\"" + name + "\"" +
                       (blank == std::string::npos ? "" : iterator.substr(blank));
                kind = 'i';
                break;
            }
            case 16:
                text = "<pair name=\"" + name + "\" keytype=\"string\" valuetype=\"long\"";
                kind = 's';
                break;
            case 17:
                text = OneIn(2) ? "<pointer name=\"" + name + "\""
                                : "<variable name=\"" + name + "\" type=\"long\"";
                kind = 'n';
                break;
            case 18: {
                // A declaration that names another variable of the pool.
                static const char* const kTypes[] = {"long",   "hashmap",   "list",
                                                     "object", "stringmap", "params"};
                const std::string other = Pick(kNames);
                text = "<" + Pick(kTypes) + " name=\"" + name + "\" reference=\"true\" value=\"" +
                       other + "\"";
                auto it = m_kinds.find(other);
                kind = it != m_kinds.end() ? it->second : 'n';
                break;
            }
            case 2:
                text = "<list name=\"" + name + "\" valuetype=\"long\"";
                kind = 'q';
                break;
            case 3:
                text = "<vector name=\"" + name + "\" valuetype=\"long\"";
                kind = 'q';
                break;
            case 4:
                text = "<stack name=\"" + name + "\" valuetype=\"long\"";
                kind = 'k';
                break;
            case 5:
                text = "<queue name=\"" + name + "\" valuetype=\"long\"";
                kind = 'k';
                break;
            case 6:
                text = "<array name=\"" + name + "\" size=\"3\" valuetype=\"long\"";
                kind = 'a';
                break;
            case 7:
                text = "<params name=\"" + name + "\"";
                kind = 'p';
                break;
            case 8:
                text = "<list-iterator name=\"" + name + "\" valuetype=\"long\"";
                kind = 'i';
                break;
            case 9:
            case 10:
                text = "<object name=\"" + name + "\"";
                kind = 'o';
                break;
            case 11:
                text = "<string name=\"" + name + "\"";
                if (OneIn(2)) {
                    text += " value=\"'k" + std::to_string(Below(2)) + "'\"";
                }
                kind = 's';
                break;
            case 12:
                text = "<boolean name=\"" + name + "\"";
                kind = 's';
                break;
            default:
                text = "<" + Pick(kNumbers) + " name=\"" + name + "\"";
                if (OneIn(2)) {
                    text +=
                        " value=\"" + (m_bTop ? std::to_string(Below(4)) : Escape(Expr())) + "\"";
                }
                break;
        }
        // A global declaration goes to the global context, where the plain
        // name does not reach it.
        if (!m_bTop && OneIn(10)) {
            text += " global=\"true\"";
            kind = '?';
        }
        m_kinds[name] = kind;
        m_decls[name] = std::make_pair(text, kind);
        Line(indent, text + "/>");
    }

    // A local declaration: mostly the name again as the top level declares
    // it (a fresh value of the same kind), now and then as anything.
    void Redeclare(int indent) {
        const std::string name = Pick(kNames);
        auto it = m_topDecls.find(name);
        if (it == m_topDecls.end() || OneIn(6)) {
            Declare(indent, name);
            return;
        }
        m_kinds[name] = it->second.second;
        Line(indent, it->second.first + "/>");
    }

    // Mostly a name last declared as one of the kinds, else any name.
    std::string Of(const char* kinds) {
        std::vector<std::string> fit;
        for (const auto& entry : m_kinds) {
            if (std::strchr(kinds, entry.second) != nullptr) {
                fit.push_back(entry.first);
            }
        }
        if (fit.empty() || OneIn(20)) {
            return Name();
        }
        return fit[static_cast<size_t>(Below(static_cast<int>(fit.size())))];
    }

    void Class(int indent) {
        const std::string name = Pick(kClasses);
        m_classes.push_back(name);
        std::string head = "<class name=\"" + name + "\"";
        if (OneIn(3)) {
            head += " extend=\"" + Pick(kClasses) + "\"";
        }
        Line(indent, head + ">");
        m_bInClass = true;
        Line(indent + 1, "<private>");
        Line(indent + 2, "<long name=\"x\" value=\"1\"/>");
        Line(indent + 2, "<object name=\"t\"/>");
        Line(indent + 1, "</private>");
        Line(indent + 1, "<public>");
        if (OneIn(2)) {
            Line(indent + 2, "<function name=\"" + name + "\">");
            Body(indent + 3, 1);
            Line(indent + 2, "</function>");
        }
        for (const char* method : kMethods) {
            if (!OneIn(3)) {
                Line(indent + 2, "<function name=\"" + std::string(method) + "\">");
                Body(indent + 3, 2);
                Line(indent + 2, "</function>");
            }
        }
        if (OneIn(2)) {
            Line(indent + 2, "<onevent event=\"" + Pick(kEvents) + "\">");
            Body(indent + 3, 1);
            Line(indent + 2, "</onevent>");
        }
        Line(indent + 1, "</public>");
        m_bInClass = false;
        Line(indent, "</class>");
    }

    void Body(int indent, int depth) {
        for (int n = 1 + Below(6); n > 0; --n) {
            Statement(indent, depth);
        }
    }

    // A handler's body: mostly it first fills a few containers, so that
    // the lookups, loops and removals after it find elements.
    void HandlerBody(int indent, int depth) {
        m_kinds = m_topKinds;
        std::vector<std::string> containers;
        for (const auto& entry : m_kinds) {
            if (std::strchr("hqak", entry.second) != nullptr) {
                containers.push_back(entry.first);
            }
        }
        for (int n = containers.empty() ? 0 : Below(4); n > 0; --n) {
            const std::string& name =
                containers[static_cast<size_t>(Below(static_cast<int>(containers.size())))];
            // A map takes a key again through update; a sequence grows.
            const char kind = m_kinds[name];
            const char* tag = kind == 'q' ? "<insert" : kind == 'k' ? "<push" : "<update";
            Line(indent, std::string(tag) + " name=\"" + name + "\"" +
                             (kind == 'k' ? "" : KeyFor(name)) + " value=\"" +
                             std::to_string(Below(4)) + "\"/>");
        }
        // A sequence early in the handler is reached before some other
        // step fails the run.
        if (OneIn(3)) {
            Sequence(indent, depth);
        }
        Body(indent, depth);
    }

    // A loop body starts by leaving the loop once the page's fuel is gone.
    void LoopBody(int indent, int depth) {
        Line(indent, "<if cond=\"!more()\"><then><break/></then></if>");
        Body(indent, depth);
    }

    // Small sequences of related steps on colliding names, which single
    // random statements seldom line up: a name bound by reference to an
    // element or a variable, then a step that ends what it names, then a
    // use of the name; a loop whose body ends its own container; an
    // instance used after it was deleted or replaced, or made to hold
    // itself or another.
    void Sequence(int indent, int depth) {
        switch (Below(6)) {
            case 0:
            case 1: {
                const std::string container = Of("hqa");
                const std::string key = Fill(indent, container);
                const std::string alias = Pick(kNames);
                Line(indent, "<lookup name=\"" + container + "\"" + key + " output=\"" + alias +
                                 "\" reference=\"true\"/>");
                EndWhatIsNamed(indent, container, key);
                UseName(indent, alias);
                return;
            }
            case 2: {
                const std::string source = Name();
                const std::string alias = Pick(kNames);
                const std::string key = Fill(indent, source);
                Line(indent,
                     "<set name=\"" + alias + "\" value=\"" + source + "\" reference=\"true\"/>");
                EndWhatIsNamed(indent, source, key);
                UseName(indent, alias);
                return;
            }
            case 3: {
                // Declared here, so that a rebind in the loop's body ends
                // the container the loop walks.
                const std::string container = Pick(kNames);
                if (OneIn(2)) {
                    Line(indent, "<vector name=\"" + container + "\" valuetype=\"long\"/>");
                    m_kinds[container] = 'q';
                } else {
                    Line(indent, "<hashmap name=\"" + container +
                                     "\" keytype=\"string\" valuetype=\"long\"/>");
                    m_kinds[container] = 'h';
                }
                const std::string key = Fill(indent, container);
                Line(indent, "<for var=\"" + Of("n") + "\" in=\"" + container + "\">");
                Line(indent + 1, "<if cond=\"!more()\"><then><break/></then></if>");
                if (OneIn(2)) {
                    Line(indent + 1, "<set name=\"" + container + "\" value=\"" + Pick(kNames) +
                                         "\" reference=\"true\"/>");
                } else {
                    EndWhatIsNamed(indent + 1, container, key);
                }
                if (OneIn(2)) {
                    UseName(indent + 1, container);
                }
                if (depth > 0 && OneIn(2)) {
                    Statement(indent + 1, depth - 1);
                }
                Line(indent, "</for>");
                return;
            }
            case 4: {
                // A local object variable, so that the new finds one.
                const std::string object = Pick(kNames);
                Line(indent, "<object name=\"" + object + "\"/>");
                m_kinds[object] = 'o';
                Line(indent, "<new name=\"" + object + "\" class=\"" + DeclaredClass() + "\"/>");
                switch (Below(4)) {
                    case 0:
                        Line(indent, "<raise event=\"" + Pick(kEvents) + "\" targetclass=\"" +
                                         object + "\"/>");
                        break;
                    case 1:
                        Line(indent, "<timer name=\"" + Of("o") +
                                         "\" method=\"StartTimer\" timeout=\"" + Ms() +
                                         "\" event=\"'" + Pick(kEvents) + "'\"/>");
                        break;
                    default:
                        Line(indent, "<if cond=\"more()\"><then><function name=\"" +
                                         Pick(kMethods) + "\" class=\"" + object +
                                         "\"/></then></if>");
                        break;
                }
                if (OneIn(2)) {
                    Line(indent, "<delete name=\"" + object + "\"/>");
                } else {
                    Line(indent,
                         "<new name=\"" + object + "\" class=\"" + DeclaredClass() + "\"/>");
                }
                Line(indent, "<if cond=\"more()\"><then><function name=\"" + Pick(kMethods) +
                                 "\" class=\"" + object + "\"/></then></if>");
                return;
            }
            default:
                // An instance member holding the instance itself or
                // another one, rings of instances included.
                if (m_bInClass) {
                    Line(indent, "<set name=\"thisclass.t\" value=\"" +
                                     std::string(OneIn(3) ? "global.g" : Of("o")) + "\"/>");
                } else {
                    const std::string object = Of("o");
                    Line(indent,
                         "<new name=\"" + object + "\" class=\"" + DeclaredClass() + "\"/>");
                    Line(indent, "<set name=\"global.g\" value=\"" + object + "\"/>");
                    Line(indent, "<if cond=\"more()\"><then><function name=\"" + Pick(kMethods) +
                                     "\" class=\"" + object + "\"/></then></if>");
                }
                return;
        }
    }

    // Mostly a class the page declares.
    std::string DeclaredClass() {
        if (m_classes.empty() || OneIn(8)) {
            return Pick(kClasses);
        }
        return m_classes[static_cast<size_t>(Below(static_cast<int>(m_classes.size())))];
    }

    // Puts an element into the container name names, so that a lookup or
    // a loop after it finds one; the key attribute that names the element.
    std::string Fill(int indent, const std::string& name) {
        auto it = m_kinds.find(name);
        const char kind = it != m_kinds.end() ? it->second : '?';
        switch (kind) {
            case 'h': {
                const std::string key = OneIn(2) ? "'a'" : "'b'";
                Line(indent, "<update name=\"" + name + "\" key=\"" + Escape(key) + "\" value=\"" +
                                 std::to_string(Below(4)) + "\"/>");
                return " key=\"" + Escape(key) + "\"";
            }
            case 'a': {
                const std::string key = std::to_string(Below(3));
                Line(indent, "<update name=\"" + name + "\" key=\"" + key + "\" value=\"" +
                                 std::to_string(Below(4)) + "\"/>");
                return " key=\"" + key + "\"";
            }
            case 'q':
                Line(indent,
                     "<insert name=\"" + name + "\" value=\"" + std::to_string(Below(4)) + "\"/>");
                return " key=\"0\"";
            default:
                return KeyFor(name);
        }
    }

    // A step that ends the element (key) of a container, or the variable
    // itself, that name names.
    void EndWhatIsNamed(int indent, const std::string& name, const std::string& key) {
        switch (Below(9)) {
            case 0:
            case 1:
                Line(indent, "<clear name=\"" + name + "\"/>");
                return;
            case 2:
                Line(indent, "<remove name=\"" + name + "\"" + key + "/>");
                return;
            case 3:
                Line(indent, "<update name=\"" + name + "\"" + key + " value=\"" +
                                 std::to_string(Below(4)) + "\"/>");
                return;
            case 4:
                Line(indent, "<set name=\"" + name + "\" value=\"" + Pick(kNames) +
                                 "\" reference=\"true\"/>");
                return;
            case 5:
                Redeclare(indent);
                return;
            case 6:
                // Another function, or a later run while this one waits.
                Line(indent, "<if cond=\"more()\"><then><function name=\"" + Pick(kFunctions) +
                                 "\"/></then></if>");
                return;
            case 7:
                Line(indent, "<wait event=\"" + Pick(kEvents) + "\" timeout=\"" + Ms() +
                                 "\" timeoutgoto=\"" + Pick(kLabels) + "\">");
                Line(indent + 1, "<clear name=\"" + name + "\"/>");
                Line(indent, "</wait>");
                return;
            default:
                Line(indent, "<pop name=\"" + name + "\"/>");
                return;
        }
    }

    // A step that reads or writes through name.
    void UseName(int indent, const std::string& name) {
        switch (Below(7)) {
            case 0:
                Line(indent,
                     "<log><![CDATA[" + name + " <%=context." + name + ".toString()%>]]></log>");
                return;
            case 1:
                Line(indent,
                     "<set name=\"" + name + "\" value=\"" + std::to_string(Below(4)) + "\"/>");
                return;
            case 2:
                Line(indent, "<operator name=\"" + name +
                                 "\" operator=\"+\" left=\"1\" right=\"context." + name +
                                 ".toLong()\"/>");
                return;
            case 3:
                Line(indent,
                     "<script><![CDATA[context." + name + ".setParam('k', 'v')]]></script>");
                return;
            case 4:
                Line(indent, "<insert name=\"" + name + "\"" + KeyFor(name) + " value=\"1\"/>");
                return;
            case 5:
                Line(indent, "<lookup name=\"" + name + "\"" + KeyFor(name) + " output=\"" +
                                 Of("n") + "\"/>");
                return;
            default:
                Line(indent, "<for var=\"" + Of("n") + "\" in=\"" + name + "\"><log>" + name +
                                 "</log></for>");
                return;
        }
    }

    void Statement(int indent, int depth) {
        if (OneIn(8)) {
            Sequence(indent, depth);
            return;
        }
        const int kinds = depth > 0 ? 44 : 34;
        const int kind = Below(kinds);
        switch (kind) {
            case 0:
            case 1:
            case 2:
                Redeclare(indent);
                return;
            case 3:
            case 4:
            case 5: {
                const std::string name = Name();
                std::string text =
                    "<set name=\"" + name + "\" value=\"" + Escape(ValueFor(name)) + "\"";
                if (OneIn(3)) {
                    text += " reference=\"true\"";
                }
                Line(indent, text + "/>");
                return;
            }
            case 6: {
                const std::string name = Of("hq");
                Line(indent, "<insert name=\"" + name + "\"" + KeyFor(name) + " value=\"" +
                                 Escape(Number()) + "\"/>");
                return;
            }
            case 7: {
                const std::string name = Of("ha");
                Line(indent, "<update name=\"" + name + "\"" + KeyFor(name) + " value=\"" +
                                 Escape(Number()) + "\"/>");
                return;
            }
            case 8: {
                const std::string name = Of("hq");
                Line(indent, "<remove name=\"" + name + "\"" + KeyFor(name) + "/>");
                return;
            }
            case 9: {
                const std::string name = Of("hqa");
                std::string text =
                    "<lookup name=\"" + name + "\"" + KeyFor(name) + " output=\"" + Of("n") + "\"";
                if (OneIn(2)) {
                    text += " reference=\"true\"";
                }
                Line(indent, text + "/>");
                return;
            }
            case 10:
                Line(indent, "<clear name=\"" + Of("hqkp") + "\"/>");
                return;
            case 11:
                Line(indent, "<erase name=\"" + Of("q") + "\" iterator=\"" + Of("i") + "\"/>");
                return;
            case 12: {
                static const char* const kPush[] = {"push", "pushback"};
                Line(indent, "<" + Pick(kPush) + " name=\"" + Of("qk") + "\" value=\"" +
                                 Escape(Expr()) + "\"/>");
                return;
            }
            case 13: {
                if (OneIn(2)) {
                    Line(indent, "<pop name=\"" + Of("qk") + "\"/>");
                } else {
                    static const char* const kRead[] = {"popfront", "front", "back",
                                                        "top",      "size",  "empty"};
                    Line(indent, "<" + Pick(kRead) + " name=\"" + Of("qk") + "\" output=\"" +
                                     Of("n") + "\"/>");
                }
                return;
            }
            case 14:
                Line(indent, "<label name=\"" + Pick(kLabels) + "\"/>");
                return;
            case 15:
                // Every goto may jump backwards: it is taken while fuel lasts.
                Line(indent, "<if cond=\"more()\"><then><goto label=\"" + Pick(kLabels) +
                                 "\"/></then></if>");
                return;
            case 16: {
                static const char* const kJumps[] = {"<break/>", "<continue/>", "<exit/>",
                                                     "<break/>", "<continue/>", "<end/>"};
                const std::string jump = Pick(kJumps);
                if (jump == "<end/>" && !OneIn(4)) {
                    Line(indent, "<exit/>");
                    return;
                }
                Line(indent, jump);
                return;
            }
            case 17:
                Line(indent, "<if cond=\"more()\"><then><function name=\"" + Pick(kFunctions) +
                                 "\"/></then></if>");
                return;
            case 18:
                Line(indent, "<if cond=\"more()\"><then><function name=\"" + Pick(kMethods) +
                                 "\" class=\"" + Of("o") + "\"/></then></if>");
                return;
            case 19:
                // A global instance outlives the session (and page) that made it.
                Line(indent, "<new name=\"" + std::string(OneIn(4) ? "global.g" : Of("o")) +
                                 "\" class=\"" + Pick(kClasses) + "\"/>");
                return;
            case 20:
                Line(indent, "<delete name=\"" + Of("o") + "\"/>");
                return;
            case 21:
                if (m_bInClass && OneIn(3)) {
                    // The instance's timer kept elsewhere than in the instance.
                    Line(indent, "<set name=\"global.g\" value=\"thisclass.t\"/>");
                    return;
                }
                if (OneIn(3)) {
                    Line(indent, "<timer name=\"" + Of("o") + "\" method=\"StopTimer\"/>");
                } else {
                    Line(indent, "<timer name=\"" + Of("o") +
                                     "\" method=\"StartTimer\" timeout=\"" + Ms() + "\" event=\"'" +
                                     Pick(kEvents) + "'\"/>");
                }
                return;
            case 22: {
                std::string text = "<raise event=\"" + Pick(kEvents) + "\"";
                if (OneIn(3)) {
                    text += " bundleid=\"" + Pick(kBundleIds) + "\"";
                }
                if (OneIn(3)) {
                    text += " targetclass=\"" + Of("o") + "\"";
                } else if (OneIn(3)) {
                    text += " detachclass=\"true\"";
                }
                Line(indent, text + "/>");
                return;
            }
            case 23:
                Line(indent, "<forward bundleid=\"" +
                                 std::string(OneIn(3) ? "0" : Pick(kBundleIds)) + "\"/>");
                return;
            case 24: {
                const int page = Below(kBundlePages);
                Line(indent, "<createbundle bundleid=\"" + Pick(kBundleIds) + "\" src=\"'" +
                                 Escape(m_home) + "/b" + std::to_string(page) + ".xml'\"/>");
                return;
            }
            case 25:
                Line(indent,
                     "<destroybundle bundleid=\"" +
                         std::string(OneIn(4) ? "context.getCurrentBundleId()" : Pick(kBundleIds)) +
                         "\"/>");
                return;
            case 26:
                Line(indent, "<script><![CDATA[var s = context." + Pick(kNames) +
                                 ".toString() + context." + Pick(kNames) +
                                 ".toLong();]]></script>");
                return;
            case 27:
                Line(indent, "<log><![CDATA[" + Pick(kNames) + " <%=context." + Pick(kNames) +
                                 ".toString()%>]]></log>");
                return;
            case 28:
                Line(indent, "<log><![CDATA[" + Pick(kNames) + " <%=" + Expr() + "%>]]></log>");
                return;
            case 29: {
                static const char* const kOps[] = {"+", "-", "*", "/", "%", "&", "|", "^"};
                Line(indent, "<operator name=\"" + Name() + "\" operator=\"" + Escape(Pick(kOps)) +
                                 "\" left=\"" + Escape(Expr()) + "\" right=\"" + Escape(Expr()) +
                                 "\"/>");
                return;
            }
            case 30:
                Line(indent,
                     "<script><![CDATA[context." + Of("p") + ".setParam('k', 'v')]]></script>");
                return;
            case 31:
            case 32:
            case 33:
                Line(indent, "<set name=\"" + Name() + "\" value=\"" + Escape(Expr()) + "\"/>");
                return;
            // Containers of statements, only while depth remains.
            case 34:
            case 35: {
                Line(indent, "<if cond=\"" + Escape(Cond()) + "\">");
                Line(indent + 1, "<then>");
                Body(indent + 2, depth - 1);
                Line(indent + 1, "</then>");
                if (OneIn(3)) {
                    Line(indent + 1, "<elseif cond=\"" + Escape(Cond()) + "\">");
                    Body(indent + 2, depth - 1);
                    Line(indent + 1, "</elseif>");
                }
                if (OneIn(2)) {
                    Line(indent + 1, "<else>");
                    Body(indent + 2, depth - 1);
                    Line(indent + 1, "</else>");
                }
                Line(indent, "</if>");
                return;
            }
            case 36:
                Line(indent, "<for var=\"" + Of("n") + "\" from=\"" + std::to_string(Below(3)) +
                                 "\" to=\"" + std::to_string(Below(4)) + "\">");
                LoopBody(indent + 1, depth - 1);
                Line(indent, "</for>");
                return;
            case 37:
                Line(indent, "<for var=\"" + Of("n") + "\" in=\"" + Of("hq") + "\">");
                LoopBody(indent + 1, depth - 1);
                Line(indent, "</for>");
                return;
            case 38:
                Line(indent, "<while cond=\"more() &amp;&amp; " + Escape(Cond()) + "\">");
                Body(indent + 1, depth - 1);
                Line(indent, "</while>");
                return;
            case 39: {
                Line(indent, "<switch value=\"" + Escape(Expr()) + "\">");
                for (int n = Below(3); n > 0; --n) {
                    Line(indent + 1, "<case value=\"" + std::to_string(Below(3)) + "\">");
                    Body(indent + 2, depth - 1);
                    Line(indent + 1, "</case>");
                }
                if (OneIn(2)) {
                    Line(indent + 1, "<default>");
                    Body(indent + 2, depth - 1);
                    Line(indent + 1, "</default>");
                }
                Line(indent, "</switch>");
                return;
            }
            case 40:
            case 41: {
                std::string text = "<wait event=\"" + Pick(kEvents) + "\"";
                if (!OneIn(4)) {
                    text += " timeout=\"" + Ms() + "\" timeoutgoto=\"" + Pick(kLabels) + "\"";
                }
                Line(indent, text + ">");
                Body(indent + 1, depth - 1);
                Line(indent, "</wait>");
                return;
            }
            case 42:
                Line(indent, "<function>");
                Body(indent + 1, depth - 1);
                Line(indent, "</function>");
                return;
            default:
                Line(indent, "<onevent event=\"" + Pick(kEvents) + "\">");
                Body(indent + 1, depth - 1);
                Line(indent, "</onevent>");
                return;
        }
    }

    fuzz::Rng& m_rng;
    const std::string m_home;
    bool m_bInClass = false;
    bool m_bTop = false;
    std::map<std::string, char> m_kinds;
    std::vector<std::string> m_classes;      // the classes the page declares
    std::map<std::string, char> m_topKinds;  // as the page's top level declares them
    std::map<std::string, std::pair<std::string, char>> m_decls;
    std::map<std::string, std::pair<std::string, char>> m_topDecls;
    std::string m_out;
};

// ---- the test thread as the engine's thread ----

// The fake clock: timers scheduled from the test thread (wait timeouts and
// timer objects) expire when the test moves the clock past them.
class CFakeTimerQueue : public IAWTimerQueue {
public:
    AwResult ScheduleTimer(IAWTimerHandler* handler, void* arg, const CAWTimeValue& interval,
                           unsigned long count) override {
        if (handler == nullptr) {
            return AW_ERROR_INVALID_ARG;
        }
        const bool again = m_entries.erase(handler) != 0;
        const int64_t ms = interval.GetTotalInMsec();
        m_entries[handler] = SEntry{m_nNow + ms, ms, arg, count, m_nOrder++};
        return again ? AW_ERROR_FOUND : AW_OK;
    }
    AwResult CancelTimer(IAWTimerHandler* handler) override {
        m_entries.erase(handler);
        return AW_OK;
    }

    // The timer due first at or before limit, fired once; false when none is.
    bool FireNext(int64_t limit) {
        auto due = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->second.deadline <= limit &&
                (due == m_entries.end() || it->second.deadline < due->second.deadline ||
                 (it->second.deadline == due->second.deadline &&
                  it->second.order < due->second.order))) {
                due = it;
            }
        }
        if (due == m_entries.end()) {
            return false;
        }
        IAWTimerHandler* handler = due->first;
        const SEntry entry = due->second;
        m_nNow = entry.deadline;
        if (entry.count == 1) {
            m_entries.erase(due);
        } else {
            // A repeating timer of no interval would fire for ever at one
            // instant.
            due->second.deadline += entry.interval > 0 ? entry.interval : 1;
            if (entry.count > 1) {
                --due->second.count;
            }
        }
        CAWTimeValue now;
        now.SetByTotalMsec(m_nNow);
        handler->OnTimeout(now, entry.arg);
        return true;
    }
    void SetNow(int64_t now) { m_nNow = now; }
    int64_t Now() const { return m_nNow; }
    size_t Pending() const { return m_entries.size(); }
    void Clear() { m_entries.clear(); }

private:
    struct SEntry {
        int64_t deadline;
        int64_t interval;
        void* arg;
        unsigned long count;
        uint64_t order;
    };
    std::map<IAWTimerHandler*, SEntry> m_entries;
    int64_t m_nNow = 0;
    uint64_t m_nOrder = 0;
};

// The engine's messages, run when the test drains them.
class CMessageQueue : public IAWEventQueue {
public:
    AwResult PostEvent(IAWEvent* event, EPriority) override {
        if (event == nullptr) {
            return AW_ERROR_INVALID_ARG;
        }
        m_events.push_back(event);
        return AW_OK;
    }
    AwResult SendEvent(IAWEvent* event) override {
        if (event == nullptr) {
            return AW_ERROR_INVALID_ARG;
        }
        const long result = event->OnEventFire();
        event->OnDestorySelf();
        return static_cast<AwResult>(result);
    }
    unsigned long GetPendingEventsCount() override {
        return static_cast<unsigned long>(m_events.size());
    }
    // Runs the oldest message; false when there is none.
    bool RunOne() {
        if (m_events.empty()) {
            return false;
        }
        IAWEvent* event = m_events.front();
        m_events.pop_front();
        event->OnEventFire();
        event->OnDestorySelf();
        return true;
    }
    // Disposes of every message unrun.
    void Discard() {
        while (!m_events.empty()) {
            IAWEvent* event = m_events.front();
            m_events.pop_front();
            event->OnDestorySelf();
        }
    }

private:
    std::deque<IAWEvent*> m_events;
};

// The test thread registered with the thread manager, so that timers the
// engine schedules on "the current thread" land in the fake clock.
class CTestThread : public CAWThread {
public:
    CTestThread(IAWTimerQueue* timers, IAWEventQueue* events)
        : m_pTimers(timers), m_pEvents(events) {}
    void OnThreadRun() override {}
    IAWTimerQueue* GetTimerQueue() override { return m_pTimers; }
    IAWEventQueue* GetEventQueue() override { return m_pEvents; }

private:
    IAWTimerQueue* m_pTimers;
    IAWEventQueue* m_pEvents;
};

// ---- the run of one page ----

// How much a page may do: the fuel more() hands out to loops, jumps and
// calls, the messages drained and the timer expiries delivered.
const int kFuel = 300;
const int kMaxMessages = 200;
const int kMaxExpiries = 100;

int g_nFuel = 0;
uint64_t g_nPageIndex = 0;
std::string g_strPageText;

bool More(JSContext*, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(g_nFuel > 0 && --g_nFuel > 0);
    return true;
}

#if defined(PAGE_FUZZ_DEATH_CALLBACK)
void OnSanitizerDeath() {
    fprintf(stderr,
            "page fuzz: sanitizer report on page %llu (replay: VORN_FUZZ_SEED=%llu "
            "VORN_FUZZ_PAGE=%llu)\n%s\n",
            static_cast<unsigned long long>(g_nPageIndex),
            static_cast<unsigned long long>(fuzz::Seed()),
            static_cast<unsigned long long>(g_nPageIndex), g_strPageText.c_str());
}
#endif

class PageFuzzTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CJSEngineMgr* manager = CJSTestEnvironment::Manager();
        ASSERT_NE(nullptr, manager);
        JSContext* cx = manager->GetJSContext();
        JS::RootedObject global(cx, manager->GetGlobal());
        ASSERT_NE(nullptr, JS_DefineFunction(cx, global, "more", &More, 0, 0));
    }

    void SetUp() override {
        char pattern[] = "/tmp/vorn-page-fuzz-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_home = pattern;
        m_pThread = new CTestThread(&m_clock, &m_messages);
        ASSERT_EQ(AW_OK,
                  m_pThread->CreateNotRun(CAWThreadManager::Instance()->GetAndIncreamUserType()));
        SetMarkupvmTraceObserver(&PageFuzzTest::OnTrace, this);
#if defined(PAGE_FUZZ_DEATH_CALLBACK)
        __sanitizer_set_death_callback(&OnSanitizerDeath);
#endif
        printf("page fuzz: pages are written to %s before they run\n", m_home.c_str());
        fflush(stdout);
    }

    void TearDown() override {
#if defined(PAGE_FUZZ_DEATH_CALLBACK)
        __sanitizer_set_death_callback(nullptr);
#endif
        SetMarkupvmTraceObserver(nullptr, nullptr);
        m_pThread->Destory();
        m_pThread = nullptr;
        if (!HasFailure()) {
            std::error_code error;
            fs::remove_all(m_home, error);
        }
    }

    static void OnTrace(const char* text, void* user) {
        PageFuzzTest* self = static_cast<PageFuzzTest*>(user);
        std::deque<std::string>& traces = self->m_traces;
        traces.emplace_back(text);
        if (traces.size() > 20) {
            traces.pop_front();
        }
        for (size_t n = 0; n < std::size(kReached); ++n) {
            if (std::strstr(text, kReached[n].trace) != nullptr) {
                self->m_reached[n] = true;
            }
        }
    }

    // How many pages took each of the engine's paths for a name, loop or
    // target whose value went while it was still named (the reach of the
    // generator), printed at the end.
    struct SReach {
        const char* name;
        const char* trace;
    };
    static constexpr SReach kReached[] = {
        {"use of a reference whose value went", "reference to a value that is gone"},
        {"set by reference refused", "set reference refused"},
        {"loop over a value that went", "for loop ended, a value it walks is gone"},
        {"event at a deleted instance", "aimed at a deleted class object"},
    };
    bool m_reached[std::size(kReached)] = {};
    int m_reachedPages[std::size(kReached)] = {};

    void CountReach() {
        for (size_t n = 0; n < std::size(kReached); ++n) {
            m_reachedPages[n] += m_reached[n] ? 1 : 0;
            m_reached[n] = false;
        }
    }
    void PrintReach(int pages) const {
        printf("page fuzz: pages (of %d) that reached:\n", pages);
        for (size_t n = 0; n < std::size(kReached); ++n) {
            printf("  %-40s %d\n", kReached[n].name, m_reachedPages[n]);
        }
        fflush(stdout);
    }

    // Runs up to limit messages; true when the queue ran dry.
    bool Drain(int& budget) {
        while (budget > 0 && m_messages.RunOne()) {
            --budget;
        }
        return m_messages.GetPendingEventsCount() == 0;
    }

    void Advance(int64_t ms, int& messages, int& expiries) {
        const int64_t target = m_clock.Now() + ms;
        while (expiries > 0 && m_clock.FireNext(target)) {
            --expiries;
            Drain(messages);
        }
        m_clock.SetNow(target);
    }

    void Post(CMarkupvm* engine, const std::string& name, int session, int count) {
        CXmlEvent* event = static_cast<CXmlEvent*>(engine->CreateDataType(VALUE_TYPE_EVENT));
        ASSERT_NE(nullptr, event);
        event->SetName(name);
        event->SetSessionId(session);
        event->AddParam("count", std::to_string(count).c_str());
        engine->GetSessionContainer().DispatchEvent(event);
    }

    // Writes the pages of index, runs them and checks what they left.
    void RunPage(uint64_t index) {
        fuzz::Rng rng(index + 1);
        std::vector<std::string> pages(kBundlePages + 1);
        for (int n = 1; n <= kBundlePages; ++n) {
            pages[n] = CPageWriter(rng, m_home).Page();
        }
        pages[0] = CPageWriter(rng, m_home).Page();
        // Hand-made pages in place of the written ones, to cut a failing
        // page down.
        const char* load = std::getenv("VORN_PAGE_FUZZ_LOAD");
        if (load != nullptr && *load != 0) {
            for (int n = 0; n <= kBundlePages; ++n) {
                std::ifstream in(std::string(load) + "/" + PageFile(n));
                pages[n].assign(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
            }
        }
        g_nPageIndex = index;
        SCOPED_TRACE("page " + std::to_string(index) +
                     " (replay: VORN_FUZZ_SEED=" + std::to_string(fuzz::Seed()) +
                     " VORN_FUZZ_PAGE=" + std::to_string(index) + ")");
        Run(pages, [&](int n) { return rng.Below(static_cast<uint32_t>(n)); });
    }

    static std::string PageFile(int n) {
        return n == 0 ? "main.xml" : "b" + std::to_string(n - 1) + ".xml";
    }

    // Runs the main page (pages[0]; the others are the bundle pages b0.xml,
    // b1.xml, HOME in them standing for the folder they run from): the main
    // session starts, then events and clock moves chosen by pick(n) (a
    // number below n), then every session is ended; the registry must be
    // back where it was.
    template <class Pick>
    void Run(std::vector<std::string> pages, Pick pick, int turns = -1) {
        std::string text;
        for (size_t n = 0; n < pages.size(); ++n) {
            for (size_t at; (at = pages[n].find("HOME")) != std::string::npos;) {
                pages[n].replace(at, 4, m_home);
            }
            std::ofstream(m_home + "/" + PageFile(static_cast<int>(n))) << pages[n];
            text += "<!-- " + PageFile(static_cast<int>(n)) + " -->\n" + pages[n];
        }
        g_strPageText = text;
        SCOPED_TRACE(text);

        CJSEngineMgr* manager = CJSTestEnvironment::Manager();
        CMarkupvm* engine = new CMarkupvm();
        engine->SetJSEngineMgr(manager);
        engine->SetHome(m_home);
        engine->SetMessageQueue(&m_messages);
        engine->GetLogger().SetLogTurnOff(pick(4) != 0);
        manager->SetEngine(engine);
        const size_t baseline = engine->GetObjectCount();
        m_clock.Clear();
        m_clock.SetNow(0);
        m_traces.clear();
        g_nFuel = kFuel;
        int messages = kMaxMessages;
        int expiries = kMaxExpiries;

        CXmlSessionContainer& container = engine->GetSessionContainer();
        const int started = container.Init(m_home + "/main.xml", 0);
        if (started == AW_OK) {
            Drain(messages);
            if (turns < 0) {
                turns = 3 + pick(6);
            }
            for (int turn = 0; turn < turns; ++turn) {
                // A failed run ends its session: the main page starts
                // again, so that the later events still find handlers.
                if (container.FindSession(0) == nullptr) {
                    container.CreateSession(0, m_home + "/main.xml");
                    Drain(messages);
                }
                if (pick(3) == 0) {
                    static const int64_t kSteps[] = {1, 5, 20, 60};
                    Advance(kSteps[pick(4)], messages, expiries);
                } else {
                    static const int kSessions[] = {0, 0, 0, 2, 3};
                    const char* event = kEvents[pick(4)];
                    const int session = kSessions[pick(5)];
                    Post(engine, event, session, pick(3));
                    Drain(messages);
                }
            }
            // Every session is ended as the host ends one: its shutdown
            // handler first, which may queue more.
            for (int round = 0; round < 3; ++round) {
                for (int id : {0, 2, 3}) {
                    if (container.FindSession(id) != nullptr) {
                        engine->DestroyBundleAPP(id);
                    }
                }
                Drain(messages);
            }
        }
        container.StopAll();
        while (m_messages.RunOne()) {
        }
        m_clock.Clear();
        manager->CollectGarbage();
        EXPECT_EQ(baseline, engine->GetObjectCount())
            << "values left in the engine:" << Left(engine) << Traces();
        manager->SetCurrentContext(nullptr);
        manager->SetEngine(nullptr);
        delete engine;
    }

    // The kinds of the values still registered, with their counts.
    static std::string Left(CMarkupvm* engine) {
        std::map<std::string, int> kinds;
        size_t found = 0;
        for (uint64_t id = 1; id < 10000000 && found < engine->GetObjectCount(); ++id) {
            CValueObject* value = engine->FindObject(id);
            if (value != nullptr) {
                ++found;
                const char* name = CValueObjectManager::GetTypeName(value->GetTypeId());
                ++kinds[name != nullptr ? name : "?"];
            }
        }
        std::string out;
        for (const auto& kind : kinds) {
            out += " " + kind.first + "=" + std::to_string(kind.second);
        }
        return out;
    }

    std::string Traces() const {
        std::string out = "\nlast trace lines:";
        for (const std::string& line : m_traces) {
            out += "\n  " + line;
        }
        return out;
    }

    std::string m_home;
    CFakeTimerQueue m_clock;
    CMessageQueue m_messages;
    CTestThread* m_pThread = nullptr;
    std::deque<std::string> m_traces;
};

// Pages the fuzzer found faults with, cut down; each runs with every event
// posted to every session and the clock moved on between them.
struct SFoundPage {
    const char* name;
    std::vector<std::string> pages;  // main.xml, b0.xml, b1.xml
};

const SFoundPage kFoundPages[] = {
    // A page whose top level makes a session of its own id (an onevent
    // directly under the root runs once when the page loads): the nested
    // sessions of that id used to replace one another in the session table,
    // and every replaced one was lost with its root context.
    {"TopLevelCreatesItsOwnBundleId",
     {R"(<nimblang scope="application">
  <onevent event="e1"><createbundle bundleid="3" src="'HOME/b0.xml'"/></onevent>
</nimblang>)",
      R"(<nimblang scope="application">
  <onevent event="bundleapp.startup"><createbundle bundleid="2" src="'HOME/b1.xml'"/></onevent>
</nimblang>)",
      R"(<nimblang scope="application">
  <onevent event="e1"><createbundle bundleid="2" src="'HOME/b1.xml'"/></onevent>
</nimblang>)"}},
};

TEST_F(PageFuzzTest, FoundPagesEndCleanly) {
    for (const SFoundPage& found : kFoundPages) {
        SCOPED_TRACE(found.name);
        // Every event to every session in turn, the clock moved on after
        // each: the picks below spell that order out (the script log on).
        std::vector<int> picks = {0};
        for (int event = 0; event < 4; ++event) {
            for (int session : {0, 3, 4}) {
                picks.insert(picks.end(), {1, event, session, 0, 0, 3});
            }
        }
        size_t at = 0;
        Run(
            found.pages, [&](int n) { return at < picks.size() ? picks[at++] % n : 0; }, 24);
    }
}

TEST_F(PageFuzzTest, RandomPagesEndCleanly) {
    const char* one = std::getenv("VORN_FUZZ_PAGE");
    if (one != nullptr && *one != 0) {
        RunPage(std::strtoull(one, nullptr, 10));
        return;
    }
    // CI runs this program twice, each with its own seed and half the pages
    // (VORN_PAGE_FUZZ_PAGES), so that neither run holds a ctest slot for long.
    const char* count = std::getenv("VORN_PAGE_FUZZ_PAGES");
    const long base = count != nullptr && *count != 0 ? std::strtol(count, nullptr, 10) : 2000;
    const int pages = fuzz::Iterations(static_cast<int>(base > 0 ? base : 2000));
    for (int index = 0; index < pages && !HasFailure(); ++index) {
        RunPage(static_cast<uint64_t>(index));
        CountReach();
    }
    PrintReach(pages);
}

}  // namespace
