// Time values (points in time and durations) and the extended millisecond tick counter.
#pragma once

#include <sys/time.h>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "nimbbase/AWDefines.h"

// Seconds and microseconds, normalised so that the microseconds carry the sign of the
// seconds.  Both fields are 64-bit (`long` on Linux), so neither 2038 nor a 24-day
// millisecond count overflows.
class AW_OS_EXPORT CAWTimeValue {
public:
    CAWTimeValue() : m_lSec(0), m_lUsec(0) {}
    CAWTimeValue(long aSec) : m_lSec(ClampSec(aSec)), m_lUsec(0) {}
    CAWTimeValue(long aSec, long aUsec) { Set(aSec, aUsec); }
    CAWTimeValue(const timeval& aTv) { Set(aTv); }
    // Only floating-point arguments take this form, so that CAWTimeValue(5) is
    // unambiguously five whole seconds.
    template <typename F, typename std::enable_if<std::is_floating_point<F>::value, int>::type = 0>
    CAWTimeValue(F aSec) {
        Set(static_cast<double>(aSec));
    }

    void Set(const timeval& aTv);
    void Set(long aSec, long aUsec);
    void Set(double aSec);
    void SetByTotalMsec(long aMilliseconds);

    long GetSec() const { return m_lSec; }
    long GetUsec() const { return m_lUsec; }
    long GetTotalInMsec() const { return m_lSec * 1000 + m_lUsec / 1000; }

    // Wall-clock time since 1970-01-01 UTC (CLOCK_REALTIME).
    static CAWTimeValue GetTimeOfDay();
    // Time since an arbitrary fixed point that never jumps (CLOCK_MONOTONIC); expiries,
    // timeouts and intervals are measured on this clock.
    static CAWTimeValue GetMonotonicTime();

    static const CAWTimeValue s_tvZero;
    static const CAWTimeValue s_tvMax;

    CAWTimeValue& operator+=(const CAWTimeValue& aRight);
    CAWTimeValue& operator-=(const CAWTimeValue& aRight);

    // Seconds are kept within +-kMaxSec, so that milliseconds and the sum of two values
    // never overflow; values beyond it (about 292,000 years) saturate.
    static constexpr long kMaxSec = 9000000000000000L;

private:
    static long ClampSec(long aSec) {
        return aSec > kMaxSec ? kMaxSec : (aSec < -kMaxSec ? -kMaxSec : aSec);
    }
    void Normalize();

    long m_lSec;
    long m_lUsec;
};

AW_OS_EXPORT CAWTimeValue operator+(const CAWTimeValue& aLeft, const CAWTimeValue& aRight);
AW_OS_EXPORT CAWTimeValue operator-(const CAWTimeValue& aLeft, const CAWTimeValue& aRight);

inline bool operator==(const CAWTimeValue& aLeft, const CAWTimeValue& aRight) {
    return aLeft.GetSec() == aRight.GetSec() && aLeft.GetUsec() == aRight.GetUsec();
}
inline bool operator!=(const CAWTimeValue& aLeft, const CAWTimeValue& aRight) {
    return !(aLeft == aRight);
}
inline bool operator<(const CAWTimeValue& aLeft, const CAWTimeValue& aRight) {
    if (aLeft.GetSec() != aRight.GetSec()) {
        return aLeft.GetSec() < aRight.GetSec();
    }
    return aLeft.GetUsec() < aRight.GetUsec();
}
inline bool operator>(const CAWTimeValue& aLeft, const CAWTimeValue& aRight) {
    return aRight < aLeft;
}
inline bool operator<=(const CAWTimeValue& aLeft, const CAWTimeValue& aRight) {
    return !(aRight < aLeft);
}
inline bool operator>=(const CAWTimeValue& aLeft, const CAWTimeValue& aRight) {
    return !(aLeft < aRight);
}

// The tick counter: a 32-bit millisecond count that wraps after about 49.7 days, extended
// with a process-wide count of wraps.  Every reading updates the wrap count.
AW_OS_EXPORT unsigned int Time();
AW_OS_EXPORT unsigned long long TimeMicros();
AW_OS_EXPORT unsigned long long TimeNanos();

// 32-bit millisecond stamps compared across the wrap.
AW_OS_EXPORT int TimeDiff(unsigned int aLater, unsigned int aEarlier);
AW_OS_EXPORT bool TimeIsLater(unsigned int aEarlier, unsigned int aLater);
AW_OS_EXPORT bool TimeIsLaterOrEqual(unsigned int aEarlier, unsigned int aLater);
AW_OS_EXPORT bool TimeIsBetween(unsigned int aEarlier, unsigned int aMiddle, unsigned int aLater);

// The source of the 32-bit tick readings.  The default is CLOCK_MONOTONIC in milliseconds,
// truncated to 32 bits; tests install their own to drive the counter across the wrap.
// Passing null restores the default.  Returns the source that was installed before.
typedef uint32_t (*AWTickSourceFn)();
AW_OS_EXPORT AWTickSourceFn SetTickSource(AWTickSourceFn aSource);

// The current UTC calendar time and its microseconds (0 to 999999).  The calendar fields
// are left unchanged when the conversion fails.
AW_OS_EXPORT void CurrentTmTime(tm* aTm, int* aMicros);
