// switch, case and default: the switch enters the case whose integer value
// equals its expression, else the default, else it is left; from there the
// walk runs on through the following children of the switch.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CXmlSwitch : public CXmlElementT<CXmlSwitch, XML_ELEMENT_SWITCH> {
public:
    int ExecBegin(CXmlContext* context) override;
    int Execute(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strValue;
};

class CXmlCase : public CXmlElementT<CXmlCase, XML_ELEMENT_CASE> {
public:
    int Dump(unsigned level, std::ostream& out) override;
    void SetValue(int value) { m_nValue = value; }
    int GetValue() const { return m_nValue; }

private:
    int m_nValue = 0;
};

class CXmlDefault : public CXmlElementT<CXmlDefault, XML_ELEMENT_DEFAULT> {
public:
    int Dump(unsigned level, std::ostream& out) override;
};
