/*
 * Holds a script-visible array value. Evaluate reads the size attribute, makes that many slots in
 * m_block and fills each slot with a new value of the declared value type, and m_bHasBlock records
 * that slots exist. Every indexed read, write, copy and comparison goes through SlotAt, which
 * bounds the index by both the parsed size and the slots actually made, so a size text changed
 * later cannot reach past the vector. Clone and Assign build copies with CloneSlots before
 * anything is dropped, and DropBlock releases the old elements. m_nCursor carries the
 * getFirst/getNext walk between calls, and array iterators made by IteratorAt carry only an index.
 */
#include "values/DataTypeArray.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"

// The script class is built by the shared container helper under this name; CreateJSObject and
// kArrayClass below both point at this one object.
const JSClass CDataTypeArray::s_jsClass = ContainerNatives::ValueClass("CDataTypeArray");

namespace {

// Describes the array to the generic container natives by its script class and type id;
// ArrayNatives is the instantiation whose functions the table below binds.
constexpr ContainerNatives::NativeClass kArrayClass = {
    &CDataTypeArray::s_jsClass,
    VALUE_TYPE_ARRAY,
    -1,
    "CDataTypeArray::clear GetVariableObject null!",
    nullptr,
    nullptr};
using ArrayNatives = ContainerNatives::NativesT<kArrayClass>;

// The script methods of an array object. Walk<true> serves getFirst and Walk<false> serves
// getNext, and setIndexOf and assign use the <true> forms of the shared templates.
const JSFunctionSpec kArrayFunctions[] = {JS_FN("getFirst", ArrayNatives::Walk<true>, 0, 0),
                                          JS_FN("getNext", ArrayNatives::Walk<false>, 0, 0),
                                          JS_FN("hasNext", ArrayNatives::HasNext, 0, 0),
                                          JS_FN("setIndexOf", ArrayNatives::SetIndexOf<true>, 0, 0),
                                          JS_FN("size", ArrayNatives::Size, 0, 0),
                                          JS_FN("clear", ArrayNatives::Clear, 0, 0),
                                          JS_FN("getIndexOf", ArrayNatives::GetIndexOf, 0, 0),
                                          JS_FN("assign", ArrayNatives::Assign<true>, 0, 0),
                                          JS_FN("getPointer", ArrayNatives::GetPointer, 0, 0),
                                          JS_FS_END};

// A size text as a count: leading blanks and a sign allowed, reading stops at
// the first other character, no digits give 0; negative counts are 0.
uint32_t ParseSize(const CAWString& text) {
    errno = 0;
    // strtol stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0; an out-of-range
    // text saturates to LONG_MAX or LONG_MIN, which the checks below turn into INT32_MAX or 0.
    long number = strtol(text.c_str(), nullptr, 10);
    if (number <= 0) {
        return 0;
    }
    // Counts are capped to the int32 range so they can later be cast to an int32 index; e.g.
    // "5000000000" with a 64-bit long gives INT32_MAX.
    if (number > INT32_MAX) {
        return INT32_MAX;
    }
    return static_cast<uint32_t>(number);
}

}  // namespace

// Starts with no slots and the cursor at 0; slots appear only when Evaluate, Assign or Clone makes
// them.
CDataTypeArray::CDataTypeArray(CMarkupvm* engine)
    : CDataTypeElementContainer(engine, VALUE_TYPE_ARRAY, "array"),
      m_bHasBlock(false),
      m_nCursor(0) {}

CDataTypeArray::~CDataTypeArray() {
    DropBlock();
}

// Takes the slots out of the member before destroying them, so m_block is already empty and
// m_bHasBlock false while the elements are torn down. Modified is signalled only when a block
// existed, so dropping an array that never had slots reports no change.
void CDataTypeArray::DropBlock() {
    std::vector<CValueObject*> block;
    block.swap(m_block);
    bool had = m_bHasBlock;
    m_bHasBlock = false;
    if (had) {
        Modified();
    }
    DestroyElements(block);
}

// Re-read from the size text on each call, so a changed size attribute changes the answer at once
// while m_block keeps its length.
uint32_t CDataTypeArray::Size() {
    return ParseSize(m_strSize);
}

// Both limits apply because the size text and the vector can disagree. With size "10" but 4 slots
// made, index 6 gives null; with size "2" but 4 slots, index 3 also gives null. Without a block
// every index is refused.
CValueObject** CDataTypeArray::SlotAt(int32_t index) {
    if (!m_bHasBlock || index < 0 || static_cast<uint32_t>(index) >= Size() ||
        static_cast<size_t>(index) >= m_block.size()) {
        return nullptr;
    }
    return &m_block[static_cast<size_t>(index)];
}

// Keeps the slots and their count; empty slots are skipped.
void CDataTypeArray::Clear() {
    for (CValueObject* element : m_block) {
        if (element != nullptr) {
            element->Clear();
        }
    }
}

// Frees the elements first, then blanks the attributes this class uses and puts the cursor back to
// 0 before the base reset.
void CDataTypeArray::Reset() {
    DropBlock();
    m_strName.clear();
    m_strValueType.clear();
    m_strSize.clear();
    m_nCursor = 0;
    CValueObject::Reset();
}

JSObject* CDataTypeArray::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kArrayFunctions, this);
}

// A size over MAX_SLOTS gives no clone at all. A size of 0 gives a copy without a block, whose
// slots SlotAt then refuses. Otherwise the copy gets exactly size slots, with null wherever this
// array has no element in range.
CValueObject* CDataTypeArray::Clone() {
    uint32_t size = Size();
    if (size > MAX_SLOTS) {
        return nullptr;
    }
    CDataTypeArray* copy = static_cast<CDataTypeArray*>(NewCopy());
    if (copy == nullptr) {
        return nullptr;
    }
    if (size > 0) {
        copy->m_block = CloneSlots(size);
        copy->m_bHasBlock = true;
    }
    return copy;
}

// The vector has size entries even when fewer slots exist, because SlotAt answers null beyond
// m_block; e.g. size 3 with 2 made slots gives two clones and a trailing null.
std::vector<CValueObject*> CDataTypeArray::CloneSlots(uint32_t size) {
    std::vector<CValueObject*> copies(size, nullptr);
    for (uint32_t i = 0; i < size; ++i) {
        CValueObject** slot = SlotAt(static_cast<int32_t>(i));
        if (slot != nullptr && *slot != nullptr) {
            copies[i] = (*slot)->Clone();
        }
    }
    return copies;
}

// Arrays match only on identical size and value-type texts, so "3" and "03" differ. After that
// they are compared slot by slot up to the declared size, with each pair of elements compared by
// its own Equal.
bool CDataTypeArray::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_ARRAY) {
        return false;
    }
    CDataTypeArray* that = static_cast<CDataTypeArray*>(other);
    if (that->m_strSize != m_strSize || that->m_strValueType != m_strValueType) {
        return false;
    }
    uint32_t size = Size();
    for (uint32_t i = 0; i < size; ++i) {
        CValueObject** a = SlotAt(static_cast<int32_t>(i));
        CValueObject** b = that->SlotAt(static_cast<int32_t>(i));
        CValueObject* left = a != nullptr ? *a : nullptr;
        CValueObject* right = b != nullptr ? *b : nullptr;
        // Two empty slots match; an empty slot never matches an element.
        if (left == nullptr || right == nullptr) {
            if (left != right) {
                return false;
            }
            continue;
        }
        if (!left->Equal(right)) {
            return false;
        }
    }
    return true;
}

// When AssignSettled returns true, its answer in result is returned as is; otherwise the source is
// taken to be an array by the cast below. Size and value type must match as texts. The new slots
// then replace the old ones completely, including null slots cloned from missing source elements.
int CDataTypeArray::Assign(CValueObject* source) {
    int result = AW_OK;
    if (AssignSettled(source, VALUE_TYPE_ARRAY, result)) {
        return result;
    }
    CDataTypeArray* that = static_cast<CDataTypeArray*>(source);
    if (that->m_strSize != m_strSize || that->m_strValueType != m_strValueType) {
        return AW_ERROR_FAILURE;
    }
    uint32_t size = Size();
    if (size > MAX_SLOTS) {
        return AW_ERROR_FAILURE;
    }
    // Copies first: the source may be this array or live inside an element.
    std::vector<CValueObject*> copies = that->CloneSlots(size);
    // The old elements are freed only after the copies exist. The block counts as made even for
    // size 0, where it is an empty vector.
    DropBlock();
    m_block.swap(copies);
    m_bHasBlock = true;
    Modified();
    return AW_OK;
}

// The key type is always set to "long", whatever the declaration says. A non-empty value text is
// evaluated into the array through the context instead of making slots; without a context the call
// succeeds with no slots. Otherwise the parsed size decides: 0 makes nothing, a size over
// MAX_SLOTS is refused as out of memory, and each slot gets a value made by the engine from the
// value type name.
int CDataTypeArray::Evaluate(IXmlValueContext* context, const CAWString& name,
                             const CAWString& value, const CAWString&, const CAWString& valueType,
                             const CAWString& size) {
    m_strName = name;
    m_strValueType = valueType;
    m_strSize = size;
    m_strValue = value;
    m_strKeyType = "long";
    // A declaration evaluated again starts from a new set of slots.
    DropBlock();
    if (!m_strValue.empty()) {
        if (context == nullptr) {
            return AW_OK;
        }
        return context->Evaluate(m_strValue, this) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
    }
    uint32_t count = Size();
    if (count == 0) {
        return AW_OK;
    }
    if (count > MAX_SLOTS) {
        ContainerNatives::Trace("CDataTypeArray::Evaluate size too large");
        return AW_ERROR_OUT_OF_MEMORY;
    }
    // Slots start null and the block is marked before filling, so a failure part way leaves the
    // earlier elements in place and the rest null, and the call answers failure.
    m_block.assign(count, nullptr);
    m_bHasBlock = true;
    Modified();
    CMarkupvm* engine = GetEngine();
    for (uint32_t i = 0; i < count; ++i) {
        CValueObject* element =
            engine != nullptr ? engine->CreateDataTypeByName(m_strValueType) : nullptr;
        if (element == nullptr) {
            return AW_ERROR_FAILURE;
        }
        m_block[i] = element;
    }
    return AW_OK;
}

// The cursor goes back to 0 even when index 0 cannot be read.
int CDataTypeArray::GetFirst(CValueObject*& out) {
    m_nCursor = 0;
    return GetIndexOf(0, out);
}

// The cursor advances before reading, so the first getNext after getFirst reads index 1. It still
// advances when the read fails, and it stops at INT32_MAX rather than wrapping.
int CDataTypeArray::GetNext(CValueObject*& out) {
    if (m_nCursor < INT32_MAX) {
        ++m_nCursor;
    }
    return GetIndexOf(m_nCursor, out);
}

// True while the cursor is within the declared size; it does not check that the slot exists or
// holds an element.
int CDataTypeArray::HasNext(bool& out) {
    out = m_nCursor >= 0 && static_cast<uint32_t>(m_nCursor) < Size();
    return AW_OK;
}

int CDataTypeArray::GetIndexOf(int32_t index, CValueObject*& out) {
    CValueObject** slot = SlotAt(index);
    if (slot == nullptr) {
        return AW_ERROR_FAILURE;
    }
    out = *slot;
    return AW_OK;
}

int CDataTypeArray::SetIndexOf(int32_t index, CValueObject* source) {
    return AssignAt(index, source);
}

int CDataTypeArray::Insert(CValueObject* key, CValueObject* value) {
    return InsertAt(key, value, true);
}

// The slots are fixed by the declaration, so adding and pushing both go to RefuseValues.
int CDataTypeArray::AddValue(CValueObject* value) {
    return RefuseValues(value);
}

int CDataTypeArray::Push(CValueObject* value) {
    return RefuseValues(value);
}

CDataTypeIterator* CDataTypeArray::Begin(IXmlValueContext*) {
    return IteratorAt(0);
}

// Points at the last slot by declared size, not one past it; with size 0 null is returned.
CDataTypeIterator* CDataTypeArray::End(IXmlValueContext*) {
    uint32_t size = Size();
    return size == 0 ? nullptr : IteratorAt(static_cast<int32_t>(size - 1));
}

// The new iterator takes a copy of the array's attributes with its value text blanked, and
// SetPosition then ties it to this array at index.
CDataTypeIterator* CDataTypeArray::IteratorAt(int32_t index) {
    CDataTypeIterator* made = MakeIterator(VALUE_TYPE_ARRAY_ITERATOR);
    if (made == nullptr) {
        return nullptr;
    }
    CDataTypeArrayIterator* iterator = static_cast<CDataTypeArrayIterator*>(made);
    iterator->CopyAttributes(this);
    iterator->SetValueText(CAWString());
    iterator->SetPosition(this, index);
    return iterator;
}

CDataTypeArrayIterator::CDataTypeArrayIterator(CMarkupvm* engine)
    : CDataTypeIndexIteratorT(engine, VALUE_TYPE_ARRAY_ITERATOR, "array-iterator") {}

CDataTypeArrayIterator::~CDataTypeArrayIterator() = default;

// Sets the index back to 0 before the base reset.
void CDataTypeArrayIterator::Reset() {
    m_nIndex = 0;
    CDataTypeIterator::Reset();
}

// Array iterators use the list iterator's script class and functions, so scripts see them as list
// iterators.
JSObject* CDataTypeArrayIterator::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &CDataTypeListIterator::s_jsClass, nullptr,
                                        CDataTypeListIterator::s_jsFunctions, this);
}

// Only the index is compared, so iterators of two different arrays at the same index are equal.
bool CDataTypeArrayIterator::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_ARRAY_ITERATOR) {
        return false;
    }
    return static_cast<CDataTypeArrayIterator*>(other)->m_nIndex == m_nIndex;
}
