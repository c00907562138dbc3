// The page root (tag "nimblang") with the page-wide tables of functions,
// classes, defines and event handlers, the page's events element and the
// includes still to be merged; the include and define elements.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "element/XmlElement.h"

class CXmlPage;
class CXmlEvents;

class CXmlRoot : public CXmlElementT<CXmlRoot, XML_ELEMENT_ROOT> {
public:
    CXmlRoot() = default;
    // A copy has the xmlns and scope texts and empty tables.
    CXmlRoot(const CXmlRoot& other);

    // Runs every child in document order, ignoring their results; 0.
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

    // Name tables: 10012 when the name is taken (the first stays), else 0.
    int AddFunction(const std::string& name, CXmlElement* function);
    int FindFunction(const std::string& name, CXmlElement** out);
    int AddClass(const std::string& name, CXmlElement* element);
    int FindClass(const std::string& name, CXmlElement** out);
    int AddDefine(const std::string& name, CXmlElement* define);
    // out is left as it is when the name is absent (10011).
    int FindDefine(const std::string& name, CXmlElement** out);
    int AddEventHandler(const std::string& eventText, CXmlElement* handler);
    // The handler registered under exactly the name, else the first handler
    // in registration order whose event text matches it as a wildcard
    // pattern; 10011 (out untouched) when none.
    int FindEventHandler(const std::string& eventName, CXmlElement** out);
    int SetEvents(CXmlEvents* events);
    CXmlEvents* GetEvents() const { return m_pEvents; }
    // Merges an included page's events element into this root's.
    int AddEvents(CXmlEvents* other);
    int AddInclude(const std::string& src);
    // The byte-wise smallest pending src, removed; 10005 when none.
    int PopInclude(std::string* src);
    int SetPage(CXmlPage* page) {
        m_pPage = page;
        return AW_OK;
    }
    CXmlPage* GetPage() const { return m_pPage; }
    void SetXmlns(const std::string& text) { m_strXmlns = text; }
    void SetScope(const std::string& text) { m_strScope = text; }
    const std::string& GetScope() const { return m_strScope; }
    const std::string& GetXmlns() const { return m_strXmlns; }
    // Offers every child of other to this root (MergeInto); 10005 for null.
    virtual int Merge(CXmlElement* other);

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    // Event texts in registration order, with an index by text.
    std::vector<std::pair<std::string, CXmlElement*>> m_handlerList;
    std::unordered_map<std::string, CXmlElement*> m_handlers;
    std::string m_strXmlns;
    std::string m_strScope;
    std::unordered_map<std::string, CXmlElement*> m_functions;
    CXmlEvents* m_pEvents = nullptr;
    std::set<std::string> m_includes;
    CXmlPage* m_pPage = nullptr;
    std::unordered_map<std::string, CXmlElement*> m_classes;
    std::unordered_map<std::string, CXmlElement*> m_defines;
};

// "include": asks for another page to be merged into this one.
class CXmlLoad : public CXmlElementT<CXmlLoad, XML_ELEMENT_LOAD> {
public:
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    const std::string& GetSrc() const { return m_strSrc; }
    const std::string& GetInsert() const { return m_strInsert; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strSrc;
    std::string m_strInsert = "true";
    std::string m_strRefresh = "true";
};

// "define": a named text registered in the page root.
class CXmlDefine : public CXmlElementT<CXmlDefine, XML_ELEMENT_DEFINE> {
public:
    // A define does nothing when stepped: the run goes on with its next
    // sibling (its children are never entered).
    int ExecBegin(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    int MergeInto(CXmlRoot* root) override;
    const std::string& GetValue() const { return m_strValue; }
    const std::string& GetName() const { return m_strName; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strValue;
    std::string m_strName;
};
