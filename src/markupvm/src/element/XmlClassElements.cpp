/*
 * Supports classes defined in markup. MergeInto copies a class into an including root unless that
 * root already holds one of the same name, and a section that is left passes control to its
 * parent's end handler. CXmlNew, when left, finds the class and its extend chain in the root and
 * builds one class object link per class, from the most remote base to the named class. It stores
 * the most derived link in an existing object variable and enters a public function named like the
 * class as the constructor. CXmlDelete clears an object variable.
 */
#include "element/XmlClassElements.h"

#include <cstdio>
#include <deque>
#include <set>

#include "element/XmlFunctionElements.h"
#include "element/XmlRoot.h"
#include "engine/ClassObject.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "engine/XmlVM.h"
#include "values/DataTypeObject.h"

int CXmlClass::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlClass:  "
        << "(id = " << m_strName << "  scope = " << m_strExtend << ")\n";
    return AW_OK;
}

int CXmlClass::MergeInto(CXmlRoot* root) {
    if (root == nullptr) {
        // A null root is not an error: nothing is merged.
        return AW_OK;
    }
    CXmlElement* existing = nullptr;
    // The first definition wins: when the root already has a class of this name, this one is
    // dropped without any error.
    if (root->FindClass(m_strName, &existing) == AW_OK) {
        return AW_OK;
    }
    // A failed clone also returns success, so the class is simply missing from the root.
    CXmlElement* copy = Clone(true);
    if (copy == nullptr) {
        return AW_OK;
    }
    // The copy hangs under the including root rather than under this element's parent.
    copy->SetParent(root);
    root->AddClass(m_strName, copy);
    return AW_OK;
}

std::string* CXmlClass::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strName;
        case 2:
            return &m_strExtend;
        default:
            return nullptr;
    }
}

template <class T, int TypeId>
int CXmlClassSection<T, TypeId>::SetXIatEnd(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    // A section without a parent clears the next step and fails, which ends the run.
    if (this->m_pParent == nullptr) {
        context->SetNextStep(nullptr, nullptr);
        return AW_ERROR_FAILURE;
    }
    // The next step is the parent's end handler, so leaving a section goes on to leaving its
    // class.
    return context->SetNextStep(CXmlElement::EndHandler(), this->m_pParent);
}

template <class T, int TypeId>
int CXmlClassSection<T, TypeId>::Dump(unsigned level, std::ostream& out) {
    CXmlElement::DumpIndent(level, out);
    out << "Begin Dump " << this->GetClassName() << "\n";
    return AW_OK;
}

// The template's members are defined in this file, so each of the three sections needs an explicit
// instantiation here to link.
template class CXmlClassSection<CXmlPrivate, XML_ELEMENT_PRIVATE>;
template class CXmlClassSection<CXmlPublic, XML_ELEMENT_PUBLIC>;
template class CXmlClassSection<CXmlProtected, XML_ELEMENT_PROTECTED>;

int CXmlNew::SetXIatEnd(CXmlContext* context) {
    // Both the variable name and the class name are required.
    if (context == nullptr || m_strName.empty() || m_strClass.empty()) {
        return AW_ERROR_FAILURE;
    }
    CMarkupvm* engine = context->GetContextEngine();
    CValueObject* variable = nullptr;
    if (engine == nullptr || context->FindVariable(m_strName, &variable) != AW_OK ||
        variable == nullptr || variable->GetTypeId() != VALUE_TYPE_OBJECT) {
        return AW_ERROR_FAILURE;
    }
    CXmlElement* rootElement = nullptr;
    GetRoot(&rootElement);
    // The root reached through GetRoot must be a root element; any other top element fails.
    if (rootElement == nullptr || rootElement->GetElementType() != XML_ELEMENT_ROOT) {
        MarkupvmTrace("new execute can not get root");
        return AW_ERROR_FAILURE;
    }
    CXmlRoot* root = static_cast<CXmlRoot*>(rootElement);
    CXmlElement* found = nullptr;
    if (root->FindClass(m_strClass, &found) != AW_OK || found == nullptr) {
        MarkupvmTrace(("can not find the class name=" + m_strClass).c_str());
        return AW_ERROR_FAILURE;
    }
    // The extend chain, most remote base class first.  A chain that comes
    // back to a class already on it would never end: it fails like a
    // missing base class.
    std::deque<CXmlClass*> chain{static_cast<CXmlClass*>(found)};
    std::set<std::string> seen{m_strClass};
    // The loop ends at the first class with no extend. For C extends B and B extends A, the chain
    // becomes A, B, C.
    while (!chain.front()->GetExtend().empty()) {
        const std::string extend = chain.front()->GetExtend();
        CXmlElement* base = nullptr;
        if (root->FindClass(extend, &base) != AW_OK || base == nullptr) {
            MarkupvmTrace(("can not find the extend class ,name=" + extend).c_str());
            return AW_ERROR_FAILURE;
        }
        // Names already seen stop the loop: for C extends B and B extends C, B is added, then C is
        // found in the set and the call fails. A class that extends itself fails on the first
        // step.
        if (!seen.insert(static_cast<CXmlClass*>(base)->GetName()).second) {
            MarkupvmTrace(
                ("the extend chain of class " + m_strClass + " comes back to class " + extend)
                    .c_str());
            return AW_ERROR_FAILURE;
        }
        chain.push_front(static_cast<CXmlClass*>(base));
    }

    CClassObject* object = nullptr;
    for (CXmlClass* element : chain) {
        // A failed creation skips that class, so the next link gets the one before as parent and
        // the chain misses a level.
        CValueObject* made = engine->CreateDataType(VALUE_TYPE_CLASS);
        if (made == nullptr) {
            continue;
        }
        CClassObject* link = static_cast<CClassObject*>(made);
        link->SetClassName(element->GetName());
        CClassObject::BuildMembers(link, context, element);
        // The first link gets a null parent; each later link has its base as parent, and object
        // ends as the most derived one.
        link->SetParent(object);
        object = link;
    }
    if (object == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Whatever the variable held before is replaced by the new instance.
    static_cast<CDataTypeObject*>(variable)->SetValue(object);

    CXmlElement* constructor = object->FindFunction(m_strClass);
    if (constructor != nullptr &&
        static_cast<CXmlFunction*>(constructor)->GetAccess() == CValueObject::ACCESS_PUBLIC) {
        // The constructor's begin handler is the next step, with the new instance as the class
        // object, and XML_STEP_CALL makes the interpreter enter it rather than move past new.
        context->SetNextStep(CXmlElement::BeginHandler(), constructor);
        context->SetCallClassObject(object);
        return XML_STEP_CALL;
    }
    // Arguments gathered for a constructor that is not called go with it.
    context->ClearParameters();
    // Only without a public constructor does new move on like any other element.
    return CXmlElement::SetXIatEnd(context);
}

int CXmlNew::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlNew:  "
        << "(m_classname = " << m_strClass << "  m_name = " << m_strName << ")\n";
    return AW_OK;
}

std::string* CXmlNew::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strName;
        case 2:
            return &m_strClass;
        default:
            return nullptr;
    }
}

int CXmlDelete::Execute(CXmlContext* context) {
    if (context == nullptr || m_strName.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    const int result = context->FindVariable(m_strName, &variable);
    if (result != AW_OK) {
        // The lookup's own error code is returned as it is.
        printf("Set variable not defined with name:%s\n", m_strName.c_str());
        return result;
    }
    if (variable == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (variable->GetTypeId() == VALUE_TYPE_OBJECT) {
        // Releases the instance; runs of its methods still hold their own
        // references, so it goes when the last of them ends.
        variable->Clear();
        return AW_OK;
    }
    // Any variable that does not hold an object fails.
    printf("not class type, can not delete\n");
    return AW_ERROR_FAILURE;
}

int CXmlDelete::ExecBegin(CXmlContext* context) {
    return ExecuteThenBegin(context, "delete xml element exec error");
}

int CXmlDelete::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlDelete:  "
        << "  m_name = " << m_strName << ")\n";
    return AW_OK;
}

std::string* CXmlDelete::GetStringMember(unsigned index) {
    // Only index 1, the name attribute, is a string member.
    return index == 1 ? &m_strName : nullptr;
}
