// CDataTypeBytes: a fixed-size byte buffer value ("bytes", type 44), the
// target and source of the other values' byte forms.
#pragma once

#include <cstdint>

#include "values/DataTypeBase.h"

class CDataTypeBytes : public CDataTypeBase {
public:
    explicit CDataTypeBytes(CMarkupvm* engine);
    ~CDataTypeBytes() override;

    void Reset() override;
    void Clear() override { Zero(); }
    // The name, value and size attributes take the arguments as passed.  A
    // value text is evaluated into this value; otherwise a zeroed buffer of the
    // declared size is made (a size of 0 or an unreadable size: 10001).
    int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                 const CAWString& keyType, const CAWString& valueType,
                 const CAWString& size) override;

    void Zero();
    // The first n bytes become data and the size in use becomes n; 10001 when n
    // exceeds the size in use.
    int SetBytes(const unsigned char* data, uint64_t n);
    int GetIndexOf(int64_t position, uint8_t& out) const;
    int SetIndexOf(int64_t position, uint8_t byte);
    // The declared size: the size attribute read as a decimal integer.
    int32_t GetSize() const;

    unsigned char* GetBuffer() const { return m_pBuffer; }
    uint64_t GetBufferSize() const { return m_nSize; }

private:
    void FreeBuffer();

    unsigned char* m_pBuffer;
    uint64_t m_nSize;
};
