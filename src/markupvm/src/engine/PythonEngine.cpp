#include <Python.h>

#include "engine/PythonEngine.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/MarkupvmTrace.h"
#include "engine/PythonModule.h"

namespace {

std::mutex g_processLock;
bool g_processUp = false;
// The process interpreter's main thread state, saved while the lock is free.
PyThreadState* g_pMainState = nullptr;
uint64_t g_nGeneration = 0;
// Sub-interpreters not yet ended, and the thread that initialised Python.
int g_nLiveSubs = 0;
pthread_t g_initThread;
bool g_bInittab = false;

// <VORN_ROOT>/libs and <VORN_ROOT>/Lib behind the module path of the current
// interpreter (the system's standard library stays first).
void AppendRootPaths() {
    const char* root = std::getenv("VORN_ROOT");
    if (root == nullptr || *root == '\0') {
        return;
    }
    PyObject* path = PySys_GetObject("path");  // borrowed
    if (path == nullptr || !PyList_Check(path)) {
        return;
    }
    for (const char* folder : {"/libs", "/Lib"}) {
        const std::string entry = std::string(root) + folder;
        PyObject* text = PyUnicode_DecodeFSDefault(entry.c_str());
        if (text == nullptr || PyList_Append(path, text) != 0) {
            PyErr_Clear();
        }
        Py_XDECREF(text);
    }
}

}  // namespace

int CPythonEngine::InitProcess() {
    std::lock_guard<std::mutex> guard(g_processLock);
    if (g_processUp) {
        return AW_OK;
    }
    if (Py_IsInitialized()) {
        // Someone else runs the interpreter of this process; we do not end it.
        return AW_ERROR_NOT_INITIALIZED;
    }
    if (!g_bInittab) {
        // Before the interpreter exists: code run by the engine imports the
        // engine's own module by name.
        if (PyImport_AppendInittab("libmarkupvm", &PyInit_libmarkupvm) != 0) {
            MarkupvmTrace("CPythonEngine::InitProcess: the module cannot be registered");
            return AW_ERROR_NOT_INITIALIZED;
        }
        g_bInittab = true;
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The engine's host owns the signals; Python reads no environment of its
    // own and parses no command line.
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    config.use_environment = 0;
    config.user_site_directory = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        MarkupvmTrace("CPythonEngine::InitProcess failed");
        return AW_ERROR_NOT_INITIALIZED;
    }
    AppendRootPaths();
    g_pMainState = PyEval_SaveThread();
    g_initThread = pthread_self();
    g_processUp = true;
    return AW_OK;
}

int CPythonEngine::ShutDownProcess() {
    std::lock_guard<std::mutex> guard(g_processLock);
    if (!g_processUp) {
        return AW_OK;
    }
    if (g_nLiveSubs != 0) {
        MarkupvmTrace("CPythonEngine::ShutDownProcess: a sub-interpreter has not ended");
        return AW_ERROR_FAILURE;
    }
    if (!pthread_equal(g_initThread, pthread_self())) {
        MarkupvmTrace("CPythonEngine::ShutDownProcess: not the thread that started Python");
        return AW_ERROR_FAILURE;
    }
    // The lock with the main thread state, then the end of the interpreter.
    PyEval_RestoreThread(g_pMainState);
    Py_FinalizeEx();
    g_pMainState = nullptr;
    g_processUp = false;
    return AW_OK;
}

bool CPythonEngine::IsProcessUp() {
    std::lock_guard<std::mutex> guard(g_processLock);
    return g_processUp;
}

CPythonEngine::CPythonEngine() : m_pThreadState(nullptr), m_nGeneration(0) {}

CPythonEngine::~CPythonEngine() {
    ShutDown();
}

int CPythonEngine::Init(CMarkupvm* engine) {
    if (m_pThreadState != nullptr) {
        return AW_OK;
    }
    std::lock_guard<std::mutex> guard(g_processLock);
    if (!g_processUp) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    PyEval_RestoreThread(g_pMainState);
    PyThreadState* sub = Py_NewInterpreter();
    if (sub == nullptr) {
        // The main thread state is still current: give the lock back with it.
        PyThreadState_Swap(g_pMainState);
        PyEval_SaveThread();
        MarkupvmTrace("CPythonEngine::Init no sub-interpreter");
        return AW_ERROR_NOT_INITIALIZED;
    }
    // The new thread state is current: its carrier, its module path, then
    // releasing the lock saves it.
    if (CXmlPyCarrier::Attach(sub, engine) != AW_OK) {
        MarkupvmTrace("CPythonEngine::Init: no carrier for the sub-interpreter");
    }
    AppendRootPaths();
    PyEval_SaveThread();
    m_pThreadState = sub;
    m_nGeneration = ++g_nGeneration;
    ++g_nLiveSubs;
    return AW_OK;
}

void CPythonEngine::AttachEngine(CMarkupvm* engine, bool attach) {
    if (m_pThreadState == nullptr) {
        return;
    }
    CPyLock lock(m_pThreadState);
    CXmlPyCarrier* carrier = CXmlPyCarrier::Current();
    if (carrier == nullptr) {
        return;
    }
    if (attach) {
        carrier->SetEngine(engine);
    } else if (carrier->GetEngine() == engine) {
        carrier->SetEngine(nullptr);
        carrier->ClearContext();
    }
}

void CPythonEngine::ShutDown() {
    if (m_pThreadState == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_processLock);
    PyEval_RestoreThread(m_pThreadState);
    // Ending the interpreter clears its thread state and the carrier with it.
    Py_EndInterpreter(m_pThreadState);
    m_pThreadState = nullptr;
    --g_nLiveSubs;
    // The lock is still held with no thread state current: hand it back
    // through the process's main state.
    PyThreadState_Swap(g_pMainState);
    PyEval_SaveThread();
}

int CPythonEngine::RunStatement(const CAWString& name, const CAWString& statement, PyObject*& out) {
    out = nullptr;
    PyObject* mainModule = PyImport_AddModule("__main__");  // borrowed
    if (mainModule == nullptr) {
        PyErr_Clear();
        MarkupvmTrace("Evaluate Python no sysdict");
        return AW_ERROR_FAILURE;
    }
    PyObject* globals = PyModule_GetDict(mainModule);  // borrowed
    if (globals == nullptr) {
        PyErr_Clear();
        MarkupvmTrace("Evaluate Python no sysdict");
        return AW_ERROR_FAILURE;
    }
    PyObject* result = PyRun_String(statement.c_str(), Py_file_input, globals, globals);
    if (result == nullptr) {
        XmlPyPrintAndClear();
        MarkupvmTrace("Evaluate Python failure");
        return AW_ERROR_FAILURE;
    }
    Py_DECREF(result);
    out = PyDict_GetItemString(globals, name.c_str());  // borrowed, null when unbound
    if (out == nullptr) {
        PyErr_Clear();
    }
    return AW_OK;
}

CPyLock::CPyLock(PyThreadState* state) : m_mode(MODE_NONE), m_bHeld(false), m_pPrevious(nullptr) {
    if (state == nullptr) {
        return;
    }
    PyThreadState* current = _PyThreadState_UncheckedGet();
    if (current == state) {
        m_mode = MODE_NESTED;
    } else if (current == nullptr) {
        PyEval_RestoreThread(state);
        m_mode = MODE_RESTORED;
    } else {
        // Another interpreter's state is current on this thread with the
        // lock held (one lock for all interpreters in this Python).
        m_pPrevious = PyThreadState_Swap(state);
        m_mode = MODE_SWAPPED;
    }
    m_bHeld = true;
}

CPyLock::~CPyLock() {
    switch (m_mode) {
        case MODE_RESTORED:
            PyEval_SaveThread();
            break;
        case MODE_SWAPPED:
            PyThreadState_Swap(m_pPrevious);
            break;
        default:
            break;
    }
}
