/*
 * Implements the page root's name tables, its event handler lookup, its include queue and its
 * merge, along with the run-time behaviour of the include and define elements. Functions, classes
 * and defines share AddName, which keeps the first element stored under a name. Handlers are kept
 * twice: in a map for exact lookup and in a list for ordered wildcard lookup. Merge hands each
 * child of another element to that child's MergeInto, so a define from an included page is cloned
 * into this root only while its name is still free. Pending includes wait in a sorted set until
 * PopInclude takes the smallest.
 */
#include "element/XmlRoot.h"

#include "element/XmlEventElements.h"
#include "engine/StringUtils.h"
#include "engine/XmlContext.h"

namespace {

// emplace never overwrites, so a second element under the same name is rejected with
// AW_ERROR_FOUND and the first stays registered.
int AddName(std::unordered_map<std::string, CXmlElement*>& table, const std::string& name,
            CXmlElement* element) {
    return table.emplace(name, element).second ? AW_OK : AW_ERROR_FOUND;
}

// Unlike FindDefine, a miss writes null into out before returning AW_ERROR_NOT_FOUND, so a caller
// can test out alone.
int FindName(const std::unordered_map<std::string, CXmlElement*>& table, const std::string& name,
             CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    auto it = table.find(name);
    if (it == table.end()) {
        *out = nullptr;
        return AW_ERROR_NOT_FOUND;
    }
    *out = it->second;
    return AW_OK;
}

}  // namespace

// Only the two texts are copied, so the name tables, handlers, includes, events and page pointers
// start empty or null in the copy.
CXmlRoot::CXmlRoot(const CXmlRoot& other)
    : CXmlElementT<CXmlRoot, XML_ELEMENT_ROOT>(other),
      m_strXmlns(other.m_strXmlns),
      m_strScope(other.m_strScope) {}

std::string* CXmlRoot::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strXmlns;
        case 2:
            return &m_strScope;
        default:
            return nullptr;
    }
}

int CXmlRoot::Run(CXmlContext* context) {
    // Children run in document order; a failing child does not stop the loop, and the root always
    // reports AW_OK.
    for (size_t i = 0; i < m_children.size(); ++i) {
        m_children[i]->Run(context);
    }
    return AW_OK;
}

int CXmlRoot::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    // The xmlns text is printed under the label id.
    out << "Begin Dump CXmlRoot:  "
        << "(id = " << m_strXmlns << "  scope = " << m_strScope << ")\n";
    return AW_OK;
}

int CXmlRoot::AddFunction(const std::string& name, CXmlElement* function) {
    return AddName(m_functions, name, function);
}

int CXmlRoot::FindFunction(const std::string& name, CXmlElement** out) {
    return FindName(m_functions, name, out);
}

int CXmlRoot::AddClass(const std::string& name, CXmlElement* element) {
    return AddName(m_classes, name, element);
}

int CXmlRoot::FindClass(const std::string& name, CXmlElement** out) {
    return FindName(m_classes, name, out);
}

int CXmlRoot::AddDefine(const std::string& name, CXmlElement* define) {
    return AddName(m_defines, name, define);
}

int CXmlRoot::FindDefine(const std::string& name, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    auto it = m_defines.find(name);
    if (it == m_defines.end()) {
        return AW_ERROR_NOT_FOUND;
    }
    *out = it->second;
    return AW_OK;
}

int CXmlRoot::AddEventHandler(const std::string& eventText, CXmlElement* handler) {
    // The map check comes first, so a duplicate event text is rejected before it reaches the list,
    // and the list and map hold one entry per text.
    if (!m_handlers.emplace(eventText, handler).second) {
        return AW_ERROR_FOUND;
    }
    m_handlerList.emplace_back(eventText, handler);
    return AW_OK;
}

int CXmlRoot::FindEventHandler(const std::string& eventName, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // An exact name wins over any pattern, even one registered earlier; the list is scanned only
    // on a miss, and the first registered text that matches is taken.
    auto it = m_handlers.find(eventName);
    if (it != m_handlers.end()) {
        *out = it->second;
        return AW_OK;
    }
    for (const auto& entry : m_handlerList) {
        if (WildcardMatch(eventName, entry.first.c_str())) {
            *out = entry.second;
            return AW_OK;
        }
    }
    return AW_ERROR_NOT_FOUND;
}

int CXmlRoot::SetEvents(CXmlEvents* events) {
    // Replaces the pointer without touching any events element already held; null is accepted.
    m_pEvents = events;
    return AW_OK;
}

int CXmlRoot::AddEvents(CXmlEvents* other) {
    if (other == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // The first merge creates this root's own events element, parented to the root, so later
    // merges accumulate into that one element.
    if (m_pEvents == nullptr) {
        CXmlEvents* events = new CXmlEvents();
        m_pEvents = events;
        events->SetParent(this);
    }
    m_pEvents->Merge(other);
    return AW_OK;
}

int CXmlRoot::AddInclude(const std::string& src) {
    // A src that is already pending is refused with AW_ERROR_FOUND; once popped, it can be added
    // again.
    return m_includes.insert(src).second ? AW_OK : AW_ERROR_FOUND;
}

int CXmlRoot::PopInclude(std::string* src) {
    // An empty queue is reported as AW_ERROR_NULL_POINTER; src may be null, which just drops the
    // smallest entry.
    if (m_includes.empty()) {
        return AW_ERROR_NULL_POINTER;
    }
    if (src != nullptr) {
        *src = *m_includes.begin();
    }
    m_includes.erase(m_includes.begin());
    return AW_OK;
}

int CXmlRoot::Merge(CXmlElement* other) {
    if (other == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    // The children are gathered into a list first, then each one decides through its own MergeInto
    // how it joins this root.
    ElementList children;
    other->GetChildren(children);
    for (CXmlElement* child : children) {
        child->MergeInto(this);
    }
    return AW_OK;
}

int CXmlLoad::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlLoad::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlLoad:  "
        << "(src = " << m_strSrc << "  insert = " << m_strInsert << "  refresh = " << m_strRefresh
        << ")\n";
    return AW_OK;
}

std::string* CXmlLoad::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strSrc;
        case 2:
            return &m_strInsert;
        case 3:
            return &m_strRefresh;
        default:
            return nullptr;
    }
}

int CXmlDefine::ExecBegin(CXmlContext* context) {
    return SetXIatEnd(context);
}

int CXmlDefine::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlDefine::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlDefine\n";
    return AW_OK;
}

int CXmlDefine::MergeInto(CXmlRoot* root) {
    if (root == nullptr) {
        return AW_OK;
    }
    CXmlElement* existing = nullptr;
    // A name already defined keeps the define registered first, so a later merge never replaces
    // it.
    if (root->FindDefine(m_strName, &existing) == AW_OK) {
        return AW_OK;
    }
    // The root receives a clone rather than this element, so the merged-from tree keeps its own
    // define; a failed clone is dropped without an error.
    CXmlElement* copy = Clone(true);
    if (copy == nullptr) {
        return AW_OK;
    }
    copy->SetParent(root);
    // The copy's name matches m_strName, which was checked above, so this registration does not
    // collide.
    root->AddDefine(static_cast<CXmlDefine*>(copy)->GetName(), copy);
    return AW_OK;
}

std::string* CXmlDefine::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strValue;
        case 2:
            return &m_strName;
        default:
            return nullptr;
    }
}
