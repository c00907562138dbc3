// The proxies behind the script host objects "context", "global",
// "thisclass" and "event".  This file's source is built without RTTI, as the
// script engine's own classes are, so that the handler can derive from the
// engine's proxy handler; it therefore declares no class of ours with virtual
// functions and reaches the host objects through plain function pointers.
#pragma once

#include <jsapi.h>

namespace JSHostProxy {

enum EKind { KIND_CONTEXT, KIND_GLOBAL, KIND_THISCLASS, KIND_EVENT, KIND_CLASS };

// The variable reads of the kinds, for a property the target does not have
// (defined with the host objects).
bool ContextGet(JSContext* cx, JS::HandleObject target, JS::HandleId id, JS::MutableHandleValue vp);
bool GlobalGet(JSContext* cx, JS::HandleObject target, JS::HandleId id, JS::MutableHandleValue vp);
bool ThisClassGet(JSContext* cx, JS::HandleObject target, JS::HandleId id,
                  JS::MutableHandleValue vp);
bool ClassGet(JSContext* cx, JS::HandleObject target, JS::HandleId id, JS::MutableHandleValue vp);

// A new proxy over target: a property target has (its own or through its
// prototypes) is read from it; any other name or index is the kind's read
// (the event reads undefined).  Every assignment and definition fails without
// an exception, except on a class object's proxy, where they stay on the
// target.  Null when it cannot be made.
JSObject* New(JSContext* cx, JS::HandleObject target, EKind kind);

// The target of a host proxy; obj itself for any other object.
JSObject* Unwrap(JSObject* obj);

}  // namespace JSHostProxy
