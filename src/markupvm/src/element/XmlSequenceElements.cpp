/*
 * Implements the container elements. Each one looks up the container named by its first attribute,
 * and most of them also look up a variable or value text named by the second, then act on the
 * container. LookupContainer and LookupOutput perform those lookups and write a trace naming the
 * element's class on each failure. Deliver assigns a container element into the output variable.
 * pushback and push build a value of the container's element type with MakeValue, and size repeats
 * the container lookup inline. Failures are AW_ERROR_FAILURE, except that a failed FindContainer
 * returns its own code.
 */
#include "element/XmlSequenceElements.h"

#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"

using namespace XmlContainerSteps;

namespace {

// Passes the text's characters to MarkupvmTrace; the string lives until the call returns.
void Trace(const std::string& text) {
    MarkupvmTrace(text.c_str());
}

// The container lookup with the class's texts: 0 and the container, else the
// answer to give (the lookup's own code, or 10001).
int LookupContainer(CXmlContext* context, const std::string& cls, const std::string& name,
                    CDataTypeContainer** container, const char* notContainerTrace = nullptr) {
    *container = nullptr;
    // container is reset first, so a caller sees null on every failure. The checks run in this
    // order: empty name, failed lookup, missing variable, null container.
    if (name.empty()) {
        Trace(cls + "::Execute no name");
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    // A variable that is found but comes with a null container is treated as not being a
    // container.
    const int found = FindContainer(context, name, &variable, container);
    if (found != AW_OK) {
        Trace(cls + "::Execute Error! variable not defined with name:" + name);
        return found;
    }
    if (variable == nullptr) {
        Trace(cls + "::Execute name is null");
        return AW_ERROR_FAILURE;
    }
    if (*container == nullptr) {
        // Only push and erase pass a text for this case; the other elements fail here without a
        // trace.
        if (notContainerTrace != nullptr) {
            Trace(notContainerTrace);
        }
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// The output (or iterator) variable with the class's texts; null when the
// element must fail with 10001.
CValueObject* LookupOutput(CXmlContext* context, const std::string& cls, const std::string& name) {
    if (name.empty()) {
        Trace(cls + "::Execute no value");
        return nullptr;
    }
    CValueObject* output = nullptr;
    if (context->FindVariable(name, &output) != AW_OK) {
        Trace(cls + "::Execute can not find the variable.");
        return nullptr;
    }
    // A null output is traced but still returned, and every caller treats null as a failure.
    if (output == nullptr) {
        Trace(cls + "::Execute value is null");
    }
    return output;
}

// back, front and popfront's delivery: the element into the output.
int Deliver(CValueObject* output, CValueObject* element) {
    // Assign's code is not passed on: any failure becomes AW_ERROR_FAILURE.
    return output->Assign(element) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

}  // namespace

int CXmlPushBack::Execute(CXmlContext* context) {
    CDataTypeContainer* container = nullptr;
    const int found = LookupContainer(context, "CXmlPushBack", Attr(1), &container);
    if (found != AW_OK) {
        return found;
    }
    // Attr(2) is the value's text, which is handed to MakeValue together with the container's
    // element type.
    if (Attr(2).empty()) {
        Trace("CXmlPushBack::Execute value is null");
        return AW_ERROR_FAILURE;
    }
    bool made = false;
    CValueObject* value = MakeValue(context, container->GetValueType(), Attr(2), made);
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // No container kind takes a value here: one that was not taken is
    // released, so nothing is leaked whatever the container answers.
    if (container->PushBack(value) != AW_OK) {
        Release(value);
    }
    // pushback reports AW_OK even when the container refuses the value.
    return AW_OK;
}

int CXmlPopFront::Execute(CXmlContext* context) {
    CDataTypeContainer* container = nullptr;
    const int found = LookupContainer(context, "CXmlPopFront", Attr(1), &container);
    if (found != AW_OK) {
        return found;
    }
    CValueObject* output = LookupOutput(context, "CXmlPopFront", Attr(2));
    if (output == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* element = nullptr;
    // A null element is a failure even when PopFront itself succeeds.
    if (container->PopFront(element) != AW_OK || element == nullptr) {
        return AW_ERROR_FAILURE;
    }
    const int result = Deliver(output, element);
    // The popped element is released after the assign, whether or not the assign worked.
    Release(element);
    return result;
}

int CXmlBack::Execute(CXmlContext* context) {
    // back is the only element here that checks for the context's engine before the lookup.
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeContainer* container = nullptr;
    const int found = LookupContainer(context, "CXmlBack", Attr(1), &container);
    if (found != AW_OK) {
        return found;
    }
    CValueObject* output = LookupOutput(context, "CXmlBack", Attr(2));
    if (output == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* element = nullptr;
    if (container->Back(element) != AW_OK || element == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Unlike popfront, back does not release the element.
    return Deliver(output, element);
}

int CXmlFront::Execute(CXmlContext* context) {
    CDataTypeContainer* container = nullptr;
    const int found = LookupContainer(context, "CXmlFront", Attr(1), &container);
    if (found != AW_OK) {
        return found;
    }
    CValueObject* output = LookupOutput(context, "CXmlFront", Attr(2));
    if (output == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* element = nullptr;
    if (container->Front(element) != AW_OK || element == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // As in back, the element is not released.
    return Deliver(output, element);
}

int CXmlPop::Execute(CXmlContext* context) {
    CDataTypeContainer* container = nullptr;
    const int found = LookupContainer(context, "CXmlPop", Attr(1), &container);
    if (found != AW_OK) {
        return found;
    }
    // Pop's result is ignored, so pop reports AW_OK whatever Pop answers.
    container->Pop();
    return AW_OK;
}

int CXmlTop::Execute(CXmlContext* context) {
    CDataTypeContainer* container = nullptr;
    const int found = LookupContainer(context, "CXmlTop", Attr(1), &container);
    if (found != AW_OK) {
        return found;
    }
    if (Attr(2).empty()) {
        Trace("CXmlTop::Execute value is null");
        return AW_ERROR_FAILURE;
    }
    CValueObject* output = nullptr;
    // top repeats LookupOutput's checks inline, with its own traces.
    if (context->FindVariable(Attr(2), &output) != AW_OK) {
        Trace("CXmlTop::Execute can not find the variable.");
        return AW_ERROR_FAILURE;
    }
    // A null output skips Top and ends in the same trace and failure as a null top element.
    CValueObject* element = output != nullptr ? container->Top() : nullptr;
    if (element == nullptr) {
        Trace("CXmlTop:: pVariable NULL");
        return AW_ERROR_FAILURE;
    }
    return Deliver(output, element);
}

int CXmlPush::Execute(CXmlContext* context) {
    CDataTypeContainer* container = nullptr;
    const int found =
        LookupContainer(context, "CXmlPush", Attr(1), &container, "CXmlPush not container");
    if (found != AW_OK) {
        return found;
    }
    if (Attr(2).empty()) {
        Trace("CXmlPush::Execute value is null");
        return AW_ERROR_FAILURE;
    }
    bool made = false;
    CValueObject* value = MakeValue(context, container->GetValueType(), Attr(2), made);
    if (value == nullptr) {
        // made chooses the trace: false traces a failed creation of the element type, and true
        // traces a value text that could not be resolved.
        if (!made) {
            Trace(std::string("CXmlPush CreateDataTypeByName failure ,typename=") +
                  container->GetValueType().c_str());
        } else {
            Trace(std::string("CXmlPush::Execute can not find the variable.typename=") +
                  container->GetValueType().c_str() + ",value=" + Attr(2));
        }
        return AW_ERROR_FAILURE;
    }
    // Unlike pushback, a refused value fails the element.
    if (container->Push(value) != AW_OK) {
        // A queue leaves a value it refused to the caller; the other kinds
        // have released it already.
        if (container->GetTypeId() == VALUE_TYPE_QUEUE) {
            Release(value);
        }
        Trace("CXmlPush Push failure.");
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CXmlSize::Execute(CXmlContext* context) {
    // The checks repeat LookupContainer's, but the value text is checked before the container is,
    // and a null container fails without a trace.
    const std::string& name = Attr(1);
    if (name.empty()) {
        Trace("CXmlSize::Execute no name");
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    CDataTypeContainer* container = nullptr;
    const int found = FindContainer(context, name, &variable, &container);
    if (found != AW_OK) {
        Trace("CXmlSize::Execute Error! variable not defined with name:" + name);
        return found;
    }
    if (variable == nullptr) {
        Trace("CXmlSize::Execute name is null");
        return AW_ERROR_FAILURE;
    }
    if (Attr(2).empty()) {
        Trace("CXmlSize::Execute value is null");
        return AW_ERROR_FAILURE;
    }
    if (container == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* output = nullptr;
    if (context->FindVariable(Attr(2), &output) != AW_OK) {
        Trace("CXmlSize::Execute can not find the variable.");
        return AW_ERROR_FAILURE;
    }
    // Only an integer data type can take the count, which is written through SetInt32 as a 32-bit
    // value.
    if (output == nullptr || !output->IsDataType() ||
        !static_cast<CDataTypeBase*>(output)->IsInteger()) {
        return AW_ERROR_FAILURE;
    }
    static_cast<CDataTypeInteger*>(output)->SetInt32(static_cast<int32_t>(container->Size()));
    return AW_OK;
}

int CXmlEmpty::Execute(CXmlContext* context) {
    CDataTypeContainer* container = nullptr;
    const int found = LookupContainer(context, "CXmlEmpty", Attr(1), &container);
    if (found != AW_OK) {
        return found;
    }
    CValueObject* output = LookupOutput(context, "CXmlEmpty", Attr(2));
    // The output must have the boolean type id; any other output fails without a trace.
    if (output == nullptr || output->GetTypeId() != VALUE_TYPE_BOOLEAN) {
        return AW_ERROR_FAILURE;
    }
    static_cast<CDataTypeBoolean*>(output)->SetValue(container->Empty());
    return AW_OK;
}

int CXmlErase::Execute(CXmlContext* context) {
    CDataTypeContainer* container = nullptr;
    const int found = LookupContainer(context, "CXmlErase", Attr(1), &container,
                                      "CXmlErase::Execute the param is not container");
    if (found != AW_OK) {
        return found;
    }
    CValueObject* iterator = LookupOutput(context, "CXmlErase", Attr(2));
    if (iterator == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The second variable must be a data type that reports itself as an iterator, because it is
    // cast and handed to the container's Erase.
    if (!iterator->IsDataType() || !static_cast<CDataTypeBase*>(iterator)->IsIterator()) {
        Trace("CXmlErase::Execute the param is not iterator");
        return AW_ERROR_FAILURE;
    }
    // Erase's own code is not passed on: it is traced and mapped to AW_ERROR_FAILURE.
    if (container->Erase(static_cast<CDataTypeIterator*>(iterator)) != AW_OK) {
        Trace("CXmlErase::Execute Erase error");
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}
