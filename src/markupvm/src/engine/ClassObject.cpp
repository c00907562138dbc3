/*
 * Builds and queries one link of a class instance. Each link has an owned table of member values,
 * a table of function elements that stay in the page, and owned copies of event handlers. An owned
 * base link forms the extend chain. BuildMembers fills a link from the class element's private,
 * public and protected sections; the Find methods walk from this link through m_pBase and apply
 * the access marks. Reset and the destructor free the members, handlers and base chain, then
 * release the held page. A release that leaves references is reported to the engine's class
 * collector.
 */
#include "engine/ClassObject.h"

#include <cstdio>

#include "builder/XmlPage.h"
#include "element/XmlElement.h"
#include "element/XmlEventElements.h"
#include "element/XmlFunctionElements.h"
#include "element/XmlRoot.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"

namespace {

// The name without one leading scope prefix.
std::string StripOnePrefix(const std::string& name) {
    // Only one prefix comes off per call; the lookups below call this once per link, so each
    // deeper link sees one prefix fewer.
    size_t length = 0;
    if (GetScopePrefix(name, length) != SCOPE_PREFIX_NONE) {
        return name.substr(length);
    }
    return name;
}

// Deletes a handler copy.  Its links into the page are dropped first: the
// page is not told (it never listed the copy) and may be gone already.
void DeleteHandlerCopy(CXmlElement* copy) {
    if (copy != nullptr) {
        // Overwriting the element part with a default element drops the page links the copy
        // received in AddSectionMembers, before delete runs.
        copy->CXmlElement::operator=(CXmlElement());
        delete copy;
    }
}

// Private and any other mark count as not inheritable.
bool IsInheritable(int mark) {
    return mark == CValueObject::ACCESS_PUBLIC || mark == CValueObject::ACCESS_PROTECTED;
}

}  // namespace

CClassObject::CClassObject(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_CLASS, "class"), m_pBase(nullptr) {}

CClassObject::~CClassObject() {
    // The collector is told to forget this object after its members and base chain are gone.
    CClassObject::Reset();
    CMarkupvm* engine = GetEngine();
    if (engine != nullptr) {
        engine->GetSessionContainer().GetClassCollector().Forget(this);
    }
}

unsigned long CClassObject::ReleaseReference() {
    CMarkupvm* engine = GetEngine();
    // The engine is read before the release, because at zero the object is deleted and its fields
    // can no longer be read.
    const unsigned long left = CValueObject::ReleaseReference();
    // At zero this object is gone already.
    if (left > 0 && engine != nullptr) {
        engine->GetSessionContainer().GetClassCollector().NoteRelease(this);
    }
    return left;
}

void CClassObject::VisitHeld(IValueHeldVisitor& visitor) {
    // Base links are visited too, so the values of inherited members are reported as held by this
    // instance.
    for (CClassObject* link = this; link != nullptr; link = link->m_pBase) {
        for (auto& member : link->m_variables) {
            if (member.second != nullptr) {
                member.second->VisitHeld(visitor);
            }
        }
    }
}

void CClassObject::Clear() {
    std::unordered_map<std::string, CValueObject*> members;
    // The table is emptied before any value is destroyed, so nothing destroyed meanwhile finds an
    // entry that is about to go.
    members.swap(m_variables);
    for (auto& member : members) {
        if (member.second != nullptr) {
            member.second->Destroy();
        }
    }
    // The base links are only cleared here; Reset is what destroys them.
    for (CClassObject* base = m_pBase; base != nullptr; base = base->m_pBase) {
        base->Clear();
    }
    // Functions are page elements and are not owned, so they are only forgotten. Handler copies
    // are owned and deleted.
    m_functions.clear();
    FreeHandlers();
}

void CClassObject::FreeHandlers() {
    std::unordered_map<std::string, SHandler> handlers;
    handlers.swap(m_handlers);
    for (auto& handler : handlers) {
        DeleteHandlerCopy(handler.second.element);
    }
}

void CClassObject::Reset() {
    CClassObject::Clear();
    CClassObject* base = m_pBase;
    m_pBase = nullptr;
    if (base != nullptr) {
        // The back link is cut before Destroy, so the base no longer points at this object while
        // it is torn down.
        base->m_pDerived = nullptr;
        base->Destroy();
    }
    CDataTypeBase::Reset();
    // Last: nothing of this link refers into the page any more.
    HoldPage(nullptr);
}

void CClassObject::HoldPage(CXmlPage* page) {
    // Holding the same page again would count it twice, so it is skipped.
    if (page == m_pPage) {
        return;
    }
    if (page != nullptr) {
        page->AddHold();
    }
    CXmlPage* previous = m_pPage;
    m_pPage = page;
    // The old page is released only after m_pPage points at the new one.
    if (previous != nullptr) {
        previous->ReleaseHold();
    }
}

int CClassObject::AddVariable(const std::string& name, CValueObject* value) {
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // emplace leaves an existing entry untouched, so a duplicate name answers AW_ERROR_FOUND and
    // the caller keeps value.
    return m_variables.emplace(name, value).second ? AW_OK : AW_ERROR_FOUND;
}

int CClassObject::AddDataType(CXmlContext* context, const std::string& name, CValueObject* value) {
    (void)context;
    const int result = AddVariable(name, value);
    if (result == AW_ERROR_FOUND) {
        printf("error !!!!!!!!!!!!!datatype %s is already have\n", name.c_str());
    }
    return result;
}

int CClassObject::FindVariable(const std::string& name, CValueObject** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // The object's own member is found whatever its access mark.
    auto it = m_variables.find(name);
    if (it != m_variables.end()) {
        *out = it->second;
        return AW_OK;
    }
    *out = nullptr;
    // The base chain is searched for inheritable members only. If this link has no "x" and its
    // base holds a private "x", the result is a failure.
    return m_pBase != nullptr ? m_pBase->FindInheritedVariable(name, out) : AW_ERROR_FAILURE;
}

int CClassObject::FindInheritedVariable(const std::string& name, CValueObject** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    // For a name with two scope prefixes, this link is searched without the first prefix and the
    // next link without both.
    std::string key = name;
    for (CClassObject* object = this; object != nullptr; object = object->m_pBase) {
        key = StripOnePrefix(key);
        auto it = object->m_variables.find(key);
        // A missing or null entry moves the search on to the next base link.
        if (it == object->m_variables.end() || it->second == nullptr) {
            continue;
        }
        // The first entry that is found decides. A private one ends the search even if a deeper
        // link has a public member of that name.
        if (!IsInheritable(it->second->GetAccessMark())) {
            return AW_ERROR_FAILURE;
        }
        *out = it->second;
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

int CClassObject::FindPublicVariable(const std::string& name, CValueObject** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    std::string key = name;
    for (CClassObject* object = this; object != nullptr; object = object->m_pBase) {
        key = StripOnePrefix(key);
        auto it = object->m_variables.find(key);
        if (it == object->m_variables.end()) {
            continue;
        }
        // Unlike the inherited search, a null entry also ends the search here.
        if (it->second == nullptr || it->second->GetAccessMark() != ACCESS_PUBLIC) {
            return AW_ERROR_FAILURE;
        }
        *out = it->second;
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

CXmlElement* CClassObject::FindFunction(const std::string& name) {
    // No access mark is checked and no prefix is removed.
    for (CClassObject* object = this; object != nullptr; object = object->m_pBase) {
        auto it = object->m_functions.find(name);
        if (it != object->m_functions.end()) {
            return it->second;
        }
    }
    return nullptr;
}

int CClassObject::FindMemberFunction(const std::string& name, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // Own functions are found whatever their access, then the base chain is searched for
    // inheritable ones.
    auto it = m_functions.find(name);
    if (it != m_functions.end()) {
        *out = it->second;
        return AW_OK;
    }
    *out = nullptr;
    return m_pBase != nullptr ? m_pBase->FindInheritedFunction(name, out) : AW_ERROR_FAILURE;
}

int CClassObject::FindInheritedFunction(const std::string& name, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    for (CClassObject* object = this; object != nullptr; object = object->m_pBase) {
        auto it = object->m_functions.find(name);
        if (it == object->m_functions.end() || it->second == nullptr) {
            continue;
        }
        // The access read here was written onto the function element by AddSectionMembers.
        if (!IsInheritable(static_cast<CXmlFunction*>(it->second)->GetAccess())) {
            return AW_ERROR_FAILURE;
        }
        *out = it->second;
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

int CClassObject::FindPublicFunction(const std::string& name, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    for (CClassObject* object = this; object != nullptr; object = object->m_pBase) {
        auto it = object->m_functions.find(name);
        if (it == object->m_functions.end()) {
            continue;
        }
        if (it->second == nullptr ||
            static_cast<CXmlFunction*>(it->second)->GetAccess() != ACCESS_PUBLIC) {
            return AW_ERROR_FAILURE;
        }
        *out = it->second;
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

int CClassObject::FindEventHandler(const std::string& eventName, CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    for (CClassObject* object = this; object != nullptr; object = object->m_pBase) {
        auto it = object->m_handlers.find(eventName);
        if (it == object->m_handlers.end()) {
            continue;
        }
        // The handler's mark is stored beside the copy, not on the element.
        if (!IsInheritable(it->second.mark)) {
            return AW_ERROR_FAILURE;
        }
        *out = it->second.element;
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

int CClassObject::SetParent(CClassObject* base) {
    // Setting the same base twice must not destroy it. Any other old base is owned, so it is
    // unlinked and destroyed.
    if (base == m_pBase) {
        return AW_OK;
    }
    if (m_pBase != nullptr) {
        m_pBase->m_pDerived = nullptr;
        m_pBase->Destroy();
    }
    m_pBase = base;
    if (base != nullptr) {
        base->m_pDerived = this;
    }
    return AW_OK;
}

int CClassObject::BuildMembers(CClassObject* object, CXmlContext* context,
                               CXmlElement* classElement) {
    // Null arguments are treated as nothing to build and succeed.
    if (object == nullptr || classElement == nullptr) {
        return AW_OK;
    }
    // A tree built without a loader has no page to hold.
    CXmlElement* root = nullptr;
    classElement->GetRoot(&root);
    // Only a tree rooted in a page root has a page to hold.
    if (root != nullptr && root->GetElementType() == XML_ELEMENT_ROOT) {
        object->HoldPage(static_cast<CXmlRoot*>(root)->GetPage());
    }
    CXmlElement::ElementList children;
    classElement->GetChildren(children);
    // Only the three section kinds are read; other children of the class element are ignored.
    for (CXmlElement* child : children) {
        switch (child->GetElementType()) {
            case XML_ELEMENT_PRIVATE:
                AddSectionMembers(object, context, child, ACCESS_PRIVATE);
                break;
            case XML_ELEMENT_PUBLIC:
                AddSectionMembers(object, context, child, ACCESS_PUBLIC);
                break;
            case XML_ELEMENT_PROTECTED:
                AddSectionMembers(object, context, child, ACCESS_PROTECTED);
                break;
            default:
                break;
        }
    }
    return AW_OK;
}

int CClassObject::AddSectionMembers(CClassObject* object, CXmlContext* context,
                                    CXmlElement* section, int mark) {
    CXmlElement::ElementList children;
    section->GetChildren(children);
    for (CXmlElement* child : children) {
        const int type = child->GetElementType();
        if (type == XML_ELEMENT_FUNCTION) {
            CXmlFunction* function = static_cast<CXmlFunction*>(child);
            // A function that is not a definition stops the rest of the section with a failure.
            // Members added before it stay.
            if (function->GetKind() != CXmlFunction::KIND_DEFINITION) {
                return AW_ERROR_FAILURE;
            }
            // The mark is written onto the page's function element itself, which is also what this
            // table stores.
            function->SetAccess(mark);
            // On a duplicate name the first function stays and a report is printed.
            if (!object->m_functions.emplace(function->GetName(), function).second) {
                printf("error !!!!!!!!!!!!!functions name is same %s\n",
                       function->GetName().c_str());
            }
        } else if (type == XML_ELEMENT_ON_EVENT) {
            // Each link gets a copy of its own, which the handler table owns and deletes.
            CXmlElement* copy = child->Clone(true);
            if (copy == nullptr) {
                continue;
            }
            // The copy keeps the handler's place in the page without being
            // listed there: walks upwards from its body (the page root for
            // "new" and page functions, enclosing loops) go on in the page.
            // Its own labels are registered on it, as the page's are.
            copy->CXmlElement::operator=(*child);
            copy->RegisterLabels(copy);
            // The event name is read from the page element, whose data the copy now shares.
            const std::string event = static_cast<CXmlOnEvent*>(child)->GetEvent();
            auto it = object->m_handlers.find(event);
            // A later handler for the same event replaces an earlier one, and the earlier copy is
            // deleted.
            if (it != object->m_handlers.end()) {
                DeleteHandlerCopy(it->second.element);
                it->second = SHandler{copy, mark};
            } else {
                object->m_handlers.emplace(event, SHandler{copy, mark});
            }
        } else if (child->DeclareMember(context, object) != AW_OK) {
            return AW_ERROR_FAILURE;
        }
    }
    return AW_OK;
}
