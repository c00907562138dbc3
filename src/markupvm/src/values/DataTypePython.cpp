/*
 * Wraps one Python object as a script value. Script calls reach it through the natives below:
 * ThisPython checks the `this` object, and each read takes CPyLock. The setters and Assign build a
 * fresh Python object and swap it in through HoldLocked, which takes the new reference before
 * dropping the old one. Evaluate has the context run name=value and keeps the object it returns.
 * ReleaseObject compares the sub-interpreter generation and forgets an object whose
 * sub-interpreter has ended instead of decrementing it.
 */
#include <Python.h>

#include "values/DataTypePython.h"

#include <climits>

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/PythonEngine.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"
#include "values/ValueObjectManager.h"

// The reserved slots carry the native value. ThisPython compares a `this` object's class against
// this address before it reads the private value.
const JSClass CDataTypePyVariable::s_jsClass = {
    "DataTypePyVariable",
    JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,
    JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT,
    JS_NULL_OBJECT_OPS};

namespace {

// Null when the value has no engine. GetThreadState and ReleaseObject both treat that as "no
// sub-interpreter".
CPythonEngine* PythonOf(const CValueObject* value) {
    CMarkupvm* engine = value->GetEngine();
    return engine != nullptr ? engine->GetPythonEngine() : nullptr;
}

// The frame of the Python value's natives.  thisIsObject tells whether the
// call had an object as `this`; the value is null when that object shows no
// live Python value.
CDataTypePyVariable* ThisPython(JSContext* cx, const JS::CallArgs& args, bool& thisIsObject) {
    JS::RootedObject self(cx);
    thisIsObject = false;
    // A primitive `this` is boxed by computeThis. If that fails, the exception is cleared and
    // thisIsObject stays false, so each native decides for itself whether to report failure.
    if (args.thisv().isObject()) {
        self = &args.thisv().toObject();
    } else if (!args.computeThis(cx, &self)) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    if (!self) {
        return nullptr;
    }
    thisIsObject = true;
    // Two checks guard the static_cast below: the class check rejects objects of other classes,
    // and the type-id check rejects a private value of another type.
    if (JS::GetClass(self) != &CDataTypePyVariable::s_jsClass) {
        return nullptr;
    }
    CValueObject* value = CJSEngineMgr::GetPrivate(cx, self);
    if (value == nullptr || value->GetTypeId() != VALUE_TYPE_PYVARIABLE) {
        return nullptr;
    }
    return static_cast<CDataTypePyVariable*>(value);
}

// PyLong_AsLong gives 64 bits here: a value outside the signed 32-bit range
// counts as refused (-1), like an object without an integer conversion.
int32_t HeldAsInt32(CDataTypePyVariable* self) {
    // Without the lock or a held object the answer is -1, the same as a refused conversion.
    CPyLock lock(self->GetThreadState());
    if (!lock.IsHeld() || self->GetPyObject() == nullptr) {
        return -1;
    }
    PyObject* held = self->GetPyObject();
    PyObject* integer = nullptr;
    // A held int gets a reference of its own, so the single Py_DECREF after the conversion
    // balances both branches.
    if (PyLong_Check(held)) {
        integer = held;
        Py_INCREF(integer);
    } else if (PyType_GetSlot(Py_TYPE(held), Py_nb_int) != nullptr) {
        // An object with an integer conversion (a float is truncated), as the
        // conversion behaved before Python 3.10 accepted only __index__.
        integer = PyNumber_Long(held);
    }
    if (integer == nullptr) {
        PyErr_Clear();
        return -1;
    }
    long number = PyLong_AsLong(integer);
    Py_DECREF(integer);
    if (number == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return -1;
    }
    // For example, 3000000000 is out of range and gives -1, while a held float 7.9 passes through
    // PyNumber_Long and gives 7.
    if (number < INT32_MIN || number > INT32_MAX) {
        return -1;
    }
    return static_cast<int32_t>(number);
}

// Only a held str converts. With no lock, a non-str object or a failed encoding, the native
// returns false and the result stays undefined.
bool PyToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    bool thisIsObject = false;
    CDataTypePyVariable* self = ThisPython(cx, args, thisIsObject);
    args.rval().setUndefined();
    if (self == nullptr) {
        return true;
    }
    CAWString text;
    bool ok = false;
    {
        CPyLock lock(self->GetThreadState());
        PyObject* held = self->GetPyObject();
        if (lock.IsHeld() && held != nullptr && PyUnicode_Check(held)) {
            PyObject* bytes = PyUnicode_AsUTF8String(held);
            if (bytes != nullptr) {
                // The script string ends at the first zero byte.
                text = PyBytes_AsString(bytes);
                Py_DECREF(bytes);
                ok = true;
            } else {
                PyErr_Clear();
            }
        }
    }
    if (!ok) {
        return false;
    }
    // The script string is made after the lock scope has closed, from the copy kept in text.
    JSString* str = JS_NewStringCopyZ(cx, text.c_str());
    if (str == nullptr) {
        return false;
    }
    args.rval().setString(str);
    return true;
}

// A non-object `this` is reported as failure. An object that is not a live Python value, or holds
// nothing, gives undefined. A refused conversion and a real -1 look the same.
bool PyToInt(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    bool thisIsObject = false;
    CDataTypePyVariable* self = ThisPython(cx, args, thisIsObject);
    args.rval().setUndefined();
    if (!thisIsObject) {
        return false;
    }
    if (self == nullptr || !self->HasObject()) {
        return true;
    }
    args.rval().setInt32(HeldAsInt32(self));
    return true;
}

// Unlike toInt, a non-object `this` here gives undefined and success.
bool PyToUInt(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    bool thisIsObject = false;
    CDataTypePyVariable* self = ThisPython(cx, args, thisIsObject);
    args.rval().setUndefined();
    if (self == nullptr || !self->HasObject()) {
        return true;
    }
    // The signed result is reinterpreted: -5 gives 4294967291, and a refused conversion (-1) gives
    // 4294967295.
    args.rval().setNumber(static_cast<uint32_t>(HeldAsInt32(self)));
    return true;
}

bool PyToDouble(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    bool thisIsObject = false;
    CDataTypePyVariable* self = ThisPython(cx, args, thisIsObject);
    args.rval().setUndefined();
    if (self == nullptr || !self->HasObject()) {
        return true;
    }
    double number = -1;
    {
        CPyLock lock(self->GetThreadState());
        if (lock.IsHeld() && self->GetPyObject() != nullptr) {
            // PyLong_AsDouble takes only ints. For any other object the call fails, the error is
            // cleared, and the result stays -1.
            number = PyLong_AsDouble(self->GetPyObject());
            if (number == -1.0 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
            }
        }
    }
    args.rval().setDouble(number);
    return true;
}

const JSFunctionSpec kPythonFunctions[] = {
    JS_FN("toString", PyToString, 0, 0), JS_FN("toInt", PyToInt, 0, 0),
    JS_FN("toUInt", PyToUInt, 0, 0), JS_FN("toDouble", PyToDouble, 0, 0), JS_FS_END};

// nothrow: a failed allocation hands the manager null instead of throwing.
CValueObject* MakePython(CValueObjectManager* manager) {
    return new (std::nothrow) CDataTypePyVariable(manager->GetEngine());
}

}  // namespace

// A null manager is ignored.
void RegisterPythonValueFactory(CValueObjectManager* manager) {
    if (manager != nullptr) {
        manager->RegisterFactory(VALUE_TYPE_PYVARIABLE, &MakePython);
    }
}

CDataTypePyVariable::CDataTypePyVariable(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_PYVARIABLE, "pyvariable"),
      m_pObject(nullptr),
      m_nGeneration(0) {}

CDataTypePyVariable::~CDataTypePyVariable() {
    ReleaseObject();
    m_strName.clear();
    m_strValue.clear();
    CValueObject::Reset();
}

PyThreadState* CDataTypePyVariable::GetThreadState() const {
    CPythonEngine* python = PythonOf(this);
    return python != nullptr ? python->GetThreadState() : nullptr;
}

// The pointer and generation are cleared before the decrement, because dropping the last reference
// can run Python finalizers while this value already shows nothing held.
void CDataTypePyVariable::ReleaseLocked() {
    PyObject* old = m_pObject;
    m_pObject = nullptr;
    m_nGeneration = 0;
    Py_XDECREF(old);
}

void CDataTypePyVariable::HoldLocked(PyObject* object) {
    // The new reference first: object may be the one held now.
    Py_XINCREF(object);
    ReleaseLocked();
    m_pObject = object;
    if (object != nullptr) {
        // The generation is recorded only when something is held. Holding null keeps the 0 set by
        // ReleaseLocked.
        m_nGeneration = PythonOf(this)->GetGeneration();
    }
}

void CDataTypePyVariable::ReleaseObject() {
    if (m_pObject == nullptr) {
        return;
    }
    CPythonEngine* python = PythonOf(this);
    // The generation differs once the sub-interpreter is replaced, so the pointer is dropped
    // without any Python call.
    if (python == nullptr || python->GetGeneration() != m_nGeneration) {
        // Its sub-interpreter is gone: the object went with it.
        MarkupvmTrace("CDataTypePyVariable: object outlived its sub-interpreter");
        m_pObject = nullptr;
        m_nGeneration = 0;
        return;
    }
    CPyLock lock(python->GetThreadState());
    ReleaseLocked();
}

void CDataTypePyVariable::Reset() {
    ReleaseObject();
    m_strName.clear();
    m_strValue.clear();
    CValueObject::Reset();
}

// Unlike Reset, only the object is released; the name, value text and other attributes stay.
void CDataTypePyVariable::Clear() {
    ReleaseObject();
}

JSObject* CDataTypePyVariable::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kPythonFunctions, this);
}

// The new value comes from the engine's CreateDataType. Copy then adds a reference to the same
// Python object, so the original and the clone share it.
CValueObject* CDataTypePyVariable::Clone() {
    if (GetEngine() == nullptr) {
        return nullptr;
    }
    CValueObject* made = GetEngine()->CreateDataType(VALUE_TYPE_PYVARIABLE);
    if (made != nullptr) {
        static_cast<CDataTypePyVariable*>(made)->Copy(this);
    }
    return made;
}

void CDataTypePyVariable::Copy(CDataTypePyVariable* other) {
    if (other == nullptr) {
        return;
    }
    // Copying from itself skips the object but still copies attributes.
    if (other != this) {
        SetPyObject(other->m_pObject);
    }
    CopyAttributes(other);
}

int CDataTypePyVariable::SetPyObject(PyObject* object) {
    // When the lock cannot be taken, the held object is left untouched.
    CPyLock lock(GetThreadState());
    if (!lock.IsHeld()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    HoldLocked(object);
    return AW_OK;
}

bool CDataTypePyVariable::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_PYVARIABLE) {
        return false;
    }
    CDataTypePyVariable* peer = static_cast<CDataTypePyVariable*>(other);
    if (m_pObject == nullptr || peer->m_pObject == nullptr) {
        return false;
    }
    CPyLock lock(GetThreadState());
    // Objects of different sub-interpreters are never compared; their thread states differ, so the
    // answer is false.
    if (!lock.IsHeld() || peer->GetThreadState() != GetThreadState()) {
        return false;
    }
    // The call returns -1 on error, 0 or 1. An error is cleared and counts as not equal. Identical
    // objects count as equal without calling __eq__.
    int answer = PyObject_RichCompareBool(m_pObject, peer->m_pObject, Py_EQ);
    if (answer < 0) {
        PyErr_Clear();
    }
    return answer == 1;
}

namespace {

// A new reference built by make, or null with the Python error cleared.
template <class Make>
PyObject* Build(Make make) {
    PyObject* made = make();
    if (made == nullptr) {
        PyErr_Clear();
    }
    return made;
}

}  // namespace

int CDataTypePyVariable::SetFromUInt32(uint32_t value) {
    CPyLock lock(GetThreadState());
    if (!lock.IsHeld()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    // The old object goes first, so a failed build leaves nothing held. HoldLocked adds a
    // reference of its own, and the Py_XDECREF below drops the build's reference, leaving a count
    // of one.
    ReleaseLocked();
    PyObject* made = Build([&] { return PyLong_FromUnsignedLong(value); });
    HoldLocked(made);
    Py_XDECREF(made);
    return AW_OK;
}

int CDataTypePyVariable::SetFromDouble(double value) {
    CPyLock lock(GetThreadState());
    if (!lock.IsHeld()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    ReleaseLocked();
    PyObject* made = Build([&] { return PyFloat_FromDouble(value); });
    HoldLocked(made);
    Py_XDECREF(made);
    return AW_OK;
}

int CDataTypePyVariable::SetFromBool(bool value) {
    CPyLock lock(GetThreadState());
    if (!lock.IsHeld()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    ReleaseLocked();
    PyObject* made = Build([&] { return PyBool_FromLong(value ? 1 : 0); });
    HoldLocked(made);
    Py_XDECREF(made);
    return AW_OK;
}

int CDataTypePyVariable::SetFromText(const CAWString& text) {
    CPyLock lock(GetThreadState());
    if (!lock.IsHeld()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    ReleaseLocked();
    // Read as zero-terminated UTF-8, like every text handed to Python here.
    PyObject* made = Build([&] { return PyUnicode_FromString(text.c_str()); });
    HoldLocked(made);
    Py_XDECREF(made);
    return AW_OK;
}

int CDataTypePyVariable::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A null value leaves the held object as it is, and assigning a value to itself does nothing.
    if (other->GetTypeId() == VALUE_TYPE_NULL || other == this) {
        return AW_OK;
    }
    CPyLock lock(GetThreadState());
    if (!lock.IsHeld()) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    // The held object is let go only once the other value is known to
    // convert: a refused assignment leaves the value as it was.
    int typeId = other->GetTypeId();
    PyObject* made = nullptr;
    switch (typeId) {
        case VALUE_TYPE_INT8:
        case VALUE_TYPE_INT16:
        case VALUE_TYPE_INT32:
        case VALUE_TYPE_INT64: {
            // Every signed width is read through GetInt64, so a Python int holds the exact value.
            long long number = static_cast<CDataTypeInteger*>(other)->GetInt64();
            made = Build([&] { return PyLong_FromLongLong(number); });
            break;
        }
        case VALUE_TYPE_UINT8:
        case VALUE_TYPE_UINT16:
        case VALUE_TYPE_UINT32:
        case VALUE_TYPE_UINT64: {
            unsigned long long number = static_cast<CDataTypeInteger*>(other)->GetUInt64();
            made = Build([&] { return PyLong_FromUnsignedLongLong(number); });
            break;
        }
        case VALUE_TYPE_LONG: {
            // The 32-bit long is read as unsigned: -1 gives 4294967295.
            unsigned long number = static_cast<CDataTypeInteger*>(other)->GetUInt32();
            made = Build([&] { return PyLong_FromUnsignedLong(number); });
            break;
        }
        case VALUE_TYPE_STRING: {
            const char* text = static_cast<CDataTypeString*>(other)->GetValue();
            made = Build([&] { return PyUnicode_FromString(text); });
            break;
        }
        case VALUE_TYPE_DOUBLE: {
            double number = static_cast<CDataTypeDouble*>(other)->GetValue();
            made = Build([&] { return PyFloat_FromDouble(number); });
            break;
        }
        case VALUE_TYPE_BOOLEAN: {
            long flag = static_cast<CDataTypeBoolean*>(other)->GetValue() != 0 ? 1 : 0;
            made = Build([&] { return PyBool_FromLong(flag); });
            break;
        }
        case VALUE_TYPE_VARIABLE: {
            // The type id alone is not trusted for this type; a failed dynamic_cast refuses the
            // assignment.
            CDataTypeVariable* variable = dynamic_cast<CDataTypeVariable*>(other);
            if (variable == nullptr) {
                return AW_ERROR_FAILURE;
            }
            switch (variable->GetKind()) {
                case CDataTypeVariable::KIND_STRING: {
                    CAWString text = variable->GetString();
                    made = Build([&] { return PyUnicode_FromString(text.c_str()); });
                    break;
                }
                case CDataTypeVariable::KIND_LONG: {
                    // As in the LONG case, the 32 bits are read unsigned: -1 gives 4294967295.
                    unsigned long number = static_cast<uint32_t>(variable->GetLong());
                    made = Build([&] { return PyLong_FromUnsignedLong(number); });
                    break;
                }
                case CDataTypeVariable::KIND_BOOLEAN: {
                    long flag = variable->GetBoolean() ? 1 : 0;
                    made = Build([&] { return PyBool_FromLong(flag); });
                    break;
                }
                case CDataTypeVariable::KIND_DOUBLE: {
                    double number = variable->GetDouble();
                    made = Build([&] { return PyFloat_FromDouble(number); });
                    break;
                }
                default:
                    return AW_ERROR_FAILURE;
            }
            break;
        }
        case VALUE_TYPE_PYVARIABLE: {
            CDataTypePyVariable* peer = static_cast<CDataTypePyVariable*>(other);
            if (peer->GetThreadState() != GetThreadState()) {
                // An object of another sub-interpreter cannot be shared.
                return AW_ERROR_FAILURE;
            }
            // HoldLocked takes its reference before releasing, so a peer holding the same object
            // needs no special case.
            HoldLocked(peer->m_pObject);
            return AW_OK;
        }
        default:
            return AW_ERROR_FAILURE;
    }
    // The build's own reference is dropped once HoldLocked has taken one.
    HoldLocked(made);
    Py_XDECREF(made);
    return AW_OK;
}

int CDataTypePyVariable::Evaluate(IXmlValueContext* context, const CAWString& name,
                                  const CAWString& value, const CAWString& keyType,
                                  const CAWString& valueType, const CAWString& size) {
    // A name is required. The other attributes overwrite earlier ones only when given, so an empty
    // argument keeps what was stored before.
    if (name.empty()) {
        return AW_ERROR_FAILURE;
    }
    m_strName = name;
    if (!keyType.empty()) {
        m_strKeyType = keyType;
    }
    if (!valueType.empty()) {
        m_strValueType = valueType;
    }
    if (!value.empty()) {
        m_strValue = value;
    }
    if (!size.empty()) {
        m_strSize = size;
    }
    // With no value text or no context, only the attributes are recorded.
    if (m_strValue.empty() || context == nullptr) {
        return AW_OK;
    }
    // For name "x" and value "1+2" the statement is "x=1+2".
    CAWString statement = name + "=" + m_strValue;
    PyObject* object = nullptr;
    int isVariable = 0;
    // SetPyObject takes a reference of its own on the returned object. A failure in either step is
    // traced with the value text, but the attributes set above stay.
    if (context->EvaluatePython(name, statement, object, isVariable) != AW_OK ||
        SetPyObject(object) != AW_OK) {
        CAWString line = "DataTypeBase Evaluate error, value=";
        line += m_strValue;
        MarkupvmTrace(line.c_str());
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}
