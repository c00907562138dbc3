#include "engine/Markupvm.h"

#include "engine/ClassObject.h"
#include "engine/PythonEngine.h"
#include "engine/TimerObject.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"

namespace {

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
    m_valueManager.UnInit();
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
