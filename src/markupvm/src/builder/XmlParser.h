// The XML layer under the page builder: a thin owner of one Expat handle
// (CExpatImpl) and the page parser CXmlParser, which hands every parser event
// to an element sink through IXmlParserSink.
#pragma once

#include <expat.h>

#include <cstddef>
#include <climits>
#include <string>

class CXmlElement;
class CXmlElementSinkImpl;

// What the page parser reports to whoever builds the element tree.
class IXmlParserSink {
public:
    virtual ~IXmlParserSink() {}
    // A start tag; attributes alternate name and value and end with a null name.
    virtual void OnStartElement(const char* tag, const char** attributes) = 0;
    // An end tag (also sent right after the start of an empty-element tag).
    virtual void OnEndElement(const char* tag) = 0;
    // A run of character data; the text is not zero-terminated.
    virtual void OnCharacterData(const char* text, int length) = 0;
    // Drops everything of a previous parse.
    virtual void Reset() = 0;
    virtual void OnStartCdataSection() = 0;
    virtual void OnEndCdataSection() = 0;
    // Hands the page's root element over to the caller.
    virtual int TakeRoot(CXmlElement** root) = 0;
};

// Owns one Expat handle and routes Expat's C callbacks to the derived class T
// (which provides OnPostCreate, OnStartElement, OnEndElement, OnCharacterData,
// OnStartCdataSection, OnEndCdataSection and OnCallbackFailure).  No C++
// exception ever leaves a callback: Expat is C code and cannot unwind; a
// failing callback is reported to T::OnCallbackFailure and the parse is
// stopped.
template <class T>
class CExpatImpl {
public:
    CExpatImpl() : m_pExpat(nullptr) {}
    virtual ~CExpatImpl() { Destroy(); }
    CExpatImpl(const CExpatImpl&) = delete;
    CExpatImpl& operator=(const CExpatImpl&) = delete;

    // Replaces the handle by a fresh one (encoding from the byte-order mark or
    // the XML declaration, default memory functions, no namespace processing).
    bool Create() {
        Destroy();
        m_pExpat = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
        if (m_pExpat == nullptr) {
            return false;
        }
        static_cast<T*>(this)->OnPostCreate();
        XML_SetUserData(m_pExpat, static_cast<T*>(this));
        return true;
    }

    void Destroy() {
        if (m_pExpat != nullptr) {
            XML_ParserFree(m_pExpat);
            m_pExpat = nullptr;
        }
    }

    XML_Parser GetHandle() const { return m_pExpat; }

    // Parses the whole buffer by its length, so a NUL byte or a text in
    // UTF-16 is handed to Expat like any other byte.  Expat counts in int:
    // a longer buffer is fed in chunks, the last one marked final.
    bool ParseAll(const char* data, size_t length) {
        if (m_pExpat == nullptr) {
            return false;
        }
        const size_t kChunk = static_cast<size_t>(INT_MAX);
        do {
            size_t chunk = length < kChunk ? length : kChunk;
            bool last = chunk == length;
            if (XML_Parse(m_pExpat, data, static_cast<int>(chunk), last ? XML_TRUE : XML_FALSE) !=
                XML_STATUS_OK) {
                return false;
            }
            data += chunk;
            length -= chunk;
        } while (length > 0);
        return true;
    }

protected:
    void EnableStartElementHandler() { XML_SetStartElementHandler(m_pExpat, StartElementCb); }
    void EnableEndElementHandler() { XML_SetEndElementHandler(m_pExpat, EndElementCb); }
    void EnableCharacterDataHandler() { XML_SetCharacterDataHandler(m_pExpat, CharacterDataCb); }
    void EnableStartCdataSectionHandler() {
        XML_SetStartCdataSectionHandler(m_pExpat, StartCdataSectionCb);
    }
    void EnableEndCdataSectionHandler() {
        XML_SetEndCdataSectionHandler(m_pExpat, EndCdataSectionCb);
    }

    XML_Parser m_pExpat;

private:
    static void Fail(void* userData) noexcept {
        T* self = static_cast<T*>(userData);
        self->OnCallbackFailure();
        XML_StopParser(static_cast<CExpatImpl*>(self)->m_pExpat, XML_FALSE);
    }
    static void XMLCALL StartElementCb(void* userData, const XML_Char* name,
                                       const XML_Char** atts) noexcept {
        try {
            static_cast<T*>(userData)->OnStartElement(name, atts);
        } catch (...) {
            Fail(userData);
        }
    }
    static void XMLCALL EndElementCb(void* userData, const XML_Char* name) noexcept {
        try {
            static_cast<T*>(userData)->OnEndElement(name);
        } catch (...) {
            Fail(userData);
        }
    }
    static void XMLCALL CharacterDataCb(void* userData, const XML_Char* s, int len) noexcept {
        try {
            static_cast<T*>(userData)->OnCharacterData(s, len);
        } catch (...) {
            Fail(userData);
        }
    }
    static void XMLCALL StartCdataSectionCb(void* userData) noexcept {
        try {
            static_cast<T*>(userData)->OnStartCdataSection();
        } catch (...) {
            Fail(userData);
        }
    }
    static void XMLCALL EndCdataSectionCb(void* userData) noexcept {
        try {
            static_cast<T*>(userData)->OnEndCdataSection();
        } catch (...) {
            Fail(userData);
        }
    }
};

// The page parser: drives Expat over one page text and forwards each event,
// unchanged, to its sink.
class CXmlParser : public CExpatImpl<CXmlParser> {
public:
    CXmlParser();
    ~CXmlParser() override;

    virtual void OnPostCreate();
    virtual void OnStartElement(const char* tag, const char** attributes);
    virtual void OnEndElement(const char* tag);
    virtual void OnCharacterData(const char* text, int length);
    virtual void OnStartCdataSection();
    virtual void OnEndCdataSection();
    virtual const std::string& GetFileName() const;
    virtual void SetFileName(const std::string& path);

    // Links parser and sink both ways.
    void SetSink(CXmlElementSinkImpl* sink);

    // The line (from 1) at which the event being reported begins; 0 without
    // a handle.
    unsigned long GetCurrentLine() const;
    // The column (from 0) of that position.
    unsigned long GetCurrentColumn() const;

    // A callback threw: the sink drops what it built and ignores the rest.
    void OnCallbackFailure() noexcept;

private:
    CXmlElementSinkImpl* m_pSink;
    std::string m_strFileName;
};
