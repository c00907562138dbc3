/*
 * Keeps the element tree of a parsed page and the static table that maps each element type id to
 * its tag, element name and class. Each element owns its children in a vector and also keeps a
 * parent pointer, a next-sibling pointer and a cached root. AddChild, SetParent, RemoveChild and
 * RemoveParent call one another, so both ends of a link change together. The interpreter walks the
 * tree one step at a time: SetXIatBegin enters the first child or the element's own end, and
 * SetXIatEnd moves to the next sibling or the parent's end. Derived elements override these to
 * branch or loop.
 */
#include "element/XmlElement.h"

#include <algorithm>
#include <unordered_map>

#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "nimbbase/AWDefines.h"

namespace {

// Type id, tag, element name, class and base of every element class.
const SXmlElementInfo s_xmlElementTable[] = {
    {0, "application", "application", "CXmlApplication", "CXmlStateObject"},
    {3, "else", "else", "CXmlElse", "CXmlElement"},
    {4, "elseif", "elseif", "CXmlElseIf", "CXmlElement"},
    {5, "end", "end", "CXmlEnd", "CXmlElement"},
    {6, "events", "events", "CXmlEvents", "CXmlElement"},
    {7, "exit", "exit", "CXmlExit", "CXmlElement"},
    {8, "for", "for", "CXmlFor", "CXmlElement"},
    {9, "while", "while", "CXmlWhile", "CXmlElement"},
    {10, "forward", "forward", "CXmlForward", "CXmlElement"},
    {11, "function", "function", "CXmlFunction", "CXmlElement"},
    {12, "goto", "goto", "CXmlGoto", "CXmlElement"},
    {13, "if", "if", "CXmlIf", "CXmlElement"},
    {14, "label", "label", "CXmlLabel", "CXmlElement"},
    {15, "include", "include", "CXmlLoad", "CXmlElement"},
    {16, "log", "log", "CXmlLog", "CXmlElement"},
    {17, "createbundle", "newsession", "CXmlNewSession", "CXmlElement"},
    {18, "object", "object", "CXmlDataTypeObject", "CXmlDataTypeBase"},
    {19, "onevent", "onevent", "CXmlOnEvent", "CXmlElement"},
    {20, "raise", "raise", "CXmlRaise", "CXmlElement"},
    {21, "nimblang", "root", "CXmlRoot", "CXmlElement"},
    {22, "script", "script", "CXmlScript", "CXmlElement"},
    {23, "python", "python", "CXmlPython", "CXmlElement"},
    {24, "pythonfile", "pythonfile", "CXmlPythonFile", "CXmlElement"},
    {25, "set", "set", "CXmlSet", "CXmlElement"},
    {27, "then", "then", "CXmlThen", "CXmlElement"},
    {28, "variable", "variable", "CXmlVariable", "CXmlDataTypeBase"},
    {29, "wait", "wait", "CXmlWait", "CXmlElement"},
    {31, "parameters", "parameters", "CXmlParameters", "CXmlElement"},
    {32, "applicationdata", "applicationdata", "CXmlApplicationData", "CXmlElement"},
    {33, "jsonbody", "jsonbody", "CXmlJsonBody", "CXmlElement"},
    {34, "jsonsrc", "jsonsrc", "CXmlJsonSrc", "CXmlElement"},
    {35, "xmlbody", "xmlbody", "CXmlXmlBody", "CXmlElement"},
    {36, "xmlsrc", "xmlsrc", "CXmlXmlSrc", "CXmlElement"},
    {37, "html", "html", "CXmlHtml", "CXmlElement"},
    {38, "httpcontent", "httpcontent", "CXmlHttpContent", "CXmlElement"},
    {40, "file", "file", "CXmlFile", "CXmlStateObject"},
    {41, "define", "define", "CXmlDefine", "CXmlElement"},
    {42, "localcall", "localcall", "CXmlLocalCall", "CXmlStateObject"},
    {43, "remotecall", "remotecall", "CXmlRemoteCall", "CXmlStateObject"},
    {44, "remoteeventcall", "remoteeventcall", "CXmlRemoteEventCall", "CXmlStateObject"},
    {45, "evaluatescript", "evaluatescripte", "CXmlEvaluateScript", "CXmlElement"},
    {46, "reference", "reference", "CXmlReference", "CXmlElement"},
    {47, "insert", "insert", "CXmlInsert", "CXmlElement"},
    {48, "remove", "remove", "CXmlRemove", "CXmlElement"},
    {49, "lookup", "lookup", "CXmlLookup", "CXmlElement"},
    {50, "update", "update", "CXmlUpdate", "CXmlElement"},
    {52, "destroybundle", "deletesession", "CXmlDeleteSession", "CXmlElement"},
    {53, "class", "class", "CXmlClass", "CXmlElement"},
    {55, "clear", "clear", "CXmlClear", "CXmlElement"},
    {56, "timer", "timer", "CXmlTime", "CXmlElement"},
    {58, "logconfig", "logconfig", "CXmlLogConfig", "CXmlElement"},
    {59, "private", "private", "CXmlPrivate", "CXmlElement"},
    {60, "public", "public", "CXmlPublic", "CXmlElement"},
    {61, "protected", "protected", "CXmlProtected", "CXmlElement"},
    {62, "new", "new", "CXmlNew", "CXmlElement"},
    {63, "delete", "delete", "CXmlDelete", "CXmlElement"},
    {64, "streamto", "streamto", "CXmlStreamTo", "CXmlElement"},
    {65, "streamfrom", "streamfrom", "CXmlStreamFrom", "CXmlElement"},
    {67, "messageblocksrc", "messageblocksrc", "CXmlMessageBlockSrc", "CXmlElement"},
    {68, "write", "write", "CXmlWrite", "CXmlElement"},
    {69, "read", "read", "CXmlRead", "CXmlElement"},
    {70, "readdir", "readdir", "CXmlReadDir", "CXmlStateObject"},
    {71, "operator", "operator", "CXmlOperator", "CXmlElement"},
    {72, "activebundle", "activebundle", "CXmlActiveBundle", "CXmlElement"},
    {73, "deactivebundle", "deactivebundle", "CXmlDeactiveBundle", "CXmlElement"},
    {74, "popfront", "popfront", "CXmlPopFront", "CXmlElement"},
    {75, "pushback", "pushback", "CXmlPushBack", "CXmlElement"},
    {77, "assert", "assert", "CXmlAssert", "CXmlElement"},
    {78, "continue", "continue", "CXmlContinue", "CXmlElement"},
    {79, "break", "break", "CXmlBreak", "CXmlElement"},
    {80, "switch", "switch", "CXmlSwitch", "CXmlElement"},
    {81, "case", "case", "CXmlCase", "CXmlElement"},
    {82, "default", "default", "CXmlDefault", "CXmlElement"},
    {83, "int8", "int8", "CXmlInt8", "CXmlDataTypeBase"},
    {84, "int16", "int16", "CXmlInt16", "CXmlDataTypeBase"},
    {85, "int32", "int32", "CXmlInt32", "CXmlDataTypeBase"},
    {86, "int64", "int64", "CXmlInt64", "CXmlDataTypeBase"},
    {87, "uint8", "uint8", "CXmlUInt8", "CXmlDataTypeBase"},
    {88, "uint16", "uint16", "CXmlUInt16", "CXmlDataTypeBase"},
    {89, "uint32", "uint32", "CXmlUInt32", "CXmlDataTypeBase"},
    {90, "uint64", "uint64", "CXmlUInt64", "CXmlDataTypeBase"},
    {91, "boolean", "boolean", "CXmlBoolean", "CXmlDataTypeBase"},
    {92, "double", "double", "CXmlDouble", "CXmlDataTypeBase"},
    {93, "string", "string", "CXmlString", "CXmlDataTypeBase"},
    {94, "pair", "pair", "CXmlPair", "CXmlDataTypeBase"},
    {95, "messageblock", "messageblock", "CXmlMessageBlock", "CXmlDataTypeBase"},
    {96, "hashmap", "hashmap", "CXmlHashMap", "CXmlDataTypeBase"},
    {97, "list", "list", "CXmlList", "CXmlDataTypeBase"},
    {98, "stack", "stack", "CXmlStack", "CXmlDataTypeBase"},
    {99, "queue", "queue", "CXmlQueue", "CXmlDataTypeBase"},
    {100, "longmap", "longmap", "CXmlLongMap", "CXmlDataTypeBase"},
    {101, "longmap-iterator", "longmap-iterator", "CXmlLongMapIterator", "CXmlDataTypeBase"},
    {102, "stringmap", "stringmap", "CXmlStringMap", "CXmlDataTypeBase"},
    {103, "stringmap-iterator", "stringmap-iterator", "CXmlStringMapIterator", "CXmlDataTypeBase"},
    {104, "stringstring", "stringstring", "CXmlStringString", "CXmlDataTypeBase"},
    {105, "stringstring-iterator", "stringstring-iterator", "CXmlStringStringIterator",
     "CXmlDataTypeBase"},
    {106, "longstring", "longstring", "CXmlLongString", "CXmlDataTypeBase"},
    {107, "longstring-iterator", "longstring-iterator", "CXmlLongStringIterator",
     "CXmlDataTypeBase"},
    {108, "long", "long", "CXmlLong", "CXmlDataTypeBase"},
    {109, "longlong", "longlong", "CXmlLongLong", "CXmlDataTypeBase"},
    {110, "longlong-iterator", "longlong-iterator", "CXmlLongLongIterator", "CXmlDataTypeBase"},
    {111, "stringlong", "stringlong", "CXmlStringLong", "CXmlDataTypeBase"},
    {112, "stringlong-iterator", "stringlong-iterator", "CXmlStringLongIterator",
     "CXmlDataTypeBase"},
    {113, "vector", "vector", "CXmlVector", "CXmlDataTypeBase"},
    {114, "hashmap-iterator", "hashmapiterator", "CXmlHashMapIterator", "CXmlDataTypeBase"},
    {115, "list-iterator", "listiterator", "CXmlListIterator", "CXmlDataTypeBase"},
    {116, "vector-iterator", "vector-iterator", "CXmlVectorIterator", "CXmlDataTypeBase"},
    {117, "array", "array", "CXmlArray", "CXmlDataTypeBase"},
    {118, "array-iterator", "array-iterator", "CXmlArrayIterator", "CXmlDataTypeBase"},
    {119, "params", "params", "CXmlParams", "CXmlDataTypeBase"},
    {120, "append", "append", "CXmlAppend", "CXmlElement"},
    {121, "pointer", "pointer", "CXmlPointer", "CXmlDataTypeBase"},
    {127, "pyvariable", "pyvariable", "CXmlPyVariable", "CXmlDataTypeBase"},
    {128, "bytezero", "bytezero", "CXmlByteZero", "CXmlElement"},
    {129, "bytecpy", "bytecpy", "CXmlBytecpy", "CXmlElement"},
    {130, "byteread", "byteread", "CXmlByteReadFromMsgBlk", "CXmlElement"},
    {131, "bytes", "bytes", "CXmlBytes", "CXmlDataTypeBase"},
    {132, "bytewrite", "bytewrite", "CXmlByteWriteToMsgBlk", "CXmlElement"},
    {133, "streamtobyte", "streamtobytes", "CXmlStreamToByte", "CXmlElement"},
    {134, "streamfrombyte", "streamfrombytes", "CXmlStreamFromByte", "CXmlElement"},
    {144, "empty", "empty", "CXmlEmpty", "CXmlElement"},
    {145, "erase", "erase", "CXmlErase", "CXmlElement"},
    {146, "size", "size", "CXmlSize", "CXmlElement"},
    {147, "front", "front", "CXmlFront", "CXmlElement"},
    {148, "back", "back", "CXmlBack", "CXmlElement"},
    {149, "push", "push", "CXmlPush", "CXmlElement"},
    {150, "top", "top", "CXmlTop", "CXmlElement"},
    {151, "pop", "pop", "CXmlPop", "CXmlElement"},
};

// Counted from the array itself, so a new row needs no other change; the index below finds rows by
// id and by tag.
const size_t XML_ELEMENT_TABLE_SIZE = sizeof(s_xmlElementTable) / sizeof(s_xmlElementTable[0]);
// Type ids run below this bound.
const int XML_ELEMENT_TYPE_BOUND = 152;

// Two lookups built once from the table. byType is a direct array slot per id and stays null where
// the table has a gap, such as ids 1 and 2. byTag is a hash map keyed by the tag text.
struct SXmlElementIndex {
    const SXmlElementInfo* byType[XML_ELEMENT_TYPE_BOUND] = {};
    std::unordered_map<std::string, const SXmlElementInfo*> byTag;

    SXmlElementIndex() {
        for (const SXmlElementInfo& info : s_xmlElementTable) {
            // A row whose id falls outside 0..151 gets no slot and can be found only by tag.
            if (info.nTypeId >= 0 && info.nTypeId < XML_ELEMENT_TYPE_BOUND) {
                byType[info.nTypeId] = &info;
            }
            // emplace keeps the first row when two rows share a tag.
            byTag.emplace(info.pszTag, &info);
        }
    }
};

// A function-local static is built on first use, and C++11 makes that construction thread-safe;
// every lookup after it only reads.
const SXmlElementIndex& ElementIndex() {
    static const SXmlElementIndex index;
    return index;
}

}  // namespace

// Hands out the raw table and its row count to callers that walk every row.
const SXmlElementInfo* GetXmlElementTable(size_t& count) {
    count = XML_ELEMENT_TABLE_SIZE;
    return s_xmlElementTable;
}

const SXmlElementInfo* FindXmlElementInfoByTag(const std::string& tag) {
    const SXmlElementIndex& index = ElementIndex();
    auto it = index.byTag.find(tag);
    return it == index.byTag.end() ? nullptr : it->second;
}

// Rejects ids outside the array before indexing; an id inside it with no row gives null.
const SXmlElementInfo* FindXmlElementInfoByType(int typeId) {
    if (typeId < 0 || typeId >= XML_ELEMENT_TYPE_BOUND) {
        return nullptr;
    }
    return ElementIndex().byType[typeId];
}

CXmlElement::CXmlElement()
    : m_nStartLine(0),
      m_nTextLine(0),
      m_nEndLine(0),
      m_pParent(nullptr),
      m_pNextSibling(nullptr),
      m_pRootCache(nullptr) {}

// A copy takes the line positions, tag, content, attributes and file name, but no parent, sibling,
// children, labels or root cache. It starts detached and childless, and Clone adds children
// itself.
CXmlElement::CXmlElement(const CXmlElement& other)
    : m_nStartLine(other.m_nStartLine),
      m_nTextLine(other.m_nTextLine),
      m_nEndLine(other.m_nEndLine),
      m_pParent(nullptr),
      m_pNextSibling(nullptr),
      m_strTag(other.m_strTag),
      m_strContent(other.m_strContent),
      m_attributes(other.m_attributes),
      m_pRootCache(nullptr),
      m_strFileName(other.m_strFileName) {}

CXmlElement& CXmlElement::operator=(const CXmlElement& other) {
    if (this != &other) {
        m_nStartLine = other.m_nStartLine;
        m_nTextLine = other.m_nTextLine;
        m_nEndLine = other.m_nEndLine;
        m_pParent = other.m_pParent;
        m_pNextSibling = other.m_pNextSibling;
        m_strTag = other.m_strTag;
        m_strContent = other.m_strContent;
        m_attributes = other.m_attributes;
        m_strFileName = other.m_strFileName;
    }
    return *this;
}

// The parent lets go first, so its list and sibling links no longer name this element.
CXmlElement::~CXmlElement() {
    if (m_pParent != nullptr) {
        m_pParent->RemoveChild(this);
        m_pParent = nullptr;
    }
    // First to last: the children leave the list before they are deleted
    // (all at once, so that a wide element is freed in linear time), so
    // their own destructors find no parent to detach from.
    ElementList children;
    children.swap(m_children);
    for (CXmlElement* child : children) {
        child->m_pParent = nullptr;
        child->m_pNextSibling = nullptr;
        delete child;
    }
}

int CXmlElement::Execute(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

// Runs the subtree straight through rather than step by step: Execute, then each child's Run in
// order, stopping at the first result other than AW_OK and returning it.
int CXmlElement::Run(CXmlContext* context) {
    int result = Execute(context);
    if (result != AW_OK) {
        return result;
    }
    // Index walk: a child's run does not change the tree, but a copy of the
    // list would cost an allocation per element.
    for (size_t i = 0; i < m_children.size(); ++i) {
        result = m_children[i]->Run(context);
        if (result != AW_OK) {
            return result;
        }
    }
    return AW_OK;
}

// An element with no action of its own only chooses the next step.
int CXmlElement::ExecBegin(CXmlContext* context) {
    return SetXIatBegin(context);
}

int CXmlElement::ExecEnd(CXmlContext* context) {
    return SetXIatEnd(context);
}

int CXmlElement::AddChild(CXmlElement* child) {
    if (child == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // A listed child names this element as its parent and is either the
    // last child or has a next sibling; SetParent clears the sibling link
    // before it asks to be added.  So no scan of the list is needed, which
    // keeps building a page with many siblings linear.
    if (child->m_pParent == this &&
        (child->m_pNextSibling != nullptr || (!m_children.empty() && m_children.back() == child))) {
        return AW_OK;
    }
    if (!m_children.empty()) {
        m_children.back()->m_pNextSibling = child;
    }
    m_children.push_back(child);
    // Trace for a new child c: c is appended and the old last child's next link is set to c. Then
    // c->SetParent(this) detaches c from any old parent, clears its next link, sets its parent and
    // calls AddChild again. That second call returns at once because c is now the last child and
    // names this element as parent.
    return child->SetParent(this);
}

// Re-parenting: the old parent drops this element first, which also repairs that parent's sibling
// links. The root cache is cleared because the new tree may have another root, and the new parent
// then appends the element.
int CXmlElement::SetParent(CXmlElement* parent) {
    if (parent == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (parent == m_pParent) {
        return AW_OK;
    }
    if (m_pParent != nullptr) {
        m_pParent->RemoveChild(this);
    }
    // A copy that carries links of a tree it does not belong to drops them.
    m_pNextSibling = nullptr;
    m_pParent = parent;
    m_pRootCache = nullptr;
    return parent->AddChild(this);
}

// Unlinks child: the previous sibling takes child's next link, child loses its next link and
// parent, and the new last child's next link is cleared. A child not in the list is ignored with
// AW_OK, and the result is AW_ERROR_NULL_POINTER once the list becomes empty.
int CXmlElement::RemoveChild(CXmlElement* child) {
    if (child == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end()) {
        return AW_OK;
    }
    if (it != m_children.begin()) {
        (*(it - 1))->m_pNextSibling = child->m_pNextSibling;
    }
    m_children.erase(it);
    child->m_pNextSibling = nullptr;
    // The child is already erased, so when RemoveParent calls back into RemoveChild the search
    // finds nothing; the mutual calls stop after one round.
    child->RemoveParent(this);
    if (m_children.empty()) {
        return AW_ERROR_NULL_POINTER;
    }
    m_children.back()->m_pNextSibling = nullptr;
    return AW_OK;
}

// Asking to drop a parent this element does not have changes nothing. The link is cleared before
// calling back, so the RemoveChild that follows, which calls RemoveParent again, stops at the
// parent check.
int CXmlElement::RemoveParent(CXmlElement* parent) {
    if (parent == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (parent != m_pParent) {
        return AW_OK;
    }
    m_pParent = nullptr;
    m_pRootCache = nullptr;
    return parent->RemoveChild(this);
}

// Virtual, and both GetNextXI and SetXIatBegin go through it, so a subclass that reports no first
// child keeps its children from ever being entered.
int CXmlElement::GetFirstChild(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = m_children.empty() ? nullptr : m_children.front();
    return *out != nullptr ? AW_OK : AW_ERROR_NULL_POINTER;
}

int CXmlElement::GetLastChild(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = m_children.empty() ? nullptr : m_children.back();
    return *out != nullptr ? AW_OK : AW_ERROR_NULL_POINTER;
}

int CXmlElement::GetParent(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = m_pParent;
    return m_pParent != nullptr ? AW_OK : AW_ERROR_NULL_POINTER;
}

// Climbs to the topmost ancestor and caches it only when that ancestor's element name is "root"
// (type 21 in the table). Otherwise the result is null but still AW_OK, and the climb repeats on
// each call.
int CXmlElement::GetRoot(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (m_pRootCache == nullptr && m_pParent != nullptr) {
        CXmlElement* top = m_pParent;
        while (top->m_pParent != nullptr) {
            top = top->m_pParent;
        }
        if (top->GetElementName() == "root") {
            m_pRootCache = top;
        }
    }
    *out = m_pRootCache;
    return AW_OK;
}

// Only next links are stored, so the previous sibling comes from a linear search of the parent's
// children. The first child and a parentless element get null with AW_ERROR_NULL_POINTER.
int CXmlElement::GetPrevSibling(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    if (m_pParent == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    const ElementList& siblings = m_pParent->m_children;
    auto it = std::find(siblings.begin(), siblings.end(), this);
    if (it == siblings.end() || it == siblings.begin()) {
        return AW_ERROR_NULL_POINTER;
    }
    *out = *(it - 1);
    return AW_OK;
}

int CXmlElement::GetNextSibling(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = m_pNextSibling;
    return m_pNextSibling != nullptr ? AW_OK : AW_ERROR_NULL_POINTER;
}

// Copies the pointer list; the children stay owned by this element.
int CXmlElement::GetChildren(ElementList& out) {
    out = m_children;
    return AW_OK;
}

// Descends into every child; a child's result is not checked, and the result is always AW_OK.
int CXmlElement::Traverse() {
    for (size_t i = 0; i < m_children.size(); ++i) {
        m_children[i]->Traverse();
    }
    return AW_OK;
}

void CXmlElement::DumpIndent(unsigned level, std::ostream& out) {
    for (unsigned i = 0; i < level; ++i) {
        out << "  ";
    }
}

int CXmlElement::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlElement"
        << "( tag = " << m_strTag << " content = " << m_strContent;
    for (const auto& attribute : m_attributes) {
        out << " " << attribute.first << "=" << attribute.second << " ";
    }
    out << "\n";
    return AW_OK;
}

// Searches ancestors only, nearest first, and never tests this element itself.
int CXmlElement::FindParentByType(int type, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    for (CXmlElement* p = m_pParent; p != nullptr; p = p->m_pParent) {
        if (p->GetElementType() == type) {
            *out = p;
            return AW_OK;
        }
    }
    *out = nullptr;
    return AW_ERROR_NOT_FOUND;
}

// Compares against the class name column of the table, so an ancestor whose type id the table
// lacks is compared as "CXmlElement".
int CXmlElement::FindParentByClassName(const char* name, CXmlElement** out) {
    if (out == nullptr || name == nullptr) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return AW_ERROR_INVALID_ARG;
    }
    const std::string wanted(name);
    for (CXmlElement* p = m_pParent; p != nullptr; p = p->m_pParent) {
        if (wanted == p->GetClassName()) {
            *out = p;
            return AW_OK;
        }
    }
    *out = nullptr;
    return AW_ERROR_NOT_FOUND;
}

CXmlElement* CXmlElement::CloneSelf() const {
    return new CXmlElement(*this);
}

// Deep: each child is cloned recursively and attached with SetParent, which appends it, so the
// order is kept. If any child clone fails, deleting copy also deletes the children already
// attached, through the destructor. Shallow: the copy has no children.
CXmlElement* CXmlElement::Clone(bool deep) {
    CXmlElement* copy = CloneSelf();
    if (copy == nullptr || !deep) {
        return copy;
    }
    for (size_t i = 0; i < m_children.size(); ++i) {
        CXmlElement* child = m_children[i]->Clone(true);
        if (child == nullptr) {
            delete copy;
            return nullptr;
        }
        child->SetParent(copy);
    }
    return copy;
}

// A later label of the same name replaces the earlier one.
int CXmlElement::AddLabel(const std::string& name, CXmlElement* label) {
    m_labels[name] = label;
    return AW_OK;
}

int CXmlElement::FindLabel(const std::string& name, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    auto it = m_labels.find(name);
    if (it == m_labels.end()) {
        *out = nullptr;
        return AW_ERROR_NOT_FOUND;
    }
    *out = it->second;
    return AW_OK;
}

// Walks the subtree and passes down the nearest scope: an element whose IsScope is true becomes
// the scope of its descendants, and others pass on the scope they received. The base registers
// nothing itself, and a failing child stops the walk.
int CXmlElement::RegisterLabels(CXmlElement* scope) {
    if (m_children.empty()) {
        return AW_OK;
    }
    CXmlElement* passed = IsScope() ? this : scope;
    for (size_t i = 0; i < m_children.size(); ++i) {
        int result = m_children[i]->RegisterLabels(passed);
        if (result != AW_OK) {
            return result;
        }
    }
    return AW_OK;
}

// Computes the following step without touching a context. Entering gives the first child with the
// begin handler, or this element's own end when it has no child. Leaving gives the next sibling's
// begin, else the parent's end. At the top, both outputs become null and AW_ERROR_FAILURE is
// returned. For if with children then and else, leaving then gives else's begin, and leaving else
// gives if's end.
int CXmlElement::GetNextXI(bool entering, CXmlElement** element, XmlStepHandler* handler) {
    if (element == nullptr || handler == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (entering) {
        CXmlElement* first = nullptr;
        if (GetFirstChild(&first) == AW_OK && first != nullptr) {
            *element = first;
            *handler = BeginHandler();
        } else {
            *element = this;
            *handler = EndHandler();
        }
        return AW_OK;
    }
    CXmlElement* next = nullptr;
    if (GetNextSibling(&next) == AW_OK && next != nullptr) {
        *element = next;
        *handler = BeginHandler();
        return AW_OK;
    }
    CXmlElement* parent = nullptr;
    if (GetParent(&parent) == AW_OK && parent != nullptr) {
        *element = parent;
        *handler = EndHandler();
        return AW_OK;
    }
    *element = nullptr;
    *handler = nullptr;
    return AW_ERROR_FAILURE;
}

// Reads the element name column, not the tag: type 17 gives "newsession", although its tag is
// "createbundle". An id the table lacks gives an empty string.
std::string CXmlElement::GetElementName() const {
    const SXmlElementInfo* info = FindXmlElementInfoByType(GetElementType());
    return info != nullptr ? std::string(info->pszElementName) : std::string();
}

// An id the table lacks falls back to the base class name.
const char* CXmlElement::GetClassName() const {
    const SXmlElementInfo* info = FindXmlElementInfoByType(GetElementType());
    return info != nullptr ? info->pszClassName : "CXmlElement";
}

int CXmlElement::DeclareMember(CXmlContext* context, CClassObject* object) {
    (void)context;
    (void)object;
    return AW_ERROR_NOT_IMPLEMENTED;
}

int CXmlElement::MergeInto(CXmlRoot* root) {
    (void)root;
    return AW_ERROR_NOT_IMPLEMENTED;
}

// Makes the same choice as GetNextXI on entering, written into the context as its next step.
int CXmlElement::SetXIatBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CXmlElement* first = nullptr;
    if (GetFirstChild(&first) == AW_OK && first != nullptr) {
        return context->SetNextStep(BeginHandler(), first);
    }
    return context->SetNextStep(EndHandler(), this);
}

// Makes the same choice as GetNextXI on leaving. At the top it passes the end handler with a null
// parent to the context rather than returning a failure.
int CXmlElement::SetXIatEnd(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CXmlElement* next = nullptr;
    if (GetNextSibling(&next) == AW_OK && next != nullptr) {
        return context->SetNextStep(BeginHandler(), next);
    }
    return context->SetNextStep(EndHandler(), m_pParent);
}

// Runs the action, then chooses the begin step. On failure it traces errorText, clears the next
// step to null and returns the action's error.
int CXmlElement::ExecuteThenBegin(CXmlContext* context, const std::string& errorText) {
    int result = Execute(context);
    if (result == AW_OK) {
        return SetXIatBegin(context);
    }
    MarkupvmTrace(errorText.c_str());
    if (context != nullptr) {
        context->SetNextStep(nullptr, nullptr);
    }
    return result;
}

std::string* CXmlElement::GetStringMember(unsigned index) {
    (void)index;
    return nullptr;
}

void CXmlElement::SetStringAttr(unsigned index, const std::string& text) {
    std::string* member = GetStringMember(index);
    if (member != nullptr) {
        *member = text;
    }
}

// Returns a reference to a static empty string for an index with no member, so callers get a
// reference that stays valid.
const std::string& CXmlElement::GetStringAttr(unsigned index) {
    static const std::string s_empty;
    std::string* member = GetStringMember(index);
    return member != nullptr ? *member : s_empty;
}

// Free-form attributes by name: a repeated name overwrites the earlier value, and Dump prints them
// all.
void CXmlElement::SetAttribute(const std::string& name, const std::string& value) {
    m_attributes[name] = value;
}
