/*
 * Shared behaviour of leaf elements: no children to enter, an empty dump, and a begin step that
 * runs Execute and then either moves on or ends the run.
 */
#include "element/XmlLeafElement.h"

#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"

int CXmlLeafElementBase::GetFirstChild(CXmlElement** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    // Here the error code means "no child"; out is still cleared first.
    return AW_ERROR_NULL_POINTER;
}

int CXmlLeafElementBase::Dump(unsigned level, std::ostream& out) {
    (void)level;
    (void)out;
    return AW_OK;
}

int CXmlLeafElementBase::BeginWithTrace(CXmlContext* context, const char* failureTrace) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // The trace text is only touched on a failure: these steps run in loops.
    const int result = Execute(context);
    if (result == AW_OK) {
        return SetXIatBegin(context);
    }
    MarkupvmTrace(failureTrace);
    context->SetNextStep(nullptr, nullptr);
    return result;
}
