// The declaration elements: one element class per value type a page can
// declare (int8 ... variable), all sharing CXmlDataTypeBase, which makes the
// variable when the element runs: a call argument or formal parameter inside
// parameters, nothing inside a class section (the class instance makes the
// member through DeclareMember), a variable or a reference anywhere else.
#pragma once

#include <string>

#include "element/XmlElement.h"
#include "values/ValueObject.h"

class CValueObject;

class CXmlDataTypeBase : public CXmlElement {
public:
    CXmlDataTypeBase() = default;
    CXmlDataTypeBase(const CXmlDataTypeBase& other) = default;

    int Execute(CXmlContext* context) override;
    int ExecBegin(CXmlContext* context) override;
    // A leaf: elements written inside a declaration are never entered.
    int GetFirstChild(CXmlElement** out) override;
    int Dump(unsigned level, std::ostream& out) override;
    int DeclareMember(CXmlContext* context, CClassObject* object) override;
    int MergeInto(CXmlRoot* root) override;

    // The value type id the declaration creates.
    virtual int GetDataTypeId() const = 0;

    void SetGlobal(bool global) { m_bGlobal = global; }
    bool IsGlobal() const { return m_bGlobal; }
    void SetIn(const std::string& text) { m_strIn = text; }
    void SetOut(const std::string& text) { m_strOut = text; }
    const std::string& GetIn() const { return m_strIn; }
    const std::string& GetOut() const { return m_strOut; }
    const std::string& GetName() const { return m_strName; }
    const std::string& GetKeyType() const { return m_strKeyType; }
    const std::string& GetValueType() const { return m_strValueType; }
    const std::string& GetValue() const { return m_strValue; }
    const std::string& GetSize() const { return m_strSize; }
    const std::string& GetReference() const { return m_strReference; }

    // The kind of a parameters element: 3 for the arguments of a call, 2 for
    // the formal parameters of a function or method (the element's GetKind).
    static const int PARAMS_KIND_FORMAL = 2;
    static const int PARAMS_KIND_ARGUMENTS = 3;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    int ExecuteArgument(CXmlContext* context, bool byReference);
    int ExecuteFormal(CXmlContext* context);
    int ExecuteVariable(CXmlContext* context, bool byReference);
    // A new value of the declared type with the declaration's attributes
    // evaluated into it; null (the value disposed of) when either step fails.
    CValueObject* MakeValue(CXmlContext* context, int& evaluateResult);

    std::string m_strName;
    std::string m_strKeyType;
    std::string m_strValueType;
    std::string m_strValue;
    std::string m_strSize;
    std::string m_strReference;
    std::string m_strIn;
    std::string m_strOut;
    bool m_bGlobal = false;
};

// One declaration class: its element type id and the value type it makes.
template <class T, int TypeId, int ValueTypeId>
class CXmlDeclarationT : public CXmlElementT<T, TypeId, CXmlDataTypeBase> {
public:
    int GetDataTypeId() const override { return ValueTypeId; }
};

#define VORN_XML_DECLARATION(ClassName, ElementType, ValueType) \
    class ClassName : public CXmlDeclarationT<ClassName, ElementType, ValueType> {}

VORN_XML_DECLARATION(CXmlInt8, XML_ELEMENT_INT8, VALUE_TYPE_INT8);
VORN_XML_DECLARATION(CXmlInt16, XML_ELEMENT_INT16, VALUE_TYPE_INT16);
VORN_XML_DECLARATION(CXmlInt32, XML_ELEMENT_INT32, VALUE_TYPE_INT32);
VORN_XML_DECLARATION(CXmlInt64, XML_ELEMENT_INT64, VALUE_TYPE_INT64);
VORN_XML_DECLARATION(CXmlUInt8, XML_ELEMENT_UINT8, VALUE_TYPE_UINT8);
VORN_XML_DECLARATION(CXmlUInt16, XML_ELEMENT_UINT16, VALUE_TYPE_UINT16);
VORN_XML_DECLARATION(CXmlUInt32, XML_ELEMENT_UINT32, VALUE_TYPE_UINT32);
VORN_XML_DECLARATION(CXmlUInt64, XML_ELEMENT_UINT64, VALUE_TYPE_UINT64);
VORN_XML_DECLARATION(CXmlBoolean, XML_ELEMENT_BOOLEAN, VALUE_TYPE_BOOLEAN);
VORN_XML_DECLARATION(CXmlDouble, XML_ELEMENT_DOUBLE, VALUE_TYPE_DOUBLE);
VORN_XML_DECLARATION(CXmlString, XML_ELEMENT_STRING, VALUE_TYPE_STRING);
VORN_XML_DECLARATION(CXmlPair, XML_ELEMENT_PAIR, VALUE_TYPE_PAIR);
VORN_XML_DECLARATION(CXmlMessageBlock, XML_ELEMENT_MESSAGE_BLOCK, VALUE_TYPE_MESSAGEBLOCK);
VORN_XML_DECLARATION(CXmlHashMap, XML_ELEMENT_HASH_MAP, VALUE_TYPE_HASHMAP);
VORN_XML_DECLARATION(CXmlList, XML_ELEMENT_LIST, VALUE_TYPE_LIST);
VORN_XML_DECLARATION(CXmlStack, XML_ELEMENT_STACK, VALUE_TYPE_STACK);
VORN_XML_DECLARATION(CXmlQueue, XML_ELEMENT_QUEUE, VALUE_TYPE_QUEUE);
// Value types 32 to 43: the registry makes no value of them.
VORN_XML_DECLARATION(CXmlLongMap, XML_ELEMENT_LONG_MAP, 32);
VORN_XML_DECLARATION(CXmlLongMapIterator, XML_ELEMENT_LONG_MAP_ITERATOR, 33);
VORN_XML_DECLARATION(CXmlStringMap, XML_ELEMENT_STRING_MAP, 34);
VORN_XML_DECLARATION(CXmlStringMapIterator, XML_ELEMENT_STRING_MAP_ITERATOR, 35);
VORN_XML_DECLARATION(CXmlStringString, XML_ELEMENT_STRING_STRING, 36);
VORN_XML_DECLARATION(CXmlStringStringIterator, XML_ELEMENT_STRING_STRING_ITERATOR, 37);
VORN_XML_DECLARATION(CXmlLongString, XML_ELEMENT_LONG_STRING, 42);
VORN_XML_DECLARATION(CXmlLongStringIterator, XML_ELEMENT_LONG_STRING_ITERATOR, 43);
VORN_XML_DECLARATION(CXmlLong, XML_ELEMENT_LONG, VALUE_TYPE_LONG);
VORN_XML_DECLARATION(CXmlLongLong, XML_ELEMENT_LONG_LONG, 40);
VORN_XML_DECLARATION(CXmlLongLongIterator, XML_ELEMENT_LONG_LONG_ITERATOR, 41);
VORN_XML_DECLARATION(CXmlStringLong, XML_ELEMENT_STRING_LONG, 38);
VORN_XML_DECLARATION(CXmlStringLongIterator, XML_ELEMENT_STRING_LONG_ITERATOR, 39);
VORN_XML_DECLARATION(CXmlVector, XML_ELEMENT_VECTOR, VALUE_TYPE_VECTOR);
VORN_XML_DECLARATION(CXmlHashMapIterator, XML_ELEMENT_HASH_MAP_ITERATOR,
                     VALUE_TYPE_HASHMAP_ITERATOR);
VORN_XML_DECLARATION(CXmlListIterator, XML_ELEMENT_LIST_ITERATOR, VALUE_TYPE_LIST_ITERATOR);
VORN_XML_DECLARATION(CXmlVectorIterator, XML_ELEMENT_VECTOR_ITERATOR, VALUE_TYPE_VECTOR_ITERATOR);
VORN_XML_DECLARATION(CXmlArray, XML_ELEMENT_ARRAY, VALUE_TYPE_ARRAY);
VORN_XML_DECLARATION(CXmlArrayIterator, XML_ELEMENT_ARRAY_ITERATOR, VALUE_TYPE_ARRAY_ITERATOR);
VORN_XML_DECLARATION(CXmlParams, XML_ELEMENT_PARAMS, VALUE_TYPE_PARAMS);
VORN_XML_DECLARATION(CXmlPointer, XML_ELEMENT_POINTER, VALUE_TYPE_POINTER);
VORN_XML_DECLARATION(CXmlPyVariable, XML_ELEMENT_PY_VARIABLE, VALUE_TYPE_PYVARIABLE);
VORN_XML_DECLARATION(CXmlBytes, XML_ELEMENT_BYTES, VALUE_TYPE_BYTES);
VORN_XML_DECLARATION(CXmlDataTypeObject, XML_ELEMENT_DATA_TYPE_OBJECT, VALUE_TYPE_OBJECT);
VORN_XML_DECLARATION(CXmlVariable, XML_ELEMENT_VARIABLE, VALUE_TYPE_VARIABLE);

#undef VORN_XML_DECLARATION
