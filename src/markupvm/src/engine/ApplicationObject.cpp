/*
 * Keeps named values in one parameter set. SetOutputParams copies an event's parameters into it;
 * the get, set and delete methods forward to the set by name.
 */
#include "engine/ApplicationObject.h"

#include "engine/XmlEvent.h"

CStateObject::CStateObject(CMarkupvm* engine) : m_outputParams(engine) {
    m_outputParams.SetName("outputparams");
}

CStateObject::~CStateObject() {
    // The kept values are destroyed here, before the set member itself goes.
    m_outputParams.ResetParam();
}

int CStateObject::SetOutputParams(CXmlEvent* event) {
    if (event == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    const int result = m_outputParams.AssignAll(event->GetParams());
    return result;
}

int CStateObject::GetParam(const CAWString& name, CValueObject*& out) {
    out = m_outputParams.GetParam(name);
    // A missing name is reported as AW_ERROR_NOT_FOUND rather than as a null success.
    return out != nullptr ? AW_OK : AW_ERROR_NOT_FOUND;
}

int CStateObject::SetParam(const CAWString& name, CValueObject* value) {
    m_outputParams.SetParam(name, value);
    return AW_OK;
}

int CStateObject::DeleteParam(const CAWString& name) {
    return m_outputParams.DeleteParam(name);
}
