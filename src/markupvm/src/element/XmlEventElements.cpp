/*
 * Elements that receive and send events. An events block copies the on-event handlers of another
 * element into itself and registers them with the page root. An on-event handler runs its children
 * as its own scope, and leaving it ends the run instead of stepping back into the tree. Raise
 * builds a new event and forward re-addresses the current one; both post the event to the
 * container of the running session. The shared event-post ExecBegin runs Execute before recording
 * the next step.
 */
#include "element/XmlEventElements.h"

#include "element/XmlRoot.h"
#include "engine/ClassObject.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlSessionContainer.h"
#include "engine/XmlVM.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"

// Answers 0 without calling Execute or running any child, unlike the default Run.
int CXmlEvents::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlEvents::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlEvents\n";
    return AW_OK;
}

// Hands the whole block to the root to register; a null root is an invalid argument.
int CXmlEvents::MergeInto(CXmlRoot* root) {
    if (root == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    return root->AddEvents(this);
}

// Deep-copies each on-event child of other into this block. A copy is kept only when this block's
// parent is the page root and the root accepts it for its event; otherwise it is deleted. Children
// of other that are not on-event elements, and failed clones, are skipped. A non-null other always
// gives 0, even when nothing was kept.
int CXmlEvents::Merge(CXmlElement* other) {
    if (other == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    // Without a root parent, root stays null and every copy is deleted below.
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
        // The cast relies on Clone making the most-derived class, so the copy of an on-event child
        // is an on-event element.
        const std::string& event = static_cast<CXmlOnEvent*>(copy)->GetEvent();
        // The copy becomes a child only after the root accepts it, so the block and the root
        // register the same handlers.
        if (root != nullptr && root->AddEventHandler(event, copy) == AW_OK) {
            AddChild(copy);
        } else {
            delete copy;
        }
    }
    return AW_OK;
}

// The event name is the only positional string member; every other index has none.
std::string* CXmlOnEvent::GetStringMember(unsigned index) {
    return index == 1 ? &m_strEvent : nullptr;
}

// The scope is pushed before the next step is recorded, so the children run inside it; ExecEnd
// pops it.
int CXmlOnEvent::ExecBegin(CXmlContext* context) {
    if (context != nullptr) {
        context->PushScope(this);
    }
    return SetXIatBegin(context);
}

// Leaving a handler records the empty step instead of the next sibling or the parent, so nothing
// after it in the tree runs.
int CXmlOnEvent::SetXIatEnd(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    return context->SetNextStep(nullptr, nullptr);
}

// Pops the scope pushed in ExecBegin and answers XML_STEP_END_RUN, whatever SetXIatEnd returned.
int CXmlOnEvent::ExecEnd(CXmlContext* context) {
    SetXIatEnd(context);
    if (context != nullptr) {
        context->PopScope();
    }
    return XML_STEP_END_RUN;
}

// The handler's own Execute is not called. A wait goes up unchanged so the caller can resume, and
// a break-sync ends the handler early with 0. Any other non-zero result stops the loop and is
// answered.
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

// ---- raise and forward ----

namespace {

// The context must not be null. Without a session the answer is null.
CXmlSessionContainer* ContainerOf(CXmlContext* context) {
    CXmlSession* session = context->GetSession();
    return session != nullptr ? session->GetContainer() : nullptr;
}

// The session id text evaluates to, into id: 0 or the evaluation's code.
int EvaluateSessionId(CXmlContext* context, const std::string& text, int& id) {
    CMarkupvm* engine = context->GetContextEngine();
    if (engine == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeLong value(engine);
    const int result = context->Evaluate(text, &value);
    if (result != AW_OK) {
        return result;
    }
    // The long is narrowed to 32 bits, so a value outside the int32 range does not keep its value.
    id = static_cast<int32_t>(value.GetLong());
    return AW_OK;
}

// Only these six exact spellings count; "True" or "1" do not.
bool IsDetachText(const std::string& text) {
    return text == "true" || text == "yes" || text == "y" || text == "Y" || text == "Yes" ||
           text == "TRUE";
}

}  // namespace

// A null context gives an invalid argument without calling Execute. On any failure the error text
// is traced, and the empty step is recorded when there is a context.
int CXmlEventPostElement::ExecBegin(CXmlContext* context) {
    const int result = context != nullptr ? Execute(context) : AW_ERROR_INVALID_ARG;
    if (result == AW_OK) {
        return SetXIatBegin(context);
    }
    MarkupvmTrace(GetErrorText());
    if (context != nullptr) {
        context->SetNextStep(nullptr, nullptr);
    }
    return result;
}

int CXmlRaise::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

// The target class variable, when named, must hold an object whose value is a class object, or the
// answer is failure. With no target name, a detach text leaves the target null. Otherwise the
// target is the running class object, or null when there is none, and the answer is still 0.
int CXmlRaise::FindTarget(CXmlContext* context, CValueObject** target) {
    *target = nullptr;
    if (!m_strTargetClass.empty()) {
        CValueObject* variable = nullptr;
        const int result = context->FindVariable(m_strTargetClass, &variable);
        if (result != AW_OK) {
            return result;
        }
        if (variable == nullptr || variable->GetTypeId() != VALUE_TYPE_OBJECT) {
            return AW_ERROR_FAILURE;
        }
        CValueObject* object = static_cast<CDataTypeObject*>(variable)->GetValue();
        if (object == nullptr || object->GetTypeId() != VALUE_TYPE_CLASS) {
            return AW_ERROR_FAILURE;
        }
        *target = object;
        return AW_OK;
    }
    if (IsDetachText(m_strDetachClass)) {
        return AW_OK;
    }
    CClassObject* self = nullptr;
    if (context->GetThisClassObject(&self) == AW_OK) {
        *target = self;
    }
    return AW_OK;
}

// Name example: with name empty and event "order.done", the event raised is "order.done". A
// non-empty name is evaluated as an expression instead.
int CXmlRaise::Execute(CXmlContext* context) {
    CMarkupvm* engine = context->GetContextEngine();
    CXmlSession* session = context->GetSession();
    CXmlSessionContainer* container = ContainerOf(context);
    if (engine == nullptr || session == nullptr || container == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    std::string name;
    if (!m_strName.empty()) {
        CDataTypeString value(engine);
        const int result = context->Evaluate(m_strName, &value);
        if (result != AW_OK) {
            return result;
        }
        name = value.GetValue();
    } else {
        name = m_strEvent;
    }
    if (name.empty()) {
        return AW_ERROR_FAILURE;
    }
    // The engine raises these itself when a session starts and ends.
    if (name == "bundleapp.startup" || name == "~bundleapp.shutdown") {
        return AW_ERROR_FAILURE;
    }
    CValueObject* target = nullptr;
    int result = FindTarget(context, &target);
    if (result != AW_OK) {
        return result;
    }
    int sessionId = session->GetSessionId();
    // Without a bundle id, the event goes back to the raising session. Otherwise it goes to the
    // evaluated session id.
    if (!m_strBundleId.empty()) {
        if (EvaluateSessionId(context, m_strBundleId, sessionId) != AW_OK) {
            MarkupvmTrace("CXmlRaise::Execute no session id");
            return AW_ERROR_FAILURE;
        }
        if (container->FindSession(sessionId) == nullptr) {
            // No session carries -1: the event is dropped when it arrives.
            name = "error.raiseerror";
            sessionId = -1;
        }
    }
    // From here on, a message block that does not evaluate destroys the event before failing.
    CValueObject* made = engine->CreateDataType(VALUE_TYPE_EVENT);
    if (made == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CXmlEvent* event = static_cast<CXmlEvent*>(made);
    event->SetName(name);
    event->SetSessionId(sessionId);
    event->SetTargetObject(target);
    if (!m_strParams.empty()) {
        // Parameters that do not evaluate leave the event without any.
        CDataTypeParams params(engine);
        if (context->Evaluate(m_strParams, &params) == AW_OK) {
            event->SetParams(&params);
        }
    }
    if (!m_strMessageBlock.empty()) {
        CDataTypeMessageBlock block(engine);
        if (context->Evaluate(m_strMessageBlock, &block) != AW_OK) {
            event->Destroy();
            return AW_ERROR_FAILURE;
        }
        if (block.GetMessageBlock() != nullptr) {
            event->SetMessageBlock(block.GetMessageBlock());
        }
    }
    // Any non-zero post result becomes AW_ERROR_FAILURE.
    return container->PostInterEvent(event) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

int CXmlRaise::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlRaise:  (event = " << m_strEvent << "  name = " << m_strName
        << "  sessionid = " << m_strBundleId << "  params = " << m_strParams << ")\n";
    return AW_OK;
}

// Positional order for SetStringAttr 1 to 7: event, name, params, bundle id, message block, target
// class, detach class.
std::string* CXmlRaise::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strEvent;
        case 2:
            return &m_strName;
        case 3:
            return &m_strParams;
        case 4:
            return &m_strBundleId;
        case 5:
            return &m_strMessageBlock;
        case 6:
            return &m_strTargetClass;
        case 7:
            return &m_strDetachClass;
        default:
            return nullptr;
    }
}

// Re-addresses the event the context is handling to the session the bundle id evaluates to. A
// missing bundle id is a failure. An id with no session leaves the event where it is and answers
// 0.
int CXmlForward::Execute(CXmlContext* context) {
    CXmlSessionContainer* container = ContainerOf(context);
    if (container == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    CXmlEvent* event = context->FindEvent();
    if (event == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (m_strBundleId.empty()) {
        MarkupvmTrace("no sessionid");
        return AW_ERROR_FAILURE;
    }
    int sessionId = 0;
    const int result = EvaluateSessionId(context, m_strBundleId, sessionId);
    if (result != AW_OK) {
        return result;
    }
    if (container->FindSession(sessionId) == nullptr) {
        return AW_OK;
    }
    // Not only the running context: an outer one that holds the event must
    // not keep it once it belongs to the other session.
    context->GiveUpEvent(event);
    // The session id is changed only after every context has given the event up.
    event->SetSessionId(sessionId);
    return container->PostInterEvent(event) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

int CXmlForward::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlforward:  (sessionid = " << m_strBundleId << ")\n";
    return AW_OK;
}
