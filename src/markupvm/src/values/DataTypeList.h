// CDataTypeList ("list", 22): elements of one value type appended at the back,
// walked from front to back, removed by value or through an iterator; and
// CDataTypeListIterator ("list-iterator", 23), a position in one list.
#pragma once

#include <list>

#include "values/DataTypeContainer.h"

// The list's storage and walking cursor: a linked list and a position in it.
struct CDataTypeListTraits {
    typedef std::list<CValueObject*> Sequence;
    typedef Sequence::iterator Position;
    static const bool kOneValueType = true;
    static Position First(Sequence& elements) { return elements.begin(); }
    static Position End(Sequence& elements) { return elements.end(); }
    static bool AtEnd(const Sequence& elements, Position at) { return at == elements.end(); }
    static CValueObject* At(const Sequence&, Position at) { return *at; }
    static void Step(Position& at) { ++at; }
};

class CDataTypeList : public CDataTypeCursorSequenceT<CDataTypeListTraits> {
public:
    typedef CDataTypeListTraits::Sequence ElementList;

    explicit CDataTypeList(CMarkupvm* engine);
    ~CDataTypeList() override;

    JSObject* CreateJSObject(JSContext* cx) override;
    int Assign(CValueObject* source) override;

    int Insert(CValueObject* key, CValueObject* value) override;
    int GetValue(CValueObject* key, CValueObject*& out) override;
    int RemoveValue(CValueObject* value) override;
    CDataTypeIterator* Begin(IXmlValueContext* context) override;
    CDataTypeIterator* End(IXmlValueContext* context) override;
    int Erase(CDataTypeIterator* iterator) override;

    ElementList::iterator ElementsBegin() { return m_elements.begin(); }
    ElementList::iterator ElementsEnd() { return m_elements.end(); }

    static const JSClass s_jsClass;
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
