#include "engine/XmlContext.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include "element/XmlRoot.h"
#include "engine/ClassObject.h"
#include "engine/JSEngineMgr.h"
#include "engine/JSHostObjects.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/PythonEngine.h"
#include "engine/PythonModule.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"
#include "nimbbase/AWTrace.h"
#include "values/DataTypePython.h"

namespace {

// The name without one scope prefix; points into storage when a copy was
// needed, else at name itself.
const std::string& StripPrefix(const std::string& name, std::string& storage) {
    size_t length = 0;
    if (GetScopePrefix(name, length) == SCOPE_PREFIX_NONE) {
        return name;
    }
    storage.assign(name, length, std::string::npos);
    return storage;
}

const char CALL_STACK_BANNER[] = "****************Call Stack Information***********************";

}  // namespace

CXmlContext::CXmlContext(CMarkupvm* engine)
    : CValueObject(engine, VALUE_TYPE_CONTEXT, "context"),
      m_pSession(nullptr),
      m_pEvent(nullptr),
      m_pParent(nullptr),
      m_pElement(nullptr),
      m_bWaitTimedOut(false),
      m_nWaitTimerId(-1),
      m_pVM(nullptr),
      m_pCallClassObject(nullptr),
      m_bInherit(false),
      m_pCurrentElement(nullptr),
      m_pContextEngine(engine) {}

CXmlContext::~CXmlContext() {
    // The script manager must not keep a context that is gone as its current one.
    CJSEngineMgr* manager = GetJSEngineMgr();
    if (manager != nullptr && manager->IsCurrentContext(this)) {
        manager->SetCurrentContext(nullptr);
    }
    CXmlContext::Reset();
    // Temporaries are released after every evaluation; what is left here was
    // never handed to one and is not ours to destroy twice.
    m_temporaries.clear();
}

void CXmlContext::Reset() {
    if (IsSeenFromOutside()) {
        BindingsChanged();
    } else {
        ForgetRunLookups();
    }
    if (m_pEvent != nullptr) {
        CXmlEvent* event = m_pEvent;
        m_pEvent = nullptr;
        event->Destroy();
    }
    UnlinkFromParent();
    // Child contexts belong to the runs that made them; a child still alive
    // here is unlinked, so that it neither keeps a dangling parent nor keeps
    // this reset from ending.
    while (m_pFirstChild != nullptr) {
        m_pFirstChild->UnlinkFromParent();
    }
    if (m_nWaitTimerId != -1) {
        CancelWaitTimer();
        m_nWaitTimerId = -1;
    }
    ClearErrors();
    VariableTable variables;
    variables.swap(m_variables);
    for (auto& variable : variables) {
        if (variable.second == nullptr) {
            continue;
        }
        if (m_pContextEngine != nullptr) {
            m_pContextEngine->DestroyDataType(variable.second);
        } else {
            variable.second->Destroy();
        }
    }
    m_references.clear();
    m_pSession = nullptr;
    m_pVM = nullptr;
    m_pElement = nullptr;
    SetCallClassObject(nullptr);
    m_pCurrentElement = nullptr;
    m_bWaitTimedOut = false;
    m_bInherit = false;
    ClearParameters();
    std::vector<CClassObject*> thisClasses;
    thisClasses.swap(m_thisClasses);
    for (CClassObject* object : thisClasses) {
        object->ReleaseReference();
    }
    for (auto& state : m_runStates) {
        delete state.second;
    }
    m_runStates.clear();
    m_pLastRunElement = nullptr;
    m_pLastRunState = nullptr;
    CValueObject::Reset();
}

void CXmlContext::Recycle() {
    Reset();
    m_temporaries.clear();
    // What Reset left of the lookups remembered (names found in the
    // session's root or global context) serves the next run in the same
    // session: while no binding changes, those names resolve there again.
}

bool CXmlContext::IsSeenFromOutside() const {
    // Only a run's context (one with an interpreter) can be private: a
    // root or global context is searched from every context of its
    // sessions, and a context with children is searched from those that
    // inherit from it.
    if (m_pVM == nullptr || m_pFirstChild != nullptr) {
        return true;
    }
    return m_pSession != nullptr &&
           (m_pSession->GetRootContext() == this || m_pSession->GetGlobalContext() == this);
}

void CXmlContext::ForgetRunLookups() {
    if (!m_bRunLookups) {
        return;
    }
    m_bRunLookups = false;
    for (SLookupEntry& entry : m_lookupCache) {
        if (!entry.sessionWide) {
            entry.generation = 0;
        }
    }
}

CXmlRunState* CXmlContext::FindRunState(const CXmlElement* element) {
    for (CXmlContext* context = this; context != nullptr; context = context->m_pParent) {
        if (element != nullptr && context->m_pLastRunElement == element) {
            return context->m_pLastRunState;
        }
        auto it = context->m_runStates.find(element);
        if (it != context->m_runStates.end()) {
            context->m_pLastRunElement = element;
            context->m_pLastRunState = it->second;
            return it->second;
        }
        if (!context->m_bInherit) {
            break;
        }
    }
    return nullptr;
}

void CXmlContext::SetRunState(const CXmlElement* element, CXmlRunState* state) {
    if (m_pLastRunElement == element) {
        m_pLastRunElement = nullptr;
        m_pLastRunState = nullptr;
    }
    auto it = m_runStates.find(element);
    if (it != m_runStates.end()) {
        if (it->second != state) {
            delete it->second;
        }
        if (state == nullptr) {
            m_runStates.erase(it);
        } else {
            it->second = state;
        }
        return;
    }
    if (state != nullptr) {
        m_runStates.emplace(element, state);
    }
}

void CXmlContext::ClearRunState(const CXmlElement* element) {
    for (CXmlContext* context = this; context != nullptr; context = context->m_pParent) {
        auto it = context->m_runStates.find(element);
        if (it != context->m_runStates.end()) {
            if (context->m_pLastRunElement == element) {
                context->m_pLastRunElement = nullptr;
                context->m_pLastRunState = nullptr;
            }
            delete it->second;
            context->m_runStates.erase(it);
            return;
        }
        if (!context->m_bInherit) {
            return;
        }
    }
}

JSObject* CXmlContext::CreateJSObject(JSContext* cx) {
    return JSXMLContext::Create(cx, this);
}

int CXmlContext::Init(CMarkupvm* engine, CXmlSession* session, CXmlContext* parent, CXmlVM* vm,
                      CXmlElement* element) {
    if (engine != nullptr) {
        m_pContextEngine = engine;
    }
    // A run's context without children changes only its own lookups by
    // being linked anew (no other context searches past it): what it
    // found in its own tables or its ancestors is forgotten; what it found
    // in the session's root or global context holds while the session is
    // the same one (a session replaced or ended, a root or global context
    // replaced, and every added or removed binding move the generation on).
    // Any other context moves the generation on, as it may be seen from
    // elsewhere.
    if (vm == nullptr || m_pFirstChild != nullptr) {
        BindingsChanged();
    } else if (session != m_pLookupSession) {
        for (SLookupEntry& entry : m_lookupCache) {
            entry.generation = 0;
        }
    } else {
        ForgetRunLookups();
    }
    m_pLookupSession = session;
    m_pSession = session;
    // A context made a child again leaves the children of its earlier parent.
    UnlinkFromParent();
    if (parent != nullptr) {
        LinkToParent(parent);
    }
    m_pVM = vm;
    m_pElement = element;
    if (m_pEvent != nullptr) {
        CXmlEvent* event = m_pEvent;
        m_pEvent = nullptr;
        event->Destroy();
    }
    SetCallClassObject(nullptr);
    m_bInherit = false;
    m_nWaitTimerId = -1;
    return AW_OK;
}

void CXmlContext::LinkToParent(CXmlContext* parent) {
    m_pParent = parent;
    m_pPrevSibling = nullptr;
    m_pNextSibling = parent->m_pFirstChild;
    if (m_pNextSibling != nullptr) {
        m_pNextSibling->m_pPrevSibling = this;
    }
    parent->m_pFirstChild = this;
}

void CXmlContext::UnlinkFromParent() {
    if (m_pParent == nullptr) {
        return;
    }
    if (m_pPrevSibling != nullptr) {
        m_pPrevSibling->m_pNextSibling = m_pNextSibling;
    } else if (m_pParent->m_pFirstChild == this) {
        m_pParent->m_pFirstChild = m_pNextSibling;
    }
    if (m_pNextSibling != nullptr) {
        m_pNextSibling->m_pPrevSibling = m_pPrevSibling;
    }
    m_pPrevSibling = nullptr;
    m_pNextSibling = nullptr;
    m_pParent = nullptr;
}

int CXmlContext::InitRoot(CMarkupvm* engine, CXmlSession* session, CXmlContext* parent,
                          CXmlElement* element) {
    int result = Init(engine, session, parent, nullptr, element);
    m_bWaitTimedOut = false;
    return result;
}

CJSEngineMgr* CXmlContext::GetJSEngineMgr() const {
    return m_pContextEngine != nullptr ? m_pContextEngine->GetJSEngineMgr() : nullptr;
}

CXmlContext* CXmlContext::GetGlobalContext() const {
    return m_pSession != nullptr ? m_pSession->GetGlobalContext() : nullptr;
}

CXmlContext* CXmlContext::GetRootContext() const {
    return m_pSession != nullptr ? m_pSession->GetRootContext() : nullptr;
}

bool CXmlContext::IsVMRunning() const {
    return m_pVM != nullptr && m_pVM->GetState() == CXmlVM::STATE_RUNNING;
}

int CXmlContext::GetCallClassObject(CClassObject** out) const {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = m_pCallClassObject;
    return AW_OK;
}

// The class objects a context names are counted references: an instance
// that a page deletes while one of its methods or handlers runs lives on
// until the contexts of that run let it go.
int CXmlContext::SetCallClassObject(CClassObject* object) {
    if (object == m_pCallClassObject) {
        return AW_OK;
    }
    if (object != nullptr) {
        object->AddReference();
    }
    CClassObject* previous = m_pCallClassObject;
    m_pCallClassObject = object;
    if (previous != nullptr) {
        previous->ReleaseReference();
    }
    return AW_OK;
}

void CXmlContext::PushThisClass(CClassObject* object) {
    if (object != nullptr) {
        object->AddReference();
        m_thisClasses.push_back(object);
        BindingsChanged();
    }
}

int CXmlContext::GetThisClassObject(CClassObject** out) const {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (m_thisClasses.empty()) {
        *out = nullptr;
        return AW_ERROR_NOT_FOUND;
    }
    *out = m_thisClasses.back();
    return AW_OK;
}

int CXmlContext::SetEvent(CXmlEvent* event, bool inherit) {
    if (m_pEvent != nullptr && m_pEvent != event) {
        m_pEvent->Destroy();
    }
    m_pEvent = event;
    if (m_bInherit != inherit) {
        BindingsChanged();
    }
    m_bInherit = inherit;
    CJSEngineMgr* manager = GetJSEngineMgr();
    if (manager != nullptr) {
        manager->SetCurrentContext(this);
    }
    return AW_OK;
}

void CXmlContext::GiveUpEvent(CXmlEvent* event) {
    for (CXmlContext* context = this; context != nullptr; context = context->m_pParent) {
        if (event != nullptr && context->m_pEvent == event) {
            context->m_pEvent = nullptr;
        }
    }
    if (m_bInherit) {
        BindingsChanged();
    }
    m_bInherit = false;
    CJSEngineMgr* manager = GetJSEngineMgr();
    if (manager != nullptr) {
        manager->SetCurrentContext(this);
    }
}

CXmlEvent* CXmlContext::FindEvent() {
    for (CXmlContext* context = this; context != nullptr; context = context->m_pParent) {
        if (context->m_pEvent != nullptr) {
            return context->m_pEvent;
        }
    }
    return nullptr;
}

int CXmlContext::LookupLocal(const std::string& name, CValueObject** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    std::string storage;
    const int found = LookupBare(StripPrefix(name, storage), out);
    return found == LOOKUP_GONE ? AW_ERROR_NOT_FOUND : found;
}

// Most contexts of a run hold no variables or no references: an empty table
// is passed by without hashing the name.
int CXmlContext::LookupBare(const std::string& bare, CValueObject** out, bool* viaReference) const {
    if (!m_variables.empty()) {
        auto it = m_variables.find(bare);
        if (it != m_variables.end()) {
            *out = it->second;
            return AW_OK;
        }
    }
    if (!m_references.empty()) {
        auto it = m_references.find(bare);
        if (it != m_references.end()) {
            if (viaReference != nullptr) {
                *viaReference = true;
            }
            // The value a reference names belongs to someone else, who may
            // have destroyed it (a container cleared or updated, an element
            // removed, a variable rebound, another run's context ended).
            // Such a name is refused: neither the freed value nor an outer
            // variable that the reference hid is handed out.
            *out = it->second.Get();
            if (*out == nullptr) {
                MarkupvmTrace(("reference to a value that is gone, name=" + bare +
                               " (the container, variable or object that held it removed it)")
                                  .c_str());
                return LOOKUP_GONE;
            }
            return AW_OK;
        }
    }
    *out = nullptr;
    return AW_ERROR_NOT_FOUND;
}

int CXmlContext::LookupInObjectChain(CClassObject* object, const std::string& name,
                                     CValueObject** out, CValueObject** owner) {
    if (object == nullptr) {
        return AW_ERROR_NOT_FOUND;
    }
    if (object->FindVariable(name, out) == AW_OK) {
        if (owner != nullptr) {
            *owner = object;
        }
        return AW_OK;
    }
    *out = nullptr;
    return AW_ERROR_NOT_FOUND;
}

int CXmlContext::FindClassVariable(const std::string& name, CValueObject** out,
                                   CValueObject** owner) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    if (m_thisClasses.empty()) {
        return AW_ERROR_NOT_FOUND;
    }
    return LookupInObjectChain(m_thisClasses.back(), name, out, owner);
}

int CXmlContext::SearchClasses(const std::string& name, CValueObject** out, CValueObject** owner,
                               bool& uncachable) const {
    if (m_thisClasses.empty()) {
        *out = nullptr;
        return AW_ERROR_NOT_FOUND;
    }
    uncachable = true;
    return LookupInObjectChain(m_thisClasses.back(), name, out, owner);
}

int CXmlContext::SearchChain(const std::string& name, CValueObject** out, CValueObject** owner,
                             bool& uncachable, bool& sessionWide) {
    // The tables are searched under the name without one scope prefix; that
    // name is the same in every context, so it is made once here.
    std::string storage;
    const std::string& bare = StripPrefix(name, storage);
    // One context's answer: found, or the name is bound there to a value
    // that is gone (the search ends, nothing found), or go on.
    enum { kFound, kGone, kNext };
    auto search = [&](const CXmlContext* context) {
        const int local = context->LookupBare(bare, out, &uncachable);
        if (local == AW_OK) {
            return kFound;
        }
        if (local == LOOKUP_GONE) {
            return kGone;
        }
        return context->SearchClasses(name, out, owner, uncachable) == AW_OK ? kFound : kNext;
    };
    int answer = search(this);
    CXmlContext* root = GetRootContext();
    if (answer == kNext && root != this && m_bInherit) {
        for (CXmlContext* ancestor = m_pParent; ancestor != nullptr && answer == kNext;
             ancestor = ancestor->m_pParent) {
            answer = search(ancestor);
            if (!ancestor->m_bInherit) {
                break;
            }
        }
    }
    if (answer == kNext && root != nullptr && root != this) {
        answer = search(root);
        sessionWide = true;
    }
    CXmlContext* global = GetGlobalContext();
    if (answer == kNext && global != nullptr && global != this) {
        const int found = global->LookupBare(bare, out, &uncachable);
        answer = found == AW_OK ? kFound : found == LOOKUP_GONE ? kGone : kNext;
        sessionWide = true;
    }
    if (answer == kFound) {
        return AW_OK;
    }
    *out = nullptr;
    return AW_ERROR_NOT_FOUND;
}

int CXmlContext::Resolve(const std::string& name, CValueObject** out, CValueObject** owner,
                         bool& uncachable, bool& sessionWide) {
    size_t length = 0;
    switch (GetScopePrefix(name, length)) {
        case SCOPE_PREFIX_NONE:
            return SearchChain(name, out, owner, uncachable, sessionWide);
        case SCOPE_PREFIX_GLOBAL: {
            CXmlContext* global = GetGlobalContext();
            if (global == nullptr) {
                return AW_ERROR_NOT_FOUND;
            }
            sessionWide = true;
            const int found = global->LookupBare(name.substr(length), out, &uncachable);
            return found == LOOKUP_GONE ? AW_ERROR_NOT_FOUND : found;
        }
        case SCOPE_PREFIX_THISCLASS: {
            const std::string bare = name.substr(length);
            if (SearchClasses(bare, out, owner, uncachable) == AW_OK) {
                return AW_OK;
            }
            return SearchChain(bare, out, owner, uncachable, sessionWide);
        }
        case SCOPE_PREFIX_CONTEXT:
            return SearchChain(name.substr(length), out, owner, uncachable, sessionWide);
    }
    return AW_ERROR_NOT_FOUND;
}

namespace {

// Every change to what a name can resolve to moves this on (see
// CXmlContext::BindingsChanged).  Starts at 1: an unused cache entry holds 0.
std::atomic<uint64_t> g_bindingGeneration{1};

// The first of the two cache entries name may sit in, picked by where its
// text lives: an element asks with the same string object on every pass, so
// no pass has to hash the text.  The entry itself holds the text to compare.
inline size_t LookupSlot(const std::string& name, size_t pairs) {
    const uintptr_t where = reinterpret_cast<uintptr_t>(name.data());
    return (((where >> 4) ^ (where >> 9) ^ (where >> 14)) % pairs) * 2;
}

inline bool SameText(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

void CXmlContext::BindingsChanged() {
    g_bindingGeneration.fetch_add(1, std::memory_order_relaxed);
}

int CXmlContext::FindVariable(const std::string& name, CValueObject** out, CValueObject** owner) {
    // Steps in loops look the same few names up on every pass: a name found
    // before, with no binding changed anywhere since, gives the same value.
    // (A context reset and not yet linked anew belongs to no session: it
    // answers nothing from the cache.)
    if (out != nullptr && !name.empty() && name.size() <= LOOKUP_NAME_MAX &&
        m_pSession == m_pLookupSession) {
        const uint64_t generation = g_bindingGeneration.load(std::memory_order_relaxed);
        const SLookupEntry* entry = &m_lookupCache[LookupSlot(name, LOOKUP_CACHE_SIZE / 2)];
        for (int way = 0; way < 2; ++way, ++entry) {
            if (entry->generation == generation && entry->length == name.size() &&
                SameText(entry->text, name.data(), name.size())) {
                *out = entry->value;
                if (owner != nullptr) {
                    *owner = nullptr;
                }
                return entry->value != nullptr ? AW_OK : AW_ERROR_NOT_FOUND;
            }
        }
    }
    return FindAndRemember(name, out, owner);
}

int CXmlContext::FindAndRemember(const std::string& name, CValueObject** out,
                                 CValueObject** owner) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    if (owner != nullptr) {
        *owner = nullptr;
    }
    if (name.empty()) {
        return AW_ERROR_FAILURE;
    }
    // Read before the search: a change made during it leaves the entry stale.
    const uint64_t generation = g_bindingGeneration.load(std::memory_order_relaxed);
    bool uncachable = false;
    bool sessionWide = false;
    const int result = Resolve(name, out, owner, uncachable, sessionWide);
    // What a class object answers also hangs on its members and their
    // access marks, and what a reference answers on whether its owner has
    // destroyed the value since; the generation follows neither: not
    // remembered.  A name found nowhere is remembered as well (a step's text
    // is asked for as a variable name before it runs as a script): no
    // binding of it can be added without moving the generation on.
    if (((result == AW_OK && *out != nullptr) || result == AW_ERROR_NOT_FOUND) &&
        name.size() <= LOOKUP_NAME_MAX && !uncachable) {
        if (result != AW_OK) {
            *out = nullptr;
        }
        const size_t slot = LookupSlot(name, LOOKUP_CACHE_SIZE / 2);
        SLookupEntry* entry = &m_lookupCache[slot];
        if (entry->generation == generation) {
            entry = &m_lookupCache[slot + 1];
            if (entry->generation == generation) {
                // Both ways are in use: the older fill of the pair makes room.
                m_lookupCache[slot + 1] = m_lookupCache[slot];
                entry = &m_lookupCache[slot];
            }
        }
        entry->generation = generation;
        entry->sessionWide = sessionWide;
        m_bRunLookups = m_bRunLookups || !sessionWide;
        entry->value = *out;
        entry->length = static_cast<uint8_t>(name.size());
        std::memcpy(entry->text, name.data(), name.size());
    }
    return result;
}

int CXmlContext::AddVariable(const std::string& name, CValueObject* value) {
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (!m_variables.emplace(name, value).second) {
        MarkupvmTrace(("Make Data Type Error, the param " + name + " is already have").c_str());
        return AW_ERROR_FAILURE;
    }
    BindingsChanged();
    return AW_OK;
}

int CXmlContext::AddReference(const std::string& name, CValueObject* value) {
    std::string storage;
    const std::string& bare = StripPrefix(name, storage);
    if (!m_references.emplace(bare, CValueRef(value)).second) {
        return AW_ERROR_FAILURE;
    }
    BindingsChanged();
    return AW_OK;
}

int CXmlContext::RemoveVariable(const std::string& name) {
    std::string storage;
    const std::string& bare = StripPrefix(name, storage);
    BindingsChanged();
    auto it = m_variables.find(bare);
    if (it != m_variables.end()) {
        CValueObject* value = it->second;
        m_variables.erase(it);
        if (value != nullptr) {
            value->Destroy();
        }
    }
    m_references.erase(bare);
    return AW_OK;
}

void CXmlContext::AddTempObject(CValueObject* value) {
    if (value != nullptr) {
        m_temporaries.push_back(value);
    }
}

void CXmlContext::ReleaseTempObjects() {
    std::vector<CValueObject*> temporaries;
    temporaries.swap(m_temporaries);
    for (CValueObject* value : temporaries) {
        if (m_pContextEngine != nullptr) {
            m_pContextEngine->DestroyDataType(value);
        } else {
            value->Destroy();
        }
    }
}

void CXmlContext::ClearParameters() {
    ParameterTable parameters;
    parameters.swap(m_parameters);
    for (auto& entry : parameters) {
        CValueObject* value = entry.second.GetValue();
        if (!entry.second.IsByReference() && value != nullptr) {
            value->Destroy();
        }
    }
}

void CXmlContext::TakeParameters(CXmlContext* from) {
    ClearParameters();
    if (from != nullptr && from != this) {
        m_parameters.swap(from->m_parameters);
    }
}

int CXmlContext::GetParameter(const std::string& name, bool& byReference, CValueObject** value,
                              CValueObject** source) {
    CXmlCallParameter& entry = m_parameters[name];
    byReference = entry.IsByReference();
    if (value != nullptr) {
        *value = entry.GetValue();
    }
    if (source != nullptr) {
        *source = entry.GetSource();
    }
    return entry.GetValue() == nullptr && entry.GetSource() == nullptr ? AW_ERROR_FAILURE : AW_OK;
}

void CXmlContext::SetParameter(const std::string& name, bool byReference, CValueObject* value,
                               CValueObject* source) {
    CXmlCallParameter& entry = m_parameters[name];
    entry.SetByReference(byReference);
    entry.SetValue(value);
    entry.SetSource(source);
}

int CXmlContext::AddError(int code, const std::string& message) {
    m_errors.push_back(new CXmlError(code, message));
    return AW_OK;
}

int CXmlContext::ClearErrors() {
    for (CXmlError* error : m_errors) {
        delete error;
    }
    m_errors.clear();
    return AW_OK;
}

int CXmlContext::HasErrors(bool& out) const {
    out = !m_errors.empty();
    return AW_OK;
}

int CXmlContext::GetErrors(std::string& out) const {
    if (m_errors.empty()) {
        out.clear();
        return AW_ERROR_NOT_FOUND;
    }
    for (const CXmlError* error : m_errors) {
        out += error->GetMessage();
        out += ";";
    }
    return AW_OK;
}

int CXmlContext::PushScope(CXmlElement* element) {
    if (m_pVM == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    m_pVM->PushScope(element);
    return AW_OK;
}

CXmlElement* CXmlContext::PopScope() {
    return m_pVM != nullptr ? m_pVM->PopScope() : nullptr;
}

int CXmlContext::FindLabel(const std::string& name, CXmlElement** out) {
    if (m_pVM == nullptr) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return AW_ERROR_NULL_POINTER;
    }
    return m_pVM->FindLabel(name, out);
}

int CXmlContext::PopVMContext() {
    if (m_pVM == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    CXmlContext* current = m_pVM->GetCurrentContext();
    if (current == nullptr || current == this) {
        return AW_ERROR_NULL_POINTER;
    }
    return m_pVM->PopContext();
}

int CXmlContext::WaitEvents(const std::vector<std::string>& keys, int64_t timeout,
                            const std::string& targetElementName) {
    if (m_pVM == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    return m_pVM->Wait(keys, timeout, targetElementName);
}

int CXmlContext::CancelWaitTimer() {
    if (m_nWaitTimerId == -1) {
        return AW_OK;
    }
    int64_t id = m_nWaitTimerId;
    m_nWaitTimerId = -1;
    if (m_pSession == nullptr) {
        return AW_ERROR_NOT_FOUND;
    }
    return m_pSession->CancelWaitTimer(id);
}

void CXmlContext::DumpCallStack() {
    MarkupvmTrace(CALL_STACK_BANNER);
    MarkupvmTrace("callstack:");
    if (m_pParent == nullptr) {
        return;
    }
    int index = 0;
    for (CXmlContext* ancestor = m_pParent; ancestor != nullptr; ancestor = ancestor->m_pParent) {
        CXmlElement* element = ancestor->m_pElement;
        if (element == nullptr) {
            continue;
        }
        const int type = element->GetElementType();
        if (type == XML_ELEMENT_FUNCTION || type == XML_ELEMENT_ON_EVENT ||
            type == XML_ELEMENT_CLASS) {
            const std::string& name = element->GetStringAttr1();
            if (!name.empty()) {
                MarkupvmTrace(("(" + std::to_string(index) + ") " + name).c_str());
            }
        }
        ++index;
    }
    MarkupvmTrace(CALL_STACK_BANNER);
    if (m_pSession != nullptr) {
        m_pSession->RequestEnd();
    }
}

void CXmlContext::Assert(CXmlElement* element) {
    MarkupvmTrace("**********************Assert Start*************************");
    const int sessionId = m_pSession != nullptr ? m_pSession->GetSessionId() : 0;
    if (element == nullptr) {
        element = m_pCurrentElement;
    }
    CMarkupvm* engine = m_pSession != nullptr ? m_pSession->GetEngine() : nullptr;
    if (element != nullptr && engine != nullptr) {
        MarkupvmTrace(("assert in session " + std::to_string(sessionId) + ", file " +
                       element->GetFileName() + ", line " + std::to_string(element->GetStartLine()))
                          .c_str());
        engine->AssertDump(element, sessionId);
    }
    MarkupvmTrace("**********************Assert End*************************");
    // The traces reach their files and streams first.  The process then ends
    // at once: the engine thread that reached the assert cannot run the
    // process's exit, which would wait for that same thread.
    fflush(stdout);
    fflush(stderr);
    CAWT120TraceFileMgr::Instance()->shut_all();
    _exit(ASSERT_EXIT_CODE);
}

void CXmlContext::ReportEvaluateFailure(const std::string& expression) {
    CJSEngineMgr* manager = GetJSEngineMgr();
    std::string text = "Evaluate script failed. JSError:";
    if (manager != nullptr) {
        text.append(manager->GetLastError().data(), manager->GetLastError().size());
        manager->ClearLastError();
    }
    text += "\tscript = ";
    text += expression;
    MarkupvmTrace(text.c_str());
}

int CXmlContext::Evaluate(const std::string& expression, CDataTypeBase* target) {
    if (expression.empty()) {
        return AW_ERROR_FAILURE;
    }
    if (target != nullptr) {
        CValueObject* variable = nullptr;
        if (FindVariable(expression, &variable) == AW_OK && variable != nullptr) {
            target->Assign(variable);
            return AW_OK;
        }
    }
    CJSEngineMgr* manager = GetJSEngineMgr();
    if (manager == nullptr) {
        ReportEvaluateFailure(expression);
        return AW_ERROR_NOT_FOUND;
    }
    if (manager->GetCurrentContext() != this) {
        manager->SetCurrentContext(this);
    }
    if (manager->JS_EvaluateScript(expression.data(), static_cast<int>(expression.size()),
                                   target) != AW_OK) {
        ReportEvaluateFailure(expression);
        return AW_ERROR_NOT_FOUND;
    }
    return AW_OK;
}

int CXmlContext::EvaluateToValue(const std::string& expression, CValueObject** out, bool& isNew) {
    isNew = false;
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    if (expression.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    if (FindVariable(expression, &variable) == AW_OK && variable != nullptr) {
        *out = variable;
        return AW_OK;
    }
    CJSEngineMgr* manager = GetJSEngineMgr();
    if (manager == nullptr) {
        ReportEvaluateFailure(expression);
        return AW_ERROR_NOT_FOUND;
    }
    if (manager->GetCurrentContext() != this) {
        manager->SetCurrentContext(this);
    }
    if (manager->JS_EvaluateScript(expression.data(), static_cast<int>(expression.size()), out,
                                   &isNew) != AW_OK) {
        *out = nullptr;
        isNew = false;
        ReportEvaluateFailure(expression);
        return AW_ERROR_NOT_FOUND;
    }
    return AW_OK;
}

int CXmlContext::EvaluateTemplate(const std::string& text, std::string& out) {
    CJSEngineMgr* manager = GetJSEngineMgr();
    if (manager == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    if (manager->GetCurrentContext() != this) {
        manager->SetCurrentContext(this);
    }
    CAWString expanded;
    const int result = manager->EvaluateTemplate(CAWString(text.data(), text.size()), expanded);
    out.assign(expanded.data(), expanded.size());
    return result;
}

bool CXmlContext::FindDefineValue(const CAWString& name, CAWString& value) {
    value.clear();
    CXmlElement* pageRoot = m_pSession != nullptr ? m_pSession->GetPageRoot() : nullptr;
    if (pageRoot == nullptr || pageRoot->GetElementType() != XML_ELEMENT_ROOT) {
        return false;
    }
    CXmlElement* define = nullptr;
    if (static_cast<CXmlRoot*>(pageRoot)->FindDefine(name.GetRawData(), &define) != AW_OK ||
        define == nullptr || define->GetElementType() != XML_ELEMENT_DEFINE) {
        return false;
    }
    const std::string& text = static_cast<CXmlDefine*>(define)->GetValue();
    value.assign(text.data(), text.size());
    return true;
}

int CXmlContext::EvaluatePython(const CAWString& name, const CAWString& statement, PyObject*& out,
                                int& isVariable) {
    out = nullptr;
    isVariable = 0;
    if (statement.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    if (!name.empty() && FindVariable(name.GetRawData(), &variable) == AW_OK &&
        variable != nullptr) {
        if (variable->GetTypeId() != VALUE_TYPE_PYVARIABLE) {
            return AW_ERROR_FAILURE;
        }
        out = static_cast<CDataTypePyVariable*>(variable)->GetPyObject();
        isVariable = 1;
        return AW_OK;
    }
    CMarkupvm* engine = m_pContextEngine;
    CPythonEngine* python = engine != nullptr ? engine->GetPythonEngine() : nullptr;
    if (python == nullptr || python->GetThreadState() == nullptr) {
        MarkupvmTrace("Evaluate Python failure");
        return AW_ERROR_FAILURE;
    }
    // The carrier names this context while the statement runs, so that the
    // module's functions see this context's variables.
    CXmlPyEvaluation evaluation(python, this);
    if (!evaluation.IsHeld()) {
        MarkupvmTrace("Evaluate Python failure");
        return AW_ERROR_FAILURE;
    }
    if (python->RunStatement(name, statement, out) != AW_OK) {
        MarkupvmTrace("Evaluate Python failure");
        out = nullptr;
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}
