// CValueObject: the reference-counted base of every run-time value of the
// markup language and of every engine object that a script can name.
#pragma once

#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"

class CMarkupvm;
class CDataTypePointer;
class CValueObject;
struct JSContext;
struct JSClass;
class JSObject;

// Told, one call per counted reference, of the values that another value
// holds counted references on (CValueObject::VisitHeld).
class IValueHeldVisitor {
public:
    virtual void OnHeld(CValueObject* value) = 0;

protected:
    virtual ~IValueHeldVisitor() = default;
};

// The type ids of the whole system; the registry's names are in
// CValueObjectManager.
enum EValueTypeId {
    VALUE_TYPE_ERRORTYPE = 0,
    VALUE_TYPE_VARIABLE = 1,
    VALUE_TYPE_EVENT = 2,
    VALUE_TYPE_VM = 3,
    VALUE_TYPE_CONTEXT = 4,
    VALUE_TYPE_MESSAGEBLOCK = 5,
    VALUE_TYPE_CLASS = 6,
    VALUE_TYPE_INT8 = 7,
    VALUE_TYPE_INT16 = 8,
    VALUE_TYPE_INT32 = 9,
    VALUE_TYPE_INT64 = 10,
    VALUE_TYPE_UINT8 = 11,
    VALUE_TYPE_UINT16 = 12,
    VALUE_TYPE_UINT32 = 13,
    VALUE_TYPE_UINT64 = 14,
    VALUE_TYPE_LONG = 15,
    VALUE_TYPE_STRING = 16,
    VALUE_TYPE_OBJECT = 17,
    VALUE_TYPE_DOUBLE = 18,
    VALUE_TYPE_BOOLEAN = 19,
    VALUE_TYPE_HASHMAP = 20,
    VALUE_TYPE_HASHMAP_ITERATOR = 21,
    VALUE_TYPE_LIST = 22,
    VALUE_TYPE_LIST_ITERATOR = 23,
    VALUE_TYPE_QUEUE = 24,
    VALUE_TYPE_STACK = 25,
    VALUE_TYPE_VECTOR = 26,
    VALUE_TYPE_VECTOR_ITERATOR = 27,
    VALUE_TYPE_ARRAY = 30,
    VALUE_TYPE_ARRAY_ITERATOR = 31,
    VALUE_TYPE_BYTES = 44,
    VALUE_TYPE_PAIR = 45,
    VALUE_TYPE_PARAMS = 46,
    VALUE_TYPE_POINTER = 47,
    VALUE_TYPE_PYVARIABLE = 48,
    VALUE_TYPE_TIMEOBJECT = 49,
    VALUE_TYPE_WAITERTIMER = 50,
    VALUE_TYPE_SESSION = 51,
    VALUE_TYPE_NULL = 52,
    VALUE_TYPE_MAX = 53
};

class CValueObject : public IAWReferenceControl,
                     public CAWReferenceControlT<CAWMutexNullSingleThread> {
public:
    static const uint32_t VALID_MARK = 0x3ade68b1;

    enum EAccess { ACCESS_NONE = 0, ACCESS_PRIVATE = 1, ACCESS_PUBLIC = 2, ACCESS_PROTECTED = 3 };

    CValueObject(CMarkupvm* engine, int typeId, const CAWString& typeName);

    unsigned long AddReference() override;
    unsigned long ReleaseReference() override;
    ~CValueObject() override;

    virtual void Reset();
    virtual void Clear() {}
    // A new script object that shows this value, or null.
    virtual JSObject* CreateJSObject(JSContext* cx);
    virtual CValueObject* Clone() { return nullptr; }
    virtual bool Equal(CValueObject* other);
    // 0 or an error code; the null value is accepted without change by every type.
    virtual int Assign(CValueObject* other);
    virtual bool IsDataType() { return false; }
    // Reports every live value that this value, or a value it owns (a
    // container's elements, an instance's members), holds a counted
    // reference on, once per reference.  Values that hold none report
    // nothing.  What it reports must be exact: the collector of class
    // instances kept only by their own members counts these.
    virtual void VisitHeld(IValueHeldVisitor& visitor) { (void)visitor; }

    // Disposes of the value through its engine's registry, or deletes it when
    // it has no engine.  The reference count is not looked at.
    void Destroy();

    bool IsValid() const { return m_nValidMark == VALID_MARK; }

    // The pointer value that refers to this value, made on first use and owned
    // by this value; null without an engine or when it cannot be made.
    CDataTypePointer* GetPointer();

    int GetTypeId() const { return m_nTypeId; }
    const CAWString& GetTypeName() const { return m_strTypeName; }
    CMarkupvm* GetEngine() const { return m_pEngine; }
    uint8_t GetAccessMark() const { return m_nAccess; }
    void SetAccessMark(uint8_t mark) { m_nAccess = mark; }
    uint64_t GetObjectId() const { return m_nObjectId; }
    // Used by the engine when it enters the value in its object map.
    void SetObjectId(uint64_t id) { m_nObjectId = id; }

    CValueObject(const CValueObject&) = delete;
    CValueObject& operator=(const CValueObject&) = delete;

protected:
    void OnReferenceDestory() override;

private:
    uint32_t m_nValidMark;
    uint8_t m_nAccess;
    int32_t m_nTypeId;
    CAWString m_strTypeName;
    CDataTypePointer* m_pPointer;
    CMarkupvm* m_pEngine;
    uint64_t m_nObjectId;
    // The cached pointer value's object id: it is reused or destroyed only
    // while the engine still maps that id to it.
    uint64_t m_nPointerId;
};

// Names a value from one step to a later one without owning it: the value,
// its object id and its engine.  Values are destroyed whenever their owner
// lets them go (a container cleared, a variable rebound, a context ended),
// whatever else still names them, so whoever keeps a value across steps
// keeps it through this and asks Get on every use: once the value is gone
// its id no longer maps to it and Get answers null instead of a freed
// object.  Object ids are never handed out twice.
class CValueRef {
public:
    CValueRef() = default;
    explicit CValueRef(CValueObject* value) { Set(value); }

    // Refers to value (null: to nothing).  A value without an object id is
    // entered into its engine's map first; one without an engine cannot be
    // told apart from freed memory later and is kept as it is (no page can
    // make one: every value a page makes comes from an engine).
    void Set(CValueObject* value);
    void Clear() { Set(nullptr); }
    // The value while it lives; null when nothing was set or it is gone.
    CValueObject* Get() const;
    // Nothing was set (as against a value that was set and has gone since).
    bool IsEmpty() const { return m_pValue == nullptr; }
    // Set to a value that has been destroyed since.
    bool IsGone() const { return m_pValue != nullptr && Get() == nullptr; }

private:
    CValueObject* m_pValue = nullptr;
    uint64_t m_nId = 0;
    CMarkupvm* m_pEngine = nullptr;
    // The engine's unregister count when the value was last seen alive:
    // while the count has not moved, no value has gone and the map need not
    // be asked (loops ask on every pass).
    mutable uint64_t m_nSeenAt = 0;
};
