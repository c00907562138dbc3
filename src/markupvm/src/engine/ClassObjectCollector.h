// CClassObjectCollector: frees the class instances that nothing but other
// instances being freed keeps alive.
//
// An instance lives while counted references name it: object values and
// variables that hold it, and the contexts of the runs of its methods and
// handlers.  Its own members are object values too, so a page can make an
// instance that holds itself (a member set to the variable that holds the
// instance) or a ring of instances that hold one another; once the last
// reference from outside goes, such a ring keeps its counts above zero and
// would never be freed, nor the pages its classes came from.
//
// The collector finds those rings by trial deletion.  It starts from the
// instances whose count a release left above zero since the last
// collection (only such a release can leave a ring behind), walks the
// counted references their members hold to further instances, and counts
// for each instance reached how many of its references come from
// instances in the walk.  An instance with more references than that is
// held from outside (a variable of a context, a run, a value of another
// kind) and lives, with every instance it reaches.  The others are freed:
// each is held once more by the collector, emptied (its members go, and
// with them their references into the ring), then let go, so that every
// one of them goes exactly once.
//
// An instance of which one of the base links has a count of its own is
// left alone: the base goes with the instance, not by its count.
//
// The container of sessions collects when a session has been released and
// after its global context went, and at the end of a dispatch once enough
// instances are waiting, always when no session is dispatching: then no run
// is half-way through a step.  Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class CClassObject;
class CMarkupvm;

class CClassObjectCollector {
public:
    explicit CClassObjectCollector(CMarkupvm* engine) : m_pEngine(engine) {}

    // A release left the instance (or base link) with references: it may
    // now be held only by a ring.
    void NoteRelease(CClassObject* object);
    // The instance goes: it is no longer a starting point.
    void Forget(CClassObject* object);
    size_t GetWaitingCount() const { return m_waiting.size(); }

    // Frees every instance reachable from the waiting ones that only
    // references from instances being freed hold; the number freed.
    size_t Collect();

    CClassObjectCollector(const CClassObjectCollector&) = delete;
    CClassObjectCollector& operator=(const CClassObjectCollector&) = delete;

private:
    CMarkupvm* m_pEngine;
    // Each waiting instance with its object id, by which it is checked to
    // be alive before it is used.
    std::unordered_map<CClassObject*, uint64_t> m_waiting;
    bool m_bCollecting = false;
};
