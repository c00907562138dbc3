// The elements that call functions of the host program when the interpreter
// leaves them: "application" and "remotecall" (the host's OnRemoteCall, now),
// "localcall" (the host's OnLocalCall, whose output map lands in a "params"
// variable) and "remoteeventcall" (the host's OnRemoteEventCall, later, on
// the network thread).  Each gathers a function name, a parameter set and at
// most one payload; a failure ends the run.
#pragma once

#include <cstdint>
#include <string>

#include "element/XmlElement.h"

class CAWMessageBlock;

// What the four share: Run does nothing, the call is made when the element
// is left (its children, the payload, have run by then), and a failed call
// writes the element's error text and ends the run.
class CXmlCallElement : public CXmlStateObject {
public:
    int Run(CXmlContext* context) override;
    int ExecEnd(CXmlContext* context) override;

protected:
    virtual const char* GetErrorText() const = 0;
    // "Begin Dump <banner>(method = ..  params = ..)".
    int DumpCall(unsigned level, std::ostream& out, const char* banner, const std::string& method,
                 const std::string& params);
};

template <class T, int TypeId>
class CXmlCallElementT : public CXmlElementT<T, TypeId, CXmlCallElement> {};

// "application": the host's OnRemoteCall under the event attribute's name,
// with the string entries of the params variable and the text of an
// "applicationdata" first child as payload.  An empty event calls nothing.
class CXmlApplication : public CXmlCallElementT<CXmlApplication, XML_ELEMENT_APPLICATION> {
public:
    enum { METHOD_OTHER = 0, METHOD_GET_PARAM = 1, METHOD_SET_PARAM = 2, METHOD_LOCAL_CALL = 3 };

    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

    // The method text and its id ("getParam" 1, "setParam" 2,
    // "LocalCallRequest" 3, any other text 0; exact match).
    void SetMethod(const std::string& method);
    const std::string& GetMethod() const { return m_strMethod; }
    int32_t GetMethodId() const { return m_nMethodId; }

protected:
    const char* GetErrorText() const override { return "application element exec error"; }
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strMethod;
    std::string m_strParams;
    std::string m_strEvent;
    int32_t m_nMethodId = METHOD_OTHER;
};

// "localcall": the host's OnLocalCall with the string entries of the inparam
// set; the host's output map replaces the entries of the outparam set.
class CXmlLocalCall : public CXmlCallElementT<CXmlLocalCall, XML_ELEMENT_LOCAL_CALL> {
public:
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    const char* GetErrorText() const override { return "localcall element exec error"; }
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strMethod;
    std::string m_strInParam;
    std::string m_strOutParam;
};

// "remotecall": the host's OnRemoteCall with the parameters params evaluates
// to and the payload of the first child.
class CXmlRemoteCall : public CXmlCallElementT<CXmlRemoteCall, XML_ELEMENT_REMOTE_CALL> {
public:
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    const char* GetErrorText() const override { return "remotecall element exec error"; }
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strMethod;
    std::string m_strParams;
};

// "remoteeventcall": as remotecall, queued to the network thread; the payload
// is the message block msgblock evaluates to, else the first child's.
class CXmlRemoteEventCall
    : public CXmlCallElementT<CXmlRemoteEventCall, XML_ELEMENT_REMOTE_EVENT_CALL> {
public:
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    const char* GetErrorText() const override { return "remotecall element exec error"; }
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strMethod;
    std::string m_strParams;
    std::string m_strMsgBlock;
};
