// The script host objects on the global of the engine's script context:
// "application", "event", "context", "global" and "thisclass".  Their natives
// act on the script manager's current context, its event, session and
// this-class object.
//
// "context", "global", "thisclass" and "event" are proxies over an ordinary
// object of their class (which carries the natives through its prototype and
// the private value in its reserved slots): a property the object has wins,
// any other read of "context", "global" or "thisclass" looks up a variable,
// and every assignment fails the running evaluation without an error report.
#pragma once

#include <jsapi.h>
#include <js/CallArgs.h>

class CJSEngineMgr;
class CXmlContext;
class CXmlEvent;
class CClassObject;

class JSBase {
public:
    virtual ~JSBase() = default;
};

class JSApplication : public JSBase {
public:
    static const JSClass s_jsClass;
    static JSObject* JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto);
};

class JSEvent : public JSBase {
public:
    static const JSClass s_jsClass;
    static JSObject* JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto);
    // A new "Event" object showing event; null when none can be made.
    static JSObject* Create(JSContext* cx, CXmlEvent* event);
};

class JSXMLContext : public JSBase {
public:
    static const JSClass s_jsClass;
    static JSObject* JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto);
    // A new "Context" object showing context; null when none can be made.
    static JSObject* Create(JSContext* cx, CXmlContext* context);
    // A variable of the current context by the property's name.
    static bool JSGetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                              JS::MutableHandleValue vp);
};

class JSGlobal : public JSBase {
public:
    static const JSClass s_jsClass;
    static JSObject* JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto);
    // A variable of the global context by the property's name.
    static bool JSGetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                              JS::MutableHandleValue vp);
};

class __attribute__((visibility("default"))) JSThisClass : public JSBase {
public:
    JSThisClass() = default;
    JSThisClass(const JSThisClass&) = default;
    JSThisClass& operator=(const JSThisClass&) = default;
    ~JSThisClass() override = default;

    static const JSClass s_jsClass;
    static JSObject* JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto);
    // A new "thisclass" object showing event; nothing in the engine calls it.
    static JSObject* Create(JSContext* cx, CXmlEvent* event);
    // The constructor of every host class: a plain object of the class.
    static bool JSConstructor(JSContext* cx, unsigned argc, JS::Value* vp);
    // The finalizer of the host and value classes: the value shown is not
    // owned, so nothing is freed.
    static void JSDestructor(JS::GCContext* gcx, JSObject* obj);
    // A member of the this-class object shown by obj; undefined when there is
    // no such member, failure without a live class object.
    static bool JSGetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                              JS::MutableHandleValue vp);
    // Every assignment fails without an exception.
    static bool JSSetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                              JS::HandleValue v);
};

// The script class "Class" of class objects: reads of properties it does not
// hold resolve against the current context's this-class object; "equal".
class JSClassObject : public JSBase {
public:
    static const JSClass s_jsClass;
    static JSObject* JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto);
    static JSObject* Create(JSContext* cx, CClassObject* object);
    static bool JSGetProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id,
                              JS::MutableHandleValue vp);
};

namespace JSHostObjects {

// Registers the five classes and defines the five objects on global; the
// proxies' targets of "event", "context" and "thisclass" go to the
// manager.  AW_OK, AW_ERROR_NULL_POINTER when a class cannot be registered,
// AW_ERROR_NOT_INITIALIZED when an object cannot be defined.
int Define(JSContext* cx, JS::HandleObject global, CJSEngineMgr* manager);

// The object behind one of the host proxies; obj itself for any other object.
JSObject* Unwrap(JSObject* obj);

}  // namespace JSHostObjects
