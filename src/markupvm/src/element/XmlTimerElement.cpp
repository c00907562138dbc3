/*
 * Runs a timer element against a named variable that must hold an object value. "StartTimer"
 * evaluates the time-out and event name, has the engine make a timer value, binds it to the
 * session and, when the variable was found in a class instance, to that instance. It then starts
 * the timer and stores it in the variable. "StopTimer" stops the timer the variable already holds.
 * ExecEnd does this when the element is left: on success it moves past the element, on failure it
 * clears the next step.
 */
#include "element/XmlTimerElement.h"

#include "engine/ClassObject.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/TimerObject.h"
#include "engine/XmlContext.h"
#include "engine/XmlSession.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"

int CXmlTime::Execute(CXmlContext* context) {
    // A null context gives no session and so the same failure.
    CXmlSession* session = context != nullptr ? context->GetSession() : nullptr;
    if (session == nullptr) {
        MarkupvmTrace("CXmlTime::Execute no session");
        return AW_ERROR_FAILURE;
    }
    CMarkupvm* engine = session->GetEngine();
    if (engine == nullptr) {
        return AW_ERROR_FAILURE;
    }
    const int sessionId = session->GetSessionId();
    if (m_strName.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    CValueObject* owner = nullptr;
    // Besides the variable, owner receives the object it was found in, which later decides the
    // timer's target.
    int result = context->FindVariable(m_strName, &variable, &owner);
    if (result != AW_OK) {
        return result;
    }
    // Only an object value can hold the timer, both for storing a new one and for finding it again
    // to stop it.
    if (variable == nullptr || variable->GetTypeId() != VALUE_TYPE_OBJECT) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeObject* holder = static_cast<CDataTypeObject*>(variable);

    // Method names are compared exactly; any other text reaches the failure at the end.
    if (m_strMethod == "StartTimer") {
        if (m_strTimeout.empty()) {
            return AW_ERROR_FAILURE;
        }
        CDataTypeLong timeout(engine);
        result = context->Evaluate(m_strTimeout, &timeout);
        if (result != AW_OK) {
            return result;
        }
        // The interval is taken as a 32-bit integer from whatever the time-out expression gives.
        const int32_t interval = timeout.GetLong();
        if (m_strEvent.empty()) {
            MarkupvmTrace("CXmlTime::Execute no event name");
            return AW_ERROR_FAILURE;
        }
        CDataTypeString eventName(engine);
        result = context->Evaluate(m_strEvent, &eventName);
        if (result != AW_OK) {
            return result;
        }
        // Made through the engine with the timer type, which the cast below relies on.
        CValueObject* made = engine->CreateDataType(VALUE_TYPE_TIMEOBJECT);
        if (made == nullptr) {
            return AW_ERROR_FAILURE;
        }
        CTimerObject* timer = static_cast<CTimerObject*>(made);
        timer->SetTimer(eventName.GetValue(), sessionId, interval);
        // A target is set only for a class instance owner; a variable found elsewhere leaves the
        // timer without one.
        if (owner != nullptr && owner->GetTypeId() == VALUE_TYPE_CLASS) {
            timer->SetTargetObject(static_cast<CClassObject*>(owner));
        }
        timer->StartTimer();
        // Storing the timer in the variable is what lets a later "StopTimer" on the same name find
        // it.
        holder->SetValue(timer);
        return AW_OK;
    }
    if (m_strMethod == "StopTimer") {
        CValueObject* held = holder->GetValue();
        // The variable must hold a timer value; an empty or other value is a failure.
        if (held == nullptr || held->GetTypeId() != VALUE_TYPE_TIMEOBJECT) {
            return AW_ERROR_FAILURE;
        }
        static_cast<CTimerObject*>(held)->StopTimer();
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

int CXmlTime::ExecEnd(CXmlContext* context) {
    const int result = Execute(context);
    if (result == AW_OK) {
        return SetXIatEnd(context);
    }
    MarkupvmTrace("timer element exec error");
    if (context != nullptr) {
        // A null handler and element as next step end the run instead of moving past the element.
        context->SetNextStep(nullptr, nullptr);
    }
    return result;
}

int CXmlTime::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlTime\n";
    return AW_OK;
}

// Indices 1 to 4 map to name, method, time-out and event; any other index gives null.
std::string* CXmlTime::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strName;
        case 2:
            return &m_strMethod;
        case 3:
            return &m_strTimeout;
        case 4:
            return &m_strEvent;
        default:
            return nullptr;
    }
}
