/*
 * Checks CAWTimeValue and the 32-bit tick helpers. A time value keeps its microseconds within one
 * second and with the sign of the whole value. Construction, arithmetic and millisecond conversion
 * all renormalise, and values beyond the range saturate at kMaxSec. The tick tests compare
 * wrapping 32-bit stamps and then swap in a fake counter through SetTickSource to see how
 * TimeMicros counts wraps into a 64-bit value. The fixture restores the previous source in
 * TearDown, so later tests see the real clock again.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nimbbase/AWTimeValue.h"

namespace {

// One constructor input and the seconds and microseconds it must normalise to.
struct NormCase {
    long sec, usec, wantSec, wantUsec;
};

TEST(TimeValue, NormalisesToTheSignOfTheSeconds) {
    // Examples: (1, -200000) is 0.8 s and becomes (0, 800000); (-1, 200000) is -0.8 s and becomes
    // (0, -800000); (3, -3500000) is -0.5 s and becomes (0, -500000).
    const NormCase cases[] = {
        {1, 1500000, 2, 500000},   {1, -200000, 0, 800000}, {-1, 200000, 0, -800000},
        {0, -500000, 0, -500000},  {0, 2500000, 2, 500000}, {-1, -1500000, -2, -500000},
        {3, -3500000, 0, -500000}, {0, 1000000, 1, 0},      {5, 0, 5, 0},
    };
    for (const auto& c : cases) {
        CAWTimeValue tv(c.sec, c.usec);
        EXPECT_EQ(tv.GetSec(), c.wantSec) << c.sec << "," << c.usec;
        EXPECT_EQ(tv.GetUsec(), c.wantUsec) << c.sec << "," << c.usec;
    }
}

TEST(TimeValue, ArithmeticNormalises) {
    // 3 s minus 3.5 s is -0.5 s, stored as (0, -500000) rather than (-1, 500000).
    CAWTimeValue diff = CAWTimeValue(3, 0) - CAWTimeValue(3, 500000);
    EXPECT_EQ(diff, CAWTimeValue(0, -500000));
    CAWTimeValue sum = CAWTimeValue(2, 700000) + CAWTimeValue(0, 600000);
    EXPECT_EQ(sum, CAWTimeValue(3, 300000));
    CAWTimeValue acc(1, 0);
    // 1 s minus 2.25 s gives -1.25 s, that is (-1, -250000); adding 1.25 s then brings it back to
    // exactly zero.
    acc -= CAWTimeValue(2, 250000);
    EXPECT_EQ(acc.GetSec(), -1);
    EXPECT_EQ(acc.GetUsec(), -250000);
    acc += CAWTimeValue(1, 250000);
    EXPECT_EQ(acc, CAWTimeValue::s_tvZero);
}

TEST(TimeValue, ConstructionFromDoubleAndTimeval) {
    // The fractional part of the double becomes microseconds with the same sign as the whole.
    EXPECT_EQ(CAWTimeValue(1.25), CAWTimeValue(1, 250000));
    EXPECT_EQ(CAWTimeValue(-1.25), CAWTimeValue(-1, -250000));
    EXPECT_EQ(CAWTimeValue(0.5), CAWTimeValue(0, 500000));
    timeval tv{4, 1200000};
    // A timeval with more than a million microseconds is normalised too: 4 s plus 1.2 s gives (5,
    // 200000).
    EXPECT_EQ(CAWTimeValue(tv), CAWTimeValue(5, 200000));
    CAWTimeValue whole(7);
    EXPECT_EQ(whole.GetSec(), 7);
    EXPECT_EQ(whole.GetUsec(), 0);
}

TEST(TimeValue, MillisecondConversions) {
    // Millisecond totals truncate toward zero: 2.999999 s gives 2999, and -0.0015 s gives -1, not
    // -2.
    EXPECT_EQ(CAWTimeValue(2, 999999).GetTotalInMsec(), 2999);
    EXPECT_EQ(CAWTimeValue(0, -1500).GetTotalInMsec(), -1);
    CAWTimeValue tv;
    // 2500 ms splits into (2, 500000), and -1500 ms into (-1, -500000) with both fields negative.
    tv.SetByTotalMsec(2500);
    EXPECT_EQ(tv, CAWTimeValue(2, 500000));
    tv.SetByTotalMsec(-1500);
    EXPECT_EQ(tv.GetSec(), -1);
    EXPECT_EQ(tv.GetUsec(), -500000);
    // 64-bit seconds: thirty days in milliseconds does not wrap.
    EXPECT_EQ(CAWTimeValue(30L * 86400).GetTotalInMsec(), 30L * 86400 * 1000);
    // s_tvMax keeps these fixed seconds and a full microsecond field, independent of the wider
    // seconds type.
    EXPECT_EQ(CAWTimeValue::s_tvMax.GetSec(), 2147483647L);
    EXPECT_EQ(CAWTimeValue::s_tvMax.GetUsec(), 999999L);
}

// Out-of-range input saturates instead of overflowing (UBSan would abort on the overflow).
TEST(TimeValue, ExtremeValuesSaturate) {
    // The largest 64-bit long, which lies far above kMaxSec.
    const long huge = 9223372036854775807L;
    CAWTimeValue big(huge);
    EXPECT_EQ(big.GetSec(), CAWTimeValue::kMaxSec);
    EXPECT_EQ(big.GetTotalInMsec(), CAWTimeValue::kMaxSec * 1000);
    // Adding two saturated values stays at kMaxSec instead of overflowing, and the negative side
    // stops at -kMaxSec.
    CAWTimeValue sum = big + CAWTimeValue(huge, 999999);
    EXPECT_EQ(sum.GetSec(), CAWTimeValue::kMaxSec);
    CAWTimeValue low = CAWTimeValue(-huge, -999999) - big;
    EXPECT_EQ(low.GetSec(), -CAWTimeValue::kMaxSec);
    EXPECT_EQ(CAWTimeValue(1e300).GetSec(), CAWTimeValue::kMaxSec);
    EXPECT_EQ(CAWTimeValue(-1e300).GetSec(), -CAWTimeValue::kMaxSec);
    // A NaN input yields zero.
    EXPECT_EQ(CAWTimeValue(std::nan("")), CAWTimeValue::s_tvZero);
    // A saturated offset added to the current time orders above s_tvMax.
    EXPECT_EQ(CAWTimeValue::GetMonotonicTime() + big > CAWTimeValue::s_tvMax, true);
}

TEST(TimeValue, Ordering) {
    EXPECT_TRUE(CAWTimeValue(1, 5) < CAWTimeValue(1, 6));
    EXPECT_TRUE(CAWTimeValue(0, 999999) < CAWTimeValue(1, 0));
    EXPECT_FALSE(CAWTimeValue(1, 6) < CAWTimeValue(1, 5));
    EXPECT_TRUE(CAWTimeValue(2, 0) >= CAWTimeValue(2, 0));
    EXPECT_TRUE(CAWTimeValue(2, 0) <= CAWTimeValue(2, 0));
    EXPECT_FALSE(CAWTimeValue(2, 0) > CAWTimeValue(2, 0));
    // Negative values order correctly because both fields share one sign: -1 s < -0.5 s < 0.
    EXPECT_TRUE(CAWTimeValue(0, -500000) < CAWTimeValue::s_tvZero);
    EXPECT_TRUE(CAWTimeValue(-1, 0) < CAWTimeValue(0, -500000));
    EXPECT_TRUE(CAWTimeValue(3, 1) != CAWTimeValue(3, 2));
}

TEST(TimeValue, ClocksAdvance) {
    CAWTimeValue wall = CAWTimeValue::GetTimeOfDay();
    // Some time after 2020-01-01.
    EXPECT_GT(wall.GetSec(), 1577836800L);
    // Wall-clock microseconds stay within [0, 1000000).
    EXPECT_GE(wall.GetUsec(), 0);
    EXPECT_LT(wall.GetUsec(), 1000000);
    CAWTimeValue m1 = CAWTimeValue::GetMonotonicTime();
    CAWTimeValue m2 = CAWTimeValue::GetMonotonicTime();
    EXPECT_LE(m1, m2);

    tm t{};
    int micros = -1;
    // CurrentTmTime fills a broken-down local time and a separate microsecond count.
    CurrentTmTime(&t, &micros);
    EXPECT_GE(t.tm_year, 120);
    EXPECT_GE(micros, 0);
    EXPECT_LT(micros, 1000000);
}

TEST(TickCounter, StampComparisonsAcrossTheWrap) {
    const unsigned int top = 0xFFFFFFFFu - 15;  // 2^32 - 16
    // TimeIsLater(a, b) holds when b comes after a on the wrapping counter. From top, the value 16
    // lies 32 ticks ahead.
    EXPECT_TRUE(TimeIsLater(top, 16));
    EXPECT_FALSE(TimeIsLater(16, top));
    EXPECT_FALSE(TimeIsLater(5, 5));
    EXPECT_TRUE(TimeIsLaterOrEqual(5, 5));
    EXPECT_TRUE(TimeIsBetween(10, 15, 20));
    // The range may span the wrap: 5 and top + 3 both lie between top and 20, but 100 does not.
    EXPECT_TRUE(TimeIsBetween(top, 5, 20));
    EXPECT_TRUE(TimeIsBetween(top, top + 3, 20));
    EXPECT_FALSE(TimeIsBetween(10, 25, 20));
    EXPECT_FALSE(TimeIsBetween(top, 100, 20));
    // TimeDiff is the signed distance across the wrap. Stepping from 2^32 - 5 to 5 takes 10 ticks,
    // and the reverse gives -10.
    EXPECT_EQ(TimeDiff(5, 0xFFFFFFFFu - 4), 10);
    EXPECT_EQ(TimeDiff(0xFFFFFFFFu - 4, 5), -10);
}

// The value the fake source returns; tests set it before every read.
uint32_t g_fakeTick = 0;
uint32_t FakeTick() {
    return g_fakeTick;
}

class TickSourceFixture : public ::testing::Test {
protected:
    // SetTickSource returns the source it replaced, which TearDown puts back.
    void SetUp() override { m_old = SetTickSource(&FakeTick); }
    void TearDown() override { SetTickSource(m_old); }
    // Wraps counted so far, read with the fake counter at aTick.
    static unsigned long long WrapsAt(uint32_t aTick) {
        // The read also lets the clock see aTick, so the next read is compared against it.
        g_fakeTick = aTick;
        // The milliseconds are (wraps << 32) | tick, so subtracting the tick and shifting by 32
        // leaves the wrap count.
        return (TimeMicros() / 1000 - aTick) >> 32;
    }
    AWTickSourceFn m_old = nullptr;
};

TEST_F(TickSourceFixture, JumpFromTopToBottomCountsOneWrap) {
    const uint32_t top = 0xFFFFFFFFu - 255;  // 2^32 - 256
    unsigned long long wraps = WrapsAt(top);
    g_fakeTick = 256;
    // A drop from near the top to near the bottom counts as one more wrap. TimeNanos gives the
    // same milliseconds times 1000000, and Time gives the raw 32-bit counter.
    EXPECT_EQ(TimeMicros(), ((wraps + 1) << 32 | 256ull) * 1000ull);
    EXPECT_EQ(TimeNanos(), ((wraps + 1) << 32 | 256ull) * 1000000ull);
    EXPECT_EQ(Time(), 256u);
}

TEST_F(TickSourceFixture, OtherDecreasesAreNotWraps) {
    const struct {
        uint32_t from, to;
    } cases[] = {
        {0x80000000u, 0x00000010u},  // from the middle
        {0xF8000000u, 0x20000000u},  // into the second sixteenth
        {5000, 4000},                // a small step back
    };
    for (const auto& c : cases) {
        unsigned long long wraps = WrapsAt(c.from);
        g_fakeTick = c.to;
        // For these drops the wrap count stays as it was and only the low 32 bits follow the
        // counter.
        EXPECT_EQ(TimeMicros() / 1000, (wraps << 32) + c.to) << c.from << "->" << c.to;
    }
}

TEST(TickCounter, DefaultSourceIsMonotonicMilliseconds) {
    unsigned long long a = TimeMicros();
    unsigned long long b = TimeMicros();
    EXPECT_LE(a, b);
    // The real source counts whole milliseconds, so TimeMicros is a multiple of 1000 and TimeNanos
    // a multiple of 1000000.
    EXPECT_EQ(a % 1000, 0u);
    EXPECT_EQ(TimeNanos() % 1000000, 0u);
}

}  // namespace
