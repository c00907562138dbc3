/*
 * Holds the two static tables that drive page building, and the lookups over them. kTagRows has a
 * row per tag, with its factory, its attribute set, its walk mode, its text kind, an optional body
 * appender and an optional step. kAttrRules lists, per set, the attribute names accepted, how a
 * written name is matched, and the setter that stores the value. A set is the tag itself or a
 * shared declaration order such as decl-A, so many declaration tags share one rule list. The steps
 * take the sink and a new element: they register it in the page root or derive its kind from its
 * parent. XmlAtoi converts numeric attribute values with clamping instead of overflow.
 */
#include "builder/XmlTagTable.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <new>

#include "builder/XmlElementSinkImpl.h"
#include "element/XmlClassElements.h"
#include "element/XmlElement.h"
#include "element/XmlControlElements.h"
#include "element/XmlByteElements.h"
#include "element/XmlCallElements.h"
#include "element/XmlContainerElements.h"
#include "element/XmlDeclareElements.h"
#include "element/XmlEventElements.h"
#include "element/XmlFileElements.h"
#include "element/XmlFunctionElements.h"
#include "element/XmlJumpElements.h"
#include "element/XmlLogElements.h"
#include "element/XmlOperatorElement.h"
#include "element/XmlPayloadElements.h"
#include "element/XmlRoot.h"
#include "element/XmlScriptElements.h"
#include "element/XmlSessionElements.h"
#include "element/XmlSequenceElements.h"
#include "element/XmlSet.h"
#include "element/XmlStreamElements.h"
#include "element/XmlSwitchElements.h"
#include "element/XmlTimerElement.h"
#include "element/XmlWaitElement.h"
#include "engine/MarkupvmTrace.h"
#include "nimbbase/AWTextFormator.h"

// This is the tag of the page root; its row in kTagRows creates a CXmlRoot, which the steps below
// look for.
const char* const kXmlRootTag = "nimblang";

namespace {

// The value into the class's n-th own string member.
template <unsigned N>
void SetAttr(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // The sink is not used; N is fixed at compile time, so each kAttrN below is one instantiation
    // writing one member index.
    element->SetStringAttr(N, value);
}

// A label's name goes into the element and, at once, into the page root's
// label table (a later label of the same name replaces an earlier one).
void SetLabelName(CXmlElementSinkImpl& sink, CXmlElement* element, const std::string& value) {
    // The label keeps its name even when the sink has no root yet; in that case only the label
    // table misses it.
    element->SetStringAttr1(value);
    CXmlElement* root = sink.GetRoot();
    if (root != nullptr) {
        root->AddLabel(value, element);
    }
}

template <class T>
CXmlElement* Create() {
    // nothrow makes a failed allocation return null instead of throwing inside an Expat callback.
    return new (std::nothrow) T();
}

void SetExitOnEvent(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // Each class setter below casts without checking. That is right only because it appears solely
    // in rule sets whose rows create that class: here, only the exit set, whose row creates
    // CXmlExit.
    static_cast<CXmlExit*>(element)->SetOnEvent(value);
}

void SetRootXmlns(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // xmlns and scope belong only to the nimblang set, whose row creates CXmlRoot.
    static_cast<CXmlRoot*>(element)->SetXmlns(value);
}

void SetRootScope(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlRoot*>(element)->SetScope(value);
}

void SetOnEventEvent(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlOnEvent*>(element)->SetEvent(value);
}

void SetApplicationMethod(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlApplication*>(element)->SetMethod(value);
}

void SetForVar(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlFor*>(element)->SetVar(value);
}

void SetForTo(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlFor*>(element)->SetTo(value);
}

void SetForFrom(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlFor*>(element)->SetFrom(value);
}

void SetCaseValue(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // XmlAtoi parses the value, so "7" and " 7x" both give 7, "abc" gives 0, and "99999999999"
    // gives INT_MAX.
    static_cast<CXmlCase*>(element)->SetValue(XmlAtoi(value));
}

// The level of log and logconfig (one setter for both tags).
void SetLogLevel(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // Log and logconfig are told apart by element type; any element that is not a log is treated
    // as a logconfig.
    if (element->GetElementType() == XML_ELEMENT_LOG) {
        static_cast<CXmlLog*>(element)->SetLevel(XmlAtoi(value));
    } else {
        static_cast<CXmlLogConfig*>(element)->SetLevel(XmlAtoi(value));
    }
}

void SetLogDest(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlLogConfig*>(element)->SetDest(value);
}

void SetLogFileName(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlLogConfig*>(element)->SetLogFileName(value);
}

void SetLogMaxSize(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // The size passes through XmlAtoi, so an oversized number is clamped to INT_MAX rather than
    // wrapping.
    static_cast<CXmlLogConfig*>(element)->SetMaxSize(XmlAtoi(value));
}

// logtime and logturnoff are switched on by "true" in any case, never off.
void SetLogTime(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // strcasecmp accepts "TRUE" or "True". "1", "yes" and "false" leave the flag as it was, so a
    // later attribute cannot switch it back off.
    if (strcasecmp(value.c_str(), "true") == 0) {
        static_cast<CXmlLogConfig*>(element)->SetLogTime(true);
    }
}

void SetLogTurnOff(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    if (strcasecmp(value.c_str(), "true") == 0) {
        static_cast<CXmlLogConfig*>(element)->SetLogTurnOff(true);
    }
}

void SetSetReset(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlSet*>(element)->SetReset(value);
}

void SetSetReference(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlSet*>(element)->SetReference(value);
}

// in, out and global of a declaration; global is switched on by "true" in
// any case and never off.
void SetDeclIn(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // This casts to CXmlDataTypeBase, so every row naming a decl set must create a subclass of it.
    static_cast<CXmlDataTypeBase*>(element)->SetIn(value);
}

void SetDeclOut(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    static_cast<CXmlDataTypeBase*>(element)->SetOut(value);
}

void SetDeclGlobal(CXmlElementSinkImpl&, CXmlElement* element, const std::string& value) {
    // Like logtime: "True" sets global, and any other value leaves it untouched.
    if (strcasecmp(value.c_str(), "true") == 0) {
        static_cast<CXmlDataTypeBase*>(element)->SetGlobal(true);
    }
}

// The page root above a new element, found by walking up its parents.
CXmlRoot* RootAbove(CXmlElement* element) {
    // An element whose topmost ancestor is not a page root yields null, so the callers below then
    // register nothing.
    CXmlElement* root = nullptr;
    element->GetRoot(&root);
    return root != nullptr && root->GetElementType() == XML_ELEMENT_ROOT
               ? static_cast<CXmlRoot*>(root)
               : nullptr;
}

// The page root learns its (last) events element.
bool StepEvents(CXmlElementSinkImpl& sink, CXmlElement* element) {
    // Unlike RootAbove, this asks the sink for its page root instead of walking the element's
    // parents.
    CXmlRoot* root = sink.GetPageRoot();
    if (root == nullptr) {
        MarkupvmTrace(
            "Markupvm Parser can not find root element ,maybe wrong schema, Missing nimblang "
            "schema");
        // A missing root is traced but still returns true, so the page goes on parsing with its
        // events unregistered.
        return true;
    }
    root->SetEvents(static_cast<CXmlEvents*>(element));
    return true;
}

// An include whose insert is exactly "true" queues its src in the page root;
// a src queued already is not queued twice.
bool StepInclude(CXmlElementSinkImpl& sink, CXmlElement* element) {
    // The cast relies on StepInclude sitting only in the include row, which creates CXmlLoad.
    CXmlLoad* load = static_cast<CXmlLoad*>(element);
    CXmlRoot* root = sink.GetPageRoot();
    // insert is compared case-sensitively, so insert="TRUE" queues nothing, unlike the
    // case-insensitive "true" tests above. The step reads insert and src (members 2 and 1), so it
    // sees only values already stored.
    if (root != nullptr && load->GetInsert() == "true") {
        root->AddInclude(load->GetSrc());
    }
    return true;
}

// A define is registered under its name (its second string member: the
// first holds the value); a name taken already keeps its first define.
bool StepDefine(CXmlElementSinkImpl&, CXmlElement* element) {
    // A define is registered in the page root found above it. A define in a tree without a page
    // root stays unregistered.
    CXmlRoot* root = RootAbove(element);
    if (root != nullptr) {
        root->AddDefine(element->GetStringAttr2(), element);
    }
    return true;
}

// A class is registered under its name (its first string member); a name
// taken already keeps its first class.
bool StepClass(CXmlElementSinkImpl&, CXmlElement* element) {
    CXmlRoot* root = RootAbove(element);
    if (root != nullptr) {
        root->AddClass(element->GetStringAttr1(), element);
    }
    return true;
}

// A function's kind comes from where it stands: under the page root a
// named definition (registered in the root; a taken name keeps the first)
// or a plain block; in a class section a definition; elsewhere a call site
// when it names a function or a callback, else a plain block.
bool StepFunction(CXmlElementSinkImpl&, CXmlElement* element) {
    CXmlFunction* function = static_cast<CXmlFunction*>(element);
    CXmlElement* parent = nullptr;
    element->GetParent(&parent);
    // With no parent the type is -1, which falls to the last branch.
    const int parentType = parent != nullptr ? parent->GetElementType() : -1;
    // Under nimblang, <function name="f"> becomes a definition registered as f. <function> without
    // a name becomes a root block.
    if (parentType == XML_ELEMENT_ROOT) {
        const bool named = !function->GetStringAttr1().empty();
        function->SetKind(named ? CXmlFunction::KIND_DEFINITION : CXmlFunction::KIND_ROOT_BLOCK);
        if (named) {
            static_cast<CXmlRoot*>(parent)->AddFunction(function->GetName(), function);
        }
    } else if (parentType == XML_ELEMENT_PRIVATE || parentType == XML_ELEMENT_PUBLIC ||
               parentType == XML_ELEMENT_PROTECTED) {
        function->SetKind(CXmlFunction::KIND_DEFINITION);
    } else {
        // Elsewhere, <function name="f"> or <function callback="cb"> inside an if is a call, and a
        // bare <function> inside a while is a block. Name is member 1 and callback member 2, per
        // the function rules.
        const bool named =
            !function->GetStringAttr1().empty() || !function->GetStringAttr2().empty();
        function->SetKind(named ? CXmlFunction::KIND_CALL : CXmlFunction::KIND_BLOCK);
    }
    return true;
}

// Parameters take their kind from their parent: 3 (arguments) under "new",
// the function's kind under a function, 0 elsewhere; a parameters element
// without a parent stops the page.
bool StepParameters(CXmlElementSinkImpl&, CXmlElement* element) {
    CXmlElement* parent = nullptr;
    // Returning false stops the page. Parameters at the top of a tree, with no parent, are treated
    // as an error.
    if (element->GetParent(&parent) != AW_OK || parent == nullptr) {
        return false;
    }
    CXmlParameters* parameters = static_cast<CXmlParameters*>(element);
    if (parent->GetElementType() == XML_ELEMENT_NEW) {
        parameters->SetKind(CXmlFunction::KIND_CALL);
    } else if (parent->GetElementType() == XML_ELEMENT_FUNCTION) {
        // Parameters copy the kind the parent function holds when this step runs, which is the
        // kind StepFunction gave it.
        parameters->SetKind(static_cast<CXmlFunction*>(parent)->GetKind());
    } else {
        parameters->SetKind(0);
    }
    return true;
}

// A handler is registered under its event text, wherever it stands; a text
// registered already keeps its first handler.
bool StepOnEvent(CXmlElementSinkImpl&, CXmlElement* element) {
    // The event text is stored as written; the header of CXmlPage says how lookups match it.
    CXmlRoot* root = RootAbove(element);
    if (root != nullptr) {
        root->AddEventHandler(static_cast<CXmlOnEvent*>(element)->GetEvent(), element);
    }
    return true;
}

// One pointer per member index 1 to 7 lets the rule rows name a setter by index. Index N writes
// through SetStringAttr(N, ...).
const XmlAttrSetter kAttr1 = &SetAttr<1>;
const XmlAttrSetter kAttr2 = &SetAttr<2>;
const XmlAttrSetter kAttr3 = &SetAttr<3>;
const XmlAttrSetter kAttr4 = &SetAttr<4>;
const XmlAttrSetter kAttr5 = &SetAttr<5>;
const XmlAttrSetter kAttr6 = &SetAttr<6>;
const XmlAttrSetter kAttr7 = &SetAttr<7>;
// A setter of the element class itself, filled in with that class.
const XmlAttrSetter kClassSetter = nullptr;

// In PREFIX mode, a written name is compared over the shorter of its own length and the rule's
// cap. The cap defaults to the rule name's length when it is 0; see XmlAttrMatches.
const EXmlAttrMatch P = XML_MATCH_PREFIX;
// In LEADING mode, a written name must begin with the whole rule name, in any case. The cap column
// is ignored for these rules.
const EXmlAttrMatch L = XML_MATCH_LEADING;

// The accepted attributes.  A set is a tag, or one of the declaration orders
// "decl-A" to "decl-K" that several declaration tags share.  Setters named
// kClassSetter belong to element classes that are not part of the engine yet.
const SXmlAttrRule kAttrRules[] = {
    // Structure and control flow.
    {"nimblang", "xmlns", P, 0, &SetRootXmlns},
    {"nimblang", "scope", P, 0, &SetRootScope},
    {"include", "insert", P, 0, kAttr2},
    {"include", "refresh", P, 0, kAttr3},
    {"include", "src", P, 0, kAttr1},
    {"class", "name", P, 0, kAttr1},
    {"class", "extend", P, 0, kAttr2},
    {"function", "name", P, 0, kAttr1},
    {"function", "callback", P, 0, kAttr2},
    {"function", "class", P, 0, kAttr3},
    {"define", "name", P, 0, kAttr2},
    {"define", "value", P, 0, kAttr1},
    {"label", "name", L, 0, &SetLabelName},
    {"if", "cond", P, 0, kAttr1},
    {"elseif", "cond", P, 0, kAttr1},
    {"switch", "value", P, 0, kAttr1},
    {"case", "value", P, 0, &SetCaseValue},
    {"for", "var", P, 0, &SetForVar},
    {"for", "to", P, 0, &SetForTo},
    {"for", "from", P, 0, &SetForFrom},
    {"for", "in", P, 0, kAttr4},
    {"while", "cond", P, 0, kAttr1},
    {"goto", "label", P, 0, kAttr1},
    {"exit", "onevent", P, 0, &SetExitOnEvent},
    {"end", "reason", P, 4, kAttr2},
    {"end", "recordfile", P, 0, kAttr1},
    // Events, sessions, calls, scripts and logging.
    {"onevent", "event", P, 0, &SetOnEventEvent},
    {"raise", "event", P, 0, kAttr1},
    {"raise", "name", P, 0, kAttr2},
    {"raise", "params", P, 0, kAttr3},
    {"raise", "messageblock", P, 0, kAttr5},
    {"raise", "bundleid", P, 0, kAttr4},
    {"raise", "targetclass", P, 0, kAttr6},
    {"raise", "detachclass", P, 0, kAttr7},
    {"wait", "event", L, 0, kAttr2},
    {"wait", "xid", L, 0, kAttr3},
    {"wait", "transportid", L, 0, kAttr1},
    {"wait", "timeoutgoto", L, 0, kAttr6},
    {"wait", "timeout", L, 0, kAttr5},
    {"wait", "dialog", L, 0, kAttr4},
    {"wait", "detachclass", L, 0, kAttr7},
    {"timer", "method", P, 0, kAttr2},
    {"timer", "event", P, 0, kAttr4},
    {"timer", "name", P, 0, kAttr1},
    {"timer", "timeout", P, 0, kAttr3},
    {"forward", "bundleid", P, 9, kAttr1},
    {"createbundle", "bundleid", P, 0, kAttr1},
    {"createbundle", "src", P, 0, kAttr2},
    {"createbundle", "params", P, 0, kAttr3},
    {"destroybundle", "bundleid", P, 0, kAttr1},
    {"activebundle", "bundleid", P, 0, kAttr1},
    {"deactivebundle", "bundleid", P, 0, kAttr1},
    {"application", "method", P, 0, &SetApplicationMethod},
    {"application", "params", P, 0, kAttr2},
    {"application", "event", P, 0, kAttr3},
    {"localcall", "method", P, 0, kAttr1},
    {"localcall", "inparam", P, 0, kAttr2},
    {"localcall", "outparam", P, 0, kAttr3},
    {"remotecall", "method", P, 0, kAttr1},
    {"remotecall", "params", P, 0, kAttr2},
    {"remoteeventcall", "method", P, 0, kAttr1},
    {"remoteeventcall", "params", P, 0, kAttr2},
    {"remoteeventcall", "msgblock", P, 0, kAttr3},
    {"jsonsrc", "src", P, 0, kAttr1},
    {"xmlsrc", "src", P, 0, kAttr1},
    {"html", "file", P, 0, kAttr1},
    {"messageblocksrc", "src", P, 0, kAttr1},
    {"pythonfile", "file", P, 0, kAttr1},
    {"evaluatescript", "input", P, 0, kAttr1},
    {"evaluatescript", "output", P, 0, kAttr2},
    {"log", "level", P, 0, &SetLogLevel},
    {"logconfig", "dest", P, 0, &SetLogDest},
    {"logconfig", "filename", P, 4, &SetLogFileName},
    {"logconfig", "level", P, 0, &SetLogLevel},
    {"logconfig", "maxsize", P, 0, &SetLogMaxSize},
    {"logconfig", "logtime", P, 8, &SetLogTime},
    {"logconfig", "logturnoff", P, 0, &SetLogTurnOff},
    // Data statements and class members.
    {"set", "attr", P, 0, kAttr2},
    {"set", "name", P, 0, kAttr1},
    {"set", "paramname", P, 0, kAttr4},
    {"set", "paramvarname", P, 0, kAttr5},
    {"set", "value", P, 0, kAttr3},
    {"set", "reset", L, 0, &SetSetReset},
    {"set", "reference", L, 0, &SetSetReference},
    {"set", "class", L, 0, kAttr7},
    {"insert", "name", P, 0, kAttr1},
    {"insert", "key", P, 0, kAttr2},
    {"insert", "value", P, 0, kAttr3},
    {"remove", "name", P, 0, kAttr1},
    {"remove", "key", P, 0, kAttr2},
    {"remove", "value", P, 0, kAttr3},
    {"lookup", "name", P, 0, kAttr1},
    {"lookup", "key", P, 0, kAttr2},
    {"lookup", "output", P, 0, kAttr3},
    {"lookup", "reference", P, 0, kAttr4},
    {"clear", "name", P, 0, kAttr1},
    {"popfront", "name", P, 0, kAttr1},
    {"popfront", "output", P, 0, kAttr2},
    {"pushback", "name", P, 0, kAttr1},
    {"pushback", "value", P, 0, kAttr2},
    {"reference", "variable", P, 0, kAttr1},
    {"new", "name", P, 0, kAttr1},
    {"new", "class", P, 0, kAttr2},
    {"delete", "name", P, 0, kAttr1},
    {"operator", "name", P, 0, kAttr1},
    {"operator", "operator", P, 0, kAttr2},
    {"operator", "right", P, 0, kAttr4},
    {"operator", "left", P, 0, kAttr3},
    {"operator", "value", P, 0, kAttr5},
    {"read", "name", P, 0, kAttr1},
    {"read", "value", P, 0, kAttr2},
    {"write", "name", P, 0, kAttr1},
    {"write", "value", P, 0, kAttr2},
    {"streamfrom", "msgblk", P, 0, kAttr1},
    {"streamfrom", "var", P, 0, kAttr2},
    {"streamto", "msgblk", P, 0, kAttr1},
    {"streamto", "var", P, 0, kAttr2},
    // Declarations: name 1st, keytype 2nd, valuetype (and type) 3rd, value
    // 4th, size 5th, reference 6th; in, out and global through
    // CXmlDataTypeBase::SetIn, SetOut and SetGlobal ("true", any case).
    {"decl-A", "name", P, 0, kAttr1},
    {"decl-A", "value", P, 0, kAttr4},
    {"decl-A", "reference", P, 0, kAttr6},
    {"decl-A", "in", P, 0, &SetDeclIn},
    {"decl-A", "out", P, 0, &SetDeclOut},
    {"decl-A", "global", P, 0, &SetDeclGlobal},
    {"decl-B", "name", P, 0, kAttr1},
    {"decl-B", "value", L, 0, kAttr4},
    {"decl-B", "reference", P, 0, kAttr6},
    {"decl-B", "in", L, 0, &SetDeclIn},
    {"decl-B", "out", L, 0, &SetDeclOut},
    {"decl-B", "global", P, 0, &SetDeclGlobal},
    {"decl-C", "name", P, 0, kAttr1},
    {"decl-C", "value", P, 0, kAttr4},
    {"decl-C", "in", L, 0, &SetDeclIn},
    {"decl-C", "out", L, 0, &SetDeclOut},
    {"decl-C", "reference", P, 0, kAttr6},
    {"decl-C", "global", P, 0, &SetDeclGlobal},
    {"decl-D", "name", P, 0, kAttr1},
    {"decl-D", "value", P, 0, kAttr4},
    {"decl-D", "size", P, 0, kAttr5},
    {"decl-D", "in", L, 0, &SetDeclIn},
    {"decl-D", "out", L, 0, &SetDeclOut},
    {"decl-D", "reference", P, 0, kAttr6},
    {"decl-D", "global", P, 0, &SetDeclGlobal},
    {"decl-E", "name", P, 0, kAttr1},
    {"decl-E", "size", P, 0, kAttr5},
    {"decl-E", "value", P, 0, kAttr4},
    {"decl-E", "reference", P, 0, kAttr6},
    {"decl-E", "in", P, 0, &SetDeclIn},
    {"decl-E", "out", P, 0, &SetDeclOut},
    {"decl-E", "global", P, 0, &SetDeclGlobal},
    {"decl-F", "name", P, 0, kAttr1},
    {"decl-F", "size", L, 0, kAttr5},
    {"decl-F", "valuetype", L, 0, kAttr3},
    {"decl-F", "value", L, 0, kAttr4},
    {"decl-F", "reference", P, 0, kAttr6},
    {"decl-F", "in", L, 0, &SetDeclIn},
    {"decl-F", "out", L, 0, &SetDeclOut},
    {"decl-F", "global", P, 0, &SetDeclGlobal},
    {"decl-G", "name", P, 0, kAttr1},
    {"decl-G", "valuetype", L, 0, kAttr3},
    {"decl-G", "value", L, 0, kAttr4},
    {"decl-G", "reference", P, 0, kAttr6},
    {"decl-G", "in", L, 0, &SetDeclIn},
    {"decl-G", "out", L, 0, &SetDeclOut},
    {"decl-G", "global", P, 0, &SetDeclGlobal},
    {"decl-H", "name", P, 0, kAttr1},
    {"decl-H", "valuetype", L, 0, kAttr3},
    {"decl-H", "keytype", L, 0, kAttr2},
    {"decl-H", "value", L, 0, kAttr4},
    {"decl-H", "reference", P, 0, kAttr6},
    {"decl-H", "in", L, 0, &SetDeclIn},
    {"decl-H", "out", L, 0, &SetDeclOut},
    {"decl-H", "global", P, 0, &SetDeclGlobal},
    {"decl-I", "name", P, 0, kAttr1},
    {"decl-I", "keytype", P, 5, kAttr2},
    {"decl-I", "valuetype", P, 6, kAttr3},
    {"decl-I", "value", P, 0, kAttr4},
    {"decl-I", "reference", P, 0, kAttr6},
    {"decl-I", "in", P, 0, &SetDeclIn},
    {"decl-I", "out", P, 0, &SetDeclOut},
    {"decl-I", "global", P, 0, &SetDeclGlobal},
    {"decl-J", "name", L, 0, kAttr1},
    {"decl-J", "value", L, 0, kAttr4},
    {"decl-J", "type", L, 0, kAttr3},
    {"decl-J", "reference", L, 0, kAttr6},
    {"decl-J", "in", L, 0, &SetDeclIn},
    {"decl-J", "out", L, 0, &SetDeclOut},
    {"decl-J", "global", P, 0, &SetDeclGlobal},
    {"decl-K", "name", P, 0, kAttr1},
    {"decl-K", "type", P, 0, kAttr3},
    {"decl-K", "value", P, 0, kAttr4},
    {"decl-K", "global", P, 0, &SetDeclGlobal},
    {"decl-K", "reference", P, 0, kAttr6},
    {"decl-K", "in", L, 0, &SetDeclIn},
    {"decl-K", "out", L, 0, &SetDeclOut},
    // Container, byte, stream and file operations.
    {"append", "name", P, 0, kAttr1},
    {"append", "value", P, 0, kAttr2},
    {"update", "name", P, 0, kAttr1},
    {"update", "key", P, 0, kAttr2},
    {"update", "value", P, 0, kAttr3},
    {"front", "name", P, 0, kAttr1},
    {"front", "output", P, 0, kAttr2},
    {"back", "name", P, 0, kAttr1},
    {"back", "output", P, 0, kAttr2},
    {"top", "name", P, 0, kAttr1},
    {"top", "output", P, 0, kAttr2},
    {"size", "name", P, 0, kAttr1},
    {"size", "output", P, 0, kAttr2},
    {"empty", "name", P, 0, kAttr1},
    {"empty", "output", P, 0, kAttr2},
    {"pop", "name", P, 0, kAttr1},
    {"push", "name", P, 0, kAttr1},
    {"push", "value", P, 0, kAttr2},
    {"erase", "name", P, 0, kAttr1},
    {"erase", "iterator", P, 0, kAttr2},
    {"bytecpy", "dst", P, 0, kAttr1},
    {"bytecpy", "src", P, 0, kAttr2},
    {"bytecpy", "size", P, 0, kAttr3},
    {"bytezero", "name", P, 0, kAttr1},
    {"bytewrite", "bytes", P, 0, kAttr1},
    {"bytewrite", "msgblk", P, 0, kAttr2},
    {"bytewrite", "size", P, 0, kAttr3},
    {"byteread", "bytes", P, 0, kAttr1},
    {"byteread", "msgblk", P, 0, kAttr2},
    {"byteread", "size", P, 0, kAttr3},
    {"streamfrombyte", "var", P, 0, kAttr1},
    {"streamfrombyte", "bytes", P, 0, kAttr2},
    {"streamfrombyte", "index", P, 0, kAttr3},
    {"streamtobyte", "var", P, 0, kAttr1},
    {"streamtobyte", "bytes", P, 0, kAttr2},
    {"streamtobyte", "index", P, 0, kAttr3},
    {"readdir", "dir", P, 0, kAttr1},
    {"readdir", "list", P, 0, kAttr2},
    {"file", "method", P, 0, kAttr1},
    {"file", "name", P, 0, kAttr2},
    {"file", "data", P, 0, kAttr3},
};

// Short names keep each tag row on one line. Every row without an attribute set has NONE, and
// every row with one has ALL, QUIET or FIRST.
const EXmlAttrWalk ALL = XML_WALK_ALL;
const EXmlAttrWalk QUIET = XML_WALK_ALL_QUIET;
// FIRST appears only on rows whose set has a single rule: if, elseif, while, goto, exit and
// forward.
const EXmlAttrWalk FIRST = XML_WALK_FIRST;
const EXmlAttrWalk NONE = XML_WALK_NONE;
const EXmlTextKind LINE = XML_TEXT_LINE;
// CONTENT marks applicationdata, log and httpcontent.
const EXmlTextKind CONTENT = XML_TEXT_CONTENT;
// BODY marks only jsonbody and xmlbody, the two rows that carry a body appender.
const EXmlTextKind BODY = XML_TEXT_BODY;
// SCRIPT marks script and python.
const EXmlTextKind SCRIPT = XML_TEXT_SCRIPT;

// The tags in registration order.  A null factory stands for an element
// class that is not part of the engine yet; its row is complete otherwise,
// so adding the class means filling in the factory, the class setters of
// its attribute set, its body appender and its own step.
const SXmlTagRow kTagRows[] = {
    {"application", &Create<CXmlApplication>, "application", ALL, LINE, nullptr, nullptr},
    {"applicationdata", &Create<CXmlApplicationData>, nullptr, NONE, CONTENT, nullptr, nullptr},
    {"else", &Create<CXmlElse>, nullptr, NONE, LINE, nullptr, nullptr},
    {"elseif", &Create<CXmlElseIf>, "elseif", FIRST, LINE, nullptr, nullptr},
    {"end", &Create<CXmlEnd>, "end", ALL, LINE, nullptr, nullptr},
    {"events", &Create<CXmlEvents>, nullptr, NONE, LINE, nullptr, &StepEvents},
    {"exit", &Create<CXmlExit>, "exit", FIRST, LINE, nullptr, nullptr},
    {"for", &Create<CXmlFor>, "for", ALL, LINE, nullptr, nullptr},
    {"while", &Create<CXmlWhile>, "while", FIRST, LINE, nullptr, nullptr},
    {"forward", &Create<CXmlForward>, "forward", FIRST, LINE, nullptr, nullptr},
    {"function", &Create<CXmlFunction>, "function", ALL, LINE, nullptr, &StepFunction},
    {"goto", &Create<CXmlGoto>, "goto", FIRST, LINE, nullptr, nullptr},
    {"if", &Create<CXmlIf>, "if", FIRST, LINE, nullptr, nullptr},
    {"then", &Create<CXmlThen>, nullptr, NONE, LINE, nullptr, nullptr},
    {"include", &Create<CXmlLoad>, "include", ALL, LINE, nullptr, &StepInclude},
    {"log", &Create<CXmlLog>, "log", ALL, CONTENT, nullptr, nullptr},
    {"createbundle", &Create<CXmlNewSession>, "createbundle", ALL, LINE, nullptr, nullptr},
    {"onevent", &Create<CXmlOnEvent>, "onevent", QUIET, LINE, nullptr, &StepOnEvent},
    {"raise", &Create<CXmlRaise>, "raise", ALL, LINE, nullptr, nullptr},
    {"script", &Create<CXmlScript>, nullptr, NONE, SCRIPT, nullptr, nullptr},
    {"python", &Create<CXmlPython>, nullptr, NONE, SCRIPT, nullptr, nullptr},
    {"set", &Create<CXmlSet>, "set", ALL, LINE, nullptr, nullptr},
    {"wait", &Create<CXmlWait>, "wait", ALL, LINE, nullptr, nullptr},
    {"nimblang", &Create<CXmlRoot>, "nimblang", ALL, LINE, nullptr, nullptr},
    {"label", &Create<CXmlLabel>, "label", ALL, LINE, nullptr, nullptr},
    {"parameters", &Create<CXmlParameters>, nullptr, NONE, LINE, nullptr, &StepParameters},
    {"jsonbody", &Create<CXmlJsonBody>, nullptr, NONE, BODY, &CXmlJsonBody::AppendBodyText,
     nullptr},
    {"jsonsrc", &Create<CXmlJsonSrc>, "jsonsrc", ALL, LINE, nullptr, nullptr},
    {"xmlbody", &Create<CXmlXmlBody>, nullptr, NONE, BODY, &CXmlJsonBody::AppendBodyText, nullptr},
    {"xmlsrc", &Create<CXmlXmlSrc>, "xmlsrc", ALL, LINE, nullptr, nullptr},
    {"html", &Create<CXmlHtml>, "html", ALL, LINE, nullptr, nullptr},
    {"pythonfile", &Create<CXmlPythonFile>, "pythonfile", QUIET, LINE, nullptr, nullptr},
    {"define", &Create<CXmlDefine>, "define", ALL, LINE, nullptr, &StepDefine},
    {"localcall", &Create<CXmlLocalCall>, "localcall", ALL, LINE, nullptr, nullptr},
    {"remotecall", &Create<CXmlRemoteCall>, "remotecall", ALL, LINE, nullptr, nullptr},
    {"remoteeventcall", &Create<CXmlRemoteEventCall>, "remoteeventcall", ALL, LINE, nullptr,
     nullptr},
    {"httpcontent", &Create<CXmlHttpContent>, nullptr, NONE, CONTENT, nullptr, nullptr},
    {"evaluatescript", &Create<CXmlEvaluateScript>, "evaluatescript", ALL, LINE, nullptr, nullptr},
    {"reference", &Create<CXmlReference>, "reference", ALL, LINE, nullptr, nullptr},
    {"destroybundle", &Create<CXmlDeleteSession>, "destroybundle", ALL, LINE, nullptr, nullptr},
    {"insert", &Create<CXmlInsert>, "insert", ALL, LINE, nullptr, nullptr},
    {"remove", &Create<CXmlRemove>, "remove", ALL, LINE, nullptr, nullptr},
    {"lookup", &Create<CXmlLookup>, "lookup", ALL, LINE, nullptr, nullptr},
    {"clear", &Create<CXmlClear>, "clear", ALL, LINE, nullptr, nullptr},
    {"timer", &Create<CXmlTime>, "timer", ALL, LINE, nullptr, nullptr},
    {"class", &Create<CXmlClass>, "class", ALL, LINE, nullptr, &StepClass},
    {"logconfig", &Create<CXmlLogConfig>, "logconfig", ALL, LINE, nullptr, nullptr},
    {"private", &Create<CXmlPrivate>, nullptr, NONE, LINE, nullptr, nullptr},
    {"public", &Create<CXmlPublic>, nullptr, NONE, LINE, nullptr, nullptr},
    {"new", &Create<CXmlNew>, "new", ALL, LINE, nullptr, nullptr},
    {"protected", &Create<CXmlProtected>, nullptr, NONE, LINE, nullptr, nullptr},
    {"delete", &Create<CXmlDelete>, "delete", ALL, LINE, nullptr, nullptr},
    {"streamfrom", &Create<CXmlStreamFrom>, "streamfrom", ALL, LINE, nullptr, nullptr},
    {"streamto", &Create<CXmlStreamTo>, "streamto", ALL, LINE, nullptr, nullptr},
    {"messageblocksrc", &Create<CXmlMessageBlockSrc>, "messageblocksrc", ALL, LINE, nullptr,
     nullptr},
    {"read", &Create<CXmlRead>, "read", ALL, LINE, nullptr, nullptr},
    {"write", &Create<CXmlWrite>, "write", ALL, LINE, nullptr, nullptr},
    {"operator", &Create<CXmlOperator>, "operator", ALL, LINE, nullptr, nullptr},
    {"activebundle", &Create<CXmlActiveBundle>, "activebundle", ALL, LINE, nullptr, nullptr},
    {"deactivebundle", &Create<CXmlDeactiveBundle>, "deactivebundle", ALL, LINE, nullptr, nullptr},
    {"popfront", &Create<CXmlPopFront>, "popfront", ALL, LINE, nullptr, nullptr},
    {"pushback", &Create<CXmlPushBack>, "pushback", ALL, LINE, nullptr, nullptr},
    {"assert", &Create<CXmlAssert>, nullptr, NONE, LINE, nullptr, nullptr},
    {"continue", &Create<CXmlContinue>, nullptr, NONE, LINE, nullptr, nullptr},
    {"break", &Create<CXmlBreak>, nullptr, NONE, LINE, nullptr, nullptr},
    {"switch", &Create<CXmlSwitch>, "switch", ALL, LINE, nullptr, nullptr},
    {"case", &Create<CXmlCase>, "case", ALL, LINE, nullptr, nullptr},
    {"default", &Create<CXmlDefault>, nullptr, NONE, LINE, nullptr, nullptr},
    {"int8", &Create<CXmlInt8>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"int16", &Create<CXmlInt16>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"int32", &Create<CXmlInt32>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"int64", &Create<CXmlInt64>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"uint8", &Create<CXmlUInt8>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"uint16", &Create<CXmlUInt16>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"uint32", &Create<CXmlUInt32>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"uint64", &Create<CXmlUInt64>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"string", &Create<CXmlString>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"double", &Create<CXmlDouble>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"boolean", &Create<CXmlBoolean>, "decl-C", ALL, LINE, nullptr, nullptr},
    {"bytes", &Create<CXmlBytes>, "decl-D", ALL, LINE, nullptr, nullptr},
    {"object", &Create<CXmlDataTypeObject>, "decl-C", ALL, LINE, nullptr, nullptr},
    {"messageblock", &Create<CXmlMessageBlock>, "decl-E", ALL, LINE, nullptr, nullptr},
    {"pair", &Create<CXmlPair>, "decl-I", ALL, LINE, nullptr, nullptr},
    {"params", &Create<CXmlParams>, "decl-J", ALL, LINE, nullptr, nullptr},
    {"hashmap", &Create<CXmlHashMap>, "decl-H", ALL, LINE, nullptr, nullptr},
    {"list", &Create<CXmlList>, "decl-G", ALL, LINE, nullptr, nullptr},
    {"vector", &Create<CXmlVector>, "decl-F", ALL, LINE, nullptr, nullptr},
    {"hashmap-iterator", &Create<CXmlHashMapIterator>, "decl-H", ALL, LINE, nullptr, nullptr},
    {"list-iterator", &Create<CXmlListIterator>, "decl-G", ALL, LINE, nullptr, nullptr},
    {"vector-iterator", &Create<CXmlVectorIterator>, "decl-G", ALL, LINE, nullptr, nullptr},
    {"long", &Create<CXmlLong>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"append", &Create<CXmlAppend>, "append", ALL, LINE, nullptr, nullptr},
    {"array", &Create<CXmlArray>, "decl-F", ALL, LINE, nullptr, nullptr},
    {"array-iterator", &Create<CXmlArrayIterator>, "decl-G", ALL, LINE, nullptr, nullptr},
    {"pointer", &Create<CXmlPointer>, "decl-C", ALL, LINE, nullptr, nullptr},
    {"pyvariable", &Create<CXmlPyVariable>, "decl-A", ALL, LINE, nullptr, nullptr},
    {"bytecpy", &Create<CXmlBytecpy>, "bytecpy", ALL, LINE, nullptr, nullptr},
    {"bytezero", &Create<CXmlByteZero>, "bytezero", ALL, LINE, nullptr, nullptr},
    {"bytewrite", &Create<CXmlByteWriteToMsgBlk>, "bytewrite", ALL, LINE, nullptr, nullptr},
    {"byteread", &Create<CXmlByteReadFromMsgBlk>, "byteread", ALL, LINE, nullptr, nullptr},
    {"streamfrombyte", &Create<CXmlStreamFromByte>, "streamfrombyte", ALL, LINE, nullptr, nullptr},
    {"streamtobyte", &Create<CXmlStreamToByte>, "streamtobyte", ALL, LINE, nullptr, nullptr},
    {"update", &Create<CXmlUpdate>, "update", ALL, LINE, nullptr, nullptr},
    {"longmap", &Create<CXmlLongMap>, "decl-G", ALL, LINE, nullptr, nullptr},
    {"longmap-iterator", &Create<CXmlLongMapIterator>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"stringmap", &Create<CXmlStringMap>, "decl-G", ALL, LINE, nullptr, nullptr},
    {"stringmap-iterator", &Create<CXmlStringMapIterator>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"stringstring", &Create<CXmlStringString>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"stringstring-iterator", &Create<CXmlStringStringIterator>, "decl-B", ALL, LINE, nullptr,
     nullptr},
    {"longstring", &Create<CXmlLongString>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"longstring-iterator", &Create<CXmlLongStringIterator>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"longlong", &Create<CXmlLongLong>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"longlong-iterator", &Create<CXmlLongLongIterator>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"stringlong", &Create<CXmlStringLong>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"stringlong-iterator", &Create<CXmlStringLongIterator>, "decl-B", ALL, LINE, nullptr, nullptr},
    {"stack", &Create<CXmlStack>, "decl-G", ALL, LINE, nullptr, nullptr},
    {"queue", &Create<CXmlQueue>, "decl-G", ALL, LINE, nullptr, nullptr},
    {"front", &Create<CXmlFront>, "front", ALL, LINE, nullptr, nullptr},
    {"back", &Create<CXmlBack>, "back", ALL, LINE, nullptr, nullptr},
    {"top", &Create<CXmlTop>, "top", ALL, LINE, nullptr, nullptr},
    {"pop", &Create<CXmlPop>, "pop", ALL, LINE, nullptr, nullptr},
    {"push", &Create<CXmlPush>, "push", ALL, LINE, nullptr, nullptr},
    {"size", &Create<CXmlSize>, "size", ALL, LINE, nullptr, nullptr},
    {"empty", &Create<CXmlEmpty>, "empty", ALL, LINE, nullptr, nullptr},
    {"erase", &Create<CXmlErase>, "erase", ALL, LINE, nullptr, nullptr},
    {"readdir", &Create<CXmlReadDir>, "readdir", ALL, LINE, nullptr, nullptr},
    {"file", &Create<CXmlFile>, "file", ALL, LINE, nullptr, nullptr},
    {"variable", &Create<CXmlVariable>, "decl-K", ALL, LINE, nullptr, nullptr},
};

}  // namespace

const SXmlTagRow* GetXmlTagRows(size_t& count) {
    // The count is fixed at compile time, and the static table stays valid for the whole program.
    count = sizeof(kTagRows) / sizeof(kTagRows[0]);
    return kTagRows;
}

const SXmlAttrRule* GetXmlAttrRules(size_t& count) {
    // Each set's rules are contiguous in the table. MatchXmlAttribute takes pointers, so a caller
    // can pass just one set's rules.
    count = sizeof(kAttrRules) / sizeof(kAttrRules[0]);
    return kAttrRules;
}

bool XmlAttrMatches(const SXmlAttrRule& rule, const char* attrName) {
    size_t nameLen = strlen(rule.pszName);
    if (rule.eMatch == XML_MATCH_LEADING) {
        // Take wait's timeout rule. "TimeoutMs" matches, since it begins with all seven letters.
        // "time" fails, because its NUL meets 'o' within the seven bytes compared.
        return strncasecmp(attrName, rule.pszName, nameLen) == 0;
    }
    // The comparison runs over the known name's terminating NUL when the cap
    // is longer than the name, so "bundleidx" does not match "bundleid"
    // compared over 9 bytes.
    size_t len = strlen(attrName);
    // For name, with cap 0, "nam" compares 3 bytes and "names" compares 4, so both match. For
    // end's reason, with cap 4, "reas" and "reasonable" match, but "rest" does not. For decl-I's
    // valuetype, with cap 6, "valuet" is enough.
    size_t cap = rule.nCap != 0 ? rule.nCap : nameLen;
    return strncasecmp(attrName, rule.pszName, len < cap ? len : cap) == 0;
}

const SXmlAttrRule* MatchXmlAttribute(const SXmlAttrRule* const* rules, size_t count,
                                      const char* attrName) {
    // The exact pass comes first. In decl-I, "value" also passes valuetype's prefix test,
    // comparing 5 bytes against cap 6. So only this pass keeps it out of valuetype when that rule
    // comes first in the list.
    for (size_t i = 0; i < count; ++i) {
        if (strcasecmp(rules[i]->pszName, attrName) == 0) {
            return rules[i];
        }
    }
    // The fuzzy pass takes the first matching rule in the order given, so that order decides
    // between rules that both match.
    for (size_t i = 0; i < count; ++i) {
        if (XmlAttrMatches(*rules[i], attrName)) {
            return rules[i];
        }
    }
    // A name matching no rule of the set gives null, and the attribute finds no setter.
    return nullptr;
}

int XmlAtoi(const std::string& text) {
    const char* p = text.c_str();
    // The same whitespace as isspace in the C locale is skipped. An empty or all-blank text
    // reaches the digit loop with nothing to read and yields 0.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
        ++p;
    }
    bool negative = false;
    // A single sign is taken. "+-5" stops at the second sign and yields 0.
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    // Digits are read up to the first non-digit, so "12abc" gives 12 and "0x1F" gives 0.
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        // Holding the value at INT_MAX + 1 keeps value * 10 + 9 far inside long long. It also
        // leaves exactly the magnitude INT_MIN needs.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
        ++p;
    }
    if (negative) {
        // "-2147483648" becomes 2147483648 and then INT_MIN, which fits. Any larger negative
        // magnitude was held at the same value, so it also gives INT_MIN.
        value = -value;
    }
    // Only a positive value can exceed INT_MAX here, so "2147483648" and "99999999999" both return
    // INT_MAX.
    if (value > INT_MAX) {
        value = INT_MAX;
    }
    return static_cast<int>(value);
}
