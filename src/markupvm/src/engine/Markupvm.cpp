#include "engine/Markupvm.h"

#include "engine/ClassObject.h"
#include "engine/PythonEngine.h"
#include "engine/TimerObject.h"
#include "engine/XMLParams.h"
#include "nimbbase/AWMessageBlock.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"
#include "engine/MarkupvmTrace.h"

namespace {

// An event queue holds at most this many waiting events.
const size_t kMaxPostedEvents = 1u << 20;

template <class T>
CValueObject* MakeEngineObject(CValueObjectManager* manager) {
    return new T(manager->GetEngine());
}

}  // namespace

CMarkupvm::CMarkupvm() : m_nNextObjectId(1), m_valueManager(this) {
    m_valueManager.Init();
    m_sessionIds.Init(2, 8192);
    // The engine's own objects are made and destroyed through the registry
    // like every value.
    m_valueManager.RegisterFactory(VALUE_TYPE_EVENT, &MakeEngineObject<CXmlEvent>);
    m_valueManager.RegisterFactory(VALUE_TYPE_VM, &MakeEngineObject<CXmlVM>);
    m_valueManager.RegisterFactory(VALUE_TYPE_CONTEXT, &MakeEngineObject<CXmlContext>);
    m_valueManager.RegisterFactory(VALUE_TYPE_CLASS, &MakeEngineObject<CClassObject>);
    m_valueManager.RegisterFactory(VALUE_TYPE_TIMEOBJECT, &MakeEngineObject<CTimerObject>);
}

void CMarkupvm::AttachSession(CXmlSession* session) {
    if (session != nullptr) {
        m_sessions[session->GetSessionId()] = session;
    }
}

void CMarkupvm::DetachSession(CXmlSession* session) {
    if (session == nullptr) {
        return;
    }
    auto it = m_sessions.find(session->GetSessionId());
    if (it != m_sessions.end() && it->second == session) {
        m_sessions.erase(it);
    }
}

CXmlSession* CMarkupvm::FindSession(int sessionId) const {
    auto it = m_sessions.find(sessionId);
    return it != m_sessions.end() ? it->second : nullptr;
}

int CMarkupvm::DispatchEvent(CXmlEvent* event) {
    if (event == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CXmlSession* session = FindSession(event->GetSessionId());
    if (session == nullptr) {
        event->Destroy();
        return AW_ERROR_NOT_FOUND;
    }
    return session->DispatchEvent(event);
}

CMarkupvm::~CMarkupvm() {
    SetPythonEngine(nullptr);
    for (SPostedEvent& event : TakePostedEvents()) {
        if (event.data != nullptr) {
            event.data->DestroyChained();
        }
    }
    m_valueManager.UnInit();
}

void CMarkupvm::SetPythonEngine(CPythonEngine* python) {
    if (m_pPython != nullptr && m_pPython != python) {
        m_pPython->AttachEngine(this, false);
    }
    m_pPython = python;
    if (python != nullptr) {
        python->AttachEngine(this, true);
    }
}

int CMarkupvm::PostEvent(int sessionId, uint64_t objectId, const CAWString& eventName,
                         XMLParams* params, CAWMessageBlock* data) {
    CValueObject* target = objectId != 0 ? FindObject(objectId) : nullptr;
    if (target != nullptr && target->GetTypeId() != VALUE_TYPE_CLASS) {
        return AW_ERROR_FAILURE;
    }
    if (eventName == "~bundleapp.shutdown" || eventName == "bundleapp.startup") {
        return AW_ERROR_FAILURE;
    }
    SPostedEvent event;
    event.sessionId = sessionId;
    event.target = target;
    event.name = eventName;
    if (params != nullptr) {
        params->DumpParams([&](const CAWString& key, const CAWString& value) {
            event.params.emplace_back(key, value);
        });
    }
    // A copy of the caller's bytes: the chain given may wrap memory that is
    // gone once the caller returns.
    event.data = data != nullptr ? data->DuplicateChained() : nullptr;
    CAWMutexGuardT<CAWMutexThread> guard(m_postLock);
    if (m_posted.size() >= kMaxPostedEvents) {
        if (event.data != nullptr) {
            event.data->DestroyChained();
        }
        MarkupvmTrace("CMarkupvm::PostEvent: the event queue is full");
        return AW_ERROR_WOULD_BLOCK;
    }
    m_posted.push_back(std::move(event));
    return AW_OK;
}

std::deque<CMarkupvm::SPostedEvent> CMarkupvm::TakePostedEvents() {
    std::deque<SPostedEvent> taken;
    CAWMutexGuardT<CAWMutexThread> guard(m_postLock);
    taken.swap(m_posted);
    return taken;
}

CValueObject* CMarkupvm::CreateDataType(int typeId) {
    return m_valueManager.CreateDataType(typeId);
}

CValueObject* CMarkupvm::CreateDataTypeByName(const CAWString& typeName) {
    if (typeName.empty()) {
        return nullptr;
    }
    return m_valueManager.CreateDataTypeByName(typeName);
}

void CMarkupvm::DestroyDataType(CValueObject* value) {
    m_valueManager.DestroyDataType(value);
}

void CMarkupvm::RegisterObject(CValueObject* value) {
    if (value == nullptr) {
        return;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_objectLock);
    uint64_t id = m_nNextObjectId++;
    value->SetObjectId(id);
    m_objects[id] = value;
}

void CMarkupvm::UnregisterObject(CValueObject* value) {
    if (value == nullptr) {
        return;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_objectLock);
    auto it = m_objects.find(value->GetObjectId());
    if (it != m_objects.end() && it->second == value) {
        m_objects.erase(it);
    }
}

CValueObject* CMarkupvm::FindObject(uint64_t id) {
    CAWMutexGuardT<CAWMutexThread> guard(m_objectLock);
    auto it = m_objects.find(id);
    return it == m_objects.end() ? nullptr : it->second;
}

bool CMarkupvm::IsLiveObject(const CValueObject* value, uint64_t id) {
    if (value == nullptr || id == 0) {
        return false;
    }
    return FindObject(id) == value;
}

size_t CMarkupvm::GetObjectCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_objectLock);
    return m_objects.size();
}

PyThreadState* CMarkupvm::GetPyThreadState() const {
    return m_pPython != nullptr ? m_pPython->GetThreadState() : nullptr;
}
