// CTimerObject: a periodic timer of a page.  Every interval it builds an
// event with a fixed name and the parameters "timeoutvalue", "sessionid",
// "count", "currenttime" and "lasttime" and hands it to the engine, which
// routes it to its session (or to the class instance the timer belongs to).
// Timers run on the engine thread's timer queue, or on the queue the engine
// was given in its place (IXmlTimerQueue).
#pragma once

#include <cstdint>
#include <string>

#include "engine/ApplicationObject.h"
#include "nimbbase/AWTimerWrapperID.h"
#include "values/ValueObject.h"

class CTimerObject;
class CClassObject;

// Where timer objects are scheduled when the engine has such a queue (a
// host's own clock, or a test's fake one): it calls CTimerObject::Fire at
// every expiry until the timer is cancelled.
class IXmlTimerQueue {
public:
    virtual ~IXmlTimerQueue() = default;
    virtual int Schedule(CTimerObject* timer, int intervalMs) = 0;
    // 0 also when the timer was not scheduled.
    virtual int Cancel(CTimerObject* timer) = 0;
};

// Its state part keeps an "outputparams" set of its own, which no timer
// operation uses.
class CTimerObject : public CValueObject, public CStateObject, public CAWTimerWrapperIDSink {
public:
    // The shortest interval: a timer of 0 ms would fire without pause.
    static const int MIN_INTERVAL_MS = 1;

    explicit CTimerObject(CMarkupvm* engine);
    ~CTimerObject() override;

    // Cancels the timer.
    void Reset() override;
    // A script object of the class "timer" (startTimer, stopTimer).
    JSObject* CreateJSObject(JSContext* cx) override;
    int Assign(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    virtual int GetTimerType() const { return VALUE_TYPE_TIMEOBJECT; }

    // Stores the event name, session id and interval (at least 1 ms); count,
    // last time and target go back to 0 and none.  Does not schedule.
    void SetTimer(const std::string& eventName, int sessionId, int32_t intervalMs);
    // Schedules the timer to repeat until cancelled; a failure is traced.
    void StartTimer();
    // Cancels the timer: its result, 0 when it was not scheduled.
    int StopTimer();
    // The class instance the events are aimed at.  The instance owns the
    // member that holds this timer, but other object values may share the
    // timer and keep it beyond the instance: the timer knows the instance
    // by its object id only and finds it again at each expiry.
    void SetTargetObject(CClassObject* target);
    // The instance while it lives; null without one or once it is gone.
    CClassObject* GetTargetObject() const;
    bool HasTargetObject() const { return m_nTargetId != 0; }

    const std::string& GetEventName() const { return m_strEventName; }
    int GetSessionId() const { return m_nSessionId; }
    int32_t GetInterval() const { return m_nInterval; }
    int64_t GetCount() const { return m_nCount; }
    bool IsScheduled() const { return m_bScheduled; }

    // One expiry: builds and dispatches the event.
    void Fire();
    void OnTimer(CAWTimerWrapperID* id) override;

private:
    std::string m_strEventName;
    int m_nSessionId;
    int32_t m_nInterval;
    CAWTimerWrapperID m_timer;
    uint64_t m_nTargetId;
    int64_t m_nCount;
    int32_t m_nLastTime;
    bool m_bScheduled;
};
