// CXmlEvent: an event as a run sees it: its name, the session it is for, its
// parameters, its data and payload blocks and the class object it is aimed at.
#pragma once

#include <cstdint>
#include <string>

#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeParams.h"
#include "values/ValueObject.h"

class CXmlEvent : public CValueObject {
public:
    explicit CXmlEvent(CMarkupvm* engine);
    ~CXmlEvent() override;

    // Empties the data blocks and parameters.
    void Reset() override;
    // A script object of the class "Event".
    JSObject* CreateJSObject(JSContext* cx) override;

    int GetSessionId() const { return m_nSessionId; }
    void SetSessionId(int id) { m_nSessionId = id; }
    const std::string& GetName() const { return m_strName; }
    void SetName(const std::string& name) { m_strName = name; }
    // The class object the event is aimed at.  An event waits in queues and
    // contexts while the page goes on, and the object may be deleted in the
    // meantime: the event keeps only its object id and finds the object
    // again when it is asked for.
    void SetTargetObject(CValueObject* target);
    // The object while it lives; null without a target or once it is gone.
    CValueObject* GetTargetObject() const;
    // Whether the event was aimed at an object, gone or not.
    bool HasTargetObject() const { return m_nTargetId != 0; }

    CDataTypeMessageBlock* GetMessageBlock() { return &m_messageBlock; }
    CDataTypeMessageBlock* GetPayload() { return &m_payload; }
    CDataTypeParams* GetParams() { return &m_params; }
    IParams* GetIParams() { return m_params.GetIParams(); }
    // The value stored under name; 10001 when there is none.
    int GetParamValue(const CAWString& name, CValueObject*& out);
    // The text of the named parameter; empty when missing.  Always 0.
    int GetParam(const char* name, std::string& out);
    // Stores value as a string entry (an entry of another type stays).
    void AddParam(const char* name, const char* value);
    // Takes the attributes and a copy of the entries of params.
    int SetParams(CDataTypeParams* params);
    // Appends a duplicate of chain to the data block.
    int SetMessageBlock(CAWMessageBlock* chain);
    // The data block takes chain itself; the caller gives it up.
    void AttachMessageBlock(CAWMessageBlock* chain);

private:
    int m_nSessionId;
    std::string m_strName;
    CDataTypeMessageBlock m_messageBlock;
    CDataTypeMessageBlock m_payload;
    CDataTypeParams m_params;
    uint64_t m_nTargetId;
    CMarkupvm* m_pTargetEngine;
};
