#include "values/ValueNatives.h"

#include "values/DataTypeObject.h"

namespace ValueNatives {

bool TakeFirstArgument(const JS::CallArgs& args, bool& answer) {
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

bool Equal(JSContext* cx, const JS::CallArgs& args, CValueObject* self) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    bool answer = false;
    if (!TakeFirstArgument(args, answer)) {
        return answer;
    }
    CValueObject* other = nullptr;
    if (!mgr->JsvaluetoVar(args[0], &other)) {
        return false;
    }
    args.rval().setBoolean(self->Equal(other));
    return true;
}

bool SetValue(JSContext* cx, const JS::CallArgs& args, CValueObject* self) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    bool answer = false;
    if (!TakeFirstArgument(args, answer)) {
        return answer;
    }
    if (!mgr->JsvaluetoVar(args[0], self)) {
        return false;
    }
    args.rval().setUndefined();
    return true;
}

bool GetPointer(JSContext* cx, const JS::CallArgs& args, CValueObject* self) {
    if (self == nullptr) {
        return false;
    }
    return ValueNativeAnswerPointer(cx, args, self);
}

}  // namespace ValueNatives
