/*
 * Builds the script's host objects "application", "event", "context", "global" and "thisclass",
 * the script face of class objects, and their natives and property getters. Define initialises
 * each host class through the manager, which makes and keeps its prototype. It then makes one
 * object of each, wraps every one but "application" in a JSHostProxy of its kind, and defines them
 * on the global. Last it hands the objects and their targets to the manager through
 * SetHostObjects. The natives hold no state: at each call they ask the manager, found from the
 * context's private data, for the current session, event, execution context or global context. The
 * proxy getters at the end pass property reads on to the JSGetProperty of each class.
 */
#include "engine/JSHostObjects.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>

#include "engine/ApplicationObject.h"
#include "engine/ClassObject.h"
#include "engine/JSEngineMgr.h"
#include "engine/JSHostProxy.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/StringUtils.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWProcess.h"
#include "nimbbase/AWTimeValue.h"
#include "values/DataTypeArray.h"
#include "values/DataTypeBase.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeString.h"
#include "values/ValueNatives.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <json/json.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// Every host class reserves the manager's VALUE_SLOT_COUNT slots, the places SLOT_VALUE and
// SLOT_OBJECT_ID name, so that SetPrivate can store a value's address and object id on the object.
// All its class hooks are left null.
#define HOST_CLASS(name)                                                                    \
    {                                                                                       \
        name, JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT), nullptr, nullptr, \
            nullptr, nullptr                                                                \
    }

// The manager is the context's private data. It is null for a context no manager set up, and most
// natives then fail.
CJSEngineMgr* Manager(JSContext* cx) {
    return CJSEngineMgr::FromContext(cx);
}

// Null-safe: a missing manager gives a missing engine, so callers test one pointer instead of two.
CMarkupvm* Engine(CJSEngineMgr* mgr) {
    return mgr != nullptr ? mgr->GetEngine() : nullptr;
}

// The text of a property id; false for ids that are not names or indexes.
bool IdToName(JSContext* cx, JS::HandleId id, std::string& name) {
    // Only string ids (names) and int ids (indexes) give a text. Symbols and every other kind
    // answer false with name left as it was, which callers see as an empty name.
    if (id.isString()) {
        // A name (an atom) is copied straight into name, as Latin-1 bytes
        // like every other text the engine takes from a script.
        JSString* str = id.toString();
        // The length counts UTF-16 units, and the Latin-1 encoding writes one byte per unit, so a
        // buffer of exactly length bytes takes the whole name.
        const size_t length = JS_GetStringLength(str);
        name.resize(length);
        // With length 0 the encode call is skipped: an empty name answers true with name empty,
        // and the getters below treat that as nothing to look up.
        if (length > 0 && !JS_EncodeStringToBuffer(cx, str, name.data(), length)) {
            JS_ClearPendingException(cx);
            name.clear();
            return false;
        }
        return true;
    }
    if (!id.isInt()) {
        return false;
    }
    // An index such as obj[3] has no string; it is made into the value 3 first and then into its
    // text "3".
    JS::RootedValue idValue(cx);
    if (!JS_IdToValue(cx, id, &idValue)) {
        JS_ClearPendingException(cx);
        return false;
    }
    CAWString text = CJSEngineMgr::JsvaluetoString(cx, idValue);
    name.assign(text.c_str(), text.size());
    return true;
}

// A value handed to the script: its object, or null when it makes none.
void AnswerObject(JSContext* cx, JS::MutableHandleValue out, CValueObject* value) {
    // Each call asks the value for a new script object, so the same value read twice gives two
    // distinct script objects that show it.
    JSObject* obj = value != nullptr ? value->CreateJSObject(cx) : nullptr;
    if (obj != nullptr) {
        out.setObject(*obj);
    } else {
        out.setNull();
    }
}

// As AnswerObject, but undefined when the value makes no object.
void AnswerObjectOrUndefined(JSContext* cx, JS::MutableHandleValue out, CValueObject* value) {
    JSObject* obj = value != nullptr ? value->CreateJSObject(cx) : nullptr;
    if (obj != nullptr) {
        out.setObject(*obj);
    } else {
        out.setUndefined();
    }
}

// An argument converted into a string value's text.
bool ArgumentText(CJSEngineMgr* mgr, JS::HandleValue value, CAWString& out) {
    // Answers true only with both a manager and an engine, and only when NameArgument turns the
    // argument into out.
    return mgr != nullptr && mgr->GetEngine() != nullptr &&
           ValueNatives::NameArgument(mgr, mgr->GetEngine(), value, out);
}

// A proxy of kind over a new object of clasp (whose prototype the manager
// keeps); null when either cannot be made.
JSObject* NewHostObject(JSContext* cx, const JSClass* clasp, const JSHostProxy::EKind* kind,
                        JS::MutableHandleObject targetOut) {
    // Without a manager there is no prototype to take, so nothing is made.
    CJSEngineMgr* mgr = Manager(cx);
    if (mgr == nullptr) {
        return nullptr;
    }
    // Null when the class was never initialised through InitHostClass. Define therefore
    // initialises every class before it makes any object.
    JS::RootedObject proto(cx, mgr->GetHostPrototype(clasp));
    if (!proto) {
        return nullptr;
    }
    JS::RootedObject target(cx, JS_NewObjectWithGivenProto(cx, clasp, proto));
    if (!target) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    // The target is handed back before the proxy is made, so the caller holds the slot-bearing
    // object even when JSHostProxy::New fails.
    targetOut.set(target);
    // No kind means no proxy: the target itself is the host object, as for "application".
    if (kind == nullptr) {
        return target;
    }
    return JSHostProxy::New(cx, target, *kind);
}

// ---------------------------------------------------------------------------
// "application"

// Natives whose result is not set answer undefined (the call's result slot
// would otherwise still hold the function called).
bool AppSleep(JSContext* cx, unsigned argc, JS::Value* vp) {
    (void)cx;
    // sleep ignores its arguments and returns at once.
    JS::CallArgsFromVp(argc, vp).rval().setUndefined();
    return true;
}

// The application object of the session whose context is current; null
// when no session's context is current.
CApplication* CurrentApplication(JSContext* cx) {
    // Follows the chain manager, current session, application; any missing link gives null.
    CJSEngineMgr* mgr = Manager(cx);
    CXmlSession* session = mgr != nullptr ? mgr->GetCurrentSession() : nullptr;
    return session != nullptr ? session->GetApplication() : nullptr;
}

bool AppGetOutputParams(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CApplication* application = CurrentApplication(cx);
    if (application == nullptr) {
        // Returning false with no pending exception ends the script run with no error that the
        // script can catch. Most natives here fail that way.
        return false;
    }
    CDataTypeParams* params = nullptr;
    // params stays null when the application gives none, and AnswerObject then answers null.
    application->GetOutputParams(params);
    AnswerObject(cx, args.rval(), params);
    return true;
}

bool AppGetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The parameter name must be a script string; a number such as getParam(1) fails instead of
    // being converted.
    if (args.length() == 0 || !args[0].isString()) {
        return false;
    }
    CApplication* application = CurrentApplication(cx);
    if (application == nullptr) {
        return false;
    }
    CValueObject* value = nullptr;
    if (application->GetParam(CJSEngineMgr::JsvaluetoString(cx, args[0]), value) != AW_OK) {
        return false;
    }
    // VartoJsvalue answers undefined for a missing value and true. Only when it fails is undefined
    // set again here, so the call still succeeds.
    if (!Manager(cx)->VartoJsvalue(value, args.rval())) {
        args.rval().setUndefined();
    }
    return true;
}

bool AppSetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CJSEngineMgr* mgr = Manager(cx);
    CMarkupvm* engine = Engine(mgr);
    if (args.length() < 2 || engine == nullptr) {
        return false;
    }
    // Checked after the argument count, so setParam(1) fails silently while setParam(1, "x")
    // prints its message first.
    if (!args[0].isString()) {
        printf("Error! application.setParam(a,b); Variable A must be a string!\n");
        return false;
    }
    CAWString text;
    // The second argument may be any value that ArgumentText can turn into text; e.g.
    // setParam("n", 5) stores a string value made from 5.
    if (!ArgumentText(mgr, args[1], text)) {
        return false;
    }
    CApplication* application = CurrentApplication(cx);
    if (application == nullptr) {
        return false;
    }
    // The set takes over a value of its own.
    CValueObject* made = engine->CreateDataType(VALUE_TYPE_STRING);
    if (made == nullptr) {
        return false;
    }
    static_cast<CDataTypeString*>(made)->SetValue(text);
    // The name is taken from the first argument only now, after the new value exists.
    application->SetParam(CJSEngineMgr::JsvaluetoString(cx, args[0]), made);
    args.rval().setUndefined();
    return true;
}

const JSFunctionSpec kApplicationFunctions[] = {
    JS_FN("sleep", AppSleep, 0, 0), JS_FN("getOutputParams", AppGetOutputParams, 0, 0),
    JS_FN("getParam", AppGetParam, 1, 0), JS_FN("setParam", AppSetParam, 2, 0), JS_FS_END};

// ---------------------------------------------------------------------------
// "event"

CXmlEvent* CurrentEvent(JSContext* cx) {
    CJSEngineMgr* mgr = Manager(cx);
    // GetCurrentEvent climbs from the current context to the nearest one that has an event.
    return mgr != nullptr ? mgr->GetCurrentEvent() : nullptr;
}

bool EventGetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() == 0 || !args[0].isString()) {
        return false;
    }
    CXmlEvent* event = CurrentEvent(cx);
    if (event == nullptr) {
        return false;
    }
    CAWString name = CJSEngineMgr::JsvaluetoString(cx, args[0]);
    CValueObject* value = nullptr;
    if (event->GetParamValue(name, value) != AW_OK) {
        // A missing parameter fails the call, unlike a found parameter that makes no object, which
        // answers undefined and succeeds.
        args.rval().setUndefined();
        return false;
    }
    AnswerObjectOrUndefined(cx, args.rval(), value);
    return true;
}

bool EventGetParams(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CXmlEvent* event = CurrentEvent(cx);
    if (event == nullptr) {
        return false;
    }
    // A null parameter set, or one that makes no object, answers null.
    AnswerObject(cx, args.rval(), event->GetParams());
    return true;
}

bool EventGetName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CXmlEvent* event = CurrentEvent(cx);
    if (event == nullptr) {
        return false;
    }
    return ValueNatives::AnswerText(cx, args, event->GetName().c_str());
}

// One native for each event block: the member pointer picks GetMessageBlock or GetPayload at
// compile time.
template <CDataTypeMessageBlock* (CXmlEvent::*Block)()>
bool EventBlock(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Set first so that a found event whose block is null or makes no object still answers
    // undefined.
    args.rval().setUndefined();
    CXmlEvent* event = CurrentEvent(cx);
    if (event == nullptr) {
        return false;
    }
    AnswerObjectOrUndefined(cx, args.rval(), (event->*Block)());
    return true;
}

const JSFunctionSpec kEventFunctions[] = {
    JS_FN("getParam", EventGetParam, 1, 0),
    JS_FN("getParams", EventGetParams, 0, 0),
    JS_FN("getName", EventGetName, 0, 0),
    JS_FN("getMessageBlock", EventBlock<&CXmlEvent::GetMessageBlock>, 0, 0),
    JS_FN("getPayload", EventBlock<&CXmlEvent::GetPayload>, 0, 0),
    JS_FS_END};

// ---------------------------------------------------------------------------
// "context"

CXmlContext* CurrentContext(JSContext* cx) {
    CJSEngineMgr* mgr = Manager(cx);
    // Null when the current context is gone or is not an execution context, and every "context"
    // native then fails.
    return mgr != nullptr ? mgr->GetCurrentXmlContext() : nullptr;
}

bool CtxHasError(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CXmlContext* context = CurrentContext(cx);
    if (context == nullptr) {
        return false;
    }
    // Starts false, so a context that does not write has answers false.
    bool has = false;
    context->HasErrors(has);
    args.rval().setBoolean(has);
    return true;
}

bool CtxAddError(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CJSEngineMgr* mgr = Manager(cx);
    CXmlContext* context = CurrentContext(cx);
    if (context == nullptr || Engine(mgr) == nullptr || args.length() < 2) {
        return false;
    }
    int32_t code = 0;
    // ToInt32 truncates and wraps rather than refusing: 2.9 gives 2 and "abc" gives 0. It fails
    // only when the conversion throws, e.g. in an object's valueOf.
    if (!JS::ToInt32(cx, args[0], &code)) {
        JS_ClearPendingException(cx);
        return false;
    }
    CAWString message;
    if (!ArgumentText(mgr, args[1], message)) {
        return false;
    }
    // Copied with its size, so bytes after an embedded nul stay in the message.
    context->AddError(code, std::string(message.c_str(), message.size()));
    args.rval().setUndefined();
    return true;
}

bool CtxClearError(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CXmlContext* context = CurrentContext(cx);
    if (context == nullptr) {
        return false;
    }
    context->ClearErrors();
    args.rval().setUndefined();
    return true;
}

bool CtxGetErrorMessage(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CXmlContext* context = CurrentContext(cx);
    if (context == nullptr) {
        return false;
    }
    std::string errors;
    context->GetErrors(errors);
    return ValueNatives::AnswerText(cx, args, errors.c_str());
}

bool CtxExecShell(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Without a command there is nothing to run.
    if (args.length() > 0) {
        CAWString command = CJSEngineMgr::JsvaluetoString(cx, args[0]);
        if (!command.empty()) {
            // The command's status is dropped: execshell answers true whether or not the command
            // ran or succeeded, and also when there was no command.
            int status = system(command.c_str());
            (void)status;
        }
    }
    args.rval().setBoolean(true);
    return true;
}

bool CtxCurrentMs(JSContext* cx, unsigned argc, JS::Value* vp) {
    (void)cx;
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CAWTimeValue now = CAWTimeValue::GetTimeOfDay();
    // Milliseconds since the epoch: sec 5, usec 123456 gives 5000 + 123 = 5123.
    int64_t ms = static_cast<int64_t>(now.GetSec()) * 1000 + now.GetUsec() / 1000;
    // Only the low 32 bits are kept and read as signed, so the value wraps every 2^32 ms and is
    // negative in the upper half of that range.
    args.rval().setInt32(static_cast<int32_t>(static_cast<uint32_t>(ms)));
    return true;
}

bool CtxPrint(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CJSEngineMgr* mgr = Manager(cx);
    CMarkupvm* engine = Engine(mgr);
    if (engine == nullptr) {
        return false;
    }
    CAWString text;
    // args.get(0) is undefined when print has no argument. Text that cannot be converted is
    // skipped, and the call still succeeds.
    if (ArgumentText(mgr, args.get(0), text)) {
        engine->GetLogger().Write(text, 255);
    }
    args.rval().setUndefined();
    return true;
}

CMarkupvm* ContextEngine(JSContext* cx) {
    // The engine comes from the current context itself, not from the manager, so the id natives
    // below need a live execution context.
    CXmlContext* context = CurrentContext(cx);
    return context != nullptr ? context->GetContextEngine() : nullptr;
}

bool CtxNewBundleId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CMarkupvm* engine = ContextEngine(cx);
    if (engine == nullptr) {
        return false;
    }
    // Answered as a double, so ids above the int32 range stay exact up to 2^53.
    args.rval().setNumber(static_cast<double>(engine->AllocID()));
    return true;
}

bool CtxAllocResourceId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CMarkupvm* engine = ContextEngine(cx);
    if (engine == nullptr) {
        return false;
    }
    // The id is taken as unsigned 32 bits and answered as its decimal text, not as a number.
    std::string text = std::to_string(static_cast<uint32_t>(engine->AllocResourceId()));
    return ValueNatives::AnswerText(cx, args, text.c_str());
}

bool CtxGetMainBundleId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CMarkupvm* engine = ContextEngine(cx);
    if (engine == nullptr) {
        return false;
    }
    args.rval().setInt32(engine->GetMainBundleId());
    return true;
}

bool CtxGetCurrentBundleId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CXmlContext* context = CurrentContext(cx);
    if (context == nullptr) {
        return false;
    }
    CXmlSession* session = context->GetSession();
    // -1 stands for a context without a session.
    args.rval().setInt32(session != nullptr ? session->GetSessionId() : -1);
    return true;
}

// The checks every container factory makes before it creates anything:
// false with answer set when the native ends here.
bool BeginFactory(JSContext* cx, const JS::CallArgs& args, unsigned count, unsigned typeArgs,
                  bool& answer) {
    // Every early exit answers undefined. The count message is printed for any wrong count, too
    // many as well as too few.
    args.rval().setUndefined();
    if (args.length() != count) {
        printf(
            "Error! call to createContainer has not enough number of arguments. "
            "type/keytype/valuetype/arraysize. Get zero");
        // A wrong argument count is not a failure: e.g. createHashMap("string") prints, answers
        // undefined and succeeds.
        answer = true;
        return false;
    }
    // Only the first typeArgs arguments must be strings. createArray passes 1, so its size may be
    // a number.
    for (unsigned i = 0; i < typeArgs; ++i) {
        if (!args[i].isString()) {
            printf("type arguments error\n");
            answer = false;
            return false;
        }
    }
    CJSEngineMgr* mgr = Manager(cx);
    // Checked last, so argument errors are found even without a current context.
    if (CurrentContext(cx) == nullptr || Engine(mgr) == nullptr) {
        answer = false;
        return false;
    }
    return true;
}

// Hands a new factory value to the script: the manager remembers it as one
// that the destroy natives may destroy.
bool AnswerFactoryValue(JSContext* cx, const JS::CallArgs& args, CValueObject* value) {
    // Remembered before the script object is made, so a value that makes no object (answered
    // undefined) stays registered.
    Manager(cx)->RememberFactoryValue(value);
    AnswerObjectOrUndefined(cx, args.rval(), value);
    return true;
}

bool CtxCreateHashMap(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    bool answer = false;
    if (!BeginFactory(cx, args, 2, 2, answer)) {
        return answer;
    }
    CAWString keyType = CJSEngineMgr::JsvaluetoString(cx, args[0]);
    CAWString valueType = CJSEngineMgr::JsvaluetoString(cx, args[1]);
    // BeginFactory only checked that both are strings; empty texts such as createHashMap("",
    // "long") fail here, before anything is created.
    if (keyType.empty() || valueType.empty()) {
        return false;
    }
    CValueObject* map = Engine(Manager(cx))->CreateDataType(VALUE_TYPE_HASHMAP);
    if (map == nullptr) {
        return false;
    }
    static_cast<CDataTypeBase*>(map)->SetKeyType(keyType);
    static_cast<CDataTypeBase*>(map)->SetValueType(valueType);
    return AnswerFactoryValue(cx, args, map);
}

// createList and createVector share this body; TypeId picks the container type, and the single
// string argument becomes its value type.
template <int TypeId>
bool CtxCreateSequence(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    bool answer = false;
    if (!BeginFactory(cx, args, 1, 1, answer)) {
        return answer;
    }
    CValueObject* sequence = Engine(Manager(cx))->CreateDataType(TypeId);
    if (sequence == nullptr) {
        return false;
    }
    static_cast<CDataTypeBase*>(sequence)->SetValueType(CJSEngineMgr::JsvaluetoString(cx, args[0]));
    return AnswerFactoryValue(cx, args, sequence);
}

bool CtxCreateArray(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    bool answer = false;
    if (!BeginFactory(cx, args, 2, 1, answer)) {
        return answer;
    }
    CValueObject* array = Engine(Manager(cx))->CreateDataType(VALUE_TYPE_ARRAY);
    if (array == nullptr) {
        return false;
    }
    CAWString valueType = CJSEngineMgr::JsvaluetoString(cx, args[0]);
    CAWString size = CJSEngineMgr::JsvaluetoString(cx, args[1]);
    // Evaluate takes the value type and the size as texts: createArray("long", 10) hands it "long"
    // and "10".
    if (static_cast<CDataTypeBase*>(array)->Evaluate(CurrentContext(cx), CAWString(), CAWString(),
                                                     CAWString(), valueType, size) != AW_OK) {
        // A container whose creation failed is not handed out, nor kept.
        array->Destroy();
        args.rval().setUndefined();
        return true;
    }
    return AnswerFactoryValue(cx, args, array);
}

// Destroys a value that a factory of this manager made, of exactly typeId.
bool DestroyFactoryValue(JSContext* cx, const JS::CallArgs& args, int typeId,
                         const char* missingText) {
    // As with the factories, a missing argument prints and succeeds with undefined.
    args.rval().setUndefined();
    if (args.length() == 0) {
        printf("%s", missingText);
        return true;
    }
    CJSEngineMgr* mgr = Manager(cx);
    CValueObject* value = nullptr;
    // JsvaluetoVar must find a live value, and its type must match exactly: destroyList on a
    // vector fails.
    if (mgr == nullptr || !mgr->JsvaluetoVar(args[0], &value) || value->GetTypeId() != typeId) {
        return false;
    }
    // Only what a factory handed out may go: a variable of a page, an
    // element of a container or an event's block belongs to its owner.
    if (!mgr->TakeFactoryValue(value)) {
        MarkupvmTrace("destroy refused: the value was not made by a create function");
        return false;
    }
    // Script objects that still show the value keep its address and id, and the id check in
    // GetPrivate lets them recognise that it is gone.
    value->Clear();
    value->Destroy();
    return true;
}

template <int TypeId>
bool CtxDestroyContainer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return DestroyFactoryValue(
        cx, args, TypeId,
        "Error! call to destroyContainer has not enough number of arguments. Get zero");
}

bool CtxCreateMessageBlock(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() == 0) {
        printf(
            "Error! call to newClass has not enough number of arguments. "
            "type/keytype/valuetype/arraysize. Get zero");
        args.rval().setUndefined();
        return true;
    }
    CMarkupvm* engine = Engine(Manager(cx));
    if (CurrentContext(cx) == nullptr || engine == nullptr) {
        return false;
    }
    int32_t size = 0;
    // ToInt32 wraps modulo 2^32, so 4294967312 becomes 16 and 3000000000 becomes negative and is
    // refused below.
    if (!JS::ToInt32(cx, args[0], &size)) {
        JS_ClearPendingException(cx);
        return false;
    }
    if (size < 0) {
        MarkupvmTrace(("createMessageBlock refused, size=" + std::to_string(size)).c_str());
        return false;
    }
    CValueObject* value = engine->CreateDataType(VALUE_TYPE_MESSAGEBLOCK);
    // A type that cannot be created answers undefined and succeeds, while a missing context or
    // engine fails.
    if (value == nullptr) {
        args.rval().setUndefined();
        return true;
    }
    // A block of size bytes made on the stack; createMessageBlock(0) appends an empty block.
    CAWMessageBlock local(static_cast<size_t>(size), nullptr, 0, 0);
    static_cast<CDataTypeMessageBlock*>(value)->Append(&local);
    return AnswerFactoryValue(cx, args, value);
}

bool CtxDestroyMessageBlock(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return DestroyFactoryValue(
        cx, args, VALUE_TYPE_MESSAGEBLOCK,
        "Error! call to destroyMessageBlock has not enough number of arguments. Get zero");
}

bool CtxIsDir(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CJSEngineMgr* mgr = Manager(cx);
    if (args.length() == 0 || Engine(mgr) == nullptr) {
        return false;
    }
    CAWString path;
    if (!ArgumentText(mgr, args[0], path)) {
        args.rval().setUndefined();
        return false;
    }
    struct stat status = {};
    // True only when stat succeeds and the path is a directory; a missing path answers false, not
    // a failure.
    args.rval().setBoolean(stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
    return true;
}

bool CtxIsFile(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CJSEngineMgr* mgr = Manager(cx);
    if (args.length() == 0 || Engine(mgr) == nullptr) {
        args.rval().setUndefined();
        return false;
    }
    CAWString path;
    if (!ArgumentText(mgr, args[0], path)) {
        return false;
    }
    // A file counts when it can be opened for reading in binary mode. The "e" flag asks for
    // close-on-exec where the C library supports it.
    FILE* file = fopen(path.c_str(), "rbe");
    if (file != nullptr) {
        fclose(file);
    }
    args.rval().setBoolean(file != nullptr);
    return true;
}

bool CtxIsValidateJson(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // With no argument the call succeeds with undefined, not false.
    args.rval().setUndefined();
    if (args.length() == 0) {
        return true;
    }
    if (!args[0].isString()) {
        MarkupvmTrace("JSTopology::convertToLink ,no from device\n");
        return false;
    }
    CAWString text = CJSEngineMgr::JsvaluetoString(cx, args[0]);
    Json::Value root;
    bool valid = false;
    try {
        Json::Reader reader;
        // The third argument keeps comments, so text with comments still counts as valid. An
        // exception from the parser counts as invalid.
        valid = reader.parse(std::string(text.c_str(), text.size()), root, true);
    } catch (const std::exception&) {
        valid = false;
    }
    args.rval().setBoolean(valid);
    return true;
}

bool CtxRandJSessionId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Room for the 20 characters asked for and a terminating nul.
    char id[21];
    MakeRandomId(id, 20);
    return ValueNatives::AnswerText(cx, args, id);
}

bool CtxGetEnv(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (args.length() == 0) {
        return true;
    }
    CJSEngineMgr* mgr = Manager(cx);
    if (Engine(mgr) == nullptr) {
        return false;
    }
    CAWString name;
    if (!ArgumentText(mgr, args[0], name)) {
        return false;
    }
    // The variable's value is answered as text.
    return ValueNatives::AnswerText(cx, args, VOS_GetEnv(name));
}

bool CtxSetEnv(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CJSEngineMgr* mgr = Manager(cx);
    if (args.length() < 2 || Engine(mgr) == nullptr) {
        return false;
    }
    CAWString name;
    CAWString value;
    if (!ArgumentText(mgr, args[0], name) || !ArgumentText(mgr, args[1], value)) {
        return false;
    }
    // A failed set answers false and also fails the call, so the script sees no result.
    if (VOS_SetEnv(name, value) != AW_OK) {
        args.rval().setBoolean(false);
        return false;
    }
    args.rval().setBoolean(true);
    return true;
}

bool CtxGetOS(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // A fixed text, whatever the platform.
    return ValueNatives::AnswerText(cx, args, "Win32");
}

// The names scripts call on "context". The number after each native is only the function's length
// property; the natives check their own counts.
const JSFunctionSpec kContextFunctions[] = {
    JS_FN("hasError", CtxHasError, 0, 0),
    JS_FN("addError", CtxAddError, 2, 0),
    JS_FN("clearError", CtxClearError, 0, 0),
    JS_FN("getErrorMessage", CtxGetErrorMessage, 0, 0),
    JS_FN("execshell", CtxExecShell, 1, 0),
    JS_FN("currentms", CtxCurrentMs, 0, 0),
    JS_FN("print", CtxPrint, 1, 0),
    JS_FN("newBundleId", CtxNewBundleId, 0, 0),
    JS_FN("allocResourceId", CtxAllocResourceId, 0, 0),
    JS_FN("getMainBundleId", CtxGetMainBundleId, 0, 0),
    JS_FN("getCurrentBundleId", CtxGetCurrentBundleId, 0, 0),
    JS_FN("createHashMap", CtxCreateHashMap, 2, 0),
    JS_FN("createList", CtxCreateSequence<VALUE_TYPE_LIST>, 1, 0),
    JS_FN("createVector", CtxCreateSequence<VALUE_TYPE_VECTOR>, 1, 0),
    JS_FN("createArray", CtxCreateArray, 2, 0),
    JS_FN("destroyHashMap", CtxDestroyContainer<VALUE_TYPE_HASHMAP>, 1, 0),
    JS_FN("destroyList", CtxDestroyContainer<VALUE_TYPE_LIST>, 1, 0),
    JS_FN("destroyVector", CtxDestroyContainer<VALUE_TYPE_VECTOR>, 1, 0),
    JS_FN("createMessageBlock", CtxCreateMessageBlock, 1, 0),
    JS_FN("destroyMessageBlock", CtxDestroyMessageBlock, 1, 0),
    JS_FN("isDir", CtxIsDir, 1, 0),
    JS_FN("isFile", CtxIsFile, 1, 0),
    JS_FN("IsValidateJson", CtxIsValidateJson, 1, 0),
    JS_FN("randjsessionid", CtxRandJSessionId, 0, 0),
    JS_FN("getEnv", CtxGetEnv, 1, 0),
    JS_FN("setEnv", CtxSetEnv, 2, 0),
    JS_FN("getOS", CtxGetOS, 0, 0),
    JS_FS_END};

// "global" and "thisclass" have no natives: they work only through their property getters.
const JSFunctionSpec kNoFunctions[] = {JS_FS_END};

// Kinds kept as objects because NewHostObject takes a pointer, with null meaning no proxy.
const JSHostProxy::EKind kContextKind = JSHostProxy::KIND_CONTEXT;
const JSHostProxy::EKind kGlobalKind = JSHostProxy::KIND_GLOBAL;
const JSHostProxy::EKind kThisClassKind = JSHostProxy::KIND_THISCLASS;
const JSHostProxy::EKind kEventKind = JSHostProxy::KIND_EVENT;
const JSHostProxy::EKind kClassKind = JSHostProxy::KIND_CLASS;

// "equal" of a class object: exactly one argument showing an object value,
// and a `this` showing a live class object; answers CValueObject::Equal.
bool ClassEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CJSEngineMgr* mgr = Manager(cx);
    // equal takes exactly one argument; equal() or equal(a, b) fails.
    if (mgr == nullptr || args.length() != 1 || !args.thisv().isObject()) {
        return false;
    }
    // `this` may be the proxy; the class check and the slots need the target behind it.
    JSObject* self = JSHostObjects::Unwrap(&args.thisv().toObject());
    if (JS::GetClass(self) != &JSClassObject::s_jsClass) {
        return false;
    }
    CValueObject* object = CJSEngineMgr::GetPrivate(cx, self);
    CValueObject* other = nullptr;
    // The receiver must still be a live class value and the argument a live object value, e.g.
    // thisclass.equal(someObject); anything else fails.
    if (object == nullptr || object->GetTypeId() != VALUE_TYPE_CLASS ||
        !mgr->JsvaluetoVar(args[0], &other) || other->GetTypeId() != VALUE_TYPE_OBJECT) {
        return false;
    }
    args.rval().setBoolean(object->Equal(other));
    return true;
}

const JSFunctionSpec kClassFunctions[] = {JS_FN("equal", ClassEqual, 1, 0), JS_FS_END};

// Defines name on global as the object; false when it cannot be.
bool DefineOnGlobal(JSContext* cx, JS::HandleObject global, const char* name,
                    JS::HandleObject obj) {
    // A null object means its creation failed in Define, which this turns into a failed
    // definition.
    if (!obj) {
        return false;
    }
    // Attributes 0: the property is defined without being enumerable.
    if (!JS_DefineProperty(cx, global, name, obj, 0)) {
        JS_ClearPendingException(cx);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Classes

const JSClass JSApplication::s_jsClass = HOST_CLASS("Application");
// One JSClass for each host object, all made by HOST_CLASS with the value slots; the text is the
// name the engine reports for objects of the class.
const JSClass JSEvent::s_jsClass = HOST_CLASS("Event");
const JSClass JSXMLContext::s_jsClass = HOST_CLASS("Context");
const JSClass JSGlobal::s_jsClass = HOST_CLASS("Global");
const JSClass JSThisClass::s_jsClass = HOST_CLASS("thisclass");
const JSClass JSClassObject::s_jsClass = HOST_CLASS("Class");

namespace {

// The manager makes the prototype with the natives and keeps it for NewHostObject; null without a
// manager.
JSObject* InitHost(JSContext* cx, const JSClass* clasp, const JSFunctionSpec* functions) {
    CJSEngineMgr* mgr = Manager(cx);
    return mgr != nullptr ? mgr->InitHostClass(clasp, functions) : nullptr;
}

}  // namespace

// Every JSInit ignores global and parentProto: prototypes live in the manager, not on the global.
JSObject* JSApplication::JSInit(JSContext* cx, JS::HandleObject global,
                                JS::HandleObject parentProto) {
    (void)global;
    (void)parentProto;
    return InitHost(cx, &s_jsClass, kApplicationFunctions);
}

JSObject* JSEvent::JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto) {
    (void)global;
    (void)parentProto;
    return InitHost(cx, &s_jsClass, kEventFunctions);
}

JSObject* JSXMLContext::JSInit(JSContext* cx, JS::HandleObject global,
                               JS::HandleObject parentProto) {
    (void)global;
    (void)parentProto;
    return InitHost(cx, &s_jsClass, kContextFunctions);
}

JSObject* JSGlobal::JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto) {
    (void)global;
    (void)parentProto;
    return InitHost(cx, &s_jsClass, kNoFunctions);
}

JSObject* JSThisClass::JSInit(JSContext* cx, JS::HandleObject global,
                              JS::HandleObject parentProto) {
    (void)global;
    (void)parentProto;
    return InitHost(cx, &s_jsClass, kNoFunctions);
}

JSObject* JSClassObject::JSInit(JSContext* cx, JS::HandleObject global,
                                JS::HandleObject parentProto) {
    (void)global;
    (void)parentProto;
    return InitHost(cx, &s_jsClass, kClassFunctions);
}

JSObject* JSClassObject::Create(JSContext* cx, CClassObject* object) {
    JS::RootedObject target(cx);
    JS::RootedObject obj(cx, NewHostObject(cx, &s_jsClass, &kClassKind, &target));
    // The value goes into the target's slots, not the proxy's; a failed SetPrivate drops the new
    // object and answers null.
    if (!obj || !CJSEngineMgr::SetPrivate(cx, target, object)) {
        return nullptr;
    }
    return obj;
}

JSObject* CClassObject::CreateJSObject(JSContext* cx) {
    // A new proxy per call, so several script objects may show one class object.
    return JSClassObject::Create(cx, this);
}

bool JSClassObject::JSGetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                                  JS::MutableHandleValue vp) {
    (void)obj;
    // Every success path that finds nothing answers undefined, because the result is set before
    // any lookup.
    vp.setUndefined();
    std::string name;
    IdToName(cx, id, name);
    // An id that gives no name, such as a symbol, reads as undefined and succeeds.
    if (name.empty()) {
        return true;
    }
    // Reads resolve against the current this-class object, whichever class
    // object's script object is read.
    CJSEngineMgr* mgr = Manager(cx);
    CXmlContext* context = mgr != nullptr ? mgr->GetCurrentXmlContext() : nullptr;
    CClassObject* current = nullptr;
    // Without a current execution context that has a this-class object, every read fails.
    if (context == nullptr || context->GetThisClassObject(&current) != AW_OK ||
        current == nullptr) {
        return false;
    }
    // "this" answers the current this-class object itself.
    if (name == "this") {
        AnswerObjectOrUndefined(cx, vp, current);
        return true;
    }
    CValueObject* member = nullptr;
    // Only public variables are found, and any other name reads as undefined.
    if (current->FindPublicVariable(name, &member) == AW_OK) {
        AnswerObjectOrUndefined(cx, vp, member);
    }
    return true;
}

JSObject* JSEvent::Create(JSContext* cx, CXmlEvent* event) {
    JS::RootedObject target(cx);
    JS::RootedObject obj(cx, NewHostObject(cx, &s_jsClass, &kEventKind, &target));
    // As for class objects, the value is stored on the target behind the event-kind proxy.
    if (!obj || !CJSEngineMgr::SetPrivate(cx, target, event)) {
        return nullptr;
    }
    return obj;
}

JSObject* JSXMLContext::Create(JSContext* cx, CXmlContext* context) {
    JS::RootedObject target(cx);
    JS::RootedObject obj(cx, NewHostObject(cx, &s_jsClass, &kContextKind, &target));
    // The context is stored on the target behind the context-kind proxy.
    if (!obj || !CJSEngineMgr::SetPrivate(cx, target, context)) {
        return nullptr;
    }
    return obj;
}

JSObject* JSThisClass::Create(JSContext* cx, CXmlEvent* event) {
    JS::RootedObject target(cx);
    JS::RootedObject obj(cx, NewHostObject(cx, &s_jsClass, &kThisClassKind, &target));
    // The value is stored on the target behind the thisclass-kind proxy.
    if (!obj || !CJSEngineMgr::SetPrivate(cx, target, event)) {
        return nullptr;
    }
    return obj;
}

bool JSThisClass::JSConstructor(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Only a construction makes an object; a plain call succeeds at once without setting the
    // result.
    if (!args.isConstructing()) {
        return true;
    }
    // A plain object of the class that was constructed, without a value.
    JS::RootedObject callee(cx, &args.callee());
    JS::RootedValue protoValue(cx);
    // The prototype is read from the constructor called; a missing or non-object prototype fails
    // the construction.
    if (!JS_GetProperty(cx, callee, "prototype", &protoValue) || !protoValue.isObject()) {
        JS_ClearPendingException(cx);
        return false;
    }
    JS::RootedObject proto(cx, &protoValue.toObject());
    // The new object takes the prototype's class, and with it that class's reserved slots, but no
    // value is set, so GetPrivate finds nothing in it.
    JSObject* obj = JS_NewObjectWithGivenProto(cx, JS::GetClass(proto), proto);
    if (obj == nullptr) {
        JS_ClearPendingException(cx);
        return false;
    }
    args.rval().setObject(*obj);
    return true;
}

// The object owns nothing that must be released: its slots only name a value and its id.
void JSThisClass::JSDestructor(JS::GCContext* gcx, JSObject* obj) {
    (void)gcx;
    (void)obj;
}

bool JSThisClass::JSSetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                                JS::HandleValue v) {
    (void)cx;
    (void)obj;
    (void)id;
    (void)v;
    // Every property set through this hook fails, with no exception set.
    return false;
}

bool JSXMLContext::JSGetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                                 JS::MutableHandleValue vp) {
    (void)obj;
    CJSEngineMgr* mgr = Manager(cx);
    if (mgr == nullptr) {
        return false;
    }
    std::string name;
    // Names that cannot be read leave name empty; for "context" an empty name fails instead of
    // answering undefined.
    IdToName(cx, id, name);
    vp.setUndefined();
    if (name.empty()) {
        return false;
    }
    CXmlContext* context = mgr->GetCurrentXmlContext();
    CValueObject* value = nullptr;
    // Variables are looked up in the current execution context; a name it lacks is traced and
    // fails the read.
    if (context == nullptr || context->FindVariable(name, &value) != AW_OK) {
        MarkupvmTrace(("can not find the data type=" + name).c_str());
        return false;
    }
    if (value == nullptr) {
        MarkupvmTrace("data type is null");
        return false;
    }
    // A found value that makes no object reads as null.
    AnswerObject(cx, vp, value);
    return true;
}

bool JSGlobal::JSGetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                             JS::MutableHandleValue vp) {
    (void)obj;
    CJSEngineMgr* mgr = Manager(cx);
    if (mgr == nullptr) {
        return false;
    }
    // Reads fail when the sessions share no global context.
    CXmlContext* global = mgr->GetGlobalContext();
    if (global == nullptr) {
        return false;
    }
    std::string name;
    IdToName(cx, id, name);
    vp.setUndefined();
    if (name.empty()) {
        return true;
    }
    CValueObject* value = nullptr;
    // The lookup is local to the global context; a failed lookup fails the read, while a found
    // null reads as undefined.
    if (global->LookupLocal(name, &value) != AW_OK) {
        return false;
    }
    if (value == nullptr) {
        return true;
    }
    // Converted through the manager, which answers undefined for a value no longer valid.
    return mgr->VartoJsvalue(value, vp);
}

bool JSThisClass::JSGetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                                JS::MutableHandleValue vp) {
    // The value sits on the target, so a proxy passed in is unwrapped first. Anything but a live
    // class value fails the read.
    CValueObject* value = CJSEngineMgr::GetPrivate(cx, JSHostObjects::Unwrap(obj));
    if (value == nullptr || value->GetTypeId() != VALUE_TYPE_CLASS) {
        return false;
    }
    std::string name;
    IdToName(cx, id, name);
    vp.setUndefined();
    CValueObject* member = nullptr;
    // Any variable that FindVariable finds is answered, not only public ones as for class objects.
    // A name not found reads as undefined and succeeds.
    if (static_cast<CClassObject*>(value)->FindVariable(name, &member) == AW_OK) {
        AnswerObjectOrUndefined(cx, vp, member);
    }
    return true;
}

namespace JSHostObjects {

JSObject* Unwrap(JSObject* obj) {
    return JSHostProxy::Unwrap(obj);
}

int Define(JSContext* cx, JS::HandleObject global, CJSEngineMgr* manager) {
    JS::RootedObject none(cx);
    // Every class must be initialised first, since NewHostObject takes the prototypes the manager
    // keeps.
    if (JSApplication::JSInit(cx, global, none) == nullptr ||
        JSEvent::JSInit(cx, global, none) == nullptr ||
        JSXMLContext::JSInit(cx, global, none) == nullptr ||
        JSGlobal::JSInit(cx, global, none) == nullptr ||
        JSThisClass::JSInit(cx, global, none) == nullptr ||
        JSClassObject::JSInit(cx, global, none) == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    // A host object that cannot be made stays null, and DefineOnGlobal below then fails Define.
    JS::RootedObject appTarget(cx);
    JS::RootedObject application(cx,
                                 NewHostObject(cx, &JSApplication::s_jsClass, nullptr, &appTarget));
    JS::RootedObject eventTarget(cx);
    JS::RootedObject event(cx, NewHostObject(cx, &JSEvent::s_jsClass, &kEventKind, &eventTarget));
    JS::RootedObject contextTarget(cx);
    JS::RootedObject context(
        cx, NewHostObject(cx, &JSXMLContext::s_jsClass, &kContextKind, &contextTarget));
    JS::RootedObject globalTarget(cx);
    JS::RootedObject globals(cx,
                             NewHostObject(cx, &JSGlobal::s_jsClass, &kGlobalKind, &globalTarget));
    JS::RootedObject thisTarget(cx);
    JS::RootedObject thisclass(
        cx, NewHostObject(cx, &JSThisClass::s_jsClass, &kThisClassKind, &thisTarget));
    // The event's two properties, which always read as undefined.
    if (eventTarget &&
        (!JS_DefineProperty(cx, eventTarget, "Param", JS::UndefinedHandleValue, JSPROP_ENUMERATE) ||
         !JS_DefineProperty(cx, eventTarget, "Name", JS::UndefinedHandleValue, JSPROP_ENUMERATE))) {
        JS_ClearPendingException(cx);
        return AW_ERROR_NOT_INITIALIZED;
    }
    // Defined in this order; a failure leaves the earlier names on the global.
    if (!DefineOnGlobal(cx, global, "application", application) ||
        !DefineOnGlobal(cx, global, "event", event) ||
        !DefineOnGlobal(cx, global, "context", context) ||
        !DefineOnGlobal(cx, global, "global", globals) ||
        !DefineOnGlobal(cx, global, "thisclass", thisclass)) {
        return AW_ERROR_NOT_INITIALIZED;
    }
    // Handed to the manager only when all five names are defined, so it never shows values through
    // objects that scripts cannot reach.
    manager->SetHostObjects(event, eventTarget, context, contextTarget, globals, thisclass,
                            thisTarget);
    return AW_OK;
}

}  // namespace JSHostObjects

namespace JSHostProxy {

bool ContextGet(JSContext* cx, JS::HandleObject target, JS::HandleId id,
                JS::MutableHandleValue vp) {
    // The proxy getters pass on the target behind the proxy, which JSThisClass::JSGetProperty
    // reads its slots from.
    return JSXMLContext::JSGetProperty(cx, target, id, vp);
}

bool GlobalGet(JSContext* cx, JS::HandleObject target, JS::HandleId id, JS::MutableHandleValue vp) {
    return JSGlobal::JSGetProperty(cx, target, id, vp);
}

bool ThisClassGet(JSContext* cx, JS::HandleObject target, JS::HandleId id,
                  JS::MutableHandleValue vp) {
    return JSThisClass::JSGetProperty(cx, target, id, vp);
}

bool ClassGet(JSContext* cx, JS::HandleObject target, JS::HandleId id, JS::MutableHandleValue vp) {
    return JSClassObject::JSGetProperty(cx, target, id, vp);
}

}  // namespace JSHostProxy
