// CXmlEvent: an event as a run sees it: its name, the session it is for, its
// parameters, its data and payload blocks and the class object it is aimed at.
//
// Most events are routed by their name and two parameters and never looked
// at by a script, so the event keeps its parameters as plain name/text pairs
// and makes the value forms (the params value with one string value per
// entry, the two message-block values) only when something asks for them.
// Once the params value is made it holds the parameters from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    void SetName(std::string&& name) { m_strName = std::move(name); }
    // The class object the event is aimed at.  An event waits in queues and
    // contexts while the page goes on, and the object may be deleted in the
    // meantime: the event keeps only its object id and finds the object
    // again when it is asked for.
    void SetTargetObject(CValueObject* target);
    // The object while it lives; null without a target or once it is gone.
    CValueObject* GetTargetObject() const;
    // Whether the event was aimed at an object, gone or not.
    bool HasTargetObject() const { return m_nTargetId != 0; }

    // The values, made on the first call; each lives as long as the event.
    CDataTypeMessageBlock* GetMessageBlock();
    CDataTypeMessageBlock* GetPayload();
    CDataTypeParams* GetParams();
    IParams* GetIParams() { return GetParams()->GetIParams(); }
    // The value stored under name; 10001 when there is none.
    int GetParamValue(const CAWString& name, CValueObject*& out);
    // The text of the named parameter; empty when missing.  Always 0.
    int GetParam(const char* name, std::string& out);
    // Stores value as a string entry (an entry of another type stays).
    void AddParam(const char* name, const char* value);
    // Takes the attributes and a copy of the entries of params.
    int SetParams(CDataTypeParams* params);
    // The parameters as name/text pairs, names unique.
    typedef std::vector<std::pair<std::string, std::string>> TextParams;
    // Takes params' pairs as the event's parameters (params is left empty);
    // for a new event, before anything else has set a parameter.
    void TakeTextParams(TextParams& params);
    // Appends a duplicate of chain to the data block.
    int SetMessageBlock(CAWMessageBlock* chain);
    // The data block takes chain itself; the caller gives it up.
    void AttachMessageBlock(CAWMessageBlock* chain);

private:
    // The pairs not yet moved into the params value (all of them until it
    // is made, none after).
    TextParams::iterator FindText(const char* name);

    int m_nSessionId;
    std::string m_strName;
    TextParams m_textParams;
    std::unique_ptr<CDataTypeMessageBlock> m_pMessageBlock;
    std::unique_ptr<CDataTypeMessageBlock> m_pPayload;
    std::unique_ptr<CDataTypeParams> m_pParams;
    uint64_t m_nTargetId;
    CMarkupvm* m_pTargetEngine;
};
