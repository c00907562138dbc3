// What value objects need of an execution context: evaluating a declaration's
// value text into a value and keeping the temporary values a script run makes.
// CXmlContext implements it.
#pragma once

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

class CValueObject;
class CDataTypeBase;
struct _object;
typedef struct _object PyObject;

class IXmlValueContext {
public:
    // Empty text: AW_ERROR_FAILURE.  The name of a visible variable is assigned
    // into target (its result not reported) and answers 0; anything else runs
    // as JavaScript whose result is stored into target: 0, or
    // AW_ERROR_NOT_FOUND when the script or the conversion fails.
    virtual int Evaluate(const CAWString& expression, CDataTypeBase* target) = 0;

    // The Python object for a declaration of name: the object held by a
    // visible Python value of that name (isVariable 1, nothing runs), or the
    // object bound to name in __main__ after statement ran in the engine's
    // sub-interpreter (isVariable 0; null when unbound).  AW_ERROR_FAILURE for
    // an empty statement, a visible variable that is not a Python value, or a
    // statement that fails.  out is borrowed.  A context without Python
    // refuses.
    virtual int EvaluatePython(const CAWString& name, const CAWString& statement, PyObject*& out,
                               int& isVariable) {
        (void)name;
        (void)statement;
        out = nullptr;
        isVariable = 0;
        return AW_ERROR_FAILURE;
    }

    // Appends a value to the values destroyed after the running evaluation.
    virtual void AddTempObject(CValueObject* value) = 0;

    // Destroys every recorded temporary through the engine's registry.
    virtual void ClearTempObjects() = 0;

    // The value attribute of the define element called name in the page of
    // this context's session; false when there is no such define (or no
    // page).  Text templates expand their "<$=" name "$>" parts with it.
    virtual bool FindDefineValue(const CAWString& name, CAWString& value) {
        (void)name;
        value.clear();
        return false;
    }

protected:
    virtual ~IXmlValueContext() = default;
};
