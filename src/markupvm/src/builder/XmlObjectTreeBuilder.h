// CXmlObjectTreeBuilder: parses one page text per call into an element tree.
#pragma once

#include <string>

class CXmlElement;
class CXmlElementSinkImpl;
class CXmlParser;

class CXmlObjectTreeBuilder {
public:
    CXmlObjectTreeBuilder();
    virtual ~CXmlObjectTreeBuilder();
    CXmlObjectTreeBuilder(const CXmlObjectTreeBuilder&) = delete;
    CXmlObjectTreeBuilder& operator=(const CXmlObjectTreeBuilder&) = delete;

    virtual const std::string& GetFileName() const;
    // The full path of the page about to be parsed; every element of the next
    // Build records it.
    virtual void SetFileName(const std::string& path);

    // Parses the whole text (by its length) as one document.  0: *root is the
    // page root, now the caller's.  10001: the text is not well-formed XML
    // ("msg(code) at line L column C" in *error), or the page was refused
    // (document element other than the root tag, nested root tag, nesting
    // too deep, out of memory: the reason with line and column in *error).
    int Build(const std::string& text, CXmlElement** root, std::string* error);

private:
    CXmlElementSinkImpl* m_pSink;
    CXmlParser* m_pParser;
    std::string m_strFileName;
};
