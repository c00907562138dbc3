/*
 * Parses a page text into an element tree by driving a parser whose events feed one sink; both are
 * made on the first Build and reused afterwards. Each Build resets the sink, calls the parser's
 * Create, parses the whole text and takes the root from the sink. On failure it reports either the
 * sink's refusal reason or Expat's error with its position.
 */
#include "builder/XmlObjectTreeBuilder.h"

#include <new>

#include "builder/XmlElementSinkImpl.h"
#include "builder/XmlParser.h"
#include "nimbbase/AWDefines.h"

CXmlObjectTreeBuilder::CXmlObjectTreeBuilder() : m_pSink(nullptr), m_pParser(nullptr) {}

CXmlObjectTreeBuilder::~CXmlObjectTreeBuilder() {
    // The parser is deleted before the sink it points to.
    delete m_pParser;
    delete m_pSink;
}

const std::string& CXmlObjectTreeBuilder::GetFileName() const {
    return m_strFileName;
}

void CXmlObjectTreeBuilder::SetFileName(const std::string& path) {
    m_strFileName = path;
}

int CXmlObjectTreeBuilder::Build(const std::string& text, CXmlElement** root, std::string* error) {
    if (root == nullptr) {
        return AW_ERROR_FAILURE;
    }
    try {
        if (m_pSink == nullptr) {
            m_pSink = new CXmlElementSinkImpl();
        }
        if (m_pParser == nullptr) {
            m_pParser = new CXmlParser();
            m_pParser->SetSink(m_pSink);
        }
        // This drops whatever a previous failed Build left and clears the sink's stop flag and
        // reason.
        m_pSink->Reset();
        if (!m_pParser->Create()) {
            return AW_ERROR_FAILURE;
        }
        m_pParser->SetFileName(m_strFileName);
        bool parsed = m_pParser->ParseAll(text.data(), text.size());
        XML_Parser expat = m_pParser->GetHandle();
        if (parsed && m_pSink->TakeRoot(root) == AW_OK) {
            return AW_OK;
        }
        // A page the sink refused says why; a parse that Expat stopped for a
        // failed callback has nothing better to say either.
        if (m_pSink->IsStopped() && !m_pSink->GetFailure().empty() &&
            (parsed || XML_GetErrorCode(expat) == XML_ERROR_ABORTED)) {
            if (error != nullptr) {
                *error = m_pSink->GetFailure();
            }
            return AW_ERROR_FAILURE;
        }
        // Only a parse that Expat failed gets Expat's message. A finished parse that left no root
        // and no sink reason returns failure with *error untouched.
        if (!parsed && error != nullptr) {
            XML_Error code = XML_GetErrorCode(expat);
            const XML_LChar* message = XML_ErrorString(code);
            *error = std::string(message != nullptr ? message : "unknown error") + "(" +
                     std::to_string(static_cast<int>(code)) + ") at line " +
                     std::to_string(static_cast<long>(XML_GetCurrentLineNumber(expat))) +
                     " column " +
                     std::to_string(static_cast<long>(XML_GetCurrentColumnNumber(expat)));
        }
        return AW_ERROR_FAILURE;
    } catch (...) {
        // Any exception, such as a failed allocation, abandons the partial tree. The assignment of
        // the message is itself guarded, so nothing escapes.
        if (m_pSink != nullptr) {
            m_pSink->Abandon("out of memory while building the page");
        }
        if (error != nullptr) {
            try {
                *error = "out of memory while building the page";
            } catch (...) {
            }
        }
        return AW_ERROR_FAILURE;
    }
}
