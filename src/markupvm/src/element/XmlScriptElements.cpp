/*
 * Runs the script elements when the interpreter enters them. script passes its text to the
 * context's Evaluate. evaluatescript evaluates its input into a temporary string and copies the
 * result into an existing string variable. python expands its text as a template and runs it, and
 * pythonfile runs a file confined to the project home. The two Python elements build a
 * CXmlPyEvaluation from the engine's Python engine and the context for one run, and on failure
 * they clear the context's next step before returning AW_ERROR_FAILURE.
 */
#include "element/XmlScriptElements.h"

#include <cstdio>

#include "element/XmlFileElements.h"
#include "engine/Markupvm.h"
#include "engine/PythonEngine.h"
#include "engine/PythonModule.h"
#include "engine/XmlContext.h"
#include "values/DataTypeString.h"

namespace {

// Yields null when the context or its engine is missing; that null is still handed to
// CXmlPyEvaluation.
CPythonEngine* PythonOf(CXmlContext* context) {
    CMarkupvm* engine = context != nullptr ? context->GetContextEngine() : nullptr;
    return engine != nullptr ? engine->GetPythonEngine() : nullptr;
}

}  // namespace

int CXmlScript::Execute(CXmlContext* context) {
    if (context == nullptr || m_strScript.empty()) {
        return AW_ERROR_FAILURE;
    }
    // Evaluate's own code is not passed on: any failure becomes AW_ERROR_FAILURE.
    return context->Evaluate(m_strScript, nullptr) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

int CXmlScript::ExecBegin(CXmlContext* context) {
    return ExecuteThenBegin(context, "script element exec error");
}

int CXmlScript::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlScript:  (scriptBody = " << m_strScript << ")\n\n";
    return AW_OK;
}

std::string* CXmlScript::GetStringMember(unsigned index) {
    return index == 1 ? &m_strScript : nullptr;
}

int CXmlEvaluateScript::Execute(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlEvaluateScript::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlEvaluateScript::ExecBegin(CXmlContext* context) {
    CMarkupvm* engine = context != nullptr ? context->GetContextEngine() : nullptr;
    if (engine == nullptr || m_strOutput.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    // The output must already exist as a string variable; an empty input is refused only after
    // that lookup.
    if (context->FindVariable(m_strOutput, &variable) != AW_OK || variable == nullptr ||
        variable->GetTypeId() != VALUE_TYPE_STRING || m_strInput.empty()) {
        return AW_ERROR_FAILURE;
    }
    // The evaluation writes into a temporary string, so the variable changes only on success, and
    // the temporary is destroyed on both outcomes.
    CValueObject* made = engine->CreateDataType(VALUE_TYPE_STRING);
    if (made == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeString* temporary = static_cast<CDataTypeString*>(made);
    const int result = context->Evaluate(m_strInput, temporary);
    if (result == AW_OK) {
        static_cast<CDataTypeString*>(variable)->SetValue(temporary->ToString());
    }
    engine->DestroyDataType(temporary);
    // Here the evaluation's own code is returned rather than AW_ERROR_FAILURE.
    if (result != AW_OK) {
        return result;
    }
    return SetXIatBegin(context);
}

std::string* CXmlEvaluateScript::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strInput;
        case 2:
            return &m_strOutput;
        default:
            return nullptr;
    }
}

int CXmlPython::Execute(CXmlContext* context) {
    if (context == nullptr || m_strScript.empty()) {
        return AW_ERROR_FAILURE;
    }
    std::string expanded;
    // A failed expansion clears the next step, just as a failed run does.
    if (context->EvaluateTemplate(m_strScript, expanded) != AW_OK) {
        context->SetNextStep(nullptr, nullptr);
        return AW_ERROR_FAILURE;
    }
    int ran = -1;
    {
        CXmlPyEvaluation evaluation(PythonOf(context), context);
        ran = evaluation.RunString(expanded.c_str());
    }
    if (ran != 0) {
        context->SetNextStep(nullptr, nullptr);
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CXmlPython::ExecBegin(CXmlContext* context) {
    return ExecuteThenBegin(context, "script python element exec error");
}

int CXmlPython::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlPython:  (scriptBody = " << m_strScript << ")\n\n";
    return AW_OK;
}

std::string* CXmlPython::GetStringMember(unsigned index) {
    return index == 1 ? &m_strScript : nullptr;
}

int CXmlPythonFile::Execute(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlPythonFile::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlPythonFile::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // ran stays -1 unless RunFile is reached, so an empty file attribute, a path that
    // ConfineXmlFilePath returns empty or a file that cannot be opened all fail the same way a
    // Python error does.
    int ran = -1;
    // The file must lie in the project home, like every path a page names;
    // a relative path is taken from the home.
    const std::string path = m_strFile.empty() ? std::string() : ConfineXmlFilePath(m_strFile);
    if (!path.empty()) {
        // The e in the mode asks glibc to open the file close-on-exec.
        FILE* file = fopen(path.c_str(), "re");
        if (file != nullptr) {
            {
                CXmlPyEvaluation evaluation(PythonOf(context), context);
                ran = evaluation.RunFile(file, path.c_str());
            }
            fclose(file);
        }
    }
    if (ran != 0) {
        context->SetNextStep(nullptr, nullptr);
        return AW_ERROR_FAILURE;
    }
    // Only a successful run goes on to SetXIatBegin.
    return SetXIatBegin(context);
}

std::string* CXmlPythonFile::GetStringMember(unsigned index) {
    return index == 1 ? &m_strFile : nullptr;
}
