/*
 * Implements the script steps that insert, update, remove, look up and clear entries of a
 * container variable held in the XmlContext. Each Execute reads its attributes by position, finds
 * the named variable (usually through FindContainer) and checks that it is a container. Key and
 * element values are built with the container's declared key and value types: the context's engine
 * creates them and the attribute text is evaluated into them. Failures are traced and answered
 * with AW_ERROR_FAILURE, or with the code the variable lookup gave.
 */
#include "element/XmlContainerElements.h"

#include <cstdio>

#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "values/DataTypeContainer.h"

namespace {

// Routes every trace line of this file through MarkupvmTrace, so callers can build the text with
// std::string concatenation.
void Trace(const std::string& text) {
    MarkupvmTrace(text.c_str());
}

}  // namespace

namespace XmlContainerSteps {

// Both out-parameters are reset first, so a caller that sees a failure code never reads a stale
// pointer.
int FindContainer(CXmlContext* context, const std::string& name, CValueObject** value,
                  CDataTypeContainer** container) {
    *value = nullptr;
    *container = nullptr;
    // A failing lookup is passed back unchanged, so callers can report the variable as undefined
    // and return the same code.
    const int found = context->FindVariable(name, value);
    if (found != AW_OK) {
        return found;
    }
    // A variable that exists but is not a container still answers AW_OK, with *container left
    // null; every caller checks this separately.
    if (*value != nullptr && (*value)->IsDataType() &&
        static_cast<CDataTypeBase*>(*value)->IsContainer()) {
        *container = static_cast<CDataTypeContainer*>(*value);
    }
    return AW_OK;
}

// Creates a value of typeName through the context's engine and evaluates text into it. Example:
// for a container whose key type is an integer type and key text "3", the result is a new integer
// value holding 3.
CValueObject* MakeValue(CXmlContext* context, const CAWString& typeName, const std::string& text,
                        bool& made) {
    made = false;
    CMarkupvm* engine = context->GetContextEngine();
    CValueObject* value = engine != nullptr ? engine->CreateDataTypeByName(typeName) : nullptr;
    if (value == nullptr) {
        return nullptr;
    }
    // From here the value exists, so made stays true even when the evaluation below fails and null
    // is returned.
    made = true;
    // A value that is not a data type cannot be evaluated into, so it is given back in the same
    // way as one whose evaluation failed.
    if (!value->IsDataType() ||
        context->Evaluate(text, static_cast<CDataTypeBase*>(value)) != AW_OK) {
        Release(value);
        return nullptr;
    }
    return value;
}

// A null value is ignored, so callers can release on any path without checking first.
void Release(CValueObject* value) {
    if (value != nullptr) {
        value->Destroy();
    }
}

}  // namespace XmlContainerSteps

using namespace XmlContainerSteps;

// Attributes 1, 2 and 3 are the container name, the optional key text and the value text. With no
// key the value is added through AddValue; with a key, a key value is built and the pair goes in
// through Insert.
int CXmlInsert::Execute(CXmlContext* context) {
    const std::string& name = Attr(1);
    const std::string& key = Attr(2);
    const std::string& text = Attr(3);
    if (name.empty()) {
        Trace("CXmlInsert::Execute no name");
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    CDataTypeContainer* container = nullptr;
    const int found = FindContainer(context, name, &variable, &container);
    if (found != AW_OK) {
        Trace("variable not defined with name:" + name);
        return found;
    }
    if (variable == nullptr) {
        Trace(" name is null");
        return AW_ERROR_FAILURE;
    }
    if (container == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The value is built with the container's declared value type, so the text is read as that
    // type rather than as whatever the text looks like.
    CMarkupvm* engine = context->GetContextEngine();
    CValueObject* value =
        engine != nullptr ? engine->CreateDataTypeByName(container->GetValueType()) : nullptr;
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The value is created before the text is checked, so it has to be given back when there is no
    // text.
    if (text.empty()) {
        Release(value);
        Trace(" no value");
        return AW_ERROR_FAILURE;
    }
    if (!value->IsDataType() ||
        context->Evaluate(text, static_cast<CDataTypeBase*>(value)) != AW_OK) {
        Release(value);
        Trace(" no value,value=" + text);
        return AW_ERROR_FAILURE;
    }
    // An empty key selects AddValue, which appends the value without a key.
    if (key.empty()) {
        // The container takes the value whatever it answers.
        if (container->AddValue(value) != AW_OK) {
            Trace("insert to container failure");
            return AW_ERROR_FAILURE;
        }
        return AW_OK;
    }
    // engine cannot be null here, because the value above was already created through it.
    CValueObject* keyValue = engine->CreateDataTypeByName(container->GetKeyType());
    if (keyValue == nullptr) {
        Release(value);
        Trace(std::string("insert to container failure, keytype=") +
              container->GetKeyType().c_str());
        return AW_ERROR_FAILURE;
    }
    if (!keyValue->IsDataType() ||
        context->Evaluate(key, static_cast<CDataTypeBase*>(keyValue)) != AW_OK) {
        Release(keyValue);
        Release(value);
        Trace(" no key");
        return AW_ERROR_FAILURE;
    }
    // On success the container holds both the key and the value, so neither is released here.
    if (container->Insert(keyValue, value) != AW_OK) {
        Trace("insert to container failure, keystring=" + key);
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// Replaces the entry stored under a key. The value and key are built first, their types are
// checked against the container, and only then is the old entry removed and the new pair inserted.
int CXmlUpdate::Execute(CXmlContext* context) {
    const std::string& name = Attr(1);
    const std::string& key = Attr(2);
    const std::string& text = Attr(3);
    if (name.empty()) {
        Trace("CXmlUpdate::Execute no name");
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    CDataTypeContainer* container = nullptr;
    const int found = FindContainer(context, name, &variable, &container);
    if (found != AW_OK) {
        Trace("variable not defined with name:" + name);
        return found;
    }
    if (variable == nullptr) {
        Trace(" name is null");
        return AW_ERROR_FAILURE;
    }
    if (container == nullptr) {
        Trace("not container type");
        return AW_ERROR_FAILURE;
    }
    // Update needs both a value and a key. The value text is checked before anything is built, and
    // the key text is checked after the value exists.
    if (text.empty()) {
        return AW_ERROR_FAILURE;
    }
    bool made = false;
    CValueObject* value = MakeValue(context, container->GetValueType(), text, made);
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The value is already built, so an empty key has to give it back before failing.
    if (key.empty()) {
        Release(value);
        return AW_ERROR_FAILURE;
    }
    CValueObject* keyValue = MakeValue(context, container->GetKeyType(), key, made);
    if (keyValue == nullptr) {
        Release(value);
        return AW_ERROR_FAILURE;
    }
    // The old entry goes only when the new pair is one the container will
    // take: a pair it refuses would otherwise lose the stored value.
    if (keyValue->GetTypeName() != container->GetKeyType() ||
        value->GetTypeName() != container->GetValueType()) {
        Trace(std::string("update type mismatch, keytype=") + container->GetKeyType().c_str() +
              ",valuetype=" + container->GetValueType().c_str());
        Release(keyValue);
        Release(value);
        return AW_ERROR_FAILURE;
    }
    // A hash map drops the entry under the key first; an indexed container
    // (an array, keyed by index) assigns at the index and must not remove
    // elements that merely equal the key.
    if (container->GetTypeId() == VALUE_TYPE_HASHMAP) {
        container->RemoveValue(keyValue);
    }
    // Any failure code from Insert is reported as AW_ERROR_FAILURE.
    return container->Insert(keyValue, value) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

// Attribute 1 names the container and attribute 2 gives the key to remove. A name starting with
// "thisclass." is looked up as a class member through FindClassVariable; any other name is looked
// up with FindVariable.
int CXmlRemove::Execute(CXmlContext* context) {
    const std::string& name = Attr(1);
    const std::string& key = Attr(2);
    if (name.empty()) {
        Trace("CXmlRemove::Execute no name");
        return AW_ERROR_FAILURE;
    }
    static const std::string kThisClass = "thisclass.";
    CValueObject* variable = nullptr;
    if (name.compare(0, kThisClass.size(), kThisClass) == 0) {
        const std::string member = name.substr(kThisClass.size());
        // A bare "thisclass." leaves variable null, which fails below with the "no var" trace.
        if (!member.empty()) {
            const int found = context->FindClassVariable(member, &variable, nullptr);
            if (found != AW_OK) {
                return found;
            }
        }
    } else {
        const int found = context->FindVariable(name, &variable);
        if (found != AW_OK) {
            // This path writes to standard output with printf rather than through MarkupvmTrace.
            printf("CXmlRemove::Execute Error! variable not defined with name:%s\n", name.c_str());
            return found;
        }
    }
    if (variable == nullptr) {
        Trace("CXmlRemove::Execute no var");
        return AW_ERROR_FAILURE;
    }
    // Only container variables can have entries removed.
    if (!variable->IsDataType() || !static_cast<CDataTypeBase*>(variable)->IsContainer()) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeContainer* container = static_cast<CDataTypeContainer*>(variable);
    // An empty key removes nothing and still succeeds.
    if (key.empty()) {
        return AW_OK;
    }
    bool made = false;
    // The key is built with the container's key type, so the key text is matched as that type. For
    // example, text "3" for an integer-keyed container becomes the integer 3.
    CValueObject* keyValue = MakeValue(context, container->GetKeyType(), key, made);
    if (keyValue == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The key value is only used for the search, so it is released whatever RemoveValue answers.
    const int removed = container->RemoveValue(keyValue);
    Release(keyValue);
    return removed == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

// Attributes are the container name, the key text, the output variable name and the optional
// reference flag.
int CXmlLookup::Execute(CXmlContext* context) {
    const std::string& name = Attr(1);
    const std::string& key = Attr(2);
    const std::string& output = Attr(3);
    const std::string& reference = Attr(4);
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Only an empty flag, "true" or "false" is accepted. An empty flag and "false" both select
    // copying into the output variable.
    if (!reference.empty() && reference != "true" && reference != "false") {
        return AW_ERROR_FAILURE;
    }
    if (name.empty()) {
        Trace("no name");
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    CDataTypeContainer* container = nullptr;
    const int found = FindContainer(context, name, &variable, &container);
    if (found != AW_OK) {
        Trace("variable not defined with name:" + name);
        return found;
    }
    if (variable == nullptr) {
        Trace("no name, null");
        return AW_ERROR_FAILURE;
    }
    if (container == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (key.empty()) {
        Trace("key not");
        return AW_ERROR_FAILURE;
    }
    // The engine was checked above, so this call does not need its own null test.
    CValueObject* keyValue =
        context->GetContextEngine()->CreateDataTypeByName(container->GetKeyType());
    if (keyValue == nullptr) {
        return AW_ERROR_FAILURE;
    }
    const int evaluated = keyValue->IsDataType()
                              ? context->Evaluate(key, static_cast<CDataTypeBase*>(keyValue))
                              : AW_ERROR_FAILURE;
    if (evaluated != AW_OK) {
        Release(keyValue);
        Trace("key not defined with name:" + key);
        return evaluated;
    }
    // GetValue hands back the element still owned by the container. It is either aliased below or
    // copied out by Assign.
    CValueObject* stored = nullptr;
    const int got = container->GetValue(keyValue, stored);
    Release(keyValue);
    // A missing key is answered with AW_ERROR_NOT_FOUND rather than a general failure, so callers
    // can tell the two apart.
    if (got != AW_OK || stored == nullptr) {
        Trace("lookup key not found, name=" + name + ",key=" + key);
        return AW_ERROR_NOT_FOUND;
    }
    // The output name is checked only after a successful lookup, so a missing key is still
    // reported as not found even without an output name.
    if (output.empty()) {
        Trace("lookup no output");
        return AW_ERROR_FAILURE;
    }
    if (reference == "true") {
        // The output name shows the stored value itself; a variable this
        // context owns under that name is not given up for it.  The element
        // stays the container's: once the container lets it go (clear,
        // remove, an update of its key, another run clearing a shared
        // container) every later use of the name is refused with a trace
        // and fails its step, instead of reaching the freed element.
        if (context->GetVariables().count(output) != 0) {
            Trace("lookup reference output is a variable, output=" + output);
            return AW_ERROR_FAILURE;
        }
        context->RemoveVariable(output);
        return context->AddReference(output, stored) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
    }
    // Without the reference flag, the output must already be a variable in scope; its current
    // value is overwritten through Assign.
    CValueObject* target = nullptr;
    if (context->FindVariable(output, &target) != AW_OK || target == nullptr) {
        Trace("lookup can not find the output variable, output=" + output);
        return AW_ERROR_FAILURE;
    }
    return target->Assign(stored) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

// Calls Clear on the named variable whatever its type; unlike the other steps here, it does not
// check that the variable is a container.
int CXmlClear::Execute(CXmlContext* context) {
    const std::string& name = Attr(1);
    if (name.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    const int found = context->FindVariable(name, &variable);
    if (found != AW_OK) {
        return found;
    }
    if (variable == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Clear is the variable's own virtual method, so what it empties depends on the variable's
    // type.
    variable->Clear();
    return AW_OK;
}
