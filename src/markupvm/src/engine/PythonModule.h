// The Python module "libmarkupvm" that code run by the engine imports to read
// and write the variables of the running context, post events and write to
// the script log; the carrier that tells the module which engine and which
// context it serves; and the scope every evaluation runs in.
//
// The carrier lives in the dictionary of the engine sub-interpreter's thread
// state, so the module needs no global state of the library: a module call
// sees a context only on that thread state and only while an evaluation runs.
#pragma once

#include <cstdio>

#include "nimbbase/AWDefines.h"

struct _object;
typedef struct _object PyObject;
struct _ts;
typedef struct _ts PyThreadState;

class CMarkupvm;
class CXmlContext;
class CPythonEngine;

// The module's entry: registered as a built-in module before the process
// interpreter starts.
extern "C" AW_OS_EXPORT PyObject* PyInit_libmarkupvm(void);

// Prints the pending Python exception as the interpreter does and clears it;
// unlike the interpreter's own printing it never ends the process on
// SystemExit and keeps no sys.last_* references.  Lock held.
void XmlPyPrintAndClear();

// (engine, running context) of one thread state of the engine's
// sub-interpreter.
class CXmlPyCarrier {
public:
    // Makes the carrier of state, which must be current with the lock held:
    // the engine given, no context.  AW_OK or AW_ERROR_FAILURE.
    static int Attach(PyThreadState* state, CMarkupvm* engine);
    // The carrier of the current thread state, or null.  Lock held.
    static CXmlPyCarrier* Current();
    // The carrier of any thread state of the current interpreter (the
    // engine's, when a thread a script started asks), or null.  Lock held.
    static CXmlPyCarrier* FindInInterpreter();

    CMarkupvm* GetEngine() const { return m_pEngine; }
    void SetEngine(CMarkupvm* engine) { m_pEngine = engine; }
    CXmlContext* GetContext() const { return m_pContext; }
    void SetContext(CXmlContext* context) { m_pContext = context; }
    void ClearContext() { m_pContext = nullptr; }

private:
    CMarkupvm* m_pEngine = nullptr;
    CXmlContext* m_pContext = nullptr;
};

// One evaluation on the engine thread: the interpreter lock taken with the
// sub-interpreter's thread state current and the carrier's context set to
// context; on leaving the scope the context is cleared and the lock and
// previous thread state are given back.  When the sub-interpreter's state is
// current already (Python calling into the engine), the outer context is
// restored on leaving.
class CXmlPyEvaluation {
public:
    CXmlPyEvaluation(CPythonEngine* python, CXmlContext* context);
    ~CXmlPyEvaluation();

    // False when there is no sub-interpreter: nothing was taken.
    bool IsHeld() const { return m_bHeld; }

    // Runs text as the code of module __main__ (an exception is printed and
    // cleared): 0, or -1.
    int RunString(const char* text);
    // Runs the open file as the code of __main__ under the given file name
    // (not closed here): 0, or -1.
    int RunFile(FILE* file, const char* path);

    CXmlPyEvaluation(const CXmlPyEvaluation&) = delete;
    CXmlPyEvaluation& operator=(const CXmlPyEvaluation&) = delete;

private:
    bool m_bHeld;
    bool m_bNested;
    PyThreadState* m_pPrevious;
    CXmlPyCarrier* m_pCarrier;
    CXmlContext* m_pOuterContext;
};
