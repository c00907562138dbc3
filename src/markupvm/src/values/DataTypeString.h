// CDataTypeString: the text value ("string", 16): a byte string of any
// length and content, never converted between character sets.
#pragma once

#include "values/DataTypeBase.h"

class CDataTypeString : public CDataTypeBase {
public:
    explicit CDataTypeString(CMarkupvm* engine);
    ~CDataTypeString() override;

    void Reset() override;
    void Clear() override { m_strText.clear(); }
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;

    // A 32-bit big-endian byte count, then the bytes.
    int StreamFrom(CValueByteStream& stream) override;
    int StreamTo(CValueByteStream& stream) override;
    uint64_t GetStreamSize() override { return m_strText.size() + 4; }
    CAWString ToString() override { return m_strText; }
    // The text between double quotes, nothing escaped.
    CAWString ToJson() override;
    uint64_t Hash() override;
    int StreamToByte(CDataTypeBytes* bytes, uint64_t offset) override;
    int StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) override;

    virtual void Copy(CDataTypeString* other);

    void SetValue(const CAWString& text);
    const char* GetValue() const { return m_strText.c_str(); }
    const CAWString& GetText() const { return m_strText; }

    static const JSClass s_jsClass;

private:
    CAWString m_strText;
};
