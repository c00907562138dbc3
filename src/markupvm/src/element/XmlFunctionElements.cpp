/*
 * Implements the function and parameters elements, whose behaviour follows their kind. A
 * definition pushes itself as the label scope on entry, pops it on exit and ends with
 * XML_STEP_RETURN. A call site acts when it is left: it resolves its target, sets the run's next
 * step to that function's begin handler, records the call class object and returns XML_STEP_CALL.
 * A definition's parameters element takes the caller context's parameter table on entry and
 * empties it on exit; a call site's does nothing. MergeInto copies a definition into another page
 * root unless that root already has a function of the same name.
 */
#include "element/XmlFunctionElements.h"

#include <cstdio>

#include "element/XmlRoot.h"
#include "engine/ClassObject.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "engine/XmlVM.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"

namespace {

// The page root above element, or null.
CXmlRoot* PageRoot(CXmlElement* element) {
    // Only a root whose element type is XML_ELEMENT_ROOT is returned; any other top element gives
    // null.
    CXmlElement* root = nullptr;
    element->GetRoot(&root);
    return root != nullptr && root->GetElementType() == XML_ELEMENT_ROOT
               ? static_cast<CXmlRoot*>(root)
               : nullptr;
}

}  // namespace

int CXmlFunction::ExecBegin(CXmlContext* context) {
    // A null context skips the push, but the body is still entered; ExecEnd pops under the same
    // test, so pushes and pops stay paired.
    if (m_nKind == KIND_DEFINITION && context != nullptr) {
        context->PushScope(this);
    }
    return SetXIatBegin(context);
}

int CXmlFunction::ExecEnd(CXmlContext* context) {
    if (m_nKind == KIND_DEFINITION && context != nullptr) {
        context->PopScope();
    }
    return SetXIatEnd(context);
}

int CXmlFunction::SetXIatEnd(CXmlContext* context) {
    if (context == nullptr || context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    switch (m_nKind) {
        case KIND_DEFINITION:
            return XML_STEP_RETURN;
        case KIND_CALL:
            return Call(context);
        default:
            return CXmlElement::SetXIatEnd(context);
    }
}

int CXmlFunction::Call(CXmlContext* context) {
    // A call site may hold only parameters children; any other child traces, dumps the call stack
    // and lets the run go on past the call as if it were a block.
    for (CXmlElement* child : m_children) {
        if (child->GetElementType() != XML_ELEMENT_PARAMETERS) {
            MarkupvmTrace("can not add element here");
            context->DumpCallStack();
            return CXmlElement::SetXIatEnd(context);
        }
    }
    CMarkupvm* engine = context->GetContextEngine();
    std::string name = m_strName;
    bool byCallback = false;
    // With no name, the callback expression's text is the name; the temporary string is destroyed
    // either way, and a failed evaluation leaves the name empty and byCallback false, so the call
    // ends as not found.
    if (name.empty()) {
        CValueObject* made = engine->CreateDataType(VALUE_TYPE_STRING);
        if (made != nullptr) {
            CDataTypeString* text = static_cast<CDataTypeString*>(made);
            if (context->Evaluate(m_strCallback, text) == AW_OK) {
                name = text->GetValue();
                byCallback = true;
            }
            engine->DestroyDataType(made);
        }
    }

    CClassObject* callClass = nullptr;
    CXmlElement* function = nullptr;
    // An explicit class expression must yield a class object, and only its public functions are
    // searched; any failure is printed and leaves function null.
    if (!m_strClass.empty()) {
        CValueObject* made = engine->CreateDataType(VALUE_TYPE_OBJECT);
        CDataTypeObject* holder = static_cast<CDataTypeObject*>(made);
        if (holder == nullptr || context->Evaluate(m_strClass, holder) != AW_OK) {
            printf("can not find the class object, classname=%s\n", m_strClass.c_str());
        } else {
            CValueObject* target = holder->GetValue();
            if (target != nullptr && target->GetTypeId() == VALUE_TYPE_CLASS) {
                callClass = static_cast<CClassObject*>(target);
                if (callClass->FindPublicFunction(name, &function) != AW_OK) {
                    function = nullptr;
                    printf("can not find the function ,name=%s\n", name.c_str());
                }
            } else {
                printf("can not find the class object is NULL, classname=%s\n", m_strClass.c_str());
            }
        }
        // The instance stays held by the variable the expression named; the
        // call's own counted reference is taken by SetCallClassObject below.
        if (callClass != nullptr && function != nullptr) {
            context->SetCallClassObject(callClass);
        }
        if (made != nullptr) {
            engine->DestroyDataType(made);
        }
    } else {
        // Without a class, the current class object's member functions are searched first and then
        // the page root's functions, so a member hides a page function of the same name.
        context->GetThisClassObject(&callClass);
        if (callClass != nullptr && callClass->FindMemberFunction(name, &function) != AW_OK) {
            function = nullptr;
        }
        if (function == nullptr) {
            CXmlRoot* root = PageRoot(this);
            if (root != nullptr && root->FindFunction(name, &function) != AW_OK) {
                function = nullptr;
            }
        }
    }

    if (function != nullptr) {
        context->SetNextStep(CXmlElement::BeginHandler(), function);
        context->SetCallClassObject(callClass);
        return XML_STEP_CALL;
    }
    // When nothing is found, parameters prepared for the call and the call class are cleared, so
    // they cannot reach a later call.
    context->ClearParameters();
    context->SetCallClassObject(nullptr);
    if (byCallback) {
        // A callback that names no function is skipped.
        return CXmlElement::SetXIatEnd(context);
    }
    // A call that reaches no function fails the run (its caller cannot
    // go on as if the function had run).
    printf("Can't find the predefined function: %s\n", name.c_str());
    // Clearing the next step ends the run, and AW_ERROR_NOT_FOUND is returned to the stepper.
    context->SetNextStep(nullptr, nullptr);
    return AW_ERROR_NOT_FOUND;
}

int CXmlFunction::Run(CXmlContext* context) {
    // Run does nothing in the root context; children run in order and the first non-OK result
    // stops them.
    if (context == nullptr || context->IsRootContext()) {
        return AW_OK;
    }
    if (!m_children.empty()) {
        for (CXmlElement* child : m_children) {
            const int result = child->Run(context);
            if (result != AW_OK) {
                return result;
            }
        }
        return AW_OK;
    }
    CXmlRoot* root = PageRoot(this);
    CXmlElement* function = nullptr;
    // A childless element runs the page function of its name; a missing root or function, or one
    // that is this element itself, does nothing, so the element never runs itself through this
    // lookup.
    if (root == nullptr || root->FindFunction(m_strName, &function) != AW_OK ||
        function == nullptr || function == this) {
        return AW_OK;
    }
    return function->Run(context);
}

int CXmlFunction::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlFunction:  "
        << "(name = " << m_strName << ")\n";
    return AW_OK;
}

int CXmlFunction::MergeInto(CXmlRoot* root) {
    if (root == nullptr) {
        return AW_OK;
    }
    CXmlElement* existing = nullptr;
    // An existing function of the same name wins, so the first merge of a name stays; a failed
    // clone is also treated as success.
    if (root->FindFunction(m_strName, &existing) == AW_OK) {
        return AW_OK;
    }
    CXmlElement* copy = Clone(true);
    if (copy == nullptr) {
        return AW_OK;
    }
    // The copy is parented to the root it is added to, so lookups from it find that root.
    copy->SetParent(root);
    root->AddFunction(m_strName, copy);
    return AW_OK;
}

std::string* CXmlFunction::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strName;
        case 2:
            return &m_strCallback;
        case 3:
            return &m_strClass;
        default:
            return nullptr;
    }
}

int CXmlParameters::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    // A definition takes over the parameter table of the parent (caller) context; without a parent
    // it fails.
    if (m_nKind == CXmlFunction::KIND_DEFINITION) {
        CXmlContext* caller = context->GetParent();
        if (caller == nullptr) {
            return AW_ERROR_FAILURE;
        }
        context->TakeParameters(caller);
    } else if (m_nKind != CXmlFunction::KIND_CALL) {
        return AW_ERROR_FAILURE;
    }
    return SetXIatBegin(context);
}

int CXmlParameters::ExecEnd(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    if (m_nKind == CXmlFunction::KIND_DEFINITION) {
        // The table taken over is emptied when the definition's parameters are left.
        context->ClearParameters();
    }
    return SetXIatEnd(context);
}

int CXmlParameters::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlParameters:  \n";
    return AW_OK;
}
