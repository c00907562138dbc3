// set: assigns a value to a variable, binds a name to another variable by
// reference, or stores a value under a parameter name in a parameter set.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CValueObject;

class CXmlSet : public CXmlElementT<CXmlSet, XML_ELEMENT_SET> {
public:
    int ExecBegin(CXmlContext* context) override;
    int Execute(CXmlContext* context) override;
    // A leaf: its children are never stepped.
    int GetFirstChild(CXmlElement** out) override;
    int Dump(unsigned level, std::ostream& out) override;

    // Stored lower-cased.
    void SetReset(const std::string& text);
    void SetReference(const std::string& text) { m_strReference = text; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    int FindTarget(CXmlContext* context, CValueObject** target);
    int StoreParam(CXmlContext* context, CValueObject* target, const std::string& paramName,
                   bool byReference);

    std::string m_strName;
    std::string m_strAttr;
    std::string m_strValue;
    std::string m_strParamName;
    std::string m_strParamVarName;
    std::string m_strReset;
    std::string m_strClass;
    std::string m_strReference;
};
