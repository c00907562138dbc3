/*
 * Implements a weak reference value and the null value, each with its script wrapper. A pointer
 * records its target, the object id the target's engine gave it and that engine, and GetValue asks
 * the engine whether that pair is still live. So getValue, the ptr property, Equal, Assign and
 * Copy all see null once the target is destroyed. The null value carries no data: its natives only
 * compare a converted argument with it and report its pointer.
 */
#include "values/DataTypePointer.h"
#include "values/ValueNatives.h"

#include <cstdio>

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"

const JSClass CDataTypePointer::s_jsClass = {
    "DataTypePointer", JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

const JSClass CDataTypeNull::s_jsClass = {
    "DataTypeNull",    JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

namespace {

constexpr auto ThisPointer =
    ValueNatives::ThisAs<CDataTypePointer, &CDataTypePointer::s_jsClass, VALUE_TYPE_POINTER>;

// The script object of the pointer's live target, or undefined.
void SetTargetResult(JSContext* cx, CDataTypePointer* self, JS::CallArgs& args) {
    args.rval().setUndefined();
    CValueObject* target = self->GetValue();
    if (target == nullptr) {
        return;
    }
    JSObject* obj = target->CreateJSObject(cx);
    if (obj != nullptr) {
        args.rval().setObject(*obj);
    }
}

// The ptr getter always succeeds: when the receiver is not a pointer, it answers undefined,
// whereas getValue fails.
bool PointerPtrGetter(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypePointer* self = ThisPointer(cx, args);
    if (self != nullptr) {
        SetTargetResult(cx, self, args);
    }
    return true;
}

bool PointerGetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypePointer* self = ThisPointer(cx, args);
    if (self == nullptr) {
        return false;
    }
    SetTargetResult(cx, self, args);
    return true;
}

bool PointerEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::Equal(cx, args, ThisPointer(cx, args));
}

bool PointerSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypePointer* self = ThisPointer(cx, args);
    bool answer = false;
    // BeginConversion decides whether there is a usable receiver and argument; when it returns
    // null, its answer ends the call.
    CJSEngineMgr* mgr = ValueNatives::BeginConversion(cx, args, self != nullptr, answer);
    if (mgr == nullptr) {
        return answer;
    }
    // Whatever cannot be taken leaves the target as it was; the call succeeds.
    mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(self));
    args.rval().setUndefined();
    return true;
}

bool PointerGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::GetPointer(cx, args, ThisPointer(cx, args));
}

// toString formats the address returned by GetPointer, not the target's address, and fails when
// there is none; the 1024-byte buffer far exceeds any %p output.
bool PointerToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypePointer* self = ThisPointer(cx, args);
    if (self == nullptr) {
        return false;
    }
    args.rval().setUndefined();
    CDataTypePointer* own = self->GetPointer();
    if (own == nullptr) {
        return false;
    }
    char text[1024];
    snprintf(text, sizeof(text), "%p", static_cast<void*>(own));
    return ValueNatives::AnswerText(cx, args, text);
}

// equal converts the argument into a temporary null and answers self's Equal against it; a failed
// conversion fails the call.
bool NullEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeNull* self = static_cast<CDataTypeNull*>(
        CJSEngineMgr::GetThisValue(cx, args, &CDataTypeNull::s_jsClass, VALUE_TYPE_NULL));
    bool answer = false;
    CJSEngineMgr* mgr = ValueNatives::BeginConversion(
        cx, args, self != nullptr && ValueNatives::HasEngine(cx), answer);
    if (mgr == nullptr) {
        return answer;
    }
    // The temporary is made without an engine and lives only for this call.
    CDataTypeNull other(nullptr);
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&other))) {
        return false;
    }
    args.rval().setBoolean(self->Equal(&other));
    return true;
}

bool NullGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CValueObject* self =
        CJSEngineMgr::GetThisValue(cx, args, &CDataTypeNull::s_jsClass, VALUE_TYPE_NULL);
    return ValueNatives::GetPointer(cx, args, self);
}

// ptr is a permanent property with a getter only, so scripts can read it but cannot replace it.
const JSPropertySpec kPointerProperties[] = {JS_PSG("ptr", PointerPtrGetter, JSPROP_PERMANENT),
                                             JS_PS_END};

const JSFunctionSpec kPointerFunctions[] = {
    JS_FN("equal", PointerEqual, 1, 0),       JS_FN("setValue", PointerSetValue, 1, 0),
    JS_FN("getValue", PointerGetValue, 0, 0), JS_FN("getPointer", PointerGetPointer, 0, 0),
    JS_FN("toString", PointerToString, 0, 0), JS_FS_END};

const JSFunctionSpec kNullFunctions[] = {JS_FN("equal", NullEqual, 1, 0),
                                         JS_FN("getPointer", NullGetPointer, 0, 0), JS_FS_END};

}  // namespace

// A new pointer has no target; m_nTargetId 0 goes with a null m_pTarget.
CDataTypePointer::CDataTypePointer(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_POINTER, "pointer"),
      m_pTarget(nullptr),
      m_nTargetId(0),
      m_pTargetEngine(nullptr) {}

void CDataTypePointer::Reset() {
    // Clearing through SetValue resets the target, the id and the engine together.
    SetValue(nullptr);
    m_strName.clear();
    m_strValue.clear();
    CValueObject::Reset();
}

JSObject* CDataTypePointer::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, kPointerProperties, kPointerFunctions,
                                        this);
}

CValueObject* CDataTypePointer::Clone() {
    return CloneByCopy(this, VALUE_TYPE_POINTER);
}

// Live targets are compared, so two pointers whose targets have both been destroyed compare equal,
// as both read null.
bool CDataTypePointer::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_POINTER) {
        return false;
    }
    return static_cast<CDataTypePointer*>(other)->GetValue() == GetValue();
}

// The pointer takes the same target as the other pointer, not a copy of it; assigning a null value
// keeps the current target, and any other type fails.
int CDataTypePointer::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (other->GetTypeId() == VALUE_TYPE_NULL) {
        return AW_OK;
    }
    if (other->GetTypeId() == VALUE_TYPE_POINTER) {
        SetValue(static_cast<CDataTypePointer*>(other)->GetValue());
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

void CDataTypePointer::Copy(CDataTypePointer* other) {
    if (other == nullptr) {
        return;
    }
    // The target is copied before the attributes; a target that is already gone copies as no
    // target.
    SetValue(other->GetValue());
    CopyAttributes(other);
}

void CDataTypePointer::SetValue(CValueObject* target) {
    // Every field is cleared first, so a null target or one with no engine leaves an empty
    // pointer.
    m_pTarget = nullptr;
    m_nTargetId = 0;
    m_pTargetEngine = nullptr;
    if (target == nullptr || target->GetEngine() == nullptr) {
        return;
    }
    // The target is followed later only after its engine confirms that this
    // id still names it, so a destroyed target reads as no target.
    if (target->GetObjectId() == 0) {
        target->GetEngine()->RegisterObject(target);
    }
    m_pTarget = target;
    m_nTargetId = target->GetObjectId();
    m_pTargetEngine = target->GetEngine();
}

CValueObject* CDataTypePointer::GetValue() const {
    // m_pTargetEngine is set whenever m_pTarget is, since SetValue assigns both together, so the
    // engine call has an engine.
    if (m_pTarget == nullptr || !m_pTargetEngine->IsLiveObject(m_pTarget, m_nTargetId)) {
        return nullptr;
    }
    return m_pTarget;
}

CDataTypeNull::CDataTypeNull(CMarkupvm* engine) : CDataTypeBase(engine, VALUE_TYPE_NULL, "null") {}

void CDataTypeNull::Reset() {
    m_strName.clear();
    m_strValue.clear();
    CValueObject::Reset();
}

JSObject* CDataTypeNull::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kNullFunctions, this);
}

// A null value has nothing beyond its attributes, so a clone only copies those.
CValueObject* CDataTypeNull::Clone() {
    CValueObject* made = NewOfType(VALUE_TYPE_NULL);
    if (made != nullptr) {
        static_cast<CDataTypeBase*>(made)->CopyAttributes(this);
    }
    return made;
}
