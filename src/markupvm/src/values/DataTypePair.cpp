/*
 * Implements the pair value and its script class, which exposes `first`, `second`, `equal` and
 * `getPointer`. `Evaluate` records a name and two type names, creates one member of each type
 * through the engine, and installs them with `SetPair`. The pair then owns the members. `SetPair`
 * and `DestroyMembers` destroy replaced members only when they are not reused, and destroy a
 * member placed in both slots only once. The stored key and value type names must match for
 * `Equal` and `Assign` to succeed. Both operations then work member by member.
 */
#include "values/DataTypePair.h"

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeObject.h"
#include "values/ValueNatives.h"

const JSClass CDataTypePair::s_jsClass = {
    "DataTypePair",    JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

namespace {

constexpr auto ThisPair =
    ValueNatives::ThisAs<CDataTypePair, &CDataTypePair::s_jsClass, VALUE_TYPE_PAIR>;

// A non-object `this` fails without setting an answer; a missing first member answers undefined
// and succeeds.
bool PairFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.thisv().isObject()) {
        MarkupvmTrace("CDataTypePair:obj a NULL!");
        return false;
    }
    CDataTypePair* self = ThisPair(cx, args);
    if (self == nullptr) {
        MarkupvmTrace("CDataTypePair:first got a NULL Variable!");
        args.rval().setUndefined();
        return false;
    }
    if (self->GetPairFirst() == nullptr) {
        MarkupvmTrace("CDataTypePair: GetPairFirst a NULL!");
        args.rval().setUndefined();
        return true;
    }
    if (!ValueNativeAnswerObject(cx, args, self->GetPairFirst())) {
        args.rval().setUndefined();
    }
    return true;
}

bool PairSecond(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Undefined is set up front, so every failing or empty path leaves that answer.
    args.rval().setUndefined();
    if (!args.thisv().isObject()) {
        return false;
    }
    CDataTypePair* self = ThisPair(cx, args);
    if (self == nullptr) {
        MarkupvmTrace("CDataTypePair:second got a NULL Variable!");
        return false;
    }
    if (self->GetPairSecond() != nullptr &&
        !ValueNativeAnswerObject(cx, args, self->GetPairSecond())) {
        args.rval().setUndefined();
    }
    return true;
}

bool PairEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypePair* self = ThisPair(cx, args);
    bool answer = false;
    CJSEngineMgr* mgr = ValueNatives::BeginOneArgument(cx, args, self != nullptr, answer);
    if (mgr == nullptr) {
        return answer;
    }
    CValueObject* other = nullptr;
    // A failed conversion answers false and also reports failure to the engine.
    if (!mgr->JsvaluetoVar(args[0], &other)) {
        args.rval().setBoolean(false);
        return false;
    }
    args.rval().setBoolean(self->Equal(other));
    return true;
}

bool PairGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::GetPointer(cx, args, ThisPair(cx, args));
}

const JSFunctionSpec kPairFunctions[] = {
    JS_FN("first", PairFirst, 0, 0), JS_FN("second", PairSecond, 0, 0),
    JS_FN("equal", PairEqual, 1, 0), JS_FN("getPointer", PairGetPointer, 0, 0), JS_FS_END};

void DestroyMember(CDataTypeBase* member) {
    if (member != nullptr) {
        member->Destroy();
    }
}

}  // namespace

CDataTypePair::CDataTypePair(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_PAIR, "pair"), m_pFirst(nullptr), m_pSecond(nullptr) {}

CDataTypePair::~CDataTypePair() {
    DestroyMembers();
}

// Both fields are nulled before anything is destroyed, so a member's destruction never sees this
// pair's stale pointers. A member held in both slots is destroyed once.
void CDataTypePair::DestroyMembers() {
    CDataTypeBase* first = m_pFirst;
    CDataTypeBase* second = m_pSecond;
    m_pFirst = nullptr;
    m_pSecond = nullptr;
    DestroyMember(first);
    if (second != first) {
        DestroyMember(second);
    }
}

// Old members are destroyed only when neither new slot reuses them. For example, `SetPair(b, a)`
// on the pair (a, b) swaps the two and destroys nothing.
void CDataTypePair::SetPair(CDataTypeBase* first, CDataTypeBase* second) {
    CDataTypeBase* oldFirst = m_pFirst;
    CDataTypeBase* oldSecond = m_pSecond;
    m_pFirst = first;
    m_pSecond = second;
    if (oldFirst != nullptr && oldFirst != first && oldFirst != second) {
        oldFirst->Destroy();
    }
    if (oldSecond != nullptr && oldSecond != oldFirst && oldSecond != first &&
        oldSecond != second) {
        oldSecond->Destroy();
    }
}

void CDataTypePair::Reset() {
    DestroyMembers();
    CDataTypeBase::Reset();
}

// Empties each member's content but keeps both members in place.
void CDataTypePair::Clear() {
    if (m_pFirst != nullptr) {
        m_pFirst->Clear();
    }
    if (m_pSecond != nullptr) {
        m_pSecond->Clear();
    }
}

JSObject* CDataTypePair::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kPairFunctions, this);
}

CValueObject* CDataTypePair::Clone() {
    return CloneByCopy(this, VALUE_TYPE_PAIR);
}

// The other pair's members are cloned. `SetPair` then destroys this pair's old members, and a
// failed `Clone` leaves that slot null.
void CDataTypePair::Copy(CDataTypePair* other) {
    if (other == nullptr || other == this) {
        return;
    }
    CopyAttributes(other);
    CValueObject* first = other->m_pFirst != nullptr ? other->m_pFirst->Clone() : nullptr;
    CValueObject* second = other->m_pSecond != nullptr ? other->m_pSecond->Clone() : nullptr;
    SetPair(static_cast<CDataTypeBase*>(first), static_cast<CDataTypeBase*>(second));
}

// Both pairs need matching type names and all four members; then each member decides its own
// equality.
bool CDataTypePair::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_PAIR) {
        return false;
    }
    CDataTypePair* pair = static_cast<CDataTypePair*>(other);
    if (pair->m_strKeyType != m_strKeyType || pair->m_strValueType != m_strValueType) {
        return false;
    }
    if (m_pFirst == nullptr || m_pSecond == nullptr || pair->m_pFirst == nullptr ||
        pair->m_pSecond == nullptr) {
        return false;
    }
    return m_pFirst->Equal(pair->m_pFirst) && m_pSecond->Equal(pair->m_pSecond);
}

// A pair without both members accepts anything without change, before even null is checked. The
// first member may already be assigned when the second one fails.
int CDataTypePair::Assign(CValueObject* other) {
    if (m_pFirst == nullptr || m_pSecond == nullptr) {
        return AW_OK;
    }
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (other->GetTypeId() == VALUE_TYPE_NULL || other == this) {
        return AW_OK;
    }
    if (other->GetTypeId() != VALUE_TYPE_PAIR) {
        return AW_ERROR_FAILURE;
    }
    CDataTypePair* pair = static_cast<CDataTypePair*>(other);
    if (pair->m_strKeyType != m_strKeyType || pair->m_strValueType != m_strValueType ||
        pair->m_pFirst == nullptr || pair->m_pSecond == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (m_pFirst->Assign(pair->m_pFirst) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    if (m_pSecond->Assign(pair->m_pSecond) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// The name and type names are stored before the members are created, so a failed creation keeps
// them. A failed creation also destroys the new members and the old ones.
int CDataTypePair::Evaluate(IXmlValueContext* context, const CAWString& name,
                            const CAWString& value, const CAWString& keyType,
                            const CAWString& valueType, const CAWString&) {
    if (name.empty() || keyType.empty() || valueType.empty() || GetEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    m_strName = name;
    m_strKeyType = keyType;
    m_strValueType = valueType;
    CValueObject* first = GetEngine()->CreateDataTypeByName(keyType);
    CValueObject* second = GetEngine()->CreateDataTypeByName(valueType);
    bool usable =
        first != nullptr && second != nullptr && first->IsDataType() && second->IsDataType();
    if (!usable) {
        if (first != nullptr) {
            first->Destroy();
        }
        if (second != nullptr) {
            second->Destroy();
        }
        DestroyMembers();
        return AW_ERROR_FAILURE;
    }
    SetPair(static_cast<CDataTypeBase*>(first), static_cast<CDataTypeBase*>(second));
    // An empty value keeps the text already held. That text is evaluated into this pair once its
    // members exist, and an evaluation failure leaves the members installed.
    if (!value.empty()) {
        m_strValue = value;
    }
    if (!m_strValue.empty() && context != nullptr && context->Evaluate(m_strValue, this) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}
