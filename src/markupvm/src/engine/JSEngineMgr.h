// CJSEngineMgr: the engine's JavaScript engine manager: one SpiderMonkey
// context and global on the engine thread, evaluation of texts, and the
// conversions between script values and value objects.
//
// A script object that shows a value object keeps two reserved slots: the
// value's address and its object id.  Before a native uses the value it asks
// the engine's object map whether that id still names that address, so an
// object whose value is gone is recognised without touching freed memory.
#pragma once

#include <cstddef>
#include <list>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <jsapi.h>
#include <js/CallArgs.h>

#include "nimbbase/AWString.h"

class CMarkupvm;
class CValueObject;
class CXmlContext;
class CXmlEvent;
class CXmlSession;
class CClassObject;
class CDataTypeBase;
class IXmlValueContext;

class CJSEngineMgr {
public:
    // Reserved slots of every value class.
    enum { SLOT_VALUE = 0, SLOT_OBJECT_ID = 1, VALUE_SLOT_COUNT = 2 };

    explicit CJSEngineMgr(CMarkupvm* engine);
    virtual ~CJSEngineMgr();

    // Once per process, before any context: JS_Init.  False when it fails.
    static bool InitProcess();
    // Once per process, after every context is gone: JS_ShutDown.
    static void ShutDownProcess();

    // Creates the context, its global and realm on the calling thread, which
    // becomes the engine thread: 0, AW_ERROR_NOT_INITIALIZED when the library
    // or the context cannot be set up, AW_ERROR_NULL_POINTER without a global.
    // A manager is initialised at most once: a second call answers 0 while
    // the context lives and AW_ERROR_NOT_INITIALIZED once it was shut down.
    int Init();
    // Drops the cached scripts and prototypes and destroys the context, on the
    // engine thread only: called on another thread it traces and leaves the
    // context alone (a context must not be torn down off its own thread).  A
    // second call does nothing.
    void ShutDown();
    // Whether a context is up and the caller is on its thread: evaluations
    // and conversions need both.
    bool IsUsable() const;

    JSContext* GetJSContext() const { return m_pContext; }
    JSObject* GetGlobal() const;
    CMarkupvm* GetEngine() const { return m_pEngine; }
    // Another engine: nothing of the previous one stays current or known.
    void SetEngine(CMarkupvm* engine);
    // The manager of a script context (its private data); null for a foreign one.
    static CJSEngineMgr* FromContext(JSContext* cx);

    // Makes a context current: its event, itself and its this-class object
    // become what "event", "context" and "thisclass" show (cleared when it
    // has none), and its session the current session.  Always 0.  Runs make
    // contexts current several times for every event, and most events run
    // no script: outside a script run the host objects are brought up to
    // date only when the next script runs (or GetThisClassObject asks), from
    // what the current context holds then.
    int SetCurrentContext(CXmlContext* context);
    // A context that is no CXmlContext (a test's, a declaration's): host
    // objects then see no current context.
    int SetCurrentContext(IXmlValueContext* context);
    int SetCurrentContext(std::nullptr_t) {
        return SetCurrentContext(static_cast<IXmlValueContext*>(nullptr));
    }
    // The current context; an execution context only while it lives.
    IXmlValueContext* GetCurrentContext() const { return GetLiveCurrentContext(); }
    // Whether context is the one made current last (compared as an address:
    // for the owner of a live context that lets it go).
    bool IsCurrentContext(const IXmlValueContext* context) const {
        return context != nullptr && m_pCurrentContext == context;
    }
    // The current context while it lives; null otherwise.
    CXmlContext* GetCurrentXmlContext() const;
    // The current context as evaluations use it: an execution context only
    // while it lives, any other context as it was set.
    IXmlValueContext* GetLiveCurrentContext() const;
    // The current context's session; null without one.
    CXmlSession* GetCurrentSession() const;
    // The event of the nearest context, up from the current one, that has one.
    CXmlEvent* GetCurrentEvent() const;
    // The global context shared by the sessions; null without one.
    CXmlContext* GetGlobalContext() const;
    // The live class object "thisclass" shows; null when none.
    CClassObject* GetThisClassObject() const;

    // Runs text (Latin-1 bytes); with a target the result is stored into it.
    // 0 or AW_ERROR_FAILURE.  The current context's temporaries are destroyed
    // afterwards, whatever the outcome.  Compiled texts are kept (bounded) and
    // run again when the same text comes back.
    int JS_EvaluateScript(const char* text, int length, CDataTypeBase* target);
    // Runs text and gives a value object for its result: an existing value
    // (isNew false) or a new one that the caller owns (isNew true).  0 or
    // AW_ERROR_FAILURE; temporaries are left alone.
    int JS_EvaluateScript(const char* text, int length, CValueObject** out, bool* isNew);

    // The valid value object that a script object shows.
    bool JsvaluetoVar(JS::HandleValue value, CValueObject** out);
    // Stores a script value into target by target's type.
    bool JsvaluetoVar(JS::HandleValue value, CValueObject* target);
    // A value object for a script value: the one an object shows (isNew
    // false), or a new long, double, string or boolean (isNew true).
    bool JsvaluetoVar(JS::HandleValue value, CValueObject** out, bool* isNew);
    // The script value of a value object: a new script object; undefined for
    // a missing or invalid value (true) or when no object can be made (false).
    bool VartoJsvalue(CValueObject* value, JS::MutableHandleValue out);
    // The script engine's text of a value, as Latin-1 bytes.
    static CAWString JsvaluetoString(JSContext* cx, JS::HandleValue value);

    // Makes value the object's value: false when the object is not of a value
    // class or the value cannot be checked later (no engine of this manager).
    static bool SetPrivate(JSContext* cx, JSObject* obj, CValueObject* value);
    // The live value an object of a value class shows, or null.
    static CValueObject* GetPrivate(JSContext* cx, JSObject* obj);
    // Whether value still lives under id: the engine's object map is asked
    // only when some object has left it since value was last confirmed.
    bool IsLiveValue(const CValueObject* value, uint64_t id) const;

    // A new object of a value class whose prototype carries the class's
    // natives and properties (made once per class), showing value; null when
    // it cannot be made.
    static JSObject* NewValueObject(JSContext* cx, const JSClass* clasp,
                                    const JSPropertySpec* properties,
                                    const JSFunctionSpec* functions, CValueObject* value);

    // The frame every value native starts with: the live value of exactly
    // typeId behind `this`, which must be an object of clasp; null otherwise.
    static CValueObject* GetThisValue(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp,
                                      int typeId);

    // The argument rule of "equal", "setValue" and "fromString".
    enum EArgument {
        ARGUMENT_PROCEED,  // a usable first argument
        ARGUMENT_DONE,     // the native succeeds now (no argument, or null)
        ARGUMENT_FAIL      // the native fails now (undefined)
    };
    static EArgument CheckFirstArgument(const JS::CallArgs& args);

    const CAWString& GetLastError() const { return m_strLastError; }
    void ClearLastError() { m_strLastError.clear(); }

    // Text templates: "<$=" name "$>" parts become the value of the page's
    // define of that name, then "<%=" script "%>" parts the text the script
    // yields.  Unbalanced markers give an error text as the expansion (0); a
    // script part that fails answers AW_ERROR_FAILURE with out holding the
    // expansion before that part.
    int EvaluateTemplate(const CAWString& text, CAWString& out);
    // The define pass alone; always 0.
    int ExpandDefines(const CAWString& text, CAWString& out);
    // Cuts text at every end marker into segments (see the source); answers
    // the number of markers found.
    static int SplitTemplate(const CAWString& text, const CAWString& marker,
                             std::list<CAWString>& segments);

    // Host classes and objects (see JSHostObjects).
    JSObject* InitHostClass(const JSClass* clasp, const JSFunctionSpec* functions);
    JSObject* GetHostPrototype(const JSClass* clasp) const;
    void SetHostObjects(JSObject* event, JSObject* eventTarget, JSObject* context,
                        JSObject* contextTarget, JSObject* globals, JSObject* thisclass,
                        JSObject* thisTarget);

    // Values the script factories made: only these may the destroy natives
    // destroy.  Take answers whether value is one (and forgets it).
    void RememberFactoryValue(CValueObject* value);
    bool TakeFactoryValue(CValueObject* value);

    // Keeps message as the last error and prints the engine's error report:
    // "ErrorReporter" and, with a report, its file, line, message, source line
    // and error number.  Failed evaluations report through it.
    static void ErrorReporter(JSContext* cx, const char* message, const JSErrorReport* report);

    // How many compiled texts are kept now.
    size_t GetCachedScriptCount() const { return m_scripts.size(); }

    // A full collection; tests use it to expose rooting faults.
    void CollectGarbage();

    CJSEngineMgr(const CJSEngineMgr&) = delete;
    CJSEngineMgr& operator=(const CJSEngineMgr&) = delete;

private:
    JSObject* GetPrototype(const JSClass* clasp, const JSPropertySpec* properties,
                           const JSFunctionSpec* functions);
    bool IsValueClass(const JSClass* clasp) const;
    void ReportPendingException();
    // Compiles text or takes its compiled script from the cache, then runs it;
    // false after reporting the error.
    bool RunText(const char* text, int length, JS::MutableHandleValue rval);
    // Shows the current context's event, the context and its this-class
    // object through the host objects (nothing for a context that is gone or
    // is no execution context); a value shown already is not set again.
    void ShowHostObjects() const;

    enum EState { STATE_BUILT, STATE_INITIALISED, STATE_SHUT_DOWN };

    CAWString m_strLastError;
    IXmlValueContext* m_pCurrentContext;
    JSContext* m_pContext;
    std::unique_ptr<JS::PersistentRootedObject> m_global;
    JS::Realm* m_pOldRealm;
    CMarkupvm* m_pEngine;
    std::unordered_map<const JSClass*, std::unique_ptr<JS::PersistentRootedObject>> m_prototypes;
    std::unordered_map<std::string, std::unique_ptr<JS::PersistentRootedScript>> m_scripts;
    // The key of the text RunText looks up, reused from run to run.
    std::string m_strScriptKey;
    // The compiled text RunText ran last and its text (null: none); the
    // entry lives in m_scripts, and is forgotten whenever m_scripts is
    // emptied.
    const JS::PersistentRootedScript* m_pLastScript = nullptr;
    std::string m_strLastScriptText;
    // Script runs so far, for the periodic full collection.
    uint64_t m_nRuns = 0;
    // When the last periodic full collection ended.
    std::chrono::steady_clock::time_point m_lastCollection;
    // The value IsLiveValue confirmed last, with the engine's unregister
    // count then: while the count stands, no object has gone.
    struct SConfirmed {
        const CValueObject* value = nullptr;
        uint64_t id = 0;
        uint64_t seenAt = 0;
    };
    mutable SConfirmed m_confirmed;
    mutable SConfirmed m_confirmedContext;
    EState m_state;
    std::thread::id m_engineThread;
    // The current context as an execution context, with its object id so that
    // a context destroyed since is recognised; the session it belongs to.
    CXmlContext* m_pXmlContext;
    uint64_t m_nXmlContextId;
    CXmlSession* m_pCurrentSession;
    std::unique_ptr<JS::PersistentRootedObject> m_eventObject;
    std::unique_ptr<JS::PersistentRootedObject> m_eventTarget;
    std::unique_ptr<JS::PersistentRootedObject> m_contextObject;
    std::unique_ptr<JS::PersistentRootedObject> m_contextTarget;
    std::unique_ptr<JS::PersistentRootedObject> m_globalObject;
    std::unique_ptr<JS::PersistentRootedObject> m_thisclassObject;
    std::unique_ptr<JS::PersistentRootedObject> m_thisclassTarget;
    std::unordered_set<uint64_t> m_factoryValues;
    // The current context changed since the host objects were shown.
    mutable bool m_bShowPending = false;
    // Script runs under way (a native may run a script in turn); while one
    // runs, a change of context is shown at once.
    int m_nRunDepth = 0;
    // What each host object shows: the value and its object id (null: none).
    struct SShown {
        const CValueObject* value = nullptr;
        uint64_t id = 0;
    };
    mutable SShown m_shownEvent;
    mutable SShown m_shownContext;
    mutable SShown m_shownThisClass;
};
