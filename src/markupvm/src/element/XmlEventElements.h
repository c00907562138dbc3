// The event elements: the events element that holds handlers, and onevent,
// a handler whose body a run of the event router steps through.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CXmlEvents : public CXmlElementT<CXmlEvents, XML_ELEMENT_EVENTS> {
public:
    // Handlers inside an events element run only as handlers.
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    int MergeInto(CXmlRoot* root) override;
    // Adopts deep copies of the onevent children of other whose event text
    // the parent root can still register.
    virtual int Merge(CXmlElement* other);
};

class CXmlOnEvent : public CXmlElementT<CXmlOnEvent, XML_ELEMENT_ON_EVENT> {
public:
    // Pushes the handler as the run's label scope, then enters the body.
    int ExecBegin(CXmlContext* context) override;
    // Ends the run: no next step, the scope popped, 40009.
    int ExecEnd(CXmlContext* context) override;
    int SetXIatEnd(CXmlContext* context) override;
    // The body in order: 40001 answers at once, 40004 ends the body with 0.
    int Run(CXmlContext* context) override;
    bool IsScope() override { return true; }
    int Dump(unsigned level, std::ostream& out) override;

    const std::string& GetEvent() const { return m_strEvent; }
    void SetEvent(const std::string& event) { m_strEvent = event; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strEvent;
};
