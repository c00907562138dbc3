// 32-bit counters and reference counting.  The mutex type parameter says whether the count is
// shared between threads: CAWMutexThread gives atomic counts, CAWMutexNullSingleThread plain
// ones for objects that live on one thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMutex.h"

template <class MutexType>
class CAWAtomicOperationT;

template <>
class AW_OS_EXPORT CAWAtomicOperationT<CAWMutexThread> {
public:
    typedef int32_t (*IncDecFn)(volatile int32_t*);
    typedef int32_t (*ExchangeFn)(volatile int32_t*, int32_t);

    CAWAtomicOperationT(int32_t aValue = 0) : m_lValue(aValue) {}
    CAWAtomicOperationT(const CAWAtomicOperationT& aOther) : m_lValue(aOther.GetValue()) {}

    CAWAtomicOperationT& operator=(int32_t aValue) {
        m_lValue.exchange(aValue);
        return *this;
    }
    CAWAtomicOperationT& operator=(const CAWAtomicOperationT& aOther) {
        m_lValue.exchange(aOther.GetValue());
        return *this;
    }

    int32_t operator++() { return m_lValue.fetch_add(1) + 1; }
    int32_t operator++(int) { return m_lValue.fetch_add(1); }
    int32_t operator--() { return m_lValue.fetch_sub(1) - 1; }
    int32_t operator--(int) { return m_lValue.fetch_sub(1); }
    int32_t operator+=(int32_t aN) { return m_lValue.fetch_add(aN) + aN; }
    int32_t operator-=(int32_t aN) { return m_lValue.fetch_sub(aN) - aN; }

    bool operator==(long aV) const { return GetValue() == aV; }
    bool operator!=(long aV) const { return GetValue() != aV; }
    bool operator<(long aV) const { return GetValue() < aV; }
    bool operator<=(long aV) const { return GetValue() <= aV; }
    bool operator>(long aV) const { return GetValue() > aV; }
    bool operator>=(long aV) const { return GetValue() >= aV; }

    int32_t GetValue() const { return m_lValue.load(std::memory_order_acquire); }

    // Called once when the main thread is set up.  The four hooks exist for binary
    // compatibility; the operators above never call them.
    static void init_functions();
    static IncDecFn increment_fn_;
    static IncDecFn decrement_fn_;
    static ExchangeFn exchange_fn_;
    static ExchangeFn exchange_add_fn_;

private:
    std::atomic<int32_t> m_lValue;
};

template <>
class CAWAtomicOperationT<CAWMutexNullSingleThread> {
public:
    CAWAtomicOperationT(int32_t aValue = 0) : m_lValue(aValue) {}
    CAWAtomicOperationT(const CAWAtomicOperationT& aOther) : m_lValue(aOther.m_lValue) {}

    CAWAtomicOperationT& operator=(int32_t aValue) {
        m_lValue = aValue;
        return *this;
    }
    CAWAtomicOperationT& operator=(const CAWAtomicOperationT& aOther) {
        m_lValue = aOther.m_lValue;
        return *this;
    }

    int32_t operator++() { return ++m_lValue; }
    int32_t operator++(int) { return m_lValue++; }
    int32_t operator--() { return --m_lValue; }
    int32_t operator--(int) { return m_lValue--; }
    int32_t operator+=(int32_t aN) { return m_lValue += aN; }
    int32_t operator-=(int32_t aN) { return m_lValue -= aN; }

    bool operator==(long aV) const { return m_lValue == aV; }
    bool operator!=(long aV) const { return m_lValue != aV; }
    bool operator<(long aV) const { return m_lValue < aV; }
    bool operator<=(long aV) const { return m_lValue <= aV; }
    bool operator>(long aV) const { return m_lValue > aV; }
    bool operator>=(long aV) const { return m_lValue >= aV; }

    int32_t GetValue() const { return m_lValue; }

private:
    CAWMutexNullSingleThread m_Est;
    int32_t m_lValue;
};

// The counting interface of objects handed across interfaces.
class AW_OS_EXPORT IAWReferenceControl {
public:
    virtual unsigned long AddReference() = 0;
    virtual unsigned long ReleaseReference() = 0;

protected:
    virtual ~IAWReferenceControl() = default;
};

// The count starts at 0; the object is destroyed by OnReferenceDestory when a release takes
// it from 1 to 0.  Over CAWMutexThread that happens once, on whichever thread drops the
// last reference.
template <class MutexType>
class CAWReferenceControlT {
public:
    CAWReferenceControlT() = default;
    virtual ~CAWReferenceControlT() = default;

    unsigned long AddReference() { return static_cast<unsigned long>(++m_Atomic); }

    unsigned long ReleaseReference() {
        int32_t count = --m_Atomic;
        if (count == 0) {
            OnReferenceDestory();
        }
        return static_cast<unsigned long>(count);
    }

    CAWReferenceControlT(const CAWReferenceControlT&) = delete;
    CAWReferenceControlT& operator=(const CAWReferenceControlT&) = delete;

protected:
    virtual void OnReferenceDestory() { delete this; }

    CAWAtomicOperationT<MutexType> m_Atomic;
};
