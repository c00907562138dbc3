// CXmlElement: one element of a page tree and the base of every element
// class, with the tree links, the stepping defaults the interpreter walks by,
// labels, cloning and the diagnostic dump; and the table of every element
// class of the markup language (type id, tag, element name, class).
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "nimbbase/AWDefines.h"

class CXmlContext;
class CXmlElement;
class CXmlRoot;
class CClassObject;

// A step operation of an element: ExecBegin (entered) or ExecEnd (left).
// Called through the element, so a class's override is what runs.
typedef int (CXmlElement::*XmlStepHandler)(CXmlContext* context);

// Element type ids (what GetElementType answers).  2 is the plain element of
// an unknown tag and the declaration base.
enum EXmlElementType {
    XML_ELEMENT_GENERIC = 2,
    XML_ELEMENT_APPLICATION = 0,
    XML_ELEMENT_ELSE = 3,
    XML_ELEMENT_ELSE_IF = 4,
    XML_ELEMENT_END = 5,
    XML_ELEMENT_EVENTS = 6,
    XML_ELEMENT_EXIT = 7,
    XML_ELEMENT_FOR = 8,
    XML_ELEMENT_WHILE = 9,
    XML_ELEMENT_FORWARD = 10,
    XML_ELEMENT_FUNCTION = 11,
    XML_ELEMENT_GOTO = 12,
    XML_ELEMENT_IF = 13,
    XML_ELEMENT_LABEL = 14,
    XML_ELEMENT_LOAD = 15,
    XML_ELEMENT_LOG = 16,
    XML_ELEMENT_NEW_SESSION = 17,
    XML_ELEMENT_DATA_TYPE_OBJECT = 18,
    XML_ELEMENT_ON_EVENT = 19,
    XML_ELEMENT_RAISE = 20,
    XML_ELEMENT_ROOT = 21,
    XML_ELEMENT_SCRIPT = 22,
    XML_ELEMENT_PYTHON = 23,
    XML_ELEMENT_PYTHON_FILE = 24,
    XML_ELEMENT_SET = 25,
    XML_ELEMENT_THEN = 27,
    XML_ELEMENT_VARIABLE = 28,
    XML_ELEMENT_WAIT = 29,
    XML_ELEMENT_PARAMETERS = 31,
    XML_ELEMENT_APPLICATION_DATA = 32,
    XML_ELEMENT_JSON_BODY = 33,
    XML_ELEMENT_JSON_SRC = 34,
    XML_ELEMENT_XML_BODY = 35,
    XML_ELEMENT_XML_SRC = 36,
    XML_ELEMENT_HTML = 37,
    XML_ELEMENT_HTTP_CONTENT = 38,
    XML_ELEMENT_FILE = 40,
    XML_ELEMENT_DEFINE = 41,
    XML_ELEMENT_LOCAL_CALL = 42,
    XML_ELEMENT_REMOTE_CALL = 43,
    XML_ELEMENT_REMOTE_EVENT_CALL = 44,
    XML_ELEMENT_EVALUATE_SCRIPT = 45,
    XML_ELEMENT_REFERENCE = 46,
    XML_ELEMENT_INSERT = 47,
    XML_ELEMENT_REMOVE = 48,
    XML_ELEMENT_LOOKUP = 49,
    XML_ELEMENT_UPDATE = 50,
    XML_ELEMENT_DELETE_SESSION = 52,
    XML_ELEMENT_CLASS = 53,
    XML_ELEMENT_CLEAR = 55,
    XML_ELEMENT_TIME = 56,
    XML_ELEMENT_LOG_CONFIG = 58,
    XML_ELEMENT_PRIVATE = 59,
    XML_ELEMENT_PUBLIC = 60,
    XML_ELEMENT_PROTECTED = 61,
    XML_ELEMENT_NEW = 62,
    XML_ELEMENT_DELETE = 63,
    XML_ELEMENT_STREAM_TO = 64,
    XML_ELEMENT_STREAM_FROM = 65,
    XML_ELEMENT_MESSAGE_BLOCK_SRC = 67,
    XML_ELEMENT_WRITE = 68,
    XML_ELEMENT_READ = 69,
    XML_ELEMENT_READ_DIR = 70,
    XML_ELEMENT_OPERATOR = 71,
    XML_ELEMENT_ACTIVE_BUNDLE = 72,
    XML_ELEMENT_DEACTIVE_BUNDLE = 73,
    XML_ELEMENT_POP_FRONT = 74,
    XML_ELEMENT_PUSH_BACK = 75,
    XML_ELEMENT_ASSERT = 77,
    XML_ELEMENT_CONTINUE = 78,
    XML_ELEMENT_BREAK = 79,
    XML_ELEMENT_SWITCH = 80,
    XML_ELEMENT_CASE = 81,
    XML_ELEMENT_DEFAULT = 82,
    XML_ELEMENT_INT8 = 83,
    XML_ELEMENT_INT16 = 84,
    XML_ELEMENT_INT32 = 85,
    XML_ELEMENT_INT64 = 86,
    XML_ELEMENT_UINT8 = 87,
    XML_ELEMENT_UINT16 = 88,
    XML_ELEMENT_UINT32 = 89,
    XML_ELEMENT_UINT64 = 90,
    XML_ELEMENT_BOOLEAN = 91,
    XML_ELEMENT_DOUBLE = 92,
    XML_ELEMENT_STRING = 93,
    XML_ELEMENT_PAIR = 94,
    XML_ELEMENT_MESSAGE_BLOCK = 95,
    XML_ELEMENT_HASH_MAP = 96,
    XML_ELEMENT_LIST = 97,
    XML_ELEMENT_STACK = 98,
    XML_ELEMENT_QUEUE = 99,
    XML_ELEMENT_LONG_MAP = 100,
    XML_ELEMENT_LONG_MAP_ITERATOR = 101,
    XML_ELEMENT_STRING_MAP = 102,
    XML_ELEMENT_STRING_MAP_ITERATOR = 103,
    XML_ELEMENT_STRING_STRING = 104,
    XML_ELEMENT_STRING_STRING_ITERATOR = 105,
    XML_ELEMENT_LONG_STRING = 106,
    XML_ELEMENT_LONG_STRING_ITERATOR = 107,
    XML_ELEMENT_LONG = 108,
    XML_ELEMENT_LONG_LONG = 109,
    XML_ELEMENT_LONG_LONG_ITERATOR = 110,
    XML_ELEMENT_STRING_LONG = 111,
    XML_ELEMENT_STRING_LONG_ITERATOR = 112,
    XML_ELEMENT_VECTOR = 113,
    XML_ELEMENT_HASH_MAP_ITERATOR = 114,
    XML_ELEMENT_LIST_ITERATOR = 115,
    XML_ELEMENT_VECTOR_ITERATOR = 116,
    XML_ELEMENT_ARRAY = 117,
    XML_ELEMENT_ARRAY_ITERATOR = 118,
    XML_ELEMENT_PARAMS = 119,
    XML_ELEMENT_APPEND = 120,
    XML_ELEMENT_POINTER = 121,
    XML_ELEMENT_PY_VARIABLE = 127,
    XML_ELEMENT_BYTE_ZERO = 128,
    XML_ELEMENT_BYTECPY = 129,
    XML_ELEMENT_BYTE_READ_FROM_MSG_BLK = 130,
    XML_ELEMENT_BYTES = 131,
    XML_ELEMENT_BYTE_WRITE_TO_MSG_BLK = 132,
    XML_ELEMENT_STREAM_TO_BYTE = 133,
    XML_ELEMENT_STREAM_FROM_BYTE = 134,
    XML_ELEMENT_EMPTY = 144,
    XML_ELEMENT_ERASE = 145,
    XML_ELEMENT_SIZE = 146,
    XML_ELEMENT_FRONT = 147,
    XML_ELEMENT_BACK = 148,
    XML_ELEMENT_PUSH = 149,
    XML_ELEMENT_TOP = 150,
    XML_ELEMENT_POP = 151,
};

// One row of the element table.
struct SXmlElementInfo {
    int nTypeId;
    const char* pszTag;          // the tag in pages
    const char* pszElementName;  // what GetElementName answers
    const char* pszClassName;    // what GetClassName answers
    const char* pszBaseName;     // the class it derives from
};

// The 128 rows in ascending type id order.
const SXmlElementInfo* GetXmlElementTable(size_t& count);
// The row of a tag (exact, case-sensitive); null for an unknown tag.
const SXmlElementInfo* FindXmlElementInfoByTag(const std::string& tag);
// The row of a type id; null for an id no class has.
const SXmlElementInfo* FindXmlElementInfoByType(int typeId);

class CXmlElement {
public:
    typedef std::vector<CXmlElement*> ElementList;

    CXmlElement();
    // Copies lines, tag, content, attributes and file name; no links, no
    // children, no labels.
    CXmlElement(const CXmlElement& other);
    // Copies lines, tag, content, attributes, file name and the parent and
    // next-sibling links; not children, labels or the root cache.
    CXmlElement& operator=(const CXmlElement& other);
    // Detaches from the parent, then destroys the children first to last.
    virtual ~CXmlElement();

    // The element's own action.  Default: nothing, 0.
    virtual int Execute(CXmlContext* context);
    // Execute, then Run of each child; the first non-zero result, else 0.
    virtual int Run(CXmlContext* context);
    // The step when the element is entered.  Default: SetXIatBegin.
    virtual int ExecBegin(CXmlContext* context);
    // The step when the element is left.  Default: SetXIatEnd.
    virtual int ExecEnd(CXmlContext* context);

    // Tree maintenance; 10008 for a null argument.
    virtual int AddChild(CXmlElement* child);
    virtual int SetParent(CXmlElement* parent);
    virtual int RemoveChild(CXmlElement* child);
    virtual int RemoveParent(CXmlElement* parent);

    // 0 and the element, or null and 10005.
    virtual int GetFirstChild(CXmlElement** out);
    virtual int GetLastChild(CXmlElement** out);
    virtual int GetParent(CXmlElement** out);
    // The page root above this element (an element named "root"), cached once
    // found; null when the topmost ancestor is no root or there is no parent.
    // Always 0 (10008 for a null out).
    virtual int GetRoot(CXmlElement** out);
    virtual int GetPrevSibling(CXmlElement** out);
    virtual int GetNextSibling(CXmlElement** out);
    virtual int GetChildren(ElementList& out);
    virtual int Traverse();
    virtual int Dump(unsigned level, std::ostream& out);
    // Nearest ancestor of that type id or class name; 10011 and null when none.
    virtual int FindParentByType(int type, CXmlElement** out);
    virtual int FindParentByClassName(const char* name, CXmlElement** out);

    virtual int GetElementType() const { return XML_ELEMENT_GENERIC; }
    // Deep: the subtree too.  The copy is not attached anywhere: it has no
    // parent or sibling links into the source tree.  Null when it cannot be
    // made.
    virtual CXmlElement* Clone(bool deep);

    virtual int AddLabel(const std::string& name, CXmlElement* label);
    virtual int FindLabel(const std::string& name, CXmlElement** out);
    virtual int RegisterLabels(CXmlElement* scope);
    virtual bool IsScope() { return false; }
    // The kind of a function or parameters element (how it was called or
    // where it stands); 0 for every other element.
    virtual int GetKind() const { return 0; }
    // The successor step without recording it: entering gives (first child,
    // ExecBegin) or (this, ExecEnd); leaving gives (next sibling, ExecBegin),
    // else (parent, ExecEnd), else null, null and 10001.
    virtual int GetNextXI(bool entering, CXmlElement** element, XmlStepHandler* handler);
    // The element name of the class (the table's), empty for a plain element.
    virtual std::string GetElementName() const;
    // The name of the most-derived class ("CXmlElement" for a plain element).
    virtual const char* GetClassName() const;
    virtual const std::string& GetFileName() const { return m_strFileName; }
    virtual void SetFileName(const std::string& path) { m_strFileName = path; }
    virtual int DeclareMember(CXmlContext* context, CClassObject* object);
    virtual int MergeInto(CXmlRoot* root);
    // Clears per-run state of loops; default nothing.
    virtual void Reset() {}
    // Records the successor after entering: (first child, ExecBegin), else
    // (this, ExecEnd).
    virtual int SetXIatBegin(CXmlContext* context);
    // Records the successor after leaving: (next sibling, ExecBegin), else
    // (parent, ExecEnd); no parent records a null element, which ends a run.
    virtual int SetXIatEnd(CXmlContext* context);

    // Positional setters of the class's own string members (1st to 7th); an
    // index the class does not have is ignored.
    void SetStringAttr1(const std::string& text) { SetStringAttr(1, text); }
    void SetStringAttr2(const std::string& text) { SetStringAttr(2, text); }
    void SetStringAttr3(const std::string& text) { SetStringAttr(3, text); }
    void SetStringAttr4(const std::string& text) { SetStringAttr(4, text); }
    void SetStringAttr5(const std::string& text) { SetStringAttr(5, text); }
    void SetStringAttr6(const std::string& text) { SetStringAttr(6, text); }
    void SetStringAttr7(const std::string& text) { SetStringAttr(7, text); }
    void SetStringAttr(unsigned index, const std::string& text);
    // The first and second own string member; an empty text when the class
    // has none.
    const std::string& GetStringAttr1() { return GetStringAttr(1); }
    const std::string& GetStringAttr2() { return GetStringAttr(2); }
    const std::string& GetStringAttr(unsigned index);

    void SetAttribute(const std::string& name, const std::string& value);
    const std::map<std::string, std::string>& GetAttributes() const { return m_attributes; }
    void AppendContent(const std::string& text) { m_strContent += text; }
    const std::string& GetContent() const { return m_strContent; }
    void SetTag(const std::string& tag) { m_strTag = tag; }
    const std::string& GetTag() const { return m_strTag; }

    unsigned GetStartLine() const { return m_nStartLine; }
    void SetStartLine(unsigned line) { m_nStartLine = line; }
    unsigned GetTextLine() const { return m_nTextLine; }
    void SetTextLine(unsigned line) { m_nTextLine = line; }
    unsigned GetEndLine() const { return m_nEndLine; }
    void SetEndLine(unsigned line) { m_nEndLine = line; }

    size_t GetChildCount() const { return m_children.size(); }

    // The step handlers of every element.
    static XmlStepHandler BeginHandler() { return &CXmlElement::ExecBegin; }
    static XmlStepHandler EndHandler() { return &CXmlElement::ExecEnd; }

protected:
    // The class's own string member at index 1..7, or null.  Element classes
    // with attribute members answer theirs in declaration order.
    virtual std::string* GetStringMember(unsigned index);
    // A copy of this element alone (most-derived class), without links.
    virtual CXmlElement* CloneSelf() const;
    // Writes the 2 x level indentation.
    static void DumpIndent(unsigned level, std::ostream& out);

    // The step of an element that acts when entered: Execute, then
    // SetXIatBegin; a failure writes errorText as a trace line, records the
    // empty step and answers the failure.
    int ExecuteThenBegin(CXmlContext* context, const std::string& errorText);

    unsigned m_nStartLine;
    unsigned m_nTextLine;
    unsigned m_nEndLine;
    CXmlElement* m_pParent;
    CXmlElement* m_pNextSibling;
    ElementList m_children;
    std::string m_strTag;
    std::string m_strContent;
    std::map<std::string, std::string> m_attributes;
    std::map<std::string, CXmlElement*> m_labels;
    CXmlElement* m_pRootCache;
    std::string m_strFileName;
};

// The bases of elements that call out with parameters; nothing of their own.
class CXmlObject : public CXmlElement {};
class CXmlStateObject : public CXmlObject {};

// What every concrete element class shares: its copy for Clone (the class's
// copy constructor copies its own members and, through CXmlElement's, the
// base part without links) and its type id.
template <class T, int TypeId, class Base = CXmlElement>
class CXmlElementT : public Base {
public:
    int GetElementType() const override { return TypeId; }

protected:
    CXmlElement* CloneSelf() const override { return new T(static_cast<const T&>(*this)); }
};
