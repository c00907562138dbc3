/*
 * Runs a repeating page timer. SetTimer stores the event name, session and interval, and
 * SetTargetObject may bind a class instance by its object id. StartTimer schedules this object on
 * the engine's IXmlTimerQueue when there is one, or else on its own CAWTimerWrapperID, whose
 * expiries arrive through OnTimer. Every expiry goes through Fire, which builds an event,
 * dispatches it and advances the count and last time. StopTimer uses the same queue-or-wrapper
 * test as StartTimer and acts only while m_bScheduled is set. The script class "timer" calls
 * StartTimer and StopTimer on the timer its script object points at.
 */
#include "engine/TimerObject.h"

#include <cinttypes>
#include <cstdio>

#include "engine/ClassObject.h"
#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlEvent.h"
#include "nimbbase/AWTimeValue.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include <jsapi.h>
#include <js/Class.h>
#include <js/Object.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

CTimerObject::CTimerObject(CMarkupvm* engine)
    : CValueObject(engine, VALUE_TYPE_TIMEOBJECT, "timerobject"),
      CStateObject(engine),
      m_nSessionId(0),
      m_nInterval(0),
      m_nTargetId(0),
      m_nCount(0),
      m_nLastTime(0),
      m_bScheduled(false) {}

// Cancelling here keeps a pending expiry from reaching a destroyed object.
CTimerObject::~CTimerObject() {
    StopTimer();
}

void CTimerObject::Reset() {
    StopTimer();
    CValueObject::Reset();
}

void CTimerObject::SetTimer(const std::string& eventName, int sessionId, int32_t intervalMs) {
    m_strEventName = eventName;
    m_nSessionId = sessionId;
    // An interval below 1 ms, including 0 or a negative one, becomes 1 ms.
    m_nInterval = intervalMs < MIN_INTERVAL_MS ? MIN_INTERVAL_MS : intervalMs;
    m_nCount = 0;
    m_nLastTime = 0;
    m_nTargetId = 0;
}

void CTimerObject::SetTargetObject(CClassObject* target) {
    m_nTargetId = 0;
    if (target == nullptr || target->GetEngine() == nullptr) {
        return;
    }
    // An instance built directly gets an id now, so that it can be found.
    if (target->GetObjectId() == 0) {
        // Registering assigns the id that GetTargetObject later searches for.
        target->GetEngine()->RegisterObject(target);
    }
    m_nTargetId = target->GetObjectId();
}

CClassObject* CTimerObject::GetTargetObject() const {
    CMarkupvm* engine = GetEngine();
    if (m_nTargetId == 0 || engine == nullptr) {
        return nullptr;
    }
    CValueObject* found = engine->FindObject(m_nTargetId);
    // Only a class value counts; an id that finds a value of another type reads as no target.
    return found != nullptr && found->GetTypeId() == VALUE_TYPE_CLASS
               ? static_cast<CClassObject*>(found)
               : nullptr;
}

void CTimerObject::StartTimer() {
    // Guards against an interval never set by SetTimer, which is 0 from the constructor.
    if (m_nInterval < MIN_INTERVAL_MS) {
        m_nInterval = MIN_INTERVAL_MS;
    }
    // Cancelling first means a restart replaces the pending schedule instead of adding a second
    // one.
    StopTimer();
    CMarkupvm* engine = GetEngine();
    IXmlTimerQueue* queue = engine != nullptr ? engine->GetTimerQueue() : nullptr;
    int result = AW_OK;
    if (queue != nullptr) {
        result = queue->Schedule(this, m_nInterval);
    } else {
        CAWTimeValue interval;
        interval.SetByTotalMsec(m_nInterval);
        result = m_timer.Schedule(this, interval, 0);
    }
    if (result != AW_OK) {
        char text[96];
        snprintf(text, sizeof(text), "CTimerObject::CTimerObject this=%p",
                 static_cast<void*>(this));
        MarkupvmTrace(text);
        return;
    }
    // Set only on success, so a failed start leaves StopTimer with nothing to cancel.
    m_bScheduled = true;
}

int CTimerObject::StopTimer() {
    if (!m_bScheduled) {
        return AW_OK;
    }
    // Cleared before cancelling, so a nested or repeated stop returns at once.
    m_bScheduled = false;
    CMarkupvm* engine = GetEngine();
    IXmlTimerQueue* queue = engine != nullptr ? engine->GetTimerQueue() : nullptr;
    if (queue != nullptr) {
        return queue->Cancel(this);
    }
    return m_timer.Cancel();
}

void CTimerObject::OnTimer(CAWTimerWrapperID* id) {
    (void)id;
    Fire();
}

void CTimerObject::Fire() {
    CMarkupvm* engine = GetEngine();
    if (engine == nullptr) {
        return;
    }
    CClassObject* target = GetTargetObject();
    // A timer that never had a target gets a null target, and its event goes to the session.
    if (target == nullptr && HasTargetObject()) {
        // The instance this timer belonged to is gone: its events have
        // nobody to go to (not the session's handlers, they were never
        // theirs), so the timer stops instead of firing into nothing.
        MarkupvmTrace(("timer event " + m_strEventName +
                       " aimed at a deleted class object dropped, the timer stops")
                          .c_str());
        StopTimer();
        return;
    }
    CValueObject* made = engine->CreateDataType(VALUE_TYPE_EVENT);
    if (made == nullptr) {
        return;
    }
    CXmlEvent* event = static_cast<CXmlEvent*>(made);
    event->SetName(m_strEventName);
    event->SetSessionId(m_nSessionId);
    event->SetTargetObject(target);
    // The low 32 bits of the milliseconds since the epoch, read as signed, so the value wraps and
    // can be negative.
    const int32_t now =
        static_cast<int32_t>(static_cast<uint32_t>(CAWTimeValue::GetTimeOfDay().GetTotalInMsec()));
    char text[64];
    snprintf(text, sizeof(text), "%" PRId32, m_nInterval);
    event->AddParam("timeoutvalue", text);
    snprintf(text, sizeof(text), "%d", m_nSessionId);
    event->AddParam("sessionid", text);
    // The parameters carry the values before this expiry: the first event has count 0 and lasttime
    // 0, the second has count 1 and the first event's currenttime.
    snprintf(text, sizeof(text), "%" PRId64, m_nCount);
    event->AddParam("count", text);
    snprintf(text, sizeof(text), "%" PRId32, now);
    event->AddParam("currenttime", text);
    snprintf(text, sizeof(text), "%" PRId32, m_nLastTime);
    event->AddParam("lasttime", text);
    m_nCount++;
    m_nLastTime = now;
    // The handler may drop the last reference to this timer (a new timer
    // into its variable, delete of its instance): it lives to the end of
    // its own dispatch.
    AddReference();
    engine->DispatchEvent(event);
    ReleaseReference();
}

// ---------------------------------------------------------------------------
// The script class "timer": startTimer and stopTimer on the timer object the
// script object shows (not a counted reference).

namespace {

// Only reserved slots for the manager's private value, with no class hooks of its own.
const JSClass kTimerClass = {"timer", JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
                             nullptr, nullptr,
                             nullptr, nullptr};

// Answers null unless this is a "timer" object whose private value is a timer, which keeps the
// cast below sound.
CTimerObject* ThisTimer(JSContext* cx, const JS::CallArgs& args) {
    if (!args.thisv().isObject()) {
        return nullptr;
    }
    JSObject* self = &args.thisv().toObject();
    if (JS::GetClass(self) != &kTimerClass) {
        return nullptr;
    }
    CValueObject* value = CJSEngineMgr::GetPrivate(cx, self);
    if (value == nullptr || value->GetTypeId() != VALUE_TYPE_TIMEOBJECT) {
        return nullptr;
    }
    return static_cast<CTimerObject*>(value);
}

bool TimerStart(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CTimerObject* timer = ThisTimer(cx, args);
    if (timer == nullptr) {
        return false;
    }
    timer->StartTimer();
    // Both methods answer true whether or not the timer was scheduled.
    args.rval().setBoolean(true);
    return true;
}

bool TimerStop(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CTimerObject* timer = ThisTimer(cx, args);
    if (timer == nullptr) {
        return false;
    }
    timer->StopTimer();
    args.rval().setBoolean(true);
    return true;
}

const JSFunctionSpec kTimerFunctions[] = {JS_FN("startTimer", TimerStart, 0, 0),
                                          JS_FN("stopTimer", TimerStop, 0, 0), JS_FS_END};

}  // namespace

JSObject* CTimerObject::CreateJSObject(JSContext* cx) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (mgr == nullptr) {
        return nullptr;
    }
    // The prototype is made the first time one of these objects is created, then reused from the
    // manager.
    JS::RootedObject proto(cx, mgr->GetHostPrototype(&kTimerClass));
    if (!proto) {
        proto = mgr->InitHostClass(&kTimerClass, kTimerFunctions);
        if (!proto) {
            return nullptr;
        }
    }
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kTimerClass, proto));
    if (!obj) {
        // A failed creation gives null without leaving an exception pending.
        JS_ClearPendingException(cx);
        return nullptr;
    }
    // The script object holds this timer as its private value; no reference is added.
    if (!CJSEngineMgr::SetPrivate(cx, obj, this)) {
        return nullptr;
    }
    return obj;
}
