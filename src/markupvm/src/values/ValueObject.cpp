/*
 * Lifetime of the base value: a new value has no object id until its engine maps it, and disposal
 * goes through the engine's registry when there is one, both on the last release and on Destroy.
 * The destructor drops a cached pointer value only while the engine still maps it, then takes this
 * value out of the object map itself. CValueRef keeps a value together with its id and the
 * engine's unregister count, so Get asks the map only after some value has been unregistered.
 */
#include "values/ValueObject.h"

#include "engine/Markupvm.h"
#include "values/DataTypePointer.h"

CValueObject::CValueObject(CMarkupvm* engine, int typeId, const CAWString& typeName)
    : m_nValidMark(VALID_MARK),
      m_nAccess(ACCESS_NONE),
      m_nTypeId(typeId),
      m_strTypeName(typeName),
      m_pPointer(nullptr),
      m_pEngine(engine),
      m_nObjectId(0),
      m_nPointerId(0) {}

CValueObject::~CValueObject() {
    // Cleared first so that IsValid answers false for this memory from here on.
    m_nValidMark = 0;
    // The cached pointer value is destroyed only while the engine still maps m_nPointerId to it;
    // if it went on its own, the stale pointer is not touched.
    if (m_pPointer != nullptr && m_pEngine != nullptr &&
        m_pEngine->IsLiveObject(m_pPointer, m_nPointerId)) {
        m_pEngine->DestroyDataType(m_pPointer);
    }
    m_pPointer = nullptr;
    // A value that scripts or pointer values could find by its id leaves the
    // engine's map before its memory goes, whichever way it was made.
    if (m_pEngine != nullptr && m_nObjectId != 0) {
        m_pEngine->UnregisterObject(this);
    }
}

unsigned long CValueObject::AddReference() {
    return CAWReferenceControlT<CAWMutexNullSingleThread>::AddReference();
}

unsigned long CValueObject::ReleaseReference() {
    return CAWReferenceControlT<CAWMutexNullSingleThread>::ReleaseReference();
}

// Runs when the last counted reference goes; without an engine nothing is freed here.
void CValueObject::OnReferenceDestory() {
    if (m_pEngine != nullptr) {
        m_pEngine->DestroyDataType(this);
    }
}

void CValueObject::Reset() {
    m_nAccess = ACCESS_NONE;
}

JSObject* CValueObject::CreateJSObject(JSContext*) {
    return nullptr;
}

bool CValueObject::Equal(CValueObject*) {
    return false;
}

int CValueObject::Assign(CValueObject*) {
    return AW_ERROR_NOT_IMPLEMENTED;
}

void CValueObject::Destroy() {
    if (m_pEngine != nullptr) {
        m_pEngine->DestroyDataType(this);
    } else {
        delete this;
    }
}

CDataTypePointer* CValueObject::GetPointer() {
    if (m_pEngine == nullptr) {
        return nullptr;
    }
    if (m_pPointer != nullptr && !m_pEngine->IsLiveObject(m_pPointer, m_nPointerId)) {
        // Someone destroyed the cached pointer value directly.
        m_pPointer = nullptr;
    }
    if (m_pPointer == nullptr) {
        CValueObject* made = m_pEngine->CreateDataType(VALUE_TYPE_POINTER);
        if (made == nullptr) {
            return nullptr;
        }
        m_pPointer = static_cast<CDataTypePointer*>(made);
        m_nPointerId = made->GetObjectId();
    }
    // Set on every call, not only when the pointer value is made, so it always refers back to this
    // value.
    m_pPointer->SetValue(this);
    return m_pPointer;
}

void CValueRef::Set(CValueObject* value) {
    m_pValue = value;
    m_nId = 0;
    m_pEngine = nullptr;
    if (value == nullptr || value->GetEngine() == nullptr) {
        return;
    }
    m_pEngine = value->GetEngine();
    if (value->GetObjectId() == 0) {
        m_pEngine->RegisterObject(value);
    }
    m_nId = value->GetObjectId();
    m_nSeenAt = m_pEngine->GetUnregisterCount();
}

CValueObject* CValueRef::Get() const {
    if (m_pValue == nullptr || m_pEngine == nullptr) {
        return m_pValue;
    }
    // Read before the map is asked: a value that goes after this read moves
    // the count on, and the next Get asks again.
    const uint64_t now = m_pEngine->GetUnregisterCount();
    if (now == m_nSeenAt) {
        return m_pValue;
    }
    if (!m_pEngine->IsLiveObject(m_pValue, m_nId)) {
        return nullptr;
    }
    m_nSeenAt = now;
    return m_pValue;
}
