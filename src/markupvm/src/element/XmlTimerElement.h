// "timer": starts a periodic timer into an object variable ("StartTimer") or
// stops the timer a variable holds ("StopTimer").
#pragma once

#include <string>

#include "element/XmlElement.h"

class CXmlTime : public CXmlElementT<CXmlTime, XML_ELEMENT_TIME> {
public:
    int Execute(CXmlContext* context) override;
    // Execute when left; a failure ends the run.
    int ExecEnd(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strName;
    std::string m_strMethod;
    std::string m_strTimeout;
    std::string m_strEvent;
};
