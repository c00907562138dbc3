/*
 * Checks the atomic counter template, the reference-control base and the CAWAutoPtr smart pointer
 * against hand-traced counts. ExerciseCounter runs one operator sequence under both mutex
 * policies. Counted joins IAWReferenceControl to CAWReferenceControlT and records its own
 * destruction in an int owned by the test. Probe counts references and releases but never destroys
 * itself, so the pointer tests can read its counts after every holder has gone.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWReferenceControl.h"

namespace {

template <class M>
void ExerciseCounter() {
    // Trace: 5, ++v gives 6, v++ returns 6 and leaves 7, minus 3 gives 4, plus 10 gives 14, v--
    // returns 14 and leaves 13, --v gives 12. Every comparison below is checked at 12.
    CAWAtomicOperationT<M> v(5);
    EXPECT_EQ(++v, 6);
    EXPECT_EQ(v++, 6);
    EXPECT_EQ(v.GetValue(), 7);
    EXPECT_EQ(v -= 3, 4);
    EXPECT_EQ(v += 10, 14);
    EXPECT_EQ(v--, 14);
    EXPECT_EQ(--v, 12);
    EXPECT_TRUE(v == 12);
    EXPECT_TRUE(v != 11);
    EXPECT_TRUE(v < 13);
    EXPECT_TRUE(v <= 12);
    EXPECT_TRUE(v > 11);
    EXPECT_TRUE(v >= 12);
    v = 3;
    CAWAtomicOperationT<M> copy(v);
    EXPECT_EQ(copy.GetValue(), 3);
    // A default-constructed counter is expected to start at 0.
    CAWAtomicOperationT<M> other;
    EXPECT_EQ(other.GetValue(), 0);
    other = copy;
    EXPECT_EQ(other.GetValue(), 3);
}

TEST(AtomicOperation, ThreadAndSingleThreadFormsCount) {
    ExerciseCounter<CAWMutexThread>();
    ExerciseCounter<CAWMutexNullSingleThread>();
}

TEST(AtomicOperation, InitFunctionsInstallsHooks) {
    // The hooks are installed before the static pointers are read. The test expects both hooks to
    // return -1 when called on a value that starts at 0.
    CAWAtomicOperationT<CAWMutexThread>::init_functions();
    ASSERT_NE(CAWAtomicOperationT<CAWMutexThread>::increment_fn_, nullptr);
    volatile int32_t x = 0;
    EXPECT_EQ(CAWAtomicOperationT<CAWMutexThread>::increment_fn_(&x), -1);
    EXPECT_EQ(CAWAtomicOperationT<CAWMutexThread>::exchange_add_fn_(&x, 1), -1);
}

// Counts destructions so that a test sees exactly-once destruction.
template <class M>
class Counted : public IAWReferenceControl, public CAWReferenceControlT<M> {
public:
    explicit Counted(int* aDestroyed) : m_pDestroyed(aDestroyed) {}
    unsigned long AddReference() override { return CAWReferenceControlT<M>::AddReference(); }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<M>::ReleaseReference();
    }

protected:
    // Protected, so test code cannot delete the object directly. Destruction must come from the
    // release that brings the count to zero.
    ~Counted() override { ++*m_pDestroyed; }

private:
    int* m_pDestroyed;
};

TEST(ReferenceControl, DestroyedWhenCountDropsToZero) {
    int destroyed = 0;
    // The object starts at count 0, so the first AddReference returns 1. The test never deletes
    // it; the last release does.
    auto* obj = new Counted<CAWMutexNullSingleThread>(&destroyed);
    EXPECT_EQ(obj->AddReference(), 1u);
    EXPECT_EQ(obj->AddReference(), 2u);
    EXPECT_EQ(obj->ReleaseReference(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(obj->ReleaseReference(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(ReferenceControl, SharedCountDestroysOnceAcrossThreads) {
    int destroyed = 0;
    auto* obj = new Counted<CAWMutexThread>(&destroyed);
    const int kThreads = 4, kRefs = 10000;
    // This extra reference keeps the count at 1 or more while the threads run. None of their
    // paired add/release calls can reach zero and destroy the object early.
    obj->AddReference();  // the test's own reference
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([obj] {
            for (int i = 0; i < kRefs; ++i) {
                obj->AddReference();
                obj->ReleaseReference();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(destroyed, 0);
    // Dropping the test's own reference is the only release that reaches zero, so exactly one
    // destruction is expected.
    EXPECT_EQ(obj->ReleaseReference(), 0u);
    EXPECT_EQ(destroyed, 1);
}

// A counted object that records its count for the smart-pointer tests.
class Probe {
public:
    // Probe never deletes itself, so its counts stay readable after every CAWAutoPtr holding it is
    // gone.
    unsigned long AddReference() { return ++m_nCount; }
    unsigned long ReleaseReference() {
        --m_nCount;
        ++m_nReleases;
        return m_nCount;
    }
    unsigned long m_nCount = 0;
    unsigned long m_nReleases = 0;
};

TEST(AutoPtr, HoldsOneReferenceAndReleasesIt) {
    Probe a, b;
    {
        CAWAutoPtr<Probe> p(&a);
        EXPECT_EQ(a.m_nCount, 1u);
        CAWAutoPtr<Probe> q(p);
        EXPECT_EQ(a.m_nCount, 2u);
        // m_nReleases staying at 0 shows the pointer did not release and re-add the same object.
        p = &a;  // the pointer it already holds: no count changes
        EXPECT_EQ(a.m_nCount, 2u);
        EXPECT_EQ(a.m_nReleases, 0u);
        q = &b;
        EXPECT_EQ(a.m_nCount, 1u);
        EXPECT_EQ(b.m_nCount, 1u);
        // p drops its reference on a (1 to 0) and takes one on b (1 to 2).
        p = q;
        EXPECT_EQ(a.m_nCount, 0u);
        EXPECT_EQ(b.m_nCount, 2u);
        EXPECT_EQ(p.Get(), &b);
        EXPECT_EQ(p.ParaIn(), &b);
        EXPECT_EQ(p.operator->(), &b);
        EXPECT_TRUE(static_cast<void*>(p) == &b);
    }
    EXPECT_EQ(b.m_nCount, 0u);
    CAWAutoPtr<Probe> empty;
    EXPECT_EQ(empty.Get(), nullptr);
}

TEST(AutoPtr, ParaOutTakesTheFactorysReference) {
    Probe a, made;
    CAWAutoPtr<Probe> p(&a);
    // ParaOut releases the held reference and nulls the slot. A factory can then store a pointer
    // it has already counted, and CAWAutoPtr adds no reference of its own: after p = nullptr the
    // count is back to 0.
    Probe*& slot = p.ParaOut();
    EXPECT_EQ(a.m_nCount, 0u);
    EXPECT_EQ(slot, nullptr);
    made.AddReference();  // what a factory does before handing the object out
    slot = &made;
    EXPECT_EQ(p.Get(), &made);
    p = nullptr;
    EXPECT_EQ(made.m_nCount, 0u);
}

TEST(AutoPtr, DestroysAReferenceControlledObject) {
    int destroyed = 0;
    {
        // q copies p, so the object is destroyed only when q, the last holder, leaves scope.
        CAWAutoPtr<Counted<CAWMutexThread>> p(new Counted<CAWMutexThread>(&destroyed));
        CAWAutoPtr<Counted<CAWMutexThread>> q = p;
        p = nullptr;
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
