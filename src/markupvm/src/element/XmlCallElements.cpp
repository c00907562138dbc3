/*
 * Carries out the four call elements when the interpreter leaves them. ExecEnd runs the element's
 * Execute and, on success, returns what SetXIatEnd gives; on failure it traces the element's error
 * text and clears the next step, which ends the run. Each Execute gathers a method name, a
 * parameter set and at most one payload, then hands them to the context's engine. CPayload takes
 * that payload from the first child or, for remoteeventcall, borrows the chain of an evaluated
 * message block. After the host calls of application, localcall and remotecall, ResumeContext
 * makes the calling context current again; remoteeventcall does not call it.
 */
#include "element/XmlCallElements.h"

#include <new>

#include "element/XmlPayloadElements.h"
#include "element/XmlStreamElements.h"
#include "engine/ClassObject.h"
#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XMLParams.h"
#include "engine/XmlContext.h"
#include "engine/XmlSession.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"

namespace {

// A context with no session gives 0 as the session id.
int SessionIdOf(CXmlContext* context) {
    CXmlSession* session = context->GetSession();
    return session != nullptr ? session->GetSessionId() : 0;
}

// The return code of GetThisClassObject is ignored; the caller is whatever the lookup left in the
// pointer, null by default.
CValueObject* CallerOf(CXmlContext* context) {
    CClassObject* caller = nullptr;
    context->GetThisClassObject(&caller);
    return caller;
}

// A host function may send events back into the engine, which run nested on
// this thread and leave their own context current in the script engine: the
// calling run's context is made current again.
void ResumeContext(CXmlContext* context) {
    CJSEngineMgr* manager = context->GetJSEngineMgr();
    // The manager is only touched when another context became current, so a call that sent no
    // events leaves it as it was.
    if (manager != nullptr && manager->GetCurrentContext() != context) {
        manager->SetCurrentContext(context);
    }
}

// The payload taken from an element's first child: a block over the text of
// a text payload (owned here) or the chain a "messageblocksrc" holds (the
// variable's).
class CPayload {
public:
    CPayload() = default;
    // Only a block made by MakeTextBlock is freed here; a borrowed chain belongs to its variable
    // or evaluated value and is left alone.
    ~CPayload() {
        if (m_bOwned) {
            CXmlPayload::FreeTextBlock(m_pBlock);
        }
    }
    CAWMessageBlock* Get() const { return m_pBlock; }

    // From the first child of element when its type is one of the accepted
    // ones: applicationdata only, or also messageblocksrc, jsonbody and
    // jsonsrc.
    void FromFirstChild(CXmlElement* element, bool anyKind) {
        CXmlElement* first = nullptr;
        // With no first child, or a failed lookup, the payload stays null and the call is made
        // without one.
        if (element->GetFirstChild(&first) != AW_OK || first == nullptr) {
            return;
        }
        const int type = first->GetElementType();
        // With anyKind false only applicationdata counts: an application whose first child is a
        // jsonbody sends a null payload.
        if (type == XML_ELEMENT_APPLICATION_DATA ||
            (anyKind && (type == XML_ELEMENT_JSON_BODY || type == XML_ELEMENT_JSON_SRC))) {
            // A new block is made on each call, and the destructor frees it when the payload goes
            // out of scope.
            m_pBlock = CXmlPayload::MakeTextBlock(static_cast<CXmlPayload*>(first)->GetText());
            m_bOwned = true;
        } else if (anyKind && type == XML_ELEMENT_MESSAGE_BLOCK_SRC) {
            m_pBlock = static_cast<CXmlMessageBlockSrc*>(first)->GetMessageBlock();
        }
    }
    // A borrowed block is not owned, so the destructor leaves it.
    void Borrow(CAWMessageBlock* block) { m_pBlock = block; }

    // A copy would share the owned block, and both destructors would free it.
    CPayload(const CPayload&) = delete;
    CPayload& operator=(const CPayload&) = delete;

private:
    CAWMessageBlock* m_pBlock = nullptr;
    bool m_bOwned = false;
};

// The variable named name when it is a "params" set, else null.
CDataTypeParams* FindParams(CXmlContext* context, const std::string& name) {
    CValueObject* value = nullptr;
    // A variable of any other type under that name, such as a string, counts as missing.
    if (context->FindVariable(name, &value) != AW_OK || value == nullptr ||
        value->GetTypeId() != VALUE_TYPE_PARAMS) {
        return nullptr;
    }
    return static_cast<CDataTypeParams*>(value);
}

}  // namespace

// ---- what the four share ----

int CXmlCallElement::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlCallElement::ExecEnd(CXmlContext* context) {
    // A null context fails without calling Execute; the check also guards SetNextStep below.
    const int result = context != nullptr ? Execute(context) : AW_ERROR_FAILURE;
    if (result == AW_OK) {
        return SetXIatEnd(context);
    }
    MarkupvmTrace(GetErrorText());
    if (context != nullptr) {
        // With no next step the run ends here.
        context->SetNextStep(nullptr, nullptr);
    }
    return result;
}

int CXmlCallElement::DumpCall(unsigned level, std::ostream& out, const char* banner,
                              const std::string& method, const std::string& params) {
    DumpIndent(level, out);
    out << banner << "(method = " << method << "  params = " << params << ")\n";
    return AW_OK;
}

// ---- application ----

void CXmlApplication::SetMethod(const std::string& method) {
    m_strMethod = method;
    if (method == "getParam") {
        m_nMethodId = METHOD_GET_PARAM;
    } else if (method == "setParam") {
        m_nMethodId = METHOD_SET_PARAM;
    } else if (method == "LocalCallRequest") {
        m_nMethodId = METHOD_LOCAL_CALL;
    } else {
        m_nMethodId = METHOD_OTHER;
    }
}

int CXmlApplication::Execute(CXmlContext* context) {
    // The caller is fetched before the empty-event check, so it goes unused when the event is
    // empty.
    CValueObject* caller = CallerOf(context);
    // An empty event succeeds before params is looked up, so a missing params variable is not an
    // error in that case.
    if (m_strEvent.empty()) {
        return AW_OK;
    }
    const int sessionId = SessionIdOf(context);
    CValueObject* params = nullptr;
    // The variable is passed on whatever its type; only a missing one fails.
    if (context->FindVariable(m_strParams, &params) != AW_OK || params == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CMarkupvm* engine = context->GetContextEngine();
    // No engine counts as success here, whereas remotecall and remoteeventcall fail in that case.
    if (engine == nullptr) {
        return AW_OK;
    }
    CPayload payload;
    payload.FromFirstChild(this, false);
    // The return of RemoteCall is ignored: the element succeeds whatever the host does.
    engine->RemoteCall(sessionId, m_strEvent.c_str(), params, payload.Get(), caller);
    ResumeContext(context);
    return AW_OK;
}

int CXmlApplication::Dump(unsigned level, std::ostream& out) {
    return DumpCall(level, out, "Begin Dump CXmlApplication:  ", m_strMethod, m_strParams);
}

std::string* CXmlApplication::GetStringMember(unsigned index) {
    // Indices start at 1; 0 and any index above 3 give null.
    switch (index) {
        case 1:
            return &m_strMethod;
        case 2:
            return &m_strParams;
        case 3:
            return &m_strEvent;
        default:
            return nullptr;
    }
}

// ---- localcall ----

int CXmlLocalCall::Execute(CXmlContext* context) {
    XMLParams in;
    XMLParams out;
    // Both parameter names are required, before any lookup.
    if (m_strOutParam.empty() || m_strInParam.empty()) {
        return AW_ERROR_FAILURE;
    }
    // The output variable is looked up first: a missing one fails before
    // anything else is read.
    if (FindParams(context, m_strOutParam) == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeParams* inSet = FindParams(context, m_strInParam);
    if (inSet == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Only string-typed entries are passed on: with entries a = "x" and b holding a params set,
    // only a reaches the host.
    for (IParams::Position it = inSet->Begin(); it != inSet->End(); ++it) {
        CValueObject* value = it->second;
        if (value != nullptr && value->GetTypeId() == VALUE_TYPE_STRING) {
            in.AddParam(CAWString(it->first.data(), it->first.size()),
                        static_cast<CDataTypeString*>(value)->GetValue());
        }
    }
    CMarkupvm* engine = context->GetContextEngine();
    if (engine != nullptr) {
        // The session id passed is 0, not the context's. With no engine the call is skipped, out
        // stays empty and the reset below still empties the output set.
        engine->LocalCall(0, m_strMethod.c_str(), &in, &out);
    }
    ResumeContext(context);
    // The host may have sent events that ran in between: the output
    // variable is found again rather than trusted to be where it was.
    CDataTypeParams* outSet = FindParams(context, m_strOutParam);
    if (outSet == nullptr) {
        MarkupvmTrace("localcall: the output variable went away during the call");
        return AW_ERROR_FAILURE;
    }
    // The output set is emptied first, so entries the host did not return do not survive from
    // before.
    outSet->ResetParam();
    out.DumpParams([outSet](const CAWString& key, const CAWString& value) {
        outSet->SetParam(key, value);
    });
    return AW_OK;
}

int CXmlLocalCall::Dump(unsigned level, std::ostream& out) {
    return DumpCall(level, out, "Begin Dump CXmlLocalCall:  ", m_strMethod, m_strInParam);
}

std::string* CXmlLocalCall::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strMethod;
        case 2:
            return &m_strInParam;
        case 3:
            return &m_strOutParam;
        default:
            return nullptr;
    }
}

// ---- remotecall ----

int CXmlRemoteCall::Execute(CXmlContext* context) {
    CMarkupvm* engine = context->GetContextEngine();
    if (engine == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The set lives on the stack and is only used while RemoteCall runs.
    CDataTypeParams params(engine);
    CValueObject* caller = CallerOf(context);
    const int sessionId = SessionIdOf(context);
    // An empty params attribute sends an empty set without evaluating anything.
    if (!m_strParams.empty() && context->Evaluate(m_strParams, &params) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    CPayload payload;
    payload.FromFirstChild(this, true);
    // The return of RemoteCall is ignored, as in application.
    engine->RemoteCall(sessionId, m_strMethod.c_str(), &params, payload.Get(), caller);
    ResumeContext(context);
    return AW_OK;
}

int CXmlRemoteCall::Dump(unsigned level, std::ostream& out) {
    return DumpCall(level, out, "Begin Dump CXmlRemoteCall:  ", m_strMethod, m_strParams);
}

std::string* CXmlRemoteCall::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strMethod;
        case 2:
            return &m_strParams;
        default:
            return nullptr;
    }
}

// ---- remoteeventcall ----

int CXmlRemoteEventCall::Execute(CXmlContext* context) {
    CMarkupvm* engine = context->GetContextEngine();
    if (engine == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeParams params(engine);
    // The block is declared before the payload, so it is destroyed after it and outlives the
    // borrowed pointer.
    CDataTypeMessageBlock block(engine);
    CValueObject* caller = CallerOf(context);
    const int sessionId = SessionIdOf(context);
    if (!m_strParams.empty() && context->Evaluate(m_strParams, &params) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    CPayload payload;
    // A msgblock attribute takes precedence: the first child is then never looked at.
    if (!m_strMsgBlock.empty()) {
        if (context->Evaluate(m_strMsgBlock, &block) != AW_OK) {
            return AW_ERROR_FAILURE;
        }
        payload.Borrow(block.GetMessageBlock());
    } else {
        payload.FromFirstChild(this, true);
    }
    // The engine queues copies of the map and the chain.
    engine->RemoteEventCall(sessionId, m_strMethod.c_str(), &params, payload.Get(), caller);
    // The call is only queued, so no nested events run here and no ResumeContext follows.
    return AW_OK;
}

int CXmlRemoteEventCall::Dump(unsigned level, std::ostream& out) {
    return DumpCall(level, out, "Begin Dump CXmlRemoteEventCall:  ", m_strMethod, m_strParams);
}

std::string* CXmlRemoteEventCall::GetStringMember(unsigned index) {
    // Index 3 is the msgblock attribute; 0 and any index above 3 give null.
    switch (index) {
        case 1:
            return &m_strMethod;
        case 2:
            return &m_strParams;
        case 3:
            return &m_strMsgBlock;
        default:
            return nullptr;
    }
}
