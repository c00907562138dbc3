// What value objects need of an execution context: evaluating a declaration's
// value text into a value and keeping the temporary values a script run makes.
// CXmlContext implements it.
#pragma once

#include "nimbbase/AWString.h"

class CValueObject;
class CDataTypeBase;

class IXmlValueContext {
public:
    // Empty text: AW_ERROR_FAILURE.  The name of a visible variable is assigned
    // into target (its result not reported) and answers 0; anything else runs
    // as JavaScript whose result is stored into target: 0, or
    // AW_ERROR_NOT_FOUND when the script or the conversion fails.
    virtual int Evaluate(const CAWString& expression, CDataTypeBase* target) = 0;

    // Appends a value to the values destroyed after the running evaluation.
    virtual void AddTempObject(CValueObject* value) = 0;

    // Destroys every recorded temporary through the engine's registry.
    virtual void ClearTempObjects() = 0;

protected:
    virtual ~IXmlValueContext() = default;
};
