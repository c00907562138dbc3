/*
 * Engine messages that do their work in ProcessMsg or OnEventFire when they fire. An event message
 * builds a CXmlEvent from its name, session id, target id, pairs and data, then dispatches it to
 * its session. Other messages create or end a session, deliver an already built event, pass a
 * remote call to a sink through a gate, or ask the engine to try starting. A message owns its
 * duplicated data chain and any event it carries until it hands them on, clearing its pointer so
 * its destructor does not free them.
 */
#include "engine/XmlMsg.h"

#include <utility>

#include "engine/IMarkupvm.h"
#include "engine/Markupvm.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlSessionContainer.h"

CXmlMsg::~CXmlMsg() {
    if (m_pData != nullptr) {
        m_pData->DestroyChained();
        m_pData = nullptr;
    }
}

long CXmlMsg::OnEventFire() {
    // The work of each message kind lives in ProcessMsg, and the return value is always 0.
    ProcessMsg();
    return 0;
}

void CXmlMsg::CopyParams(const XMLParams* params) {
    if (params == nullptr) {
        return;
    }
    // The map's keys are unique: only pairs copied before need looking at.
    const size_t before = m_params.size();
    // Reserved for the case where no key repeats.
    m_params.reserve(before + params->GetCount());
    params->DumpParams([this, before](const CAWString& key, const CAWString& value) {
        // For example, with a=1 copied before and a=2, b=3 given, a becomes 2 and b is appended.
        for (size_t i = 0; i < before; ++i) {
            auto& pair = m_params[i];
            if (pair.first == key.GetRawData()) {
                pair.second = value.GetRawData();
                return;
            }
        }
        m_params.emplace_back(key.GetRawData(), value.GetRawData());
    });
}

void CXmlMsg::SetMessageBlock(const CAWMessageBlock* chain) {
    // Any earlier chain is freed first, so the message holds at most one duplicate.
    if (m_pData != nullptr) {
        m_pData->DestroyChained();
        m_pData = nullptr;
    }
    if (chain != nullptr) {
        // A duplicate is stored, so the caller keeps its own chain.
        m_pData = chain->DuplicateChained();
    }
}

void CXmlEventMsg::ProcessMsg() {
    CXmlSessionContainer& container = m_pEngine->GetSessionContainer();
    CXmlSession* session = container.FindSession(m_nSessionId);
    if (session == nullptr) {
        return;
    }
    // The target is looked up here, on the engine thread, by its id: an
    // object destroyed since the post is simply no target any more.
    CValueObject* target = nullptr;
    if (m_nTarget != 0) {
        target = m_pEngine->FindObject(m_nTarget);
        // Only class objects can be targets; any other kind found under the id is ignored.
        if (target != nullptr && target->GetTypeId() != VALUE_TYPE_CLASS) {
            target = nullptr;
        }
    }
    CXmlEvent* event = static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT));
    if (event == nullptr) {
        return;
    }
    // The message is done with its name and pairs: the event takes them.
    event->SetName(std::move(m_strName));
    event->SetSessionId(m_nSessionId);
    event->SetTargetObject(target);
    // The pairs move into the fresh event without copying, leaving m_params empty.
    event->TakeTextParams(m_params);
    if (m_pData != nullptr) {
        event->AttachMessageBlock(m_pData);
        // The event's data block now owns the chain, and clearing the pointer keeps the destructor
        // from freeing it.
        m_pData = nullptr;
    }
    session->DispatchEvent(event);
}

void CXmlCreateSessionMsg::ProcessMsg() {
    // An id of 0 is never freed or used to create a session.
    if (m_nSessionId == 0) {
        return;
    }
    CXmlSessionContainer& container = m_pEngine->GetSessionContainer();
    if (m_strPage.empty() || container.FindSession(m_nSessionId) != nullptr) {
        // Nothing is made: an id that is not in use is given back.
        if (container.FindSession(m_nSessionId) == nullptr) {
            m_pEngine->FreeID(static_cast<uint32_t>(m_nSessionId));
        }
        return;
    }
    // A failed create releases its half-made session, which gives the id back.
    container.CreateSession(m_nSessionId, m_strPage);
}

void CXmlEndSessionMsg::ProcessMsg() {
    CXmlSessionContainer& container = m_pEngine->GetSessionContainer();
    CXmlSession* session = container.FindSession(m_nSessionId);
    if (session == nullptr) {
        return;
    }
    // The shutdown event is raised before the delete, so its handler still finds the session.
    session->RaiseShutdownEvent();
    // The shutdown handler may have ended the session itself.
    container.DeleteSession(m_nSessionId);
}

CXmlInterEventMsg::CXmlInterEventMsg(CMarkupvm* engine, CXmlEvent* event)
    : CXmlMsg(engine, std::string(), event != nullptr ? event->GetSessionId() : -1),
      m_pEvent(event) {}

CXmlInterEventMsg::~CXmlInterEventMsg() {
    if (m_pEvent != nullptr) {
        // An event that was never dispatched is destroyed with the message.
        m_pEvent->Destroy();
        m_pEvent = nullptr;
    }
}

void CXmlInterEventMsg::ProcessMsg() {
    if (m_pEvent == nullptr) {
        return;
    }
    CXmlSession* session = m_pEngine->GetSessionContainer().FindSession(m_pEvent->GetSessionId());
    if (session != nullptr) {
        CXmlEvent* event = m_pEvent;
        // Cleared before dispatch so the destructor leaves the passed-on event alone; if the
        // session is gone, the event stays here and the destructor destroys it.
        m_pEvent = nullptr;
        session->DispatchEvent(event);
    }
}

// The parameters are copied and the data chain duplicated, so the message no longer depends on the
// caller's objects.
CXmlRemoteCallRequestMsg::CXmlRemoteCallRequestMsg(std::shared_ptr<CXmlSinkGate> gate,
                                                   int sessionId, const std::string& function,
                                                   const XMLParams& params,
                                                   const CAWMessageBlock* data, uint64_t objectId)
    : m_pGate(std::move(gate)),
      m_nSessionId(sessionId),
      m_strFunction(function),
      m_params(params),
      m_pData(data != nullptr ? data->DuplicateChained() : nullptr),
      m_nObjectId(objectId) {}

CXmlRemoteCallRequestMsg::~CXmlRemoteCallRequestMsg() {
    if (m_pData != nullptr) {
        m_pData->DestroyChained();
    }
}

long CXmlRemoteCallRequestMsg::OnEventFire() {
    // Without a gate the call is dropped.
    if (m_pGate != nullptr) {
        m_pGate->Pass([this](IMarkupvmSink* sink) {
            sink->OnRemoteEventCall(m_nSessionId, m_nObjectId, m_strFunction.c_str(), &m_params,
                                    m_pData);
        });
    }
    return 0;
}

long CTryStartEvent::OnEventFire() {
    if (m_pEngine != nullptr) {
        // A null engine makes the message do nothing.
        m_pEngine->TryStart();
    }
    return 0;
}
