// Timer queues: a thread's timers, fired on that thread when their time comes.  Expiries are
// measured on CLOCK_MONOTONIC; handlers receive the wall-clock time of the check.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <queue>
#include <unordered_map>
#include <vector>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWTimeValue.h"

class AW_OS_EXPORT IAWTimerHandler {
public:
    // aCurTime is the wall-clock time of the check that fired the timer; aArg the argument
    // given when it was scheduled.
    virtual void OnTimeout(const CAWTimeValue& aCurTime, void* aArg) = 0;

protected:
    virtual ~IAWTimerHandler() = default;
};

class AW_OS_EXPORT IAWTimerQueue {
public:
    // aCount 0 means unlimited, 1 once.  A handler is in a queue at most once: scheduling
    // it again replaces its schedule (10012).
    virtual AwResult ScheduleTimer(IAWTimerHandler* aEh, void* aArg, const CAWTimeValue& aInterval,
                                   unsigned long aCount) = 0;
    virtual AwResult CancelTimer(IAWTimerHandler* aEh) = 0;

protected:
    virtual ~IAWTimerQueue() = default;
};

class AW_OS_EXPORT IAWObserver {
public:
    virtual void OnObserve(const char* aTopic, void* aData) = 0;

protected:
    virtual ~IAWObserver() = default;
};

// The schedule, expiry check and node bookkeeping shared by the list and heap queues.  The
// queue belongs to one thread: only that thread schedules, cancels and checks.
class AW_OS_EXPORT CAWTimerQueueBase : public IAWTimerQueue {
public:
    struct CNode {
        CNode() : m_pEh(nullptr), m_pToken(nullptr), m_dwCount(0) {}
        CNode(IAWTimerHandler* aEh, void* aToken) : m_pEh(aEh), m_pToken(aToken), m_dwCount(0) {}
        // Nodes are the same timer when they have the same handler.
        bool operator==(const CNode& aOther) const { return m_pEh == aOther.m_pEh; }

        IAWTimerHandler* m_pEh;
        void* m_pToken;
        CAWTimeValue m_tvExpired;  // CLOCK_MONOTONIC
        CAWTimeValue m_tvInterval;
        uint32_t m_dwCount;  // expiries left; all ones is unlimited
    };

    explicit CAWTimerQueueBase(IAWObserver* aObserver);
    ~CAWTimerQueueBase() override;

    // 0 scheduled; 10012 replacing an earlier schedule of the handler; 10008 null handler,
    // or an interval of zero or less with a count other than 1; 10001 other failure.
    AwResult ScheduleTimer(IAWTimerHandler* aEh, void* aArg, const CAWTimeValue& aInterval,
                           unsigned long aCount) override;
    // 0 removed; 10011 not in the queue; 10008 null handler.
    AwResult CancelTimer(IAWTimerHandler* aEh) override;

    // The earliest expiry (CLOCK_MONOTONIC), or s_tvMax when the queue is empty.
    virtual CAWTimeValue GetEarliestTime();
    // Fires every due timer, each at most once, and returns how many it fired; through
    // aRemainTime the time left until the next expiry, or s_tvMax when none is left.
    virtual int CheckExpire(CAWTimeValue* aRemainTime = nullptr);
    virtual void Dump() {}

protected:
    // 0 done; 1 an entry of the handler was replaced.
    virtual int PushNode_l(const CNode& aNode) = 0;
    // 0 done; 1 the handler is not in the queue.
    virtual int EraseNode_l(IAWTimerHandler* aEh) = 0;
    virtual int RePushNode_l(const CNode& aNode) = 0;
    // -1 when the queue is empty.
    virtual int PopFirstNode_l(CNode& aNode) = 0;
    virtual int GetEarliestTime_l(CAWTimeValue& aEarliest) = 0;

    CAWMutexNullSingleThread m_Mutex;
    IAWObserver* m_pObserver;
};

// Nodes in a list sorted by expiry, earliest first.
class AW_OS_EXPORT CAWTimerQueueOrderedList : public CAWTimerQueueBase {
public:
    explicit CAWTimerQueueOrderedList(IAWObserver* aObserver = nullptr);
    ~CAWTimerQueueOrderedList() override;

protected:
    int PushNode_l(const CNode& aNode) override;
    int EraseNode_l(IAWTimerHandler* aEh) override;
    int RePushNode_l(const CNode& aNode) override;
    int PopFirstNode_l(CNode& aNode) override;
    int GetEarliestTime_l(CAWTimeValue& aEarliest) override;

private:
    void Insert_l(const CNode& aNode);

    std::list<CNode> m_Nodes;
};

// A binary heap that can also remove an arbitrary element.
template <class T, class Container, class Compare>
class CAWPriorityQueueT : public std::priority_queue<T, Container, Compare> {
public:
    void clear() { this->c.clear(); }

    // Removes the first element equal to aValue; nothing happens when there is none.
    void erase_one(const T& aValue) {
        auto& c = this->c;
        size_t i = 0;
        while (i < c.size() && !(c[i] == aValue)) {
            ++i;
        }
        if (i == c.size()) {
            return;
        }
        // Shift every parent down into the hole until it reaches the root, then pop the
        // root: the heap order holds all along.
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            c[i] = c[parent];
            i = parent;
        }
        this->pop();
    }
};

// Nodes in a heap by expiry, with a map of the handlers it holds.
class AW_OS_EXPORT CAWTimerPriorityQueue : public CAWTimerQueueBase {
public:
    // True when the first node expires later than the second: the earliest is on top.
    struct TimeValueComp {
        bool operator()(const CNode& aFirst, const CNode& aSecond) const {
            return aFirst.m_tvExpired > aSecond.m_tvExpired;
        }
    };

    CAWTimerPriorityQueue();
    ~CAWTimerPriorityQueue() override;

    int CheckExpire(CAWTimeValue* aRemainTime = nullptr) override;

protected:
    int PushNode_l(const CNode& aNode) override;
    int EraseNode_l(IAWTimerHandler* aEh) override;
    int RePushNode_l(const CNode& aNode) override;
    int PopFirstNode_l(CNode& aNode) override;
    int GetEarliestTime_l(CAWTimeValue& aEarliest) override;

private:
    CAWPriorityQueueT<CNode, std::vector<CNode>, TimeValueComp> m_Heap;
    std::unordered_map<IAWTimerHandler*, CNode> m_Handlers;
};

// A timing wheel driven by TimerTick, one slot per tick.  No lock of its own: its user
// serialises ScheduleTimer, CancelTimer and TimerTick.  As an event it fires the entries
// scheduled with a zero interval; it is never disposed of by a queue.
class AW_OS_EXPORT CAWTimerQueueCalendar : public IAWTimerQueue, public IAWEvent {
public:
    struct ValueType {
        ValueType(IAWTimerHandler* aEh, void* aToken, const CAWTimeValue& aInterval,
                  unsigned long aCount)
            : m_pEh(aEh), m_pToken(aToken), m_tvInterval(aInterval), m_dwCount(aCount) {}

        IAWTimerHandler* m_pEh;
        void* m_pToken;
        CAWTimeValue m_tvInterval;
        unsigned long m_dwCount;
    };

    template <class V>
    struct CAWTimerQueueCalendarSlotT {
        explicit CAWTimerQueueCalendarSlotT(const V& aValue) : m_pNext(nullptr), m_Value(aValue) {}
        CAWTimerQueueCalendarSlotT* m_pNext;
        V m_Value;
    };
    typedef CAWTimerQueueCalendarSlotT<ValueType> SlotType;

    // aSlotInterval: milliseconds per slot (at least 10); aMaxTime: the longest interval in
    // milliseconds; longer ones are cut to the wheel's length.
    CAWTimerQueueCalendar(unsigned long aSlotInterval, unsigned long aMaxTime,
                          IAWEventQueue* aEventQueue = nullptr);
    ~CAWTimerQueueCalendar() override;

    // 0 new; 10012 a pending entry of the handler was rescheduled; 10008 null handler; 10007
    // no memory.  An interval of zero (or less) puts the entry into the immediate list.
    AwResult ScheduleTimer(IAWTimerHandler* aEh, void* aArg, const CAWTimeValue& aInterval,
                           unsigned long aCount) override;
    // 0 removed; 10011 not pending; 10008 null handler.
    AwResult CancelTimer(IAWTimerHandler* aEh) override;

    // One tick: fires the immediate entries and the current slot's, each handler once, in
    // ascending order of handler address, then moves to the next slot.
    void TimerTick();

    long OnEventFire() override;
    void OnDestorySelf() override {}

    unsigned long GetSlotInterval() const { return m_dwInterval; }
    unsigned long GetMaxSlotIndex() const { return m_dwMaxSlotNumber; }
    unsigned long GetCurrentSlotIndex() const { return m_dwCurrentSlot; }
    IAWEventQueue* GetEventQueue() const { return m_pEventQueue; }

    CAWTimerQueueCalendar(const CAWTimerQueueCalendar&) = delete;
    CAWTimerQueueCalendar& operator=(const CAWTimerQueueCalendar&) = delete;

private:
    typedef std::map<IAWTimerHandler*, void*> FireMap;

    // Puts the entry at the front of the slot aDelta-or-more ticks ahead and records it.
    void InsertUnique_i(SlotType* aSlot, bool aInTick);
    // Takes the handler's wheel entry out of its slot list; null when it has none.
    SlotType* RemoveFromWheel_i(IAWTimerHandler* aEh);
    // Drops the handler's immediate entry; true when it had one.
    bool DropImmediate_i(IAWTimerHandler* aEh);
    void TakeImmediate_i(FireMap& aFire);
    // Calls every handler of m_Firing, each once; a handler cancelled meanwhile is skipped.
    void FireAll_i(const CAWTimeValue& aNow);
    static void FreeList(SlotType* aHead);

    CAWEnsureSingleThread m_Est;
    unsigned long m_dwInterval;
    std::vector<SlotType*> m_Wheel;
    unsigned long m_dwMaxSlotNumber;
    unsigned long m_dwCurrentSlot;
    IAWEventQueue* m_pEventQueue;
    SlotType* m_pImmediate;
    std::map<IAWTimerHandler*, unsigned long> m_Handlers;
    // The handlers of the tick (or immediate firing) in progress; a cancel removes its
    // handler from here so that a handler deleted by another one is not called.
    FireMap m_Firing;
};
