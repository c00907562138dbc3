// CDataTypeBytes: a fixed-size byte buffer value ("bytes", type 44), the
// target and source of the other values' byte forms.
#pragma once

#include <cstdint>

#include "values/DataTypeBase.h"

class CDataTypeBytes : public CDataTypeBase {
public:
    // The largest buffer a declaration may ask for.
    static const int32_t MAX_SIZE = 64 * 1024 * 1024;

    explicit CDataTypeBytes(CMarkupvm* engine);
    ~CDataTypeBytes() override;

    void Reset() override;
    void Clear() override { Zero(); }
    JSObject* CreateJSObject(JSContext* cx) override;
    // A new bytes value with the attributes and its own copy of the bytes.
    CValueObject* Clone() override;
    // Copies the other's bytes when its declared size equals this size in
    // use; 10001 and nothing changed otherwise.
    int Assign(CValueObject* other) override;
    // The name, value and size attributes take the arguments as passed.  A
    // value text is evaluated into this value; otherwise a zeroed buffer of the
    // declared size is made (a size that is not from 1 to MAX_SIZE: 10001).
    int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                 const CAWString& keyType, const CAWString& valueType,
                 const CAWString& size) override;

    // The size bytes in use, raw; a short stream leaves the buffer unchanged.
    int StreamFrom(CValueByteStream& stream) override;
    int StreamTo(CValueByteStream& stream) override;
    uint64_t GetStreamSize() override { return m_nSize; }
    CAWString ToString() override;

    // The attributes, then a buffer of the other's size holding its bytes.
    virtual void Copy(CDataTypeBytes* other);

    void Zero();
    // The first n bytes become data and the size in use becomes n; 10001 when n
    // exceeds the size in use.
    int SetBytes(const unsigned char* data, uint64_t n);
    int GetIndexOf(int64_t position, uint8_t& out) const;
    int SetIndexOf(int64_t position, uint8_t byte);
    // The declared size: the size attribute read as a decimal integer (0 when
    // it is empty, not a number or beyond 32 bits).
    int32_t GetSize() const;
    // This buffer into other's at offset, and back; 10001 when it does not fit.
    int CopyToBytes(CDataTypeBytes* other, uint64_t offset);
    int CopyFromBytes(CDataTypeBytes* other, uint64_t offset);

    unsigned char* GetBuffer() const { return m_pBuffer; }
    uint64_t GetBufferSize() const { return m_nSize; }

    static const JSClass s_jsClass;

private:
    void FreeBuffer();

    unsigned char* m_pBuffer;
    uint64_t m_nSize;
};
