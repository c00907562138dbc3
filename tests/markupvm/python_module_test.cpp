// The Python module "libmarkupvm" and the script elements over the engine
// harness: one table of module calls that reaches every function of the
// module, the 32-bit meanings of "l" and "k", the carrier seen only during an
// evaluation and never from a thread a script starts, events posted by Python
// reaching the engine with copied bytes, and parsed pages whose script,
// python, evaluatescript and pythonfile elements read and write page
// variables.  Every case ends with Python's reference counts and the engine's
// registry back at their baselines.
#include <Python.h>

#include "EngineHarness.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlFileElements.h"
#include "element/XmlScriptElements.h"
#include "engine/PythonEngine.h"
#include "engine/PythonModule.h"
#include "engine/XMLParams.h"
#include "engine/XmlLogger.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBase.h"
#include "values/DataTypePython.h"

namespace {

// Starts the Python process and the one CPythonEngine that every case shares, and ends both after
// the last case.
class CPythonModuleEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // InitProcess has to succeed before the engine is built and initialised.
        ASSERT_EQ(AW_OK, CPythonEngine::InitProcess());
        s_pPython = new CPythonEngine();
        ASSERT_EQ(AW_OK, s_pPython->Init());
        // The modules the cases use are imported once, so that importing
        // them does not count against a case's reference baseline.
        CPyLock lock(s_pPython->GetThreadState());
        // The statement runs under CPyLock, which holds the engine's thread state for the call.
        ASSERT_EQ(0, PyRun_SimpleString("import libmarkupvm, _thread, sys, gc"));
    }
    void TearDown() override {
        // Not before the sub-interpreter has ended.
        EXPECT_EQ(AW_ERROR_FAILURE, CPythonEngine::ShutDownProcess());
        delete s_pPython;
        s_pPython = nullptr;
        // With the engine deleted, the same call that failed above now succeeds.
        EXPECT_EQ(AW_OK, CPythonEngine::ShutDownProcess());
    }
    // Returns nullptr before SetUp and after TearDown.
    static CPythonEngine* Python() { return s_pPython; }

private:
    static inline CPythonEngine* s_pPython = nullptr;
};

::testing::Environment* const g_pythonModuleEnvironment =
    ::testing::AddGlobalTestEnvironment(new CPythonModuleEnvironment);

// Attaches the shared Python engine to each case's engine and records the baselines that TearDown
// compares against.
class PythonModuleTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        m_pPython = CPythonModuleEnvironment::Python();
        ASSERT_NE(nullptr, m_pPython);
        m_pEngine->SetPythonEngine(m_pPython);
        m_pEngine->GetLogger().SetLogTime(false);
        CPyLock lock(m_pPython->GetThreadState());
        // Garbage left over from earlier cases is collected first, so only what this case keeps
        // counts against it.
        PyGC_Collect();
        m_nNoneRefs = Py_REFCNT(Py_None);
        m_nTrueRefs = Py_REFCNT(Py_True);
        m_nFalseRefs = Py_REFCNT(Py_False);
        // Only names missing from this set are deleted from __main__ in TearDown.
        m_mainKeys = MainKeys();
        m_nGcObjects = GcObjects();
    }

    // How many objects the collector tracks.
    Py_ssize_t GcObjects() {
        // Returns -1 when gc cannot be imported or get_objects fails; callers hold the lock.
        PyObject* gc = PyImport_ImportModule("gc");
        PyObject* objects =
            gc != nullptr ? PyObject_CallMethod(gc, "get_objects", nullptr) : nullptr;
        const Py_ssize_t count = objects != nullptr ? PyList_Size(objects) : -1;
        Py_XDECREF(objects);
        Py_XDECREF(gc);
        return count;
    }

    void TearDown() override {
        // Events a case posted but never delivered are dispatched first, so their blocks pass to
        // events before the counts are checked.
        DeliverPosted();
        {
            CPyLock lock(m_pPython->GetThreadState());
            // What the case bound in __main__ goes; the module object stays
            // in sys.modules like any imported module.
            PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            // Only keys added since SetUp are deleted, so the imports done by the environment stay
            // bound.
            for (const std::string& key : MainKeys()) {
                if (m_mainKeys.count(key) == 0) {
                    PyDict_DelItemString(globals, key.c_str());
                }
            }
            // Collecting after the deletions frees cycles that the deleted names held, before the
            // object count is compared.
            PyGC_Collect();
            EXPECT_EQ(nullptr, PyErr_Occurred());
            // Caches the interpreter fills or empties on its own move these
            // counts down at times; a reference the case kept moves them up.
            EXPECT_LE(Py_REFCNT(Py_None), m_nNoneRefs) << "None references left";
            EXPECT_LE(Py_REFCNT(Py_True), m_nTrueRefs) << "True references left";
            EXPECT_LE(Py_REFCNT(Py_False), m_nFalseRefs) << "False references left";
            EXPECT_LE(GcObjects(), m_nGcObjects) << "Python objects left";
            // The carrier's context must be empty again once every evaluation has returned.
            EXPECT_EQ(nullptr, CXmlPyCarrier::Current()->GetContext());
        }
        // The lock is given back after every evaluation.
        EXPECT_EQ(nullptr, _PyThreadState_UncheckedGet());
        // The engine is detached before the base TearDown, since the Python engine outlives every
        // case.
        m_pEngine->SetPythonEngine(nullptr);
        EngineTest::TearDown();
    }

    // Needs the lock; each key is read with PyUnicode_AsUTF8, so the keys are assumed to be str.
    std::set<std::string> MainKeys() {
        std::set<std::string> keys;
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(globals, &at, &key, &value)) {
            keys.insert(PyUnicode_AsUTF8(key));
        }
        return keys;
    }

    // Creates a value by type name and adds it to the root context; a non-empty text is evaluated
    // as an expression into it, so "'old'" gives a string and "5" a number. Returns nullptr for an
    // unknown type.
    CValueObject* Declare(const std::string& name, const std::string& type,
                          const std::string& text = "") {
        CValueObject* value = m_pEngine->CreateDataTypeByName(type.c_str());
        EXPECT_NE(nullptr, value) << type;
        if (value == nullptr) {
            return nullptr;
        }
        CXmlContext* root = m_pSession->GetRootContext();
        EXPECT_EQ(AW_OK, root->AddVariable(name, value));
        if (!text.empty()) {
            EXPECT_EQ(AW_OK, root->Evaluate(text, static_cast<CDataTypeBase*>(value))) << text;
        }
        return value;
    }

    std::string Text(const std::string& name) {
        CValueObject* value = nullptr;
        if (m_pSession->GetRootContext()->FindVariable(name, &value) != AW_OK || value == nullptr ||
            !value->IsDataType()) {
            return "<none>";
        }
        CAWString text = static_cast<CDataTypeBase*>(value)->ToString();
        return std::string(text.data(), text.size());
    }

    // Runs code as the root context's evaluation: 0 or -1.
    int Run(const std::string& code) {
        // The evaluation object lives only for this call, which is the only time the module sees
        // the root context.
        CXmlPyEvaluation evaluation(m_pPython, m_pSession->GetRootContext());
        return evaluation.RunString(code.c_str());
    }

    // Routes what the engine was posted to the session, as the engine thread
    // does; the chains are the events' from here on.
    int DeliverPosted() {
        int count = 0;
        // TakePostedEvents empties the engine's queue, and each entry is rebuilt as an event
        // carrying its name, session, params and block.
        for (CMarkupvm::SPostedEvent& posted : m_pEngine->TakePostedEvents()) {
            CXmlEvent* event = static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT));
            event->SetName(posted.name.c_str());
            event->SetSessionId(posted.sessionId);
            // Found again by its id, as the engine thread does: the object
            // may have gone since the post.
            CValueObject* target =
                posted.targetId != 0 ? m_pEngine->FindObject(posted.targetId) : nullptr;
            // A target that is not a class object is dropped, and the event is still dispatched
            // with no target.
            event->SetTargetObject(
                target != nullptr && target->GetTypeId() == VALUE_TYPE_CLASS ? target : nullptr);
            for (const auto& param : posted.params) {
                event->AddParam(param.first.c_str(), param.second.c_str());
            }
            if (posted.data != nullptr) {
                event->AttachMessageBlock(posted.data);
            }
            m_pSession->DispatchEvent(event);
            ++count;
        }
        // The count lets a case check how many events were posted, as the parsed-page case expects
        // 1.
        return count;
    }

    // Parses text as "case.xml", requires a root element, and installs it as the page with its
    // labels registered first.
    void Build(const std::string& text) {
        CXmlObjectTreeBuilder builder;
        builder.SetFileName("case.xml");
        CXmlElement* root = nullptr;
        std::string error;
        ASSERT_EQ(AW_OK, builder.Build(text, &root, &error)) << error;
        ASSERT_EQ(XML_ELEMENT_ROOT, root->GetElementType());
        root->RegisterLabels(root);
        UsePage(static_cast<CXmlRoot*>(root));
    }

    // Standard output of action, line by line.
    template <class Action>
    std::vector<std::string> Capture(Action action) {
        ::testing::internal::CaptureStdout();
        action();
        {
            CPyLock lock(m_pPython->GetThreadState());
            // Python buffers its own stdout, so it is flushed under the lock before the capture is
            // read; without this, lines printed by a script can be missing.
            PyRun_SimpleString("import sys; sys.stdout.flush()");
        }
        std::istringstream out(::testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(out, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    CPythonEngine* m_pPython = nullptr;
    // Reference counts of None, True and False, plus the collector's object count, taken in SetUp.
    Py_ssize_t m_nNoneRefs = 0;
    Py_ssize_t m_nTrueRefs = 0;
    Py_ssize_t m_nFalseRefs = 0;
    Py_ssize_t m_nGcObjects = 0;
    std::set<std::string> m_mainKeys;
    // Holds the events the table case takes from the engine, so their blocks can be checked and
    // freed.
    std::deque<CMarkupvm::SPostedEvent> m_kept;
};

// Exactly 39 public names, none of them setValueChar, and the module has no docstring.
TEST_F(PythonModuleTest, ListsExactlyTheThirtyNineFunctions) {
    ASSERT_EQ(0, Run("import libmarkupvm as m\n"
                     "names = [n for n in dir(m) if not n.startswith('_')]\n"
                     "assert len(names) == 39, names\n"
                     "assert not hasattr(m, 'setValueChar')\n"
                     "assert m.__doc__ is None\n"));
}

// One module call per row, in a fresh root context with the variables
// declared: the code asserts what Python sees; expect is the text of
// variable "v" afterwards (empty: not checked).
struct SModuleCase {
    // Name of the module function the row covers; the set of these names is compared with dir() of
    // the module.
    const char* function;
    std::vector<std::array<const char*, 3>> vars;  // name, type, initial text
    const char* code;
    // For example "255" after setValueUChar('v', 255); a row with an empty expect relies only on
    // its own asserts.
    const char* expect;
};

// Defined ahead of every row's code: returns if call raises kind, and otherwise raises
// AssertionError; an exception of another kind propagates, so Run returns -1.
const char* const kRaises =
    "def raises(kind, call, *args):\n"
    "    try:\n"
    "        call(*args)\n"
    "    except kind:\n"
    "        return\n"
    "    raise AssertionError('no ' + kind.__name__)\n";

const std::vector<SModuleCase>& ModuleCases() {
    // The rows show the 32-bit widths: setValueLong('v', -1) into a uint64 reads back
    // 18446744073709551615, while 2**31 overflows a signed 32-bit "l". setValueULong('v', 2**32 +
    // 3) keeps only the low 32 bits, giving 3. On the read side, getValueUInt of an int32 -1 gives
    // 4294967295.
    static const std::vector<SModuleCase> cases = {
        {"setValueUChar", {{"v", "uint8", "1"}}, "m.setValueUChar('v', 255)", "255"},
        {"setValueUChar",
         {{"v", "uint8", "7"}},
         "raises(OverflowError, m.setValueUChar, 'v', 300)",
         "7"},
        {"setValueShort", {{"v", "int16", "0"}}, "m.setValueShort('v', -2)", "-2"},
        {"setValueUShort", {{"v", "uint16", "0"}}, "m.setValueUShort('v', 65535)", "65535"},
        {"setValueInt", {{"v", "int32", "0"}}, "m.setValueInt('v', -7)", "-7"},
        {"setValueUInt", {{"v", "uint32", "0"}}, "m.setValueUInt('v', 4000000000)", "4000000000"},
        {"setValueLong", {{"v", "uint64", "0"}}, "m.setValueLong('v', -1)", "18446744073709551615"},
        {"setValueLong",
         {{"v", "int64", "5"}},
         "raises(OverflowError, m.setValueLong, 'v', 2**31)",
         "5"},
        {"setValueULong", {{"v", "uint64", "0"}}, "m.setValueULong('v', 4294967295)", "4294967295"},
        {"setValueULong", {{"v", "uint64", "0"}}, "m.setValueULong('v', 2**32 + 3)", "3"},
        {"setValueLongLong",
         {{"v", "int64", "0"}},
         "m.setValueLongLong('v', -2**40)",
         "-1099511627776"},
        {"setValueULongLong",
         {{"v", "uint64", "0"}},
         "m.setValueULongLong('v', 2**64 - 2)",
         "18446744073709551614"},
        {"setValueFloat",
         {{"v", "double", "0.5"}},
         "m.setValueFloat('v', 0.1)\n"
         "assert m.getValueDouble('v') != 0.1\n"
         "assert abs(m.getValueDouble('v') - 0.1) < 1e-8",
         ""},
        {"setValueDouble",
         {{"v", "double", "0.5"}},
         "m.setValueDouble('v', 2.5)\nassert m.getValueDouble('v') == 2.5",
         ""},
        {"setValueBool",
         {{"v", "boolean", "false"}},
         "m.setValueBool('v', [1])\nassert m.getValueBool('v') is True\n"
         "m.setValueBool('v', 0)\nassert m.getValueBool('v') is False",
         ""},
        {"setValueString", {{"v", "string", "'old'"}}, "m.setValueString('v', 'new')", "new"},
        {"setValueString",
         {{"v", "int32", "4"}},
         "raises(SystemError, m.setValueString, 'v', 'x')",
         "4"},
        {"setValueBytes",
         {{"v", "bytes", ""}},
         "raises(SystemError, m.setValueBytes, 'v', b'more than there is')\n"
         "assert m.getValueBytes('v') is None",
         ""},
        {"setValueMessageBlock",
         {{"v", "messageblock", ""}},
         "m.setValueMessageBlock('v', b'abc')\nm.setValueMessageBlock('v', b'de')\n"
         "assert m.getValueBytesFromMessageBlock('v') == b'abcde'\n"
         "raises(SystemError, m.getValueBytesFromMessageBlock, 'v')",
         ""},
        {"setValuePython",
         {{"v", "pyvariable", ""}},
         "m.setValuePython('v', [1, 2])\nassert m.getValuePython('v') == [1, 2]\n"
         "m.setValuePython('v', None)",
         ""},
        {"getValuePython",
         {{"v", "pyvariable", ""}},
         "raises(SystemError, m.getValuePython, 'v')",
         ""},
        {"getValueUChar",
         {{"v", "int16", "-1"}},
         "assert m.getValueUChar('v') == 255\nassert m.getValueUShort('v') == 65535",
         ""},
        {"getValueShort", {{"v", "uint16", "65535"}}, "assert m.getValueShort('v') == -1", ""},
        {"getValueUShort", {{"v", "uint32", "65537"}}, "assert m.getValueUShort('v') == 1", ""},
        {"getValueInt", {{"v", "int64", "-5"}}, "assert m.getValueInt('v') == -5", ""},
        {"getValueUInt", {{"v", "int32", "-1"}}, "assert m.getValueUInt('v') == 4294967295", ""},
        {"getValueLong",
         {{"v", "long", "-1"}},
         "assert m.getValueLong('v') == -1\nassert m.getValueULong('v') == 4294967295",
         ""},
        {"getValueULong",
         {{"v", "uint64", ""}},
         "m.setValueULongLong('v', 2**32 + 2)\nassert m.getValueULong('v') == 2\nassert "
         "m.getValueLong('v') == 2",
         ""},
        {"getValueLongLong", {{"v", "int64", "-3"}}, "assert m.getValueLongLong('v') == -3", ""},
        {"getValueULongLong",
         {{"v", "int64", "-1"}},
         "assert m.getValueULongLong('v') == 2**64 - 1",
         ""},
        {"getValueFloat", {{"v", "double", "1.25"}}, "assert m.getValueFloat('v') == 1.25", ""},
        {"getValueDouble", {{"v", "double", "-0.5"}}, "assert m.getValueDouble('v') == -0.5", ""},
        {"getValueBool", {{"v", "boolean", "true"}}, "assert m.getValueBool('v') is True", ""},
        {"getValueString",
         {{"v", "string", "'hello'"}},
         "assert m.getValueString('v') == 'hello'",
         ""},
        {"getValueString", {}, "raises(SystemError, m.getValueString, 'nothing')", ""},
        {"getValueStringFromBytes",
         {{"v", "bytes", ""}},
         "assert m.getValueStringFromBytes('v') is None",
         ""},
        {"getValueBytesFromString",
         {{"v", "string", "'ab'"}},
         "assert m.getValueBytesFromString('v') == b'ab'",
         ""},
        {"getValueBytes", {{"v", "int8", "1"}}, "raises(SystemError, m.getValueBytes, 'v')", ""},
        {"getValueBytesFromMessageBlock",
         {{"v", "messageblock", ""}},
         "raises(SystemError, m.getValueBytesFromMessageBlock, 'v')",
         ""},
        {"getValueChar",
         {{"v", "int8", "-3"}, {"w", "int16", "1"}},
         "assert m.getValueChar('v') == -3\nraises(SystemError, m.getValueChar, 'w')",
         ""},
        {"getValueOneStr",
         {{"v", "int32", "65"}, {"w", "int32", "1114112"}},
         "assert m.getValueOneStr('v') == 'A'\nraises(ValueError, m.getValueOneStr, 'w')",
         ""},
        {"postEvent",
         {},
         "assert m.postEvent('ping', 'x') is None\n"
         "raises(TypeError, m.postEvent, 'ping')",
         ""},
        {"postEventWithBytes", {}, "assert m.postEventWithBytes('ping', 'x', b'\\0z') is None", ""},
        {"log", {}, "assert m.log(5, 'below') is None\nassert m.log(6, 'logged') is None", ""},
    };
    // Built once on first call and shared by later calls.
    return cases;
}

TEST_F(PythonModuleTest, EveryFunctionThroughTheTable) {
    // At level 6, log(5, 'below') prints nothing and log(6, 'logged') prints one line, which the
    // log row checks.
    m_pEngine->GetLogger().SetLevel(6);
    std::set<std::string> reached;
    int row = 0;
    for (const SModuleCase& item : ModuleCases()) {
        SCOPED_TRACE(std::string("row ") + std::to_string(row++) + " " + item.function);
        // A fresh page and root context per row.
        UsePage(new CXmlRoot());
        for (const auto& var : item.vars) {
            Declare(var[0], var[1], var[2]);
        }
        // The import and the raises helper are placed before the row's code so that m and raises
        // are bound.
        const std::string code = std::string("import libmarkupvm as m\n") + kRaises + item.code;
        std::vector<std::string> out;
        int ran = -1;
        // ran stays -1 if the lambda never runs, which the check below would catch.
        out = Capture([&] { ran = Run(code); });
        EXPECT_EQ(0, ran) << code;
        // Rows with an empty expect skip the text check.
        if (*item.expect != '\0') {
            EXPECT_EQ(item.expect, Text("v"));
        }
        if (std::string(item.function) == "log") {
            EXPECT_EQ(std::vector<std::string>{"logged"}, out);
        }
        // Swapping with the empty m_kept moves the posted events into it and leaves the engine's
        // queue empty.
        m_pEngine->TakePostedEvents().swap(m_kept);
        for (CMarkupvm::SPostedEvent& event : m_kept) {
            EXPECT_EQ("ping", std::string(event.name.c_str()));
            // Python posts with session 0, and its second argument arrives as the single param
            // named eventdata.
            EXPECT_EQ(0, event.sessionId);
            ASSERT_EQ(1u, event.params.size());
            EXPECT_EQ("eventdata", std::string(event.params[0].first.c_str()));
            EXPECT_EQ("x", std::string(event.params[0].second.c_str()));
            if (std::string(item.function) == "postEventWithBytes") {
                ASSERT_NE(nullptr, event.data);
                // Both bytes must arrive, including the leading zero byte, so the length is given
                // explicitly rather than stopping at the zero.
                EXPECT_EQ(std::string("\0z", 2), std::string(event.data->FlattenChained().data(),
                                                             event.data->FlattenChained().size()));
            }
            if (event.data != nullptr) {
                // These events are never delivered, so their blocks are freed here.
                event.data->DestroyChained();
            }
        }
        // Each row whose function starts with "post" posts exactly one event; the rows that fail
        // to post do so in a raises call.
        if (std::string(item.function).rfind("post", 0) == 0) {
            EXPECT_EQ(1u, m_kept.size());
        }
        m_kept.clear();
        // Rows reached through another function, such as getValueUShort inside the getValueUChar
        // row, do not count for that function.
        reached.insert(item.function);
    }
    // Every function of the module has its row.
    CPyLock lock(m_pPython->GetThreadState());
    PyObject* module = PyImport_ImportModule("libmarkupvm");
    ASSERT_NE(nullptr, module);
    PyObject* names = PyObject_Dir(module);
    std::set<std::string> all;
    for (Py_ssize_t i = 0; i < PyList_Size(names); ++i) {
        std::string name = PyUnicode_AsUTF8(PyList_GetItem(names, i));
        // Names starting with an underscore are skipped, the same filter the first case applies in
        // Python.
        if (name.rfind("_", 0) != 0) {
            all.insert(name);
        }
    }
    Py_DECREF(names);
    Py_DECREF(module);
    // Equality means every public function has a row, and no row names a function the module
    // lacks.
    EXPECT_EQ(all, reached);
}

// Outside an evaluation, and from a thread a script starts, the module sees
// no context; events from such a thread still reach the engine.
TEST_F(PythonModuleTest, ContextOnlyDuringTheEvaluation) {
    Declare("v", "int32", "1");
    // The thread's getValueInt raises SystemError and is recorded as 'refused', then the thread
    // posts an event. The main script waits on the lock, then reads v normally.
    ASSERT_EQ(0, Run("import libmarkupvm as m, _thread\n"
                     "seen = []\n"
                     "done = _thread.allocate_lock()\n"
                     "done.acquire()\n"
                     "def other():\n"
                     "    try:\n"
                     "        m.getValueInt('v')\n"
                     "    except SystemError:\n"
                     "        seen.append('refused')\n"
                     "    m.postEvent('fromthread', 'd')\n"
                     "    done.release()\n"
                     "_thread.start_new_thread(other, ())\n"
                     "done.acquire()\n"
                     "assert seen == ['refused'], seen\n"
                     "assert m.getValueInt('v') == 1\n"));
    // The event from the thread reached the engine's queue even though that thread saw no context.
    std::deque<CMarkupvm::SPostedEvent> posted = m_pEngine->TakePostedEvents();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ("fromthread", std::string(posted[0].name.c_str()));
    // The block is freed only if the event carried one.
    if (posted[0].data != nullptr) {
        posted[0].data->DestroyChained();
    }
    // Between evaluations, code holding the lock sees no context.
    CPyLock lock(m_pPython->GetThreadState());
    // Code run under the lock but outside a CXmlPyEvaluation gets SystemError from the module.
    PyObject* result = PyRun_String("__import__('libmarkupvm').getValueInt('v')", Py_eval_input,
                                    PyModule_GetDict(PyImport_AddModule("__main__")),
                                    PyModule_GetDict(PyImport_AddModule("__main__")));
    EXPECT_EQ(nullptr, result);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
    // Cleared so that TearDown's PyErr_Occurred check passes.
    PyErr_Clear();
}

// The engine keeps copies: the caller's bytes and map may go at once.
TEST_F(PythonModuleTest, PostedEventsAreCopiesAndReservedNamesRefused) {
    XMLParams params;
    params.AddParam("eventdata", "e");
    char bytes[4] = {'a', 'b', 'c', 'd'};
    {
        // The block wraps the stack array as external data and goes at the closing brace; bytes[0]
        // is changed afterwards, yet the queue still yields "abcd".
        CAWMessageBlock block(sizeof(bytes), bytes, MB_FLAG_EXTERNAL_DATA, sizeof(bytes));
        EXPECT_EQ(AW_OK, m_pEngine->PostEvent(0, 0, "copy", &params, &block));
    }
    bytes[0] = 'X';
    // These two names are refused while "copy" above was queued.
    EXPECT_EQ(AW_ERROR_FAILURE, m_pEngine->PostEvent(0, 0, "bundleapp.startup", &params, nullptr));
    EXPECT_EQ(AW_ERROR_FAILURE,
              m_pEngine->PostEvent(0, 0, "~bundleapp.shutdown", &params, nullptr));
    // A registered value that is not a class object cannot be a target.
    CValueObject* notClass = Declare("s", "string");
    // The string has an object id, but a target must be a class object.
    EXPECT_EQ(AW_ERROR_FAILURE,
              m_pEngine->PostEvent(0, notClass->GetObjectId(), "x", &params, nullptr));
    std::deque<CMarkupvm::SPostedEvent> posted = m_pEngine->TakePostedEvents();
    // Only the "copy" post reached the queue.
    ASSERT_EQ(1u, posted.size());
    ASSERT_NE(nullptr, posted[0].data);
    EXPECT_EQ("abcd", std::string(posted[0].data->FlattenChained().c_str()));
    posted[0].data->DestroyChained();
}

// On go: n goes from 5 to 10, s becomes "js:10", and the <%= %> part is replaced by 11 before
// Python runs, giving 21. t becomes "js:10/py", and a "back" event is posted with two bytes. The
// bad events each fail on their first element, so their logs are skipped.
const char* const kPage = R"PAGE(<nimblang scope="application">
  <onevent event="go">
    <script>context.n.setValue(context.n.toLong() * 2)</script>
    <evaluatescript input="'js:' + context.n.toString()" output="s"/>
    <python><![CDATA[
import libmarkupvm as m
m.setValueInt('n', m.getValueInt('n') + <%=String(context.n.toLong() + 1)%>)
m.setValueString('t', m.getValueString('s') + '/py')
m.postEventWithBytes('back', 'from python', b'\x01\x02')
]]></python>
    <log>after python</log>
  </onevent>
  <onevent event="back">
    <python>import libmarkupvm as m; m.log(0, 'back ' + m.getValueString('t'))</python>
    <script><![CDATA[context.print('eventdata=' + event.getParam('eventdata'))]]></script>
  </onevent>
  <onevent event="file">
    <pythonfile file="PYFILE"/>
    <log>after file</log>
  </onevent>
  <onevent event="badpy">
    <python>raise SystemExit(3)</python>
    <log>not reached</log>
  </onevent>
  <onevent event="badjs">
    <script>this is not javascript</script>
    <log>not reached</log>
  </onevent>
  <onevent event="badeval">
    <evaluatescript input="1+1" output="s"/>
  </onevent>
</nimblang>
)PAGE";

// Page variables read and written from JavaScript and Python blocks, events
// posted by Python, files run from the project home.
TEST_F(PythonModuleTest, ScriptElementsOnAParsedPage) {
    // The directory name carries the process id, so runs in parallel do not share it.
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("vorn-pyfile-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    // The previous home is saved and restored at the end.
    const std::string homeBefore = GetXmlFileHome();
    SetXmlFileHome(home.string());
    {
        std::ofstream file(home / "step.py");
        // The assert checks that the file runs with __file__ set.
        file << "import libmarkupvm as m\nm.setValueInt('n', 100)\nassert __file__\n";
    }
    std::string page = kPage;
    // Replaces the six-letter "PYFILE" placeholder with the file name, relative to the home.
    page.replace(page.find("PYFILE"), 6, "step.py");
    Build(page);
    Declare("n", "int32", "5");
    Declare("s", "string");
    Declare("t", "string");

    // The python element posts "back" but does not deliver it, so only the go handler's own output
    // appears here.
    std::vector<std::string> out = Capture([&] { Post("go"); });
    EXPECT_EQ("21", Text("n"));  // 5 * 2, then + 11
    EXPECT_EQ("js:10", Text("s"));
    EXPECT_EQ("js:10/py", Text("t"));
    EXPECT_NE(out.end(), std::find(out.begin(), out.end(), "after python"));
    // Delivering "back" runs its python log and its script print, both of which read values set
    // during go.
    out = Capture([&] { EXPECT_EQ(1, DeliverPosted()); });
    EXPECT_NE(out.end(), std::find(out.begin(), out.end(), "back js:10/py"));
    EXPECT_NE(out.end(), std::find(out.begin(), out.end(), "eventdata=from python"));
    // A successful run asks for no end of the session.
    EXPECT_EQ(0, m_pSession->GetEndRequests());

    out = Capture([&] { Post("file"); });
    EXPECT_EQ("100", Text("n"));
    EXPECT_NE(out.end(), std::find(out.begin(), out.end(), "after file"));

    // A failure of each element ends its run; SystemExit ends no process.
    for (const char* event : {"badpy", "badjs", "badeval"}) {
        SCOPED_TRACE(event);
        // Each failing element adds exactly one end request to the session.
        const int before = m_pSession->GetEndRequests();
        out = Capture([&] { Post(event); });
        EXPECT_EQ(out.end(), std::find(out.begin(), out.end(), "not reached"));
        EXPECT_EQ(before + 1, m_pSession->GetEndRequests());
    }
    EXPECT_TRUE(Traced("script python element exec error"));
    EXPECT_TRUE(Traced("script element exec error"));
    EXPECT_EQ("js:10", Text("s"));  // a number does not go into a string

    // The home is restored before the directory is removed.
    SetXmlFileHome(homeBefore);
    std::filesystem::remove_all(home);
}

// pythonfile runs only files of the project home; a missing one fails quietly.
TEST_F(PythonModuleTest, PythonFilePathsStayInTheHome) {
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("vorn-pyhome-" + std::to_string(getpid()));
    std::filesystem::create_directories(home / "in");
    // The file sits next to the home, not inside it.
    const std::filesystem::path outside = home.string() + "-outside.py";
    {
        std::ofstream file(outside);
        file << "import libmarkupvm as m\nm.setValueInt('n', 666)\n";
    }
    // The link lies inside the home but resolves outside it.
    std::filesystem::create_symlink(outside, home / "in" / "link.py");
    const std::string homeBefore = GetXmlFileHome();
    SetXmlFileHome(home.string());
    Declare("n", "int32", "1");
    // The paths tried are: an absolute path outside, a relative path escaping through "..", a link
    // that leaves the home, a missing file and an empty path. ExecBegin fails for each.
    for (const std::string& path :
         {outside.string(), std::string("in/../../") + outside.filename().string(),
          std::string("in/link.py"), std::string("in/missing.py"), std::string()}) {
        SCOPED_TRACE(path);
        CXmlPythonFile element;
        element.SetStringAttr1(path);
        EXPECT_EQ(AW_ERROR_FAILURE, element.ExecBegin(m_pSession->GetRootContext()));
    }
    // n is still 1, so none of those files ran.
    EXPECT_EQ("1", Text("n"));
    // In a synchronous run it does nothing.
    CXmlPythonFile element;
    element.SetStringAttr1("in/link.py");
    EXPECT_EQ(AW_OK, element.Run(m_pSession->GetRootContext()));
    SetXmlFileHome(homeBefore);
    std::filesystem::remove_all(home);
    // The outside file lies beyond the home, so remove_all above does not reach it.
    std::filesystem::remove(outside);
}

// A pyvariable declaration evaluates through the carrier: its Python code
// sees the context's variables.
TEST_F(PythonModuleTest, PythonDeclarationSeesTheContext) {
    Declare("n", "int32", "41");
    CDataTypePyVariable* value =
        static_cast<CDataTypePyVariable*>(m_pEngine->CreateDataType(VALUE_TYPE_PYVARIABLE));
    ASSERT_NE(nullptr, value);
    CXmlContext* root = m_pSession->GetRootContext();
    // The expression reads n through the module during Evaluate, so 41 + 1 gives 42.
    EXPECT_EQ(AW_OK, value->Evaluate(root, "pv", "__import__('libmarkupvm').getValueInt('n') + 1",
                                     "", "", ""));
    {
        // The lock is held while the Python object is read.
        CPyLock lock(m_pPython->GetThreadState());
        ASSERT_NE(nullptr, value->GetPyObject());
        EXPECT_EQ(42, PyLong_AsLong(value->GetPyObject()));
    }
    m_pEngine->DestroyDataType(value);
}

}  // namespace
