/*
 * Both elements reach the logger through the context's engine. log writes only when the logger is
 * on and its level allows it. logconfig overwrites every logger setting from its own fields each
 * time it runs.
 */
#include "element/XmlLogElements.h"

#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlLogger.h"

namespace {

CMarkupvm* EngineOf(CXmlContext* context) {
    return context != nullptr ? context->GetContextEngine() : nullptr;
}

}  // namespace

int CXmlLog::Execute(CXmlContext* context) {
    CMarkupvm* engine = EngineOf(context);
    if (engine == nullptr) {
        // Without an engine there is no logger, so log fails; logconfig treats the same case as
        // success.
        return AW_ERROR_FAILURE;
    }
    CXmlLogger& logger = engine->GetLogger();
    // Below the level or turned off, the content is not even expanded: its
    // script parts do not run.
    if (logger.IsTurnedOff() || m_nLevel < logger.GetLevel()) {
        return AW_OK;
    }
    std::string text;
    if (context->EvaluateTemplate(m_strContent, text) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    logger.Write(CAWString(text.data(), text.size()), m_nLevel);
    return AW_OK;
}

int CXmlLog::ExecBegin(CXmlContext* context) {
    return ExecuteThenBegin(context, "log xml element exec error");
}

int CXmlLog::GetFirstChild(CXmlElement** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return AW_ERROR_NULL_POINTER;
}

int CXmlLog::Dump(unsigned level, std::ostream& out) {
    (void)level;
    (void)out;
    return AW_OK;
}

int CXmlLogConfig::Execute(CXmlContext* context) {
    CMarkupvm* engine = EngineOf(context);
    if (engine == nullptr) {
        // With no engine there is nothing to configure, and the step still succeeds.
        return AW_OK;
    }
    CXmlLogger& logger = engine->GetLogger();
    // Every setting is written, so a logconfig replaces all earlier ones: fields left at their
    // defaults restore stdout, a maximum size of 0xa00000 (10485760) bytes, timestamps on and
    // logging on.
    logger.SetLevel(m_nLevel);
    logger.SetDest(CAWString(m_strDest.data(), m_strDest.size()));
    logger.SetMaxSize(m_nMaxSize);
    logger.SetLogTime(m_bLogTime);
    logger.SetLogTurnOff(m_bLogTurnOff);
    logger.SetFileName(CAWString(m_strFileName.data(), m_strFileName.size()));
    return AW_OK;
}

int CXmlLogConfig::ExecBegin(CXmlContext* context) {
    return ExecuteThenBegin(context, "logconfig xml element exec error");
}

int CXmlLogConfig::GetFirstChild(CXmlElement** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return AW_ERROR_NULL_POINTER;
}

int CXmlLogConfig::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlLogConfig:  "
        << "(level = " << m_nLevel << "  dest = " << m_strDest << "  m_content = " << m_strContent
        << ")" << '\n'
        << '\n';
    return AW_OK;
}
