/*
 * Evaluates the switch expression as a whole number and chooses one child. It picks a case whose
 * value matches, else a default, else nothing. The chosen child becomes the next step under the
 * begin handler; with no child chosen, the switch is left at its end. Execute, Run and the
 * switch's Dump do nothing and answer AW_OK.
 */
#include "element/XmlSwitchElements.h"

#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "values/DataTypeInteger.h"

// Index 1 is the only string member, the expression; every other index gives null.
std::string* CXmlSwitch::GetStringMember(unsigned index) {
    return index == 1 ? &m_strValue : nullptr;
}

int CXmlSwitch::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // An empty expression is a failure; it does not fall through to the default.
    if (m_strValue.empty()) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeLong temporary(context->GetContextEngine());
    if (context->Evaluate(m_strValue, &temporary) != AW_OK) {
        MarkupvmTrace("CXmlSwitch::ExecBegin no value");
        return AW_ERROR_FAILURE;
    }
    const int32_t value = temporary.GetLong();
    CXmlElement* chosen = nullptr;
    CXmlElement* fallback = nullptr;
    // The loop has no break, so the last matching case wins, and likewise the last default. For
    // example, cases 1, 2, 2 with value 2 choose the third child.
    for (CXmlElement* child : m_children) {
        const int type = child->GetElementType();
        if (type == XML_ELEMENT_CASE && static_cast<CXmlCase*>(child)->GetValue() == value) {
            chosen = child;
        } else if (type == XML_ELEMENT_DEFAULT) {
            fallback = child;
        }
    }
    // The default is used only when no case matched, wherever it stands among the children.
    if (chosen == nullptr) {
        chosen = fallback;
    }
    if (chosen != nullptr) {
        return context->SetNextStep(BeginHandler(), chosen);
    }
    // With neither a case nor a default, no child runs.
    return SetXIatEnd(context);
}

int CXmlSwitch::Execute(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlSwitch::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlSwitch::Dump(unsigned level, std::ostream& out) {
    (void)level;
    (void)out;
    return AW_OK;
}

int CXmlCase::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlCase:  \n";
    return AW_OK;
}

int CXmlDefault::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlDefault:  \n";
    return AW_OK;
}
