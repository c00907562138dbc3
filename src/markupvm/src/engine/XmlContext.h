// CXmlContext: the scope a run executes in: its variables and references,
// the parameters of a call, the class objects "thisclass." addresses, the
// event of the run, errors scripts report, and the links to its session, its
// parent and the interpreter that steps it.  Engine thread only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "element/XmlElement.h"
#include "engine/XmlVM.h"
#include "engine/XmlValueContext.h"
#include "values/ValueObject.h"

class CMarkupvm;
class CXmlSession;
class CXmlVM;
class CXmlEvent;
class CClassObject;
class CJSEngineMgr;

// An error a script reported in a context.
class CXmlError {
public:
    CXmlError(int code, const std::string& message) : m_nCode(code), m_strMessage(message) {}
    int GetCode() const { return m_nCode; }
    const std::string& GetMessage() const { return m_strMessage; }

private:
    int m_nCode;
    std::string m_strMessage;
};

// One argument of a call: a value passed by value or a source bound by
// reference.  The argument is made on one step and claimed by the callee on
// a later one; a value destroyed in between reads as null.
class CXmlCallParameter {
public:
    bool IsByReference() const { return m_bByReference; }
    CValueObject* GetValue() const { return m_value.Get(); }
    CValueObject* GetSource() const { return m_source.Get(); }
    void SetByReference(bool byReference) { m_bByReference = byReference; }
    void SetValue(CValueObject* value) { m_value.Set(value); }
    void SetSource(CValueObject* source) { m_source.Set(source); }
    // The value or the source was set and has been destroyed since.
    bool IsGone() const { return m_value.IsGone() || m_source.IsGone(); }

private:
    bool m_bByReference = false;
    CValueRef m_value;
    CValueRef m_source;
};

// What an element keeps for one run between its steps (a loop's position);
// held by the context the element runs in.
class CXmlRunState {
public:
    virtual ~CXmlRunState() = default;
};

class CXmlContext : public CValueObject, public IXmlValueContext {
public:
    typedef std::unordered_map<std::string, CXmlCallParameter> ParameterTable;
    typedef std::unordered_map<std::string, CValueObject*> VariableTable;
    // Names bound to values owned elsewhere (another context's variable, a
    // container's element, a class member): each is resolved again on every
    // use, as its owner may destroy it at any step.
    typedef std::unordered_map<std::string, CValueRef> ReferenceTable;

    explicit CXmlContext(CMarkupvm* engine);
    ~CXmlContext() override;

    // Frees everything the context holds and unlinks it (see the .cpp).
    void Reset() override;
    // Reset and forgets what the destructor forgets, so that the context can
    // serve another run as a new one would (its session keeps spares).
    void Recycle();
    JSObject* CreateJSObject(JSContext* cx) override;

    // A run context; added to the parent's children when there is a parent.
    int Init(CMarkupvm* engine, CXmlSession* session, CXmlContext* parent, CXmlVM* vm,
             CXmlElement* element);
    // A root context: no interpreter.
    int InitRoot(CMarkupvm* engine, CXmlSession* session, CXmlContext* parent,
                 CXmlElement* element);

    CXmlSession* GetSession() const { return m_pSession; }
    CXmlContext* GetParent() const { return m_pParent; }
    bool IsRootContext() const { return m_pParent == nullptr; }
    CXmlElement* GetElement() const { return m_pElement; }
    CXmlVM* GetVM() const { return m_pVM; }
    CMarkupvm* GetContextEngine() const { return m_pContextEngine; }
    CJSEngineMgr* GetJSEngineMgr() const;
    // The global context shared by every session; null when there is none.
    CXmlContext* GetGlobalContext() const;
    // The root context of the session; null without a session.
    CXmlContext* GetRootContext() const;
    bool IsVMRunning() const;
    int GetCallClassObject(CClassObject** out) const;
    int SetCallClassObject(CClassObject* object);
    void PushThisClass(CClassObject* object);
    int GetThisClassObject(CClassObject** out) const;
    bool IsInherit() const { return m_bInherit; }

    // Stores the event (owned) and the inherit flag and makes this context the
    // script manager's current context.
    int SetEvent(CXmlEvent* event, bool inherit);
    CXmlEvent* GetEvent() const { return m_pEvent; }
    // Every context from this one up the parents that holds event lets go of
    // it without destroying it (the caller now owns it); this context's
    // inherit flag is cleared as SetEvent(null, false) does.
    void GiveUpEvent(CXmlEvent* event);
    // The event of the nearest context up the parents that has one.
    CXmlEvent* FindEvent();
    void SetCurrentElement(CXmlElement* element) { m_pCurrentElement = element; }
    CXmlElement* GetCurrentElement() const { return m_pCurrentElement; }

    // Variables.  Names may carry the scope prefixes "context.", "global." and
    // "thisclass.".  10001 for an empty name, 10011 when nothing is found.
    int FindVariable(const std::string& name, CValueObject** out, CValueObject** owner);
    int FindVariable(const std::string& name, CValueObject** out) {
        return FindVariable(name, out, nullptr);
    }
    int LookupLocal(const std::string& name, CValueObject** out);
    int FindClassVariable(const std::string& name, CValueObject** out, CValueObject** owner);
    // Takes ownership of value when the name is new (0); 10001 otherwise.
    int AddVariable(const std::string& name, CValueObject* value);
    // Binds name to a value owned elsewhere: 0 when the name is new, 10001
    // when the name is bound already.  A reference whose value has been
    // destroyed since stays bound and refuses every use: lookups of the
    // name answer 10011 with a trace line, never the freed value and never
    // a variable of the same name further out; rebinding the name (set or
    // lookup by reference, after RemoveVariable) replaces it.
    int AddReference(const std::string& name, CValueObject* value);
    int RemoveVariable(const std::string& name);
    const VariableTable& GetVariables() const { return m_variables; }

    // To be called on every change to what a variable name can resolve to
    // from any context: a variable or reference added or removed, a context
    // that others may search linked, unlinked or reset, a context's inherit
    // flag or class objects changed, a session's root or global context
    // replaced.  Lookups cached before it are not used again.  (Init and
    // Reset of a run's own context without children forget only that
    // context's lookups: no other context searches it.)
    static void BindingsChanged();

    void AddTempObject(CValueObject* value) override;
    void ClearTempObjects() override { ReleaseTempObjects(); }
    void ReleaseTempObjects();

    // Parameters of calls.
    // An argument passed by value belongs to the table that holds it until
    // the callee claims it (its formal parameter takes the value and clears
    // the entry's value).
    ParameterTable& GetParameters() { return m_parameters; }
    // A copy shares the arguments with the table it was made from: only one
    // of the two may be emptied with ClearParameters.
    void SetParameters(const ParameterTable& table) { m_parameters = table; }
    // Disposes of the arguments passed by value that nobody claimed (one the
    // callee does not declare, or a call that failed before its parameters
    // took them), then empties the table.  The context's reset does the same.
    void ClearParameters();
    // The callee's side of a call: the arguments of from's table move into
    // this one, and from is left empty.
    void TakeParameters(CXmlContext* from);
    int GetParameter(const std::string& name, bool& byReference, CValueObject** value,
                     CValueObject** source);
    void SetParameter(const std::string& name, bool byReference, CValueObject* value,
                      CValueObject* source);

    // Errors scripts report.
    int AddError(int code, const std::string& message);
    int ClearErrors();
    int HasErrors(bool& out) const;
    int GetErrors(std::string& out) const;

    // Stepping, scopes and waits, through the interpreter.
    int SetNextStep(XmlStepHandler handler, CXmlElement* element) {
        return m_pVM != nullptr ? m_pVM->SetNextStep(element, handler) : AW_ERROR_FAILURE;
    }
    int PushScope(CXmlElement* element);
    CXmlElement* PopScope();
    int FindLabel(const std::string& name, CXmlElement** out);
    int PopVMContext();
    int WaitEvents(const std::vector<std::string>& keys, int64_t timeout,
                   const std::string& targetElementName);
    int CancelWaitTimer();
    void SetWaitTimerId(int64_t id) { m_nWaitTimerId = id; }
    int64_t GetWaitTimerId() const { return m_nWaitTimerId; }
    bool IsWaitTimeout() const { return m_bWaitTimedOut; }
    void ClearWaitTimeout() { m_bWaitTimedOut = false; }

    // Writes the call-stack banner and the named ancestors to the trace and
    // asks for the end of the session.
    void DumpCallStack();

    // A variable's value is assigned into target; any other text runs as
    // JavaScript whose result goes into target (none: side effects only).
    // 10001 for an empty text, 10011 when the script fails.
    int Evaluate(const std::string& expression, CDataTypeBase* target);
    int Evaluate(const CAWString& expression, CDataTypeBase* target) override {
        return Evaluate(expression.GetRawData(), target);
    }
    // A variable's own value (isNew false) or a value made from the script's
    // result (isNew true: the caller owns it).  10001 for an empty text,
    // 10011 when the script fails.
    int EvaluateToValue(const std::string& expression, CValueObject** out, bool& isNew);
    // Expands the "<$=" define "$>" and "<%=" script "%>" parts of text.
    int EvaluateTemplate(const std::string& text, std::string& out);
    // The value of the page's define of that name.
    bool FindDefineValue(const CAWString& name, CAWString& value) override;
    // The stop of a failed assertion: writes the assertion report of element
    // (the current element when null) and its ancestors to the trace and ends
    // the process.  Does not return.
    [[noreturn]] void Assert(CXmlElement* element);
    // The exit code of that end: a failure, so that whoever started the
    // process does not take the stop for a normal end.
    static const int ASSERT_EXIT_CODE = AW_ERROR_FAILURE;
    int EvaluatePython(const CAWString& name, const CAWString& statement, PyObject*& out,
                       int& isVariable) override;

    // The state element keeps for this run: looked up here and, while the
    // inherit flag holds (a resumed wait), in the contexts above; null when
    // none.  Set stores it here (owned), replacing one element had here.
    CXmlRunState* FindRunState(const CXmlElement* element);
    void SetRunState(const CXmlElement* element, CXmlRunState* state);
    void ClearRunState(const CXmlElement* element);

private:
    // FindVariable past its cache: the search, remembered when it may be.
    int FindAndRemember(const std::string& name, CValueObject** out, CValueObject** owner);
    // The search of FindVariable without its cache.  uncachable is set when
    // the answer hangs on something the binding generation does not follow:
    // a class object's members, or a reference, whose value its owner may
    // destroy at any step.
    // sessionWide is set when the answer came from the session's root or
    // global context, past this context's own tables and its ancestors.
    int Resolve(const std::string& name, CValueObject** out, CValueObject** owner,
                bool& uncachable, bool& sessionWide);
    // The general search (no prefix, or "context.") from this context.
    int SearchChain(const std::string& name, CValueObject** out, CValueObject** owner,
                    bool& uncachable, bool& sessionWide);
    // Whether another context may search this one's tables or pass through
    // it: a root or global context, a context with children, any context
    // without an interpreter.  Changing such a context moves the binding
    // generation on; a run's own context forgets only its own lookups.
    bool IsSeenFromOutside() const;
    // Forgets the lookups remembered from this context's own tables and its
    // ancestors; those answered by the session's root or global context stay.
    void ForgetRunLookups();
    // This context's variables, then its references, under a name that
    // carries no scope prefix any more: AW_OK, AW_ERROR_NOT_FOUND, or
    // LOOKUP_GONE for a reference whose value has been destroyed (traced),
    // which ends the search there.  viaReference is set on a reference hit.
    int LookupBare(const std::string& bare, CValueObject** out, bool* viaReference = nullptr) const;
    static const int LOOKUP_GONE = AW_ERROR_NOT_AVAILABLE;
    // The members of this context's current class object, if it has one.
    int SearchClasses(const std::string& name, CValueObject** out, CValueObject** owner,
                      bool& uncachable) const;
    static int LookupInObjectChain(CClassObject* object, const std::string& name,
                                   CValueObject** out, CValueObject** owner);
    // Into the list of parent's children (parent becomes the parent link);
    // out of its parent's list (the parent link is cleared).
    void LinkToParent(CXmlContext* parent);
    void UnlinkFromParent();
    void ReportEvaluateFailure(const std::string& expression);

    CXmlSession* m_pSession;
    CXmlEvent* m_pEvent;
    CXmlContext* m_pParent;
    CXmlElement* m_pElement;
    bool m_bWaitTimedOut;
    int64_t m_nWaitTimerId;
    // The contexts whose parent this is, linked through their sibling links
    // (a context of a run is linked and unlinked for every event: no
    // allocation).
    CXmlContext* m_pFirstChild = nullptr;
    CXmlContext* m_pPrevSibling = nullptr;
    CXmlContext* m_pNextSibling = nullptr;
    std::vector<CXmlError*> m_errors;
    CXmlVM* m_pVM;
    ParameterTable m_parameters;
    CClassObject* m_pCallClassObject;
    std::vector<CClassObject*> m_thisClasses;
    bool m_bInherit;
    CXmlElement* m_pCurrentElement;
    VariableTable m_variables;
    ReferenceTable m_references;
    CMarkupvm* m_pContextEngine;
    std::vector<CValueObject*> m_temporaries;
    std::unordered_map<const CXmlElement*, CXmlRunState*> m_runStates;
    // Names FindVariable resolved from this context lately (two entries per
    // slot), each valid while the binding generation it was made under holds
    // and, for one found in this context's own tables or its ancestors (not
    // sessionWide), until this context is reset or linked anew.  Entries
    // found in the session's root or global context outlive a run of a
    // recycled context, so that the next event's handler finds them.
    static const size_t LOOKUP_CACHE_SIZE = 16;
    static const size_t LOOKUP_NAME_MAX = 22;
    struct SLookupEntry {
        uint64_t generation = 0;
        // Null: the name was found nowhere.
        CValueObject* value = nullptr;
        bool sessionWide = false;
        uint8_t length = 0;
        char text[LOOKUP_NAME_MAX + 1];
    };
    SLookupEntry m_lookupCache[LOOKUP_CACHE_SIZE];
    // The session the sessionWide entries were made for.
    CXmlSession* m_pLookupSession = nullptr;
    // Whether an entry that is not sessionWide may be in the cache.
    bool m_bRunLookups = false;
    // The entry of m_runStates found last (a loop asks for its state on
    // every pass); cleared whenever that entry is replaced or removed.
    const CXmlElement* m_pLastRunElement = nullptr;
    CXmlRunState* m_pLastRunState = nullptr;
};

// The scope prefixes of variable names; a name carries at most one.
enum EXmlScopePrefix {
    SCOPE_PREFIX_NONE,
    SCOPE_PREFIX_CONTEXT,
    SCOPE_PREFIX_GLOBAL,
    SCOPE_PREFIX_THISCLASS
};
// Which prefix name starts with (case-sensitive), and the length of it.
// Inline: every variable lookup asks, and most names carry none.
inline EXmlScopePrefix GetScopePrefix(const std::string& name, size_t& length) {
    static const char kContext[] = "context.";
    static const char kGlobal[] = "global.";
    static const char kThisClass[] = "thisclass.";
    length = 0;
    if (name.empty()) {
        return SCOPE_PREFIX_NONE;
    }
    const char* prefix = nullptr;
    size_t prefixLength = 0;
    EXmlScopePrefix kind = SCOPE_PREFIX_NONE;
    switch (name[0]) {
        case 'c':
            prefix = kContext;
            prefixLength = sizeof(kContext) - 1;
            kind = SCOPE_PREFIX_CONTEXT;
            break;
        case 'g':
            prefix = kGlobal;
            prefixLength = sizeof(kGlobal) - 1;
            kind = SCOPE_PREFIX_GLOBAL;
            break;
        case 't':
            prefix = kThisClass;
            prefixLength = sizeof(kThisClass) - 1;
            kind = SCOPE_PREFIX_THISCLASS;
            break;
        default:
            return SCOPE_PREFIX_NONE;
    }
    if (name.size() < prefixLength || name.compare(0, prefixLength, prefix, prefixLength) != 0) {
        return SCOPE_PREFIX_NONE;
    }
    length = prefixLength;
    return kind;
}
