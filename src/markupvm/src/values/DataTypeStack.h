// CDataTypeStack ("stack", 25) and CDataTypeQueue ("queue", 24): the
// last-in-first-out and first-in-first-out containers.  Neither has
// iterators, a walking cursor, copies of its elements or a stream form.
#pragma once

#include <deque>

#include "values/DataTypeContainer.h"

// What the stack and the queue share: a double-ended sequence of owned
// elements and the operations neither supports.
class CDataTypeSequence : public CDataTypeContainer {
public:
    CDataTypeSequence(CMarkupvm* engine, int typeId, const CAWString& typeName);
    ~CDataTypeSequence() override;

    void Reset() override;
    void Clear() override;
    CValueObject* Clone() override;
    bool Equal(CValueObject*) override { return false; }
    int Assign(CValueObject*) override { return AW_ERROR_FAILURE; }
    // What the elements hold.
    void VisitHeld(IValueHeldVisitor& visitor) override {
        for (CValueObject* element : m_elements) {
            if (element != nullptr) {
                element->VisitHeld(visitor);
            }
        }
    }

    uint32_t Size() override { return static_cast<uint32_t>(m_elements.size()); }
    bool Empty() override { return m_elements.empty(); }
    int GetNext(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int GetFirst(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int HasNext(bool&) override { return AW_OK; }
    int Insert(CValueObject* key, CValueObject* value) override;
    int AddValue(CValueObject* value) override;
    int GetValue(CValueObject*, CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int RemoveValue(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    CDataTypeIterator* Begin(IXmlValueContext*) override { return nullptr; }
    CDataTypeIterator* End(IXmlValueContext*) override { return nullptr; }
    int PopFront(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int PushBack(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Erase(CDataTypeIterator*) override { return AW_ERROR_NOT_IMPLEMENTED; }

protected:
    // Puts value at the back; null, the container itself and (checkType) a
    // value whose type name is not valuetype are refused with
    // AW_ERROR_FAILURE and stay the caller's.
    int PushBackChecked(CValueObject* value, bool checkType);
    // Destroys and removes the back or the front element; nothing when empty.
    int PopEnd(bool back);
    // The back or the front element; null when empty.
    CValueObject* PeekEnd(bool back);

    std::deque<CValueObject*> m_elements;
};

class CDataTypeStack : public CDataTypeSequence {
public:
    explicit CDataTypeStack(CMarkupvm* engine);

    JSObject* CreateJSObject(JSContext* cx) override;
    int Front(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Back(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    // Puts any value on top; null: 10001.
    int Push(CValueObject* value) override;
    int Pop() override;
    CValueObject* Top() override;

    static const JSClass s_jsClass;
};

class CDataTypeQueue : public CDataTypeSequence {
public:
    explicit CDataTypeQueue(CMarkupvm* engine);

    JSObject* CreateJSObject(JSContext* cx) override;
    int Front(CValueObject*& out) override;
    int Back(CValueObject*& out) override;
    // Appends a value of the queue's value type; a value of another type is
    // refused (10001) and stays the caller's.
    int Push(CValueObject* value) override;
    int Pop() override;
    CValueObject* Top() override;

    static const JSClass s_jsClass;
};
