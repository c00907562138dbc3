// CXmlElementSinkImpl: turns the parser events of one page into an element
// tree.  Each start tag is looked up in the tag table; the row says how the
// element is made, which attributes it reads and what its character data
// does.  The sink keeps the stack of open elements, links each element under
// its parent in document order, records lines and the file name, and holds
// the page's root until the tree builder takes it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "builder/XmlParser.h"
#include "builder/XmlTagTable.h"

class CXmlRoot;

class CXmlElementSinkImpl : public IXmlParserSink {
public:
    // Pages nest at most this deep, so that recursive walks over a tree
    // (destruction, label registration, cloning) stay within the stack.
    static constexpr int kMaxDepth = 1000;

    CXmlElementSinkImpl();
    ~CXmlElementSinkImpl() override;
    CXmlElementSinkImpl(const CXmlElementSinkImpl&) = delete;
    CXmlElementSinkImpl& operator=(const CXmlElementSinkImpl&) = delete;

    void OnStartElement(const char* tag, const char** attributes) override;
    void OnEndElement(const char* tag) override;
    void OnCharacterData(const char* text, int length) override;
    void Reset() override;
    void OnStartCdataSection() override {}
    void OnEndCdataSection() override {}
    int TakeRoot(CXmlElement** root) override;

    // Links the element on top of the stack and the new element; records its
    // start line and file name.  0, 10007 when no frame can be made, 10008
    // for a null element, 10001 beyond the nesting limit.
    int PushElement(CXmlElement* element);

    // Drops what was built and ignores the rest of the page; the reason is
    // what the tree builder reports.
    void Abandon(const char* reason) noexcept;
    bool IsStopped() const { return m_bStop; }
    // Why the page was abandoned; empty when it was not.
    const std::string& GetFailure() const { return m_strFailure; }

    // The page root made by the root tag (null when there is none yet).
    CXmlElement* GetRoot() const { return m_pRoot; }
    // The same as the page root class; null unless it is one.
    CXmlRoot* GetPageRoot() const;
    CXmlElement* GetCurrentElement() const { return m_pCurrent; }

    void SetParser(CXmlParser* parser) { m_pParser = parser; }
    unsigned long GetCurrentLine() const;
    const std::string& GetFileName() const;

    // Refuses the page with "<reason> at line L column C".
    void Refuse(const std::string& reason);

    // The unknown-attribute trace.
    void TraceUnknownAttribute(const char* tag, const char* name, const char* value);

private:
    struct STagEntry {
        const SXmlTagRow* row;
        std::vector<const SXmlAttrRule*> rules;  // in test order
    };
    // One open element.  Script text is gathered here and handed to the
    // element when it ends, so that a long script costs one copy.
    struct SFrame {
        CXmlElement* element;
        const STagEntry* entry;  // null for an unknown tag
        std::string script;
    };

    typedef std::map<std::string, STagEntry> HandlerTable;
    // The entries of the tag table by tag, each with the attribute rules of
    // its set: built once, on first use, from the constant tables, and then
    // only read (every parse used to build its own).
    static const HandlerTable& Handlers();
    void StartFromTable(const STagEntry& entry, const char* tag, const char** attributes);
    void BuildUnknownElement(const char* tag, const char** attributes);
    void ReadAttributes(const STagEntry& entry, CXmlElement* element, const char* tag,
                        const char** attributes);
    void PopElement();
    void RefusePush(int result);
    void ClearTree() noexcept;

    bool m_bStop;
    const HandlerTable& m_handlers;
    CXmlElement* m_pRoot;
    std::vector<SFrame> m_stack;  // index 0 is depth 1
    CXmlElement* m_pCurrent;
    CXmlParser* m_pParser;
    std::string m_strFailure;
    // The table entry of the start tag being built (null for an unknown tag).
    const STagEntry* m_pPendingEntry;
};
