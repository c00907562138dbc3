// The pair ("pair", 45): an owned first and second value whose type names are
// the keytype and valuetype attributes; the hash map keeps one per entry.
#pragma once

#include "values/DataTypeBase.h"

class CDataTypePair : public CDataTypeBase {
public:
    explicit CDataTypePair(CMarkupvm* engine);
    ~CDataTypePair() override;

    void Reset() override;
    void Clear() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;
    // What the first and the second hold.
    void VisitHeld(IValueHeldVisitor& visitor) override {
        if (m_pFirst != nullptr) {
            m_pFirst->VisitHeld(visitor);
        }
        if (m_pSecond != nullptr && m_pSecond != m_pFirst) {
            m_pSecond->VisitHeld(visitor);
        }
    }
    // Makes the first and the second by the keytype and valuetype names, then
    // evaluates the value text into the pair.
    int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                 const CAWString& keyType, const CAWString& valueType,
                 const CAWString& size) override;

    // Attributes, then clones of the other's members in place of this pair's.
    // The clones are made before anything is destroyed, so a pair copied from
    // a value nested inside it keeps its source until the copy is done.
    virtual void Copy(CDataTypePair* other);

    CDataTypeBase* GetPairFirst() const { return m_pFirst; }
    CDataTypeBase* GetPairSecond() const { return m_pSecond; }
    int GetPairFirst(CDataTypeBase*& out) const {
        out = m_pFirst;
        return AW_OK;
    }
    int GetPairSecond(CDataTypeBase*& out) const {
        out = m_pSecond;
        return AW_OK;
    }
    int GetPair(CDataTypeBase*& first, CDataTypeBase*& second) const {
        first = m_pFirst;
        second = m_pSecond;
        return AW_OK;
    }
    // Takes ownership of the members given (the hash map builds its entries
    // this way); members held before are destroyed.
    void SetPair(CDataTypeBase* first, CDataTypeBase* second);

    static const JSClass s_jsClass;

private:
    void DestroyMembers();

    CDataTypeBase* m_pFirst;
    CDataTypeBase* m_pSecond;
};
