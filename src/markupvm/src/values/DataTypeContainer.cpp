/*
 * Implements the shared machinery of the container values and their iterators: the container
 * base's helpers, the iterator's link to its container, the factory registration, the script
 * natives the container classes share, and the element-wise byte and JSON forms. A container
 * becomes findable by object id when it first hands out an iterator. The iterator records that id
 * and the container's modification count, and GetContainer checks both before each use.
 * ContainerForms works on a vector of the elements: writing goes element by element at a running
 * offset, while reading fills clones first and assigns them back only once every clone has read.
 * The natives convert between script values and elements through the script engine manager taken
 * from the context.
 */
#include "values/DataTypeContainer.h"

#include <new>

#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeArray.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeStack.h"
#include "values/DataTypeVector.h"
#include "values/ValueObjectManager.h"

namespace {

// A new value of original's type, made through its engine, with original's
// five attributes; null when none can be made.
CDataTypeBase* NewWithAttributesOf(CDataTypeBase* original) {
    CMarkupvm* engine = original->GetEngine();
    CValueObject* made =
        engine != nullptr ? engine->CreateDataType(original->GetTypeId()) : nullptr;
    if (made == nullptr) {
        return nullptr;
    }
    // The cast relies on the engine having made a value of original's type id, which derives from
    // CDataTypeBase like original.
    CDataTypeBase* copy = static_cast<CDataTypeBase*>(made);
    copy->CopyAttributes(original);
    return copy;
}

}  // namespace

CDataTypeContainer::CDataTypeContainer(CMarkupvm* engine, int typeId, const CAWString& typeName)
    : CDataTypeBase(engine, typeId, typeName), m_nModificationCount(0) {}

CDataTypeContainer::~CDataTypeContainer() = default;

// The base answer. A container that keeps it cannot be indexed, so AssignAt and InsertAt fail on
// it with AW_ERROR_FAILURE.
int CDataTypeContainer::GetIndexOf(int32_t, CValueObject*&) {
    return AW_ERROR_NOT_IMPLEMENTED;
}

int CDataTypeContainer::SetIndexOf(int32_t, CValueObject*) {
    return AW_ERROR_NOT_IMPLEMENTED;
}

CDataTypeIterator* CDataTypeContainer::MakeIterator(int typeId) {
    CMarkupvm* engine = GetEngine();
    if (engine == nullptr) {
        return nullptr;
    }
    CValueObject* made = engine->CreateDataType(typeId);
    if (made == nullptr) {
        return nullptr;
    }
    // An iterator recognises its container by the object id; a container
    // built directly gets one now (its destructor takes it out again).
    if (GetObjectId() == 0) {
        engine->RegisterObject(this);
    }
    CDataTypeIterator* iterator = static_cast<CDataTypeIterator*>(made);
    iterator->Link(this);
    return iterator;
}

int CDataTypeContainer::AssignAt(int32_t index, CValueObject* source) {
    CValueObject* element = nullptr;
    // Only an existing element is assigned: an index past the end, or an empty slot, fails. source
    // is not consumed here.
    if (GetIndexOf(index, element) != AW_OK || element == nullptr) {
        return AW_ERROR_FAILURE;
    }
    return element->Assign(source) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

int CDataTypeContainer::InsertAt(CValueObject* key, CValueObject* value, bool longOnly) {
    int result = AW_ERROR_FAILURE;
    // With longOnly only VALUE_TYPE_LONG passes; otherwise any data value whose IsInteger is true
    // names the index.
    bool fits = key != nullptr &&
                (longOnly ? key->GetTypeId() == VALUE_TYPE_LONG
                          : key->IsDataType() && static_cast<CDataTypeBase*>(key)->IsInteger());
    if (fits && value != nullptr) {
        result = AssignAt(static_cast<CDataTypeInteger*>(key)->GetLong(), value);
    }
    // Both values are destroyed whether or not the assignment succeeded, because AssignAt copies
    // value into the element. For example, a long key 2 with a value makes element 2 assign the
    // value, and then both arguments are destroyed.
    DestroyValue(key);
    DestroyValue(value);
    return result;
}

CDataTypeContainer* CDataTypeContainer::NewCopy() {
    return static_cast<CDataTypeContainer*>(NewWithAttributesOf(this));
}

void CDataTypeContainer::DestroyValue(CValueObject* value) {
    // A container handed itself as a value is refused, never destroyed.
    if (value != nullptr && value != this) {
        value->Destroy();
    }
}

// Shared by the containers' and iterators' Reset, which call it after their own clearing.
void ResetDeclaration(CDataTypeBase* value) {
    value->SetName(CAWString());
    value->SetValueType(CAWString());
    value->SetValueText(CAWString());
    // The qualified call skips the virtual Reset. A virtual call would reach the caller's own
    // Reset again, and CDataTypeIterator::Reset would recurse without end.
    value->CValueObject::Reset();
}

void CDataTypeContainer::ResetDeclaration() {
    ::ResetDeclaration(this);
}

int CDataTypeContainer::RefuseValues(CValueObject* value, CValueObject* other) {
    DestroyValue(value);
    DestroyValue(other);
    return AW_ERROR_NOT_IMPLEMENTED;
}

bool AssignSettled(CValueObject* source, int typeId, int& result) {
    if (source == nullptr) {
        result = AW_ERROR_FAILURE;
        return true;
    }
    // The null value is checked before the type comparison, so assigning it succeeds and changes
    // nothing whatever typeId is.
    if (source->GetTypeId() == VALUE_TYPE_NULL) {
        result = AW_OK;
        return true;
    }
    if (source->GetTypeId() != typeId) {
        result = AW_ERROR_FAILURE;
        return true;
    }
    return false;
}

int CDataTypeElementContainer::StreamFrom(CValueByteStream& stream) {
    return ContainerForms::StreamFrom(Elements(), stream);
}

int CDataTypeElementContainer::StreamTo(CValueByteStream& stream) {
    return ContainerForms::StreamTo(Elements(), stream);
}

uint64_t CDataTypeElementContainer::GetStreamSize() {
    return ContainerForms::GetStreamSize(Elements());
}

CAWString CDataTypeElementContainer::ToJson() {
    return ContainerForms::ToJson(Elements());
}

int CDataTypeElementContainer::StreamToByte(CDataTypeBytes* bytes, uint64_t offset) {
    return ContainerForms::StreamToByte(Elements(), bytes, offset);
}

int CDataTypeElementContainer::StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) {
    return ContainerForms::StreamFromByte(Elements(), bytes, offset);
}

// A new iterator is unlinked: GetContainer gives null until Link or CopyLink sets the container.
CDataTypeIterator::CDataTypeIterator(CMarkupvm* engine, int typeId, const CAWString& typeName)
    : CDataTypeBase(engine, typeId, typeName),
      m_pContainer(nullptr),
      m_nContainerId(0),
      m_nModificationCount(0) {}

CDataTypeIterator::~CDataTypeIterator() = default;

void CDataTypeIterator::Reset() {
    ResetDeclaration(this);
}

// The copy shares the original's recorded count, so it goes stale at the same moment as the
// original.
CDataTypeIterator* CDataTypeIterator::CloneLinked() {
    CDataTypeIterator* copy = static_cast<CDataTypeIterator*>(NewWithAttributesOf(this));
    if (copy != nullptr) {
        copy->CopyLink(*this);
    }
    return copy;
}

void CDataTypeIterator::Link(CDataTypeContainer* container) {
    m_pContainer = container;
    // A null container leaves id and count at 0, and GetContainer then answers null.
    m_nContainerId = container != nullptr ? container->GetObjectId() : 0;
    m_nModificationCount = container != nullptr ? container->GetModificationCount() : 0;
}

void CDataTypeIterator::CopyLink(const CDataTypeIterator& other) {
    m_pContainer = other.m_pContainer;
    m_nContainerId = other.m_nContainerId;
    m_nModificationCount = other.m_nModificationCount;
}

// After a change the iterator made itself, taking the new count keeps this iterator usable. Other
// iterators of the same container keep the old count and go stale.
void CDataTypeIterator::Resync() {
    if (m_pContainer != nullptr) {
        m_nModificationCount = m_pContainer->GetModificationCount();
    }
}

CDataTypeContainer* CDataTypeIterator::GetContainer() {
    CMarkupvm* engine = GetEngine();
    if (m_pContainer == nullptr || engine == nullptr) {
        return nullptr;
    }
    // The map is asked before the container's memory is touched.
    if (!engine->IsLiveObject(m_pContainer, m_nContainerId)) {
        return nullptr;
    }
    // For example, an iterator linked at count 3 stops answering once an insertion raises the
    // container's count to 4.
    if (m_pContainer->GetModificationCount() != m_nModificationCount) {
        return nullptr;
    }
    return m_pContainer;
}

namespace {

template <class T>
CValueObject* MakeContainerValue(CValueObjectManager* manager) {
    // With nothrow, a failed allocation makes the factory return null rather than throw.
    return new (std::nothrow) T(manager->GetEngine());
}

}  // namespace

// A null manager is ignored. Otherwise the eight container and iterator type ids get their
// factories.
void RegisterContainerFactories(CValueObjectManager* manager) {
    if (manager == nullptr) {
        return;
    }
    manager->RegisterFactory(VALUE_TYPE_LIST, &MakeContainerValue<CDataTypeList>);
    manager->RegisterFactory(VALUE_TYPE_LIST_ITERATOR, &MakeContainerValue<CDataTypeListIterator>);
    manager->RegisterFactory(VALUE_TYPE_VECTOR, &MakeContainerValue<CDataTypeVector>);
    manager->RegisterFactory(VALUE_TYPE_VECTOR_ITERATOR,
                             &MakeContainerValue<CDataTypeVectorIterator>);
    manager->RegisterFactory(VALUE_TYPE_ARRAY, &MakeContainerValue<CDataTypeArray>);
    manager->RegisterFactory(VALUE_TYPE_ARRAY_ITERATOR,
                             &MakeContainerValue<CDataTypeArrayIterator>);
    manager->RegisterFactory(VALUE_TYPE_STACK, &MakeContainerValue<CDataTypeStack>);
    manager->RegisterFactory(VALUE_TYPE_QUEUE, &MakeContainerValue<CDataTypeQueue>);
}

namespace ContainerNatives {

void Trace(const char* text) {
    MarkupvmTrace(text);
}

CValueObject* ThisValue(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp, int typeId,
                        int otherTypeId) {
    // typeId is tried first; otherTypeId, when not negative, is the fallback for classes whose
    // objects may hold either type.
    CValueObject* value = CJSEngineMgr::GetThisValue(cx, args, clasp, typeId);
    if (value == nullptr && otherTypeId >= 0) {
        value = CJSEngineMgr::GetThisValue(cx, args, clasp, otherTypeId);
    }
    return value;
}

bool Size(JSContext* cx, unsigned argc, JS::Value* vp, const JSClass* clasp, int typeId) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The result is 0 before any check, so every path that succeeds without a value still answers
    // 0.
    args.rval().setInt32(0);
    CValueObject* value = CJSEngineMgr::GetThisValue(cx, args, clasp, typeId);
    if (value != nullptr) {
        args.rval().setNumber(static_cast<CDataTypeContainer*>(value)->Size());
        return true;
    }
    // A `this` that is no object at all yields 0 and succeeds.
    JS::RootedObject self(cx);
    // An object `this` whose value is missing or of another type fails the call.
    if (args.thisv().isObject()) {
        return false;
    }
    // When computeThis fails, its exception is cleared and the call succeeds with 0. Otherwise the
    // call succeeds only when no object came back.
    if (!args.computeThis(cx, &self)) {
        JS_ClearPendingException(cx);
        return true;
    }
    return !self;
}

bool SetResult(JSContext* cx, const JS::CallArgs& args, CValueObject* value) {
    args.rval().setUndefined();
    // A missing or invalid value is not an error: the call succeeds with undefined.
    if (value == nullptr || !value->IsValid()) {
        return true;
    }
    JSObject* obj = value->CreateJSObject(cx);
    if (obj == nullptr) {
        return false;
    }
    args.rval().setObject(*obj);
    return true;
}

bool GetPointer(JSContext* cx, const JS::CallArgs& args, CValueObject* value) {
    args.rval().setUndefined();
    if (value == nullptr) {
        return false;
    }
    CDataTypePointer* pointer = value->GetPointer();
    if (pointer == nullptr) {
        return false;
    }
    JSObject* obj = pointer->CreateJSObject(cx);
    // A pointer without a script object still succeeds, with undefined as the result.
    if (obj != nullptr) {
        args.rval().setObject(*obj);
    }
    return true;
}

CValueObject* MakeElement(JSContext* cx, const CAWString& typeName) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (mgr == nullptr || mgr->GetEngine() == nullptr) {
        return nullptr;
    }
    return mgr->GetEngine()->CreateDataTypeByName(typeName);
}

CValueObject* NewElement(JSContext* cx, const CAWString& valueType, JS::HandleValue value) {
    CValueObject* element = MakeElement(cx, valueType);
    // A failed conversion destroys the new element, so the caller gets either a converted element
    // or null.
    if (element != nullptr && !ToElement(cx, value, element)) {
        element->Destroy();
        return nullptr;
    }
    return element;
}

void YieldSelf(JSContext* cx, const JS::CallArgs& args, CValueObject* value) {
    // value must not be null; it is dereferenced at once.
    JSObject* obj = value->CreateJSObject(cx);
    if (obj != nullptr) {
        args.rval().setObject(*obj);
    } else {
        args.rval().setNull();
    }
}

bool ToElement(JSContext* cx, JS::HandleValue value, CValueObject* element) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (mgr == nullptr || element == nullptr) {
        return false;
    }
    return mgr->JsvaluetoVar(value, element);
}

bool ToLong(JSContext* cx, JS::HandleValue value, int32_t& out) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (mgr == nullptr) {
        return false;
    }
    // The long is a temporary with no engine, used only for the conversion. Its starting 0 is what
    // a value that sets nothing leaves behind.
    CDataTypeLong number(nullptr);
    number.SetValue(0);
    if (!mgr->JsvaluetoVar(value, static_cast<CValueObject*>(&number))) {
        return false;
    }
    out = number.GetLong();
    return true;
}

bool MakeScriptIterator(JSContext* cx, const JS::CallArgs& args, CDataTypeContainer* container,
                        bool atEnd, int step, bool traceFailures, bool failWithoutObject) {
    args.rval().setUndefined();
    if (container == nullptr) {
        if (traceFailures) {
            Trace("object is null");
        }
        return false;
    }
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (mgr == nullptr || mgr->GetEngine() == nullptr) {
        if (traceFailures) {
            Trace("js engine is null");
        }
        return false;
    }
    IXmlValueContext* context = mgr->GetCurrentContext();
    if (context == nullptr) {
        if (traceFailures) {
            Trace("context is null");
        }
        return false;
    }
    // Begin and End give an iterator the caller owns. Handing it to the context as a temporary is
    // what disposes of it later.
    CDataTypeIterator* iterator = atEnd ? container->End(context) : container->Begin(context);
    if (iterator == nullptr) {
        // This trace is written even when traceFailures is false.
        Trace("can not find the iterator");
        return false;
    }
    context->AddTempObject(iterator);
    // A step that would leave the range is refused and leaves the iterator
    // where it was (an empty list's endBefore stays at the end).
    if (step > 0) {
        iterator->Forward();
    } else if (step < 0) {
        iterator->Backward();
    }
    JSObject* obj = iterator->CreateJSObject(cx);
    if (obj == nullptr) {
        // Without failWithoutObject, a missing script object leaves undefined and the call still
        // succeeds.
        return !failWithoutObject;
    }
    args.rval().setObject(*obj);
    return true;
}

bool IteratorValue(JSContext* cx, const JS::CallArgs& args, CDataTypeIterator* self) {
    args.rval().setUndefined();
    // A stale iterator (container gone or changed) fails the call, before Value is asked.
    if (self == nullptr || self->GetContainer() == nullptr) {
        return false;
    }
    CValueObject* element = nullptr;
    if (self->Value(element) != AW_OK) {
        return true;
    }
    return SetResult(cx, args, element);
}

bool IteratorStep(JSContext*, const JS::CallArgs& args, CDataTypeIterator* self, bool forward) {
    args.rval().setUndefined();
    if (self == nullptr) {
        return false;
    }
    // The result stays undefined; only whether the step was accepted decides success.
    return (forward ? self->Forward() : self->Backward()) == AW_OK;
}

bool IteratorEqual(JSContext* cx, const JS::CallArgs& args, CValueObject* self, bool exactlyOne) {
    args.rval().setUndefined();
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr || args.length() < 1 ||
        (exactlyOne && args.length() != 1)) {
        return false;
    }
    CValueObject* other = nullptr;
    // A failed conversion answers false and also fails the call.
    if (!mgr->JsvaluetoVar(args[0], &other)) {
        args.rval().setBoolean(false);
        return false;
    }
    args.rval().setBoolean(self->Equal(other));
    return true;
}

}  // namespace ContainerNatives

namespace {

// The byte stream keeps its statuses to itself; a container needs to know
// whether its elements' bytes really went in or came out.
struct CStreamStatusPeek : CValueByteStream {
    static int ReadStatus(CValueByteStream& stream) {
        // Naming the protected member through the derived struct makes the pointer-to-member
        // legal. Applying it to a base stream then reads that stream's status.
        return stream.*(&CStreamStatusPeek::m_ResultRead);
    }
    static int WriteStatus(CValueByteStream& stream) {
        return stream.*(&CStreamStatusPeek::m_ResultWrite);
    }
};

CDataTypeBase* AsData(CValueObject* value) {
    if (value == nullptr || !value->IsDataType()) {
        return nullptr;
    }
    return static_cast<CDataTypeBase*>(value);
}

void DestroyAll(std::vector<CValueObject*>& values) {
    for (CValueObject* value : values) {
        if (value != nullptr) {
            value->Destroy();
        }
    }
    // Clearing the vector means a second DestroyAll on the same vector destroys nothing twice.
    values.clear();
}

// Copies of the elements to read into; false when one cannot be made.
bool CloneAll(const std::vector<CValueObject*>& elements, std::vector<CValueObject*>& copies) {
    copies.reserve(elements.size());
    for (CValueObject* element : elements) {
        if (element == nullptr) {
            // Empty slots are skipped here exactly as in TakeCopies, so the nth copy belongs to
            // the nth non-null element.
            continue;
        }
        CValueObject* copy = AsData(element) != nullptr ? element->Clone() : nullptr;
        // A clone that is not a data value cannot be streamed. It is destroyed along with every
        // earlier copy, and no element is touched.
        if (copy == nullptr || !copy->IsDataType()) {
            if (copy != nullptr) {
                copy->Destroy();
            }
            DestroyAll(copies);
            return false;
        }
        copies.push_back(copy);
    }
    return true;
}

// Gives every element the content of its copy; the copies are destroyed.
int TakeCopies(const std::vector<CValueObject*>& elements, std::vector<CValueObject*>& copies) {
    int result = AW_OK;
    size_t next = 0;
    for (CValueObject* element : elements) {
        if (element == nullptr) {
            continue;
        }
        // Each element is assigned even after an earlier one failed; any failure makes the answer
        // AW_ERROR_FAILURE.
        if (element->Assign(copies[next++]) != AW_OK) {
            result = AW_ERROR_FAILURE;
        }
    }
    DestroyAll(copies);
    return result;
}

}  // namespace

namespace ContainerForms {

int StreamTo(const std::vector<CValueObject*>& elements, CValueByteStream& stream) {
    for (CValueObject* element : elements) {
        if (element == nullptr) {
            continue;
        }
        CDataTypeBase* data = AsData(element);
        if (data == nullptr) {
            return AW_ERROR_NOT_IMPLEMENTED;
        }
        // The element's own answer is not enough: the stream's write status is checked too, so a
        // stream that could not take the bytes stops the loop.
        int rv = data->StreamTo(stream);
        if (rv != AW_OK) {
            return rv;
        }
        rv = CStreamStatusPeek::WriteStatus(stream);
        if (rv != AW_OK) {
            return rv;
        }
    }
    return AW_OK;
}

int StreamFrom(const std::vector<CValueObject*>& elements, CValueByteStream& stream) {
    // A stream that already failed a read is refused before any clone is made.
    int rv = CStreamStatusPeek::ReadStatus(stream);
    if (rv != AW_OK) {
        return rv;
    }
    std::vector<CValueObject*> copies;
    if (!CloneAll(elements, copies)) {
        return AW_ERROR_FAILURE;
    }
    for (CValueObject* copy : copies) {
        rv = static_cast<CDataTypeBase*>(copy)->StreamFrom(stream);
        if (rv == AW_OK) {
            rv = CStreamStatusPeek::ReadStatus(stream);
        }
        if (rv != AW_OK) {
            DestroyAll(copies);
            return rv;
        }
    }
    return TakeCopies(elements, copies);
}

// Elements that are not data values add 0. For example, elements of 4 and 8 bytes give 12.
uint64_t GetStreamSize(const std::vector<CValueObject*>& elements) {
    uint64_t total = 0;
    for (CValueObject* element : elements) {
        CDataTypeBase* data = AsData(element);
        if (data != nullptr) {
            total += data->GetStreamSize();
        }
    }
    return total;
}

int StreamToByte(const std::vector<CValueObject*>& elements, CDataTypeBytes* bytes,
                 uint64_t offset) {
    uint64_t total = GetStreamSize(elements);
    bool any = false;
    // The first pass refuses an element without an encoding before any byte is written, and notes
    // whether anything is there to write.
    for (CValueObject* element : elements) {
        if (element != nullptr) {
            if (AsData(element) == nullptr) {
                return AW_ERROR_NOT_IMPLEMENTED;
            }
            any = true;
        }
    }
    if (!any) {
        // With no elements at all, nothing is checked and nothing is written, even for a null
        // bytes value.
        return AW_OK;
    }
    if (bytes == nullptr || bytes->GetBuffer() == nullptr ||
        !CDataTypeBase::FitsAt(bytes->GetBufferSize(), offset, total)) {
        return AW_ERROR_FAILURE;
    }
    // For example, two 4-byte elements at offset 8 of a 16-byte buffer pass the fit check for 8
    // bytes and are written at 8 and 12.
    uint64_t at = offset;
    for (CValueObject* element : elements) {
        CDataTypeBase* data = AsData(element);
        if (data == nullptr) {
            continue;
        }
        // The width is taken before the write, so the next offset does not depend on what
        // StreamToByte does to the element.
        uint64_t width = data->GetStreamSize();
        int rv = data->StreamToByte(bytes, at);
        if (rv != AW_OK) {
            return rv;
        }
        at += width;
    }
    return AW_OK;
}

int StreamFromByte(const std::vector<CValueObject*>& elements, CDataTypeBytes* bytes,
                   uint64_t offset) {
    std::vector<CValueObject*> copies;
    if (!CloneAll(elements, copies)) {
        return AW_ERROR_FAILURE;
    }
    // No elements, or only empty slots, read nothing and succeed.
    if (copies.empty()) {
        return AW_OK;
    }
    uint64_t at = offset;
    for (CValueObject* copy : copies) {
        CDataTypeBase* data = static_cast<CDataTypeBase*>(copy);
        // No fit check comes first here; each element's StreamFromByte decides whether its bytes
        // are there. A failure discards every copy.
        int rv = data->StreamFromByte(bytes, at);
        if (rv != AW_OK) {
            DestroyAll(copies);
            return rv;
        }
        at += data->GetStreamSize();
    }
    return TakeCopies(elements, copies);
}

CAWString ToJson(const std::vector<CValueObject*>& elements) {
    CAWString json("[");
    bool first = true;
    for (CValueObject* element : elements) {
        CDataTypeBase* data = AsData(element);
        // Empty slots and values that are not data values are skipped. Two elements whose JSON is
        // 1 and 2 give [1,2], and no elements give [].
        if (data == nullptr) {
            continue;
        }
        if (!first) {
            json += ",";
        }
        json += data->ToJson();
        first = false;
    }
    json += "]";
    return json;
}

}  // namespace ContainerForms
