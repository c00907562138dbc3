/*
 * Implements three timer queues. CAWTimerQueueBase holds the schedule, cancel and expiry logic and
 * reaches its storage only through the _l hooks, each called under m_Mutex.
 * CAWTimerQueueOrderedList backs those hooks with a sorted list, and CAWTimerPriorityQueue with a
 * heap plus a map from handler to node. CheckExpire pops due nodes one at a time, queues periodic
 * ones again, and calls the handler with the lock released. CAWTimerQueueCalendar stands apart: a
 * wheel of singly linked slot lists plus an immediate list, advanced by TimerTick and drained by
 * OnEventFire; its cancels update m_Firing, so a cancelled handler is skipped.
 */
#include "nimbbase/AWTimerQueue.h"

#include <new>

namespace {
// The count that means unlimited; counts of zero or at least this value are stored as this value.
const uint32_t kUnlimited = 0xFFFFFFFFu;
}  // namespace

// ---------------------------------------------------------------------------------------

CAWTimerQueueBase::CAWTimerQueueBase(IAWObserver* aObserver) : m_pObserver(aObserver) {}

CAWTimerQueueBase::~CAWTimerQueueBase() = default;

AwResult CAWTimerQueueBase::ScheduleTimer(IAWTimerHandler* aEh, void* aArg,
                                          const CAWTimeValue& aInterval, unsigned long aCount) {
    if (aEh == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // Only a one-shot timer may have a zero or negative interval; it is due at once, at the next
    // CheckExpire.
    if (aInterval <= CAWTimeValue::s_tvZero && aCount != 1) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWMutexGuardT<CAWMutexNullSingleThread> guard(m_Mutex);
    bool wasEmpty = false;
    // Emptiness is checked before the push, so the observer hears only of the change from empty to
    // holding a timer.
    if (m_pObserver != nullptr) {
        CAWTimeValue earliest;
        wasEmpty = GetEarliestTime_l(earliest) == -1;
    }
    CNode node(aEh, aArg);
    node.m_tvInterval = aInterval;
    node.m_tvExpired = CAWTimeValue::GetMonotonicTime() + aInterval;
    // Example: aCount 0, or any count of 0xFFFFFFFF or more, becomes kUnlimited; aCount 3 stays 3.
    node.m_dwCount =
        (aCount == 0 || aCount >= kUnlimited) ? kUnlimited : static_cast<uint32_t>(aCount);
    int ret = PushNode_l(node);
    // A push result of 1 means an earlier node of the handler was replaced; it is reported as
    // found, not as a failure.
    AwResult rv = ret == 0 ? AW_OK : (ret == 1 ? AW_ERROR_FOUND : AW_ERROR_FAILURE);
    if (m_pObserver != nullptr && wasEmpty) {
        m_pObserver->OnObserve("TimerQueue", nullptr);
    }
    return rv;
}

AwResult CAWTimerQueueBase::CancelTimer(IAWTimerHandler* aEh) {
    if (aEh == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWMutexGuardT<CAWMutexNullSingleThread> guard(m_Mutex);
    int ret = EraseNode_l(aEh);
    return ret == 0 ? AW_OK : (ret == 1 ? AW_ERROR_NOT_FOUND : AW_ERROR_FAILURE);
}

CAWTimeValue CAWTimerQueueBase::GetEarliestTime() {
    CAWMutexGuardT<CAWMutexNullSingleThread> guard(m_Mutex);
    CAWTimeValue earliest;
    return GetEarliestTime_l(earliest) == -1 ? CAWTimeValue::s_tvMax : earliest;
}

int CAWTimerQueueBase::CheckExpire(CAWTimeValue* aRemainTime) {
    // One monotonic reading serves the whole call. A periodic timer is queued again beyond it, so
    // the loop ends.
    const CAWTimeValue now = CAWTimeValue::GetMonotonicTime();
    CAWTimeValue wallNow;
    int fired = 0;
    for (;;) {
        CNode node;
        {
            CAWMutexGuardT<CAWMutexNullSingleThread> guard(m_Mutex);
            CAWTimeValue earliest;
            if (GetEarliestTime_l(earliest) == -1) {
                break;
            }
            if (earliest > now) {
                if (aRemainTime != nullptr) {
                    *aRemainTime = earliest - now;
                }
                // Example: an earliest expiry at 10.5 s, checked at 10.2 s, leaves 0.3 s in
                // aRemainTime.
                return fired;
            }
            if (PopFirstNode_l(node) == -1) {
                break;
            }
            if (node.m_dwCount != kUnlimited) {
                // Example: a count of 3 becomes 2 and the node is queued again; a count of 1
                // becomes 0 and the node is dropped.
                --node.m_dwCount;
            }
            // A periodic timer is back in the queue, counted from this check, before its
            // handler runs, so the handler may cancel or reschedule it.
            if (node.m_dwCount > 0 && node.m_tvInterval > CAWTimeValue::s_tvZero) {
                // The next expiry counts from the check time, not the old expiry, so a late check
                // shifts the period instead of firing catch-up runs.
                node.m_tvExpired = now + node.m_tvInterval;
                RePushNode_l(node);
            }
        }
        if (fired == 0) {
            // The wall clock is read once, at the first firing, and every handler of the call gets
            // that same value.
            wallNow = CAWTimeValue::GetTimeOfDay();
        }
        ++fired;
        // Runs outside the lock on a copied node, so the handler may schedule or cancel timers on
        // this queue.
        node.m_pEh->OnTimeout(wallNow, node.m_pToken);
    }
    if (aRemainTime != nullptr) {
        *aRemainTime = CAWTimeValue::s_tvMax;
    }
    return fired;
}

// ---------------------------------------------------------------------------------------

CAWTimerQueueOrderedList::CAWTimerQueueOrderedList(IAWObserver* aObserver)
    : CAWTimerQueueBase(aObserver) {}

CAWTimerQueueOrderedList::~CAWTimerQueueOrderedList() = default;

void CAWTimerQueueOrderedList::Insert_l(const CNode& aNode) {
    // Before the first node that expires at the same time or later: among equal expiries
    // the node inserted last comes first.
    auto it = m_Nodes.begin();
    while (it != m_Nodes.end() && it->m_tvExpired < aNode.m_tvExpired) {
        ++it;
    }
    m_Nodes.insert(it, aNode);
}

int CAWTimerQueueOrderedList::PushNode_l(const CNode& aNode) {
    // Any earlier node of the handler is removed first, so a handler is in the list at most once.
    int replaced = EraseNode_l(aNode.m_pEh) == 0 ? 1 : 0;
    Insert_l(aNode);
    return replaced;
}

int CAWTimerQueueOrderedList::EraseNode_l(IAWTimerHandler* aEh) {
    for (auto it = m_Nodes.begin(); it != m_Nodes.end(); ++it) {
        if (it->m_pEh == aEh) {
            m_Nodes.erase(it);
            return 0;
        }
    }
    return 1;
}

int CAWTimerQueueOrderedList::RePushNode_l(const CNode& aNode) {
    // No erase is needed: the node was just popped, so its handler is not in the list.
    Insert_l(aNode);
    return 0;
}

int CAWTimerQueueOrderedList::PopFirstNode_l(CNode& aNode) {
    if (m_Nodes.empty()) {
        return -1;
    }
    aNode = m_Nodes.front();
    m_Nodes.pop_front();
    return 0;
}

int CAWTimerQueueOrderedList::GetEarliestTime_l(CAWTimeValue& aEarliest) {
    if (m_Nodes.empty()) {
        return -1;
    }
    aEarliest = m_Nodes.front().m_tvExpired;
    return 0;
}

// ---------------------------------------------------------------------------------------

CAWTimerPriorityQueue::CAWTimerPriorityQueue() : CAWTimerQueueBase(nullptr) {}

CAWTimerPriorityQueue::~CAWTimerPriorityQueue() = default;

int CAWTimerPriorityQueue::CheckExpire(CAWTimeValue* aRemainTime) {
    return CAWTimerQueueBase::CheckExpire(aRemainTime);
}

int CAWTimerPriorityQueue::PushNode_l(const CNode& aNode) {
    // A replacement is an erase followed by a push, so the new node takes its place by its
    // own expiry.
    int replaced = 0;
    auto found = m_Handlers.find(aNode.m_pEh);
    if (found != m_Handlers.end()) {
        // erase_one matches by handler alone, through CNode::operator==, so the stored copy finds
        // the heap node whatever its expiry.
        m_Heap.erase_one(found->second);
        replaced = 1;
    }
    m_Heap.push(aNode);
    m_Handlers[aNode.m_pEh] = aNode;
    return replaced;
}

int CAWTimerPriorityQueue::EraseNode_l(IAWTimerHandler* aEh) {
    auto found = m_Handlers.find(aEh);
    if (found == m_Handlers.end()) {
        return 1;
    }
    m_Heap.erase_one(found->second);
    m_Handlers.erase(found);
    return 0;
}

int CAWTimerPriorityQueue::RePushNode_l(const CNode& aNode) {
    // The map must know a periodic timer again, or its handler could not cancel it.
    m_Heap.push(aNode);
    m_Handlers[aNode.m_pEh] = aNode;
    return 0;
}

int CAWTimerPriorityQueue::PopFirstNode_l(CNode& aNode) {
    if (m_Heap.empty()) {
        return -1;
    }
    aNode = m_Heap.top();
    m_Heap.pop();
    // Keeps the map in step with the heap: a popped one-shot timer is no longer cancellable, while
    // RePushNode_l adds a periodic timer back.
    m_Handlers.erase(aNode.m_pEh);
    return 0;
}

int CAWTimerPriorityQueue::GetEarliestTime_l(CAWTimeValue& aEarliest) {
    if (m_Heap.empty()) {
        return -1;
    }
    aEarliest = m_Heap.top().m_tvExpired;
    return 0;
}

// ---------------------------------------------------------------------------------------

CAWTimerQueueCalendar::CAWTimerQueueCalendar(unsigned long aSlotInterval, unsigned long aMaxTime,
                                             IAWEventQueue* aEventQueue)
    : m_dwInterval(aSlotInterval < 10 ? 10 : aSlotInterval),
      m_dwMaxSlotNumber(0),
      m_dwCurrentSlot(0),
      m_pEventQueue(aEventQueue),
      m_pImmediate(nullptr) {
    if (aMaxTime >= m_dwInterval) {
        // Example: 50 ms slots and aMaxTime 1000 give 1000/50 - 1 = 19, so there are 20 slots,
        // indexed 0 to 19. Any smaller count is raised to 10, which gives 11 slots.
        m_dwMaxSlotNumber = aMaxTime / m_dwInterval - 1;
    }
    if (m_dwMaxSlotNumber < 10) {
        m_dwMaxSlotNumber = 10;
    }
    m_Wheel.assign(m_dwMaxSlotNumber + 1, nullptr);
}

CAWTimerQueueCalendar::~CAWTimerQueueCalendar() {
    for (SlotType* head : m_Wheel) {
        FreeList(head);
    }
    FreeList(m_pImmediate);
}

void CAWTimerQueueCalendar::FreeList(SlotType* aHead) {
    while (aHead != nullptr) {
        SlotType* next = aHead->m_pNext;
        delete aHead;
        aHead = next;
    }
}

void CAWTimerQueueCalendar::InsertUnique_i(SlotType* aSlot, bool aInTick) {
    unsigned long ms = static_cast<unsigned long>(aSlot->m_Value.m_tvInterval.GetTotalInMsec());
    // The tick count is rounded up: 120 ms with 50 ms slots gives 2 ticks plus a remainder, so 3
    // ticks.
    unsigned long ticks = ms / m_dwInterval + (ms % m_dwInterval != 0 ? 1 : 0);
    if (ticks > m_dwMaxSlotNumber) {
        // Intervals longer than the wheel are capped at m_dwMaxSlotNumber ticks, so the target
        // slot never comes round to the current slot again.
        ticks = m_dwMaxSlotNumber;
    }
    // During a tick the current slot is being drained; an entry put back there would wait
    // a whole turn of the wheel.
    if (aInTick && ticks == 0) {
        ticks = 1;
    }
    // Example: with 11 slots, the current slot 9 and 4 ticks, the entry goes to slot 2.
    unsigned long target = (m_dwCurrentSlot + ticks) % (m_dwMaxSlotNumber + 1);
    aSlot->m_pNext = m_Wheel[target];
    m_Wheel[target] = aSlot;
    // The slot index is recorded, so RemoveFromWheel_i searches only that one list.
    m_Handlers[aSlot->m_Value.m_pEh] = target;
}

CAWTimerQueueCalendar::SlotType* CAWTimerQueueCalendar::RemoveFromWheel_i(IAWTimerHandler* aEh) {
    auto found = m_Handlers.find(aEh);
    if (found == m_Handlers.end()) {
        return nullptr;
    }
    unsigned long index = found->second;
    m_Handlers.erase(found);
    SlotType** link = &m_Wheel[index];
    while (*link != nullptr) {
        if ((*link)->m_Value.m_pEh == aEh) {
            SlotType* slot = *link;
            *link = slot->m_pNext;
            slot->m_pNext = nullptr;
            return slot;
        }
        link = &(*link)->m_pNext;
    }
    return nullptr;
}

bool CAWTimerQueueCalendar::DropImmediate_i(IAWTimerHandler* aEh) {
    SlotType** link = &m_pImmediate;
    while (*link != nullptr) {
        if ((*link)->m_Value.m_pEh == aEh) {
            SlotType* slot = *link;
            *link = slot->m_pNext;
            delete slot;
            return true;
        }
        link = &(*link)->m_pNext;
    }
    return false;
}

AwResult CAWTimerQueueCalendar::ScheduleTimer(IAWTimerHandler* aEh, void* aArg,
                                              const CAWTimeValue& aInterval, unsigned long aCount) {
    if (aEh == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    unsigned long count = aCount == 0 ? 0xFFFFFFFFul : aCount;
    // A pending wheel entry is reused in place. Otherwise any immediate entry of the handler is
    // dropped, so the handler sits in only one list.
    SlotType* slot = RemoveFromWheel_i(aEh);
    bool reused = slot != nullptr;
    if (reused) {
        slot->m_Value = ValueType(aEh, aArg, aInterval, count);
    } else {
        DropImmediate_i(aEh);
        slot = new (std::nothrow) SlotType(ValueType(aEh, aArg, aInterval, count));
        if (slot == nullptr) {
            return AW_ERROR_OUT_OF_MEMORY;
        }
    }
    // An interval of zero, or one already past, fires at the next tick or immediate run.
    if (aInterval <= CAWTimeValue::s_tvZero) {
        // The entry goes to the front of the immediate list and is not recorded in m_Handlers, so
        // a cancel finds it through DropImmediate_i.
        slot->m_pNext = m_pImmediate;
        m_pImmediate = slot;
        return AW_OK;
    }
    InsertUnique_i(slot, false);
    return reused ? AW_ERROR_FOUND : AW_OK;
}

AwResult CAWTimerQueueCalendar::CancelTimer(IAWTimerHandler* aEh) {
    if (aEh == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // A handler cancelled while a tick is firing is not called afterwards in that tick.
    bool wasFiring = m_Firing.erase(aEh) > 0;
    SlotType* slot = RemoveFromWheel_i(aEh);
    if (slot != nullptr) {
        delete slot;
        return AW_OK;
    }
    if (DropImmediate_i(aEh) || wasFiring) {
        return AW_OK;
    }
    return AW_ERROR_NOT_FOUND;
}

void CAWTimerQueueCalendar::TakeImmediate_i(FireMap& aFire) {
    // The slots are freed here, and only the handler and token go on in the map, so an immediate
    // entry fires once whatever its count.
    SlotType* head = m_pImmediate;
    m_pImmediate = nullptr;
    while (head != nullptr) {
        SlotType* next = head->m_pNext;
        // A map key collapses duplicates, so a handler fires at most once per batch.
        aFire[head->m_Value.m_pEh] = head->m_Value.m_pToken;
        delete head;
        head = next;
    }
}

void CAWTimerQueueCalendar::FireAll_i(const CAWTimeValue& aNow) {
    // One at a time off the map, so that a cancel made by a handler takes effect for the
    // handlers still to come.
    while (!m_Firing.empty()) {
        auto first = m_Firing.begin();
        IAWTimerHandler* eh = first->first;
        void* arg = first->second;
        // The entry is erased before the call, so a handler that cancels itself or another handler
        // changes only what is still to come.
        m_Firing.erase(first);
        eh->OnTimeout(aNow, arg);
    }
}

void CAWTimerQueueCalendar::TimerTick() {
    FireMap fire;
    TakeImmediate_i(fire);
    CAWTimeValue now = CAWTimeValue::GetTimeOfDay();

    // The current slot is taken out whole; entries put back during the drain go at least one slot
    // ahead, never into this list.
    SlotType* head = m_Wheel[m_dwCurrentSlot];
    m_Wheel[m_dwCurrentSlot] = nullptr;
    while (head != nullptr) {
        SlotType* slot = head;
        head = head->m_pNext;
        slot->m_pNext = nullptr;
        fire[slot->m_Value.m_pEh] = slot->m_Value.m_pToken;
        // Example: a count of 2 fires now, drops to 1 and is put back on the wheel; at the next
        // firing it reaches 0, and the slot is freed and forgotten.
        if (--slot->m_Value.m_dwCount == 0) {
            m_Handlers.erase(slot->m_Value.m_pEh);
            delete slot;
        } else {
            InsertUnique_i(slot, true);
        }
    }
    // The slot index advances before any handler runs, so a timer scheduled by a handler counts
    // from the new slot, and a nested TimerTick drains the next slot.
    m_dwCurrentSlot = m_dwCurrentSlot == m_dwMaxSlotNumber ? 0 : m_dwCurrentSlot + 1;

    // A nested run (a handler that ticks again) adds to the firing in progress.
    for (const auto& entry : fire) {
        m_Firing[entry.first] = entry.second;
    }
    FireAll_i(now);
}

long CAWTimerQueueCalendar::OnEventFire() {
    // Drains only the immediate list and leaves the wheel where it is.
    FireMap fire;
    TakeImmediate_i(fire);
    for (const auto& entry : fire) {
        m_Firing[entry.first] = entry.second;
    }
    FireAll_i(CAWTimeValue::GetTimeOfDay());
    return AW_OK;
}
