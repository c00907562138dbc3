/*
 * Implements the parameter set: a hash table from byte-exact names to values the set owns, plus
 * the script natives that expose it and the IParams calls used from C++. Each native resolves its
 * receiver through ThisParams, reads names through ValueNatives::NameArgument, converts values
 * through the engine manager and then calls a member method, so only the members touch m_table.
 * Bulk removal goes through DestroyTable, which swaps the table out and destroys each distinct
 * value once. Assign builds its copy aside and swaps it in with SwapIn, so a source nested in the
 * set outlives the copy.
 */
#include "values/DataTypeParams.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "values/DataTypeHashMap.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"
#include "values/DataTypeVector.h"
#include "values/UrlRouteMatch.h"
#include "values/ValueNatives.h"

// Script wrappers of a set use this class; the reserved slots follow CJSEngineMgr's value layout
// and the class installs no hooks of its own.
const JSClass CDataTypeParams::s_jsClass = {
    "DataTypeParams",  JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

namespace {

// Every member turns names into keys here, so finds and inserts agree and names match byte for
// byte, case included.
std::string Key(const CAWString& name) {
    return name.GetRawData();
}

// Every native below treats a null receiver from ThisParams as a failed call.
constexpr auto ThisParams =
    ValueNatives::ThisAs<CDataTypeParams, &CDataTypeParams::s_jsClass, VALUE_TYPE_PARAMS>;
using ParamsNatives =
    ValueNatives::NativesT<CDataTypeParams, &CDataTypeParams::s_jsClass, VALUE_TYPE_PARAMS>;

bool ParamsEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::Equal(cx, args, ThisParams(cx, args));
}

// setValue converts its one argument into this set in place; with no argument, or a conversion the
// manager refuses, the call fails.
bool ParamsSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeParams* self = ThisParams(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    // The result is set to undefined first, so each later early return leaves that result.
    args.rval().setUndefined();
    if (args.length() == 0) {
        return false;
    }
    bool answer = false;
    // When TakeDefinedArgument stops the native, the answer it chose is the native's return value.
    if (!ValueNatives::TakeDefinedArgument(args, "JSVariable::setValue", false, answer)) {
        return answer;
    }
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(self))) {
        MarkupvmTrace("JSVariable::setValue failed. Invalid JS data type.");
        return false;
    }
    return true;
}

// getParam answers a script wrapper for the stored value; a missing name, or a name stored with a
// null value, makes the call fail rather than answer undefined.
bool ParamsGetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeParams* self = ThisParams(cx, args);
    bool answer = false;
    CJSEngineMgr* mgr = ValueNatives::BeginOneArgument(cx, args, self != nullptr, answer);
    if (mgr == nullptr) {
        return answer;
    }
    if (!ValueNatives::TakeDefinedArgument(args, "CDataTypeParams::getParam", false, answer)) {
        return answer;
    }
    CAWString name;
    if (!ValueNatives::NameArgument(mgr, self->GetEngine(), args[0], name)) {
        MarkupvmTrace("CDataTypeParams can not find key string,Invalid JS data type.");
        return false;
    }
    CValueObject* value = self->GetParam(name);
    if (value == nullptr) {
        return false;
    }
    JSObject* obj = value->CreateJSObject(cx);
    if (obj == nullptr) {
        return false;
    }
    args.rval().setObject(*obj);
    return true;
}

// setParam makes a new value of the type GetValueType names ("string" unless Assign took another),
// fills it from the second argument and stores it under the first.
bool ParamsSetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeParams* self = ThisParams(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    args.rval().setUndefined();
    // With fewer than two arguments nothing is stored and the call still succeeds.
    if (args.length() < 2) {
        return true;
    }
    CAWString name;
    CMarkupvm* engine = self->GetEngine();
    if (engine == nullptr || !ValueNatives::NameArgument(mgr, engine, args[0], name)) {
        return false;
    }
    CValueObject* made = engine->CreateDataTypeByName(self->GetValueType());
    if (made == nullptr) {
        return false;
    }
    // SetParam takes ownership only when conversion succeeds; otherwise the new value was never
    // stored and is destroyed here.
    if (mgr->JsvaluetoVar(args[1], made)) {
        self->SetParam(name, made);
    } else {
        engine->DestroyDataType(made);
    }
    return true;
}

bool ParamsGetParamCount(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeParams* self = ThisParams(cx, args);
    if (self == nullptr) {
        return false;
    }
    ValueNativeAnswerCount(args, self->GetParamCount());
    return true;
}

// The name argument of deleteParam and hasParam: true with self and name set
// when the native goes on, else answer holds its result.  Without an
// argument the native answers noArgument; null succeeds (traced).
bool ParamNameArgument(JSContext* cx, const JS::CallArgs& args, const char* native, bool noArgument,
                       CDataTypeParams*& self, CAWString& name, bool& answer) {
    self = ThisParams(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    answer = false;
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    args.rval().setUndefined();
    if (args.length() == 0) {
        answer = noArgument;
        return false;
    }
    if (!ValueNatives::TakeDefinedArgument(args, native, true, answer)) {
        return false;
    }
    // Reset to false so that a name argument which cannot be read fails the native.
    answer = false;
    return ValueNatives::NameArgument(mgr, self->GetEngine(), args[0], name);
}

// deleteParam succeeds for a name that has no entry too, because DeleteParam's status is not
// looked at.
bool ParamsDeleteParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeParams* self = nullptr;
    CAWString name;
    bool answer = false;
    if (!ParamNameArgument(cx, args, "CDataTypeParams::deleteParam", false, self, name, answer)) {
        return answer;
    }
    self->DeleteParam(name);
    return true;
}

// hasParam answers true for any entry of that name, including one whose value is null, unlike the
// C++ HasParam which needs a value.
bool ParamsHasParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeParams* self = nullptr;
    CAWString name;
    bool answer = false;
    if (!ParamNameArgument(cx, args, "CDataTypeParams::hasParam", true, self, name, answer)) {
        return answer;
    }
    CValueObject* value = nullptr;
    args.rval().setBoolean(self->GetParam(name, value) == AW_OK);
    return true;
}

bool ParamsGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::GetPointer(cx, args, ThisParams(cx, args));
}

bool ParamsMatchFind(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // MatchFindNative reads the url, vector and map arguments; the lambda only routes them to this
    // set's MatchFind.
    return MatchFindNative(cx, args, ThisParams(cx, args),
                           [](CValueObject* self, const CAWString& url, CDataTypeVector* vector,
                              CDataTypeHashMap* map) {
                               return static_cast<CDataTypeParams*>(self)->MatchFind(url, vector,
                                                                                     map);
                           });
}

// toJson copies the JSON text into a new script string; a failed allocation fails the call.
bool ParamsToJson(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeParams* self = ThisParams(cx, args);
    if (self == nullptr) {
        return false;
    }
    CAWString json = self->ToJson();
    JSString* str = JS_NewStringCopyN(cx, json.data(), json.size());
    if (str == nullptr) {
        return false;
    }
    args.rval().setString(str);
    return true;
}

// The methods each wrapper gets, with their declared arities; resetParam goes through the
// ParamsNatives::Run template instead of its own native.
const JSFunctionSpec kParamsFunctions[] = {
    JS_FN("equal", ParamsEqual, 1, 0),
    JS_FN("setValue", ParamsSetValue, 1, 0),
    JS_FN("getParam", ParamsGetParam, 1, 0),
    JS_FN("setParam", ParamsSetParam, 2, 0),
    JS_FN("getParamCount", ParamsGetParamCount, 0, 0),
    JS_FN("deleteParam", ParamsDeleteParam, 1, 0),
    JS_FN("hasParam", ParamsHasParam, 1, 0),
    JS_FN("resetParam", ParamsNatives::Run<&CDataTypeParams::ResetParam>, 0, 0),
    JS_FN("getPointer", ParamsGetPointer, 0, 0),
    JS_FN("matchFind", ParamsMatchFind, 3, 0),
    JS_FN("toJson", ParamsToJson, 0, 0),
    JS_FS_END};

}  // namespace

// New sets hold "string" as their value type, which decides what setParam makes for new entries.
CDataTypeParams::CDataTypeParams(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_PARAMS, "params") {
    m_strValueType = "string";
}

// Destruction leaves the same state as Reset: no name, value type "string", every value destroyed
// once.
CDataTypeParams::~CDataTypeParams() {
    m_strName.clear();
    m_strValueType = "string";
    DestroyTable(m_table);
    CValueObject::Reset();
}

// Reset returns the set to its freshly made state; Clear, below, drops only the entries and keeps
// name and value type.
void CDataTypeParams::Reset() {
    m_strName.clear();
    m_strValueType = "string";
    DestroyTable(m_table);
    CValueObject::Reset();
}

void CDataTypeParams::Clear() {
    DestroyTable(m_table);
}

// The seen set lets a value stored under two names be visited once, matching how DestroyTable
// destroys it once.
void CDataTypeParams::VisitHeld(IValueHeldVisitor& visitor) {
    std::unordered_set<CValueObject*> seen;
    for (auto& entry : m_table) {
        if (entry.second != nullptr && seen.insert(entry.second).second) {
            entry.second->VisitHeld(visitor);
        }
    }
}

void CDataTypeParams::DestroyTable(CParamsTable& table) {
    // The table is emptied before any value goes, so that a value whose
    // destruction reaches back into this set finds nothing half-removed.
    CParamsTable doomed;
    doomed.swap(table);
    // A value entered under two names goes once.  Most sets hold a few
    // entries (an event's parameters): they are checked against the values
    // gone before without building a hash set.
    const size_t kLinearLimit = 8;
    // Example: three names where two hold value V; V is recorded in gone at its first entry,
    // skipped at the second, and destroyed once. Up to 8 entries fit the array, and 9 or more take
    // the hash set.
    if (doomed.size() <= kLinearLimit) {
        CValueObject* gone[kLinearLimit];
        size_t count = 0;
        for (auto& entry : doomed) {
            CValueObject* value = entry.second;
            if (value == nullptr || std::find(gone, gone + count, value) != gone + count) {
                continue;
            }
            gone[count++] = value;
            value->Destroy();
        }
        return;
    }
    std::unordered_set<CValueObject*> seen;
    for (auto& entry : doomed) {
        CValueObject* value = entry.second;
        if (value != nullptr && seen.insert(value).second) {
            value->Destroy();
        }
    }
}

// After the swap, replacement holds the old entries, which are then destroyed; the new entries are
// already in m_table.
void CDataTypeParams::SwapIn(CParamsTable& replacement) {
    m_table.swap(replacement);
    DestroyTable(replacement);
}

JSObject* CDataTypeParams::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kParamsFunctions, this);
}

// The copy's entries are clones made by Assign, so the original and the clone share no values.
CValueObject* CDataTypeParams::Clone() {
    CValueObject* made = NewOfType(VALUE_TYPE_PARAMS);
    if (made != nullptr) {
        CDataTypeParams* copy = static_cast<CDataTypeParams*>(made);
        copy->CopyAttributes(this);
        copy->Assign(this);
    }
    return made;
}

int CDataTypeParams::CloneTable(CParamsTable& source, CParamsTable& out) {
    for (auto& entry : source) {
        if (entry.second == nullptr) {
            return AW_ERROR_FAILURE;
        }
        CValueObject* copy = entry.second->Clone();
        if (copy == nullptr) {
            return AW_ERROR_FAILURE;
        }
        // Names are unique in source, so each assignment adds a new key to out.
        out[entry.first] = copy;
    }
    return AW_OK;
}

int CDataTypeParams::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A null value assigned to the set leaves its entries as they are and succeeds.
    if (other == this || other->GetTypeId() == VALUE_TYPE_NULL) {
        return AW_OK;
    }
    CDataTypeParams* source = nullptr;
    if (other->GetTypeId() == VALUE_TYPE_VARIABLE) {
        // Only a variable of kind params gives entries: the embedded set of
        // a variable of another kind is not its value.
        CDataTypeVariable* variable = dynamic_cast<CDataTypeVariable*>(other);
        if (variable == nullptr || variable->GetKind() != CDataTypeVariable::KIND_PARAMS) {
            return AW_ERROR_FAILURE;
        }
        source = &variable->GetEmbeddedParams();
        // A variable whose embedded set is this very set leaves nothing to copy.
        if (source == this) {
            return AW_OK;
        }
    } else if (other->GetTypeId() == VALUE_TYPE_PARAMS) {
        source = dynamic_cast<CDataTypeParams*>(other);
    }
    if (source == nullptr) {
        CAWString text(" param assign type error, right type:");
        text += std::to_string(GetTypeId()).c_str();
        text += ",left type:";
        text += std::to_string(other->GetTypeId()).c_str();
        MarkupvmTrace(text.c_str());
        return AW_ERROR_FAILURE;
    }
    // The source may live inside this set: the copy is complete before
    // anything of this set is destroyed.
    CParamsTable copy;
    if (CloneTable(source->m_table, copy) != AW_OK) {
        // The partial clones are destroyed, so a failed assign keeps no copies and leaves the
        // table unchanged.
        DestroyTable(copy);
        return AW_ERROR_FAILURE;
    }
    // Only a params source passes on its value type; a variable's embedded set leaves this set's
    // value type.
    if (other->GetTypeId() == VALUE_TYPE_PARAMS) {
        m_strValueType = source->m_strValueType;
    }
    SwapIn(copy);
    return AW_OK;
}

// Each entry becomes a JSON string of its value's ToString text; a null value or one that is not a
// data type becomes the empty string.
CAWString CDataTypeParams::ToJson() {
    Json::Value root;
    for (auto& entry : m_table) {
        CValueObject* value = entry.second;
        CAWString text;
        if (value != nullptr && value->IsDataType()) {
            text = static_cast<CDataTypeBase*>(value)->ToString();
        }
        // The begin and end form keeps every byte of the text, embedded zeros included.
        root[entry.first] = Json::Value(text.data(), text.data() + text.size());
    }
    try {
        CAWString json;
        json.GetRawData() = root.toStyledString();
        return json;
    } catch (const std::exception&) {
        return CAWString();
    }
}

// A name whose value is null is reported as found and stays in the table.
int CDataTypeParams::DeleteParam(const CAWString& name) {
    auto it = m_table.find(Key(name));
    if (it == m_table.end()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* value = it->second;
    if (value != nullptr) {
        // The entry is erased before its value is destroyed, so that destruction never finds
        // itself still in the table.
        m_table.erase(it);
        value->Destroy();
    }
    return AW_OK;
}

CValueObject* CDataTypeParams::GetParam(const CAWString& name) {
    auto it = m_table.find(Key(name));
    return it == m_table.end() ? nullptr : it->second;
}

int CDataTypeParams::GetParam(const CAWString& name, CValueObject*& out) {
    auto it = m_table.find(Key(name));
    if (it == m_table.end()) {
        return AW_ERROR_FAILURE;
    }
    out = it->second;
    return AW_OK;
}

bool CDataTypeParams::HasParam(const CAWString& name) {
    return GetParam(name) != nullptr;
}

// Example: when "count" already holds a string and a long is asked for, the answer is null and the
// string stays; an entry whose value is null gets a new value in its place.
CValueObject* CDataTypeParams::GetOrMake(const CAWString& name, int typeId) {
    auto it = m_table.find(Key(name));
    if (it != m_table.end() && it->second != nullptr) {
        return it->second->GetTypeId() == typeId ? it->second : nullptr;
    }
    CValueObject* made = NewOfType(typeId);
    if (made != nullptr) {
        m_table[Key(name)] = made;
    }
    return made;
}

// The status is always AW_OK; only out tells whether a set was found or made.
int CDataTypeParams::GetParams(const CAWString& name, IParams*& out) {
    out = nullptr;
    CValueObject* value = GetOrMake(name, VALUE_TYPE_PARAMS);
    CDataTypeParams* nested = value != nullptr ? dynamic_cast<CDataTypeParams*>(value) : nullptr;
    if (nested != nullptr) {
        nested->SetName(name);
        out = nested->GetIParams();
    }
    return AW_OK;
}

CAWString CDataTypeParams::GetParamString(const CAWString& name) {
    CValueObject* value = GetParam(name);
    if (value == nullptr || !value->IsDataType()) {
        return CAWString();
    }
    return static_cast<CDataTypeBase*>(value)->ToString();
}

// Positions follow the unordered_map's walk, the same order as Begin to End, and each call steps
// from the start, so reading every name costs quadratic time.
CAWString CDataTypeParams::GetParamName(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_table.size()) {
        return CAWString();
    }
    auto it = m_table.begin();
    std::advance(it, index);
    return CAWString(it->first.data(), it->first.size());
}

// An existing set under the name stays and takes a copy of nested's entries; if nested is not a
// CDataTypeParams, that set is left as it was.
void CDataTypeParams::SetParam(const CAWString& name, IParams* nested) {
    CValueObject* value = GetOrMake(name, VALUE_TYPE_PARAMS);
    CDataTypeParams* target = value != nullptr ? dynamic_cast<CDataTypeParams*>(value) : nullptr;
    if (target == nullptr) {
        return;
    }
    target->SetName(name);
    CDataTypeParams* source = dynamic_cast<CDataTypeParams*>(nested);
    if (source != nullptr) {
        target->Assign(source);
    }
}

void CDataTypeParams::SetParam(const CAWString& name, uint32_t number) {
    CValueObject* value = GetOrMake(name, VALUE_TYPE_LONG);
    if (value != nullptr) {
        // The cast rests on GetOrMake handing back only a value whose type is VALUE_TYPE_LONG.
        static_cast<CDataTypeInteger*>(value)->SetUInt32(number);
    }
}

int CDataTypeParams::SetParam(const CAWString& name, CValueObject* value) {
    if (value == nullptr) {
        return AW_OK;
    }
    // A set inside itself would be destroyed by its own clean-up.
    if (value == static_cast<CValueObject*>(this)) {
        return AW_ERROR_FAILURE;
    }
    std::string key = Key(name);
    auto it = m_table.find(key);
    // Already stored under this very name: nothing moves and nothing is destroyed.
    if (it != m_table.end() && it->second == value) {
        return AW_OK;
    }
    // One value lives under one name: stored elsewhere already, it moves.
    for (auto other = m_table.begin(); other != m_table.end(); ++other) {
        if (other->second == value) {
            m_table.erase(other);
            break;
        }
    }
    CValueObject* replaced = nullptr;
    it = m_table.find(key);
    if (it != m_table.end()) {
        replaced = it->second;
        it->second = value;
    } else {
        m_table.emplace(key, value);
    }
    // The replaced value is destroyed only after the new one is in place, so a destruction that
    // reaches into this set sees the final table.
    if (replaced != nullptr) {
        replaced->Destroy();
    }
    return AW_OK;
}

void CDataTypeParams::SetParam(const CAWString& name, const CAWString& text) {
    CValueObject* value = GetOrMake(name, VALUE_TYPE_STRING);
    if (value != nullptr) {
        CDataTypeString* str = static_cast<CDataTypeString*>(value);
        // A string entry is given its key as its name, as are nested sets.
        str->SetName(name);
        str->SetValue(text);
    }
}

// Same as Clear: entries go, while name and value type stay.
int CDataTypeParams::ResetParam() {
    Clear();
    return AW_OK;
}

CValueObject* CDataTypeParams::MatchFind(const CAWString& url, CDataTypeVector* vector,
                                         CDataTypeHashMap* map) {
    // The route table kept in m_pRoutes goes to MatchFindByName with this set's entries as the
    // patterns.
    return MatchFindByName(m_pRoutes, this, url, vector, map);
}
