// "function" (a definition or a call site, by where it stands) and
// "parameters" (the arguments of a call, or what a definition takes of them).
#pragma once

#include <string>

#include "element/XmlElement.h"

class CXmlFunction : public CXmlElementT<CXmlFunction, XML_ELEMENT_FUNCTION> {
public:
    enum EKind {
        KIND_ROOT_BLOCK = 0,  // unnamed, directly under the page root
        KIND_BLOCK = 1,       // unnamed, elsewhere
        KIND_DEFINITION = 2,  // named under the root, or in a class section
        KIND_CALL = 3,        // named (or with a callback) elsewhere
    };

    // A definition pushes itself as the run's label scope; then the body.
    int ExecBegin(CXmlContext* context) override;
    // A definition pops its scope; then SetXIatEnd.
    int ExecEnd(CXmlContext* context) override;
    // A definition returns (40013); a block goes on; a call site calls.
    int SetXIatEnd(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    bool IsScope() override { return m_nKind == KIND_DEFINITION; }
    int MergeInto(CXmlRoot* root) override;

    int GetKind() const override { return m_nKind; }
    void SetKind(int kind) { m_nKind = kind; }
    // The access mark a class object gave the function (0 when none).
    int GetAccess() const { return m_nAccess; }
    void SetAccess(int mark) { m_nAccess = mark; }
    const std::string& GetName() const { return m_strName; }

    CXmlFunction() = default;
    // A copy takes the kind; its access mark starts at 0.
    CXmlFunction(const CXmlFunction& other)
        : CXmlElementT(other),
          m_strName(other.m_strName),
          m_strCallback(other.m_strCallback),
          m_strClass(other.m_strClass),
          m_nKind(other.m_nKind) {}

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    int Call(CXmlContext* context);

    std::string m_strName;
    std::string m_strCallback;
    std::string m_strClass;
    int m_nKind = KIND_ROOT_BLOCK;
    int m_nAccess = 0;
};

class CXmlParameters : public CXmlElementT<CXmlParameters, XML_ELEMENT_PARAMETERS> {
public:
    // A definition's parameters take over the caller's call-parameter table;
    // a call site's have nothing to do; other kinds fail (10001).
    int ExecBegin(CXmlContext* context) override;
    // A definition's parameters empty the table they took over.
    int ExecEnd(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

    int GetKind() const override { return m_nKind; }
    void SetKind(int kind) { m_nKind = kind; }

private:
    int m_nKind = 0;
};
