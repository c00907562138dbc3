// CDataTypeList ("list", 22): elements of one value type appended at the back,
// walked from front to back, removed by value or through an iterator; and
// CDataTypeListIterator ("list-iterator", 23), a position in one list.
#pragma once

#include <list>

#include "values/DataTypeContainer.h"

class CDataTypeList : public CDataTypeElementContainer {
public:
    typedef std::list<CValueObject*> ElementList;

    explicit CDataTypeList(CMarkupvm* engine);
    ~CDataTypeList() override;

    void Reset() override;
    void Clear() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject*) override { return false; }
    int Assign(CValueObject* source) override;

    uint32_t Size() override { return static_cast<uint32_t>(m_elements.size()); }
    bool Empty() override { return m_elements.empty(); }
    int GetNext(CValueObject*& out) override;
    int GetFirst(CValueObject*& out) override;
    int HasNext(bool& out) override;
    int Insert(CValueObject* key, CValueObject* value) override;
    int AddValue(CValueObject* value) override;
    int GetValue(CValueObject* key, CValueObject*& out) override;
    int RemoveValue(CValueObject* value) override;
    CDataTypeIterator* Begin(IXmlValueContext* context) override;
    CDataTypeIterator* End(IXmlValueContext* context) override;
    int Front(CValueObject*& out) override;
    int Back(CValueObject*& out) override;
    int Push(CValueObject* value) override;
    int Pop() override { return AW_ERROR_NOT_IMPLEMENTED; }
    CValueObject* Top() override { return nullptr; }
    int PopFront(CValueObject*& out) override;
    int PushBack(CValueObject* value) override;
    int Erase(CDataTypeIterator* iterator) override;

    ElementList::iterator ElementsBegin() { return m_elements.begin(); }
    ElementList::iterator ElementsEnd() { return m_elements.end(); }

    static const JSClass s_jsClass;

protected:
    std::vector<CValueObject*> Elements() const override;

private:
    ElementList m_elements;
    ElementList::iterator m_cursor;
};

class CDataTypeListIterator : public CDataTypeIterator {
public:
    explicit CDataTypeListIterator(CMarkupvm* engine);
    ~CDataTypeListIterator() override;

    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    // True for a list iterator at the same position of the same unchanged list.
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;

    int Forward() override;
    int Backward() override;
    int First(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Second(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Value(CValueObject*& out) override;

    // Positions the iterator in list (which it becomes linked to).
    void SetPosition(CDataTypeList* list, CDataTypeList::ElementList::iterator position);
    // The position while the list lives unchanged; false otherwise.
    bool GetPosition(CDataTypeList*& list, CDataTypeList::ElementList::iterator& position);

    // The script class "ListIterator", shared with the array iterator: its
    // natives work on either through the iterator operations.
    static const JSClass s_jsClass;
    static const JSFunctionSpec s_jsFunctions[];

private:
    CDataTypeList::ElementList::iterator m_position;
};
