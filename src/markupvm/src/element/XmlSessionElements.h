// The elements that manage the engine's other sessions (bundles) by id when
// the interpreter enters them: createbundle starts a session on a page,
// destroybundle ends one (its shutdown handler first), activebundle and
// deactivebundle queue "bundleapp.active" and "~bundleapp.deactive" to one.
#pragma once

#include <string>

#include "element/XmlElement.h"

// What the four share: Execute when entered; a failure writes the class's
// error text and ends the run; the end of the running session itself
// (40005) ends the run without an error.
class CXmlSessionElement : public CXmlElement {
public:
    int ExecBegin(CXmlContext* context) override;

protected:
    virtual const char* GetErrorText() const = 0;
    // The session id bundleid evaluates to, into id: 0 or the evaluation's code.
    int EvaluateId(CXmlContext* context, const std::string& bundleId, int& id);
};

template <class T, int TypeId>
class CXmlSessionElementT : public CXmlElementT<T, TypeId, CXmlSessionElement> {};

// "createbundle": a new session of the evaluated id on the evaluated page.
class CXmlNewSession : public CXmlSessionElementT<CXmlNewSession, XML_ELEMENT_NEW_SESSION> {
public:
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

    // How many createbundle steps may run inside one another (a new
    // session's startup handler making the next session).
    static const int kMaxNesting = 16;

protected:
    const char* GetErrorText() const override { return "new session element exec error"; }
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strBundleId;
    std::string m_strSrc;
    std::string m_strParams;
};

// "destroybundle": the session's shutdown handler runs, then the session
// goes; an id without a session is no failure.  Naming the running session
// itself ends the run (40005) and the session once its dispatch returns.
class CXmlDeleteSession
    : public CXmlSessionElementT<CXmlDeleteSession, XML_ELEMENT_DELETE_SESSION> {
public:
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    const char* GetErrorText() const override { return "delete session element exec error"; }
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strBundleId;
};

// "activebundle" and "deactivebundle": the event for the session, queued to
// a later turn of the engine thread.
class CXmlActiveBundle : public CXmlSessionElementT<CXmlActiveBundle, XML_ELEMENT_ACTIVE_BUNDLE> {
public:
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    const char* GetErrorText() const override { return "active bundle xml element exec error"; }
    std::string* GetStringMember(unsigned index) override {
        return index == 1 ? &m_strBundleId : nullptr;
    }

private:
    std::string m_strBundleId;
};

class CXmlDeactiveBundle
    : public CXmlSessionElementT<CXmlDeactiveBundle, XML_ELEMENT_DEACTIVE_BUNDLE> {
public:
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    const char* GetErrorText() const override { return "deactivebundle element exec error"; }
    std::string* GetStringMember(unsigned index) override {
        return index == 1 ? &m_strBundleId : nullptr;
    }

private:
    std::string m_strBundleId;
};
