// The keyed container operations insert, update, remove, lookup and clear,
// and the steps every container operation element shares: finding the
// container variable and building a key or element value of the
// container's declared type from attribute text.
#pragma once

#include <string>

#include "element/XmlLeafElement.h"
#include "nimbbase/AWString.h"

class CDataTypeContainer;
class CValueObject;

namespace XmlContainerSteps {

// The variable of name: the lookup's own code when no scope holds it (10011),
// else 0 with the value (null for an entry without one) and the value as a
// container (null when it is none).
int FindContainer(CXmlContext* context, const std::string& name, CValueObject** value,
                  CDataTypeContainer** container);

// A new value of typeName with text evaluated into it, or null (nothing left
// behind) when it cannot be made or the evaluation fails; made tells which.
CValueObject* MakeValue(CXmlContext* context, const CAWString& typeName, const std::string& text,
                        bool& made);

// Gives a value the element built and did not hand over back to its engine.
void Release(CValueObject* value);

}  // namespace XmlContainerSteps

class CXmlInsert : public CXmlLeafElementT<CXmlInsert, XML_ELEMENT_INSERT, 3> {
public:
    static constexpr const char* kFailureTrace = "insert xml element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlUpdate : public CXmlLeafElementT<CXmlUpdate, XML_ELEMENT_UPDATE, 3> {
public:
    static constexpr const char* kFailureTrace = "update xml element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlRemove : public CXmlLeafElementT<CXmlRemove, XML_ELEMENT_REMOVE, 3> {
public:
    static constexpr const char* kFailureTrace = "remove element exec error";
    int Execute(CXmlContext* context) override;
};

// lookup: the value stored under key goes into the output variable by
// assignment, or, with reference "true", the output name is bound to the
// stored value itself in the current context.  A missing key answers 10011
// with a trace.
class CXmlLookup : public CXmlLeafElementT<CXmlLookup, XML_ELEMENT_LOOKUP, 4> {
public:
    static constexpr const char* kFailureTrace = "lookup element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlClear : public CXmlLeafElementT<CXmlClear, XML_ELEMENT_CLEAR, 1> {
public:
    static constexpr const char* kFailureTrace = "clear exec begin error";
    int Execute(CXmlContext* context) override;
};
