// Three small values: the object value ("object", 17), which keeps another
// value object alive by a counted reference; the double ("double", 18); and
// the boolean ("boolean", 19), one byte where any byte other than 0 is true.
#pragma once

#include <cstdint>

#include "values/DataTypeBase.h"

namespace JS {
class CallArgs;
}

// Answers shared by the natives of the value types: the script object of a
// value (undefined when there is none or none can be made; false only in the
// latter case), the pointer value of `self`, and an unsigned 32-bit count
// (an integer below 2^31, a double from there on).
bool ValueNativeAnswerObject(JSContext* cx, const JS::CallArgs& args, CValueObject* value);
bool ValueNativeAnswerPointer(JSContext* cx, const JS::CallArgs& args, CValueObject* self);
void ValueNativeAnswerCount(const JS::CallArgs& args, uint64_t count);

class CDataTypeObject : public CDataTypeBase {
public:
    explicit CDataTypeObject(CMarkupvm* engine);
    ~CDataTypeObject() override;

    void Reset() override;
    void Clear() override { Release(); }
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;
    // The referent, while it lives.
    void VisitHeld(IValueHeldVisitor& visitor) override;

    // The referent while it lives, or null.
    CValueObject* GetValue() const;
    // Holds one reference on value in place of the old referent (released);
    // null, or a value without an engine (which cannot be checked for life
    // later), changes nothing.
    void SetValue(CValueObject* value);

    static const JSClass s_jsClass;

private:
    void Release();

    CValueObject* m_pReferent;
    uint64_t m_nReferentId;
    CMarkupvm* m_pReferentEngine;
};

class CDataTypeDouble : public CDataTypeBase {
public:
    explicit CDataTypeDouble(CMarkupvm* engine);

    void Reset() override;
    void Clear() override { m_value = 0; }
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;

    // The IEEE-754 pattern, 8 bytes in network order: the value comes back
    // exactly as it went.
    int StreamFrom(CValueByteStream& stream) override;
    int StreamTo(CValueByteStream& stream) override;
    uint64_t GetStreamSize() override { return 8; }
    // %g with 6 significant digits.
    CAWString ToString() override;
    CAWString ToJson() override { return ToString(); }
    uint64_t Hash() override;
    int StreamToByte(CDataTypeBytes* bytes, uint64_t offset) override;
    int StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) override;

    virtual void Copy(CDataTypeDouble* other);

    double GetValue() const { return m_value; }
    void SetValue(double value) { m_value = value; }

    static const JSClass s_jsClass;

private:
    double m_value;
};

class CDataTypeBoolean : public CDataTypeBase {
public:
    explicit CDataTypeBoolean(CMarkupvm* engine);

    void Reset() override;
    void Clear() override { m_value = 0; }
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    // Equal to another boolean of the same truth.
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;

    // One byte; a byte read that is not 0 is stored as 1.
    int StreamFrom(CValueByteStream& stream) override;
    int StreamTo(CValueByteStream& stream) override;
    uint64_t GetStreamSize() override { return 1; }
    CAWString ToString() override { return IsTrue() ? "true" : "false"; }
    CAWString ToJson() override { return ToString(); }
    uint64_t Hash() override;
    int StreamToByte(CDataTypeBytes* bytes, uint64_t offset) override;
    int StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) override;

    virtual void Copy(CDataTypeBoolean* other);

    uint8_t GetValue() const { return m_value; }
    // Any byte other than 0 is stored as 1.
    void SetValue(uint8_t value) { m_value = value != 0 ? 1 : 0; }
    bool IsTrue() const { return m_value != 0; }

    static const JSClass s_jsClass;

private:
    uint8_t m_value;
};
