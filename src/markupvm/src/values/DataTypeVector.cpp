#include "values/DataTypeVector.h"

#include <cstdio>

#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeString.h"

const JSClass CDataTypeVector::s_jsClass = ContainerNatives::ValueClass("CDataTypeVector");
const JSClass CDataTypeVectorIterator::s_jsClass = ContainerNatives::ValueClass("VectorIterator");

namespace {

const size_t kCursorEnd = static_cast<size_t>(-1);

constexpr ContainerNatives::NativeClass kVectorClass = {
    &CDataTypeVector::s_jsClass,
    VALUE_TYPE_VECTOR,
    -1,
    "CDataTypeVector::clear GetVariableObject null!",
    "CDataTypeVector::front failed. Invalid JS data type.",
    "CDataTypeVector::back failed. Invalid JS data type."};
using VectorNatives = ContainerNatives::NativesT<kVectorClass>;

constexpr ContainerNatives::NativeClass kVectorIteratorClass = {
    &CDataTypeVectorIterator::s_jsClass, VALUE_TYPE_VECTOR_ITERATOR, -1, nullptr, nullptr, nullptr};
using VectorIteratorNatives = ContainerNatives::NativesT<kVectorIteratorClass>;

CDataTypeVector* ThisVector(JSContext* cx, const JS::CallArgs& args) {
    return static_cast<CDataTypeVector*>(VectorNatives::This(cx, args));
}

bool VectorAddValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeVector* self = ThisVector(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || args.length() != 1 || mgr == nullptr ||
        mgr->GetCurrentContext() == nullptr || mgr->GetEngine() == nullptr) {
        return false;
    }
    CValueObject* element = ContainerNatives::NewElement(cx, self->GetValueType(), args[0]);
    return element != nullptr && self->AddValue(element) == AW_OK;
}

// Unlike the other containers' getFirst, an empty first slot fails the call.
bool VectorGetFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeVector* self = ThisVector(cx, args);
    if (self == nullptr) {
        return false;
    }
    CValueObject* element = nullptr;
    if (self->GetFirst(element) != AW_OK) {
        return true;
    }
    if (element == nullptr) {
        return false;
    }
    ContainerNatives::SetResult(cx, args, element);
    return true;
}

bool VectorResize(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeVector* self = ThisVector(cx, args);
    int32_t count = 0;
    if (self == nullptr || args.length() != 1 || !ContainerNatives::ToLong(cx, args[0], count) ||
        count < 0) {
        return false;
    }
    return self->Resize(static_cast<uint32_t>(count)) == AW_OK;
}

const JSFunctionSpec kVectorFunctions[] = {
    JS_FN("addValue", VectorAddValue, 0, 0),
    JS_FN("size", VectorNatives::Size, 0, 0),
    JS_FN("clear", VectorNatives::Clear, 0, 0),
    JS_FN("empty", VectorNatives::Empty<true>, 0, 0),
    JS_FN("assign", VectorNatives::Assign<false>, 0, 0),
    JS_FN("getFirst", VectorGetFirst, 0, 0),
    JS_FN("getNext", VectorNatives::Walk<false>, 0, 0),
    JS_FN("hasNext", VectorNatives::HasNext, 0, 0),
    JS_FN("begin", (VectorNatives::MakeIterator<false, 0, false, false>), 0, 0),
    JS_FN("end", (VectorNatives::MakeIterator<true, 0, false, false>), 0, 0),
    JS_FN("beginNext", (VectorNatives::MakeIterator<false, 1, false, false>), 0, 0),
    JS_FN("endBefore", (VectorNatives::MakeIterator<true, -1, false, false>), 0, 0),
    JS_FN("front", (VectorNatives::Edge<true, false>), 0, 0),
    JS_FN("back", (VectorNatives::Edge<false, false>), 0, 0),
    JS_FN("equal", VectorNatives::Equal<false>, 0, 0),
    JS_FN("resize", VectorResize, 0, 0),
    JS_FN("getPointer", VectorNatives::GetPointer, 0, 0),
    JS_FN("getIndexOf", VectorNatives::GetIndexOf, 0, 0),
    JS_FN("setIndexOf", VectorNatives::SetIndexOf<false>, 0, 0),
    JS_FS_END};

const JSFunctionSpec kVectorIteratorFunctions[] = {
    JS_FN("value", VectorIteratorNatives::Value, 0, 0),
    JS_FN("forward", VectorIteratorNatives::Step<true>, 0, 0),
    JS_FN("backward", VectorIteratorNatives::Step<false>, 0, 0),
    JS_FN("equal", VectorIteratorNatives::Equal<true>, 0, 0),
    JS_FN("getPointer", VectorIteratorNatives::GetPointer, 0, 0),
    JS_FS_END};

}  // namespace

CDataTypeVector::CDataTypeVector(CMarkupvm* engine)
    : CDataTypeElementContainer(engine, VALUE_TYPE_VECTOR, "vector"), m_nCursor(kCursorEnd) {}

CDataTypeVector::~CDataTypeVector() {
    std::vector<CValueObject*> slots;
    slots.swap(m_slots);
    DestroyElements(slots);
}

void CDataTypeVector::Clear() {
    std::vector<CValueObject*> slots;
    slots.swap(m_slots);
    m_nCursor = kCursorEnd;
    Modified();
    DestroyElements(slots);
}

void CDataTypeVector::Reset() {
    Clear();
    ResetDeclaration();
}

JSObject* CDataTypeVector::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kVectorFunctions, this);
}

CValueObject* CDataTypeVector::Clone() {
    if (GetEngine() == nullptr) {
        return nullptr;
    }
    CValueObject* made = GetEngine()->CreateDataType(VALUE_TYPE_VECTOR);
    if (made == nullptr) {
        return nullptr;
    }
    CDataTypeVector* copy = static_cast<CDataTypeVector*>(made);
    copy->CopyAttributes(this);
    copy->m_slots.reserve(m_slots.size());
    for (CValueObject* element : m_slots) {
        CValueObject* cloned = element != nullptr ? element->Clone() : nullptr;
        if (cloned != nullptr) {
            copy->m_slots.push_back(cloned);
        }
    }
    copy->m_nCursor = 0;
    return copy;
}

int CDataTypeVector::Assign(CValueObject* source) {
    int result = AW_OK;
    if (AssignSettled(source, VALUE_TYPE_VECTOR, result)) {
        if (result == AW_OK || source == nullptr) {
            return result;
        }
        char text[96];
        snprintf(text, sizeof(text), "vector assign type error, right type:%d,left type:%d",
                 GetTypeId(), source->GetTypeId());
        ContainerNatives::Trace(text);
        return AW_ERROR_FAILURE;
    }
    CDataTypeVector* other = static_cast<CDataTypeVector*>(source);
    // Copies first: the source may be this vector or live inside an element.
    CAWString valueType = other->GetValueType();
    std::vector<CValueObject*> copies;
    copies.reserve(other->m_slots.size());
    for (CValueObject* element : other->m_slots) {
        CValueObject* cloned = element != nullptr ? element->Clone() : nullptr;
        if (cloned != nullptr) {
            copies.push_back(cloned);
        }
    }
    copies.swap(m_slots);
    m_strValueType = valueType;
    m_nCursor = 0;
    Modified();
    DestroyElements(copies);
    return AW_OK;
}

int CDataTypeVector::GetFirst(CValueObject*& out) {
    m_nCursor = 0;
    if (m_slots.empty()) {
        return AW_ERROR_FAILURE;
    }
    out = m_slots[0];
    return AW_OK;
}

int CDataTypeVector::GetNext(CValueObject*& out) {
    if (m_nCursor >= m_slots.size()) {
        return AW_ERROR_FAILURE;
    }
    ++m_nCursor;
    if (m_nCursor >= m_slots.size()) {
        return AW_ERROR_FAILURE;
    }
    out = m_slots[m_nCursor];
    return AW_OK;
}

int CDataTypeVector::HasNext(bool& out) {
    out = m_nCursor < m_slots.size();
    return AW_OK;
}

int CDataTypeVector::Insert(CValueObject* key, CValueObject* value) {
    int result = AW_ERROR_FAILURE;
    if (key != nullptr && value != nullptr && key->IsDataType() &&
        static_cast<CDataTypeBase*>(key)->IsInteger()) {
        int32_t index = static_cast<CDataTypeInteger*>(key)->GetLong();
        CValueObject* element = nullptr;
        if (GetIndexOf(index, element) == AW_OK && element != nullptr &&
            element->Assign(value) == AW_OK) {
            result = AW_OK;
        }
    }
    DestroyValue(key);
    DestroyValue(value);
    return result;
}

int CDataTypeVector::AddValue(CValueObject* value) {
    // A vector cannot hold itself: it would destroy itself with its elements.
    if (value == nullptr || value == this) {
        return AW_ERROR_FAILURE;
    }
    if (value->GetTypeName() != m_strValueType) {
        DestroyValue(value);
        return AW_ERROR_FAILURE;
    }
    m_slots.push_back(value);
    m_nCursor = 0;
    Modified();
    return AW_OK;
}

int CDataTypeVector::GetValue(CValueObject* key, CValueObject*& out) {
    if (key == nullptr || !key->IsDataType() || !static_cast<CDataTypeBase*>(key)->IsInteger()) {
        return AW_ERROR_FAILURE;
    }
    return GetIndexOf(static_cast<CDataTypeInteger*>(key)->GetLong(), out);
}

int CDataTypeVector::GetIndexOf(int32_t index, CValueObject*& out) {
    if (index < 0 || static_cast<size_t>(index) >= m_slots.size()) {
        return AW_ERROR_FAILURE;
    }
    out = m_slots[static_cast<size_t>(index)];
    return AW_OK;
}

int CDataTypeVector::SetIndexOf(int32_t index, CValueObject* source) {
    CValueObject* element = nullptr;
    if (GetIndexOf(index, element) != AW_OK || element == nullptr) {
        return AW_ERROR_FAILURE;
    }
    return element->Assign(source) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

CDataTypeIterator* CDataTypeVector::Begin(IXmlValueContext*) {
    return MakeIteratorAt<CDataTypeVectorIterator>(this, VALUE_TYPE_VECTOR_ITERATOR, 0);
}

CDataTypeIterator* CDataTypeVector::End(IXmlValueContext*) {
    return MakeIteratorAt<CDataTypeVectorIterator>(this, VALUE_TYPE_VECTOR_ITERATOR,
                                                   static_cast<int32_t>(m_slots.size()));
}

int CDataTypeVector::Front(CValueObject*& out) {
    return ContainerForms::Front(m_slots, out);
}

int CDataTypeVector::Back(CValueObject*& out) {
    return ContainerForms::Back(m_slots, out);
}

int CDataTypeVector::Push(CValueObject* value) {
    DestroyValue(value);
    return AW_ERROR_NOT_IMPLEMENTED;
}

int CDataTypeVector::Erase(CDataTypeIterator* iterator) {
    if (iterator == nullptr || iterator->GetTypeId() != VALUE_TYPE_VECTOR_ITERATOR ||
        iterator->GetContainer() != this) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeVectorIterator* at = static_cast<CDataTypeVectorIterator*>(iterator);
    int32_t index = at->GetIndex();
    if (index < 0 || static_cast<size_t>(index) >= m_slots.size()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* element = m_slots[static_cast<size_t>(index)];
    m_slots.erase(m_slots.begin() + index);
    Modified();
    // The iterator stays at its index, which now holds the next element.
    at->SetPosition(this, index);
    DestroyValue(element);
    return AW_OK;
}

void CDataTypeVector::AppendStrings(const CAWStringVector& texts) {
    CMarkupvm* engine = GetEngine();
    if (engine != nullptr) {
        for (const CAWString& text : texts) {
            CValueObject* made = engine->CreateDataType(VALUE_TYPE_STRING);
            if (made == nullptr) {
                continue;
            }
            static_cast<CDataTypeString*>(made)->SetValue(text);
            m_slots.push_back(made);
        }
    }
    m_nCursor = 0;
    Modified();
}

int CDataTypeVector::Resize(uint32_t count) {
    if (count > MAX_SLOTS) {
        ContainerNatives::Trace("CDataTypeVector::resize count too large");
        return AW_ERROR_INVALID_ARG;
    }
    if (count == m_slots.size()) {
        return AW_OK;
    }
    std::vector<CValueObject*> dropped;
    if (count < m_slots.size()) {
        dropped.assign(m_slots.begin() + count, m_slots.end());
    }
    m_slots.resize(count, nullptr);
    Modified();
    DestroyElements(dropped);
    return AW_OK;
}

CDataTypeVectorIterator::CDataTypeVectorIterator(CMarkupvm* engine)
    : CDataTypeIndexIteratorT(engine, VALUE_TYPE_VECTOR_ITERATOR, "vector-iterator") {}

CDataTypeVectorIterator::~CDataTypeVectorIterator() = default;

JSObject* CDataTypeVectorIterator::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kVectorIteratorFunctions, this);
}

bool CDataTypeVectorIterator::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_VECTOR_ITERATOR) {
        return false;
    }
    CDataTypeVectorIterator* that = static_cast<CDataTypeVectorIterator*>(other);
    CDataTypeVector* mine = Current();
    return mine != nullptr && mine == that->Current() && m_nIndex == that->m_nIndex;
}

int CDataTypeVectorIterator::Evaluate(IXmlValueContext* context, const CAWString& name,
                                      const CAWString& value, const CAWString&,
                                      const CAWString& valueType, const CAWString&) {
    m_strName = name;
    m_strValueType = valueType;
    m_strValue = value;
    if (m_strValue.empty() || context == nullptr) {
        return AW_OK;
    }
    return context->Evaluate(m_strValue, this) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}
