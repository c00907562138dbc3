// The event elements: the events element that holds handlers, and onevent,
// a handler whose body a run of the event router steps through.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CValueObject;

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

// What raise and forward share: Execute when entered; a failure writes the
// element's error text and ends the run.
class CXmlEventPostElement : public CXmlElement {
public:
    int ExecBegin(CXmlContext* context) override;

protected:
    virtual const char* GetErrorText() const = 0;
};

template <class T, int TypeId>
class CXmlEventPostElementT : public CXmlElementT<T, TypeId, CXmlEventPostElement> {};

// "raise": makes an event and queues it for this or another session (by
// bundleid), aimed at a class object or at none.  It is handled on a later
// turn of the engine thread, never inside the raising step.
class CXmlRaise : public CXmlEventPostElementT<CXmlRaise, XML_ELEMENT_RAISE> {
public:
    int Execute(CXmlContext* context) override;
    // The raise runs only when a run steps to it.
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    const char* GetErrorText() const override { return "xml element exec error"; }
    std::string* GetStringMember(unsigned index) override;

private:
    int FindTarget(CXmlContext* context, CValueObject** target);

    std::string m_strEvent;
    std::string m_strName;
    std::string m_strParams;
    std::string m_strBundleId;
    std::string m_strMessageBlock;
    std::string m_strTargetClass;
    std::string m_strDetachClass;
};

// "forward": hands the event being handled on to the session bundleid names.
// Every context of the run lets go of it, so that nothing here refers to an
// event that now belongs to the queue and then to the other session.
class CXmlForward : public CXmlEventPostElementT<CXmlForward, XML_ELEMENT_FORWARD> {
public:
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    const char* GetErrorText() const override { return "forward element exec error"; }
    std::string* GetStringMember(unsigned index) override {
        return index == 1 ? &m_strBundleId : nullptr;
    }

private:
    std::string m_strBundleId;
};
