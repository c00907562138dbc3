/*
 * Builds the proxies behind the host objects from one forwarding handler class, instantiated five
 * times with different read hooks and write rules. New picks an instance by kind. A read first
 * asks the target whether it has the property, and only a missing string or integer key reaches
 * the hook. Unwrap recognises all five instances by their shared family tag, so it returns the
 * target for any of them and leaves every other proxy as it is.
 */
#include "engine/JSHostProxy.h"

#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/Wrapper.h>

namespace {

class CHostProxyHandler : public js::ForwardingProxyHandler {
public:
    // Its address, not its value, is the family tag; every handler instance passes the same
    // address, and Unwrap compares against it.
    static const char s_family;

    typedef bool (*GetHook)(JSContext* cx, JS::HandleObject target, JS::HandleId id,
                            JS::MutableHandleValue vp);

    constexpr CHostProxyHandler(GetHook hook, bool keepsSets)
        : js::ForwardingProxyHandler(&s_family), m_hook(hook), m_bKeepsSets(keepsSets) {}

    bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
             JS::MutableHandleValue vp) const override {
        // JS_HasPropertyById also searches the target's prototype chain, so inherited names such
        // as toString are forwarded and never reach the hook. Symbol keys are always forwarded.
        // Example: reading "foo" through the context proxy, whose target lacks "foo", calls
        // ContextGet.
        JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
        bool found = false;
        if (!JS_HasPropertyById(cx, target, id, &found)) {
            return false;
        }
        // What the object has (its natives, Object.prototype's) wins.
        if (found || m_hook == nullptr || (!id.isString() && !id.isInt())) {
            return js::ForwardingProxyHandler::get(cx, proxy, receiver, id, vp);
        }
        return m_hook(cx, target, id, vp);
    }

    // Assignments end the running evaluation as failed, without a report
    // (a class object's stay on its target).
    bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v,
             JS::HandleValue receiver, JS::ObjectOpResult& result) const override {
        // When m_bKeepsSets is false, this returns false with no pending exception and leaves
        // result untouched; that is the failure without a report described above.
        return m_bKeepsSets && js::ForwardingProxyHandler::set(cx, proxy, id, v, receiver, result);
    }
    bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                        JS::Handle<JS::PropertyDescriptor> desc,
                        JS::ObjectOpResult& result) const override {
        return m_bKeepsSets &&
               js::ForwardingProxyHandler::defineProperty(cx, proxy, id, desc, result);
    }

private:
    GetHook m_hook;
    bool m_bKeepsSets;
};

const char CHostProxyHandler::s_family = 0;

// Only the class proxy lets writes through. The event proxy has no hook, so a name its target
// lacks is forwarded and reads as undefined.
const CHostProxyHandler kContextHandler(&JSHostProxy::ContextGet, false);
const CHostProxyHandler kGlobalHandler(&JSHostProxy::GlobalGet, false);
const CHostProxyHandler kThisClassHandler(&JSHostProxy::ThisClassGet, false);
const CHostProxyHandler kEventHandler(nullptr, false);
const CHostProxyHandler kClassHandler(&JSHostProxy::ClassGet, true);

}  // namespace

namespace JSHostProxy {

JSObject* New(JSContext* cx, JS::HandleObject target, EKind kind) {
    const CHostProxyHandler* handler = nullptr;
    switch (kind) {
        case KIND_CONTEXT:
            handler = &kContextHandler;
            break;
        case KIND_GLOBAL:
            handler = &kGlobalHandler;
            break;
        case KIND_THISCLASS:
            handler = &kThisClassHandler;
            break;
        case KIND_EVENT:
            handler = &kEventHandler;
            break;
        case KIND_CLASS:
            handler = &kClassHandler;
            break;
    }
    // A kind outside the switch leaves handler null, which gives the same null result as a missing
    // target.
    if (handler == nullptr || !target) {
        return nullptr;
    }
    // The target becomes the proxy's private value, which GetProxyTargetObject later returns.
    JS::RootedValue priv(cx, JS::ObjectValue(*target));
    // A lazy prototype: the proxy answers its target's prototype.
    JSObject* proxy =
        js::NewProxyObject(cx, handler, priv, nullptr, js::ProxyOptions().setLazyProto(true));
    if (proxy == nullptr) {
        // A failed allocation clears any pending exception, so callers only ever see null.
        JS_ClearPendingException(cx);
    }
    return proxy;
}

JSObject* Unwrap(JSObject* obj) {
    if (obj != nullptr && js::IsProxy(obj) &&
        js::GetProxyHandler(obj)->family() == &CHostProxyHandler::s_family) {
        return js::GetProxyTargetObject(obj);
    }
    return obj;
}

}  // namespace JSHostProxy
