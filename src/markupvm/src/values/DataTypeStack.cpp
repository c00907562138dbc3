#include "values/DataTypeStack.h"

#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"

const JSClass CDataTypeStack::s_jsClass = {
    "DataTypeStack",   JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

const JSClass CDataTypeQueue::s_jsClass = {
    "DataTypeQueue",   JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

namespace {

CDataTypeSequence* ThisSequence(JSContext* cx, const JS::CallArgs& args, bool stack) {
    return static_cast<CDataTypeSequence*>(
        stack
            ? ContainerNatives::ThisValue(cx, args, &CDataTypeStack::s_jsClass, VALUE_TYPE_STACK)
            : ContainerNatives::ThisValue(cx, args, &CDataTypeQueue::s_jsClass, VALUE_TYPE_QUEUE));
}

bool SequencePush(JSContext* cx, unsigned argc, JS::Value* vp, bool stack) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeSequence* self = ThisSequence(cx, args, stack);
    if (self == nullptr) {
        return false;
    }
    CValueObject* element = ContainerNatives::MakeElement(cx, self->GetValueType());
    if (element == nullptr) {
        return false;
    }
    if (!ContainerNatives::ToElement(cx, args.get(0), element)) {
        element->Destroy();
        return false;
    }
    if (self->Push(element) != AW_OK && !stack) {
        // The queue leaves a refused value to its caller.
        element->Destroy();
    }
    JSObject* obj = self->CreateJSObject(cx);
    if (obj != nullptr) {
        args.rval().setObject(*obj);
    } else {
        args.rval().setNull();
    }
    return true;
}

bool SequencePop(JSContext* cx, unsigned argc, JS::Value* vp, bool stack) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeSequence* self = ThisSequence(cx, args, stack);
    if (self == nullptr) {
        return false;
    }
    self->Pop();
    return true;
}

bool SequenceEmpty(JSContext* cx, unsigned argc, JS::Value* vp, bool stack) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeSequence* self = ThisSequence(cx, args, stack);
    if (self == nullptr) {
        return false;
    }
    args.rval().setBoolean(self->Empty());
    return true;
}

bool SequenceClear(JSContext* cx, unsigned argc, JS::Value* vp, bool stack) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeSequence* self = ThisSequence(cx, args, stack);
    if (self == nullptr) {
        ContainerNatives::Trace(stack ? "CDataTypeStack::clear GetVariableObject null!"
                                      : "CDataTypeQueue::clear GetVariableObject null!");
        return false;
    }
    self->Clear();
    return true;
}

bool SequenceGetPointer(JSContext* cx, unsigned argc, JS::Value* vp, bool stack) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ContainerNatives::GetPointer(cx, args, ThisSequence(cx, args, stack));
}

bool StackPush(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequencePush(cx, argc, vp, true);
}

bool StackTop(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeSequence* self = ThisSequence(cx, args, true);
    if (self == nullptr) {
        return false;
    }
    return ContainerNatives::SetResult(cx, args, self->Top());
}

bool StackEmpty(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequenceEmpty(cx, argc, vp, true);
}

bool StackPop(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequencePop(cx, argc, vp, true);
}

bool StackSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    return ContainerNatives::Size(cx, argc, vp, &CDataTypeStack::s_jsClass, VALUE_TYPE_STACK);
}

bool StackClear(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequenceClear(cx, argc, vp, true);
}

bool StackGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequenceGetPointer(cx, argc, vp, true);
}

bool QueuePush(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequencePush(cx, argc, vp, false);
}

bool QueuePop(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequencePop(cx, argc, vp, false);
}

bool QueueSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    return ContainerNatives::Size(cx, argc, vp, &CDataTypeQueue::s_jsClass, VALUE_TYPE_QUEUE);
}

bool QueueClear(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequenceClear(cx, argc, vp, false);
}

bool QueueEmpty(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequenceEmpty(cx, argc, vp, false);
}

bool QueueFront(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeSequence* self = ThisSequence(cx, args, false);
    CValueObject* element = nullptr;
    if (self == nullptr || self->Front(element) != AW_OK) {
        ContainerNatives::Trace("CDataTypeQueue::front failed. Invalid JS data type.");
        return false;
    }
    return ContainerNatives::SetResult(cx, args, element) && element != nullptr;
}

bool QueueBack(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CDataTypeSequence* self = ThisSequence(cx, args, false);
    if (self == nullptr) {
        return false;
    }
    CValueObject* element = nullptr;
    if (self->Back(element) != AW_OK) {
        ContainerNatives::Trace("CDataTypeQueue::back failed. Invalid JS data type.");
        return true;
    }
    ContainerNatives::SetResult(cx, args, element);
    return true;
}

bool QueueGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SequenceGetPointer(cx, argc, vp, false);
}

const JSFunctionSpec kStackFunctions[] = {JS_FN("push", StackPush, 0, 0),
                                          JS_FN("top", StackTop, 0, 0),
                                          JS_FN("empty", StackEmpty, 0, 0),
                                          JS_FN("pop", StackPop, 0, 0),
                                          JS_FN("size", StackSize, 0, 0),
                                          JS_FN("clear", StackClear, 0, 0),
                                          JS_FN("getPointer", StackGetPointer, 0, 0),
                                          JS_FS_END};

const JSFunctionSpec kQueueFunctions[] = {JS_FN("push", QueuePush, 0, 0),
                                          JS_FN("pop", QueuePop, 0, 0),
                                          JS_FN("size", QueueSize, 0, 0),
                                          JS_FN("clear", QueueClear, 0, 0),
                                          JS_FN("empty", QueueEmpty, 0, 0),
                                          JS_FN("front", QueueFront, 0, 0),
                                          JS_FN("back", QueueBack, 0, 0),
                                          JS_FN("getPointer", QueueGetPointer, 0, 0),
                                          JS_FS_END};

}  // namespace

CDataTypeSequence::CDataTypeSequence(CMarkupvm* engine, int typeId, const CAWString& typeName)
    : CDataTypeContainer(engine, typeId, typeName) {}

CDataTypeSequence::~CDataTypeSequence() {
    Clear();
}

void CDataTypeSequence::Clear() {
    std::deque<CValueObject*> elements;
    elements.swap(m_elements);
    Modified();
    for (CValueObject* element : elements) {
        DestroyValue(element);
    }
}

void CDataTypeSequence::Reset() {
    Clear();
    m_strName.clear();
    m_strValueType.clear();
    m_strValue.clear();
    CValueObject::Reset();
}

CValueObject* CDataTypeSequence::Clone() {
    if (GetEngine() == nullptr) {
        return nullptr;
    }
    CValueObject* made = GetEngine()->CreateDataType(GetTypeId());
    if (made != nullptr) {
        static_cast<CDataTypeSequence*>(made)->CopyAttributes(this);
    }
    return made;
}

int CDataTypeSequence::Insert(CValueObject* key, CValueObject* value) {
    DestroyValue(key);
    DestroyValue(value);
    return AW_ERROR_NOT_IMPLEMENTED;
}

int CDataTypeSequence::AddValue(CValueObject* value) {
    DestroyValue(value);
    return AW_ERROR_NOT_IMPLEMENTED;
}

CDataTypeStack::CDataTypeStack(CMarkupvm* engine)
    : CDataTypeSequence(engine, VALUE_TYPE_STACK, "stack") {}

JSObject* CDataTypeStack::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kStackFunctions, this);
}

int CDataTypeStack::Push(CValueObject* value) {
    // A stack cannot hold itself: it would destroy itself with its elements.
    if (value == nullptr || value == this) {
        return AW_ERROR_FAILURE;
    }
    m_elements.push_back(value);
    Modified();
    return AW_OK;
}

int CDataTypeStack::Pop() {
    if (m_elements.empty()) {
        return AW_OK;
    }
    CValueObject* top = m_elements.back();
    m_elements.pop_back();
    Modified();
    DestroyValue(top);
    return AW_OK;
}

CValueObject* CDataTypeStack::Top() {
    return m_elements.empty() ? nullptr : m_elements.back();
}

CDataTypeQueue::CDataTypeQueue(CMarkupvm* engine)
    : CDataTypeSequence(engine, VALUE_TYPE_QUEUE, "queue") {}

JSObject* CDataTypeQueue::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kQueueFunctions, this);
}

int CDataTypeQueue::Push(CValueObject* value) {
    if (value == nullptr || value == this || value->GetTypeName() != m_strValueType) {
        return AW_ERROR_FAILURE;
    }
    m_elements.push_back(value);
    Modified();
    return AW_OK;
}

int CDataTypeQueue::Pop() {
    if (m_elements.empty()) {
        return AW_OK;
    }
    CValueObject* front = m_elements.front();
    m_elements.pop_front();
    Modified();
    DestroyValue(front);
    return AW_OK;
}

CValueObject* CDataTypeQueue::Top() {
    return m_elements.empty() ? nullptr : m_elements.front();
}

int CDataTypeQueue::Front(CValueObject*& out) {
    if (m_elements.empty()) {
        return AW_ERROR_FAILURE;
    }
    out = m_elements.front();
    return AW_OK;
}

int CDataTypeQueue::Back(CValueObject*& out) {
    if (m_elements.empty()) {
        return AW_ERROR_FAILURE;
    }
    out = m_elements.back();
    return AW_OK;
}
