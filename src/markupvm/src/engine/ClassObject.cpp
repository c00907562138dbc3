#include "engine/ClassObject.h"

CClassObject::CClassObject(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_CLASS, "class"), m_pBase(nullptr) {}

CClassObject::~CClassObject() {
    CClassObject::Reset();
}

void CClassObject::Reset() {
    std::unordered_map<std::string, CValueObject*> members;
    members.swap(m_variables);
    for (auto& member : members) {
        if (member.second != nullptr) {
            member.second->Destroy();
        }
    }
    CClassObject* base = m_pBase;
    m_pBase = nullptr;
    if (base != nullptr) {
        base->Destroy();
    }
    CDataTypeBase::Reset();
}

int CClassObject::AddVariable(const std::string& name, CValueObject* value) {
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    return m_variables.emplace(name, value).second ? AW_OK : AW_ERROR_FAILURE;
}

int CClassObject::FindVariable(const std::string& name, CValueObject** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    auto it = m_variables.find(name);
    if (it != m_variables.end()) {
        *out = it->second;
        return AW_OK;
    }
    *out = nullptr;
    return m_pBase != nullptr ? m_pBase->FindInheritedVariable(name, out) : AW_ERROR_FAILURE;
}

int CClassObject::FindInheritedVariable(const std::string& name, CValueObject** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    auto it = m_variables.find(name);
    if (it != m_variables.end() && it->second != nullptr &&
        (it->second->GetAccessMark() == ACCESS_PUBLIC ||
         it->second->GetAccessMark() == ACCESS_PROTECTED)) {
        *out = it->second;
        return AW_OK;
    }
    *out = nullptr;
    return m_pBase != nullptr ? m_pBase->FindInheritedVariable(name, out) : AW_ERROR_FAILURE;
}

int CClassObject::FindPublicVariable(const std::string& name, CValueObject** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    auto it = m_variables.find(name);
    if (it != m_variables.end() && it->second != nullptr &&
        it->second->GetAccessMark() == ACCESS_PUBLIC) {
        *out = it->second;
        return AW_OK;
    }
    *out = nullptr;
    return m_pBase != nullptr ? m_pBase->FindPublicVariable(name, out) : AW_ERROR_FAILURE;
}

void CClassObject::SetBaseObject(CClassObject* base) {
    if (base == m_pBase) {
        return;
    }
    if (m_pBase != nullptr) {
        m_pBase->Destroy();
    }
    m_pBase = base;
}
