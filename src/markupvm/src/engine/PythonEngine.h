// CPythonEngine: the engine's embedded Python: the interpreter of the process
// and one sub-interpreter of the engine, created and ended on the engine
// thread.  Every touch of a Python object happens under CPyLock, which makes
// the sub-interpreter's thread state current with the interpreter lock held
// and gives both back afterwards.
#pragma once

#include <cstdint>

#include "nimbbase/AWString.h"

// Python's own types, declared here so that only the files that touch Python
// objects include Python.h.
struct _object;
typedef struct _object PyObject;
struct _ts;
typedef struct _ts PyThreadState;
class CMarkupvm;

class CPythonEngine {
public:
    CPythonEngine();
    ~CPythonEngine();

    // Initialises the interpreter of the process once (PyConfig, no signal
    // handlers of its own, the module "libmarkupvm" built in, <VORN_ROOT>/libs
    // and <VORN_ROOT>/Lib added to the module path) and releases its lock:
    // AW_OK or AW_ERROR_NOT_INITIALIZED.
    static int InitProcess();
    // Ends the interpreter of the process, on the thread that initialised it
    // and only once every sub-interpreter has ended: AW_OK (also when it is
    // not up), AW_ERROR_FAILURE (nothing done) otherwise.
    static int ShutDownProcess();
    // Whether the interpreter of the process is up (InitProcess succeeded and
    // ShutDownProcess has not ended it).
    static bool IsProcessUp();

    // Creates the sub-interpreter on the calling thread (the engine thread)
    // with the carrier of its thread state naming engine: AW_OK,
    // AW_ERROR_NOT_INITIALIZED when the process interpreter is not up or no
    // sub-interpreter can be made.  A second call does nothing.
    int Init(CMarkupvm* engine = nullptr);
    // Names engine in the carrier (attach), or forgets it when it is the one
    // named (detach).  Nothing without a sub-interpreter.
    void AttachEngine(CMarkupvm* engine, bool attach);
    // Ends the sub-interpreter; values holding its objects must be gone.
    void ShutDown();

    // The sub-interpreter's thread state; null before Init and after ShutDown.
    PyThreadState* GetThreadState() const { return m_pThreadState; }
    // Grows with every sub-interpreter made in this process; the current
    // one's while this engine has one, 0 otherwise.  Objects of an ended
    // sub-interpreter are recognised by their older generation.
    uint64_t GetGeneration() const { return m_pThreadState != nullptr ? m_nGeneration : 0; }

    // Runs statement (UTF-8 text, file input) in the module __main__ and gives
    // the object bound to name there afterwards (a borrowed reference, null
    // when the name is unbound).  AW_ERROR_FAILURE when the statement raises
    // (the Python error is printed and cleared) or __main__ has no dictionary.
    // The caller holds CPyLock.
    int RunStatement(const CAWString& name, const CAWString& statement, PyObject*& out);

    CPythonEngine(const CPythonEngine&) = delete;
    CPythonEngine& operator=(const CPythonEngine&) = delete;

private:
    PyThreadState* m_pThreadState;
    uint64_t m_nGeneration;
};

// Holds the interpreter lock with a thread state current for its scope.  When
// that state is current on this thread already (Python code calling back into
// the engine) it does nothing; when another thread state is current it swaps
// the given one in and back.  A null state takes nothing and is not held.
class CPyLock {
public:
    explicit CPyLock(PyThreadState* state);
    ~CPyLock();

    bool IsHeld() const { return m_bHeld; }

    CPyLock(const CPyLock&) = delete;
    CPyLock& operator=(const CPyLock&) = delete;

private:
    enum EMode { MODE_NONE, MODE_NESTED, MODE_RESTORED, MODE_SWAPPED };
    EMode m_mode;
    bool m_bHeld;
    PyThreadState* m_pPrevious;
};
