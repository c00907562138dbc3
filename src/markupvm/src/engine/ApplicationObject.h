// CStateObject: named values that outlive a single run of an event handler,
// kept in one parameter set called "outputparams".  CApplication is the
// state object every session has; scripts reach it as "application".
// Engine thread only.
#pragma once

#include "nimbbase/AWString.h"
#include "values/DataTypeParams.h"

class CMarkupvm;
class CValueObject;
class CXmlEvent;

class CStateObject {
public:
    explicit CStateObject(CMarkupvm* engine);
    // Destroys every value kept, then the set.
    virtual ~CStateObject();

    // Takes the attributes and a copy of every entry of the event's
    // parameters into the set: 0; the copy's failure code (the set then
    // stays as it was).
    virtual int SetOutputParams(CXmlEvent* event);
    // The value kept under name (still owned by the set): 0, or null and
    // 10011 when there is none.
    virtual int GetParam(const CAWString& name, CValueObject*& out);
    // Stores value under name, destroying a value kept there before: 0.  The
    // set owns value from now on; a caller holding a temporary hands over a
    // copy.
    virtual int SetParam(const CAWString& name, CValueObject* value);
    // Destroys and removes the entry: 0, or 10001 when there is none.
    virtual int DeleteParam(const CAWString& name);

    // The set itself: 0.
    int GetOutputParams(CDataTypeParams*& out) {
        out = &m_outputParams;
        return AW_OK;
    }

    CStateObject(const CStateObject&) = delete;
    CStateObject& operator=(const CStateObject&) = delete;

private:
    CDataTypeParams m_outputParams;
};

class CApplication : public CStateObject {
public:
    explicit CApplication(CMarkupvm* engine) : CStateObject(engine) {}
};
