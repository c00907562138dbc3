// The pointer value ("pointer", 47), which refers to another value without
// owning it, and the null value ("null", 52), which stands for no value.
#pragma once

#include <cstdint>

#include "values/DataTypeBase.h"

class CDataTypePointer : public CDataTypeBase {
public:
    explicit CDataTypePointer(CMarkupvm* engine);

    void Reset() override;
    void Clear() override { SetValue(nullptr); }
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    // Equal to another pointer value with the same (live) target.
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;

    virtual void Copy(CDataTypePointer* other);

    // Aims the pointer at target (null: no target).  A target without an
    // engine cannot be followed safely and is not kept.
    void SetValue(CValueObject* target);
    // The target while it lives; null when there is none or it was destroyed.
    CValueObject* GetValue() const;

    static const JSClass s_jsClass;

private:
    CValueObject* m_pTarget;
    uint64_t m_nTargetId;
    CMarkupvm* m_pTargetEngine;
};

class CDataTypeNull : public CDataTypeBase {
public:
    explicit CDataTypeNull(CMarkupvm* engine);

    void Reset() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject* other) override { return other != nullptr; }
    int Assign(CValueObject* other) override { return other == nullptr ? AW_ERROR_FAILURE : AW_OK; }

    virtual void Copy(CDataTypeNull*) {}

    static const JSClass s_jsClass;
};
