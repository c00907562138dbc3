/*
 * Helpers shared by the value natives for the first steps of a script call: finding the engine
 * manager, checking the argument, converting it and writing the result. The Begin functions return
 * the manager to go on with, or null with answer holding what the native should return. Equal,
 * SetValue and GetPointer are whole natives over a value object, built on these steps.
 */
#include "values/ValueNatives.h"

#include "engine/MarkupvmTrace.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"

namespace ValueNatives {

bool TakeFirstArgument(const JS::CallArgs& args, bool& answer) {
    // Done stops the call as a success, fail stops it as a failure, and only proceed lets the
    // caller go on.
    switch (CJSEngineMgr::CheckFirstArgument(args)) {
        case CJSEngineMgr::ARGUMENT_DONE:
            answer = true;
            return false;
        case CJSEngineMgr::ARGUMENT_FAIL:
            answer = false;
            return false;
        case CJSEngineMgr::ARGUMENT_PROCEED:
            break;
    }
    return true;
}

bool HasEngine(JSContext* cx) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    return mgr != nullptr && mgr->GetEngine() != nullptr;
}

CJSEngineMgr* BeginConversion(JSContext* cx, const JS::CallArgs& args, bool ready, bool& answer) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    answer = false;
    // answer is false before any check, so a missing object or manager fails the call.
    if (!ready || mgr == nullptr || !TakeFirstArgument(args, answer)) {
        return nullptr;
    }
    return mgr;
}

CJSEngineMgr* BeginOneArgument(JSContext* cx, const JS::CallArgs& args, bool ready, bool& answer) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    answer = false;
    if (!ready || mgr == nullptr) {
        return nullptr;
    }
    // A wrong argument count is not a failure: the result is undefined and the call succeeds.
    if (args.length() != 1) {
        args.rval().setUndefined();
        answer = true;
        return nullptr;
    }
    return mgr;
}

bool TakeDefinedArgument(const JS::CallArgs& args, const char* native, bool nullAnswer,
                         bool& answer) {
    // Null gives the caller's chosen answer and undefined always false; both are traced under the
    // native's name.
    if (args[0].isNull()) {
        MarkupvmTrace((CAWString(native) + " is null").c_str());
        answer = nullAnswer;
        return false;
    }
    if (args[0].isUndefined()) {
        MarkupvmTrace((CAWString(native) + " is void").c_str());
        answer = false;
        return false;
    }
    return true;
}

bool NameArgument(CJSEngineMgr* mgr, CMarkupvm* engine, JS::HandleValue value, CAWString& out) {
    // The script value is converted through a temporary string value bound to the given engine.
    CDataTypeString name(engine);
    if (!mgr->JsvaluetoVar(value, static_cast<CValueObject*>(&name))) {
        return false;
    }
    out = name.GetText();
    return true;
}

bool AnswerText(JSContext* cx, const JS::CallArgs& args, const char* text) {
    // A string that cannot be created fails the call with no result set.
    JSString* str = JS_NewStringCopyZ(cx, text);
    if (str == nullptr) {
        return false;
    }
    args.rval().setString(str);
    return true;
}

bool AnswerText(JSContext* cx, const JS::CallArgs& args, const CAWString& text) {
    return AnswerText(cx, args, text.c_str());
}

bool Equal(JSContext* cx, const JS::CallArgs& args, CValueObject* self) {
    bool answer = false;
    CJSEngineMgr* mgr = BeginConversion(cx, args, self != nullptr, answer);
    if (mgr == nullptr) {
        return answer;
    }
    CValueObject* other = nullptr;
    // A script value that cannot be converted fails the call.
    if (!mgr->JsvaluetoVar(args[0], &other)) {
        return false;
    }
    args.rval().setBoolean(self->Equal(other));
    return true;
}

bool SetValue(JSContext* cx, const JS::CallArgs& args, CValueObject* self) {
    bool answer = false;
    CJSEngineMgr* mgr = BeginConversion(cx, args, self != nullptr, answer);
    if (mgr == nullptr) {
        return answer;
    }
    // The argument is converted straight into self, replacing its value.
    if (!mgr->JsvaluetoVar(args[0], self)) {
        return false;
    }
    args.rval().setUndefined();
    return true;
}

bool GetPointer(JSContext* cx, const JS::CallArgs& args, CValueObject* self) {
    // A native called without its value object fails.
    if (self == nullptr) {
        return false;
    }
    return ValueNativeAnswerPointer(cx, args, self);
}

}  // namespace ValueNatives
