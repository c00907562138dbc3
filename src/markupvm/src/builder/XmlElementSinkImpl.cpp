/*
 * Turns the start, end and character events of one parse into an element tree. Each start tag is
 * looked up in a shared table built once from the tag and attribute-rule tables. A known tag's row
 * creates the element and decides which attributes it reads and what its text does; an unknown tag
 * gets a plain element that keeps every attribute and all of its text. Any refusal goes through
 * Abandon, which frees the whole tree and makes every later event a no-op until Reset.
 */
#include "builder/XmlElementSinkImpl.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "element/XmlElement.h"
#include "element/XmlRoot.h"
#include "engine/MarkupvmTrace.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWTextFormator.h"

// m_handlers binds to the static table, so every sink shares one read-only copy.
CXmlElementSinkImpl::CXmlElementSinkImpl()
    : m_bStop(false),
      m_handlers(Handlers()),
      m_pRoot(nullptr),
      m_pCurrent(nullptr),
      m_pParser(nullptr),
      m_pPendingEntry(nullptr) {}

CXmlElementSinkImpl::~CXmlElementSinkImpl() {
    ClearTree();
}

const CXmlElementSinkImpl::HandlerTable& CXmlElementSinkImpl::Handlers() {
    // The map is built on the first call only, and later calls return the same map. Each row is
    // keyed by its tag string and gets, in rule-table order, every rule whose set name strcmp
    // finds equal to the row's set. A row without a set gets no rules.
    static const HandlerTable table = [] {
        HandlerTable handlers;
        size_t rowCount = 0;
        const SXmlTagRow* rows = GetXmlTagRows(rowCount);
        size_t ruleCount = 0;
        const SXmlAttrRule* rules = GetXmlAttrRules(ruleCount);
        for (size_t i = 0; i < rowCount; ++i) {
            STagEntry& entry = handlers[rows[i].pszTag];
            entry.row = &rows[i];
            if (rows[i].pszAttrSet == nullptr) {
                continue;
            }
            for (size_t r = 0; r < ruleCount; ++r) {
                if (strcmp(rules[r].pszSet, rows[i].pszAttrSet) == 0) {
                    entry.rules.push_back(&rules[r]);
                }
            }
        }
        return handlers;
    }();
    return table;
}

void CXmlElementSinkImpl::OnStartElement(const char* tag, const char** attributes) {
    if (m_bStop || tag == nullptr) {
        return;
    }
    // This stands in for a missing list, so the pair loops below, which stop at the first null
    // name, always have a terminator.
    static const char* kNoAttributes[] = {nullptr};
    if (attributes == nullptr) {
        attributes = kNoAttributes;
    }
    // The page root is the document element and stands nowhere else: a page
    // that starts with another tag has no root to run, and a second root
    // inside the first would take over the page while the first is open.
    bool isRootTag = strcmp(tag, kXmlRootTag) == 0;
    if (m_stack.empty() && !isRootTag) {
        Refuse(std::string("the document element must be the root tag ") + kXmlRootTag + ", not " +
               tag);
        return;
    }
    if (!m_stack.empty() && isRootTag) {
        Refuse(std::string("the root tag ") + kXmlRootTag + " stands inside the page root");
        return;
    }
    auto it = m_handlers.find(tag);
    if (it == m_handlers.end() || it->second.row->pfnCreate == nullptr) {
        m_pPendingEntry = nullptr;
        BuildUnknownElement(tag, attributes);
        return;
    }
    // This is set before the push because PushElement copies m_pPendingEntry into the new frame,
    // and the end and text events use the frame's entry to tell table tags from unknown ones.
    m_pPendingEntry = &it->second;
    StartFromTable(it->second, tag, attributes);
}

void CXmlElementSinkImpl::StartFromTable(const STagEntry& entry, const char* tag,
                                         const char** attributes) {
    CXmlElement* element = entry.row->pfnCreate();
    if (element == nullptr) {
        Abandon("out of memory while building the page");
        return;
    }
    // The first element becomes the root before the push. A failed push then leaves it owned by
    // m_pRoot for Abandon to free; only a non-root element, never linked under a parent, is
    // deleted here.
    if (m_stack.empty()) {
        m_pRoot = element;
    }
    int rv = PushElement(element);
    if (rv != AW_OK) {
        if (element != m_pRoot) {
            delete element;
        }
        RefusePush(rv);
        return;
    }
    ReadAttributes(entry, element, tag, attributes);
    // The step check runs after the attributes are read. When the step itself stopped the sink,
    // its own reason is kept rather than being overwritten by the generic one.
    if (entry.row->pfnStep != nullptr && !entry.row->pfnStep(*this, element) && !m_bStop) {
        Refuse(std::string("the element ") + tag + " cannot stand here");
    }
}

void CXmlElementSinkImpl::ReadAttributes(const STagEntry& entry, CXmlElement* element,
                                         const char* tag, const char** attributes) {
    EXmlAttrWalk walk = entry.row->eWalk;
    if (walk == XML_WALK_NONE) {
        return;
    }
    // attributes holds name, value pairs ended by a null name; a null value reads as empty.
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        const char* name = attributes[i];
        const char* value = attributes[i + 1] != nullptr ? attributes[i + 1] : "";
        const SXmlAttrRule* match = MatchXmlAttribute(entry.rules.data(), entry.rules.size(), name);
        if (match != nullptr) {
            if (match->pfnSetter != nullptr) {
                match->pfnSetter(*this, element, value);
            }
        } else if (walk != XML_WALK_ALL_QUIET) {
            TraceUnknownAttribute(tag, name, value);
        }
        // XML_WALK_FIRST reads only the first pair. A setter that abandons the page frees this
        // element along with the tree, so the loop must end at once.
        if (walk == XML_WALK_FIRST || m_bStop) {
            break;
        }
    }
}

void CXmlElementSinkImpl::BuildUnknownElement(const char* tag, const char** attributes) {
    CXmlElement* element = new (std::nothrow) CXmlElement();
    if (element == nullptr) {
        Abandon("out of memory while building the page");
    } else {
        element->SetTag(tag);
        if (m_stack.empty()) {
            m_pRoot = element;
        }
        int rv = PushElement(element);
        if (rv != AW_OK) {
            if (element != m_pRoot) {
                delete element;
            }
            RefusePush(rv);
        } else {
            for (size_t i = 0; attributes[i] != nullptr; i += 2) {
                element->SetAttribute(attributes[i],
                                      attributes[i + 1] != nullptr ? attributes[i + 1] : "");
            }
        }
    }
    // The unsupported-element trace is written whether or not the element could be built.
    char buffer[2048];
    Text_Formator text(buffer, sizeof(buffer));
    text << "!!!!!!!!!!!!!, Unsupport Element for line:" << GetCurrentLine()
         << " of file:" << GetFileName().c_str();
    MarkupvmTrace(text);
}

int CXmlElementSinkImpl::PushElement(CXmlElement* element) {
    if (element == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // At most kMaxDepth frames may be open: with 999 open the push succeeds and makes 1000, and
    // the next push is refused.
    if (m_stack.size() >= static_cast<size_t>(kMaxDepth)) {
        return AW_ERROR_FAILURE;
    }
    try {
        m_stack.push_back(SFrame{element, m_pPendingEntry, std::string()});
    } catch (...) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    if (m_stack.size() > 1) {
        element->SetParent(m_stack[m_stack.size() - 2].element);
    }
    m_pCurrent = element;
    element->SetStartLine(static_cast<unsigned>(GetCurrentLine()));
    element->SetFileName(GetFileName());
    return AW_OK;
}

void CXmlElementSinkImpl::RefusePush(int result) {
    // Out of memory is abandoned with a fixed text and no position. Any other result is reported
    // as the depth limit, with line and column.
    if (result == AW_ERROR_OUT_OF_MEMORY) {
        Abandon("out of memory while building the page");
    } else {
        Refuse("the page nests deeper than " + std::to_string(kMaxDepth) + " elements");
    }
}

void CXmlElementSinkImpl::PopElement() {
    if (m_stack.empty()) {
        return;
    }
    m_stack.pop_back();
    m_pCurrent = m_stack.empty() ? nullptr : m_stack.back().element;
}

void CXmlElementSinkImpl::OnEndElement(const char* /*tag*/) {
    // The end tag's name is not checked; the top frame is the one that closes. After a stop the
    // tree is gone, so nothing is left to close.
    if (m_bStop || m_stack.empty()) {
        return;
    }
    SFrame& frame = m_stack.back();
    if (frame.entry != nullptr) {
        // Every tag of the table records the line of its end tag; an
        // element of an unknown tag records none.
        frame.element->SetEndLine(static_cast<unsigned>(GetCurrentLine()));
        // Script gathered over several text events is appended to the element's first string
        // attribute once, when the element ends.
        if (!frame.script.empty()) {
            frame.element->SetStringAttr1(frame.element->GetStringAttr1() + frame.script);
        }
    }
    PopElement();
}

void CXmlElementSinkImpl::OnCharacterData(const char* text, int length) {
    if (m_bStop || m_stack.empty() || text == nullptr || length <= 0) {
        return;
    }
    SFrame& frame = m_stack.back();
    CXmlElement* element = frame.element;
    // An unknown tag keeps every piece of text as content. Text can arrive in several calls, so
    // each call appends.
    if (frame.entry == nullptr) {
        element->AppendContent(std::string(text, static_cast<size_t>(length)));
        return;
    }
    // For a table tag, the line of the latest text piece is recorded whatever the row's text mode;
    // XML_TEXT_LINE does nothing more.
    element->SetTextLine(static_cast<unsigned>(GetCurrentLine()));
    switch (frame.entry->row->eText) {
        case XML_TEXT_LINE:
            break;
        case XML_TEXT_CONTENT:
            element->AppendContent(std::string(text, static_cast<size_t>(length)));
            break;
        case XML_TEXT_BODY:
            if (frame.entry->row->pfnAppendBody != nullptr) {
                frame.entry->row->pfnAppendBody(element,
                                                std::string(text, static_cast<size_t>(length)));
            }
            break;
        case XML_TEXT_SCRIPT:
            frame.script.append(text, static_cast<size_t>(length));
            break;
    }
}

void CXmlElementSinkImpl::ClearTree() noexcept {
    // The frames only point into the tree, so they are dropped first and the delete of the root
    // frees everything. A root already handed over by TakeRoot is no longer m_pRoot and survives.
    m_stack.clear();
    m_pCurrent = nullptr;
    m_pPendingEntry = nullptr;
    // The root owns every element below it.
    delete m_pRoot;
    m_pRoot = nullptr;
}

void CXmlElementSinkImpl::Reset() {
    ClearTree();
    m_bStop = false;
    m_strFailure.clear();
}

void CXmlElementSinkImpl::Abandon(const char* reason) noexcept {
    ClearTree();
    m_bStop = true;
    // Assigning the reason may throw. The failure is then left empty, and the tree builder reports
    // no reason for an empty failure.
    try {
        m_strFailure = reason != nullptr ? reason : "";
    } catch (...) {
        m_strFailure.clear();
    }
}

void CXmlElementSinkImpl::Refuse(const std::string& reason) {
    std::string text = reason + " at line " + std::to_string(GetCurrentLine()) + " column " +
                       std::to_string(m_pParser != nullptr ? m_pParser->GetCurrentColumn() : 0);
    Abandon(text.c_str());
}

int CXmlElementSinkImpl::TakeRoot(CXmlElement** root) {
    // The root is handed over only for a finished page: a root exists, nothing refused the page
    // and every element has closed.
    if (root == nullptr || m_pRoot == nullptr || m_bStop || !m_stack.empty()) {
        return AW_ERROR_FAILURE;
    }
    *root = m_pRoot;
    // The sink forgets the root, so ClearTree and the destructor no longer free it; the caller now
    // owns it.
    m_pRoot = nullptr;
    return AW_OK;
}

CXmlRoot* CXmlElementSinkImpl::GetPageRoot() const {
    return m_pRoot != nullptr && m_pRoot->GetElementType() == XML_ELEMENT_ROOT
               ? static_cast<CXmlRoot*>(m_pRoot)
               : nullptr;
}

unsigned long CXmlElementSinkImpl::GetCurrentLine() const {
    return m_pParser != nullptr ? m_pParser->GetCurrentLine() : 0;
}

const std::string& CXmlElementSinkImpl::GetFileName() const {
    // The static empty name gives the returned reference something to refer to when there is no
    // parser.
    static const std::string kNone;
    return m_pParser != nullptr ? m_pParser->GetFileName() : kNone;
}

void CXmlElementSinkImpl::TraceUnknownAttribute(const char* tag, const char* name,
                                                const char* value) {
    char buffer[2048];
    Text_Formator text(buffer, sizeof(buffer));
    text << "unknown attribute for " << tag << ", name:" << name << "  value:" << value
         << ",line=" << GetCurrentLine() << ",file=" << GetFileName().c_str();
    MarkupvmTrace(text);
}
