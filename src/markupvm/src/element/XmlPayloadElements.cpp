/*
 * Payload elements turn their source into text when they are entered. Depending on the kind,
 * Produce expands a template, evaluates an expression or reads a variable, and the begin step
 * keeps the result in m_strText. A reference element copies its first child's text into a string
 * variable at its own end step.
 */
#include "element/XmlPayloadElements.h"

#include <cstdio>

#include <json/json.h>

#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeString.h"

int CXmlPayload::Execute(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlPayload::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlPayload::ExecBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // When HasInput is false, the text already held is left as it is.
    if (HasInput()) {
        std::string text;
        // Produce writes into a local string, and only a success is swapped in, so a failure keeps
        // the previous text and ends the run.
        if (Produce(context, text) != AW_OK) {
            context->SetNextStep(nullptr, nullptr);
            return AW_ERROR_FAILURE;
        }
        m_strText.swap(text);
    }
    return SetXIatBegin(context);
}

CAWMessageBlock* CXmlPayload::MakeTextBlock(const std::string& text) {
    // Empty text gives no block, and a failed allocation also gives null because new is nothrow,
    // so callers must expect null.
    if (text.empty()) {
        return nullptr;
    }
    return new (std::nothrow) CAWMessageBlock(text.size(), text.data(),
                                              CAWMessageBlock::MB_FLAG_OWN_STORAGE, text.size());
}

void CXmlPayload::FreeTextBlock(CAWMessageBlock* block) {
    delete block;
}

namespace {

// The value of expression as text, through a temporary string value.
int EvaluateToText(CXmlContext* context, const std::string& expression, std::string& out) {
    CMarkupvm* engine = context->GetContextEngine();
    if (engine == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeString text(engine);
    const int result = context->Evaluate(expression, &text);
    if (result != AW_OK) {
        return result;
    }
    out = text.GetValue();
    return AW_OK;
}

}  // namespace

int CXmlApplicationData::Produce(CXmlContext* context, std::string& out) {
    // Empty content is refused rather than expanded to empty text.
    if (GetContent().empty()) {
        return AW_ERROR_FAILURE;
    }
    return context->EvaluateTemplate(GetContent(), out) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

void CXmlJsonBody::AppendBodyText(CXmlElement* element, const std::string& text) {
    static_cast<CXmlPayload*>(element)->AppendBody(text);
}

int CXmlJsonBody::Produce(CXmlContext* context, std::string& out) {
    if (m_strSource.empty()) {
        return AW_ERROR_FAILURE;
    }
    // out takes the expanded text before it is checked, so after a parse error it still holds the
    // bad JSON, which ExecBegin then discards.
    if (context->EvaluateTemplate(m_strSource, out) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    Json::Reader reader;
    Json::Value value;
    bool parsed = false;
    std::string errors;
    try {
        // The parse only validates: value is thrown away, and the text itself becomes the payload.
        // Exceptions from the parser are reported like parse errors.
        parsed = reader.parse(out, value, true);
        if (!parsed) {
            errors = reader.getFormattedErrorMessages();
        }
    } catch (const std::exception& e) {
        errors = e.what();
    }
    if (!parsed) {
        // The next step is cleared here as well, and the error and the text go to stdout.
        context->SetNextStep(nullptr, nullptr);
        printf("JsonBody json parser error!!!! error msg:%s, json:%s\n", errors.c_str(),
               out.c_str());
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CXmlJsonSrc::Produce(CXmlContext* context, std::string& out) {
    if (m_strSource.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* value = nullptr;
    if (context->FindVariable(m_strSource, &value) != AW_OK || value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A string variable gives its text; a variable of any other type gives back the element's
    // current text, so Produce succeeds and nothing changes.
    if (value->GetTypeId() == VALUE_TYPE_STRING) {
        CAWString text = static_cast<CDataTypeString*>(value)->ToString();
        out.assign(text.data(), text.size());
    } else {
        out = m_strText;
    }
    return AW_OK;
}

int CXmlXmlBody::Produce(CXmlContext* context, std::string& out) {
    if (m_strSource.empty()) {
        MarkupvmTrace("no src");
        return AW_ERROR_FAILURE;
    }
    if (context->EvaluateTemplate(m_strSource, out) != AW_OK) {
        MarkupvmTrace("resolve JavaScript error");
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CXmlXmlSrc::Produce(CXmlContext* context, std::string& out) {
    if (m_strSource.empty()) {
        MarkupvmTrace("no xml src");
        return AW_ERROR_FAILURE;
    }
    if (EvaluateToText(context, m_strSource, out) != AW_OK) {
        MarkupvmTrace("can not get src");
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CXmlHtml::Produce(CXmlContext* context, std::string& out) {
    if (m_strSource.empty()) {
        return AW_ERROR_FAILURE;
    }
    return EvaluateToText(context, m_strSource, out) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

// There is no empty check: empty content is handed to the template evaluator as it is.
int CXmlHttpContent::Produce(CXmlContext* context, std::string& out) {
    return context->EvaluateTemplate(GetContent(), out) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

int CXmlReference::Execute(CXmlContext* context) {
    if (context == nullptr || m_strVariable.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* value = nullptr;
    // The target must already exist as a string variable; a missing variable or one of another
    // type fails.
    if (context->FindVariable(m_strVariable, &value) != AW_OK || value == nullptr ||
        value->GetTypeId() != VALUE_TYPE_STRING) {
        return AW_ERROR_FAILURE;
    }
    std::string text;
    // Only the first child counts. Body and content kinds give their produced text, and
    // application data gives its first string attribute. Any other kind, or no child at all,
    // leaves text empty, so the variable is cleared.
    if (!m_children.empty()) {
        CXmlElement* first = m_children.front();
        switch (first->GetElementType()) {
            case XML_ELEMENT_JSON_BODY:
            case XML_ELEMENT_XML_BODY:
            case XML_ELEMENT_HTTP_CONTENT:
                text = static_cast<CXmlPayload*>(first)->GetText();
                break;
            case XML_ELEMENT_APPLICATION_DATA:
                text = first->GetStringAttr1();
                break;
            default:
                break;
        }
    }
    static_cast<CDataTypeString*>(value)->SetValue(CAWString(text.data(), text.size()));
    return AW_OK;
}

int CXmlReference::ExecEnd(CXmlContext* context) {
    // The copy happens at the end step. A failure is traced and ends the run; a success moves on
    // to the element's exit.
    const int result = Execute(context);
    if (result == AW_OK) {
        return SetXIatEnd(context);
    }
    MarkupvmTrace("reference element exec error");
    if (context != nullptr) {
        context->SetNextStep(nullptr, nullptr);
    }
    return result;
}

int CXmlReference::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}
