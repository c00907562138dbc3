// A smart pointer that holds one reference on an object with AddReference/ReleaseReference.
#pragma once

#include <cstddef>

template <class T>
class CAWAutoPtr {
public:
    CAWAutoPtr(T* aPtr = nullptr) : m_pRawPtr(aPtr) {
        if (m_pRawPtr != nullptr) {
            m_pRawPtr->AddReference();
        }
    }

    CAWAutoPtr(const CAWAutoPtr& aOther) : m_pRawPtr(aOther.m_pRawPtr) {
        if (m_pRawPtr != nullptr) {
            m_pRawPtr->AddReference();
        }
    }

    ~CAWAutoPtr() {
        if (m_pRawPtr != nullptr) {
            m_pRawPtr->ReleaseReference();
        }
    }

    CAWAutoPtr& operator=(const CAWAutoPtr& aOther) { return operator=(aOther.m_pRawPtr); }

    // The new object gains its reference before the old one loses its own, so assigning an
    // object that only the old one keeps alive is safe.
    CAWAutoPtr& operator=(T* aPtr) {
        if (m_pRawPtr == aPtr) {
            return *this;
        }
        if (aPtr != nullptr) {
            aPtr->AddReference();
        }
        T* old = m_pRawPtr;
        m_pRawPtr = aPtr;
        if (old != nullptr) {
            old->ReleaseReference();
        }
        return *this;
    }

    operator void*() const { return m_pRawPtr; }
    T* operator->() const { return m_pRawPtr; }
    T* Get() const { return m_pRawPtr; }
    T* ParaIn() const { return m_pRawPtr; }

    // Drops the held reference and hands out the slot so that a factory can store a new
    // object in it; the factory's reference becomes this pointer's.
    T*& ParaOut() {
        if (m_pRawPtr != nullptr) {
            T* old = m_pRawPtr;
            m_pRawPtr = nullptr;
            old->ReleaseReference();
        }
        return m_pRawPtr;
    }

private:
    T* m_pRawPtr;
};
