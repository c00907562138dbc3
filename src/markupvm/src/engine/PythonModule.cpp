// Sizes of "#" formats are Py_ssize_t.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/PythonModule.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/Markupvm.h"
#include "engine/PythonEngine.h"
#include "engine/XMLParams.h"
#include "engine/XmlContext.h"
#include "engine/XmlLogger.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeObject.h"
#include "values/DataTypePython.h"
#include "values/DataTypeString.h"

namespace {

// Key under which the carrier capsule is stored in a thread state's dictionary, and also the
// capsule name checked on every read; the two uses must agree or CarrierOfDict finds nothing.
const char kCarrierKey[] = "libmarkupvm.carrier";

// Capsule destructor: it runs when the thread-state dictionary drops the capsule and deletes the
// carrier Attach allocated, so the carrier lives exactly as long as its dictionary entry.
void FreeCarrier(PyObject* capsule) {
    delete static_cast<CXmlPyCarrier*>(PyCapsule_GetPointer(capsule, kCarrierKey));
}

// Returns null when the dictionary is null, has no entry under the key, or the entry is not a
// capsule of that name. The dictionary lookup is borrowed, so no reference is added or released
// here.
CXmlPyCarrier* CarrierOfDict(PyObject* dict) {
    if (dict == nullptr) {
        return nullptr;
    }
    PyObject* capsule = PyDict_GetItemString(dict, kCarrierKey);  // borrowed
    if (capsule == nullptr || !PyCapsule_IsValid(capsule, kCarrierKey)) {
        return nullptr;
    }
    return static_cast<CXmlPyCarrier*>(PyCapsule_GetPointer(capsule, kCarrierKey));
}

}  // namespace

void XmlPyPrintAndClear() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetch moves the pending exception out of the error indicator. Normalizing turns a lazily
    // raised value into an exception instance, so a traceback can then be attached to it.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        // Attaching the traceback to the instance lets the display show the stack as well as the
        // message.
        PyException_SetTraceback(value, traceback);
    }
    if (type != nullptr) {
        PyErr_Display(type, value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // The three fetched references are released above; this clears anything PyErr_Display itself
    // left pending.
    PyErr_Clear();
}

namespace {

// Globals of module __main__, the namespace RunString and RunFile run code in. PyImport_AddModule
// creates the module when it is absent and returns a borrowed reference, so the dictionary
// returned is borrowed too.
PyObject* MainDict() {
    PyObject* module = PyImport_AddModule("__main__");  // borrowed
    return module != nullptr ? PyModule_GetDict(module) : nullptr;
}

// Sets SystemError with the module and function name as a prefix and returns null, so a method
// reports failure in one return: Fail("log", "no running context") raises "libmarkupvm.log: no
// running context".
PyObject* Fail(const char* function, const char* why) {
    PyErr_Format(PyExc_SystemError, "libmarkupvm.%s: %s", function, why);
    return nullptr;
}

// The context of the running evaluation on this thread state, or null.
CXmlContext* RunningContext() {
    // Goes through CXmlPyCarrier::Current, so a call from a thread state that holds no carrier
    // sees no context.
    CXmlPyCarrier* carrier = CXmlPyCarrier::Current();
    return carrier != nullptr ? carrier->GetContext() : nullptr;
}

// Variable kinds a module method can ask for. Each maps to one type-id test in KindMatches, except
// KIND_INTEGER, which accepts any data type that reports itself as an integer.
enum EKind {
    KIND_INTEGER,
    KIND_DOUBLE,
    KIND_BOOLEAN,
    KIND_STRING,
    KIND_BYTES,
    KIND_MESSAGEBLOCK,
    KIND_PYTHON,
    KIND_INT8,
    KIND_INT32
};

// Guards the static_cast in Lookup, so a variable of another type is never reinterpreted; a value
// outside the enum falls through to false.
bool KindMatches(CValueObject* value, EKind kind) {
    switch (kind) {
        case KIND_INTEGER:
            // IsDataType is tested first because only then is the cast to CDataTypeBase used.
            return value->IsDataType() && static_cast<CDataTypeBase*>(value)->IsInteger();
        case KIND_DOUBLE:
            return value->GetTypeId() == VALUE_TYPE_DOUBLE;
        case KIND_BOOLEAN:
            return value->GetTypeId() == VALUE_TYPE_BOOLEAN;
        case KIND_STRING:
            return value->GetTypeId() == VALUE_TYPE_STRING;
        case KIND_BYTES:
            return value->GetTypeId() == VALUE_TYPE_BYTES;
        case KIND_MESSAGEBLOCK:
            return value->GetTypeId() == VALUE_TYPE_MESSAGEBLOCK;
        case KIND_PYTHON:
            return value->GetTypeId() == VALUE_TYPE_PYVARIABLE;
        case KIND_INT8:
            return value->GetTypeId() == VALUE_TYPE_INT8;
        case KIND_INT32:
            return value->GetTypeId() == VALUE_TYPE_INT32;
    }
    return false;
}

// The variable name names in the running context, of the kind asked; null
// with SystemError set otherwise.
template <class T>
T* Lookup(const char* function, const char* name, EKind kind) {
    // Each failure (no context, FindVariable failing or giving null, wrong kind) sets SystemError
    // naming the function, so callers only need to test for null.
    CXmlContext* context = RunningContext();
    if (context == nullptr) {
        Fail(function, "no running context");
        return nullptr;
    }
    CValueObject* value = nullptr;
    if (context->FindVariable(name, &value) != AW_OK || value == nullptr) {
        PyErr_Format(PyExc_SystemError, "libmarkupvm.%s: no variable %s", function, name);
        return nullptr;
    }
    if (!KindMatches(value, kind)) {
        PyErr_Format(PyExc_SystemError, "libmarkupvm.%s: variable %s has the wrong type", function,
                     name);
        return nullptr;
    }
    // The cast is valid only because the kind was just checked; T must be the class that matches
    // the kind passed in.
    return static_cast<T*>(value);
}

// Py_RETURN_NONE adds a reference to None before returning it, so a method can end with return
// ReturnNone().
PyObject* ReturnNone() {
    Py_RETURN_NONE;
}

// Integer setters: the parsed number stored through the variable's own
// width conversion.
template <class C, void (*Store)(CDataTypeInteger*, C)>
PyObject* SetInteger(PyObject* args, const char* format, const char* function) {
    // The format is "s" followed by the code for C, and the two must agree, because
    // PyArg_ParseTuple writes number at that code's width. Example: short uses "sh".
    const char* name = nullptr;
    C number = 0;
    if (!PyArg_ParseTuple(args, format, &name, &number)) {
        return nullptr;
    }
    CDataTypeInteger* value = Lookup<CDataTypeInteger>(function, name, KIND_INTEGER);
    if (value == nullptr) {
        return nullptr;
    }
    // Store is one of the adapters below; each calls the variable's setter of the matching width.
    Store(value, number);
    return ReturnNone();
}

// Plain functions with the signature SetInteger's template parameter requires, one per width
// setter.
void StoreUInt8(CDataTypeInteger* v, unsigned char n) {
    v->SetUInt8(n);
}
void StoreInt16(CDataTypeInteger* v, short n) {
    v->SetInt16(n);
}
void StoreUInt16(CDataTypeInteger* v, unsigned short n) {
    v->SetUInt16(n);
}
void StoreInt32(CDataTypeInteger* v, int n) {
    v->SetInt32(n);
}
void StoreUInt32(CDataTypeInteger* v, unsigned int n) {
    v->SetUInt32(n);
}
void StoreInt64(CDataTypeInteger* v, long long n) {
    v->SetInt64(n);
}
void StoreUInt64(CDataTypeInteger* v, unsigned long long n) {
    v->SetUInt64(n);
}

// Each setter takes (name, number) and returns None. Errors are either a parse error raised by
// PyArg_ParseTuple or a SystemError raised by Lookup.
PyObject* setValueUChar(PyObject*, PyObject* args) {
    return SetInteger<unsigned char, &StoreUInt8>(args, "sb", "setValueUChar");
}
PyObject* setValueShort(PyObject*, PyObject* args) {
    return SetInteger<short, &StoreInt16>(args, "sh", "setValueShort");
}
PyObject* setValueUShort(PyObject*, PyObject* args) {
    return SetInteger<unsigned short, &StoreUInt16>(args, "sH", "setValueUShort");
}
PyObject* setValueInt(PyObject*, PyObject* args) {
    return SetInteger<int, &StoreInt32>(args, "si", "setValueInt");
}
PyObject* setValueUInt(PyObject*, PyObject* args) {
    return SetInteger<unsigned int, &StoreUInt32>(args, "sI", "setValueUInt");
}

// "l" is a signed 32-bit number here, whatever the width of the C long:
// parsed as 64 bits and range-checked, then sign-extended into 64 bits.
PyObject* setValueLong(PyObject*, PyObject* args) {
    const char* name = nullptr;
    long long number = 0;
    // "L" parses into long long, so a number outside 32 bits reaches the range check below instead
    // of being cut down by the parser.
    if (!PyArg_ParseTuple(args, "sL", &name, &number)) {
        return nullptr;
    }
    // Example: 2147483648 raises OverflowError before any lookup, while -2147483648 passes.
    if (number < INT32_MIN || number > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "signed long is out of the 32-bit range");
        return nullptr;
    }
    CDataTypeInteger* value = Lookup<CDataTypeInteger>("setValueLong", name, KIND_INTEGER);
    if (value == nullptr) {
        return nullptr;
    }
    // The chain of casts sign-extends: -1 becomes int32 -1, then int64 -1, and is stored through
    // SetUInt64 as 0xFFFFFFFFFFFFFFFF.
    value->SetUInt64(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(number))));
    return ReturnNone();
}

// "k" is an unsigned 32-bit number taken modulo 2^32, zero-extended.
PyObject* setValueULong(PyObject*, PyObject* args) {
    const char* name = nullptr;
    unsigned long long number = 0;
    // "K" takes any Python int modulo 2^64 without an overflow check, and the cast to uint32_t
    // keeps the low 32 bits. Example: 4294967297 stores 1, and -1 stores 4294967295.
    if (!PyArg_ParseTuple(args, "sK", &name, &number)) {
        return nullptr;
    }
    CDataTypeInteger* value = Lookup<CDataTypeInteger>("setValueULong", name, KIND_INTEGER);
    if (value == nullptr) {
        return nullptr;
    }
    value->SetUInt64(static_cast<uint64_t>(static_cast<uint32_t>(number)));
    return ReturnNone();
}

PyObject* setValueLongLong(PyObject*, PyObject* args) {
    return SetInteger<long long, &StoreInt64>(args, "sL", "setValueLongLong");
}
PyObject* setValueULongLong(PyObject*, PyObject* args) {
    return SetInteger<unsigned long long, &StoreUInt64>(args, "sK", "setValueULongLong");
}

PyObject* setValueFloat(PyObject*, PyObject* args) {
    const char* name = nullptr;
    float number = 0;
    // "f" parses into a C float, so precision is lost before the value is widened. setValueFloat
    // and setValueDouble write the same double-kind variable.
    if (!PyArg_ParseTuple(args, "sf", &name, &number)) {
        return nullptr;
    }
    CDataTypeDouble* value = Lookup<CDataTypeDouble>("setValueFloat", name, KIND_DOUBLE);
    if (value == nullptr) {
        return nullptr;
    }
    value->SetValue(static_cast<double>(number));
    return ReturnNone();
}

PyObject* setValueDouble(PyObject*, PyObject* args) {
    const char* name = nullptr;
    double number = 0;
    if (!PyArg_ParseTuple(args, "sd", &name, &number)) {
        return nullptr;
    }
    CDataTypeDouble* value = Lookup<CDataTypeDouble>("setValueDouble", name, KIND_DOUBLE);
    if (value == nullptr) {
        return nullptr;
    }
    value->SetValue(number);
    return ReturnNone();
}

PyObject* setValueBool(PyObject*, PyObject* args) {
    const char* name = nullptr;
    int flag = 0;
    // "p" accepts any object and stores its truthiness: setValueBool("x", []) stores 0, and
    // setValueBool("x", "a") stores 1.
    if (!PyArg_ParseTuple(args, "sp", &name, &flag)) {
        return nullptr;
    }
    CDataTypeBoolean* value = Lookup<CDataTypeBoolean>("setValueBool", name, KIND_BOOLEAN);
    if (value == nullptr) {
        return nullptr;
    }
    value->SetValue(flag != 0 ? 1 : 0);
    return ReturnNone();
}

PyObject* setValueString(PyObject*, PyObject* args) {
    const char* name = nullptr;
    const char* text = nullptr;
    // "s" requires a str with no embedded NUL and yields UTF-8 bytes borrowed from the argument,
    // valid only during the call; that is why a CAWString is built from them.
    if (!PyArg_ParseTuple(args, "ss", &name, &text)) {
        return nullptr;
    }
    CDataTypeString* value = Lookup<CDataTypeString>("setValueString", name, KIND_STRING);
    if (value == nullptr) {
        return nullptr;
    }
    value->SetValue(CAWString(text));
    return ReturnNone();
}

// The buffer of "y*", given back on every path.
class CBuffer {
public:
    // A null buf tells the destructor whether a parse filled the buffer, so only a filled buffer
    // is released.
    CBuffer() { m_buffer.buf = nullptr; }
    // Releasing in the destructor covers every return after a successful parse, including the
    // error returns after Lookup or SetBytes.
    ~CBuffer() {
        if (m_buffer.buf != nullptr) {
            PyBuffer_Release(&m_buffer);
        }
    }
    Py_buffer* Get() { return &m_buffer; }
    const char* Data() const { return static_cast<const char*>(m_buffer.buf); }
    size_t Length() const { return static_cast<size_t>(m_buffer.len); }

private:
    Py_buffer m_buffer;
};

PyObject* setValueBytes(PyObject*, PyObject* args) {
    const char* name = nullptr;
    CBuffer buffer;
    // "y*" accepts any object with the buffer protocol (bytes, bytearray, memoryview). The length
    // comes from the buffer, so embedded NULs are kept.
    if (!PyArg_ParseTuple(args, "sy*", &name, buffer.Get())) {
        return nullptr;
    }
    CDataTypeBytes* value = Lookup<CDataTypeBytes>("setValueBytes", name, KIND_BYTES);
    if (value == nullptr) {
        return nullptr;
    }
    // Any result other than AW_OK from SetBytes becomes a SystemError.
    if (value->SetBytes(reinterpret_cast<const unsigned char*>(buffer.Data()), buffer.Length()) !=
        AW_OK) {
        return Fail("setValueBytes", "the bytes do not fit the variable's buffer");
    }
    return ReturnNone();
}

PyObject* setValueMessageBlock(PyObject*, PyObject* args) {
    const char* name = nullptr;
    CBuffer buffer;
    if (!PyArg_ParseTuple(args, "sy*", &name, buffer.Get())) {
        return nullptr;
    }
    CDataTypeMessageBlock* value =
        Lookup<CDataTypeMessageBlock>("setValueMessageBlock", name, KIND_MESSAGEBLOCK);
    if (value == nullptr) {
        return nullptr;
    }
    // The wrapper lends Python's bytes; Append keeps a copy of them.
    CAWMessageBlock wrapper(buffer.Length(), buffer.Data(),
                            MB_FLAG_EXTERNAL_DATA | MB_FLAG_WRITE_LOCKED, buffer.Length());
    if (value->Append(&wrapper) != AW_OK) {
        return Fail("setValueMessageBlock", "the bytes cannot be appended");
    }
    return ReturnNone();
}

PyObject* setValuePython(PyObject*, PyObject* args) {
    const char* name = nullptr;
    PyObject* object = nullptr;
    // "O" gives a borrowed reference, and it is passed on without adding one here.
    if (!PyArg_ParseTuple(args, "sO", &name, &object)) {
        return nullptr;
    }
    CDataTypePyVariable* value = Lookup<CDataTypePyVariable>("setValuePython", name, KIND_PYTHON);
    if (value == nullptr) {
        return nullptr;
    }
    // Every failure code from SetPyObject is reported with the same message.
    if (value->SetPyObject(object) != AW_OK) {
        return Fail("setValuePython", "the engine has no Python sub-interpreter");
    }
    return ReturnNone();
}

// Getters: the one argument, the variable of the kind, the value built.
template <class T>
T* GetterLookup(PyObject* args, const char* function, EKind kind) {
    // Every getter takes exactly one str argument, the variable name. A parse failure or a lookup
    // failure both return null with an exception set.
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s", &name)) {
        return nullptr;
    }
    return Lookup<T>(function, name, kind);
}

// #NAME supplies the function name used in error messages. FORMAT and EXPR must agree, because
// Py_BuildValue reads its variadic argument at the width the code implies.
#define MARKUPVM_INTEGER_GETTER(NAME, FORMAT, EXPR)                                          \
    PyObject* NAME(PyObject*, PyObject* args) {                                              \
        CDataTypeInteger* value = GetterLookup<CDataTypeInteger>(args, #NAME, KIND_INTEGER); \
        if (value == nullptr) {                                                              \
            return nullptr;                                                                  \
        }                                                                                    \
        return Py_BuildValue(FORMAT, EXPR);                                                  \
    }

// Arguments pass through varargs, so each expression has the type the code reads: "B", "h", "H"
// and "i" read an int, "I" an unsigned int, "L" a long long and "K" an unsigned long long.
// getValueULong keeps only 32 bits of GetLong, so a long of -1 reads back as 4294967295.
MARKUPVM_INTEGER_GETTER(getValueUChar, "B", static_cast<unsigned int>(value->GetUInt8()))
MARKUPVM_INTEGER_GETTER(getValueShort, "h", value->GetInt16())
MARKUPVM_INTEGER_GETTER(getValueUShort, "H", value->GetUInt16())
MARKUPVM_INTEGER_GETTER(getValueInt, "i", value->GetInt32())
MARKUPVM_INTEGER_GETTER(getValueUInt, "I", value->GetUInt32())
// The 32-bit meanings of "l" and "k", widened explicitly.
MARKUPVM_INTEGER_GETTER(getValueLong, "L", static_cast<long long>(value->GetLong()))
MARKUPVM_INTEGER_GETTER(getValueULong, "K",
                        static_cast<unsigned long long>(static_cast<uint32_t>(value->GetLong())))
MARKUPVM_INTEGER_GETTER(getValueLongLong, "L", static_cast<long long>(value->GetInt64()))
MARKUPVM_INTEGER_GETTER(getValueULongLong, "K", static_cast<unsigned long long>(value->GetUInt64()))

#undef MARKUPVM_INTEGER_GETTER

PyObject* getValueFloat(PyObject*, PyObject* args) {
    // Both float getters read the same double-kind variable. Each returns a Python float, which
    // holds a C double, so nothing is narrowed to float.
    CDataTypeDouble* value = GetterLookup<CDataTypeDouble>(args, "getValueFloat", KIND_DOUBLE);
    return value != nullptr ? PyFloat_FromDouble(value->GetValue()) : nullptr;
}

PyObject* getValueDouble(PyObject*, PyObject* args) {
    CDataTypeDouble* value = GetterLookup<CDataTypeDouble>(args, "getValueDouble", KIND_DOUBLE);
    return value != nullptr ? PyFloat_FromDouble(value->GetValue()) : nullptr;
}

PyObject* getValueBool(PyObject*, PyObject* args) {
    CDataTypeBoolean* value = GetterLookup<CDataTypeBoolean>(args, "getValueBool", KIND_BOOLEAN);
    // Any nonzero stored value reads back as True.
    return value != nullptr ? PyBool_FromLong(value->GetValue() != 0) : nullptr;
}

PyObject* getValueString(PyObject*, PyObject* args) {
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s", &name)) {
        return nullptr;
    }
    // This check only prints; Lookup below still raises the SystemError for the missing context.
    if (RunningContext() == nullptr) {
        printf("wrap_getNimbLangValue_String error2\n");
        fflush(stdout);
    }
    CDataTypeString* value = Lookup<CDataTypeString>("getValueString", name, KIND_STRING);
    // "s" builds a str by decoding a NUL-terminated text as UTF-8. If the bytes do not decode, the
    // build fails and null is returned.
    return value != nullptr ? Py_BuildValue("s", value->GetValue()) : nullptr;
}

PyObject* getValueStringFromBytes(PyObject*, PyObject* args) {
    CDataTypeBytes* value =
        GetterLookup<CDataTypeBytes>(args, "getValueStringFromBytes", KIND_BYTES);
    if (value == nullptr) {
        return nullptr;
    }
    // "s#" takes the explicit size, so embedded NULs are kept; the bytes must still be valid UTF-8
    // or null is returned.
    return Py_BuildValue("s#", reinterpret_cast<const char*>(value->GetBuffer()),
                         static_cast<Py_ssize_t>(value->GetBufferSize()));
}

PyObject* getValueBytesFromString(PyObject*, PyObject* args) {
    CDataTypeString* value =
        GetterLookup<CDataTypeString>(args, "getValueBytesFromString", KIND_STRING);
    if (value == nullptr) {
        return nullptr;
    }
    const CAWString text = value->ToString();
    // "y" stops at the first NUL, so a string with an embedded NUL is cut there. text is a local,
    // so c_str stays valid through the build.
    return Py_BuildValue("y", text.c_str());
}

PyObject* getValueBytes(PyObject*, PyObject* args) {
    CDataTypeBytes* value = GetterLookup<CDataTypeBytes>(args, "getValueBytes", KIND_BYTES);
    if (value == nullptr) {
        return nullptr;
    }
    // "y#" copies exactly GetBufferSize bytes into a new bytes object.
    return Py_BuildValue("y#", reinterpret_cast<const char*>(value->GetBuffer()),
                         static_cast<Py_ssize_t>(value->GetBufferSize()));
}

PyObject* getValueBytesFromMessageBlock(PyObject*, PyObject* args) {
    CDataTypeMessageBlock* value = GetterLookup<CDataTypeMessageBlock>(
        args, "getValueBytesFromMessageBlock", KIND_MESSAGEBLOCK);
    if (value == nullptr) {
        return nullptr;
    }
    CAWMessageBlock* chain = value->GetMessageBlock();
    // A null chain counts as length 0. An empty chain raises SystemError rather than returning
    // b"".
    const size_t length = chain != nullptr ? chain->GetChainedLength() : 0;
    if (length == 0) {
        return Fail("getValueBytesFromMessageBlock", "nothing to read");
    }
    // The buffer is sized to the whole chained length. Read may report fewer bytes, and only the
    // bytes read are returned.
    std::vector<char> buffer(length);
    size_t read = 0;
    chain->Read(buffer.data(), length, &read, 1);
    if (read == 0) {
        return Fail("getValueBytesFromMessageBlock", "nothing read");
    }
    // The bytes object copies from buffer before the chain is reclaimed. If the build fails, the
    // chain is still reclaimed and null is returned.
    PyObject* result = Py_BuildValue("y#", buffer.data(), static_cast<Py_ssize_t>(read));
    // The consumed blocks are freed; what is left (or nothing) stays held.
    value->SetMessageBlock(chain->ReclaimGarbage());
    return result;
}

PyObject* getValueChar(PyObject*, PyObject* args) {
    CDataTypeInteger* value = GetterLookup<CDataTypeInteger>(args, "getValueChar", KIND_INT8);
    if (value == nullptr) {
        return nullptr;
    }
    // Reads the int8 variable through GetUInt8 and reinterprets the byte as signed, so a stored
    // 0xFF gives -1.
    return Py_BuildValue("b", static_cast<int>(static_cast<int8_t>(value->GetUInt8())));
}

PyObject* getValueOneStr(PyObject*, PyObject* args) {
    CDataTypeInteger* value = GetterLookup<CDataTypeInteger>(args, "getValueOneStr", KIND_INT32);
    if (value == nullptr) {
        return nullptr;
    }
    // "C" builds a one-character str from the code point, for example 65 gives "A"; a value that
    // is not a valid code point makes the build fail.
    return Py_BuildValue("C", static_cast<int>(value->GetInt32()));
}

PyObject* getValuePython(PyObject*, PyObject* args) {
    CDataTypePyVariable* value =
        GetterLookup<CDataTypePyVariable>(args, "getValuePython", KIND_PYTHON);
    if (value == nullptr) {
        return nullptr;
    }
    PyObject* object = value->GetPyObject();
    if (object == nullptr) {
        return Fail("getValuePython", "the variable holds no object");
    }
    // The variable's object is borrowed from it; the increment turns the result into the new
    // reference a method must return.
    Py_INCREF(object);
    return object;
}

// Hands the event to the engine of the running code's carrier (or, from a
// thread a script started, of the sub-interpreter's carrier).  The engine
// copies the parameters and the bytes before this returns.
void PostToEngine(const char* name, const char* data, const char* bytes, size_t length) {
    // The current thread state's carrier is tried first. A thread a script started has a thread
    // state with no carrier, so the search falls back to the other thread states of the same
    // interpreter.
    CXmlPyCarrier* carrier = CXmlPyCarrier::Current();
    if (carrier == nullptr || carrier->GetEngine() == nullptr) {
        carrier = CXmlPyCarrier::FindInInterpreter();
    }
    CMarkupvm* engine = carrier != nullptr ? carrier->GetEngine() : nullptr;
    if (engine == nullptr) {
        // With no engine the event is dropped without an exception, and the Python caller still
        // gets None.
        return;
    }
    XMLParams params;
    params.AddParam("eventdata", CAWString(data));
    // For postEvent, bytes is null and length 0, so the block carries no external-data flags.
    CAWMessageBlock block(length, bytes,
                          bytes != nullptr ? (MB_FLAG_EXTERNAL_DATA | MB_FLAG_WRITE_LOCKED) : 0,
                          length);
    engine->PostEvent(engine->GetMainBundleId(), 0, CAWString(name), &params, &block);
}

PyObject* postEvent(PyObject*, PyObject* args) {
    const char* name = nullptr;
    const char* data = nullptr;
    // Both the event name and the event data must be str. The data is posted as the "eventdata"
    // parameter.
    if (!PyArg_ParseTuple(args, "ss", &name, &data)) {
        return nullptr;
    }
    PostToEngine(name, data, nullptr, 0);
    return ReturnNone();
}

PyObject* postEventWithBytes(PyObject*, PyObject* args) {
    const char* name = nullptr;
    const char* data = nullptr;
    CBuffer buffer;
    if (!PyArg_ParseTuple(args, "ssy*", &name, &data, buffer.Get())) {
        return nullptr;
    }
    PostToEngine(name, data, buffer.Data(), buffer.Length());
    return ReturnNone();
}

PyObject* log(PyObject*, PyObject* args) {
    int level = 0;
    const char* text = nullptr;
    // level must fit a C int. The text is written only when the logger is on and level is at least
    // the logger's level; for example, level 2 against logger level 3 is dropped without an error.
    if (!PyArg_ParseTuple(args, "is", &level, &text)) {
        return nullptr;
    }
    CXmlContext* context = RunningContext();
    // log needs the context only to reach its engine; with no running evaluation it raises
    // SystemError.
    CMarkupvm* engine = context != nullptr ? context->GetContextEngine() : nullptr;
    if (engine == nullptr) {
        return Fail("log", "no running context");
    }
    CXmlLogger& logger = engine->GetLogger();
    if (!logger.IsTurnedOff() && level >= logger.GetLevel()) {
        logger.Write(CAWString(text), level);
    }
    return ReturnNone();
}

// Every method uses METH_VARARGS, so its (self, args) signature matches PyCFunction, and the cast
// only changes the pointer's declared type.
#define MARKUPVM_METHOD(NAME) \
    { #NAME, reinterpret_cast < PyCFunction>(&NAME), METH_VARARGS, nullptr }

// The all-null entry ends the table; Python reads the methods only up to it.
PyMethodDef g_methods[] = {
    MARKUPVM_METHOD(setValueUChar),
    MARKUPVM_METHOD(setValueShort),
    MARKUPVM_METHOD(setValueUShort),
    MARKUPVM_METHOD(setValueInt),
    MARKUPVM_METHOD(setValueUInt),
    MARKUPVM_METHOD(setValueLong),
    MARKUPVM_METHOD(setValueULong),
    MARKUPVM_METHOD(setValueLongLong),
    MARKUPVM_METHOD(setValueULongLong),
    MARKUPVM_METHOD(setValueFloat),
    MARKUPVM_METHOD(setValueDouble),
    MARKUPVM_METHOD(setValueBool),
    MARKUPVM_METHOD(setValueString),
    MARKUPVM_METHOD(setValueBytes),
    MARKUPVM_METHOD(setValueMessageBlock),
    MARKUPVM_METHOD(setValuePython),
    MARKUPVM_METHOD(getValueUChar),
    MARKUPVM_METHOD(getValueShort),
    MARKUPVM_METHOD(getValueUShort),
    MARKUPVM_METHOD(getValueInt),
    MARKUPVM_METHOD(getValueUInt),
    MARKUPVM_METHOD(getValueLong),
    MARKUPVM_METHOD(getValueULong),
    MARKUPVM_METHOD(getValueLongLong),
    MARKUPVM_METHOD(getValueULongLong),
    MARKUPVM_METHOD(getValueFloat),
    MARKUPVM_METHOD(getValueDouble),
    MARKUPVM_METHOD(getValueBool),
    MARKUPVM_METHOD(getValueString),
    MARKUPVM_METHOD(getValueStringFromBytes),
    MARKUPVM_METHOD(getValueBytesFromString),
    MARKUPVM_METHOD(getValueBytes),
    MARKUPVM_METHOD(getValueBytesFromMessageBlock),
    MARKUPVM_METHOD(getValueChar),
    MARKUPVM_METHOD(getValueOneStr),
    MARKUPVM_METHOD(getValuePython),
    MARKUPVM_METHOD(postEvent),
    MARKUPVM_METHOD(postEventWithBytes),
    MARKUPVM_METHOD(log),
    {nullptr, nullptr, 0, nullptr},
};

#undef MARKUPVM_METHOD

// No state of its own (size 0) and made per interpreter (multi-phase): a
// single-phase module imported in a sub-interpreter leaves a copy of its
// dictionary that Python never frees.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "libmarkupvm", nullptr, 0, g_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// PyModuleDef_Init returns the definition itself for multi-phase initialization, so Python builds
// a separate module object for each interpreter that imports it.
extern "C" PyObject* PyInit_libmarkupvm(void) {
    return PyModuleDef_Init(&g_module);
}

// Only the current thread state is accepted, because PyThreadState_GetDict reads the current one;
// a null state or another state fails before any Python call.
int CXmlPyCarrier::Attach(PyThreadState* state, CMarkupvm* engine) {
    if (state == nullptr || state != _PyThreadState_UncheckedGet()) {
        return AW_ERROR_FAILURE;
    }
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    if (dict == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Until the capsule is made, the carrier is owned here, so it is deleted when PyCapsule_New
    // fails.
    CXmlPyCarrier* carrier = new CXmlPyCarrier();
    carrier->m_pEngine = engine;
    PyObject* capsule = PyCapsule_New(carrier, kCarrierKey, &FreeCarrier);
    if (capsule == nullptr) {
        delete carrier;
        PyErr_Clear();
        return AW_ERROR_FAILURE;
    }
    // After a successful store the dictionary holds the capsule, so the DECREF leaves it as sole
    // owner. If the store fails, the DECREF frees the capsule and, through FreeCarrier, the
    // carrier. Attaching again replaces the earlier capsule, which frees the earlier carrier.
    const int stored = PyDict_SetItemString(dict, kCarrierKey, capsule);
    Py_DECREF(capsule);
    if (stored != 0) {
        PyErr_Clear();
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// _PyThreadState_UncheckedGet gives null instead of failing when no state is current. state->dict
// is read directly, so no dictionary is created when the state has none.
CXmlPyCarrier* CXmlPyCarrier::Current() {
    PyThreadState* state = _PyThreadState_UncheckedGet();
    if (state == nullptr) {
        return nullptr;
    }
    return CarrierOfDict(state->dict);
}

CXmlPyCarrier* CXmlPyCarrier::FindInInterpreter() {
    PyThreadState* state = _PyThreadState_UncheckedGet();
    if (state == nullptr) {
        return nullptr;
    }
    // Walks the interpreter's thread states from the head of its list and returns the first
    // carrier found.
    for (PyThreadState* other = PyInterpreterState_ThreadHead(state->interp); other != nullptr;
         other = PyThreadState_Next(other)) {
        CXmlPyCarrier* carrier = CarrierOfDict(other->dict);
        if (carrier != nullptr) {
            return carrier;
        }
    }
    return nullptr;
}

CXmlPyEvaluation::CXmlPyEvaluation(CPythonEngine* python, CXmlContext* context)
    : m_bHeld(false),
      m_bNested(false),
      m_pPrevious(nullptr),
      m_pCarrier(nullptr),
      m_pOuterContext(nullptr) {
    // With no engine or no thread state, m_bHeld stays false, RunString and RunFile return -1, and
    // the destructor does nothing.
    PyThreadState* sub = python != nullptr ? python->GetThreadState() : nullptr;
    if (sub == nullptr) {
        return;
    }
    PyThreadState* current = _PyThreadState_UncheckedGet();
    // There are three entry cases. When sub is already current, the lock is held and nothing is
    // taken. When no state is current, RestoreThread takes the lock with sub's state. When another
    // state is current, Swap makes sub current and returns the old state so it can be restored.
    if (current == sub) {
        m_bNested = true;
    } else if (current == nullptr) {
        PyEval_RestoreThread(sub);
    } else {
        // Another interpreter's state is current with the one lock held.
        m_pPrevious = PyThreadState_Swap(sub);
    }
    m_bHeld = true;
    // With no carrier the evaluation still runs, but module calls made by the code find no
    // context.
    m_pCarrier = CXmlPyCarrier::Current();
    if (m_pCarrier != nullptr) {
        m_pOuterContext = m_pCarrier->GetContext();
        m_pCarrier->SetContext(context);
    }
}

CXmlPyEvaluation::~CXmlPyEvaluation() {
    if (!m_bHeld) {
        return;
    }
    if (m_pCarrier != nullptr) {
        // A nested scope restores the outer context, so the outer evaluation keeps its variables.
        // Otherwise the context is cleared, so module calls after the scope fail.
        m_pCarrier->SetContext(m_bNested ? m_pOuterContext : nullptr);
    }
    if (m_bNested) {
        return;
    }
    // The exit undoes the matching entry. Swapping back to the previous state keeps the lock for
    // the other interpreter; otherwise SaveThread releases the lock that RestoreThread took.
    if (m_pPrevious != nullptr) {
        PyThreadState_Swap(m_pPrevious);
    } else {
        PyEval_SaveThread();
    }
}

int CXmlPyEvaluation::RunString(const char* text) {
    // Not held means there was no sub-interpreter and no lock was taken.
    if (!m_bHeld || text == nullptr) {
        return -1;
    }
    PyObject* globals = MainDict();
    if (globals == nullptr) {
        PyErr_Clear();
        return -1;
    }
    // Py_file_input runs statements as a module body. Because globals and locals are the same
    // dictionary, definitions land in __main__ and remain for later runs.
    PyObject* result = PyRun_StringFlags(text, Py_file_input, globals, globals, nullptr);
    if (result == nullptr) {
        XmlPyPrintAndClear();
        return -1;
    }
    Py_DECREF(result);
    return 0;
}

int CXmlPyEvaluation::RunFile(FILE* file, const char* path) {
    if (!m_bHeld || file == nullptr || path == nullptr) {
        return -1;
    }
    PyObject* globals = MainDict();
    if (globals == nullptr) {
        PyErr_Clear();
        return -1;
    }
    // __file__ names the file while it runs, as for a script run by name.
    bool setFile = false;
    // __file__ is set only when absent, so an existing value is neither overwritten nor removed
    // later. setFile records whether this call added it.
    if (PyDict_GetItemString(globals, "__file__") == nullptr) {
        PyObject* name = PyUnicode_DecodeFSDefault(path);
        setFile = name != nullptr && PyDict_SetItemString(globals, "__file__", name) == 0;
        Py_XDECREF(name);
        // A failed decode or store only skips __file__; the error is cleared so the run can
        // proceed.
        PyErr_Clear();
    }
    // closeit is 0, so the file stays open for the caller.
    PyObject* result = PyRun_FileExFlags(file, path, Py_file_input, globals, globals, 0, nullptr);
    int answer = 0;
    if (result == nullptr) {
        XmlPyPrintAndClear();
        answer = -1;
    } else {
        Py_DECREF(result);
    }
    // __file__ is removed on success and on failure, so the next run does not see this file's
    // name; an error from the removal is cleared.
    if (setFile && PyDict_DelItemString(globals, "__file__") != 0) {
        PyErr_Clear();
    }
    return answer;
}
