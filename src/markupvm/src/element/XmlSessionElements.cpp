/*
 * Runs the session-managing elements against the context's session container. Each Execute
 * evaluates its bundleid text to an int id through EvaluateId, then creates, deletes or queues an
 * event for the session of that id. ExecBegin wraps every Execute: on success it moves on with
 * SetXIatBegin, otherwise it clears the next step and returns the code, tracing the class's error
 * text unless the run ended on its own session. A thread-local counter bounds how deeply
 * createbundle can nest. After work that may run other sessions, the running context is made
 * current again in the script engine.
 */
#include "element/XmlSessionElements.h"

#include <cstdio>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlSessionContainer.h"
#include "engine/XmlVM.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"

namespace {

// createbundle steps under way on this thread (the engine thread).
thread_local int t_nNesting = 0;

// Null when the context has no session, so callers check only the result.
CXmlSessionContainer* ContainerOf(CXmlContext* context) {
    CXmlSession* session = context->GetSession();
    return session != nullptr ? session->GetContainer() : nullptr;
}

// The runs of other sessions made their own contexts current in the script
// engine: the running context becomes current again.
void ResumeContext(CXmlContext* context) {
    // With no engine manager there is no current context to restore, and the step goes on without
    // one.
    CJSEngineMgr* manager = context->GetJSEngineMgr();
    if (manager != nullptr) {
        manager->SetCurrentContext(context);
    }
}

// Indents two spaces per level; for example, level 2 writes four spaces before the banner.
void DumpId(unsigned level, std::ostream& out, const char* banner, const std::string& id) {
    for (unsigned i = 0; i < level; ++i) {
        out << "  ";
    }
    out << banner << "(sessionid = " << id << "\n";
}

// Queues the event name for the session: 0, or 10001 when the event cannot
// be made or queued (it is then released by the queue).
int QueueBundleEvent(CXmlContext* context, int sessionId, const char* name) {
    CMarkupvm* engine = context->GetContextEngine();
    CXmlSessionContainer* container = ContainerOf(context);
    // Both are needed: the engine makes the event and the container queues it.
    if (engine == nullptr || container == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The engine's factory returns a generic value, and it is downcast on the basis that
    // VALUE_TYPE_EVENT makes a CXmlEvent.
    CValueObject* made = engine->CreateDataType(VALUE_TYPE_EVENT);
    if (made == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CXmlEvent* event = static_cast<CXmlEvent*>(made);
    event->SetName(name);
    event->SetSessionId(sessionId);
    // Any non-OK code from PostInterEvent is folded into AW_ERROR_FAILURE.
    return container->PostInterEvent(event) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

}  // namespace

int CXmlSessionElement::ExecBegin(CXmlContext* context) {
    // A null context skips Execute and takes the failure path; the SetNextStep call below is
    // guarded for that case.
    const int result = context != nullptr ? Execute(context) : AW_ERROR_FAILURE;
    if (result == AW_OK) {
        return SetXIatBegin(context);
    }
    // XML_STEP_END_SESSION still clears the next step and is returned unchanged, but it writes no
    // trace.
    if (result != XML_STEP_END_SESSION) {
        MarkupvmTrace(GetErrorText());
    }
    if (context != nullptr) {
        context->SetNextStep(nullptr, nullptr);
    }
    return result;
}

int CXmlSessionElement::EvaluateId(CXmlContext* context, const std::string& bundleId, int& id) {
    CMarkupvm* engine = context->GetContextEngine();
    if (engine == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The id text is evaluated as a long on the stack and narrowed to int32_t; for example, an
    // expression giving 7 yields id 7.
    CDataTypeLong value(engine);
    const int result = context->Evaluate(bundleId, &value);
    if (result != AW_OK) {
        return result;
    }
    id = static_cast<int32_t>(value.GetLong());
    return AW_OK;
}

// ---- createbundle ----

int CXmlNewSession::Execute(CXmlContext* context) {
    // An element without a bundleid fails before anything is evaluated.
    if (m_strBundleId.empty()) {
        MarkupvmTrace("CXmlNewSession::Execute no sessionid");
        return AW_ERROR_FAILURE;
    }
    int id = 0;
    int result = EvaluateId(context, m_strBundleId, id);
    if (result != AW_OK) {
        return result;
    }
    CMarkupvm* engine = context->GetContextEngine();
    CXmlSessionContainer* container = ContainerOf(context);
    if (container == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (!m_strParams.empty()) {
        // Evaluated as the page asks, though the new session receives nothing
        // of it.
        CDataTypeParams params(engine);
        result = context->Evaluate(m_strParams, &params);
        if (result != AW_OK) {
            // This failure goes to stderr rather than the trace, and the evaluation's own code is
            // returned.
            fprintf(stderr, "%s : %d    Evaluate %s error.\n", __FILE__, __LINE__,
                    m_strParams.c_str());
            return result;
        }
    }
    std::string page;
    // A src that fails to evaluate is no error: page stays empty and the session is still created.
    if (!m_strSrc.empty()) {
        CDataTypeString src(engine);
        if (context->Evaluate(m_strSrc, &src) == AW_OK) {
            page = src.GetValue();
        }
    }
    // A startup handler that makes the next session, whose startup handler
    // makes the next, ... would run the thread's stack out.
    if (t_nNesting >= kMaxNesting) {
        MarkupvmTrace("createbundle: sessions made from startup handlers nest too deep");
        return AW_ERROR_FAILURE;
    }
    // The counter surrounds only CreateSession, where a new session's startup handler may run
    // Execute again on this thread. With kMaxNesting at 16, the call that finds 16 already under
    // way fails before creating anything.
    ++t_nNesting;
    result = container->CreateSession(id, page);
    --t_nNesting;
    // The context is restored only on success; a failure code is returned with the context left as
    // it is.
    if (result == AW_OK) {
        ResumeContext(context);
    }
    return result;
}

int CXmlNewSession::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlNewSession:  (sessionid = " << m_strBundleId << "  src = " << m_strSrc
        << ")\n  params = " << m_strParams << "\n\n";
    return AW_OK;
}

// Indices 1 to 3 map to bundleid, src and params; any other index has no string member.
std::string* CXmlNewSession::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strBundleId;
        case 2:
            return &m_strSrc;
        case 3:
            return &m_strParams;
        default:
            return nullptr;
    }
}

// ---- destroybundle ----

int CXmlDeleteSession::Execute(CXmlContext* context) {
    // An empty bundleid fails silently here, unlike createbundle, which traces it.
    if (m_strBundleId.empty()) {
        return AW_ERROR_FAILURE;
    }
    int id = 0;
    int result = EvaluateId(context, m_strBundleId, id);
    if (result != AW_OK) {
        return result;
    }
    CXmlSessionContainer* container = ContainerOf(context);
    if (container == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A missing session skips the shutdown event, yet DeleteSession is still called with the id.
    CXmlSession* target = container->FindSession(id);
    if (target != nullptr) {
        target->RaiseShutdownEvent();
    }
    // The running session itself is only marked: it goes when the dispatch
    // that runs this step returns, and this run ends here.
    CXmlSession* own = context->GetSession();
    // Decided before DeleteSession runs, from the pointers found beforehand.
    const bool itself = target != nullptr && target == own;
    container->DeleteSession(id);
    if (itself) {
        return XML_STEP_END_SESSION;
    }
    ResumeContext(context);
    return AW_OK;
}

int CXmlDeleteSession::Dump(unsigned level, std::ostream& out) {
    DumpId(level, out, "Begin Dump CXmlDeleteSession:  ", m_strBundleId);
    return AW_OK;
}

std::string* CXmlDeleteSession::GetStringMember(unsigned index) {
    return index == 1 ? &m_strBundleId : nullptr;
}

// ---- activebundle, deactivebundle ----

int CXmlActiveBundle::Execute(CXmlContext* context) {
    if (m_strBundleId.empty()) {
        MarkupvmTrace("CXmlActiveBundle::Execute no bundleid");
        return AW_ERROR_FAILURE;
    }
    int id = 0;
    const int result = EvaluateId(context, m_strBundleId, id);
    if (result != AW_OK) {
        return result;
    }
    // The event is only queued; no check is made here that a session with this id exists.
    return QueueBundleEvent(context, id, "bundleapp.active");
}

int CXmlActiveBundle::Dump(unsigned level, std::ostream& out) {
    DumpId(level, out, "Begin Dump CXmlActiveBundle:  ", m_strBundleId);
    return AW_OK;
}

// Mirrors activebundle in every step but the event name it queues.
int CXmlDeactiveBundle::Execute(CXmlContext* context) {
    if (m_strBundleId.empty()) {
        MarkupvmTrace("CXmlDeactiveBundle::Execute no bundleid");
        return AW_ERROR_FAILURE;
    }
    int id = 0;
    const int result = EvaluateId(context, m_strBundleId, id);
    if (result != AW_OK) {
        return result;
    }
    return QueueBundleEvent(context, id, "~bundleapp.deactive");
}

int CXmlDeactiveBundle::Dump(unsigned level, std::ostream& out) {
    DumpId(level, out, "Begin Dump CXmlDeactiveBundle:  ", m_strBundleId);
    return AW_OK;
}
