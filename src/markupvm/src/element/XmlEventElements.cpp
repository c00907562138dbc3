#include "element/XmlEventElements.h"

#include "element/XmlRoot.h"
#include "engine/XmlContext.h"
#include "engine/XmlVM.h"

int CXmlEvents::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlEvents::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlEvents\n";
    return AW_OK;
}

int CXmlEvents::MergeInto(CXmlRoot* root) {
    if (root == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    return root->AddEvents(this);
}

int CXmlEvents::Merge(CXmlElement* other) {
    if (other == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    CXmlRoot* root = m_pParent != nullptr && m_pParent->GetElementType() == XML_ELEMENT_ROOT
                         ? static_cast<CXmlRoot*>(m_pParent)
                         : nullptr;
    ElementList children;
    other->GetChildren(children);
    for (CXmlElement* child : children) {
        if (child->GetElementType() != XML_ELEMENT_ON_EVENT) {
            continue;
        }
        CXmlElement* copy = child->Clone(true);
        if (copy == nullptr) {
            continue;
        }
        const std::string& event = static_cast<CXmlOnEvent*>(copy)->GetEvent();
        if (root != nullptr && root->AddEventHandler(event, copy) == AW_OK) {
            AddChild(copy);
        } else {
            delete copy;
        }
    }
    return AW_OK;
}

std::string* CXmlOnEvent::GetStringMember(unsigned index) {
    return index == 1 ? &m_strEvent : nullptr;
}

int CXmlOnEvent::ExecBegin(CXmlContext* context) {
    if (context != nullptr) {
        context->PushScope(this);
    }
    return SetXIatBegin(context);
}

int CXmlOnEvent::SetXIatEnd(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    return context->SetNextStep(nullptr, nullptr);
}

int CXmlOnEvent::ExecEnd(CXmlContext* context) {
    SetXIatEnd(context);
    if (context != nullptr) {
        context->PopScope();
    }
    return XML_STEP_END_RUN;
}

int CXmlOnEvent::Run(CXmlContext* context) {
    for (size_t i = 0; i < m_children.size(); ++i) {
        const int result = m_children[i]->Run(context);
        if (result == XML_STEP_WAIT) {
            return XML_STEP_WAIT;
        }
        if (result == XML_STEP_BREAK_SYNC) {
            return AW_OK;
        }
        if (result != AW_OK) {
            return result;
        }
    }
    return AW_OK;
}

int CXmlOnEvent::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlOnEvent:  "
        << "(event = " << m_strEvent << ")\n";
    return AW_OK;
}
