/*
 * Binds the vector value type and its iterator to the script engine and implements the vector's
 * indexed operations on m_elements. Script calls reach the natives in the two function tables:
 * most are shared container natives instantiated for the vector's class description, while
 * addValue, getFirst and resize are local lambdas run through WithContainer, which hands them the
 * container. Each C++ change to the slots is followed by Modified, and erase also moves the
 * walking cursor m_cursor to stay on its element. Elements leaving the vector are destroyed only
 * after the slots no longer hold them. Iterators are slot indexes made by MakeIteratorAt.
 */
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

// Class description that instantiates the shared container natives for the vector: its JS class,
// its value type and the trace messages those natives use.
constexpr ContainerNatives::NativeClass kVectorClass = {
    &CDataTypeVector::s_jsClass,
    VALUE_TYPE_VECTOR,
    -1,
    "CDataTypeVector::clear GetVariableObject null!",
    "CDataTypeVector::front failed. Invalid JS data type.",
    "CDataTypeVector::back failed. Invalid JS data type."};
using VectorNatives = ContainerNatives::NativesT<kVectorClass>;

// The iterator's description carries no messages, only its class and value type.
constexpr ContainerNatives::NativeClass kVectorIteratorClass = {
    &CDataTypeVectorIterator::s_jsClass, VALUE_TYPE_VECTOR_ITERATOR, -1, nullptr, nullptr, nullptr};
using VectorIteratorNatives = ContainerNatives::NativesT<kVectorIteratorClass>;

bool VectorAddValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    return VectorNatives::WithContainer(
        cx, argc, vp, nullptr, [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
            CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
            // Exactly one argument and a live manager, current context and engine are required;
            // any of them missing fails the call.
            if (args.length() != 1 || mgr == nullptr || mgr->GetCurrentContext() == nullptr ||
                mgr->GetEngine() == nullptr) {
                return false;
            }
            // The script value becomes a new element of the vector's value type; a failed
            // conversion or a refused AddValue fails the call.
            CValueObject* element = ContainerNatives::NewElement(cx, self->GetValueType(), args[0]);
            return element != nullptr && self->AddValue(element) == AW_OK;
        });
}

// Unlike the other containers' getFirst, an empty first slot fails the call.
bool VectorGetFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
    return VectorNatives::WithContainer(cx, argc, vp, nullptr,
                                        [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
                                            CValueObject* element = nullptr;
                                            // A failing GetFirst ends the call as a success
                                            // without setting any result.
                                            if (self->GetFirst(element) != AW_OK) {
                                                return true;
                                            }
                                            if (element == nullptr) {
                                                return false;
                                            }
                                            ContainerNatives::SetResult(cx, args, element);
                                            return true;
                                        });
}

bool VectorResize(JSContext* cx, unsigned argc, JS::Value* vp) {
    return VectorNatives::WithContainer(
        cx, argc, vp, nullptr, [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
            int32_t count = 0;
            // A missing, non-integer or negative count fails here, so the cast below never wraps;
            // for example resize(-1) returns false, while resize(2000000) reaches Resize and is
            // refused there.
            if (args.length() != 1 || !ContainerNatives::ToLong(cx, args[0], count) || count < 0) {
                return false;
            }
            return static_cast<CDataTypeVector*>(self)->Resize(static_cast<uint32_t>(count)) ==
                   AW_OK;
        });
}

// begin, end, beginNext and endBefore are the same native, differing only in MakeIterator's
// template arguments.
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
    : CDataTypeCursorSequenceT(engine, VALUE_TYPE_VECTOR, "vector") {}

CDataTypeVector::~CDataTypeVector() = default;

JSObject* CDataTypeVector::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kVectorFunctions, this);
}

int CDataTypeVector::Assign(CValueObject* source) {
    int result = AW_OK;
    // AssignSettled decides the null, same-object and wrong-type cases; a failure with a non-null
    // source is traced with both type ids and reported as AW_ERROR_FAILURE.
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
    // Only the case AssignSettled left open reaches here, and the source's elements are copied as
    // a vector's.
    AssignElements(static_cast<CDataTypeVector*>(source));
    return AW_OK;
}

int CDataTypeVector::Insert(CValueObject* key, CValueObject* value) {
    return InsertAt(key, value, false);
}

int CDataTypeVector::GetValue(CValueObject* key, CValueObject*& out) {
    // The key must be an integer data type; its long value is used as the slot index.
    if (key == nullptr || !key->IsDataType() || !static_cast<CDataTypeBase*>(key)->IsInteger()) {
        return AW_ERROR_FAILURE;
    }
    return GetIndexOf(static_cast<CDataTypeInteger*>(key)->GetLong(), out);
}

int CDataTypeVector::GetIndexOf(int32_t index, CValueObject*& out) {
    // A slot emptied by resize is in range, so out becomes null with AW_OK.
    if (index < 0 || static_cast<size_t>(index) >= m_elements.size()) {
        return AW_ERROR_FAILURE;
    }
    out = m_elements[static_cast<size_t>(index)];
    return AW_OK;
}

int CDataTypeVector::SetIndexOf(int32_t index, CValueObject* source) {
    return AssignAt(index, source);
}

CDataTypeIterator* CDataTypeVector::Begin(IXmlValueContext*) {
    // Iterators are slot indexes: Begin is slot 0 and End is the slot count, one past the last
    // slot.
    return MakeIteratorAt<CDataTypeVectorIterator>(this, VALUE_TYPE_VECTOR_ITERATOR, 0);
}

CDataTypeIterator* CDataTypeVector::End(IXmlValueContext*) {
    return MakeIteratorAt<CDataTypeVectorIterator>(this, VALUE_TYPE_VECTOR_ITERATOR,
                                                   static_cast<int32_t>(m_elements.size()));
}

int CDataTypeVector::Erase(CDataTypeIterator* iterator) {
    // Only a vector iterator made over this same vector, standing on an existing slot, can erase.
    if (iterator == nullptr || iterator->GetTypeId() != VALUE_TYPE_VECTOR_ITERATOR ||
        iterator->GetContainer() != this) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeVectorIterator* at = static_cast<CDataTypeVectorIterator*>(iterator);
    int32_t index = at->GetIndex();
    if (index < 0 || static_cast<size_t>(index) >= m_elements.size()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* element = m_elements[static_cast<size_t>(index)];
    // Erasing shifts every later slot down by one.
    m_elements.erase(m_elements.begin() + index);
    // The walking cursor stays on its element: on the slot that now holds
    // the next one when that was the slot removed, one slot down when it
    // stood beyond it.
    if (m_cursor == static_cast<size_t>(index)) {
        CursorMovedByRemoval();
    } else if (m_cursor > static_cast<size_t>(index) && m_cursor <= m_elements.size()) {
        // For example, with slots [a, b, c] and the cursor on 2 (c), erasing 0 moves the cursor to
        // 1, still on c; a cursor already past the old last slot is left as it is, and still reads
        // as the end.
        --m_cursor;
    }
    Modified();
    // The iterator stays at its index, which now holds the next element.
    at->SetPosition(this, index);
    // The element is destroyed last, once neither the slots nor the cursor refer to it.
    DestroyValue(element);
    return AW_OK;
}

void CDataTypeVector::AppendStrings(const CAWStringVector& texts) {
    CMarkupvm* engine = GetEngine();
    if (engine != nullptr) {
        for (const CAWString& text : texts) {
            CValueObject* made = engine->CreateDataType(VALUE_TYPE_STRING);
            // A string value that cannot be created is skipped, so fewer slots than texts may be
            // added.
            if (made == nullptr) {
                continue;
            }
            static_cast<CDataTypeString*>(made)->SetValue(text);
            m_elements.push_back(made);
        }
    }
    // The cursor goes back to slot 0 even when nothing was appended.
    CursorTo(0);
    Modified();
}

int CDataTypeVector::Resize(uint32_t count) {
    // MAX_SLOTS is 1 << 20, so 1048576 slots is the largest count accepted.
    if (count > MAX_SLOTS) {
        ContainerNatives::Trace("CDataTypeVector::resize count too large");
        return AW_ERROR_INVALID_ARG;
    }
    // Resizing to the same count changes nothing and does not call Modified.
    if (count == m_elements.size()) {
        return AW_OK;
    }
    std::vector<CValueObject*> dropped;
    if (count < m_elements.size()) {
        // The pointers of the dropped slots are kept before resize discards them; for example
        // going from 5 slots to 2 destroys the elements of slots 2, 3 and 4, while going from 2 to
        // 4 adds two null slots.
        dropped.assign(m_elements.begin() + count, m_elements.end());
    }
    m_elements.resize(count, nullptr);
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
    // Iterators compare equal only when both report the same non-null vector from Current and
    // stand on the same index.
    return mine != nullptr && mine == that->Current() && m_nIndex == that->m_nIndex;
}

int CDataTypeVectorIterator::Evaluate(IXmlValueContext* context, const CAWString& name,
                                      const CAWString& value, const CAWString&,
                                      const CAWString& valueType, const CAWString&) {
    // keyType and size are ignored; the name, value type and value text are stored.
    m_strName = name;
    m_strValueType = valueType;
    m_strValue = value;
    if (m_strValue.empty() || context == nullptr) {
        return AW_OK;
    }
    // A non-empty value text is evaluated by the context into this iterator, and any result other
    // than AW_OK becomes AW_ERROR_FAILURE.
    return context->Evaluate(m_strValue, this) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}
