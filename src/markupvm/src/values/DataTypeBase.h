// CDataTypeBase: the base of every data value of the markup language: the five
// declaration attributes and the common interface of type tests, declaration
// evaluation, stream and byte forms, text, JSON and hash.
#pragma once

#include <cstdint>

#include "nimbbase/AWByteStream.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/ValueObject.h"

class CDataTypeBytes;
class IXmlValueContext;

// The byte stream every value encodes into and decodes from: network order
// over one message block.
typedef CAWByteStreamT<CAWMessageBlock, CAWHostNetworkConvertorNormal> CValueByteStream;

class CDataTypeBase : public CValueObject {
public:
    CDataTypeBase(CMarkupvm* engine, int typeId, const CAWString& typeName);
    ~CDataTypeBase() override;

    void Reset() override;
    bool IsDataType() override { return true; }

    virtual bool IsInteger() { return false; }
    virtual bool IsIterator() { return false; }
    virtual bool IsContainer() { return false; }
    virtual void CopyAttributes(CDataTypeBase* other);
    // Takes the other value's five attributes, then its content through
    // Assign, and answers Assign's result (the engine copies parameter sets
    // this way).  A refused assignment gives the attributes back, so the
    // value is left as it was; a null other is refused (10001).
    int AssignAll(CDataTypeBase* other);
    // Names the value and stores the non-empty attributes, then evaluates the
    // value text into the value through the context (when both are there).
    virtual int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                         const CAWString& keyType, const CAWString& valueType,
                         const CAWString& size);
    // 0 once the bytes went to the stream; a read that cannot take the whole
    // encoding leaves the value as it was and answers the failure.
    virtual int StreamFrom(CValueByteStream& stream);
    virtual int StreamTo(CValueByteStream& stream);
    virtual uint64_t GetStreamSize() { return 0; }
    virtual CAWString ToString() { return CAWString(); }
    virtual CAWString ToJson() { return CAWString(); }
    virtual uint64_t Hash() { return 0; }
    virtual int StreamToByte(CDataTypeBytes* bytes, uint64_t offset);
    virtual int StreamFromByte(CDataTypeBytes* bytes, uint64_t offset);

    const CAWString& GetName() const { return m_strName; }
    void SetName(const CAWString& name) { m_strName = name; }
    const CAWString& GetKeyType() const { return m_strKeyType; }
    void SetKeyType(const CAWString& keyType) { m_strKeyType = keyType; }
    const CAWString& GetValueType() const { return m_strValueType; }
    void SetValueType(const CAWString& valueType) { m_strValueType = valueType; }
    const CAWString& GetValueText() const { return m_strValue; }
    void SetValueText(const CAWString& value) { m_strValue = value; }
    const CAWString& GetSize() const { return m_strSize; }
    void SetSize(const CAWString& size) { m_strSize = size; }

    // FNV-1a, 64-bit parameters.
    static const uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
    static const uint64_t FNV_PRIME = 0x100000001b3ULL;
    static uint64_t FnvHash(const void* data, size_t length, uint64_t hash = FNV_OFFSET_BASIS);

    // Whether an encoding of width bytes fits a buffer of size bytes at offset.
    static bool FitsAt(uint64_t size, uint64_t offset, uint64_t width);

protected:
    // A new value of typeId made by this value's engine; null without an
    // engine or when none can be made.
    CValueObject* NewOfType(int typeId);
    // Clone() of a type whose Copy() takes the whole content and attributes.
    template <class T>
    static CValueObject* CloneByCopy(T* source, int typeId) {
        CValueObject* made = source->NewOfType(typeId);
        if (made != nullptr) {
            static_cast<T*>(made)->Copy(source);
        }
        return made;
    }

    // Raw bytes through the stream, which keeps the first failure of each
    // direction.  A read answers 0 only when all n bytes came; after a failure
    // dst may hold part of them and the caller leaves its value unchanged.
    static int ReadStreamBytes(CValueByteStream& stream, void* dst, size_t n);
    static int WriteStreamBytes(CValueByteStream& stream, const void* src, size_t n);
    // The read failure the stream holds (0 when none).
    static int GetStreamReadStatus(CValueByteStream& stream);

    CAWString m_strName;
    CAWString m_strKeyType;
    CAWString m_strValueType;
    CAWString m_strValue;
    CAWString m_strSize;
};
