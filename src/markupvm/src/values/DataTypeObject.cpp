/*
 * Implements three script-visible values: the object value, the double and the boolean, together
 * with the script classes and natives that wrap them. Each native first resolves `this` through
 * `ValueNatives::ThisAs`. It converts arguments with `CJSEngineMgr::JsvaluetoVar`, either into the
 * value itself or into a temporary value without an engine, and answers through shared helpers.
 * The object value stores a counted reference along with the referent's id and engine. `GetValue`
 * hands the referent out only while that engine still reports the pointer and id as live. The
 * double streams as its 8-byte bit pattern, most significant byte first. The boolean streams as
 * one byte that is kept at 0 or 1.
 */
#include "values/DataTypeObject.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>
#include <js/PropertySpec.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeVariable.h"
#include "values/ValueNatives.h"

const JSClass CDataTypeObject::s_jsClass = {
    "DataTypeObject",  JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

const JSClass CDataTypeDouble::s_jsClass = {
    "DataTypeDouble",  JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

const JSClass CDataTypeBoolean::s_jsClass = {
    "DataTypeBoolean", JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// Turns a value into the script answer by handing it to `ContainerNatives::SetResult`; the natives
// below set undefined whenever this reports false.
bool ValueNativeAnswerObject(JSContext* cx, const JS::CallArgs& args, CValueObject* value) {
    return ContainerNatives::SetResult(cx, args, value);
}

bool ValueNativeAnswerPointer(JSContext* cx, const JS::CallArgs& args, CValueObject* self) {
    return ContainerNatives::GetPointer(cx, args, self);
}

// Only the low 32 bits of count reach the script, because of the cast to `uint32_t`.
void ValueNativeAnswerCount(const JS::CallArgs& args, uint64_t count) {
    args.rval().setNumber(static_cast<uint32_t>(count));
}

namespace {

// Big-endian store: `out[7]` gets the lowest byte and `out[0]` the highest. For example, 0x0102
// gives `00 00 00 00 00 00 01 02`.
void PutU64(uint64_t v, unsigned char* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// Inverse of `PutU64`: each byte is shifted in below the ones already read, so `in[0]` ends up as
// the highest byte.
uint64_t GetU64(const unsigned char* in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | in[i];
    }
    return v;
}

// `memcpy` moves the double's bit pattern into an integer without breaking aliasing rules;
// `BitsDouble` undoes it exactly.
uint64_t DoubleBits(double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    return bits;
}

double BitsDouble(uint64_t bits) {
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

// The type id is checked before the cast, so any value that is not a variable gives null, as does
// a variable whose cast fails.
CDataTypeVariable* AsVariable(CValueObject* other) {
    return other->GetTypeId() == VALUE_TYPE_VARIABLE ? dynamic_cast<CDataTypeVariable*>(other)
                                                     : nullptr;
}

// ---- "DataTypeObject" ----

constexpr auto ThisObject =
    ValueNatives::ThisAs<CDataTypeObject, &CDataTypeObject::s_jsClass, VALUE_TYPE_OBJECT>;

// Always returns true, so a foreign `this` or a gone referent answers undefined instead of
// raising.
bool ObjectPtrGetter(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeObject* self = ThisObject(cx, args);
    if (self != nullptr && !ValueNativeAnswerObject(cx, args, self->GetValue())) {
        args.rval().setUndefined();
    }
    return true;
}

bool ObjectEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::Equal(cx, args, ThisObject(cx, args));
}

// Only an object argument that converts to an object value is taken, and then its referent is
// held, not the wrapper. Any other argument is ignored with an undefined answer. A wrapper whose
// referent is gone also changes nothing, because `SetValue(nullptr)` returns early.
bool ObjectSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeObject* self = ThisObject(cx, args);
    bool answer = false;
    CJSEngineMgr* mgr = ValueNatives::BeginConversion(cx, args, self != nullptr, answer);
    if (mgr == nullptr) {
        return answer;
    }
    CValueObject* other = nullptr;
    if (args[0].isObject() && mgr->JsvaluetoVar(args[0], &other) &&
        other->GetTypeId() == VALUE_TYPE_OBJECT) {
        self->SetValue(static_cast<CDataTypeObject*>(other)->GetValue());
    }
    args.rval().setUndefined();
    return true;
}

// Fails only for a foreign `this`; a gone referent answers undefined.
bool ObjectGetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeObject* self = ThisObject(cx, args);
    if (self == nullptr) {
        return false;
    }
    if (!ValueNativeAnswerObject(cx, args, self->GetValue())) {
        args.rval().setUndefined();
    }
    return true;
}

bool ObjectGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::GetPointer(cx, args, ThisObject(cx, args));
}

const JSPropertySpec kObjectProperties[] = {JS_PSG("ptr", ObjectPtrGetter, JSPROP_PERMANENT),
                                            JS_PS_END};

const JSFunctionSpec kObjectFunctions[] = {JS_FN("equal", ObjectEqual, 1, 0),
                                           JS_FN("setValue", ObjectSetValue, 1, 0),
                                           JS_FN("getValue", ObjectGetValue, 0, 0),
                                           JS_FN("getPointer", ObjectGetPointer, 0, 0), JS_FS_END};

// ---- "DataTypeDouble" ----

constexpr auto ThisDouble =
    ValueNatives::ThisAs<CDataTypeDouble, &CDataTypeDouble::s_jsClass, VALUE_TYPE_DOUBLE>;

bool DoubleToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeDouble* self = ThisDouble(cx, args);
    if (self == nullptr) {
        return false;
    }
    return ValueNatives::AnswerText(cx, args, self->ToString().c_str());
}

bool DoubleToDouble(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeDouble* self = ThisDouble(cx, args);
    if (self == nullptr) {
        return false;
    }
    // `setDouble` needs the canonical NaN, and a NaN read from a stream may carry other payload
    // bits.
    args.rval().setDouble(JS::CanonicalizeNaN(self->GetValue()));
    return true;
}

bool DoubleEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeDouble* self = ThisDouble(cx, args);
    bool answer = false;
    CJSEngineMgr* mgr = ValueNatives::BeginOneArgument(cx, args, self != nullptr, answer);
    if (mgr == nullptr) {
        return answer;
    }
    // Converts the argument into a temporary double without an engine. Comparing with `==` makes
    // NaN unequal to everything and 0 equal to -0.
    CDataTypeDouble other(nullptr);
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&other))) {
        return false;
    }
    args.rval().setBoolean(other.GetValue() == self->GetValue());
    return true;
}

bool DoubleSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeDouble* self = ThisDouble(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    // With no argument nothing is written and the call still succeeds.
    if (args.length() == 0) {
        args.rval().setUndefined();
        return true;
    }
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(self))) {
        return false;
    }
    args.rval().setUndefined();
    return true;
}

bool DoubleGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::GetPointer(cx, args, ThisDouble(cx, args));
}

const JSFunctionSpec kDoubleFunctions[] = {
    JS_FN("toString", DoubleToString, 0, 0),     JS_FN("toDouble", DoubleToDouble, 0, 0),
    JS_FN("equal", DoubleEqual, 1, 0),           JS_FN("setValue", DoubleSetValue, 1, 0),
    JS_FN("getPointer", DoubleGetPointer, 0, 0), JS_FS_END};

// ---- "DataTypeBoolean" ----

constexpr auto ThisBoolean =
    ValueNatives::ThisAs<CDataTypeBoolean, &CDataTypeBoolean::s_jsClass, VALUE_TYPE_BOOLEAN>;

bool BooleanToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeBoolean* self = ThisBoolean(cx, args);
    if (self == nullptr) {
        return false;
    }
    return ValueNatives::AnswerText(cx, args, self->IsTrue() ? "true" : "false");
}

bool BooleanToBoolean(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeBoolean* self = ThisBoolean(cx, args);
    if (self == nullptr) {
        return false;
    }
    args.rval().setBoolean(self->IsTrue());
    return true;
}

bool BooleanEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeBoolean* self = ThisBoolean(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    // With no argument the answer is undefined rather than false.
    if (args.length() == 0) {
        args.rval().setUndefined();
        return true;
    }
    // Converts into a temporary boolean and compares truth, so two booleans built from different
    // nonzero bytes are equal.
    CDataTypeBoolean other(nullptr);
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&other))) {
        return false;
    }
    args.rval().setBoolean(other.IsTrue() == self->IsTrue());
    return true;
}

bool BooleanSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeBoolean* self = ThisBoolean(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    // Only exactly one argument is converted. The conversion result is not checked, so the answer
    // is undefined either way.
    if (args.length() == 1) {
        mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(self));
    }
    args.rval().setUndefined();
    return true;
}

bool BooleanGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::GetPointer(cx, args, ThisBoolean(cx, args));
}

const JSFunctionSpec kBooleanFunctions[] = {
    JS_FN("toString", BooleanToString, 0, 0),     JS_FN("toBoolean", BooleanToBoolean, 0, 0),
    JS_FN("equal", BooleanEqual, 1, 0),           JS_FN("setValue", BooleanSetValue, 1, 0),
    JS_FN("getPointer", BooleanGetPointer, 0, 0), JS_FS_END};

}  // namespace

// ---------------------------------------------------------------- object

CDataTypeObject::CDataTypeObject(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_OBJECT, "object"),
      m_pReferent(nullptr),
      m_nReferentId(0),
      m_pReferentEngine(nullptr) {}

CDataTypeObject::~CDataTypeObject() {
    Release();
}

// The fields are emptied before the reference is released. Anything that `ReleaseReference` sets
// off therefore finds this value already holding nothing.
void CDataTypeObject::Release() {
    CValueObject* referent = GetValue();
    m_pReferent = nullptr;
    m_nReferentId = 0;
    m_pReferentEngine = nullptr;
    // A referent destroyed behind our back (values can be destroyed whatever
    // their count) is only forgotten.
    if (referent != nullptr) {
        referent->ReleaseReference();
    }
}

void CDataTypeObject::Reset() {
    Release();
    // Besides dropping the referent, a reset also empties the name and textual value.
    m_strName.clear();
    m_strValue.clear();
    CValueObject::Reset();
}

// The referent counts as live only when its recorded engine still knows this pointer under the id
// taken at `SetValue`. A mismatched pointer or id gives null.
CValueObject* CDataTypeObject::GetValue() const {
    if (m_pReferent == nullptr || m_pReferentEngine == nullptr ||
        !m_pReferentEngine->IsLiveObject(m_pReferent, m_nReferentId)) {
        return nullptr;
    }
    return m_pReferent;
}

void CDataTypeObject::SetValue(CValueObject* value) {
    if (value == nullptr || !value->IsValid() || value->GetEngine() == nullptr) {
        return;
    }
    // Holding the same live referent again returns early, so its count is not raised a second
    // time.
    if (value == GetValue()) {
        return;
    }
    // A value built directly becomes findable by an id, so that its life can
    // be checked before it is used; its destructor takes it out again.
    if (value->GetObjectId() == 0) {
        value->GetEngine()->RegisterObject(value);
    }
    // The new reference is taken before the old one is released, so value already holds its count
    // when the release runs.
    value->AddReference();
    Release();
    m_pReferent = value;
    m_nReferentId = value->GetObjectId();
    m_pReferentEngine = value->GetEngine();
}

// Reports only a live referent, so a destroyed one is never visited.
void CDataTypeObject::VisitHeld(IValueHeldVisitor& visitor) {
    CValueObject* referent = GetValue();
    if (referent != nullptr) {
        visitor.OnHeld(referent);
    }
}

JSObject* CDataTypeObject::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, kObjectProperties, kObjectFunctions, this);
}

// The copy shares the same referent with one more reference; nothing is deep-copied. If
// `NewOfType` fails, null is returned.
CValueObject* CDataTypeObject::Clone() {
    CValueObject* made = NewOfType(VALUE_TYPE_OBJECT);
    if (made != nullptr) {
        CDataTypeObject* copy = static_cast<CDataTypeObject*>(made);
        copy->SetValue(GetValue());
        copy->CopyAttributes(this);
    }
    return made;
}

// Compares referent identity. Two object values holding nothing are never equal, and one that
// holds nothing is not equal even to itself.
bool CDataTypeObject::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_OBJECT) {
        return false;
    }
    CValueObject* mine = GetValue();
    return mine != nullptr && mine == static_cast<CDataTypeObject*>(other)->GetValue();
}

// Null values succeed without change. A variable must hold an object, and an object value passes
// on its referent. A dead or empty referent leaves this value as it was, yet still answers
// `AW_OK`.
int CDataTypeObject::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* referent = nullptr;
    switch (other->GetTypeId()) {
        case VALUE_TYPE_NULL:
            return AW_OK;
        case VALUE_TYPE_VARIABLE: {
            // Only a variable that holds an object has a referent to give.
            CDataTypeVariable* variable = AsVariable(other);
            if (variable == nullptr || variable->GetKind() != CDataTypeVariable::KIND_OBJECT) {
                return AW_ERROR_FAILURE;
            }
            referent = variable->GetObject();
            break;
        }
        case VALUE_TYPE_OBJECT:
            referent = static_cast<CDataTypeObject*>(other)->GetValue();
            break;
        default:
            return AW_ERROR_FAILURE;
    }
    SetValue(referent);
    return AW_OK;
}

// ---------------------------------------------------------------- double

CDataTypeDouble::CDataTypeDouble(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_DOUBLE, "double"), m_value(0) {}

void CDataTypeDouble::Reset() {
    m_value = 0;
    CValueObject::Reset();
}

JSObject* CDataTypeDouble::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kDoubleFunctions, this);
}

CValueObject* CDataTypeDouble::Clone() {
    return CloneByCopy(this, VALUE_TYPE_DOUBLE);
}

void CDataTypeDouble::Copy(CDataTypeDouble* other) {
    if (other == nullptr) {
        return;
    }
    m_value = other->m_value;
    CopyAttributes(other);
}

// `dynamic_cast` accepts any class derived from the double, so NaN compares unequal to itself.
bool CDataTypeDouble::Equal(CValueObject* other) {
    CDataTypeDouble* d = other != nullptr ? dynamic_cast<CDataTypeDouble*>(other) : nullptr;
    return d != nullptr && d->m_value == m_value;
}

// A variable must hold a scalar and gives its double. Anything else must cast to a double, or the
// call fails without change.
int CDataTypeDouble::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (other->GetTypeId() == VALUE_TYPE_NULL) {
        return AW_OK;
    }
    if (other->GetTypeId() == VALUE_TYPE_VARIABLE) {
        CDataTypeVariable* variable = AsVariable(other);
        if (variable == nullptr || !variable->HoldsScalar()) {
            return AW_ERROR_FAILURE;
        }
        m_value = variable->GetDouble();
        return AW_OK;
    }
    CDataTypeDouble* d = dynamic_cast<CDataTypeDouble*>(other);
    if (d == nullptr) {
        return AW_ERROR_FAILURE;
    }
    m_value = d->m_value;
    return AW_OK;
}

// For example, 1.0 has the bits 0x3FF0000000000000 and is written as `3F F0 00 00 00 00 00 00`.
int CDataTypeDouble::StreamTo(CValueByteStream& stream) {
    unsigned char bytes[8];
    PutU64(DoubleBits(m_value), bytes);
    WriteStreamBytes(stream, bytes, sizeof(bytes));
    return AW_OK;
}

int CDataTypeDouble::StreamFrom(CValueByteStream& stream) {
    unsigned char bytes[8];
    int rv = ReadStreamBytes(stream, bytes, sizeof(bytes));
    // A failed read leaves `m_value` untouched and passes the stream's code on.
    if (rv != AW_OK) {
        return rv;
    }
    m_value = BitsDouble(GetU64(bytes));
    return AW_OK;
}

CAWString CDataTypeDouble::ToString() {
    char text[64];
    // `%g` keeps 6 significant digits, so 3.14159265 gives "3.14159" and 1e20 gives "1e+20". The
    // output always fits in 64 chars.
    snprintf(text, sizeof(text), "%g", m_value);
    return CAWString(text);
}

uint64_t CDataTypeDouble::Hash() {
    // 0 and -0 compare equal, so they hash alike.
    uint64_t bits = m_value == 0 ? 0 : DoubleBits(m_value);
    // The bytes are hashed lowest first, the reverse of the stream order; only consistency across
    // calls matters here.
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    return FnvHash(bytes, sizeof(bytes));
}

int CDataTypeDouble::StreamToByte(CDataTypeBytes* bytes, uint64_t offset) {
    // Fails without writing when there is no buffer or `FitsAt` refuses 8 bytes at offset.
    if (bytes == nullptr || bytes->GetBuffer() == nullptr ||
        !FitsAt(bytes->GetBufferSize(), offset, 8)) {
        return AW_ERROR_FAILURE;
    }
    PutU64(DoubleBits(m_value), bytes->GetBuffer() + offset);
    return AW_OK;
}

// On failure the held double is left unchanged.
int CDataTypeDouble::StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) {
    if (bytes == nullptr || bytes->GetBuffer() == nullptr ||
        !FitsAt(bytes->GetBufferSize(), offset, 8)) {
        return AW_ERROR_FAILURE;
    }
    m_value = BitsDouble(GetU64(bytes->GetBuffer() + offset));
    return AW_OK;
}

// ---------------------------------------------------------------- boolean

CDataTypeBoolean::CDataTypeBoolean(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_BOOLEAN, "boolean"), m_value(0) {}

void CDataTypeBoolean::Reset() {
    m_value = 0;
    CDataTypeBase::Reset();
}

JSObject* CDataTypeBoolean::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kBooleanFunctions, this);
}

CValueObject* CDataTypeBoolean::Clone() {
    return CloneByCopy(this, VALUE_TYPE_BOOLEAN);
}

void CDataTypeBoolean::Copy(CDataTypeBoolean* other) {
    if (other == nullptr) {
        return;
    }
    m_value = other->m_value;
    CopyAttributes(other);
}

// Only the type id is checked, then truth is compared, so the stored byte itself never matters
// beyond 0 or not.
bool CDataTypeBoolean::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_BOOLEAN) {
        return false;
    }
    return static_cast<CDataTypeBoolean*>(other)->IsTrue() == IsTrue();
}

int CDataTypeBoolean::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    switch (other->GetTypeId()) {
        case VALUE_TYPE_NULL:
            return AW_OK;
        case VALUE_TYPE_VARIABLE: {
            CDataTypeVariable* variable = AsVariable(other);
            if (variable == nullptr || !variable->HoldsScalar()) {
                return AW_ERROR_FAILURE;
            }
            // `SetValue` normalises the variable's truth to 0 or 1.
            SetValue(variable->GetBoolean() ? 1 : 0);
            return AW_OK;
        }
        case VALUE_TYPE_BOOLEAN:
            // The raw byte is copied directly, which keeps the 0-or-1 rule because every other
            // boolean stores only 0 or 1.
            m_value = static_cast<CDataTypeBoolean*>(other)->m_value;
            return AW_OK;
        default:
            return AW_ERROR_FAILURE;
    }
}

// Writes the stored byte, which is 0 or 1.
int CDataTypeBoolean::StreamTo(CValueByteStream& stream) {
    WriteStreamBytes(stream, &m_value, 1);
    return AW_OK;
}

int CDataTypeBoolean::StreamFrom(CValueByteStream& stream) {
    uint8_t byte = 0;
    int rv = ReadStreamBytes(stream, &byte, 1);
    if (rv != AW_OK) {
        return rv;
    }
    // `SetValue` stores any nonzero byte read as 1, so 0x7F comes back as true and streams out
    // again as 01.
    SetValue(byte);
    return AW_OK;
}

uint64_t CDataTypeBoolean::Hash() {
    // Because the stored byte is always 0 or 1, equal booleans hash alike.
    return FnvHash(&m_value, 1);
}

int CDataTypeBoolean::StreamToByte(CDataTypeBytes* bytes, uint64_t offset) {
    if (bytes == nullptr || bytes->GetBuffer() == nullptr ||
        !FitsAt(bytes->GetBufferSize(), offset, 1)) {
        return AW_ERROR_FAILURE;
    }
    // Writes the stored 0 or 1 at offset; a refused offset writes nothing.
    bytes->GetBuffer()[offset] = m_value;
    return AW_OK;
}

int CDataTypeBoolean::StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) {
    if (bytes == nullptr || bytes->GetBuffer() == nullptr ||
        !FitsAt(bytes->GetBufferSize(), offset, 1)) {
        return AW_ERROR_FAILURE;
    }
    // The byte at offset goes through `SetValue`, so any nonzero byte becomes true.
    SetValue(bytes->GetBuffer()[offset]);
    return AW_OK;
}
