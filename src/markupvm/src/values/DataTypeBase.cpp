/*
 * Gives every data value its five declaration attributes and the behaviour shared by all types:
 * resetting and copying the attributes, assigning attributes and content together with rollback,
 * and evaluating a declaration. The stream and byte encodings default to refusing. It also
 * provides the FNV-1a hash step, the buffer fit check, and stream helpers that read the stream's
 * stored read and write statuses, so a value can tell a short read from a complete one.
 */
#include "values/DataTypeBase.h"

#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlValueContext.h"

CDataTypeBase::CDataTypeBase(CMarkupvm* engine, int typeId, const CAWString& typeName)
    : CValueObject(engine, typeId, typeName) {}

CDataTypeBase::~CDataTypeBase() = default;

// Clears all five attributes before the base value reset.
void CDataTypeBase::Reset() {
    m_strName.clear();
    m_strKeyType.clear();
    m_strValueType.clear();
    m_strValue.clear();
    m_strSize.clear();
    CValueObject::Reset();
}

// Copying from null or from itself does nothing; otherwise all five texts are copied, the value
// text included.
void CDataTypeBase::CopyAttributes(CDataTypeBase* other) {
    if (other == nullptr || other == this) {
        return;
    }
    m_strName = other->m_strName;
    m_strKeyType = other->m_strKeyType;
    m_strValueType = other->m_strValueType;
    m_strValue = other->m_strValue;
    m_strSize = other->m_strSize;
}

// The old attributes are saved before CopyAttributes so that a refused Assign can swap them back.
// Assign runs with the other's attributes already in place, which a type's Assign may compare, as
// the array's does with size and value type.
int CDataTypeBase::AssignAll(CDataTypeBase* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CAWString name(m_strName);
    CAWString keyType(m_strKeyType);
    CAWString valueType(m_strValueType);
    CAWString value(m_strValue);
    CAWString size(m_strSize);
    CopyAttributes(other);
    int rv = Assign(other);
    if (rv != AW_OK) {
        m_strName.swap(name);
        m_strKeyType.swap(keyType);
        m_strValueType.swap(valueType);
        m_strValue.swap(value);
        m_strSize.swap(size);
    }
    return rv;
}

// An empty name is refused, and hashmap values and their iterators also need both a key type and a
// value type. Empty attributes keep their earlier texts, so a second evaluation with only a name
// re-evaluates the stored value text.
int CDataTypeBase::Evaluate(IXmlValueContext* context, const CAWString& name,
                            const CAWString& value, const CAWString& keyType,
                            const CAWString& valueType, const CAWString& size) {
    if (name.empty()) {
        return AW_ERROR_FAILURE;
    }
    int typeId = GetTypeId();
    if ((typeId == VALUE_TYPE_HASHMAP || typeId == VALUE_TYPE_HASHMAP_ITERATOR) &&
        (keyType.empty() || valueType.empty())) {
        return AW_ERROR_FAILURE;
    }
    m_strName = name;
    if (!keyType.empty()) {
        m_strKeyType = keyType;
    }
    if (!valueType.empty()) {
        m_strValueType = valueType;
    }
    if (!value.empty()) {
        m_strValue = value;
    }
    if (!size.empty()) {
        m_strSize = size;
    }
    if (m_strValue.empty() || context == nullptr) {
        return AW_OK;
    }
    // A failed evaluation is traced with the value text and answered as failure; the attributes
    // already stored stay.
    if (context->Evaluate(m_strValue, this) == AW_OK) {
        return AW_OK;
    }
    CAWString text("DataTypeBase Evaluate error, value=");
    text += m_strValue;
    MarkupvmTrace(text.c_str());
    return AW_ERROR_FAILURE;
}

// The base has no stream or byte encoding; types that have one override these.
int CDataTypeBase::StreamFrom(CValueByteStream&) {
    return AW_ERROR_NOT_IMPLEMENTED;
}

int CDataTypeBase::StreamTo(CValueByteStream&) {
    return AW_ERROR_NOT_IMPLEMENTED;
}

int CDataTypeBase::StreamToByte(CDataTypeBytes*, uint64_t) {
    return AW_ERROR_NOT_IMPLEMENTED;
}

int CDataTypeBase::StreamFromByte(CDataTypeBytes*, uint64_t) {
    return AW_ERROR_NOT_IMPLEMENTED;
}

// One FNV-1a step per byte: xor, then multiply, wrapping modulo 2^64. Passing a previous result as
// hash continues the hash over several pieces, and a length of 0 returns hash unchanged.
uint64_t CDataTypeBase::FnvHash(const void* data, size_t length, uint64_t hash) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        hash ^= p[i];
        hash *= FNV_PRIME;
    }
    return hash;
}

// Written as width <= size - offset so offset + width is never formed and cannot overflow; offset
// < size keeps the subtraction from wrapping. E.g. with size 8 and offset 6, width 2 fits and
// width 3 does not; a size of 0 never fits.
bool CDataTypeBase::FitsAt(uint64_t size, uint64_t offset, uint64_t width) {
    return size != 0 && offset < size && width <= size - offset;
}

namespace {

// The byte stream keeps its statuses to itself; values need them to tell a
// short read from a good one without judging the other direction.
struct CValueByteStreamPeek : CValueByteStream {
    // Reaches the protected status members through a pointer to member named in a derived class,
    // which the language allows for protected members and which applies to any stream object.
    static int ReadStatus(CValueByteStream& stream) {
        return stream.*(&CValueByteStreamPeek::m_ResultRead);
    }
    static int WriteStatus(CValueByteStream& stream) {
        return stream.*(&CValueByteStreamPeek::m_ResultWrite);
    }
};

}  // namespace

int CDataTypeBase::GetStreamReadStatus(CValueByteStream& stream) {
    return CValueByteStreamPeek::ReadStatus(stream);
}

// A stream that already failed a read is not read again; the status after the read tells whether
// all n bytes came.
int CDataTypeBase::ReadStreamBytes(CValueByteStream& stream, void* dst, size_t n) {
    int status = GetStreamReadStatus(stream);
    if (status != AW_OK) {
        return status;
    }
    stream.Read(dst, n);
    return GetStreamReadStatus(stream);
}

// The write is always attempted, and the answer is the stream's stored write status, which keeps
// an earlier failure.
int CDataTypeBase::WriteStreamBytes(CValueByteStream& stream, const void* src, size_t n) {
    stream.Write(src, n);
    return CValueByteStreamPeek::WriteStatus(stream);
}

CValueObject* CDataTypeBase::NewOfType(int typeId) {
    return GetEngine() != nullptr ? GetEngine()->CreateDataType(typeId) : nullptr;
}
