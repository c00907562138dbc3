/*
 * Carries out set. FindTarget locates the variable to change: a public member of a class object
 * named by class, a current-class member when GetScopePrefix reports SCOPE_PREFIX_THISCLASS, or a
 * plain variable. Execute then picks a path. With a parameter name, given literally or evaluated
 * from paramvarname, StoreParam stores a value into a params set or into a variable's parameter
 * table. With reference "true" the name is rebound to another variable. A params-kind variable is
 * assigned from a named source, and any other target has value evaluated into it. Failures trace
 * the element's name and clear the next step.
 */
#include "element/XmlSet.h"

#include <cctype>
#include <cstdio>

#include "engine/ClassObject.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"

// Indices 1 to 8 map to name, attr, value, paramname, paramvarname, reset, class and reference; in
// this file attr is only stored and dumped.
std::string* CXmlSet::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strName;
        case 2:
            return &m_strAttr;
        case 3:
            return &m_strValue;
        case 4:
            return &m_strParamName;
        case 5:
            return &m_strParamVarName;
        case 6:
            return &m_strReset;
        case 7:
            return &m_strClass;
        case 8:
            return &m_strReference;
        default:
            return nullptr;
    }
}

// Only ASCII A to Z are lowered, so "TRUE" becomes "true" and matches StoreParam's check; other
// bytes pass unchanged.
void CXmlSet::SetReset(const std::string& text) {
    m_strReset = text;
    for (char& c : m_strReset) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

// A null out is rejected with AW_ERROR_INVALID_ARG; otherwise *out is nulled and
// AW_ERROR_NULL_POINTER reports that there is no child.
int CXmlSet::GetFirstChild(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    return AW_ERROR_NULL_POINTER;
}

int CXmlSet::ExecBegin(CXmlContext* context) {
    // As ExecuteThenBegin, but the trace line is made only for a failure: a
    // handler that counts events runs a set on every one of them.
    const int result = Execute(context);
    if (result == AW_OK) {
        return SetXIatBegin(context);
    }
    // The element's name is added to the trace so that the failing set can be told apart.
    MarkupvmTrace(("set xml element exec error,name=" + m_strName).c_str());
    if (context != nullptr) {
        context->SetNextStep(nullptr, nullptr);
    }
    return result;
}

int CXmlSet::FindTarget(CXmlContext* context, CValueObject** target) {
    *target = nullptr;
    if (!m_strClass.empty()) {
        CValueObject* holder = nullptr;
        // With class given, that variable must hold an object whose value is a class instance, and
        // name is looked up among its public variables.
        const int found = context->FindVariable(m_strClass, &holder);
        if (found != AW_OK) {
            // A missing class variable is printed to stdout and its own lookup code is returned;
            // the other class failures give AW_ERROR_FAILURE.
            printf("Set class not defined with name:%s\n", m_strClass.c_str());
            return found;
        }
        if (holder == nullptr || holder->GetTypeId() != VALUE_TYPE_OBJECT) {
            return AW_ERROR_FAILURE;
        }
        CValueObject* object = static_cast<CDataTypeObject*>(holder)->GetValue();
        if (object == nullptr || object->GetTypeId() != VALUE_TYPE_CLASS ||
            static_cast<CClassObject*>(object)->FindPublicVariable(m_strName, target) != AW_OK) {
            return AW_ERROR_FAILURE;
        }
    } else {
        size_t length = 0;
        // With a prefix of length n, name minus its first n characters is the member; a bare
        // prefix leaves the member empty and fails.
        if (GetScopePrefix(m_strName, length) == SCOPE_PREFIX_THISCLASS) {
            const std::string member = m_strName.substr(length);
            if (member.empty() || context->FindClassVariable(member, target, nullptr) != AW_OK) {
                return AW_ERROR_FAILURE;
            }
        } else {
            // The lookup code is ignored; the null check on *target below decides the result.
            context->FindVariable(m_strName, target);
        }
    }
    return *target != nullptr ? AW_OK : AW_ERROR_FAILURE;
}

int CXmlSet::Execute(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    bool byReference = false;
    // reference must be empty, "true" or "false" exactly; any other text fails the step, "TRUE"
    // included, since SetReference does not lower it.
    if (m_strReference == "true") {
        byReference = true;
    } else if (!m_strReference.empty() && m_strReference != "false") {
        return AW_ERROR_FAILURE;
    }
    if (m_strName.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* target = nullptr;
    int result = FindTarget(context, &target);
    if (result != AW_OK) {
        return result;
    }
    std::string paramName;
    // paramvarname takes precedence over paramname: its text is evaluated to a string that names
    // the parameter.
    if (!m_strParamVarName.empty()) {
        CDataTypeString name(context->GetContextEngine());
        result = context->Evaluate(m_strParamVarName, &name);
        if (result != AW_OK) {
            return result;
        }
        paramName = name.GetValue();
    } else {
        paramName = m_strParamName;
    }
    // Any non-empty parameter name routes to StoreParam, so reference then applies to the
    // parameter rather than to name.
    if (!paramName.empty()) {
        return StoreParam(context, target, paramName, byReference);
    }
    if (byReference) {
        // On this path value names the source variable, and the target found above is not used.
        CValueObject* source = nullptr;
        if (context->FindVariable(m_strValue, &source) != AW_OK || source == nullptr) {
            return AW_ERROR_FAILURE;
        }
        // Rebinding the name disposes of the variable it held, and the
        // source may be that very variable or live inside it (an element
        // of the container the name held): such a source is gone with it,
        // and the binding is refused rather than made to freed memory.
        const CValueRef held(source);
        // The name is removed before held is checked, so held reads null exactly when the removal
        // took the source with it.
        context->RemoveVariable(m_strName);
        if (held.Get() == nullptr) {
            MarkupvmTrace(("set reference refused, the value went with the variable it "
                           "replaced, name=" +
                           m_strName + ",value=" + m_strValue)
                              .c_str());
            return AW_ERROR_FAILURE;
        }
        return context->AddReference(m_strName, source) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
    }
    // A params-kind variable receives the named source object through Assign, so here value names
    // a variable rather than an expression.
    if (target->GetTypeId() == VALUE_TYPE_VARIABLE &&
        static_cast<CDataTypeVariable*>(target)->GetKind() == CDataTypeVariable::KIND_PARAMS) {
        CValueObject* source = nullptr;
        if (context->FindVariable(m_strValue, &source) != AW_OK || source == nullptr) {
            return AW_ERROR_FAILURE;
        }
        target->Assign(source);
        return AW_OK;
    }
    // The remaining targets must be data types, which Evaluate writes into directly; a failing
    // evaluation's code is folded into AW_ERROR_FAILURE.
    if (!target->IsDataType()) {
        return AW_ERROR_FAILURE;
    }
    return context->Evaluate(m_strValue, static_cast<CDataTypeBase*>(target)) == AW_OK
               ? AW_OK
               : AW_ERROR_FAILURE;
}

int CXmlSet::StoreParam(CXmlContext* context, CValueObject* target, const std::string& paramName,
                        bool byReference) {
    CMarkupvm* engine = context->GetContextEngine();
    const CAWString name(paramName.data(), paramName.size());
    // Compared exactly, which relies on SetReset having lowered the text; a reset calls ResetParam
    // just before SetParam.
    const bool reset = m_strReset == "true";
    // A params target gets a fresh value of its declared value type, made by name.
    if (target->GetTypeId() == VALUE_TYPE_PARAMS) {
        CDataTypeParams* params = static_cast<CDataTypeParams*>(target);
        IParams* table = params->GetIParams();
        CValueObject* made =
            engine != nullptr ? engine->CreateDataTypeByName(params->GetValueType()) : nullptr;
        // A missing table or a type that cannot be made is no failure: the step succeeds with
        // nothing stored.
        if (table == nullptr || made == nullptr) {
            if (made != nullptr) {
                engine->DestroyDataType(made);
            }
            return AW_OK;
        }
        if (!byReference) {
            // A value that is no data type or fails to evaluate is released, and the step still
            // returns AW_OK.
            if (!made->IsDataType() ||
                context->Evaluate(m_strValue, static_cast<CDataTypeBase*>(made)) != AW_OK) {
                engine->DestroyDataType(made);
                return AW_OK;
            }
            // The reset comes only after the value is ready, so a failed evaluation leaves the
            // table as it was.
            if (reset) {
                table->ResetParam();
            }
            table->SetParam(name, made);
            return AW_OK;
        }
        // By reference the made value is not needed and is released at once; the named variable is
        // cloned instead.
        engine->DestroyDataType(made);
        CValueObject* source = nullptr;
        if (context->FindVariable(m_strValue, &source) != AW_OK || source == nullptr) {
            return AW_ERROR_FAILURE;
        }
        // The set owns and destroys what it holds, and the variable stays
        // its context's: the set gets a copy rather than a value that both
        // would destroy.
        CValueObject* copy = source->Clone();
        if (copy == nullptr) {
            return AW_ERROR_FAILURE;
        }
        if (reset) {
            table->ResetParam();
        }
        table->SetParam(name, copy);
        return AW_OK;
    }
    // A variable target uses its own parameter table, and value is evaluated here even when
    // reference is set.
    if (target->GetTypeId() == VALUE_TYPE_VARIABLE) {
        IParams* table = static_cast<CDataTypeVariable*>(target)->GetParams();
        if (table == nullptr) {
            return AW_ERROR_FAILURE;
        }
        CValueObject* value = nullptr;
        bool isNew = false;
        if (context->EvaluateToValue(m_strValue, &value, isNew) != AW_OK || value == nullptr) {
            return AW_ERROR_FAILURE;
        }
        // A value that EvaluateToValue did not newly make is an existing object, so it is cloned
        // before the table takes it.
        if (!isNew) {
            value = value->Clone();
            if (value == nullptr) {
                return AW_ERROR_FAILURE;
            }
        }
        if (reset) {
            table->ResetParam();
        }
        table->SetParam(name, value);
        return AW_OK;
    }
    // Any other target type fails.
    return AW_ERROR_FAILURE;
}

// class and reference are not written in the dump.
int CXmlSet::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlSet:  "
        << "(name=" << m_strName << " paramname=" << m_strParamName
        << " paramvarname=" << m_strParamVarName << "  attr=" << m_strAttr
        << "  reset=" << m_strReset << "  value=" << m_strValue << ")\n\n";
    return AW_OK;
}
