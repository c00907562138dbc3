// Python values over the engine's sub-interpreter: conversions into Python,
// equality, reference ownership, declarations, the script natives, and the
// interpreter lock given back after every operation.  Also the one table of
// assignments from untyped variables into every value type (Python's
// sub-interpreter must be up for the Python value's row).
#include <Python.h>

#include "MarkupvmTestHarness.h"

#include <cstdint>
#include <string>

#include "engine/PythonEngine.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeParams.h"
#include "values/DataTypePointer.h"
#include "values/DataTypePython.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"

namespace {

// The process interpreter and one sub-interpreter for the whole program, as
// the engine will have them; ended before the process interpreter.
class CPythonTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(AW_OK, CPythonEngine::InitProcess());
        s_pPython = new CPythonEngine();
        ASSERT_EQ(AW_OK, s_pPython->Init());
    }
    void TearDown() override {
        delete s_pPython;
        s_pPython = nullptr;
        CPythonEngine::ShutDownProcess();
    }
    static CPythonEngine* Python() { return s_pPython; }

private:
    static inline CPythonEngine* s_pPython = nullptr;
};

::testing::Environment* const g_pythonEnvironment =
    ::testing::AddGlobalTestEnvironment(new CPythonTestEnvironment);

// A context that also evaluates Python declarations: visible Python values
// give their object, anything else runs in the sub-interpreter.
class CPythonTestContext : public CTestContext {
public:
    CPythonTestContext(CJSEngineMgr* manager, CMarkupvm* engine, CPythonEngine* python)
        : CTestContext(manager, engine), m_pPython(python) {}

    void SetPythonVariable(const std::string& name, CValueObject* value) {
        m_variables[name] = value;
    }

    int EvaluatePython(const CAWString& name, const CAWString& statement, PyObject*& out,
                       int& isVariable) override {
        out = nullptr;
        isVariable = 0;
        if (statement.empty()) {
            return AW_ERROR_FAILURE;
        }
        auto it = m_variables.find(name.c_str());
        if (it != m_variables.end()) {
            if (it->second->GetTypeId() != VALUE_TYPE_PYVARIABLE) {
                return AW_ERROR_FAILURE;
            }
            out = static_cast<CDataTypePyVariable*>(it->second)->GetPyObject();
            isVariable = 1;
            return AW_OK;
        }
        CPyLock lock(m_pPython->GetThreadState());
        return m_pPython->RunStatement(name, statement, out);
    }

private:
    CPythonEngine* m_pPython;
    std::map<std::string, CValueObject*> m_variables;
};

class PythonTest : public MarkupvmTest {
protected:
    void SetUp() override {
        MarkupvmTest::SetUp();
        m_pPython = CPythonTestEnvironment::Python();
        ASSERT_NE(nullptr, m_pPython);
        m_pEngine->SetPythonEngine(m_pPython);
        m_pPyContext = new CPythonTestContext(m_pManager, m_pEngine, m_pPython);
        m_pManager->SetCurrentContext(m_pPyContext);
        CPyLock lock(m_pPython->GetThreadState());
        m_nNoneRefs = Py_REFCNT(Py_None);
        m_nTrueRefs = Py_REFCNT(Py_True);
        m_nFalseRefs = Py_REFCNT(Py_False);
    }

    void TearDown() override {
        m_pManager->SetCurrentContext(m_pContext);
        delete m_pPyContext;
        // Nothing the test did may leave the lock taken or an error pending.
        EXPECT_EQ(nullptr, _PyThreadState_UncheckedGet());
        {
            CPyLock lock(m_pPython->GetThreadState());
            EXPECT_EQ(nullptr, PyErr_Occurred());
            // Every bool a value held has been given back (a test that makes
            // and ends an interpreter of its own changes these counts).
            if (m_bCheckBoolRefs) {
                PyGC_Collect();
                EXPECT_EQ(m_nTrueRefs, Py_REFCNT(Py_True));
                EXPECT_EQ(m_nFalseRefs, Py_REFCNT(Py_False));
            }
        }
        MarkupvmTest::TearDown();
    }

    CDataTypePyVariable* NewPy() { return Create<CDataTypePyVariable>(VALUE_TYPE_PYVARIABLE); }

    // A new reference to the object that expression evaluates to.
    PyObject* PyEval(const char* expression) {
        CPyLock lock(m_pPython->GetThreadState());
        PyObject* main = PyImport_AddModule("__main__");
        PyObject* globals = PyModule_GetDict(main);
        PyObject* made = PyRun_String(expression, Py_eval_input, globals, globals);
        if (made == nullptr) {
            PyErr_Print();
        }
        EXPECT_NE(nullptr, made) << expression;
        return made;
    }
    void Decref(PyObject* object) {
        CPyLock lock(m_pPython->GetThreadState());
        Py_XDECREF(object);
    }
    Py_ssize_t Refs(PyObject* object) {
        CPyLock lock(m_pPython->GetThreadState());
        return Py_REFCNT(object);
    }
    // repr() of the held object; "<none>" when nothing is held.
    std::string Repr(CDataTypePyVariable* value) {
        CPyLock lock(m_pPython->GetThreadState());
        if (value->GetPyObject() == nullptr) {
            return "<none>";
        }
        PyObject* text = PyObject_Repr(value->GetPyObject());
        std::string out = text != nullptr ? PyUnicode_AsUTF8(text) : "<error>";
        Py_XDECREF(text);
        return out;
    }
    // Holds the object the expression gives.
    void Hold(CDataTypePyVariable* value, const char* expression) {
        PyObject* made = PyEval(expression);
        ASSERT_EQ(AW_OK, value->SetPyObject(made));
        Decref(made);
    }

    CPythonEngine* m_pPython = nullptr;
    CPythonTestContext* m_pPyContext = nullptr;
    Py_ssize_t m_nNoneRefs = 0;
    Py_ssize_t m_nTrueRefs = 0;
    Py_ssize_t m_nFalseRefs = 0;
    bool m_bCheckBoolRefs = true;
};

TEST_F(PythonTest, AssignBuildsPythonObjectsByTheSourceType) {
    struct Case {
        int typeId;
        int64_t number;
        const char* repr;
    };
    const Case cases[] = {
        {VALUE_TYPE_INT8, -5, "-5"},
        {VALUE_TYPE_INT16, -300, "-300"},
        {VALUE_TYPE_INT32, -1, "-1"},
        {VALUE_TYPE_INT64, INT64_MIN, "-9223372036854775808"},
        {VALUE_TYPE_UINT8, 255, "255"},
        {VALUE_TYPE_UINT16, 65535, "65535"},
        {VALUE_TYPE_UINT32, 0xFFFFFFFFll, "4294967295"},
        {VALUE_TYPE_UINT64, -1, "18446744073709551615"},
        // The 32-bit long is read as unsigned.
        {VALUE_TYPE_LONG, -1, "4294967295"},
    };
    CDataTypePyVariable* py = NewPy();
    for (const Case& c : cases) {
        CDataTypeInteger* number = Create<CDataTypeInteger>(c.typeId);
        number->SetInt64(c.number);
        EXPECT_EQ(AW_OK, py->Assign(number)) << c.typeId;
        EXPECT_EQ(c.repr, Repr(py)) << c.typeId;
        m_pEngine->DestroyDataType(number);
    }
    CDataTypeString* text = Create<CDataTypeString>(VALUE_TYPE_STRING);
    text->SetValue("abc");
    EXPECT_EQ(AW_OK, py->Assign(text));
    EXPECT_EQ("'abc'", Repr(py));
    // Not UTF-8: Python refuses, the value holds nothing, the answer is 0.
    text->SetValue("\xff\xfe");
    EXPECT_EQ(AW_OK, py->Assign(text));
    EXPECT_EQ("<none>", Repr(py));
    m_pEngine->DestroyDataType(text);
    m_pEngine->DestroyDataType(py);
}

TEST_F(PythonTest, AssignFromVariablesDoublesAndBooleans) {
    CDataTypePyVariable* py = NewPy();
    CDataTypeVariable* variable = Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE);
    struct Case {
        void (*set)(CDataTypeVariable*);
        const char* repr;
    };
    const Case cases[] = {
        {[](CDataTypeVariable* v) { v->SetString("abc"); }, "'abc'"},
        {[](CDataTypeVariable* v) { v->SetLong(-1); }, "4294967295"},
        {[](CDataTypeVariable* v) { v->SetBoolean(5); }, "True"},
        {[](CDataTypeVariable* v) { v->SetBoolean(0); }, "False"},
        {[](CDataTypeVariable* v) { v->SetDouble(2.5); }, "2.5"},
    };
    for (const Case& c : cases) {
        c.set(variable);
        EXPECT_EQ(AW_OK, py->Assign(variable)) << c.repr;
        EXPECT_EQ(c.repr, Repr(py));
    }
    // A variable holding a parameter set has no Python form: refused, and
    // the object held before stays.
    CDataTypeParams* params = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    ASSERT_EQ(AW_OK, variable->Assign(params));
    ASSERT_EQ(CDataTypeVariable::KIND_PARAMS, variable->GetKind());
    EXPECT_EQ(AW_ERROR_FAILURE, py->Assign(variable));
    EXPECT_EQ("2.5", Repr(py));
    m_pEngine->DestroyDataType(params);

    CDataTypeDouble* number = Create<CDataTypeDouble>(VALUE_TYPE_DOUBLE);
    number->SetValue(-0.25);
    EXPECT_EQ(AW_OK, py->Assign(number));
    EXPECT_EQ("-0.25", Repr(py));
    CDataTypeBoolean* flag = Create<CDataTypeBoolean>(VALUE_TYPE_BOOLEAN);
    flag->SetValue(1);
    EXPECT_EQ(AW_OK, py->Assign(flag));
    EXPECT_EQ("True", Repr(py));
    m_pEngine->DestroyDataType(number);
    m_pEngine->DestroyDataType(flag);
    m_pEngine->DestroyDataType(variable);
    m_pEngine->DestroyDataType(py);
}

TEST_F(PythonTest, AssignRefusalsAndNoOps) {
    CDataTypePyVariable* py = NewPy();
    Hold(py, "'kept'");
    CDataTypeNull nothing(nullptr);
    EXPECT_EQ(AW_OK, py->Assign(&nothing));
    EXPECT_EQ("'kept'", Repr(py));
    EXPECT_EQ(AW_OK, py->Assign(py));
    EXPECT_EQ("'kept'", Repr(py));
    EXPECT_EQ(AW_ERROR_FAILURE, py->Assign(nullptr));
    EXPECT_EQ("'kept'", Repr(py));
    // An unsupported type is refused and the old object stays.
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    EXPECT_EQ(AW_ERROR_FAILURE, py->Assign(bytes));
    EXPECT_EQ("'kept'", Repr(py));
    m_pEngine->DestroyDataType(bytes);
    m_pEngine->DestroyDataType(py);
}

TEST_F(PythonTest, ReferencesAreOwnedAndReleased) {
    PyObject* obj = PyEval("object()");
    Py_ssize_t base = Refs(obj);
    CDataTypePyVariable* a = NewPy();
    ASSERT_EQ(AW_OK, a->SetPyObject(obj));
    EXPECT_EQ(base + 1, Refs(obj));
    // Setting the object already held keeps exactly one reference.
    ASSERT_EQ(AW_OK, a->SetPyObject(a->GetPyObject()));
    EXPECT_EQ(base + 1, Refs(obj));
    CDataTypePyVariable* b = NewPy();
    EXPECT_EQ(AW_OK, b->Assign(a));
    EXPECT_EQ(base + 2, Refs(obj));
    a->SetName("n");
    CDataTypePyVariable* c = static_cast<CDataTypePyVariable*>(a->Clone());
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(base + 3, Refs(obj));
    EXPECT_STREQ("n", c->GetName().c_str());
    EXPECT_TRUE(c->Equal(a));
    c->Clear();
    EXPECT_FALSE(c->HasObject());
    EXPECT_EQ(base + 2, Refs(obj));
    b->Reset();
    EXPECT_EQ(base + 1, Refs(obj));
    m_pEngine->DestroyDataType(a);
    EXPECT_EQ(base, Refs(obj));
    m_pEngine->DestroyDataType(b);
    m_pEngine->DestroyDataType(c);
    Decref(obj);
    EXPECT_EQ(m_nNoneRefs, Refs(Py_None));
}

TEST_F(PythonTest, EqualUsesPythonEquality) {
    CDataTypePyVariable* a = NewPy();
    CDataTypePyVariable* b = NewPy();
    EXPECT_FALSE(a->Equal(b));  // both empty
    Hold(a, "1");
    EXPECT_FALSE(a->Equal(b));  // one empty
    Hold(b, "1.0");
    EXPECT_TRUE(a->Equal(b));
    Hold(b, "2");
    EXPECT_FALSE(a->Equal(b));
    CDataTypeInt32 one(nullptr);
    one.SetInt32(1);
    EXPECT_FALSE(a->Equal(&one));
    EXPECT_FALSE(a->Equal(nullptr));
    // A comparison that raises answers false and leaves no error behind.
    PyObject* cls = nullptr;
    {
        CPyLock lock(m_pPython->GetThreadState());
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject* r = PyRun_String(
            "class Bad:\n    def __eq__(self, other):\n        raise ValueError('no')\n",
            Py_file_input, globals, globals);
        ASSERT_NE(nullptr, r);
        Py_DECREF(r);
        cls = PyDict_GetItemString(globals, "Bad");
        ASSERT_NE(nullptr, cls);
    }
    Hold(a, "Bad()");
    EXPECT_FALSE(a->Equal(b));
    {
        CPyLock lock(m_pPython->GetThreadState());
        EXPECT_EQ(nullptr, PyErr_Occurred());
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyDict_DelItemString(globals, "Bad");
    }
    m_pEngine->DestroyDataType(a);
    m_pEngine->DestroyDataType(b);
}

TEST_F(PythonTest, DeclarationRunsTheStatementInTheSubInterpreter) {
    CDataTypePyVariable* py = NewPy();
    EXPECT_EQ(AW_ERROR_FAILURE, py->Evaluate(m_pPyContext, "", "1", "", "", ""));
    EXPECT_TRUE(py->GetName().empty());
    EXPECT_EQ(AW_OK, py->Evaluate(m_pPyContext, "answer", "40+2", "", "", ""));
    EXPECT_EQ("42", Repr(py));
    {
        CPyLock lock(m_pPython->GetThreadState());
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject* bound = PyDict_GetItemString(globals, "answer");
        ASSERT_NE(nullptr, bound);
        EXPECT_EQ(bound, py->GetPyObject());
        PyDict_DelItemString(globals, "answer");
    }
    // A raising statement fails and keeps what was held.
    EXPECT_EQ(AW_ERROR_FAILURE, py->Evaluate(m_pPyContext, "answer", "1/0", "", "", ""));
    EXPECT_EQ("42", Repr(py));
    // Without a context only the attributes are stored.
    CDataTypePyVariable* quiet = NewPy();
    EXPECT_EQ(AW_OK, quiet->Evaluate(nullptr, "q", "1+1", "", "", ""));
    EXPECT_EQ("<none>", Repr(quiet));
    EXPECT_STREQ("1+1", quiet->GetValueText().c_str());

    // A visible Python value gives its own object; nothing runs.
    CDataTypePyVariable* visible = NewPy();
    Hold(visible, "[1, 2]");
    m_pPyContext->SetPythonVariable("shared", visible);
    EXPECT_EQ(AW_OK, py->Evaluate(m_pPyContext, "shared", "this_would_raise()", "", "", ""));
    EXPECT_EQ(visible->GetPyObject(), py->GetPyObject());
    // A visible variable of another type refuses.
    CDataTypeInt32 number(nullptr);
    m_pPyContext->SetPythonVariable("num", &number);
    EXPECT_EQ(AW_ERROR_FAILURE, py->Evaluate(m_pPyContext, "num", "1", "", "", ""));
    m_pEngine->DestroyDataType(py);
    m_pEngine->DestroyDataType(quiet);
    m_pEngine->DestroyDataType(visible);
}

TEST_F(PythonTest, NativesConvertTheHeldObject) {
    CDataTypePyVariable* py = NewPy();
    Expose("p", py);
    struct Case {
        const char* object;
        const char* script;
        double expected;
    };
    const Case cases[] = {
        {"7", "p.toInt()", 7},
        {"-1", "p.toInt()", -1},
        {"3.7", "p.toInt()", 3},     // a float is truncated
        {"2**31", "p.toInt()", -1},  // outside 32 bits on a 64-bit long
        {"-2**31", "p.toInt()", -2147483648.0},
        {"'x'", "p.toInt()", -1},  // no integer conversion
        {"-1", "p.toUInt()", 4294967295.0},
        {"2**40", "p.toUInt()", 4294967295.0},
        {"5", "p.toUInt()", 5},
        {"7", "p.toDouble()", 7},
        {"1.5", "p.toDouble()", -1},      // only an int converts
        {"2**1100", "p.toDouble()", -1},  // too large for a double
    };
    for (const Case& c : cases) {
        Hold(py, c.object);
        EXPECT_EQ(c.expected, Number(c.script)) << c.object << " " << c.script;
    }
    Hold(py, "'h\\u00e9llo'");
    EXPECT_EQ("h\xc3\xa9llo", Text("p.toString()"));
    Hold(py, "12");
    EXPECT_TRUE(Fails("p.toString()"));
    py->Clear();
    EXPECT_TRUE(Fails("p.toString()"));
    EXPECT_TRUE(
        Boolean("p.toInt() === undefined && p.toUInt() === undefined && "
                "p.toDouble() === undefined"));
    m_pEngine->DestroyDataType(py);
    // Over a value that is gone the natives succeed with nothing.
    EXPECT_TRUE(Boolean("p.toInt() === undefined && p.toString() === undefined"));
    // Called on an object of another class they succeed with nothing too.
    CDataTypeString* text = Create<CDataTypeString>(VALUE_TYPE_STRING);
    Expose("s", text);
    EXPECT_TRUE(Boolean("p.toInt.call(s) === undefined && p.toString.call(s) === undefined"));
    m_pEngine->DestroyDataType(text);
}

TEST_F(PythonTest, ScriptValuesBecomePythonObjects) {
    CDataTypePyVariable* py = NewPy();
    struct Case {
        const char* script;
        const char* repr;
    };
    const Case cases[] = {
        {"5", "5"}, {"-1", "4294967295"}, {"1.5", "1.5"}, {"true", "True"}, {"'abc'", "'abc'"},
    };
    for (const Case& c : cases) {
        JS::RootedValue v(cx());
        ASSERT_TRUE(Eval(c.script, &v));
        EXPECT_TRUE(m_pManager->JsvaluetoVar(v, static_cast<CValueObject*>(py))) << c.script;
        EXPECT_EQ(c.repr, Repr(py)) << c.script;
    }
    // A script object over another Python value shares its object.
    CDataTypePyVariable* other = NewPy();
    Hold(other, "(1, 2)");
    Expose("o", other);
    JS::RootedValue v(cx());
    ASSERT_TRUE(Eval("o", &v));
    EXPECT_TRUE(m_pManager->JsvaluetoVar(v, static_cast<CValueObject*>(py)));
    EXPECT_EQ(other->GetPyObject(), py->GetPyObject());
    m_pEngine->DestroyDataType(py);
    m_pEngine->DestroyDataType(other);
}

TEST_F(PythonTest, LockNestsInsidePythonAndValuesWithoutPythonRefuse) {
    CDataTypePyVariable* py = NewPy();
    {
        // As when Python code calls back into the engine: the state is
        // current already and the value must not take the lock again.
        CPyLock outer(m_pPython->GetThreadState());
        ASSERT_TRUE(outer.IsHeld());
        PyObject* n = PyLong_FromLong(9);
        EXPECT_EQ(AW_OK, py->SetPyObject(n));
        Py_DECREF(n);
        EXPECT_EQ(m_pPython->GetThreadState(), _PyThreadState_UncheckedGet());
    }
    EXPECT_EQ("9", Repr(py));
    {
        // Another interpreter's state current on this thread: the value's
        // own is swapped in for the operation and the other one put back.
        CPythonEngine other;
        ASSERT_EQ(AW_OK, other.Init());
        {
            CPyLock outer(other.GetThreadState());
            CDataTypeInt32 five(nullptr);
            five.SetInt32(5);
            EXPECT_EQ(AW_OK, py->Assign(&five));
            EXPECT_EQ(other.GetThreadState(), _PyThreadState_UncheckedGet());
        }
        other.ShutDown();
    }
    EXPECT_EQ("5", Repr(py));
    m_bCheckBoolRefs = false;
    m_pEngine->DestroyDataType(py);

    CDataTypePyVariable loose(nullptr);
    CDataTypeInt32 one(nullptr);
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, loose.Assign(&one));
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, loose.SetPyObject(nullptr));
    EXPECT_FALSE(loose.HasObject());
}

TEST_F(PythonTest, ObjectOfAnEndedSubInterpreterIsNotTouched) {
    m_bCheckBoolRefs = false;
    CPythonEngine second;
    ASSERT_EQ(AW_OK, second.Init());
    CMarkupvm engine;
    engine.SetPythonEngine(&second);
    CDataTypePyVariable* py =
        static_cast<CDataTypePyVariable*>(engine.CreateDataType(VALUE_TYPE_PYVARIABLE));
    ASSERT_NE(nullptr, py);
    CDataTypeString text(nullptr);
    text.SetValue("gone soon");
    ASSERT_EQ(AW_OK, py->Assign(&text));
    EXPECT_TRUE(py->HasObject());
    // Values from the first sub-interpreter cannot take this one's objects.
    CDataTypePyVariable* mine = NewPy();
    EXPECT_EQ(AW_ERROR_FAILURE, mine->Assign(py));
    EXPECT_FALSE(mine->Equal(py));
    second.ShutDown();
    py->Clear();
    EXPECT_FALSE(py->HasObject());
    engine.DestroyDataType(py);
    EXPECT_EQ(0u, engine.GetObjectCount());
    m_pEngine->DestroyDataType(mine);
}

// Every value type either converts a variable of a given kind (0) or refuses
// it with 10001 and stays exactly as it was: never 0 with a made-up value.
// The null value and a pair without members take nothing from anything: 0,
// unchanged.
class AssignFromVariableTest : public PythonTest {
protected:
    // Everything that can be seen of a value: its text, JSON, stream bytes,
    // the referent of an object value and the object of a Python value.
    std::string Snapshot(CValueObject* value) {
        std::string out;
        CDataTypeBase* data = static_cast<CDataTypeBase*>(value);
        out += "s=" + Str(data->ToString()) + " j=" + Str(data->ToJson());
        CAWMessageBlock block(4096);
        CValueByteStream stream(block);
        if (data->StreamTo(stream) == AW_OK) {
            out += " b=" + std::string(block.GetTopLevelReadPtr(), block.GetTopLevelLength());
        }
        if (value->GetTypeId() == VALUE_TYPE_OBJECT) {
            out += " o=" + std::to_string(reinterpret_cast<uintptr_t>(
                               static_cast<CDataTypeObject*>(value)->GetValue()));
        }
        if (value->GetTypeId() == VALUE_TYPE_PYVARIABLE) {
            out += " p=" + Repr(static_cast<CDataTypePyVariable*>(value));
        }
        if (value->GetTypeId() == VALUE_TYPE_PARAMS) {
            out += " n=" + std::to_string(static_cast<CDataTypeParams*>(value)->GetParamCount());
        }
        return out;
    }
    static std::string Str(const CAWString& s) { return std::string(s.data(), s.size()); }

    // Gives the value something other than its fresh state where the type
    // makes that easy, so that a silent reset would show.
    void Seed(CValueObject* value, CDataTypeInt32* referent) {
        switch (value->GetTypeId()) {
            case VALUE_TYPE_STRING:
                static_cast<CDataTypeString*>(value)->SetValue("kept");
                break;
            case VALUE_TYPE_OBJECT:
                static_cast<CDataTypeObject*>(value)->SetValue(referent);
                break;
            case VALUE_TYPE_DOUBLE:
                static_cast<CDataTypeDouble*>(value)->SetValue(-7.5);
                break;
            case VALUE_TYPE_BOOLEAN:
                static_cast<CDataTypeBoolean*>(value)->SetValue(1);
                break;
            case VALUE_TYPE_PARAMS:
                static_cast<CDataTypeParams*>(value)->SetParam(CAWString("k"), CAWString("v"));
                break;
            case VALUE_TYPE_PYVARIABLE:
                Hold(static_cast<CDataTypePyVariable*>(value), "'kept'");
                break;
            case VALUE_TYPE_VARIABLE:
                static_cast<CDataTypeVariable*>(value)->SetString("kept");
                break;
            default:
                if (static_cast<CDataTypeBase*>(value)->IsInteger()) {
                    static_cast<CDataTypeInteger*>(value)->SetLong(-7);
                }
                break;
        }
    }
};

TEST_F(AssignFromVariableTest, EveryTypeConvertsOrRefusesUnchanged) {
    enum { VOID_, LONG_, DOUBLE_, BOOLEAN_, STRING_, PARAMS_, OBJECT_, KINDS };
    const char* const kindNames[KINDS] = {"void",   "long",   "double", "boolean",
                                          "string", "params", "object"};
    const int scalars = (1 << LONG_) | (1 << DOUBLE_) | (1 << BOOLEAN_) | (1 << STRING_);
    // The kinds each type converts; every other kind must be refused.
    auto converts = [&](CValueObject* value) -> int {
        switch (value->GetTypeId()) {
            case VALUE_TYPE_VARIABLE:
                return (1 << KINDS) - 1;
            case VALUE_TYPE_STRING:
            case VALUE_TYPE_DOUBLE:
            case VALUE_TYPE_BOOLEAN:
            case VALUE_TYPE_PYVARIABLE:
                return scalars;
            case VALUE_TYPE_OBJECT:
                return 1 << OBJECT_;
            case VALUE_TYPE_PARAMS:
                return 1 << PARAMS_;
            default:
                return static_cast<CDataTypeBase*>(value)->IsInteger() ? scalars : 0;
        }
    };

    CDataTypeInt32* referent = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    referent->SetLong(42);
    CDataTypeVariable* sources[KINDS];
    for (CDataTypeVariable*& v : sources) {
        v = Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE);
    }
    sources[LONG_]->SetLong(70000);
    sources[DOUBLE_]->SetDouble(2.5);
    sources[BOOLEAN_]->SetBoolean(1);
    sources[STRING_]->SetString("12");
    sources[PARAMS_]->BecomeParams();
    sources[PARAMS_]->GetParams()->SetParam(CAWString("a"), CAWString("b"));
    sources[OBJECT_]->SetObject(referent);
    // A variable that held a parameter set before it became a number keeps
    // those entries inside: they are not its value.
    CDataTypeVariable* wasParams = Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE);
    wasParams->BecomeParams();
    wasParams->GetParams()->SetParam(CAWString("stale"), CAWString("x"));
    wasParams->SetLong(3);

    int typesSeen = 0;
    for (int typeId = 0; typeId < VALUE_TYPE_MAX; ++typeId) {
        for (int kind = 0; kind < KINDS; ++kind) {
            CValueObject* value = m_pEngine->CreateDataType(typeId);
            if (value == nullptr) {
                break;
            }
            if (!value->IsDataType()) {
                m_pEngine->DestroyDataType(value);
                break;
            }
            typesSeen += kind == 0;
            Seed(value, referent);
            const std::string before = Snapshot(value);
            const int rv = value->Assign(sources[kind]);
            const std::string where =
                std::string(Str(value->GetTypeName())) + " from " + kindNames[kind];
            if (value->GetTypeId() == VALUE_TYPE_NULL || value->GetTypeId() == VALUE_TYPE_PAIR) {
                EXPECT_EQ(AW_OK, rv) << where;
                EXPECT_EQ(before, Snapshot(value)) << where;
            } else if (converts(value) & (1 << kind)) {
                EXPECT_EQ(AW_OK, rv) << where;
            } else {
                // A type that takes no variable at all may also answer that
                // it does not support assignment (10004).
                if (converts(value) != 0 || rv != AW_ERROR_NOT_IMPLEMENTED) {
                    EXPECT_EQ(AW_ERROR_FAILURE, rv) << where;
                }
                EXPECT_EQ(before, Snapshot(value)) << where;
            }
            m_pEngine->DestroyDataType(value);
        }
    }
    // Every registered data type took part (engine objects are no data types).
    EXPECT_GE(typesSeen, 30);

    CDataTypeParams* params = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    EXPECT_EQ(AW_ERROR_FAILURE, params->Assign(wasParams));
    EXPECT_EQ(0u, params->GetParamCount());
    m_pEngine->DestroyDataType(params);

    // The referent first: the object variable lets go of it when it goes.
    m_pEngine->DestroyDataType(referent);
    m_pEngine->DestroyDataType(wasParams);
    for (CDataTypeVariable* v : sources) {
        m_pEngine->DestroyDataType(v);
    }
}

}  // namespace
