/*
 * Implements a tagged variable that holds one value of one kind: void, long, double, boolean,
 * string, named params or a reference to another value object. GetLong, GetDouble, GetBoolean and
 * GetString convert between kinds, and a JS class exposes these conversions along with natives for
 * setting the value and for its named params. The object kind keeps a counted reference together
 * with the object's id and engine, and GetObject re-checks these on every read. Each Set call
 * first drops any held reference through ReleaseHeld, so at most one is kept. Copy follows chains
 * of variables that hold variables. Streaming writes a 16-bit kind followed by the scalar, and the
 * file also registers factories for several value types.
 */
#include "values/DataTypeVariable.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeObject.h"
#include "values/DataTypePair.h"
#include "values/DataTypeString.h"
#include "values/ValueObjectManager.h"
#include "values/ValueNatives.h"

// The JS class for variables; ThisVariable checks a call's `this` against it.
const JSClass CDataTypeVariable::s_jsClass = {
    "Variable",        JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// Indexed by kind: Dump prints s_kindNames[m_nKind], and Evaluate takes the matching index as the
// kind.
const char* const CDataTypeVariable::s_kindNames[7] = {"void",   "long",   "double", "boolean",
                                                       "string", "params", "object"};

namespace {

// Factory used by the value manager; nothrow new gives null when allocation fails, and the new
// value is bound to the manager's engine.
template <class T>
CValueObject* MakeValue(CValueObjectManager* manager) {
    return new (std::nothrow) T(manager->GetEngine());
}

// The text up to its first zero byte.
CAWString UpToZero(const CAWString& text) {
    // For example, a text of 'a', 'b', a zero byte, then 'c' yields "ab"; a text with no zero byte
    // is returned whole.
    size_t zero = text.GetRawData().find('\0');
    if (zero == std::string::npos) {
        return text;
    }
    return CAWString(text.data(), zero);
}

constexpr auto ThisVariable =
    ValueNatives::ThisAs<CDataTypeVariable, &CDataTypeVariable::s_jsClass, VALUE_TYPE_VARIABLE>;

using ValueNatives::AnswerText;

// SpiderMonkey requires the canonical NaN bit pattern in a double Value, so any NaN is normalized
// before it is stored.
bool AnswerDouble(const JS::CallArgs& args, double d) {
    args.rval().setDouble(JS::CanonicalizeNaN(d));
    return true;
}

// Answers the GetString form; a double 2.5, for instance, gives "2.500000".
bool VarToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    return self != nullptr && AnswerText(cx, args, self->GetString());
}

bool VarToBoolean(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    if (self == nullptr) {
        return false;
    }
    args.rval().setBoolean(self->GetBoolean());
    return true;
}

bool VarToLong(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    if (self == nullptr) {
        return false;
    }
    args.rval().setInt32(self->GetLong());
    return true;
}

bool VarToDouble(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    return self != nullptr && AnswerDouble(args, self->GetDouble());
}

// Instantiated once per kind; this tests the stored kind exactly, so a string "12" answers false
// to isLong.
template <int Kind>
bool VarIsKind(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    if (self == nullptr) {
        return false;
    }
    args.rval().setBoolean(self->GetKind() == Kind);
    return true;
}

// Fails with a trace when there is no argument or no param has that name; a found value whose JS
// object cannot be made answers null.
bool VarGetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    if (self == nullptr) {
        MarkupvmTrace("CDataTypeVariable:getParam(xxx) got a NULL Variable!");
        return false;
    }
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (mgr == nullptr || mgr->GetEngine() == nullptr) {
        return false;
    }
    if (args.length() == 0) {
        MarkupvmTrace(
            "CDataTypeVariable:getParam(xxx) please tell me the name of params you want to got!");
        return false;
    }
    CAWString name;
    if (!ValueNatives::NameArgument(mgr, mgr->GetEngine(), args[0], name)) {
        return false;
    }
    IParams* params = self->GetParams();
    CValueObject* value = params != nullptr ? params->GetParam(name) : nullptr;
    if (value == nullptr) {
        CAWString text("CDataTypeVariable:getParam error name=");
        text += name;
        MarkupvmTrace(text.c_str());
        return false;
    }
    JSObject* obj = value->CreateJSObject(cx);
    if (obj == nullptr) {
        args.rval().setNull();
    } else {
        args.rval().setObject(*obj);
    }
    return true;
}

// Converts the argument straight into this variable and answers undefined whatever the conversion
// returns.
bool VarSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    if (args.length() != 0) {
        mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(self));
    }
    args.rval().setUndefined();
    return true;
}

// Answers the stored value in its own JS type; void and params, and an object that cannot be
// answered, give undefined.
bool VarGetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    if (self == nullptr) {
        return false;
    }
    switch (self->GetKind()) {
        case CDataTypeVariable::KIND_LONG:
            args.rval().setInt32(self->GetLong());
            return true;
        case CDataTypeVariable::KIND_DOUBLE:
            return AnswerDouble(args, self->GetDouble());
        case CDataTypeVariable::KIND_BOOLEAN:
            args.rval().setBoolean(self->GetBoolean());
            return true;
        case CDataTypeVariable::KIND_STRING:
            return AnswerText(cx, args, self->GetString());
        case CDataTypeVariable::KIND_OBJECT:
            if (!ValueNativeAnswerObject(cx, args, self->GetObject())) {
                args.rval().setUndefined();
            }
            return true;
        default:
            args.rval().setUndefined();
            return true;
    }
}

// Answers the count as decimal text rather than a number; a variable with no params answers "0".
bool VarGetParamCount(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    if (self == nullptr) {
        return false;
    }
    IParams* params = self->GetParams();
    int count = params != nullptr ? static_cast<int>(params->GetParamCount()) : 0;
    char text[16];
    snprintf(text, sizeof(text), "%d", count);
    return AnswerText(cx, args, text);
}

// Positions are 1-based: an argument of 1 asks for index 0.
bool VarGetParamName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr || args.length() == 0) {
        return false;
    }
    CDataTypeLong position(nullptr);
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&position))) {
        return false;
    }
    IParams* params = self->GetParams();
    CAWString name;
    int32_t n = position.GetLong();
    // Excludes INT32_MIN so that n - 1 cannot overflow.
    if (params != nullptr && n > INT32_MIN) {
        name = params->GetParamName(n - 1);
    }
    return AnswerText(cx, args, name);
}

// With fewer than two arguments it does nothing and answers undefined.
bool VarSetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeVariable* self = ThisVariable(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    args.rval().setUndefined();
    if (args.length() < 2) {
        return true;
    }
    CMarkupvm* engine = self->GetEngine();
    CAWString name;
    if (engine == nullptr || !ValueNatives::NameArgument(mgr, engine, args[0], name)) {
        return false;
    }
    // The new variable is handed to the params on success and given back to the engine when the
    // conversion fails.
    CValueObject* made = engine->CreateDataType(VALUE_TYPE_VARIABLE);
    if (made == nullptr) {
        return false;
    }
    if (mgr->JsvaluetoVar(args[1], made)) {
        // Only a variable that is not yet params is reset, so repeated setParam calls add to one
        // set of params.
        self->BecomeParams();
        self->GetEmbeddedParams().SetParam(name, made);
    } else {
        engine->DestroyDataType(made);
    }
    return true;
}

// The name argument of hasParam and deleteParam and the parameters of self
// (null when it holds none); false when the call fails.
bool VarParamNameArgument(JSContext* cx, const JS::CallArgs& args, IParams*& params,
                          CAWString& name) {
    CDataTypeVariable* self = ThisVariable(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr || args.length() == 0 ||
        !ValueNatives::NameArgument(mgr, nullptr, args[0], name)) {
        return false;
    }
    params = self->GetParams();
    return true;
}

// Answers false when the variable has no params or none under that name.
bool VarHasParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    IParams* params = nullptr;
    CAWString name;
    if (!VarParamNameArgument(cx, args, params, name)) {
        return false;
    }
    args.rval().setBoolean(params != nullptr && params->GetParam(name) != nullptr);
    return true;
}

// Deletes only a name that is present and always answers undefined.
bool VarDeleteParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    IParams* params = nullptr;
    CAWString name;
    if (!VarParamNameArgument(cx, args, params, name)) {
        return false;
    }
    if (params != nullptr && params->GetParam(name) != nullptr) {
        params->DeleteParam(name);
    }
    args.rval().setUndefined();
    return true;
}

const JSFunctionSpec kVariableFunctions[] = {
    JS_FN("toString", VarToString, 0, 0),
    JS_FN("toBoolean", VarToBoolean, 0, 0),
    JS_FN("toLong", VarToLong, 0, 0),
    JS_FN("toDouble", VarToDouble, 0, 0),
    JS_FN("isDouble", VarIsKind<CDataTypeVariable::KIND_DOUBLE>, 0, 0),
    JS_FN("isBoolean", VarIsKind<CDataTypeVariable::KIND_BOOLEAN>, 0, 0),
    JS_FN("isVoid", VarIsKind<CDataTypeVariable::KIND_VOID>, 0, 0),
    JS_FN("isString", VarIsKind<CDataTypeVariable::KIND_STRING>, 0, 0),
    JS_FN("isObject", VarIsKind<CDataTypeVariable::KIND_OBJECT>, 0, 0),
    JS_FN("isLong", VarIsKind<CDataTypeVariable::KIND_LONG>, 0, 0),
    JS_FN("getParam", VarGetParam, 1, 0),
    JS_FN("setValue", VarSetValue, 1, 0),
    JS_FN("getValue", VarGetValue, 0, 0),
    JS_FN("getParamCount", VarGetParamCount, 0, 0),
    JS_FN("getParamName", VarGetParamName, 1, 0),
    JS_FN("setParam", VarSetParam, 2, 0),
    JS_FN("hasParam", VarHasParam, 1, 0),
    JS_FN("deleteParam", VarDeleteParam, 1, 0),
    JS_FS_END};

}  // namespace

// Registers factories for eight value types; the string type is not among them.
void RegisterVariableValueTypes(CValueObjectManager* manager) {
    if (manager == nullptr) {
        return;
    }
    manager->RegisterFactory(VALUE_TYPE_VARIABLE, &MakeValue<CDataTypeVariable>);
    manager->RegisterFactory(VALUE_TYPE_MESSAGEBLOCK, &MakeValue<CDataTypeMessageBlock>);
    manager->RegisterFactory(VALUE_TYPE_OBJECT, &MakeValue<CDataTypeObject>);
    manager->RegisterFactory(VALUE_TYPE_DOUBLE, &MakeValue<CDataTypeDouble>);
    manager->RegisterFactory(VALUE_TYPE_BOOLEAN, &MakeValue<CDataTypeBoolean>);
    manager->RegisterFactory(VALUE_TYPE_BYTES, &MakeValue<CDataTypeBytes>);
    manager->RegisterFactory(VALUE_TYPE_PAIR, &MakeValue<CDataTypePair>);
    manager->RegisterFactory(VALUE_TYPE_PARAMS, &MakeValue<CDataTypeParams>);
}

// A new variable is void, with zeroed scalars and no held object.
CDataTypeVariable::CDataTypeVariable(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_VARIABLE, "variable"),
      m_nKind(KIND_VOID),
      m_nLong(0),
      m_dDouble(0),
      m_nBoolean(0),
      m_params(engine),
      m_pObject(nullptr),
      m_nObjectId(0),
      m_pObjectEngine(nullptr) {}

CDataTypeVariable::~CDataTypeVariable() {
    ReleaseHeld();
}

// Reads the held object through GetObject, so a reference is released only while the object is
// still live. The fields are cleared before release, so anything that release triggers already
// sees nothing held.
void CDataTypeVariable::ReleaseHeld() {
    CValueObject* held = GetObject();
    m_pObject = nullptr;
    m_nObjectId = 0;
    m_pObjectEngine = nullptr;
    if (held != nullptr) {
        held->ReleaseReference();
    }
}

// Clears the content before the base reset runs.
void CDataTypeVariable::Reset() {
    Clear();
    CDataTypeBase::Reset();
}

void CDataTypeVariable::Clear() {
    ReleaseHeld();
    m_nKind = KIND_VOID;
    m_nLong = 0;
    m_dDouble = 0;
    m_nBoolean = 0;
}

// Each setter drops a held object before it switches kind, which keeps the invariant that only the
// object kind holds a reference.
void CDataTypeVariable::SetLong(int32_t value) {
    ReleaseHeld();
    m_nKind = KIND_LONG;
    m_nLong = value;
}

void CDataTypeVariable::SetDouble(double value) {
    ReleaseHeld();
    m_nKind = KIND_DOUBLE;
    m_dDouble = value;
}

void CDataTypeVariable::SetBoolean(uint8_t value) {
    ReleaseHeld();
    m_nKind = KIND_BOOLEAN;
    m_nBoolean = value;
}

// Copies the text first, skipping a copy from its own text, then drops any held object.
void CDataTypeVariable::SetString(const CAWString& text) {
    if (&text != &m_strText) {
        m_strText = text;
    }
    ReleaseHeld();
    m_nKind = KIND_STRING;
}

// An invalid or engine-less value is treated as null, which leaves an object kind that holds
// nothing.
void CDataTypeVariable::SetObject(CValueObject* value) {
    if (value != nullptr && (!value->IsValid() || value->GetEngine() == nullptr)) {
        value = nullptr;
    }
    // Setting the object already held keeps its single reference rather than taking a second.
    if (m_nKind == KIND_OBJECT && value != nullptr && value == GetObject()) {
        return;
    }
    if (value != nullptr) {
        // An object with id 0 is registered first, so the id stored below can be checked later by
        // GetObject.
        if (value->GetObjectId() == 0) {
            value->GetEngine()->RegisterObject(value);
        }
        // The new reference is taken before ReleaseHeld drops the old one.
        value->AddReference();
    }
    ReleaseHeld();
    m_nKind = KIND_OBJECT;
    if (value != nullptr) {
        m_pObject = value;
        m_nObjectId = value->GetObjectId();
        m_pObjectEngine = value->GetEngine();
    }
}

// An existing params variable is left as it is.
void CDataTypeVariable::BecomeParams() {
    if (m_nKind != KIND_PARAMS) {
        ReleaseHeld();
        m_params.ResetParam();
        m_nKind = KIND_PARAMS;
    }
}

// Converts the stored value to a 32-bit integer. A double is truncated toward zero (-2.7 gives
// -2); NaN or a value outside int32, such as 3e9, gives INT32_MIN.
int32_t CDataTypeVariable::GetLong() const {
    switch (m_nKind) {
        case KIND_LONG:
            return m_nLong;
        case KIND_DOUBLE: {
            double t = std::trunc(m_dDouble);
            if (!(t >= INT32_MIN && t <= INT32_MAX)) {
                return INT32_MIN;
            }
            return static_cast<int32_t>(t);
        }
        case KIND_BOOLEAN:
            return m_nBoolean != 0 ? 1 : 0;
        case KIND_STRING: {
            if (m_strText.empty()) {
                return 0;
            }
            // atol without its undefined behaviour past the range.
            long long n = strtoll(m_strText.c_str(), nullptr, 10);
            // strtoll reads the base-10 prefix, and the result keeps its low 32 bits: "4294967297"
            // gives 1.
            return static_cast<int32_t>(static_cast<uint32_t>(n));
        }
        // Void, params and object kinds give -1.
        default:
            return -1;
    }
}

// A string is parsed with atof, so "1.5x" gives 1.5; void, params and object give -1.
double CDataTypeVariable::GetDouble() const {
    switch (m_nKind) {
        case KIND_LONG:
            return m_nLong;
        case KIND_DOUBLE:
            return m_dDouble;
        case KIND_BOOLEAN:
            return m_nBoolean != 0 ? 1 : 0;
        case KIND_STRING:
            return m_strText.empty() ? 0 : atof(m_strText.c_str());
        default:
            return -1;
    }
}

bool CDataTypeVariable::GetBoolean() const {
    switch (m_nKind) {
        case KIND_LONG:
            return m_nLong != 0;
        case KIND_DOUBLE:
            // NaN counts as true here, unlike in a C++ conversion to bool.
            return m_dDouble != 0 || std::isnan(m_dDouble);
        case KIND_BOOLEAN:
            return m_nBoolean != 0;
        // A string is true when it is a single 'y' or 'Y', or when its first up to four characters
        // match "true" without regard to case. Thus "t", "TR" and "trueish" are true, while "yes"
        // is false.
        case KIND_STRING: {
            size_t n = m_strText.size();
            if (n == 0) {
                return false;
            }
            if (n == 1 && (m_strText[0] == 'Y' || m_strText[0] == 'y')) {
                return true;
            }
            size_t m = n < 4 ? n : 4;
            return strncasecmp(m_strText.c_str(), "true", m) == 0;
        }
        default:
            return false;
    }
}

CAWString CDataTypeVariable::GetString() const {
    char text[512];
    switch (m_nKind) {
        case KIND_LONG:
            snprintf(text, sizeof(text), "%d", m_nLong);
            return CAWString(text);
        case KIND_DOUBLE:
            snprintf(text, sizeof(text), "%f", m_dDouble);
            return CAWString(text);
        case KIND_BOOLEAN:
            return m_nBoolean != 0 ? "true" : "false";
        case KIND_STRING:
            return m_strText;
        default:
            return CAWString();
    }
}

// Returns the held pointer only while its engine still reports it live under the stored id; a
// freed or reused object reads as null.
CValueObject* CDataTypeVariable::GetObject() const {
    if (m_pObject == nullptr || m_pObjectEngine == nullptr ||
        !m_pObjectEngine->IsLiveObject(m_pObject, m_nObjectId)) {
        return nullptr;
    }
    return m_pObject;
}

// Reports the live held object and then everything reachable from the params.
void CDataTypeVariable::VisitHeld(IValueHeldVisitor& visitor) {
    CValueObject* held = GetObject();
    if (held != nullptr) {
        visitor.OnHeld(held);
    }
    m_params.VisitHeld(visitor);
}

JSObject* CDataTypeVariable::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kVariableFunctions, this);
}

CValueObject* CDataTypeVariable::Clone() {
    return CloneByCopy(this, VALUE_TYPE_VARIABLE);
}

// For example, when A holds B, and B holds the long 5, copying A gives long 5 with B's attributes.
// When A holds B and B holds A, the walk meets A again and this variable ends up holding A.
void CDataTypeVariable::Copy(CDataTypeVariable* other) {
    if (other == nullptr) {
        return;
    }
    // A variable holding a variable stands for that variable: follow the
    // chain to a variable that holds something else.  A chain that comes back
    // on itself has no such end; the copy then holds the variable where the
    // loop closes.
    std::unordered_set<CDataTypeVariable*> visited;
    CDataTypeVariable* source = other;
    CValueObject* loop = nullptr;
    for (;;) {
        visited.insert(source);
        if (source->m_nKind != KIND_OBJECT) {
            break;
        }
        CValueObject* held = source->GetObject();
        CDataTypeVariable* next = held != nullptr && held->GetTypeId() == VALUE_TYPE_VARIABLE
                                      ? dynamic_cast<CDataTypeVariable*>(held)
                                      : nullptr;
        if (next == nullptr) {
            break;
        }
        if (visited.count(next) != 0) {
            loop = next;
            break;
        }
        source = next;
    }
    // Copying from a chain that ends at this variable keeps its own attributes.
    if (source != this) {
        CopyAttributes(source);
    }
    if (loop != nullptr) {
        SetObject(loop);
        return;
    }
    CopyContent(source);
}

// Takes the source's kind and content. Each branch goes through ReleaseHeld or a setter, so the
// old reference is dropped.
void CDataTypeVariable::CopyContent(CDataTypeVariable* source) {
    if (source == this) {
        return;
    }
    switch (source->m_nKind) {
        case KIND_LONG:
            SetLong(source->m_nLong);
            break;
        case KIND_DOUBLE:
            SetDouble(source->m_dDouble);
            break;
        case KIND_BOOLEAN:
            SetBoolean(source->m_nBoolean);
            break;
        case KIND_STRING:
            SetString(source->m_strText);
            break;
        case KIND_PARAMS:
            ReleaseHeld();
            m_params.Assign(&source->m_params);
            m_nKind = KIND_PARAMS;
            break;
        // A source whose held object is no longer live is copied as the long 0.
        case KIND_OBJECT: {
            CValueObject* held = source->GetObject();
            if (held != nullptr) {
                SetObject(held);
            } else {
                SetLong(0);
            }
            break;
        }
        default:
            ReleaseHeld();
            m_nKind = KIND_VOID;
            break;
    }
}

// Matches only the one value type that corresponds to the stored kind; for instance, a string kind
// is never equal to an integer value.
bool CDataTypeVariable::Equal(CValueObject* other) {
    if (other == nullptr) {
        return false;
    }
    int type = other->GetTypeId();
    switch (m_nKind) {
        case KIND_STRING:
            if (type == VALUE_TYPE_STRING) {
                CDataTypeString* s = dynamic_cast<CDataTypeString*>(other);
                return s != nullptr && s->GetText() == m_strText;
            }
            return false;
        case KIND_DOUBLE: {
            CDataTypeDouble* d = dynamic_cast<CDataTypeDouble*>(other);
            return d != nullptr && d->GetValue() == m_dDouble;
        }
        case KIND_BOOLEAN: {
            CDataTypeBoolean* b = dynamic_cast<CDataTypeBoolean*>(other);
            return b != nullptr && b->IsTrue() == (m_nBoolean != 0);
        }
        case KIND_LONG:
            return other->IsDataType() && static_cast<CDataTypeBase*>(other)->IsInteger() &&
                   static_cast<CDataTypeInteger*>(other)->GetLong() == m_nLong;
        // Equal only when the other value is an object value referring to the very object this
        // variable holds.
        case KIND_OBJECT:
            if (type == VALUE_TYPE_OBJECT) {
                CValueObject* held = GetObject();
                return held != nullptr && held == static_cast<CDataTypeObject*>(other)->GetValue();
            }
            return false;
        default:
            return false;
    }
}

namespace {

// Hands other to take as a T; a value that is no T fails and is left alone.
template <class T, class TakeT>
int AssignAs(CValueObject* other, TakeT take) {
    T* value = dynamic_cast<T*>(other);
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    take(value);
    return AW_OK;
}

}  // namespace

// Takes the other value's content according to its type. Every failure returns AW_ERROR_FAILURE; a
// mismatched dynamic_cast or failed params assignment leaves this variable as it was.
int CDataTypeVariable::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    switch (other->GetTypeId()) {
        case VALUE_TYPE_VARIABLE:
            return AssignAs<CDataTypeVariable>(other, [this](CDataTypeVariable* v) { Copy(v); });
        case VALUE_TYPE_STRING:
            return AssignAs<CDataTypeString>(
                other, [this](CDataTypeString* s) { SetString(s->GetText()); });
        case VALUE_TYPE_DOUBLE:
            return AssignAs<CDataTypeDouble>(
                other, [this](CDataTypeDouble* d) { SetDouble(d->GetValue()); });
        case VALUE_TYPE_BOOLEAN:
            return AssignAs<CDataTypeBoolean>(
                other, [this](CDataTypeBoolean* b) { SetBoolean(b->GetValue()); });
        case VALUE_TYPE_PARAMS: {
            CDataTypeParams* p = dynamic_cast<CDataTypeParams*>(other);
            if (p == nullptr || m_params.Assign(p) != AW_OK) {
                return AW_ERROR_FAILURE;
            }
            ReleaseHeld();
            m_nKind = KIND_PARAMS;
            return AW_OK;
        }
        // Accepted only while this variable already has the object kind. A referent that is itself
        // a variable is copied through Copy, and any other referent becomes the held object.
        case VALUE_TYPE_OBJECT: {
            if (m_nKind != KIND_OBJECT) {
                return AW_ERROR_FAILURE;
            }
            CDataTypeObject* o = dynamic_cast<CDataTypeObject*>(other);
            if (o == nullptr) {
                return AW_ERROR_FAILURE;
            }
            CValueObject* referent = o->GetValue();
            CDataTypeVariable* v =
                referent != nullptr && referent->GetTypeId() == VALUE_TYPE_VARIABLE
                    ? dynamic_cast<CDataTypeVariable*>(referent)
                    : nullptr;
            if (v != nullptr) {
                Copy(v);
            } else {
                SetObject(referent);
            }
            return AW_OK;
        }
        default:
            break;
    }
    // Any integer data type not named above is taken as a long.
    if (other->IsDataType() && static_cast<CDataTypeBase*>(other)->IsInteger()) {
        SetLong(static_cast<CDataTypeInteger*>(other)->GetLong());
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

// After the base evaluation, converts the current content to the kind named by valueType.
int CDataTypeVariable::Evaluate(IXmlValueContext* context, const CAWString& name,
                                const CAWString& value, const CAWString& keyType,
                                const CAWString& valueType, const CAWString& size) {
    if (CDataTypeBase::Evaluate(context, name, value, keyType, valueType, size) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    int kind = KIND_VOID;
    // Compares at most the length of valueType, so a prefix selects the first kind it matches:
    // "str" gives string and "d" gives double. "longer" is compared only up to "long", and an
    // empty valueType matches "void".
    for (int k = 0; k < 7; ++k) {
        size_t kindLength = strlen(s_kindNames[k]);
        size_t n = valueType.size() < kindLength ? valueType.size() : kindLength;
        if (strncasecmp(valueType.c_str(), s_kindNames[k], n) == 0) {
            kind = k;
            break;
        }
    }
    switch (kind) {
        case KIND_LONG:
            SetLong(GetLong());
            break;
        case KIND_DOUBLE:
            SetDouble(GetDouble());
            break;
        case KIND_BOOLEAN:
            SetBoolean(GetBoolean() ? 1 : 0);
            break;
        case KIND_STRING:
            SetString(GetString());
            break;
        // Switching to params keeps whatever m_params already contains.
        case KIND_PARAMS:
            ReleaseHeld();
            m_nKind = KIND_PARAMS;
            break;
        case KIND_OBJECT:
            // An object kind keeps its reference; any other kind becomes an object kind that holds
            // nothing.
            if (m_nKind != KIND_OBJECT) {
                ReleaseHeld();
                m_nKind = KIND_OBJECT;
            }
            break;
        default:
            ReleaseHeld();
            m_nKind = KIND_VOID;
            break;
    }
    return AW_OK;
}

// Counts the two kind bytes plus the value's width: 4 for a long, 8 for a double and 1 for a
// boolean. A string counts its bytes up to the first zero plus 4.
uint64_t CDataTypeVariable::GetStreamSize() {
    switch (m_nKind) {
        case KIND_LONG:
            return 6;
        case KIND_DOUBLE:
            return 10;
        case KIND_BOOLEAN:
            return 3;
        case KIND_STRING: {
            size_t n = UpToZero(m_strText).size();
            // A text too long for its length field fails the stream after
            // the kind.
            return n >= CValueByteStream::kMaxStringLength ? 2 : n + 4;
        }
        default:
            return 2;
    }
}

// Writes the 16-bit kind and then the value; void, params and object write only the kind and
// return AW_ERROR_UNEXPECTED.
int CDataTypeVariable::StreamTo(CValueByteStream& stream) {
    stream << static_cast<uint16_t>(m_nKind);
    switch (m_nKind) {
        case KIND_LONG:
            stream << static_cast<int32_t>(m_nLong);
            break;
        case KIND_DOUBLE:
            stream << m_dDouble;
            break;
        case KIND_BOOLEAN:
            stream << static_cast<uint8_t>(m_nBoolean);
            break;
        case KIND_STRING:
            stream << UpToZero(m_strText);
            break;
        default:
            return AW_ERROR_UNEXPECTED;
    }
    return stream.IsGood() ? AW_OK : AW_ERROR_FAILURE;
}

// Reads everything into locals first, so a failed or unknown read leaves the variable unchanged.
int CDataTypeVariable::StreamFrom(CValueByteStream& stream) {
    uint16_t kind = 0;
    if (GetStreamReadStatus(stream) == AW_OK) {
        stream >> kind;
    }
    if (GetStreamReadStatus(stream) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    int32_t l = 0;
    double d = 0;
    uint8_t b = 0;
    CAWString text;
    switch (kind) {
        case KIND_LONG:
            stream >> l;
            break;
        case KIND_DOUBLE:
            stream >> d;
            break;
        case KIND_BOOLEAN:
            stream >> b;
            break;
        case KIND_STRING:
            stream >> text;
            break;
        default:
            return AW_ERROR_UNEXPECTED;
    }
    if (!stream.IsGood()) {
        return AW_ERROR_FAILURE;
    }
    // Only the string kind reaches the default, since the other kinds returned above; the text is
    // cut at its first zero byte.
    switch (kind) {
        case KIND_LONG:
            SetLong(l);
            break;
        case KIND_DOUBLE:
            SetDouble(d);
            break;
        case KIND_BOOLEAN:
            SetBoolean(b != 0 ? 1 : 0);
            break;
        default:
            SetString(UpToZero(text));
            break;
    }
    return AW_OK;
}

// Prints one line at two spaces per indent level, giving the name, the GetString form and the
// kind's name.
int CDataTypeVariable::Dump(int indent, std::ostream& out) {
    for (int i = 0; i < indent; ++i) {
        out << "  ";
    }
    out << "Begin Dump CDataTypeVariable:  (name = " << m_strName.c_str()
        << "  value = " << GetString().c_str() << "  type = " << s_kindNames[m_nKind] << ")"
        << std::endl
        << std::endl;
    return AW_OK;
}
