// The script elements: "script" runs its text as JavaScript, "evaluatescript"
// evaluates an expression into a string variable, "python" runs its text as
// Python after template expansion, and "pythonfile" runs a Python file of the
// project home.  All act when entered.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CXmlScript : public CXmlElementT<CXmlScript, XML_ELEMENT_SCRIPT> {
public:
    ~CXmlScript() override = default;

    // The text run as JavaScript, its result dropped: 0, or 10001 for an
    // empty text or a failed script.
    int Execute(CXmlContext* context) override;
    int ExecBegin(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

    const std::string& GetScript() const { return m_strScript; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strScript;
};

class CXmlEvaluateScript : public CXmlElementT<CXmlEvaluateScript, XML_ELEMENT_EVALUATE_SCRIPT> {
public:
    ~CXmlEvaluateScript() override = default;

    // The work happens only when the interpreter enters the element.
    int Execute(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int ExecBegin(CXmlContext* context) override;

    const std::string& GetInput() const { return m_strInput; }
    const std::string& GetOutput() const { return m_strOutput; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strInput;
    std::string m_strOutput;
};

class CXmlPython : public CXmlElementT<CXmlPython, XML_ELEMENT_PYTHON> {
public:
    ~CXmlPython() override = default;

    // The text, its template parts expanded, run as Python in the engine's
    // sub-interpreter with this context as the module's running context: 0,
    // or 10001 for an empty text, a failed expansion or a Python exception.
    int Execute(CXmlContext* context) override;
    int ExecBegin(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

    const std::string& GetScript() const { return m_strScript; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strScript;
};

class CXmlPythonFile : public CXmlElementT<CXmlPythonFile, XML_ELEMENT_PYTHON_FILE> {
public:
    ~CXmlPythonFile() override = default;

    // The work happens only when the interpreter enters the element.
    int Execute(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int ExecBegin(CXmlContext* context) override;

    const std::string& GetFile() const { return m_strFile; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strFile;
};
