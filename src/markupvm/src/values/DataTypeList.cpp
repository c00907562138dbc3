/*
 * Exposes a list of one value type to scripts, along with a position type for walking it. The
 * script natives reach the list through ListNatives, which is built from kListClass. CDataTypeList
 * keeps its elements in m_elements and a walking cursor in m_cursor. Every removal moves the
 * cursor off a removed node first, then calls Modified() before destroying anything.
 * CDataTypeListIterator pairs a raw std::list iterator with a link to its list. GetPosition hands
 * that iterator out only while the link still resolves to a list, so every iterator operation
 * checks GetPosition first.
 */
#include "values/DataTypeList.h"

#include <iterator>

#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/XmlValueContext.h"

const JSClass CDataTypeList::s_jsClass = ContainerNatives::ValueClass("DataTypeList");
const JSClass CDataTypeListIterator::s_jsClass = ContainerNatives::ValueClass("ListIterator");

namespace {

// Describes the list to the shared container natives: its script class and type id, -1 where the
// iterator class names the array iterator type, and the texts reported when clear, front or back
// fail.
constexpr ContainerNatives::NativeClass kListClass = {
    &CDataTypeList::s_jsClass,
    VALUE_TYPE_LIST,
    -1,
    "CDataTypeList::clear GetVariableObject null!",
    "CDataTypeList::front failed. Invalid JS data type.",
    "CDataTypeList::back failed. Invalid JS data type."};
using ListNatives = ContainerNatives::NativesT<kListClass>;

// The natives of "ListIterator" serve the list iterator and the array
// iterator alike.
constexpr ContainerNatives::NativeClass kListIteratorClass = {&CDataTypeListIterator::s_jsClass,
                                                              VALUE_TYPE_LIST_ITERATOR,
                                                              VALUE_TYPE_ARRAY_ITERATOR,
                                                              nullptr,
                                                              nullptr,
                                                              nullptr};
using ListIteratorNatives = ContainerNatives::NativesT<kListIteratorClass>;

// Converts the first argument (undefined when absent, through args.get) into a new element of the
// list's value type and appends it. Failure of the conversion or of AddValue fails the script
// call; on success the call answers through YieldSelf.
bool ListAddValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    return ListNatives::WithContainer(
        cx, argc, vp, nullptr, [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
            CValueObject* element =
                ContainerNatives::NewElement(cx, self->GetValueType(), args.get(0));
            if (element == nullptr || self->AddValue(element) != AW_OK) {
                return false;
            }
            ContainerNatives::YieldSelf(cx, args, self);
            return true;
        });
}

bool ListRemoveValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    return ListNatives::WithContainer(
        cx, argc, vp, nullptr, [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
            // Unlike addValue, removal demands exactly one argument.
            if (args.length() != 1) {
                return false;
            }
            // The probe is only compared against elements and is never stored, so it is destroyed
            // right after RemoveValue.
            CValueObject* probe = ContainerNatives::NewElement(cx, self->GetValueType(), args[0]);
            if (probe == nullptr) {
                return false;
            }
            self->RemoveValue(probe);
            probe->Destroy();
            ContainerNatives::YieldSelf(cx, args, self);
            return true;
        });
}

bool ListToJson(JSContext* cx, unsigned argc, JS::Value* vp) {
    return ListNatives::WithContainer(
        cx, argc, vp, nullptr, [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
            CAWString json = self->ToJson();
            // The copy takes an explicit length, so the JSON text is not cut at an embedded NUL; a
            // null string fails the call.
            JSString* str = JS_NewStringCopyN(cx, json.c_str(), json.size());
            if (str == nullptr) {
                return false;
            }
            args.rval().setString(str);
            return true;
        });
}

// getFirst and getNext share Walk, differing only in its flag. The four iterator factories share
// MakeIterator; the offsets 0, 0, 1 and -1 go with begin, end, beginNext and endBefore.
const JSFunctionSpec kListFunctions[] = {
    JS_FN("addValue", ListAddValue, 0, 0),
    JS_FN("removeValue", ListRemoveValue, 0, 0),
    JS_FN("size", ListNatives::Size, 0, 0),
    JS_FN("clear", ListNatives::Clear, 0, 0),
    JS_FN("assign", ListNatives::Assign<false>, 0, 0),
    JS_FN("getFirst", ListNatives::Walk<true>, 0, 0),
    JS_FN("getNext", ListNatives::Walk<false>, 0, 0),
    JS_FN("hasNext", ListNatives::HasNext, 0, 0),
    JS_FN("toJson", ListToJson, 0, 0),
    JS_FN("begin", (ListNatives::MakeIterator<false, 0, true, false>), 0, 0),
    JS_FN("end", (ListNatives::MakeIterator<true, 0, false, false>), 0, 0),
    JS_FN("beginNext", (ListNatives::MakeIterator<false, 1, false, false>), 0, 0),
    JS_FN("endBefore", (ListNatives::MakeIterator<true, -1, false, true>), 0, 0),
    JS_FN("front", (ListNatives::Edge<true, true>), 0, 0),
    JS_FN("back", (ListNatives::Edge<false, false>), 0, 0),
    JS_FN("getPointer", ListNatives::GetPointer, 0, 0),
    JS_FS_END};

}  // namespace

// forward and backward reach Forward and Backward through Step, so the same table also drives the
// array iterator.
const JSFunctionSpec CDataTypeListIterator::s_jsFunctions[] = {
    JS_FN("value", ListIteratorNatives::Value, 0, 0),
    JS_FN("forward", ListIteratorNatives::Step<true>, 0, 0),
    JS_FN("backward", ListIteratorNatives::Step<false>, 0, 0),
    JS_FN("equal", ListIteratorNatives::Equal<false>, 0, 0),
    JS_FN("getPointer", ListIteratorNatives::GetPointer, 0, 0),
    JS_FS_END};

CDataTypeList::CDataTypeList(CMarkupvm* engine)
    : CDataTypeCursorSequenceT(engine, VALUE_TYPE_LIST, "list") {}

CDataTypeList::~CDataTypeList() = default;

JSObject* CDataTypeList::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kListFunctions, this);
}

// AssignSettled answers for every source it settles, leaving the code in result. Only sources it
// passes on reach the static_cast, which treats them as lists.
int CDataTypeList::Assign(CValueObject* source) {
    int result = AW_OK;
    if (AssignSettled(source, VALUE_TYPE_LIST, result)) {
        return result;
    }
    AssignElements(static_cast<CDataTypeList*>(source));
    return AW_OK;
}

// A list has no keys, so keyed insertion is refused.
int CDataTypeList::Insert(CValueObject* key, CValueObject* value) {
    return RefuseValues(key, value);
}

int CDataTypeList::GetValue(CValueObject*, CValueObject*&) {
    return AW_ERROR_NOT_IMPLEMENTED;
}

// A null value succeeds with no change. Every element Equal to the value is removed, not just the
// first, and finding no match still returns AW_OK.
int CDataTypeList::RemoveValue(CValueObject* value) {
    if (value == nullptr) {
        return AW_OK;
    }
    // Every element is compared before any is destroyed: the value may be an
    // element of this list or live inside one.
    std::vector<ElementList::iterator> matches;
    for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
        if ((*it)->Equal(value)) {
            matches.push_back(it);
        }
    }
    if (matches.empty()) {
        return AW_OK;
    }
    // Matches are spliced into a local list rather than erased. Splicing keeps the remaining
    // iterators in matches valid, and destruction waits until the list is consistent.
    ElementList removed;
    for (ElementList::iterator it : matches) {
        // The cursor is stepped before its node leaves. With [a, b, b, c], removing b while the
        // cursor is on the first b moves it to the second b, then, on the next match, to c.
        if (it == m_cursor) {
            ++m_cursor;
            CursorMovedByRemoval();
        }
        removed.splice(removed.end(), m_elements, it);
    }
    Modified();
    DestroyElements(removed);
    return AW_OK;
}

CDataTypeIterator* CDataTypeList::Begin(IXmlValueContext*) {
    return MakeIteratorAt<CDataTypeListIterator>(this, VALUE_TYPE_LIST_ITERATOR,
                                                 m_elements.begin());
}

CDataTypeIterator* CDataTypeList::End(IXmlValueContext*) {
    return MakeIteratorAt<CDataTypeListIterator>(this, VALUE_TYPE_LIST_ITERATOR, m_elements.end());
}

// Only a list iterator is accepted; any other type, or null, is AW_ERROR_FAILURE.
int CDataTypeList::Erase(CDataTypeIterator* iterator) {
    if (iterator == nullptr || iterator->GetTypeId() != VALUE_TYPE_LIST_ITERATOR) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeListIterator* at = static_cast<CDataTypeListIterator*>(iterator);
    CDataTypeList* list = nullptr;
    ElementList::iterator position;
    // Only an iterator of this list, taken since its last change, at an
    // element, says which element to take out.
    if (!at->GetPosition(list, position) || list != this || position == m_elements.end()) {
        return AW_ERROR_FAILURE;
    }
    // The successor is taken before erase, because erase invalidates position.
    ElementList::iterator next = std::next(position);
    if (m_cursor == position) {
        m_cursor = next;
        CursorMovedByRemoval();
    }
    CValueObject* element = *position;
    m_elements.erase(position);
    Modified();
    // The erasing iterator is re-linked after Modified() and left on the element that followed, so
    // a script can keep erasing through it.
    at->SetPosition(this, next);
    // The element is destroyed only once the list no longer holds it.
    DestroyValue(element);
    return AW_OK;
}

CDataTypeListIterator::CDataTypeListIterator(CMarkupvm* engine)
    : CDataTypeIterator(engine, VALUE_TYPE_LIST_ITERATOR, "list-iterator") {}

CDataTypeListIterator::~CDataTypeListIterator() = default;

JSObject* CDataTypeListIterator::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, s_jsFunctions, this);
}

void CDataTypeListIterator::SetPosition(CDataTypeList* list,
                                        CDataTypeList::ElementList::iterator position) {
    Link(list);
    m_position = position;
}

// Fails when the iterator has no container or its container is not a list. The position itself is
// not checked, so it may be end().
bool CDataTypeListIterator::GetPosition(CDataTypeList*& list,
                                        CDataTypeList::ElementList::iterator& position) {
    CDataTypeContainer* container = GetContainer();
    if (container == nullptr || container->GetTypeId() != VALUE_TYPE_LIST) {
        return false;
    }
    list = static_cast<CDataTypeList*>(container);
    position = m_position;
    return true;
}

// CloneLinked copies the link; the raw position is then copied onto the clone by hand.
CValueObject* CDataTypeListIterator::Clone() {
    CDataTypeIterator* copy = CloneLinked();
    if (copy != nullptr) {
        static_cast<CDataTypeListIterator*>(copy)->m_position = m_position;
    }
    return copy;
}

// Both sides must resolve through GetPosition. Two end() iterators of the same list compare equal.
bool CDataTypeListIterator::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_LIST_ITERATOR) {
        return false;
    }
    CDataTypeListIterator* that = static_cast<CDataTypeListIterator*>(other);
    CDataTypeList* mine = nullptr;
    CDataTypeList* theirs = nullptr;
    CDataTypeList::ElementList::iterator a;
    CDataTypeList::ElementList::iterator b;
    if (!GetPosition(mine, a) || !that->GetPosition(theirs, b)) {
        return false;
    }
    return mine == theirs && a == b;
}

// Besides being a list iterator, the source must walk the same element value type. Self-assignment
// leaves everything as it is.
int CDataTypeListIterator::Assign(CValueObject* other) {
    int result = AW_OK;
    if (AssignSettled(other, VALUE_TYPE_LIST_ITERATOR, result)) {
        return result;
    }
    CDataTypeListIterator* that = static_cast<CDataTypeListIterator*>(other);
    if (that->GetValueType() != GetValueType()) {
        return AW_ERROR_FAILURE;
    }
    if (that != this) {
        CopyLink(*that);
        m_position = that->m_position;
    }
    return AW_OK;
}

// Moving past end() is refused, so the furthest Forward reaches is end().
int CDataTypeListIterator::Forward() {
    CDataTypeList* list = nullptr;
    CDataTypeList::ElementList::iterator position;
    if (!GetPosition(list, position) || position == list->ElementsEnd()) {
        return AW_ERROR_FAILURE;
    }
    ++m_position;
    return AW_OK;
}

// Backward stops at the first element and fails there, including on an empty list where begin
// equals end.
int CDataTypeListIterator::Backward() {
    CDataTypeList* list = nullptr;
    CDataTypeList::ElementList::iterator position;
    if (!GetPosition(list, position) || position == list->ElementsBegin()) {
        return AW_ERROR_FAILURE;
    }
    --m_position;
    return AW_OK;
}

// out receives the element owned by the list, not a copy, and it stays valid only while that
// element is in the list.
int CDataTypeListIterator::Value(CValueObject*& out) {
    CDataTypeList* list = nullptr;
    CDataTypeList::ElementList::iterator position;
    if (!GetPosition(list, position) || position == list->ElementsEnd()) {
        return AW_ERROR_FAILURE;
    }
    out = *position;
    return AW_OK;
}
