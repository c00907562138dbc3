#include "values/DataTypeBytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/MarkupvmTrace.h"
#include "engine/XmlValueContext.h"

CDataTypeBytes::CDataTypeBytes(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_BYTES, "bytes"), m_pBuffer(nullptr), m_nSize(0) {}

CDataTypeBytes::~CDataTypeBytes() {
    FreeBuffer();
}

void CDataTypeBytes::FreeBuffer() {
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_nSize = 0;
}

void CDataTypeBytes::Reset() {
    FreeBuffer();
    m_strName.clear();
    m_strSize.clear();
    CValueObject::Reset();
}

int CDataTypeBytes::Evaluate(IXmlValueContext* context, const CAWString& name,
                             const CAWString& value, const CAWString&, const CAWString&,
                             const CAWString& size) {
    m_strName = name;
    m_strValue = value;
    m_strSize = size;
    if (!m_strValue.empty()) {
        if (context == nullptr || context->Evaluate(m_strValue, this) != AW_OK) {
            return AW_ERROR_FAILURE;
        }
        return AW_OK;
    }
    int32_t declared = GetSize();
    if (declared <= 0) {
        return AW_ERROR_FAILURE;
    }
    unsigned char* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(declared)]();
    if (buffer == nullptr) {
        return AW_ERROR_FAILURE;
    }
    FreeBuffer();
    m_pBuffer = buffer;
    m_nSize = static_cast<uint64_t>(declared);
    return AW_OK;
}

void CDataTypeBytes::Zero() {
    if (m_pBuffer != nullptr && m_nSize != 0) {
        memset(m_pBuffer, 0, m_nSize);
    }
}

int CDataTypeBytes::SetBytes(const unsigned char* data, uint64_t n) {
    if (n > m_nSize || (n != 0 && data == nullptr)) {
        CAWString text("set bytes not enough space, python datasize=");
        text += std::to_string(n).c_str();
        text += ",buffersize=";
        text += std::to_string(m_nSize).c_str();
        MarkupvmTrace(text.c_str());
        return AW_ERROR_FAILURE;
    }
    if (n != 0) {
        memmove(m_pBuffer, data, n);
    }
    m_nSize = n;
    return AW_OK;
}

int CDataTypeBytes::GetIndexOf(int64_t position, uint8_t& out) const {
    if (position < 0 || static_cast<uint64_t>(position) >= m_nSize) {
        return AW_ERROR_FAILURE;
    }
    out = m_pBuffer[position];
    return AW_OK;
}

int CDataTypeBytes::SetIndexOf(int64_t position, uint8_t byte) {
    if (position < 0 || static_cast<uint64_t>(position) >= m_nSize) {
        return AW_ERROR_FAILURE;
    }
    m_pBuffer[position] = byte;
    return AW_OK;
}

int32_t CDataTypeBytes::GetSize() const {
    return atoi(m_strSize.c_str());
}
