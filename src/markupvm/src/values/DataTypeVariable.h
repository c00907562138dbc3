// The untyped variable ("variable", 1): one value whose kind changes at run
// time between nothing, a 32-bit integer, a double, a boolean, a text, a
// parameter set (its own embedded one) and a reference to another value
// object.  The other value types convert from it through its getters.
#pragma once

#include <cstdint>
#include <ostream>

#include "values/DataTypeParams.h"

class CValueObjectManager;

// Adds the factories of the variable, object, double, boolean, message-block,
// bytes, pair and parameter-set types to a registry; ids that have a factory
// already keep it.
void RegisterVariableValueTypes(CValueObjectManager* manager);

class CDataTypeVariable : public CDataTypeBase {
public:
    enum EKind {
        KIND_VOID = 0,
        KIND_LONG = 1,
        KIND_DOUBLE = 2,
        KIND_BOOLEAN = 3,
        KIND_STRING = 4,
        KIND_PARAMS = 5,
        KIND_OBJECT = 6
    };

    explicit CDataTypeVariable(CMarkupvm* engine);
    ~CDataTypeVariable() override;

    // A variable counts no references to itself: it lives until the registry
    // destroys it, whatever is released.
    unsigned long AddReference() override { return 0; }
    unsigned long ReleaseReference() override { return 0; }

    void Reset() override;
    void Clear() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;
    // The object held (kind object) and what the embedded parameter set holds.
    void VisitHeld(IValueHeldVisitor& visitor) override;
    // The base declaration, then the kind chosen by the declared type name.
    int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                 const CAWString& keyType, const CAWString& valueType,
                 const CAWString& size) override;

    // A u16 kind, then its payload (long 4, double 8 IEEE-754, boolean 1,
    // string u16 length and bytes); params, object and void have none (10006).
    int StreamFrom(CValueByteStream& stream) override;
    int StreamTo(CValueByteStream& stream) override;
    // Exactly what StreamTo writes.
    uint64_t GetStreamSize() override;
    CAWString ToString() override { return GetString(); }

    int GetKind() const { return m_nKind; }
    // Whether the kind is one that the number, boolean and text readers
    // convert (long, double, boolean, string); the other value types refuse
    // to take a variable of any other kind.
    bool HoldsScalar() const {
        return m_nKind == KIND_LONG || m_nKind == KIND_DOUBLE || m_nKind == KIND_BOOLEAN ||
               m_nKind == KIND_STRING;
    }
    void SetLong(int32_t value);
    void SetDouble(double value);
    void SetBoolean(uint8_t value);
    void SetString(const CAWString& text);
    // Kind object, holding one counted reference on value (released when the
    // variable lets it go); a null value holds nothing.
    void SetObject(CValueObject* value);

    int32_t GetLong() const;
    double GetDouble() const;
    bool GetBoolean() const;
    CAWString GetString() const;
    // The held value object while the kind is object and it lives, else null.
    CValueObject* GetObject() const;
    IParams* GetParams() { return m_nKind == KIND_PARAMS ? m_params.GetIParams() : nullptr; }
    // The embedded set, whatever the kind.
    CDataTypeParams& GetEmbeddedParams() { return m_params; }
    // Turns the variable into kind params (emptying the embedded set when it
    // was of another kind).
    void BecomeParams();

    // A copy of another variable: attributes, kind and content.  A chain of
    // variables holding variables is followed to its end, and a chain that
    // comes back on itself stops there.
    virtual void Copy(CDataTypeVariable* other);

    int Dump(int indent, std::ostream& out);
    int ReleaseObject() { return 0; }

    static const JSClass s_jsClass;
    static const char* const s_kindNames[7];

private:
    void ReleaseHeld();
    void CopyContent(CDataTypeVariable* source);

    int32_t m_nKind;
    int32_t m_nLong;
    double m_dDouble;
    uint8_t m_nBoolean;
    CAWString m_strText;
    CDataTypeParams m_params;
    CValueObject* m_pObject;
    uint64_t m_nObjectId;
    CMarkupvm* m_pObjectEngine;
};
