/*
 * Turns a declaration element into a value when the interpreter reaches it. ExecBegin runs Execute
 * and, on success, goes through the base begin logic; GetFirstChild here reports no child, so that
 * step leads to the element's own end. Execute picks the job from the parent. Inside call
 * arguments it stores a parameter in the running context, and inside formal parameters it claims
 * that parameter as a local variable or reference. Inside a class section it does nothing, and
 * anywhere else it declares a variable or reference in the local or global context. Values come
 * from the engine's registry through MakeValue and go back through Dispose when a later step
 * fails.
 */
#include "element/XmlDeclareElements.h"

#include <cstdio>

#include "element/XmlRoot.h"
#include "engine/ClassObject.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "values/DataTypeBase.h"

namespace {

CAWString AwText(const std::string& text) {
    return CAWString(text.data(), text.size());
}

void Trace(const std::string& text) {
    MarkupvmTrace(text.c_str());
}

// A value made for the declaration goes back to the registry.
void Dispose(CMarkupvm* engine, CValueObject* value) {
    if (value == nullptr) {
        return;
    }
    // With an engine, the registry that made the value takes it back; without one, the value
    // destroys itself.
    if (engine != nullptr) {
        engine->DestroyDataType(value);
    } else {
        value->Destroy();
    }
}

// Whether the global context itself owns value: a reference registered in
// the global context outlives every handler and session, so it may only
// refer to a variable that lives as long.
bool OwnedByGlobal(CXmlContext* global, CValueObject* value) {
    // Compares pointers, not names, so a value the global context holds under any name counts,
    // while one held only by a local scope does not.
    for (const auto& entry : global->GetVariables()) {
        if (entry.second == value) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Maps attribute slots 1 to 6 to their fields. Any other index, 0 included, gives null, so
// SetStringAttr ignores it and GetStringAttr returns an empty string. In, out and global are set
// only through their setters.
std::string* CXmlDataTypeBase::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strName;
        case 2:
            return &m_strKeyType;
        case 3:
            return &m_strValueType;
        case 4:
            return &m_strValue;
        case 5:
            return &m_strSize;
        case 6:
            return &m_strReference;
        default:
            return nullptr;
    }
}

// Sets out to null and reports AW_ERROR_NULL_POINTER. The base SetXIatBegin therefore sends the
// next step to this element's own end handler, and written children are skipped.
int CXmlDataTypeBase::GetFirstChild(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    return AW_ERROR_NULL_POINTER;
}

int CXmlDataTypeBase::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlDataTypeBase:  \n";
    return AW_OK;
}

// On failure the next step is cleared to null, and the error code goes back to the caller.
int CXmlDataTypeBase::ExecBegin(CXmlContext* context) {
    const int result = Execute(context);
    if (result == AW_OK) {
        return SetXIatBegin(context);
    }
    Trace("CXmlDataTypeBase element exec error,name=" + m_strName + ",m_keytype=" + m_strKeyType +
          ",m_valuetype=" + m_strValueType);
    if (context != nullptr) {
        context->SetNextStep(nullptr, nullptr);
    }
    return result;
}

int CXmlDataTypeBase::Execute(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Only the exact text "true", the exact text "false" or an empty attribute is accepted; "True"
    // or "yes" fails the element.
    bool byReference = false;
    if (m_strReference == "true") {
        byReference = true;
    } else if (!m_strReference.empty() && m_strReference != "false") {
        Trace("datatype execute reference error=" + m_strReference);
        return AW_ERROR_FAILURE;
    }
    CXmlElement* parent = nullptr;
    GetParent(&parent);
    // -1 for an element with no parent; it matches no section type and so falls through to an
    // ordinary variable.
    const int parentType = parent != nullptr ? parent->GetElementType() : -1;
    if (parentType == XML_ELEMENT_PARAMETERS) {
        switch (parent->GetKind()) {
            case PARAMS_KIND_ARGUMENTS:
                return ExecuteArgument(context, byReference);
            case PARAMS_KIND_FORMAL:
                return ExecuteFormal(context);
            default:
                return AW_OK;
        }
    }
    // Class members are made per instance by DeclareMember, not when the section is walked.
    if (parentType == XML_ELEMENT_PRIVATE || parentType == XML_ELEMENT_PUBLIC ||
        parentType == XML_ELEMENT_PROTECTED) {
        return AW_OK;
    }
    return ExecuteVariable(context, byReference);
}

int CXmlDataTypeBase::ExecuteArgument(CXmlContext* context, bool byReference) {
    // At least one of in and out must be set; when both are, in wins and output stays null.
    if (m_strIn.empty() && m_strOut.empty()) {
        Trace("datatype execute no in or out params");
        return AW_ERROR_FAILURE;
    }
    CMarkupvm* engine = context->GetContextEngine();
    CValueObject* argument = nullptr;
    CValueObject* output = nullptr;
    // By value, a fresh value of the declared type holds the result of evaluating the in
    // expression. By reference, the caller's variable named by in is passed itself.
    if (!m_strIn.empty()) {
        if (!byReference) {
            argument = engine != nullptr ? engine->CreateDataType(GetDataTypeId()) : nullptr;
            if (argument == nullptr) {
                Trace("datatype execute can not create new params objectype=" +
                      std::to_string(GetDataTypeId()));
                return AW_ERROR_FAILURE;
            }
            if (!argument->IsDataType() ||
                context->Evaluate(m_strIn, static_cast<CDataTypeBase*>(argument)) != AW_OK) {
                Trace("datatype execute can not evaluate in param =" + m_strIn);
                Dispose(engine, argument);
                return AW_ERROR_FAILURE;
            }
        } else if (context->FindVariable(m_strIn, &argument) != AW_OK) {
            Trace("datatype execute can not find in params name=" + m_strIn);
            return AW_ERROR_FAILURE;
        }
        if (argument == nullptr) {
            Trace("datatype execute don't have in or out param");
            return AW_ERROR_FAILURE;
        }
    } else {
        // Out only: the caller's variable named by out becomes the output slot, and its type id
        // must equal the declared one; an int32 declaration refuses an int64 variable.
        if (context->FindVariable(m_strOut, &output) != AW_OK) {
            Trace("datatype execute can not find a out param =" + m_strOut);
            return AW_ERROR_FAILURE;
        }
        if (output == nullptr) {
            Trace("datatype execute out param null");
            return AW_ERROR_FAILURE;
        }
        if (output->GetTypeId() != GetDataTypeId()) {
            Trace("datatype execute out param type mismatch,mytype=" +
                  std::to_string(GetDataTypeId()) + "other is " +
                  std::to_string(output->GetTypeId()));
            return AW_ERROR_FAILURE;
        }
    }
    // An argument passed by value that an earlier declaration of the same
    // name left unclaimed is disposed of rather than lost.
    bool wasByReference = false;
    CValueObject* previous = nullptr;
    if (context->GetParameter(m_strName, wasByReference, &previous, nullptr) == AW_OK &&
        previous != nullptr && !wasByReference && previous != argument) {
        Dispose(engine, previous);
    }
    // The entry records whether the formal side must claim argument (by value) or only alias it
    // (by reference); output is carried along for out-only parameters.
    context->SetParameter(m_strName, byReference, argument, output);
    return AW_OK;
}

// Reads the entry the matching arguments declaration stored under the same name and binds it in
// this scope in one of three ways. A by-value argument becomes a local variable, a by-reference
// argument becomes a reference to the caller's value, and an out-only entry becomes a reference to
// the caller's output variable.
int CXmlDataTypeBase::ExecuteFormal(CXmlContext* context) {
    CMarkupvm* engine = context->GetContextEngine();
    bool byReference = false;
    CValueObject* value = nullptr;
    CValueObject* source = nullptr;
    if (context->GetParameter(m_strName, byReference, &value, &source) != AW_OK) {
        if (context->GetParameters()[m_strName].IsGone()) {
            Trace("argument gone before the call took it, parameter name=" + m_strName);
        } else {
            Trace("Parameter name wrong, parameter name=" + m_strName);
        }
        return AW_ERROR_FAILURE;
    }
    const std::string mine = std::to_string(GetDataTypeId());
    if (value != nullptr && !byReference) {
        // The value is this function's from here on, whatever happens.
        context->SetParameter(m_strName, false, nullptr, source);
        if (value->GetTypeId() != GetDataTypeId()) {
            Trace("datatype execute GetParameter out param type mismatch,mytype=" + mine +
                  "other is " + std::to_string(value->GetTypeId()));
            Dispose(engine, value);
            return AW_ERROR_FAILURE;
        }
        if (context->AddVariable(m_strName, value) != AW_OK) {
            Trace("datatype execute MakeDataType error, name=" + m_strName);
            Dispose(engine, value);
            return AW_ERROR_FAILURE;
        }
        return AW_OK;
    }
    // By reference the value stays the caller's, so a type mismatch refuses it without disposing
    // of it.
    if (value != nullptr) {
        if (value->GetTypeId() != GetDataTypeId()) {
            Trace("datatype execute isRef GetParameter out param type mismatch,mytype=" + mine +
                  "other is " + std::to_string(value->GetTypeId()));
            return AW_ERROR_FAILURE;
        }
        if (context->AddReference(m_strName, value) != AW_OK) {
            Trace("datatype execute MakeReferenceDataType error, name=" + m_strName);
            return AW_ERROR_FAILURE;
        }
        return AW_OK;
    }
    // Out only: alias the caller's output variable, whose type the argument side already compared
    // with the same declared type.
    if (source->GetTypeId() != GetDataTypeId()) {
        Trace("datatype execute outstring isRef GetParameter out param type mismatch,mytype=" +
              mine + "other is " + std::to_string(source->GetTypeId()));
        return AW_ERROR_FAILURE;
    }
    return context->AddReference(m_strName, source) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

// evaluateResult stays AW_OK when the registry makes no value, so the caller can tell a type with
// no value apart from a failed evaluation. For example, a longmap declaration (value type 32)
// takes the printf branch in ExecuteVariable.
CValueObject* CXmlDataTypeBase::MakeValue(CXmlContext* context, int& evaluateResult) {
    evaluateResult = AW_OK;
    CMarkupvm* engine = context->GetContextEngine();
    CValueObject* value = engine != nullptr ? engine->CreateDataType(GetDataTypeId()) : nullptr;
    if (value == nullptr) {
        return nullptr;
    }
    if (!value->IsDataType()) {
        evaluateResult = AW_ERROR_FAILURE;
    } else {
        // The value parses the name, value, key type, value type and size attributes itself.
        evaluateResult = static_cast<CDataTypeBase*>(value)->Evaluate(
            context, AwText(m_strName), AwText(m_strValue), AwText(m_strKeyType),
            AwText(m_strValueType), AwText(m_strSize));
    }
    if (evaluateResult != AW_OK) {
        Dispose(engine, value);
        return nullptr;
    }
    return value;
}

int CXmlDataTypeBase::ExecuteVariable(CXmlContext* context, bool byReference) {
    CXmlContext* target = context;
    if (m_bGlobal) {
        target = context->GetGlobalContext();
        if (target == nullptr) {
            Trace("datatype execute no global context, name=" + m_strName);
            return AW_ERROR_FAILURE;
        }
    }
    if (byReference) {
        if (m_strValue.empty()) {
            Trace("datatype execute reference value is null");
            return AW_ERROR_FAILURE;
        }
        CValueObject* found = nullptr;
        // The referenced name is looked up from the running context, not from target. A global
        // reference may therefore name any variable visible here, provided the global context owns
        // it.
        if (context->FindVariable(m_strValue, &found) != AW_OK) {
            Trace("datatype execute reference GetDataType error");
            return AW_ERROR_FAILURE;
        }
        if (found == nullptr) {
            Trace("datatype execute reference GetDataType is null");
            return AW_ERROR_FAILURE;
        }
        // A global entry for a variable of a handler, a function or a session
        // would point at freed memory once that scope ends.
        if (m_bGlobal && !OwnedByGlobal(target, found)) {
            Trace("datatype execute global reference to a local variable refused, name=" +
                  m_strName + ",value=" + m_strValue);
            return AW_ERROR_FAILURE;
        }
        return target->AddReference(m_strName, found) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
    }
    CMarkupvm* engine = context->GetContextEngine();
    int evaluated = AW_OK;
    CValueObject* value = MakeValue(context, evaluated);
    if (value == nullptr) {
        if (evaluated == AW_OK) {
            printf("cannot find the datatype %s:%d\n", m_strName.c_str(), GetDataTypeId());
        } else {
            Trace("data type init failure, name=" + m_strName + ",value=" + m_strValue +
                  ",keytype=" + m_strKeyType + ",valuetype=" + m_strValueType +
                  ",size=" + m_strSize);
        }
        return AW_ERROR_FAILURE;
    }
    // If target refuses the name, the new value is disposed of rather than left without an owner.
    if (target->AddVariable(m_strName, value) != AW_OK) {
        Dispose(engine, value);
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// Makes one member of a class instance. The access mark follows the section that holds the
// declaration (private, public or protected), and any other parent gives ACCESS_NONE. A name the
// object refuses leaves the new value disposed of.
int CXmlDataTypeBase::DeclareMember(CXmlContext* context, CClassObject* object) {
    if (context == nullptr || object == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CXmlElement* parent = nullptr;
    if (GetParent(&parent) != AW_OK || parent == nullptr) {
        return AW_ERROR_FAILURE;
    }
    int evaluated = AW_OK;
    CValueObject* value = MakeValue(context, evaluated);
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    switch (parent->GetElementType()) {
        case XML_ELEMENT_PRIVATE:
            value->SetAccessMark(CValueObject::ACCESS_PRIVATE);
            break;
        case XML_ELEMENT_PUBLIC:
            value->SetAccessMark(CValueObject::ACCESS_PUBLIC);
            break;
        case XML_ELEMENT_PROTECTED:
            value->SetAccessMark(CValueObject::ACCESS_PROTECTED);
            break;
        default:
            value->SetAccessMark(CValueObject::ACCESS_NONE);
            break;
    }
    if (object->AddVariable(m_strName, value) != AW_OK) {
        printf("error !!!!!!!!!!!!!datatype %s is already have\n", m_strName.c_str());
        Dispose(context->GetContextEngine(), value);
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// Adds a shallow copy of the declaration to root and deletes a copy that root refuses. The result
// is AW_OK in that case too, and also when no copy could be made.
int CXmlDataTypeBase::MergeInto(CXmlRoot* root) {
    if (root == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CXmlElement* copy = Clone(false);
    if (copy != nullptr && root->AddChild(copy) != AW_OK) {
        delete copy;
    }
    return AW_OK;
}
