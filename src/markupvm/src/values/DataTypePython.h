// CDataTypePyVariable: the Python value ("pyvariable", 48): one counted
// reference on a Python object of the engine's sub-interpreter, or none.
//
// Every touch of the held object happens with the interpreter lock held and
// the engine's sub-interpreter thread state current (CPyLock); a caller that
// already holds both (Python code calling into the engine) is detected and not
// locked again.  A value keeps the generation of the sub-interpreter its
// object came from: once that sub-interpreter has ended, the object is
// forgotten rather than touched.
#pragma once

#include <cstdint>

#include "values/DataTypeBase.h"

struct _object;
typedef struct _object PyObject;
struct _ts;
typedef struct _ts PyThreadState;

class CValueObjectManager;

class CDataTypePyVariable : public CDataTypeBase {
public:
    explicit CDataTypePyVariable(CMarkupvm* engine);
    ~CDataTypePyVariable() override;

    void Reset() override;
    void Clear() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    // Python's == on two held objects; false when either holds nothing or the
    // comparison raises.
    bool Equal(CValueObject* other) override;
    // Builds a Python object from other by its type; see the source.
    int Assign(CValueObject* other) override;
    // Runs name=value through the context and holds the object it gives.
    int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                 const CAWString& keyType, const CAWString& valueType,
                 const CAWString& size) override;

    // Holds other's object with a reference of its own (taken before the old
    // one is released), then copies other's attributes.  Null does nothing.
    virtual void Copy(CDataTypePyVariable* other);

    // Holds object with a new reference of its own and releases the old one;
    // null releases.  AW_ERROR_NOT_INITIALIZED (nothing changes) when the
    // value's engine has no Python sub-interpreter.
    int SetPyObject(PyObject* object);
    // The held object (borrowed), or null.  Touch it only under CPyLock.
    PyObject* GetPyObject() const { return m_pObject; }
    bool HasObject() const { return m_pObject != nullptr; }

    // Stores a script value of the matching kind: an int of the 32 bits read
    // as unsigned, a float, a bool, a str of UTF-8 text (nothing held when the
    // text is not UTF-8).  AW_ERROR_NOT_INITIALIZED without a sub-interpreter.
    int SetFromUInt32(uint32_t value);
    int SetFromDouble(double value);
    int SetFromBool(bool value);
    int SetFromText(const CAWString& text);

    // The thread state of the engine's sub-interpreter, or null.
    PyThreadState* GetThreadState() const;

    static const JSClass s_jsClass;

private:
    // Both under the lock.
    void ReleaseLocked();
    void HoldLocked(PyObject* object);
    // Releases the held object, taking the lock for it.
    void ReleaseObject();

    PyObject* m_pObject;
    // The generation of the sub-interpreter m_pObject belongs to.
    uint64_t m_nGeneration;
};

// Adds the factory of the Python value to a registry.
void RegisterPythonValueFactory(CValueObjectManager* manager);
