#include "element/XmlJumpElements.h"

#include <set>

#include "element/XmlControlElements.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"

namespace {

CXmlElement* ParentOf(CXmlElement* element) {
    CXmlElement* parent = nullptr;
    if (element != nullptr) {
        element->GetParent(&parent);
    }
    return parent;
}

CXmlElement* FindLoop(CXmlElement* from, bool withSwitch) {
    for (CXmlElement* parent = ParentOf(from); parent != nullptr; parent = ParentOf(parent)) {
        const int type = parent->GetElementType();
        if (type == XML_ELEMENT_FOR || type == XML_ELEMENT_WHILE ||
            (withSwitch && type == XML_ELEMENT_SWITCH)) {
            return parent;
        }
    }
    return nullptr;
}

// Forgets what the run keeps of a loop it leaves or restarts.
void ResetLoop(CXmlContext* context, CXmlElement* loop) {
    if (loop->GetElementType() == XML_ELEMENT_FOR) {
        context->ClearRunState(loop);
    }
    loop->Reset();
}

// Drops the run's contexts that belong to the elements on the way up from
// from to stop (stop excluded): the contexts the bodies of resumed waits run
// in.  Answers the context the run goes on in, which is context itself when
// nothing was dropped; context may be gone afterwards.
CXmlContext* LeaveContexts(CXmlContext* context, CXmlElement* from, CXmlElement* stop) {
    CXmlVM* vm = context->GetVM();
    if (vm == nullptr) {
        return context;
    }
    for (CXmlElement* element = from; element != nullptr && element != stop;
         element = ParentOf(element)) {
        CXmlContext* top = vm->GetCurrentContext();
        if (top != nullptr && !top->IsRootContext() && top->GetElement() == element) {
            vm->PopContext();
        }
    }
    CXmlContext* current = vm->GetCurrentContext();
    return current != nullptr ? current : context;
}

// The step after a loop that is left: its next sibling, else its parent's
// end; 10001 when it has neither.
int StepAfter(CXmlContext* context, CXmlElement* loop) {
    CXmlElement* next = nullptr;
    if (loop->GetNextSibling(&next) == AW_OK && next != nullptr) {
        return context->SetNextStep(CXmlElement::BeginHandler(), next);
    }
    CXmlElement* parent = ParentOf(loop);
    if (parent != nullptr) {
        return context->SetNextStep(CXmlElement::EndHandler(), parent);
    }
    return AW_ERROR_FAILURE;
}

// Leaves loop from inside: its state goes, then the contexts on the way.
int LeaveLoop(CXmlContext* context, CXmlElement* from, CXmlElement* loop) {
    ResetLoop(context, loop);
    context = LeaveContexts(context, from, loop);
    return StepAfter(context, loop);
}

std::string* FirstMember(unsigned index, std::string& member) {
    return index == 1 ? &member : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- goto

std::string* CXmlGoto::GetStringMember(unsigned index) {
    return FirstMember(index, m_strLabel);
}

int CXmlGoto::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (context->GetSession() == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    CXmlElement* label = nullptr;
    if (context->FindLabel(m_strLabel, &label) != AW_OK || label == nullptr) {
        return SetXIatEnd(context);
    }
    // The lowest element above the goto that also holds the label: what lies
    // below it on the goto's side is what the jump leaves.
    std::set<CXmlElement*> aboveLabel;
    for (CXmlElement* element = label; element != nullptr; element = ParentOf(element)) {
        aboveLabel.insert(element);
    }
    CXmlElement* meet = this;
    while (meet != nullptr && aboveLabel.count(meet) == 0) {
        meet = ParentOf(meet);
    }
    if (meet != nullptr) {
        // Only the nearest for is reset, and only when the jump leaves it: a
        // jump within the loop's body keeps the loop going.
        for (CXmlElement* element = ParentOf(this); element != nullptr && element != meet;
             element = ParentOf(element)) {
            if (element->GetElementType() == XML_ELEMENT_FOR) {
                ResetLoop(context, element);
                break;
            }
        }
        context = LeaveContexts(context, this, meet);
    }
    return context->SetNextStep(BeginHandler(), label);
}

int CXmlGoto::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlGoto:  (label = " << m_strLabel << ")\n";
    return AW_OK;
}

// ---------------------------------------------------------------- label

std::string* CXmlLabel::GetStringMember(unsigned index) {
    return FirstMember(index, m_strName);
}

int CXmlLabel::RegisterLabels(CXmlElement* scope) {
    if (scope != nullptr) {
        scope->AddLabel(m_strName, this);
    }
    return AW_OK;
}

int CXmlLabel::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlLabel::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlLabel:  (name = " << m_strName << ")\n";
    return AW_OK;
}

// ---------------------------------------------------------------- exit

int CXmlExit::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CXmlElement* parent = ParentOf(this);
    if (parent == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    if (m_bOnEvent) {
        return XML_STEP_END_RUN;
    }
    for (; parent != nullptr; parent = ParentOf(parent)) {
        switch (parent->GetElementType()) {
            case XML_ELEMENT_FOR:
            case XML_ELEMENT_WHILE:
                return LeaveLoop(context, this, parent);
            case XML_ELEMENT_FUNCTION:
                if (parent->GetKind() != 2) {
                    break;
                }
                [[fallthrough]];
            case XML_ELEMENT_ON_EVENT:
                context = LeaveContexts(context, this, parent);
                return context->SetNextStep(EndHandler(), parent);
            case XML_ELEMENT_WAIT:
                if (context->GetParent() == nullptr) {
                    return AW_ERROR_FAILURE;
                }
                break;
            default:
                break;
        }
    }
    return AW_ERROR_NULL_POINTER;
}

int CXmlExit::Run(CXmlContext* context) {
    (void)context;
    return XML_STEP_BREAK_SYNC;
}

int CXmlExit::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlExit\n";
    return AW_OK;
}

// ---------------------------------------------------------------- break

int CXmlBreak::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CXmlElement* loop = FindLoop(this, true);
    if (loop == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    return LeaveLoop(context, this, loop);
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

// ---------------------------------------------------------------- continue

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
        context = LeaveContexts(context, this, loop);
        return context->SetNextStep(EndHandler(), loop);
    }
    loop->Reset();
    context = LeaveContexts(context, this, loop);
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

// ---------------------------------------------------------------- end

std::string* CXmlEnd::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strRecordFile;
        case 2:
            return &m_strReason;
        default:
            return nullptr;
    }
}

int CXmlEnd::ExecBegin(CXmlContext* context) {
    CXmlSession* session = context != nullptr ? context->GetSession() : nullptr;
    CMarkupvm* engine = context != nullptr ? context->GetContextEngine() : nullptr;
    // An end inside the shutdown handler ends the session without raising
    // the shutdown event once more.
    if (session == nullptr || engine == nullptr || !session->BeginShutdown()) {
        return XML_STEP_END_SESSION;
    }
    CValueObject* made = engine->CreateDataType(VALUE_TYPE_EVENT);
    if (made == nullptr) {
        return XML_STEP_END_SESSION;
    }
    CXmlEvent* event = static_cast<CXmlEvent*>(made);
    event->SetName("~bundleapp.shutdown");
    event->SetSessionId(session->GetSessionId());
    // The handler runs now, in a run of its own; the session stays until
    // its outermost dispatch returns.
    engine->DispatchEvent(event);
    return XML_STEP_END_SESSION;
}

int CXmlEnd::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlEnd\n";
    return AW_OK;
}

// ---------------------------------------------------------------- assert

int CXmlAssert::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    context->Assert(this);
}

int CXmlAssert::Run(CXmlContext* context) {
    (void)context;
    return XML_STEP_BREAK_SYNC;
}

int CXmlAssert::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlAssert\n";
    return AW_OK;
}
