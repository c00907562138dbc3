#include "element/XmlWaitElement.h"

#include "engine/ClassObject.h"
#include "engine/Markupvm.h"
#include "engine/StringUtils.h"
#include "engine/XmlContext.h"
#include "engine/XmlEventRouter.h"
#include "engine/XmlSessionContainer.h"
#include "engine/XmlVM.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"

std::string* CXmlWait::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strTransportId;
        case 2:
            return &m_strEvent;
        case 3:
            return &m_strXid;
        case 4:
            return &m_strDialog;
        case 5:
            return &m_strTimeout;
        case 6:
            return &m_strTimeoutGoto;
        case 7:
            return &m_strDetachClass;
        default:
            return nullptr;
    }
}

int CXmlWait::Execute(CXmlContext* context) {
    (void)context;
    return XML_STEP_WAIT;
}

int CXmlWait::Run(CXmlContext* context) {
    return Execute(context);
}

std::vector<std::string> CXmlWait::MakeKeys(const std::string& events,
                                            const std::string& transportId, int32_t xid,
                                            const void* target) {
    CAWStringVector names;
    SplitString(CAWString(events.c_str(), events.size()), names, CAWString(","));
    std::vector<std::string> keys;
    keys.reserve(names.size());
    const std::string xidText = std::to_string(xid);
    for (const CAWString& name : names) {
        keys.push_back(CXmlEventRouter::MakeWaitKey(std::string(name.data(), name.size()),
                                                    transportId, xidText, target));
    }
    return keys;
}

namespace {

int64_t ClampTimeout(double ms) {
    if (!(ms > 0)) {
        return 0;
    }
    if (ms >= static_cast<double>(CXmlWaitTimer::kMaxTimeoutMs)) {
        return CXmlWaitTimer::kMaxTimeoutMs;
    }
    return static_cast<int64_t>(ms);
}

// The time-out in milliseconds, taken whole (a script's number may be far
// beyond 32 bits) and cut to what a wait timer can wait: negative ones to 0,
// longer ones than about 24 days to that.
int EvaluateTimeout(CXmlContext* context, const std::string& text, int64_t& out) {
    CValueObject* value = nullptr;
    bool isNew = false;
    int result = context->EvaluateToValue(text, &value, isNew);
    if (result != AW_OK) {
        return result;
    }
    if (value == nullptr || !value->IsDataType()) {
        result = AW_ERROR_FAILURE;
    } else if (static_cast<CDataTypeBase*>(value)->IsInteger()) {
        const int64_t ms = static_cast<CDataTypeInteger*>(value)->GetInt64();
        out = ms < 0 ? 0 : (ms > CXmlWaitTimer::kMaxTimeoutMs ? CXmlWaitTimer::kMaxTimeoutMs : ms);
    } else if (value->GetTypeId() == VALUE_TYPE_DOUBLE) {
        out = ClampTimeout(static_cast<CDataTypeDouble*>(value)->GetValue());
    } else {
        // Any other value (a text, say) goes through the integer assignment.
        CDataTypeInt64 number(context->GetContextEngine());
        result = number.Assign(value);
        out = ClampTimeout(static_cast<double>(number.GetInt64()));
    }
    if (isNew) {
        context->GetContextEngine()->DestroyDataType(value);
    }
    return result;
}

}  // namespace

int CXmlWait::ExecBegin(CXmlContext* context) {
    CMarkupvm* engine = context != nullptr ? context->GetContextEngine() : nullptr;
    if (engine == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The object whose method runs, unless the wait is detached from it: an
    // event must then be aimed at that same object to resume the wait.
    const CValueObject* target = nullptr;
    if (m_strDetachClass != "true") {
        CClassObject* object = nullptr;
        if (context->GetThisClassObject(&object) == AW_OK && object != nullptr) {
            target = object;
        }
    }
    if (!context->IsVMRunning()) {
        return XML_STEP_WAIT;
    }
    int64_t timeoutMs = 0;
    int result = EvaluateTimeout(context, m_strTimeout, timeoutMs);
    if (result != AW_OK) {
        return result;
    }
    std::string transportId;
    {
        CDataTypeString text(engine);
        if (context->Evaluate(m_strTransportId, &text) == AW_OK) {
            transportId = text.GetValue();
        }
    }
    int32_t xid = 0;
    {
        CDataTypeLong value(engine);
        if (context->Evaluate(m_strXid, &value) == AW_OK) {
            xid = value.GetLong();
        }
    }
    result = context->WaitEvents(MakeKeys(m_strEvent, transportId, xid, target), timeoutMs,
                                 m_strTimeoutGoto);
    if (result != AW_OK) {
        return result;
    }
    return XML_STEP_WAIT;
}

int CXmlWait::ExecEnd(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    const int result = SetXIatEnd(context);
    if (result != AW_OK) {
        return result;
    }
    // The body ran in a context of its own over the waiting one; only that
    // context goes (a run that came into the body another way has none).
    CXmlContext* waiting = context->GetParent();
    if (context->GetElement() != this || waiting == nullptr) {
        return AW_OK;
    }
    return waiting->PopVMContext();
}

int CXmlWait::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlWait:  (event = " << m_strEvent << " TimeOut = " << m_strTimeout
        << " timeoutgoto = " << m_strTimeoutGoto << "  src = " << m_strXid << ")\n";
    return AW_OK;
}
