// CXmlLeafElementT: the shape that the data operation elements share: N own
// string members filled from attributes in order, the whole action in
// Execute when the element is entered, a failure traced with the class's own
// text and ending the run, and no enterable children.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CXmlLeafElementBase : public CXmlElement {
public:
    // Leaves: their children are never entered.
    int GetFirstChild(CXmlElement** out) override;
    // Nothing is written.
    int Dump(unsigned level, std::ostream& out) override;

protected:
    // Execute, then the step into the element's own exit; a failure writes
    // the trace text, ends the run and is answered.
    int BeginWithTrace(CXmlContext* context, const char* failureTrace);
};

template <class T, int TypeId, unsigned N>
class CXmlLeafElementT : public CXmlElementT<T, TypeId, CXmlLeafElementBase> {
public:
    int ExecBegin(CXmlContext* context) override {
        return this->BeginWithTrace(context, T::kFailureTrace);
    }

protected:
    std::string* GetStringMember(unsigned index) override {
        return index >= 1 && index <= N ? &m_attr[index - 1] : nullptr;
    }
    const std::string& Attr(unsigned index) const { return m_attr[index - 1]; }

    std::string m_attr[N];
};
