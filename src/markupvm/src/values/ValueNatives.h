// Native bodies that several scalar value types share: the lookup of `this`
// as a live value of one type, the first-argument rule of "equal" and
// "setValue", and the "equal", "setValue" and "getPointer" natives that work
// through the value interface alone.
#pragma once

#include <jsapi.h>
#include <js/CallArgs.h>

#include "engine/JSEngineMgr.h"
#include "nimbbase/AWString.h"
#include "values/ValueObject.h"

class CMarkupvm;

namespace ValueNatives {

// The live value of typeId behind `this`, which must be an object of Clasp;
// null otherwise.
template <class T, const JSClass* Clasp, int TypeId>
T* ThisAs(JSContext* cx, const JS::CallArgs& args) {
    return static_cast<T*>(CJSEngineMgr::GetThisValue(cx, args, Clasp, TypeId));
}

// Whether args[0] is to be converted.  When it is not, answer holds the
// native's result: success without an argument or for null, failure for
// undefined.
bool TakeFirstArgument(const JS::CallArgs& args, bool& answer);

// Whether the context's manager is there and has an engine.
bool HasEngine(JSContext* cx);

// The start of a native that converts its first argument: the manager when
// there is a value behind `this` (ready), a manager, and an argument to
// convert.  Null otherwise, with answer holding the native's result (failure
// when the value or the manager is missing).
CJSEngineMgr* BeginConversion(JSContext* cx, const JS::CallArgs& args, bool ready, bool& answer);

// The start of a native that takes exactly one argument: the manager when
// there is a value behind `this` (ready), a manager, and one argument.  Null
// otherwise, with answer holding the native's result: failure when the value
// or the manager is missing, success with an undefined result for any other
// count of arguments.
CJSEngineMgr* BeginOneArgument(JSContext* cx, const JS::CallArgs& args, bool ready, bool& answer);

// The rule for a first argument that is there: null answers nullAnswer and
// undefined fails, each traced as "<native> is null" or "<native> is void".
// True when args[0] is neither; otherwise answer holds the native's result.
bool TakeDefinedArgument(const JS::CallArgs& args, const char* native, bool nullAnswer,
                         bool& answer);

// A name argument as text, converted through a temporary string value of
// engine.  False when the value cannot be read as one.
bool NameArgument(CJSEngineMgr* mgr, CMarkupvm* engine, JS::HandleValue value, CAWString& out);

// Sets the call's result to a script string of the zero-terminated text;
// false when none can be made.
bool AnswerText(JSContext* cx, const JS::CallArgs& args, const char* text);
bool AnswerText(JSContext* cx, const JS::CallArgs& args, const CAWString& text);

// "equal": whether self equals the value args[0] stands for.  Fails without
// self or a manager, or when the argument names no value.
bool Equal(JSContext* cx, const JS::CallArgs& args, CValueObject* self);

// "setValue": args[0] converted into self; a conversion that fails fails the
// call and the result stays unset.
bool SetValue(JSContext* cx, const JS::CallArgs& args, CValueObject* self);

// "getPointer": the script object of self's pointer value; fails without self
// or when no pointer value can be had.
bool GetPointer(JSContext* cx, const JS::CallArgs& args, CValueObject* self);

// The shared natives bound to one script class and type id.
template <class T, const JSClass* Clasp, int TypeId>
struct NativesT {
    static T* This(JSContext* cx, const JS::CallArgs& args) {
        return ThisAs<T, Clasp, TypeId>(cx, args);
    }
    // The call fails without a value behind `this`, else body(args, self)
    // answers.
    template <class BodyT>
    static bool WithSelf(JSContext* cx, unsigned argc, JS::Value* vp, BodyT body) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        T* self = This(cx, args);
        return self != nullptr && body(args, self);
    }
    // Runs Action on the value, drops what it answers and answers undefined.
    template <auto Action>
    static bool Run(JSContext* cx, unsigned argc, JS::Value* vp) {
        return WithSelf(cx, argc, vp, [](const JS::CallArgs& args, T* self) {
            (self->*Action)();
            args.rval().setUndefined();
            return true;
        });
    }
    static bool Equal(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        return ValueNatives::Equal(cx, args, This(cx, args));
    }
    static bool SetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        return ValueNatives::SetValue(cx, args, This(cx, args));
    }
    static bool GetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        return ValueNatives::GetPointer(cx, args, This(cx, args));
    }
};

}  // namespace ValueNatives
