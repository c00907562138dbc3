// CDataTypeVector ("vector", 26): an indexed, growable sequence of slots,
// each an element of the vector's value type or empty; and
// CDataTypeVectorIterator ("vector-iterator", 27), a slot index of one vector.
#pragma once

#include <vector>

#include "values/DataTypeContainer.h"

class CDataTypeVector : public CDataTypeElementContainer {
public:
    // The most slots a vector is given by resize.
    static const uint32_t MAX_SLOTS = 1u << 20;

    explicit CDataTypeVector(CMarkupvm* engine);
    ~CDataTypeVector() override;

    void Reset() override;
    void Clear() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject*) override { return false; }
    int Assign(CValueObject* source) override;

    uint32_t Size() override { return static_cast<uint32_t>(m_slots.size()); }
    bool Empty() override { return m_slots.empty(); }
    int GetNext(CValueObject*& out) override;
    int GetFirst(CValueObject*& out) override;
    int HasNext(bool& out) override;
    int Insert(CValueObject* key, CValueObject* value) override;
    int AddValue(CValueObject* value) override;
    int GetValue(CValueObject* key, CValueObject*& out) override;
    int RemoveValue(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    CDataTypeIterator* Begin(IXmlValueContext* context) override;
    CDataTypeIterator* End(IXmlValueContext* context) override;
    int Front(CValueObject*& out) override;
    int Back(CValueObject*& out) override;
    int Push(CValueObject* value) override;
    int Pop() override { return AW_ERROR_NOT_IMPLEMENTED; }
    CValueObject* Top() override { return nullptr; }
    int PopFront(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int PushBack(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int GetIndexOf(int32_t index, CValueObject*& out) override;
    int SetIndexOf(int32_t index, CValueObject* source) override;
    int Erase(CDataTypeIterator* iterator) override;

    // Appends a string value per text, without a value-type check; the
    // cursor goes to slot 0.
    void AppendStrings(const CAWStringVector& texts);
    // Exactly count slots: new slots are empty, the elements of dropped
    // slots are destroyed.  AW_ERROR_INVALID_ARG above MAX_SLOTS.
    int Resize(uint32_t count);

    static const JSClass s_jsClass;

protected:
    std::vector<CValueObject*> Elements() const override { return m_slots; }

private:
    std::vector<CValueObject*> m_slots;
    // A slot index; the end is any index at or past the last slot.
    size_t m_nCursor;
};

class CDataTypeVectorIterator : public CDataTypeIndexIteratorT<CDataTypeVector, VALUE_TYPE_VECTOR> {
public:
    explicit CDataTypeVectorIterator(CMarkupvm* engine);
    ~CDataTypeVectorIterator() override;

    JSObject* CreateJSObject(JSContext* cx) override;
    // True for a vector iterator at the same slot of the same unchanged vector.
    bool Equal(CValueObject* other) override;
    int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                 const CAWString& keyType, const CAWString& valueType,
                 const CAWString& size) override;

    static const JSClass s_jsClass;
};
