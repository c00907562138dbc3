/*
 * Forwards each Expat event that CExpatImpl routes to CXmlParser on to the attached element sink.
 * Events are dropped while no sink is set. The parser also reports Expat's current line and
 * column. SetSink links parser and sink both ways, and OnCallbackFailure has the sink abandon its
 * tree after a callback threw.
 */
#include "builder/XmlParser.h"

#include "builder/XmlElementSinkImpl.h"

CXmlParser::CXmlParser() : m_pSink(nullptr) {}

CXmlParser::~CXmlParser() {
    // Destroy frees the Expat handle here; the base destructor then finds it already null.
    Destroy();
}

void CXmlParser::OnPostCreate() {
    // Comments, processing instructions and declarations reach nobody.
    EnableStartElementHandler();
    EnableEndElementHandler();
    EnableCharacterDataHandler();
    EnableStartCdataSectionHandler();
    EnableEndCdataSectionHandler();
}

void CXmlParser::OnStartElement(const char* tag, const char** attributes) {
    if (m_pSink != nullptr) {
        m_pSink->OnStartElement(tag, attributes);
    }
}

void CXmlParser::OnEndElement(const char* tag) {
    if (m_pSink != nullptr) {
        m_pSink->OnEndElement(tag);
    }
}

void CXmlParser::OnCharacterData(const char* text, int length) {
    if (m_pSink != nullptr) {
        m_pSink->OnCharacterData(text, length);
    }
}

void CXmlParser::OnStartCdataSection() {
    if (m_pSink != nullptr) {
        m_pSink->OnStartCdataSection();
    }
}

void CXmlParser::OnEndCdataSection() {
    if (m_pSink != nullptr) {
        m_pSink->OnEndCdataSection();
    }
}

const std::string& CXmlParser::GetFileName() const {
    return m_strFileName;
}

void CXmlParser::SetFileName(const std::string& path) {
    m_strFileName = path;
}

void CXmlParser::SetSink(CXmlElementSinkImpl* sink) {
    m_pSink = sink;
    // A null sink only clears the forward link; no sink is told about it.
    if (sink != nullptr) {
        sink->SetParser(this);
    }
}

unsigned long CXmlParser::GetCurrentLine() const {
    return m_pExpat != nullptr ? static_cast<unsigned long>(XML_GetCurrentLineNumber(m_pExpat)) : 0;
}

unsigned long CXmlParser::GetCurrentColumn() const {
    return m_pExpat != nullptr ? static_cast<unsigned long>(XML_GetCurrentColumnNumber(m_pExpat))
                               : 0;
}

// CExpatImpl::Fail calls this before XML_StopParser, so the sink drops its tree before the parse
// stops.
void CXmlParser::OnCallbackFailure() noexcept {
    if (m_pSink != nullptr) {
        m_pSink->Abandon("out of memory while building the page");
    }
}
