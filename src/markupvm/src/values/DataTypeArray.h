// CDataTypeArray ("array", 30): a fixed number of slots made at declaration,
// read and assigned by index; and CDataTypeArrayIterator ("array-iterator",
// 31), an index into one array.
#pragma once

#include <vector>

#include "values/DataTypeContainer.h"

class CDataTypeArray : public CDataTypeElementContainer {
public:
    // The most slots an array is made with.
    static const uint32_t MAX_SLOTS = 1u << 20;

    explicit CDataTypeArray(CMarkupvm* engine);
    ~CDataTypeArray() override;

    void Reset() override;
    // Clears the value of every element; the elements stay.
    void Clear() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* source) override;
    int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                 const CAWString& keyType, const CAWString& valueType,
                 const CAWString& size) override;

    // The declared size: the size attribute read as a decimal number (a
    // negative or unreadable one is 0).
    uint32_t Size() override;
    bool Empty() override { return Size() == 0; }
    int GetNext(CValueObject*& out) override;
    int GetFirst(CValueObject*& out) override;
    int HasNext(bool& out) override;
    int Insert(CValueObject* key, CValueObject* value) override;
    int AddValue(CValueObject* value) override;
    int GetValue(CValueObject*, CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int RemoveValue(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    CDataTypeIterator* Begin(IXmlValueContext* context) override;
    CDataTypeIterator* End(IXmlValueContext* context) override;
    int Front(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Back(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Push(CValueObject* value) override;
    int Pop() override { return AW_ERROR_NOT_IMPLEMENTED; }
    CValueObject* Top() override { return nullptr; }
    int PopFront(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int PushBack(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    // Indexes are checked against the declared size and against the slots
    // actually made, whichever is smaller.
    int GetIndexOf(int32_t index, CValueObject*& out) override;
    int SetIndexOf(int32_t index, CValueObject* source) override;
    int Erase(CDataTypeIterator*) override { return AW_ERROR_NOT_IMPLEMENTED; }

    bool HasBlock() const { return m_bHasBlock; }
    // How many slots were made.
    size_t GetBlockLength() const { return m_block.size(); }

    static const JSClass s_jsClass;

protected:
    std::vector<CValueObject*> Elements() const override { return m_block; }

private:
    // The slot at index, or null when the index is outside what exists.
    CValueObject** SlotAt(int32_t index);
    // A new iterator at index carrying the array's attributes; null when
    // none can be made.
    CDataTypeIterator* IteratorAt(int32_t index);
    // Clones of the elements of the first size slots, index for index (null
    // for an empty or missing slot or a failed clone).
    std::vector<CValueObject*> CloneSlots(uint32_t size);
    void DropBlock();

    std::vector<CValueObject*> m_block;
    bool m_bHasBlock;
    int32_t m_nCursor;
};

class CDataTypeArrayIterator : public CDataTypeIndexIteratorT<CDataTypeArray, VALUE_TYPE_ARRAY> {
public:
    explicit CDataTypeArrayIterator(CMarkupvm* engine);
    ~CDataTypeArrayIterator() override;

    // As the other iterators' Reset, and the index goes back to 0.
    void Reset() override;
    // A script object of the class "ListIterator".
    JSObject* CreateJSObject(JSContext* cx) override;
    // True for an array iterator at the same index (of any array).
    bool Equal(CValueObject* other) override;
};
