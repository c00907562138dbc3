/*
 * Owns one SpiderMonkey context with its global realm, tied to the thread that ran Init, and moves
 * values between the engine's value objects and script values. Init builds the context, enters the
 * realm of one global and has the host objects defined; ShutDown drops every persistent root
 * before it leaves the realm and destroys the context, on that same thread. Each run goes through
 * RunText, which reuses compiled texts, first writes the current event, context and this-class
 * object into the host objects when they are marked stale, and paces full collections. A script
 * object for an engine value keeps the raw pointer and the object id in two reserved slots;
 * GetPrivate hands the pointer out only after the engine confirms that the id still lives, and a
 * cached confirmation holds until the engine's unregister count moves. The JsvaluetoVar overloads
 * turn a run's result into an existing target, a wrapped value or a newly made one.
 */
#include "engine/JSEngineMgr.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Object.h>
#include <js/SourceText.h>
#include <js/Stack.h>

#include "engine/ClassObject.h"
#include "engine/JSHostObjects.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypePython.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"

namespace {

// The heap limit of the engine's runtime.
const uint32_t kHeapMaxBytes = 16 * 1024 * 1024;
// The full collection's pace: at most once per so many runs, and no sooner
// than so long after the last one.
const uint64_t kRunsPerCollection = 1024;
// Collections happen only on every 1024th run, and then only when at least 50 ms passed since the
// last one. If the 1024th run comes 30 ms after the last collection, it is skipped, and the next
// chance is the 2048th run.
const std::chrono::milliseconds kCollectionInterval(50);
// Deep script recursion ends with an error long before the thread's stack.
const size_t kNativeStackQuota = 1024 * 1024;
// The cache of compiled texts: at most this many, each at most this long;
// when it is full it starts again from empty.
const size_t kMaxCachedScripts = 4096;
// Lengths are compared against this as ints. A text of 4096 bytes is cached, while one of 4097
// bytes is compiled again on every run.
const int kMaxCachedTextBytes = 4096;

// The class of the single global made in Init: the standard global flags and default global hooks,
// with no class spec, extension or object ops of its own.
const JSClass kGlobalClass = {"global",           JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps,
                              JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,    JS_NULL_OBJECT_OPS};

// The quota for the calling thread: the usual one, or half of a smaller
// thread's stack, so that the error comes before the end of the stack.
size_t NativeStackQuota() {
    // A thread with a 512 KiB stack gets 256 KiB, since half of it is below 1 MiB. An 8 MiB thread
    // keeps 1 MiB, because half of it (4 MiB) is larger.
    size_t quota = kNativeStackQuota;
    pthread_attr_t attr;
    // The attribute object is destroyed only when it was filled. When the stack size cannot be
    // read, the usual quota stands.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        size_t size = 0;
        if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0 && size / 2 < quota) {
            quota = size / 2;
        }
        pthread_attr_destroy(&attr);
    }
    return quota;
}

// JS_Init runs at most once per process. Since the flag is spent after that, a call to InitProcess
// following ShutDownProcess returns false rather than starting the library again.
std::once_flag g_initOnce;
// Holds the outcome of the one JS_Init. ShutDownProcess clears it, so JS_ShutDown runs only after
// a successful init and at most once.
bool g_initOk = false;

// A script number that is an integer within the 32-bit range counts as one,
// whichever representation the script engine chose for it.
bool AsInt32(const JS::Value& value, int32_t& out) {
    // An int32 value is taken directly. A double counts only when it is finite, whole and in
    // range: 3.0 gives 3, -0.0 gives 0, while 2.5, 2147483648.0, NaN and infinities are refused.
    if (value.isInt32()) {
        out = value.toInt32();
        return true;
    }
    if (value.isDouble()) {
        double d = value.toDouble();
        if (std::isfinite(d) && d == std::trunc(d) && d >= INT32_MIN && d <= INT32_MAX) {
            out = static_cast<int32_t>(d);
            return true;
        }
    }
    return false;
}

// The untyped variable behind a target of type 1, or null.
CDataTypeVariable* AsVariable(CValueObject* target) {
    // The type id is checked before the dynamic_cast. A target with the variable id that is not a
    // CDataTypeVariable also yields null.
    return target->GetTypeId() == VALUE_TYPE_VARIABLE ? dynamic_cast<CDataTypeVariable*>(target)
                                                      : nullptr;
}

}  // namespace

// Construction makes nothing in the script library. The context, the global and the host objects
// come from Init, and IsUsable stays false until then.
CJSEngineMgr::CJSEngineMgr(CMarkupvm* engine)
    : m_pCurrentContext(nullptr),
      m_pContext(nullptr),
      m_pOldRealm(nullptr),
      m_pEngine(engine),
      m_state(STATE_BUILT),
      m_pXmlContext(nullptr),
      m_nXmlContextId(0),
      m_pCurrentSession(nullptr) {}

// Ends the context through ShutDown, which tears it down only on the thread that ran Init.
CJSEngineMgr::~CJSEngineMgr() {
    ShutDown();
}

bool CJSEngineMgr::InitProcess() {
    std::call_once(g_initOnce, [] { g_initOk = JS_Init(); });
    return g_initOk;
}

void CJSEngineMgr::ShutDownProcess() {
    if (g_initOk) {
        JS_ShutDown();
        g_initOk = false;
    }
}

// Calling this again after a successful Init returns AW_OK and changes nothing. After ShutDown it
// refuses for good, so a shut-down manager is never brought back.
int CJSEngineMgr::Init() {
    if (m_state == STATE_INITIALISED) {
        return AW_OK;
    }
    if (m_state == STATE_SHUT_DOWN) {
        MarkupvmTrace("CJSEngineMgr::Init refused: the manager was shut down");
        return AW_ERROR_NOT_INITIALIZED;
    }
    if (!InitProcess()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    JSContext* cx = JS_NewContext(kHeapMaxBytes);
    if (cx == nullptr) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    // Static natives find their manager through this pointer (FromContext), so it is set before
    // any script code or host object exists.
    JS_SetContextPrivate(cx, this);
    JS_SetNativeStackQuota(cx, NativeStackQuota());
    // Every failure from here on destroys the context just made, so a failed Init leaves
    // m_pContext null.
    if (!JS::InitSelfHostedCode(cx)) {
        JS_DestroyContext(cx);
        return AW_ERROR_NOT_INITIALIZED;
    }
    JS::RealmOptions options;
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) {
        JS_DestroyContext(cx);
        return AW_ERROR_NULL_POINTER;
    }
    // The realm of the global stays entered for the manager's whole life. The previous realm is
    // kept so that ShutDown can leave it.
    m_pOldRealm = JS::EnterRealm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) {
        JS::LeaveRealm(cx, m_pOldRealm);
        JS_DestroyContext(cx);
        return AW_ERROR_NOT_INITIALIZED;
    }
    // The global is held as a persistent root so that collections never free it. ShutDown drops
    // this root before the context goes.
    m_global = std::make_unique<JS::PersistentRootedObject>(cx, global);
    m_pContext = cx;
    // IsUsable and ShutDown compare the calling thread against this one.
    m_engineThread = std::this_thread::get_id();
    // The state is set before the host objects are defined. Define calls back into this manager,
    // and a failure must find the manager initialised so that ShutDown really tears everything
    // down.
    m_state = STATE_INITIALISED;
    int hosts = JSHostObjects::Define(cx, global, this);
    if (hosts != AW_OK) {
        MarkupvmTrace("CJSEngineMgr::Init: the host objects cannot be defined");
        ShutDown();
        return hosts;
    }
    return AW_OK;
}

// True only on the engine thread, between a successful Init and ShutDown. Every evaluation and
// host-object refresh checks it first.
bool CJSEngineMgr::IsUsable() const {
    return m_pContext != nullptr && m_state == STATE_INITIALISED &&
           std::this_thread::get_id() == m_engineThread;
}

void CJSEngineMgr::ShutDown() {
    // A manager that was never initialised, or was already shut down, is only marked shut down,
    // which also makes any later Init refuse.
    if (m_state != STATE_INITIALISED) {
        m_state = STATE_SHUT_DOWN;
        return;
    }
    // Off the engine thread nothing is touched and the state stays initialised.
    if (std::this_thread::get_id() != m_engineThread) {
        MarkupvmTrace("CJSEngineMgr::ShutDown refused off the engine thread");
        return;
    }
    m_state = STATE_SHUT_DOWN;
    // The last-script pointer points into an entry of m_scripts, so it is cleared with the map.
    m_pLastScript = nullptr;
    m_scripts.clear();
    m_bShowPending = false;
    m_shownEvent = SShown();
    m_shownContext = SShown();
    m_shownThisClass = SShown();
    m_eventObject.reset();
    m_eventTarget.reset();
    m_contextObject.reset();
    m_contextTarget.reset();
    m_globalObject.reset();
    m_thisclassObject.reset();
    m_thisclassTarget.reset();
    // Every persistent root (cached scripts, host objects, prototypes, global) goes before the
    // context is destroyed, since such roots belong to the context that made them.
    m_prototypes.clear();
    m_global.reset();
    JS::LeaveRealm(m_pContext, m_pOldRealm);
    m_pOldRealm = nullptr;
    JS_DestroyContext(m_pContext);
    m_pContext = nullptr;
}

JSObject* CJSEngineMgr::GetGlobal() const {
    return m_global ? m_global->get() : nullptr;
}

CJSEngineMgr* CJSEngineMgr::FromContext(JSContext* cx) {
    if (cx == nullptr) {
        return nullptr;
    }
    return static_cast<CJSEngineMgr*>(JS_GetContextPrivate(cx));
}

namespace {

// Shows value through the host object target, or nothing when value is null;
// nothing is written when shown already holds value under its current id.
template <class Shown>
void ShowPrivate(JSContext* cx, JS::PersistentRootedObject* target, CValueObject* value,
                 Shown& shown) {
    // Host objects that were never set up show nothing.
    if (target == nullptr || !target->get()) {
        return;
    }
    // The same pointer under the same nonzero id is already in the slots, so nothing is written.
    // The id comparison makes a value at a reused address with another id be written again.
    if (value != nullptr && value == shown.value && value->GetObjectId() == shown.id &&
        shown.id != 0) {
        return;
    }
    if (value == nullptr && shown.value == nullptr) {
        return;
    }
    // A null value, or one SetPrivate refuses (another engine, invalid, or a target whose class is
    // not a value class), empties both slots. GetPrivate then finds nothing behind the object.
    if (value == nullptr || !CJSEngineMgr::SetPrivate(cx, target->get(), value)) {
        JS::SetReservedSlot(target->get(), CJSEngineMgr::SLOT_VALUE, JS::UndefinedValue());
        JS::SetReservedSlot(target->get(), CJSEngineMgr::SLOT_OBJECT_ID, JS::UndefinedValue());
        shown.value = nullptr;
        shown.id = 0;
        return;
    }
    shown.value = value;
    shown.id = value->GetObjectId();
}

}  // namespace

// The current context is dropped first, and with it what the host objects show, so nothing of the
// old engine stays visible.
void CJSEngineMgr::SetEngine(CMarkupvm* engine) {
    SetCurrentContext(static_cast<IXmlValueContext*>(nullptr));
    m_factoryValues.clear();
    // Confirmations belong to the engine that gave them.
    m_confirmed = SConfirmed();
    m_confirmedContext = SConfirmed();
    m_pEngine = engine;
}

namespace {

// The engine's confirmation of value under id, asked only when an object has
// left the engine's map since confirmed last held it.
bool ConfirmLive(CMarkupvm* engine, const CValueObject* value, uint64_t id,
                 const CValueObject*& confirmedValue, uint64_t& confirmedId, uint64_t& seenAt) {
    // With no engine, no value or a zero id, nothing is confirmed, so an unregistered value is
    // never taken as live.
    if (engine == nullptr || value == nullptr || id == 0) {
        return false;
    }
    // Read before the map is asked: an object that goes after this read
    // moves the count on, and the next check asks again.
    const uint64_t now = engine->GetUnregisterCount();
    // For example, a value confirmed while the count stood at 7 is taken as live again without a
    // map lookup for as long as the count stays 7. Once any object leaves and the count moves to
    // 8, the map is asked again.
    if (value == confirmedValue && id == confirmedId && now == seenAt) {
        return true;
    }
    if (!engine->IsLiveObject(value, id)) {
        return false;
    }
    // Only a positive answer is cached. A refused value is looked up again on its next check.
    confirmedValue = value;
    confirmedId = id;
    seenAt = now;
    return true;
}

}  // namespace

// Keeps its own confirmation slot, apart from the one for the current context, so checks of
// script-held values and of the context do not evict each other's cache.
bool CJSEngineMgr::IsLiveValue(const CValueObject* value, uint64_t id) const {
    return ConfirmLive(m_pEngine, value, id, m_confirmed.value, m_confirmed.id,
                       m_confirmed.seenAt);
}

// A plain value context has no execution context behind it. The xml context, its id and its
// session are cleared, so the host objects show no event, context or this-class object.
int CJSEngineMgr::SetCurrentContext(IXmlValueContext* context) {
    m_pCurrentContext = context;
    m_pXmlContext = nullptr;
    m_nXmlContextId = 0;
    m_pCurrentSession = nullptr;
    // No execution context: the host objects show nothing.
    m_bShowPending = true;
    // Inside a run the host objects are refreshed at once. Outside one, the refresh waits until
    // the next RunText or GetThisClassObject.
    if (m_nRunDepth > 0) {
        ShowHostObjects();
    }
    return AW_OK;
}

int CJSEngineMgr::SetCurrentContext(CXmlContext* context) {
    m_pCurrentContext = context;
    m_pXmlContext = context;
    // Only a context of this engine is registered. A context belonging to another engine keeps id
    // 0 and then never passes ConfirmLive.
    if (context != nullptr && context->GetObjectId() == 0 && m_pEngine != nullptr &&
        context->GetEngine() == m_pEngine) {
        // A context made outside the registry becomes findable by an id, so
        // that its end is noticed.
        m_pEngine->RegisterObject(context);
    }
    // Read after the registration, so a context registered just now is checked under its new id.
    m_nXmlContextId = context != nullptr ? context->GetObjectId() : 0;
    m_pCurrentSession = context != nullptr ? context->GetSession() : nullptr;
    m_bShowPending = true;
    if (m_nRunDepth > 0) {
        ShowHostObjects();
    }
    return AW_OK;
}

void CJSEngineMgr::ShowHostObjects() const {
    // The pending mark is cleared even when the manager is not usable, so a refresh is not retried
    // until something marks it stale again.
    m_bShowPending = false;
    if (!IsUsable()) {
        return;
    }
    // What the context has not (an event, a this-class object) is cleared, so
    // that a value of an earlier context is never shown for this one.
    CXmlContext* context = GetCurrentXmlContext();
    CClassObject* thisClass = nullptr;
    if (context != nullptr) {
        // A context without a this-class object leaves thisClass null, which empties that host
        // object's slots.
        context->GetThisClassObject(&thisClass);
    }
    ShowPrivate(m_pContext, m_eventTarget.get(),
                context != nullptr ? context->FindEvent() : nullptr, m_shownEvent);
    ShowPrivate(m_pContext, m_contextTarget.get(), context, m_shownContext);
    ShowPrivate(m_pContext, m_thisclassTarget.get(), thisClass, m_shownThisClass);
}

// The stored pointer is handed out only after the engine confirms that the context still lives
// under the id taken when it was made current. Otherwise the result is null, and every getter
// below follows from it.
CXmlContext* CJSEngineMgr::GetCurrentXmlContext() const {
    if (m_pXmlContext == nullptr ||
        !ConfirmLive(m_pEngine, m_pXmlContext, m_nXmlContextId, m_confirmedContext.value,
                     m_confirmedContext.id, m_confirmedContext.seenAt)) {
        return nullptr;
    }
    return m_pXmlContext;
}

// When an xml context is current, its liveness check applies. A plain value context is returned as
// it was set.
IXmlValueContext* CJSEngineMgr::GetLiveCurrentContext() const {
    if (m_pXmlContext != nullptr) {
        return GetCurrentXmlContext();
    }
    return m_pCurrentContext;
}

CXmlSession* CJSEngineMgr::GetCurrentSession() const {
    // The session taken when the context was set counts only while that context is confirmed live.
    return GetCurrentXmlContext() != nullptr ? m_pCurrentSession : nullptr;
}

CXmlEvent* CJSEngineMgr::GetCurrentEvent() const {
    CXmlContext* context = GetCurrentXmlContext();
    return context != nullptr ? context->FindEvent() : nullptr;
}

CXmlContext* CJSEngineMgr::GetGlobalContext() const {
    if (m_pEngine == nullptr) {
        return nullptr;
    }
    CXmlContext* context = GetCurrentXmlContext();
    return context != nullptr ? context->GetGlobalContext() : nullptr;
}

// Reads the object back through the host object's slots, so the same liveness check as for any
// script-held value applies. Stale host objects are refreshed first.
CClassObject* CJSEngineMgr::GetThisClassObject() const {
    if (!m_thisclassTarget || !IsUsable()) {
        return nullptr;
    }
    if (m_bShowPending) {
        ShowHostObjects();
    }
    CValueObject* value = GetPrivate(m_pContext, m_thisclassTarget->get());
    return value != nullptr && value->GetTypeId() == VALUE_TYPE_CLASS
               ? static_cast<CClassObject*>(value)
               : nullptr;
}

// The class must have room for the value and id slots that SetPrivate writes. Registering the
// prototype here also makes the class a value class for IsValueClass. An earlier prototype for the
// same class is replaced.
JSObject* CJSEngineMgr::InitHostClass(const JSClass* clasp, const JSFunctionSpec* functions) {
    JSContext* cx = m_pContext;
    if (cx == nullptr || !m_global ||
        JSCLASS_RESERVED_SLOTS(clasp) < static_cast<uint32_t>(VALUE_SLOT_COUNT)) {
        return nullptr;
    }
    JS::RootedObject global(cx, m_global->get());
    JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, clasp, JSThisClass::JSConstructor,
                                            0, nullptr, functions, nullptr, nullptr));
    // A failed class setup leaves no exception pending for the next run.
    if (!proto) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    m_prototypes[clasp] = std::make_unique<JS::PersistentRootedObject>(cx, proto);
    return proto;
}

JSObject* CJSEngineMgr::GetHostPrototype(const JSClass* clasp) const {
    auto it = m_prototypes.find(clasp);
    return it != m_prototypes.end() ? it->second->get() : nullptr;
}

// Each object becomes a persistent root of the context. ShutDown or a later call replaces them.
void CJSEngineMgr::SetHostObjects(JSObject* event, JSObject* eventTarget, JSObject* context,
                                  JSObject* contextTarget, JSObject* globals, JSObject* thisclass,
                                  JSObject* thisTarget) {
    JSContext* cx = m_pContext;
    m_eventObject = std::make_unique<JS::PersistentRootedObject>(cx, event);
    m_eventTarget = std::make_unique<JS::PersistentRootedObject>(cx, eventTarget);
    m_contextObject = std::make_unique<JS::PersistentRootedObject>(cx, context);
    m_contextTarget = std::make_unique<JS::PersistentRootedObject>(cx, contextTarget);
    m_globalObject = std::make_unique<JS::PersistentRootedObject>(cx, globals);
    m_thisclassObject = std::make_unique<JS::PersistentRootedObject>(cx, thisclass);
    m_thisclassTarget = std::make_unique<JS::PersistentRootedObject>(cx, thisTarget);
    // New objects show nothing yet.
    m_shownEvent = SShown();
    m_shownContext = SShown();
    m_shownThisClass = SShown();
    m_bShowPending = true;
}

// Keeps object ids, not pointers. TakeFactoryValue later confirms that the value under that id
// still lives.
void CJSEngineMgr::RememberFactoryValue(CValueObject* value) {
    if (value == nullptr || m_pEngine == nullptr) {
        return;
    }
    // At 4096 remembered ids or more, the ids the engine no longer finds are dropped first. The
    // new id is added whether or not any were dropped.
    if (m_factoryValues.size() >= 4096) {
        // Forget the ones that are gone (destroyed by their new owners).
        for (auto it = m_factoryValues.begin(); it != m_factoryValues.end();) {
            it = m_pEngine->FindObject(*it) == nullptr ? m_factoryValues.erase(it) : std::next(it);
        }
    }
    m_factoryValues.insert(value->GetObjectId());
}

// Succeeds at most once per remembered id, and only while the engine confirms the value still
// lives under it. The id is erased, so a second call returns false.
bool CJSEngineMgr::TakeFactoryValue(CValueObject* value) {
    if (value == nullptr || m_pEngine == nullptr) {
        return false;
    }
    auto it = m_factoryValues.find(value->GetObjectId());
    if (it == m_factoryValues.end() || !m_pEngine->IsLiveObject(value, *it)) {
        return false;
    }
    m_factoryValues.erase(it);
    return true;
}

void CJSEngineMgr::CollectGarbage() {
    if (m_pContext != nullptr) {
        JS_GC(m_pContext);
    }
}

// Keeps the message as the last error even when there is no report, then prints the report's file,
// line and source line.
void CJSEngineMgr::ErrorReporter(JSContext* cx, const char* message, const JSErrorReport* report) {
    CJSEngineMgr* mgr = FromContext(cx);
    if (mgr == nullptr) {
        return;
    }
    printf("\nErrorReporter\n");
    mgr->m_strLastError = message != nullptr ? message : "";
    if (report != nullptr) {
        std::string line;
        if (report->linebuf() != nullptr) {
            for (size_t i = 0; i < report->linebufLength(); ++i) {
                // Each source character keeps only its low byte when printed.
                line.push_back(static_cast<char>(report->linebuf()[i] & 0xFF));
            }
        }
        printf("filename=%s,lineno=%u,message=%s,linebuf=%s,errorNumber=%d\n",
               report->filename != nullptr ? report->filename : "<no filename>", report->lineno,
               mgr->m_strLastError.c_str(), line.c_str(), static_cast<int>(report->errorNumber));
    }
}

// Every path leaves no exception pending, so the next run does not start with an old error.
void CJSEngineMgr::ReportPendingException() {
    JSContext* cx = m_pContext;
    if (!JS_IsExceptionPending(cx)) {
        // A native that failed without an exception ends the run silently.
        return;
    }
    JS::ExceptionStack exnStack(cx);
    if (!JS::StealPendingExceptionStack(cx, &exnStack)) {
        JS_ClearPendingException(cx);
        return;
    }
    JS::ErrorReportBuilder builder(cx);
    // WithSideEffects lets the builder run script code, such as an error object's toString, to
    // form the message.
    if (!builder.init(cx, exnStack, JS::ErrorReportBuilder::WithSideEffects)) {
        JS_ClearPendingException(cx);
        return;
    }
    ErrorReporter(cx, builder.toStringResult().c_str(), builder.report());
    JS_ClearPendingException(cx);
}

bool CJSEngineMgr::RunText(const char* text, int length, JS::MutableHandleValue rval) {
    JSContext* cx = m_pContext;
    if (m_bShowPending) {
        ShowHostObjects();
    }
    // Until the run ends, a context made current is shown at once.
    struct SRunDepth {
        // The guard object undoes the depth increase on every return path, including compile and
        // run failures.
        explicit SRunDepth(int& depth) : m_depth(depth) { ++m_depth; }
        ~SRunDepth() { --m_depth; }
        int& m_depth;
    } depth(m_nRunDepth);
    JS::RootedScript script(cx);
    // Texts over the size limit are never looked up or stored, so they are compiled on every run.
    bool cacheable = length <= kMaxCachedTextBytes;
    if (cacheable) {
        const size_t size = static_cast<size_t>(length);
        // When the same bytes ran last, the compiled script is reused with one compare and no map
        // lookup.
        if (m_pLastScript != nullptr && m_strLastScriptText.size() == size &&
            std::memcmp(m_strLastScriptText.data(), text, size) == 0) {
            // The text run last (a handler's step runs the same text on
            // every event): no hashing.
            script = m_pLastScript->get();
        } else {
            // The lookup key is built in a buffer kept between runs: a text
            // longer than a short string would otherwise cost an allocation
            // on every evaluation.
            m_strScriptKey.assign(text, size);
            // A miss leaves the script empty and falls through to compilation.
            auto it = m_scripts.find(m_strScriptKey);
            if (it != m_scripts.end()) {
                script = it->second->get();
                // A hit becomes the last script, so an immediate repeat takes the faster path.
                m_pLastScript = it->second.get();
                m_strLastScriptText.assign(text, size);
            }
        }
    }
    if (!script) {
        // Page bytes pass through as Latin-1: each byte is one character.
        std::u16string chars(static_cast<size_t>(length), u'\0');
        // Each byte becomes one UTF-16 unit of the same value: byte 0xE9 becomes U+00E9.
        // Multi-byte UTF-8 sequences therefore arrive as several characters.
        for (int i = 0; i < length; ++i) {
            chars[static_cast<size_t>(i)] = static_cast<unsigned char>(text[i]);
        }
        JS::SourceText<char16_t> source;
        JS::CompileOptions options(cx);
        options.setFileAndLine("", 1);
        // The source borrows chars, which outlives the compile within this block.
        if (source.init(cx, chars.data(), chars.size(), JS::SourceOwnership::Borrowed)) {
            script = JS::Compile(cx, options, source);
        }
        if (!script) {
            ReportPendingException();
            return false;
        }
        if (cacheable) {
            // A full cache is emptied wholesale, not entry by entry. The last-script pointer goes
            // with it, since it pointed into the map.
            if (m_scripts.size() >= kMaxCachedScripts) {
                m_pLastScript = nullptr;
                m_scripts.clear();
            }
            auto placed =
                m_scripts.emplace(std::string(text, static_cast<size_t>(length)),
                                  std::make_unique<JS::PersistentRootedScript>(cx, script));
            m_pLastScript = placed.first->second.get();
            m_strLastScriptText.assign(text, static_cast<size_t>(length));
        }
    }
    // A compiled script is cached before it runs, so a text whose run fails is still reused next
    // time.
    if (!JS_ExecuteScript(cx, script, rval)) {
        ReportPendingException();
        return false;
    }
    // Under a steady stream of short runs (a page answering request after
    // request) the collector's own schedule lets dead objects and the buffers
    // they hold pile up, and the process's resident size creeps upwards for
    // many minutes.  A full collection every so many runs keeps it flat; it
    // costs little next to the runs between two of them.
    //
    // A collection walks the whole heap and hands freeing and decommitting to
    // the helper threads, a fixed cost far above that of a short run; under a
    // fast stream of runs a floor on the time between two collections keeps
    // that cost a small share of the thread's time, while what piles up
    // between two of them stays bounded by what the runs of one interval
    // leave.
    if (++m_nRuns % kRunsPerCollection == 0) {
        const auto now = std::chrono::steady_clock::now();
        // The time is taken again after the collection, so the floor counts from the end of the
        // last collection, not its start.
        if (now - m_lastCollection >= kCollectionInterval) {
            JS_GC(cx);
            m_lastCollection = std::chrono::steady_clock::now();
        }
    }
    return true;
}

// A null target runs the text only for its effects. An undefined result succeeds and leaves the
// target as it was.
int CJSEngineMgr::JS_EvaluateScript(const char* text, int length, CDataTypeBase* target) {
    int result = AW_ERROR_FAILURE;
    if (!IsUsable()) {
        MarkupvmTrace("CJSEngineMgr::JS_EvaluateScript error: no script context on this thread\n");
    } else if (text != nullptr && length >= 0) {
        JS::RootedValue rval(m_pContext);
        if (RunText(text, length, &rval)) {
            if (target == nullptr || JsvaluetoVar(rval, static_cast<CValueObject*>(target))) {
                result = AW_OK;
            }
        } else {
            MarkupvmTrace("CJSEngineMgr::JS_EvaluateScript error\n");
        }
    }
    // The current context's temporary objects are cleared on every path, including refusal and
    // failure, so nothing made for this evaluation outlives it.
    if (IXmlValueContext* context = GetLiveCurrentContext()) {
        context->ClearTempObjects();
    }
    return result;
}

// Unlike the target overload, this one leaves temporary objects in place. On success, isNew tells
// whether out holds a value made for this call or one already wrapped by a script object.
int CJSEngineMgr::JS_EvaluateScript(const char* text, int length, CValueObject** out, bool* isNew) {
    if (!IsUsable() || text == nullptr || length < 0 || out == nullptr || isNew == nullptr) {
        printf("CJSEngineMgr::JS_EvaluateScript error\n");
        return AW_ERROR_FAILURE;
    }
    JS::RootedValue rval(m_pContext);
    if (!RunText(text, length, &rval)) {
        printf("CJSEngineMgr::JS_EvaluateScript error\n");
        return AW_ERROR_FAILURE;
    }
    return JsvaluetoVar(rval, out, isNew) ? AW_OK : AW_ERROR_FAILURE;
}

// A class counts only once a prototype for it was registered here, through InitHostClass or
// GetPrototype. Only such objects have their slots read.
bool CJSEngineMgr::IsValueClass(const JSClass* clasp) const {
    return clasp != nullptr && m_prototypes.find(clasp) != m_prototypes.end();
}

// Prototypes are made on first use and kept for the manager's life. These are built with no
// constructor, unlike the host classes from InitHostClass.
JSObject* CJSEngineMgr::GetPrototype(const JSClass* clasp, const JSPropertySpec* properties,
                                     const JSFunctionSpec* functions) {
    auto it = m_prototypes.find(clasp);
    if (it != m_prototypes.end()) {
        return it->second->get();
    }
    JSContext* cx = m_pContext;
    if (cx == nullptr || !m_global ||
        JSCLASS_RESERVED_SLOTS(clasp) < static_cast<uint32_t>(VALUE_SLOT_COUNT)) {
        return nullptr;
    }
    JS::RootedObject global(cx, m_global->get());
    JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, clasp, nullptr, 0, properties,
                                            functions, nullptr, nullptr));
    if (!proto) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    m_prototypes.emplace(clasp, std::make_unique<JS::PersistentRootedObject>(cx, proto));
    return proto;
}

JSObject* CJSEngineMgr::NewValueObject(JSContext* cx, const JSClass* clasp,
                                       const JSPropertySpec* properties,
                                       const JSFunctionSpec* functions, CValueObject* value) {
    CJSEngineMgr* mgr = FromContext(cx);
    // The manager must own the context it is given, and the value must be valid before any script
    // object is made for it.
    if (mgr == nullptr || mgr->m_pContext != cx || value == nullptr || !value->IsValid()) {
        return nullptr;
    }
    JS::RootedObject proto(cx, mgr->GetPrototype(clasp, properties, functions));
    if (!proto) {
        return nullptr;
    }
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, clasp, proto));
    if (!obj) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    if (!SetPrivate(cx, obj, value)) {
        return nullptr;
    }
    return obj;
}

bool CJSEngineMgr::SetPrivate(JSContext* cx, JSObject* obj, CValueObject* value) {
    CJSEngineMgr* mgr = FromContext(cx);
    if (mgr == nullptr || obj == nullptr || value == nullptr || !value->IsValid()) {
        return false;
    }
    CMarkupvm* engine = mgr->m_pEngine;
    // A value of another engine is refused, since its id would be checked against the wrong map.
    if (engine == nullptr || value->GetEngine() != engine ||
        !mgr->IsValueClass(JS::GetClass(obj))) {
        return false;
    }
    // A value built directly (not through the registry) becomes findable by an
    // id too; its destructor takes it out of the map again.
    if (value->GetObjectId() == 0) {
        engine->RegisterObject(value);
    }
    JS::SetReservedSlot(obj, SLOT_VALUE, JS::PrivateValue(static_cast<void*>(value)));
    // The id is stored as a number next to the pointer. GetPrivate reads both, and the pair only
    // counts while the engine still maps the id to that pointer.
    JS::SetReservedSlot(obj, SLOT_OBJECT_ID,
                        JS::DoubleValue(static_cast<double>(value->GetObjectId())));
    return true;
}

CValueObject* CJSEngineMgr::GetPrivate(JSContext* cx, JSObject* obj) {
    // Wrappers are looked through first, so a wrapped host object yields the value behind it.
    obj = JSHostObjects::Unwrap(obj);
    CJSEngineMgr* mgr = FromContext(cx);
    if (mgr == nullptr || obj == nullptr || mgr->m_pEngine == nullptr ||
        !mgr->IsValueClass(JS::GetClass(obj))) {
        return nullptr;
    }
    const JS::Value& slotValue = JS::GetReservedSlot(obj, SLOT_VALUE);
    const JS::Value& slotId = JS::GetReservedSlot(obj, SLOT_OBJECT_ID);
    // An emptied object (undefined pointer slot) or a missing id means nothing is behind it.
    if (slotValue.isUndefined() || !slotId.isDouble()) {
        return nullptr;
    }
    CValueObject* value = static_cast<CValueObject*>(slotValue.toPrivate());
    uint64_t id = static_cast<uint64_t>(slotId.toDouble());
    // Only after the map confirms that the value still lives is it read.
    if (!mgr->IsLiveValue(value, id) || !value->IsValid()) {
        return nullptr;
    }
    return value;
}

CValueObject* CJSEngineMgr::GetThisValue(JSContext* cx, const JS::CallArgs& args,
                                         const JSClass* clasp, int typeId) {
    // A primitive this is boxed through computeThis. Boxing never yields a host class, so it ends
    // in null.
    JS::RootedObject self(cx);
    if (args.thisv().isObject()) {
        self = &args.thisv().toObject();
    } else if (!args.computeThis(cx, &self)) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    // The class must match exactly, and then the value's type id too, so a method called on an
    // object of another class gets null.
    if (!self || JS::GetClass(self) != clasp) {
        return nullptr;
    }
    CValueObject* value = GetPrivate(cx, self);
    if (value == nullptr || value->GetTypeId() != typeId) {
        return nullptr;
    }
    return value;
}

// With no argument or a null one the call ends with undefined and succeeds. An undefined argument
// fails it; anything else lets the setter go on.
CJSEngineMgr::EArgument CJSEngineMgr::CheckFirstArgument(const JS::CallArgs& args) {
    if (args.length() == 0) {
        args.rval().setUndefined();
        return ARGUMENT_DONE;
    }
    if (args[0].isNull()) {
        MarkupvmTrace("JSVariable::setValue is null");
        args.rval().setUndefined();
        return ARGUMENT_DONE;
    }
    if (args[0].isUndefined()) {
        MarkupvmTrace("JSVariable::setValue is void");
        return ARGUMENT_FAIL;
    }
    return ARGUMENT_PROCEED;
}

bool CJSEngineMgr::JsvaluetoVar(JS::HandleValue value, CValueObject** out) {
    // Only script objects of a value class carrying a live value yield a result; primitives are
    // refused.
    if (out == nullptr || !value.isObject()) {
        return false;
    }
    JSObject* obj = JSHostObjects::Unwrap(&value.toObject());
    if (!IsValueClass(JS::GetClass(obj)) || JS::GetReservedSlot(obj, SLOT_VALUE).isUndefined()) {
        MarkupvmTrace(
            "CJSEngineMgr::JsvaluetoVar no pValue, This is object , but we don't support");
        return false;
    }
    CValueObject* wrapped = GetPrivate(m_pContext, obj);
    if (wrapped == nullptr) {
        return false;
    }
    *out = wrapped;
    return true;
}

bool CJSEngineMgr::JsvaluetoVar(JS::HandleValue value, CValueObject* target) {
    // A null result fails, while an undefined one counts as success with nothing assigned.
    if (target == nullptr || value.isNull()) {
        return false;
    }
    if (value.isUndefined()) {
        return true;
    }
    if (value.isObject()) {
        JSObject* obj = JSHostObjects::Unwrap(&value.toObject());
        if (!IsValueClass(JS::GetClass(obj)) ||
            JS::GetReservedSlot(obj, SLOT_VALUE).isUndefined()) {
            MarkupvmTrace(
                "CJSEngineMgr::JsvaluetoVar no pValue, This is object , but we don't support");
            return false;
        }
        CValueObject* wrapped = GetPrivate(m_pContext, obj);
        // The value behind the script object is gone; the target is left as it was.
        if (wrapped == nullptr) {
            // The value behind the object is gone: nothing to take.
            return true;
        }
        return target->Assign(wrapped) == AW_OK;
    }
    bool isData = target->IsDataType();
    int typeId = target->GetTypeId();
    // Variables (1) take numbers, flags and texts; doubles (18) take doubles,
    // booleans (19) flags; Python values (48) all of them.
    int32_t number = 0;
    // Whole numbers are tried first, so 3.0 takes this branch rather than the double one. An
    // integer target then receives SetLong(3).
    if (AsInt32(value, number)) {
        if (isData && static_cast<CDataTypeBase*>(target)->IsInteger()) {
            static_cast<CDataTypeInteger*>(target)->SetLong(number);
            return true;
        }
        if (CDataTypeVariable* variable = AsVariable(target)) {
            variable->SetLong(number);
            return true;
        }
        if (typeId == VALUE_TYPE_PYVARIABLE) {
            // The number is passed as its unsigned 32-bit pattern: -1 arrives as 4294967295.
            return static_cast<CDataTypePyVariable*>(target)->SetFromUInt32(
                       static_cast<uint32_t>(number)) == AW_OK;
        }
        return false;
    }
    if (value.isDouble()) {
        if (CDataTypeVariable* variable = AsVariable(target)) {
            variable->SetDouble(value.toDouble());
            return true;
        }
        if (typeId == VALUE_TYPE_DOUBLE && dynamic_cast<CDataTypeDouble*>(target) != nullptr) {
            static_cast<CDataTypeDouble*>(target)->SetValue(value.toDouble());
            return true;
        }
        if (typeId == VALUE_TYPE_PYVARIABLE) {
            return static_cast<CDataTypePyVariable*>(target)->SetFromDouble(value.toDouble()) ==
                   AW_OK;
        }
        return false;
    }
    if (value.isBoolean()) {
        if (CDataTypeVariable* variable = AsVariable(target)) {
            variable->SetBoolean(value.toBoolean() ? 1 : 0);
            return true;
        }
        if (typeId == VALUE_TYPE_BOOLEAN && dynamic_cast<CDataTypeBoolean*>(target) != nullptr) {
            static_cast<CDataTypeBoolean*>(target)->SetValue(value.toBoolean() ? 1 : 0);
            return true;
        }
        if (typeId == VALUE_TYPE_PYVARIABLE) {
            return static_cast<CDataTypePyVariable*>(target)->SetFromBool(value.toBoolean()) ==
                   AW_OK;
        }
        return false;
    }
    if (value.isString()) {
        if (isData && typeId == VALUE_TYPE_STRING) {
            // Strings are turned into Latin-1 bytes before they are stored.
            static_cast<CDataTypeString*>(target)->SetValue(JsvaluetoString(m_pContext, value));
            return true;
        }
        if (CDataTypeVariable* variable = AsVariable(target)) {
            variable->SetString(JsvaluetoString(m_pContext, value));
            return true;
        }
        if (typeId == VALUE_TYPE_PYVARIABLE) {
            return static_cast<CDataTypePyVariable*>(target)->SetFromText(
                       JsvaluetoString(m_pContext, value)) == AW_OK;
        }
        return false;
    }
    MarkupvmTrace("Error: unknown js value type!");
    return false;
}

bool CJSEngineMgr::JsvaluetoVar(JS::HandleValue value, CValueObject** out, bool* isNew) {
    // Null and undefined fail here; there is no existing target to leave untouched.
    if (out == nullptr || isNew == nullptr || value.isNull() || value.isUndefined()) {
        return false;
    }
    if (value.isObject()) {
        JSObject* obj = JSHostObjects::Unwrap(&value.toObject());
        if (!IsValueClass(JS::GetClass(obj)) ||
            JS::GetReservedSlot(obj, SLOT_VALUE).isUndefined()) {
            MarkupvmTrace(
                "CJSEngineMgr::JsvaluetoVar no pValue, This is object , but we don't support");
            return false;
        }
        CValueObject* wrapped = GetPrivate(m_pContext, obj);
        // Success with out and isNew untouched: the caller must have set them beforehand to tell
        // this case apart.
        if (wrapped == nullptr) {
            // The value behind the object is gone: nothing to give.
            return true;
        }
        *out = wrapped;
        *isNew = false;
        return true;
    }
    if (!value.isNumber() && !value.isString() && !value.isBoolean()) {
        MarkupvmTrace("Error: unknown js value type!");
        return false;
    }
    // A new value that cannot be made fails the conversion: a caller must
    // never be told it succeeded and then find no value.
    if (m_pEngine == nullptr) {
        return false;
    }
    CValueObject* made = nullptr;
    int32_t number = 0;
    // The engine makes the new value. 2.0 becomes a long 2, 2.5 a double, a string a string value
    // and true a boolean 1.
    if (AsInt32(value, number)) {
        made = m_pEngine->CreateDataType(VALUE_TYPE_LONG);
        if (made != nullptr) {
            static_cast<CDataTypeInteger*>(made)->SetLong(number);
        }
    } else if (value.isDouble()) {
        made = m_pEngine->CreateDataType(VALUE_TYPE_DOUBLE);
        if (made != nullptr) {
            static_cast<CDataTypeDouble*>(made)->SetValue(value.toDouble());
        }
    } else if (value.isString()) {
        made = m_pEngine->CreateDataType(VALUE_TYPE_STRING);
        if (made != nullptr) {
            static_cast<CDataTypeString*>(made)->SetValue(JsvaluetoString(m_pContext, value));
        }
    } else {
        made = m_pEngine->CreateDataType(VALUE_TYPE_BOOLEAN);
        if (made != nullptr) {
            static_cast<CDataTypeBoolean*>(made)->SetValue(value.toBoolean() ? 1 : 0);
        }
    }
    if (made == nullptr) {
        return false;
    }
    *out = made;
    *isNew = true;
    return true;
}

bool CJSEngineMgr::VartoJsvalue(CValueObject* value, JS::MutableHandleValue out) {
    // A null or invalid value becomes undefined and still counts as success; only a failed object
    // creation fails.
    out.setUndefined();
    if (value == nullptr || !value->IsValid()) {
        return true;
    }
    JSObject* obj = value->CreateJSObject(m_pContext);
    if (obj == nullptr) {
        return false;
    }
    out.setObject(*obj);
    return true;
}

CAWString CJSEngineMgr::JsvaluetoString(JSContext* cx, JS::HandleValue value) {
    if (cx == nullptr) {
        return CAWString();
    }
    // ToString may run script code (an object's toString), and a failure there yields an empty
    // string with no exception left pending.
    JS::RootedString str(cx, JS::ToString(cx, value));
    if (!str) {
        JS_ClearPendingException(cx);
        return CAWString();
    }
    // The length is taken in characters. Latin-1 encoding gives one byte per character, so the
    // buffer holds exactly that many bytes.
    size_t length = JS_GetStringLength(str);
    JS::UniqueChars bytes = JS_EncodeStringToLatin1(cx, str);
    if (!bytes) {
        JS_ClearPendingException(cx);
        return CAWString();
    }
    return CAWString(bytes.get(), length);
}
