#include "element/XmlLeafElement.h"

#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"

int CXmlLeafElementBase::GetFirstChild(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    return AW_ERROR_NULL_POINTER;
}

int CXmlLeafElementBase::Dump(unsigned level, std::ostream& out) {
    (void)level;
    (void)out;
    return AW_OK;
}

int CXmlLeafElementBase::BeginWithTrace(CXmlContext* context, const char* failureTrace) {
    return ExecuteThenBegin(context, failureTrace);
}
