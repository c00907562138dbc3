/*
 * Gives the stack and queue value types their storage and their script bindings. Both keep owned
 * element pointers in CDataTypeSequence's deque. The stack pushes and pops at the back, while the
 * queue pushes at the back and pops at the front. Script calls go through
 * ContainerNatives::NativesT, instantiated with one NativeClass descriptor per type; only the
 * stack's top native is written here. Pushing passes ownership to the container only on success,
 * and popping or clearing destroys the elements.
 */
#include "values/DataTypeStack.h"

#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"

// CreateJSObject passes these addresses, and the natives compare `this` objects against them.
const JSClass CDataTypeStack::s_jsClass = ContainerNatives::ValueClass("DataTypeStack");
const JSClass CDataTypeQueue::s_jsClass = ContainerNatives::ValueClass("DataTypeQueue");

namespace {

// The stack's descriptor leaves its last two messages null, and its function table binds no front
// or back native.
constexpr ContainerNatives::NativeClass kStackClass = {
    &CDataTypeStack::s_jsClass,
    VALUE_TYPE_STACK,
    -1,
    "CDataTypeStack::clear GetVariableObject null!",
    nullptr,
    nullptr};
using StackNatives = ContainerNatives::NativesT<kStackClass>;

constexpr ContainerNatives::NativeClass kQueueClass = {
    &CDataTypeQueue::s_jsClass,
    VALUE_TYPE_QUEUE,
    -1,
    "CDataTypeQueue::clear GetVariableObject null!",
    "CDataTypeQueue::front failed. Invalid JS data type.",
    "CDataTypeQueue::back failed. Invalid JS data type."};
using QueueNatives = ContainerNatives::NativesT<kQueueClass>;

// WithContainer resolves `this` to the container and runs the lambda. SetResult stores Top(),
// which is null for an empty stack.
bool StackTop(JSContext* cx, unsigned argc, JS::Value* vp) {
    return StackNatives::WithContainer(
        cx, argc, vp, nullptr, [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
            return ContainerNatives::SetResult(cx, args, self->Top());
        });
}

const JSFunctionSpec kStackFunctions[] = {JS_FN("push", StackNatives::Push, 0, 0),
                                          JS_FN("top", StackTop, 0, 0),
                                          JS_FN("empty", StackNatives::Empty<false>, 0, 0),
                                          JS_FN("pop", StackNatives::Pop, 0, 0),
                                          JS_FN("size", StackNatives::Size, 0, 0),
                                          JS_FN("clear", StackNatives::Clear, 0, 0),
                                          JS_FN("getPointer", StackNatives::GetPointer, 0, 0),
                                          JS_FS_END};

// front and back are two different instantiations of Edge; the parentheses keep the template
// commas out of the macro's argument list.
const JSFunctionSpec kQueueFunctions[] = {JS_FN("push", QueueNatives::Push, 0, 0),
                                          JS_FN("pop", QueueNatives::Pop, 0, 0),
                                          JS_FN("size", QueueNatives::Size, 0, 0),
                                          JS_FN("clear", QueueNatives::Clear, 0, 0),
                                          JS_FN("empty", QueueNatives::Empty<false>, 0, 0),
                                          JS_FN("front", (QueueNatives::Edge<true, true>), 0, 0),
                                          JS_FN("back", (QueueNatives::Edge<false, false>), 0, 0),
                                          JS_FN("getPointer", QueueNatives::GetPointer, 0, 0),
                                          JS_FS_END};

}  // namespace

CDataTypeSequence::CDataTypeSequence(CMarkupvm* engine, int typeId, const CAWString& typeName)
    : CDataTypeContainer(engine, typeId, typeName) {}

CDataTypeSequence::~CDataTypeSequence() {
    Clear();
}

// The elements are swapped out and Modified runs before any element is destroyed, so code run
// during destruction sees an empty container.
void CDataTypeSequence::Clear() {
    std::deque<CValueObject*> elements;
    elements.swap(m_elements);
    Modified();
    DestroyElements(elements);
}

// Reset also resets the declaration attributes that Clear keeps.
void CDataTypeSequence::Reset() {
    Clear();
    ResetDeclaration();
}

CValueObject* CDataTypeSequence::Clone() {
    return NewCopy();
}

int CDataTypeSequence::PushBackChecked(CValueObject* value, bool checkType) {
    // A container cannot hold itself: it would destroy itself with its
    // elements.
    if (value == nullptr || value == this ||
        (checkType && value->GetTypeName() != m_strValueType)) {
        return AW_ERROR_FAILURE;
    }
    // The container owns value from here on, and Pop or Clear destroys it.
    m_elements.push_back(value);
    Modified();
    return AW_OK;
}

int CDataTypeSequence::PopEnd(bool back) {
    // Popping an empty sequence is not an error.
    if (m_elements.empty()) {
        return AW_OK;
    }
    // The element leaves the deque, and Modified runs, before DestroyValue, in the same order as
    // Clear.
    CValueObject* element = back ? m_elements.back() : m_elements.front();
    if (back) {
        m_elements.pop_back();
    } else {
        m_elements.pop_front();
    }
    Modified();
    DestroyValue(element);
    return AW_OK;
}

CValueObject* CDataTypeSequence::PeekEnd(bool back) {
    if (m_elements.empty()) {
        return nullptr;
    }
    return back ? m_elements.back() : m_elements.front();
}

// Keyed insertion and AddValue are refused; elements enter only through Push.
int CDataTypeSequence::Insert(CValueObject* key, CValueObject* value) {
    return RefuseValues(key, value);
}

int CDataTypeSequence::AddValue(CValueObject* value) {
    return RefuseValues(value);
}

CDataTypeStack::CDataTypeStack(CMarkupvm* engine)
    : CDataTypeSequence(engine, VALUE_TYPE_STACK, "stack") {}

JSObject* CDataTypeStack::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kStackFunctions, this);
}

// The stack accepts a value of any type.
int CDataTypeStack::Push(CValueObject* value) {
    return PushBackChecked(value, false);
}

int CDataTypeStack::Pop() {
    return PopEnd(true);
}

CValueObject* CDataTypeStack::Top() {
    return PeekEnd(true);
}

CDataTypeQueue::CDataTypeQueue(CMarkupvm* engine)
    : CDataTypeSequence(engine, VALUE_TYPE_QUEUE, "queue") {}

JSObject* CDataTypeQueue::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kQueueFunctions, this);
}

int CDataTypeQueue::Push(CValueObject* value) {
    // The queue compares type names: a queue whose value type is "stack" refuses a "queue" value.
    return PushBackChecked(value, true);
}

int CDataTypeQueue::Pop() {
    return PopEnd(false);
}

CValueObject* CDataTypeQueue::Top() {
    return PeekEnd(false);
}

// Front and Back read the same deque that Push and Pop change, through the shared ContainerForms
// helpers.
int CDataTypeQueue::Front(CValueObject*& out) {
    return ContainerForms::Front(m_elements, out);
}

int CDataTypeQueue::Back(CValueObject*& out) {
    return ContainerForms::Back(m_elements, out);
}
