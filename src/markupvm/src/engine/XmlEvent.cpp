#include "engine/XmlEvent.h"

#include "engine/JSHostObjects.h"
#include "engine/Markupvm.h"

CXmlEvent::CXmlEvent(CMarkupvm* engine)
    : CValueObject(engine, VALUE_TYPE_EVENT, "event"),
      m_nSessionId(-1),
      m_messageBlock(engine),
      m_payload(engine),
      m_params(engine),
      m_nTargetId(0),
      m_pTargetEngine(nullptr) {}

CXmlEvent::~CXmlEvent() {
    CXmlEvent::Reset();
}

void CXmlEvent::Reset() {
    m_messageBlock.Reset();
    m_params.Reset();
    m_payload.Reset();
    CValueObject::Reset();
}

void CXmlEvent::SetTargetObject(CValueObject* target) {
    m_nTargetId = 0;
    m_pTargetEngine = nullptr;
    if (target == nullptr || target->GetEngine() == nullptr) {
        return;
    }
    // An object built directly gets an id now, so that it can be found.
    if (target->GetObjectId() == 0) {
        target->GetEngine()->RegisterObject(target);
    }
    m_nTargetId = target->GetObjectId();
    m_pTargetEngine = target->GetEngine();
}

CValueObject* CXmlEvent::GetTargetObject() const {
    return m_pTargetEngine != nullptr ? m_pTargetEngine->FindObject(m_nTargetId) : nullptr;
}

int CXmlEvent::GetParamValue(const CAWString& name, CValueObject*& out) {
    return m_params.GetParam(name, out);
}

int CXmlEvent::GetParam(const char* name, std::string& out) {
    out.clear();
    if (name != nullptr) {
        CAWString text = m_params.GetParamString(name);
        out.assign(text.data(), text.size());
    }
    return 0;
}

void CXmlEvent::AddParam(const char* name, const char* value) {
    if (name == nullptr) {
        return;
    }
    m_params.SetParam(CAWString(name), CAWString(value != nullptr ? value : ""));
}

int CXmlEvent::SetParams(CDataTypeParams* params) {
    if (params == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    m_params.CopyAttributes(params);
    return m_params.Assign(params);
}

int CXmlEvent::SetMessageBlock(CAWMessageBlock* chain) {
    return m_messageBlock.Append(chain);
}

void CXmlEvent::AttachMessageBlock(CAWMessageBlock* chain) {
    m_messageBlock.SetMessageBlock(chain);
}

JSObject* CXmlEvent::CreateJSObject(JSContext* cx) {
    return JSEvent::Create(cx, this);
}
