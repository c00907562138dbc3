/*
 * Implements the second-and-microsecond time value and the process-wide millisecond tick counter.
 * Every setter and arithmetic operator ends in Normalize, which clamps the seconds and moves whole
 * seconds out of the microseconds so that both fields share a sign. Time, TimeMicros and TimeNanos
 * all read ExtendedTicks, which takes a 32-bit reading from a swappable tick source and adds a
 * wrap count kept in atomics shared by all threads. The TimeDiff family compares 32-bit stamps by
 * wrapping subtraction, so the comparisons still hold across a wrap.
 */
#include "nimbbase/AWTimeValue.h"

#include <atomic>
#include <cmath>

namespace {
const long kOneSecondInUsec = 1000000;

uint32_t DefaultTickSource() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The multiply is done in 64 bits, so it cannot overflow before the result is cut to its low
    // 32 bits.
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

std::atomic<AWTickSourceFn> g_tickSource{&DefaultTickSource};
// Both counters start at zero, so the first reading can never look like a wrap.
std::atomic<uint32_t> g_lastTick{0};
std::atomic<uint64_t> g_tickWraps{0};

// Reads the tick source and returns the extended millisecond count.  Only a jump from the
// top sixteenth of the 32-bit range into the bottom sixteenth counts as a wrap; any other
// decrease (an out-of-order reading from a racing thread) is ignored.
uint64_t ExtendedTicks() {
    uint32_t now = g_tickSource.load(std::memory_order_acquire)();
    // An exchange rather than a load and a store, so each reading is compared with exactly the
    // reading stored before it, even when threads race.
    uint32_t prev = g_lastTick.exchange(now, std::memory_order_acq_rel);
    uint64_t wraps;
    if (now < prev && prev > 0xF0000000u && now < 0x0FFFFFFFu) {
        wraps = g_tickWraps.fetch_add(1, std::memory_order_acq_rel) + 1;
    } else {
        wraps = g_tickWraps.load(std::memory_order_acquire);
    }
    // Example: after one wrap, a reading of 100 yields 2^32 + 100.
    return (wraps << 32) + now;
}

CAWTimeValue FromClock(clockid_t aClock) {
    timespec ts;
    clock_gettime(aClock, &ts);
    // Nanoseconds are truncated, not rounded: 999 ns gives 0 µs.
    return CAWTimeValue(static_cast<long>(ts.tv_sec), static_cast<long>(ts.tv_nsec / 1000));
}
}  // namespace

const CAWTimeValue CAWTimeValue::s_tvZero;
const CAWTimeValue CAWTimeValue::s_tvMax(2147483647L, 999999L);

void CAWTimeValue::Set(const timeval& aTv) {
    m_lSec = static_cast<long>(aTv.tv_sec);
    m_lUsec = static_cast<long>(aTv.tv_usec);
    Normalize();
}

void CAWTimeValue::Set(long aSec, long aUsec) {
    m_lSec = aSec;
    m_lUsec = aUsec;
    Normalize();
}

void CAWTimeValue::Set(double aSec) {
    // NaN becomes zero, and values beyond ±kMaxSec are clamped before the cast to long, which is
    // undefined for out-of-range doubles. Example: -1.25 gives trunc -1 and -250000 µs, already of
    // the same sign.
    if (std::isnan(aSec)) {
        aSec = 0;
    }
    const double limit = static_cast<double>(kMaxSec);
    if (aSec > limit) {
        aSec = limit;
    } else if (aSec < -limit) {
        aSec = -limit;
    }
    double whole = std::trunc(aSec);
    m_lSec = static_cast<long>(whole);
    m_lUsec = static_cast<long>((aSec - whole) * kOneSecondInUsec);
    Normalize();
}

void CAWTimeValue::SetByTotalMsec(long aMilliseconds) {
    // Division and remainder truncate toward zero, so -1500 ms gives -1 s and -500000 µs.
    m_lSec = aMilliseconds / 1000;
    m_lUsec = (aMilliseconds % 1000) * 1000;
    Normalize();
}

CAWTimeValue CAWTimeValue::GetTimeOfDay() {
    return FromClock(CLOCK_REALTIME);
}

CAWTimeValue CAWTimeValue::GetMonotonicTime() {
    return FromClock(CLOCK_MONOTONIC);
}

CAWTimeValue& CAWTimeValue::operator+=(const CAWTimeValue& aRight) {
    m_lSec += aRight.m_lSec;
    m_lUsec += aRight.m_lUsec;
    Normalize();
    return *this;
}

CAWTimeValue& CAWTimeValue::operator-=(const CAWTimeValue& aRight) {
    m_lSec -= aRight.m_lSec;
    m_lUsec -= aRight.m_lUsec;
    Normalize();
    return *this;
}

void CAWTimeValue::Normalize() {
    // The seconds are clamped first, so adding the carried seconds below cannot overflow long.
    m_lSec = ClampSec(m_lSec);
    // Division instead of a loop: a caller may hand in any number of microseconds.
    if (m_lUsec >= kOneSecondInUsec || m_lUsec <= -kOneSecondInUsec) {
        // Example: 0 s and 2500000 µs become 2 s and 500000 µs; the remainder keeps the sign of
        // the microseconds.
        m_lSec += m_lUsec / kOneSecondInUsec;
        m_lUsec %= kOneSecondInUsec;
    }
    m_lSec = ClampSec(m_lSec);
    // Example: 2 s and -300000 µs become 1 s and 700000 µs; -2 s and 300000 µs become -1 s and
    // -700000 µs. Zero seconds leave the microseconds' sign as it is.
    if (m_lSec >= 1 && m_lUsec < 0) {
        --m_lSec;
        m_lUsec += kOneSecondInUsec;
    } else if (m_lSec < 0 && m_lUsec > 0) {
        ++m_lSec;
        m_lUsec -= kOneSecondInUsec;
    }
}

CAWTimeValue operator+(const CAWTimeValue& aLeft, const CAWTimeValue& aRight) {
    CAWTimeValue result(aLeft);
    result += aRight;
    return result;
}

CAWTimeValue operator-(const CAWTimeValue& aLeft, const CAWTimeValue& aRight) {
    CAWTimeValue result(aLeft);
    result -= aRight;
    return result;
}

unsigned int Time() {
    // The low 32 bits of the extended count are just the raw tick reading.
    return static_cast<unsigned int>(ExtendedTicks());
}

unsigned long long TimeMicros() {
    // The count has millisecond resolution, so the extra digits are always zero.
    return ExtendedTicks() * 1000ull;
}

unsigned long long TimeNanos() {
    return ExtendedTicks() * 1000000ull;
}

int TimeDiff(unsigned int aLater, unsigned int aEarlier) {
    // Unsigned subtraction wraps modulo 2^32 and the cast reads the result as signed, so
    // TimeDiff(5, 0xFFFFFFFB) is 10.
    return static_cast<int>(aLater - aEarlier);
}

bool TimeIsLater(unsigned int aEarlier, unsigned int aLater) {
    return TimeDiff(aLater, aEarlier) > 0;
}

bool TimeIsLaterOrEqual(unsigned int aEarlier, unsigned int aLater) {
    return TimeDiff(aLater, aEarlier) >= 0;
}

bool TimeIsBetween(unsigned int aEarlier, unsigned int aMiddle, unsigned int aLater) {
    if (aEarlier <= aLater) {
        return aEarlier <= aMiddle && aMiddle <= aLater;
    }
    // The range straddles the wrap here: with aEarlier 4000000000 and aLater 100, a middle of 50
    // counts as inside.
    return aMiddle >= aEarlier || aMiddle <= aLater;
}

AWTickSourceFn SetTickSource(AWTickSourceFn aSource) {
    if (aSource == nullptr) {
        aSource = &DefaultTickSource;
    }
    return g_tickSource.exchange(aSource, std::memory_order_acq_rel);
}

void CurrentTmTime(tm* aTm, int* aMicros) {
    CAWTimeValue now = CAWTimeValue::GetTimeOfDay();
    if (aTm != nullptr) {
        time_t secs = static_cast<time_t>(now.GetSec());
        tm out;
        // The result goes into a local first, so aTm is written only on success.
        if (gmtime_r(&secs, &out) != nullptr) {
            *aTm = out;
        }
    }
    if (aMicros != nullptr) {
        *aMicros = static_cast<int>(now.GetUsec());
    }
}
