// CDataTypeVector ("vector", 26): an indexed, growable sequence of slots,
// each an element of the vector's value type or empty; and
// CDataTypeVectorIterator ("vector-iterator", 27), a slot index of one vector.
#pragma once

#include <vector>

#include "values/DataTypeContainer.h"

// The vector's storage and walking cursor: slots and a slot index, where
// the end is any index at or past the last slot.
struct CDataTypeVectorTraits {
    typedef std::vector<CValueObject*> Sequence;
    typedef size_t Position;
    static const bool kOneValueType = false;
    static Position First(Sequence&) { return 0; }
    static Position End(Sequence&) { return static_cast<Position>(-1); }
    static bool AtEnd(const Sequence& slots, Position at) { return at >= slots.size(); }
    static CValueObject* At(const Sequence& slots, Position at) { return slots[at]; }
    static void Step(Position& at) { ++at; }
};

class CDataTypeVector : public CDataTypeCursorSequenceT<CDataTypeVectorTraits> {
public:
    // The most slots a vector is given by resize.
    static const uint32_t MAX_SLOTS = 1u << 20;

    explicit CDataTypeVector(CMarkupvm* engine);
    ~CDataTypeVector() override;

    JSObject* CreateJSObject(JSContext* cx) override;
    int Assign(CValueObject* source) override;

    int Insert(CValueObject* key, CValueObject* value) override;
    int GetValue(CValueObject* key, CValueObject*& out) override;
    int RemoveValue(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    CDataTypeIterator* Begin(IXmlValueContext* context) override;
    CDataTypeIterator* End(IXmlValueContext* context) override;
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
