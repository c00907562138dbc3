#include "element/XmlJumpElements.h"

#include "element/XmlControlElements.h"
#include "engine/XmlContext.h"
#include "engine/XmlVM.h"

namespace {

CXmlElement* FindLoop(CXmlElement* from, bool withSwitch) {
    CXmlElement* parent = nullptr;
    for (from->GetParent(&parent); parent != nullptr;) {
        const int type = parent->GetElementType();
        if (type == XML_ELEMENT_FOR || type == XML_ELEMENT_WHILE ||
            (withSwitch && type == XML_ELEMENT_SWITCH)) {
            return parent;
        }
        CXmlElement* up = nullptr;
        parent->GetParent(&up);
        parent = up;
    }
    return nullptr;
}

}  // namespace

int CXmlBreak::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CXmlElement* loop = FindLoop(this, true);
    if (loop == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    if (loop->GetElementType() == XML_ELEMENT_FOR) {
        context->ClearRunState(loop);
    }
    loop->Reset();
    CXmlElement* next = nullptr;
    if (loop->GetNextSibling(&next) == AW_OK && next != nullptr) {
        return context->SetNextStep(BeginHandler(), next);
    }
    CXmlElement* parent = nullptr;
    if (loop->GetParent(&parent) == AW_OK && parent != nullptr) {
        return context->SetNextStep(EndHandler(), parent);
    }
    return AW_ERROR_FAILURE;
}

int CXmlBreak::Run(CXmlContext* context) {
    (void)context;
    return XML_STEP_BREAK_SYNC;
}

int CXmlBreak::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlBreak\n";
    return AW_OK;
}

int CXmlContinue::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CXmlElement* loop = FindLoop(this, false);
    if (loop == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    if (loop->GetElementType() == XML_ELEMENT_FOR) {
        // Entering the for again would set it up from its start; its end step
        // advances it and tests for the end, which is the next pass.
        return context->SetNextStep(EndHandler(), loop);
    }
    loop->Reset();
    return context->SetNextStep(BeginHandler(), loop);
}

int CXmlContinue::Run(CXmlContext* context) {
    (void)context;
    return XML_STEP_BREAK_SYNC;
}

int CXmlContinue::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlContinue\n";
    return AW_OK;
}
