// Payload elements: they produce a text when the interpreter enters them
// (applicationdata, jsonbody, jsonsrc, xmlbody, xmlsrc, html, httpcontent),
// which the element around them sends or stores; and "reference", which
// stores the text of its first payload child in a string variable.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CAWMessageBlock;

// What the producers share: a source member (the body, src or file; unused
// by applicationdata and httpcontent) and the text of the current run.  The
// text is a run-time result: a copy starts without it.
class CXmlPayload : public CXmlElement {
public:
    CXmlPayload() = default;
    CXmlPayload(const CXmlPayload& other) : CXmlElement(other), m_strSource(other.m_strSource) {}

    // Producers act when entered: Execute and Run do nothing.
    int Execute(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    // Produces the text, then enters the children; a failure ends the run
    // (10001).
    int ExecBegin(CXmlContext* context) override;

    // A copy of the text the last run produced.
    std::string GetText() const { return m_strText; }
    // The body of jsonbody and xmlbody grows by the page's character data.
    void AppendBody(const std::string& text) { m_strSource += text; }
    const std::string& GetSource() const { return m_strSource; }

    // A message block holding a copy of text (it owns its bytes, so it
    // outlives the element's text); null for an empty text.  Freed with
    // FreeTextBlock.
    static CAWMessageBlock* MakeTextBlock(const std::string& text);
    static void FreeTextBlock(CAWMessageBlock* block);

protected:
    // The new text into out: 0, or a failure (the text stays as it was).
    virtual int Produce(CXmlContext* context, std::string& out) = 0;
    // False when the producer keeps its old text and goes on (httpcontent
    // without content).
    virtual bool HasInput() const { return true; }

    std::string m_strSource;
    std::string m_strText;
};

template <class T, int TypeId>
class CXmlPayloadT : public CXmlElementT<T, TypeId, CXmlPayload> {
protected:
    std::string* GetStringMember(unsigned index) override {
        switch (index) {
            case 1:
                return &this->m_strSource;
            case 2:
                return &this->m_strText;
            default:
                return nullptr;
        }
    }
};

// The text of the content, expanded as a template; its first string member
// is the text.
class CXmlApplicationData : public CXmlPayloadT<CXmlApplicationData, XML_ELEMENT_APPLICATION_DATA> {
protected:
    int Produce(CXmlContext* context, std::string& out) override;
    std::string* GetStringMember(unsigned index) override {
        return index == 1 ? &m_strText : nullptr;
    }
};

// The body expanded as a template and checked to be JSON.
class CXmlJsonBody : public CXmlPayloadT<CXmlJsonBody, XML_ELEMENT_JSON_BODY> {
public:
    static void AppendBodyText(CXmlElement* element, const std::string& text);

protected:
    int Produce(CXmlContext* context, std::string& out) override;
};

// The text of the string variable src names.
class CXmlJsonSrc : public CXmlPayloadT<CXmlJsonSrc, XML_ELEMENT_JSON_SRC> {
protected:
    int Produce(CXmlContext* context, std::string& out) override;
};

// The body expanded as a template (not checked).
class CXmlXmlBody : public CXmlPayloadT<CXmlXmlBody, XML_ELEMENT_XML_BODY> {
protected:
    int Produce(CXmlContext* context, std::string& out) override;
};

// The value of the expression src.
class CXmlXmlSrc : public CXmlPayloadT<CXmlXmlSrc, XML_ELEMENT_XML_SRC> {
protected:
    int Produce(CXmlContext* context, std::string& out) override;
};

// The value of the expression file (no file is read).
class CXmlHtml : public CXmlPayloadT<CXmlHtml, XML_ELEMENT_HTML> {
protected:
    int Produce(CXmlContext* context, std::string& out) override;
};

// The content expanded as a template; no content keeps the old text.
class CXmlHttpContent : public CXmlPayloadT<CXmlHttpContent, XML_ELEMENT_HTTP_CONTENT> {
protected:
    int Produce(CXmlContext* context, std::string& out) override;
    bool HasInput() const override { return !GetContent().empty(); }
    std::string* GetStringMember(unsigned index) override {
        return index == 1 ? &m_strText : nullptr;
    }
};

// Stores the text of its first payload child in the string variable named
// by its variable attribute, when the interpreter leaves it.
class CXmlReference : public CXmlElementT<CXmlReference, XML_ELEMENT_REFERENCE> {
public:
    int Execute(CXmlContext* context) override;
    int ExecEnd(CXmlContext* context) override;
    int Run(CXmlContext* context) override;

protected:
    std::string* GetStringMember(unsigned index) override {
        return index == 1 ? &m_strVariable : nullptr;
    }

private:
    std::string m_strVariable;
};
