/*
 * Checks that random spreading of waits stays within its bounds and really uses them, and that a
 * Ticker keeps its phase. Jittered moves a wait up or down by a share of its length, while
 * FirstTick picks a point within the first period. Both draw from the source in Timings, which the
 * tests replace by a seeded or a misbehaving one. The ticker cases use fixed time points and never
 * sleep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "common/random.hpp"
#include "common/ticker.hpp"

namespace nodewarden {
namespace {

using namespace std::chrono_literals;

// A seeded source, so a failure repeats.
Timings Seeded(double jitter, uint32_t seed) {
  Timings t;
  t.jitter = jitter;
  // Held by shared pointer, so copies of the lambda go on with one common sequence instead of each
  // repeating it. Every draw changes the generator, hence the lock.
  auto generator = std::make_shared<std::mt19937>(seed);
  auto mu = std::make_shared<std::mutex>();
  t.jitter_source = [generator, mu] {
    std::lock_guard lock(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*generator);
  };
  return t;
}

TEST(Jitter, SpreadsEachWaitWithinItsShareBothWays) {
  struct Case {
    const char* name;
    double jitter;
    Duration wait;
    Duration low, high;
  };
  // The bounds are the wait plus and minus its share: 6750 ms at 0.2 may move by 1350 ms, giving
  // 5400 to 8100 ms. A share of 3.0 is cut to 1, so a wait of 1 s reaches from 0 to 2 s and cannot
  // become negative.
  const Case cases[] = {
      {"closing transport", 0.2, 2s, 1600ms, 2400ms},
      {"throttling", 0.2, 10s, 8s, 12s},
      {"last reconnection back-off", 0.2, 6750ms, 5400ms, 8100ms},
      {"a share above 1 is taken as 1", 3.0, 1s, 0ms, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Timings t = Seeded(c.jitter, 7);
    // Each starts at the opposite bound, so the first draw replaces it.
    Duration lowest = c.high, highest = c.low;
    std::set<Duration::rep> seen;
    for (int i = 0; i < 2000; ++i) {
      const Duration d = Jittered(t, c.wait);
      ASSERT_GE(d, c.low);
      ASSERT_LE(d, c.high);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
      seen.insert(d.count());
    }
    // Spread over the whole range, not a few fixed points.
    const auto span = c.high - c.low;
    // The extremes must come within a twentieth of the range to each bound. For the 2 s wait the
    // range is 800 ms, so some draw must fall below 1640 ms and some above 2360 ms; 2000 even
    // draws practically always manage that.
    EXPECT_LT(lowest - c.low, span / 20);
    EXPECT_LT(c.high - highest, span / 20);
    EXPECT_GT(seen.size(), 200u);
  }
}

TEST(Jitter, NoneOrABrokenSourceKeepsWaitsExactOrInRange) {
  Timings none;
  none.jitter = 0;
  // A high draw that must have no effect: with no jitter the first tick comes after exactly 30 s,
  // not at some point before it.
  none.jitter_source = [] { return 0.99; };
  EXPECT_EQ(Jittered(none, 2s), 2s);
  EXPECT_EQ(FirstTick(none, 30s), 30s);
  Timings nan = none;
  nan.jitter = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Jittered(nan, 2s), 2s);

  // Draws outside [0, 1) stay within the share; a zero wait stays zero.
  Timings wild;
  wild.jitter = 0.2;
  // The source is supplied by the caller, so its result cannot be relied on. NaN needs its own
  // case because every ordered comparison with it is false, and it can slip through a plain range
  // check.
  for (double u : {-5.0, 1.0, 7.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(u);
    wild.jitter_source = [u] { return u; };
    EXPECT_GE(Jittered(wild, 10s), 8s);
    EXPECT_LE(Jittered(wild, 10s), 12s);
    EXPECT_GT(FirstTick(wild, 30s), 0ms);
    EXPECT_LE(FirstTick(wild, 30s), 30s);
    EXPECT_EQ(Jittered(wild, 0ms), 0ms);
  }
  // The default source is the system's, inside the same bounds.
  Timings system;
  for (int i = 0; i < 100; ++i) {
    const Duration d = Jittered(system, 5s);
    EXPECT_GE(d, 4s);
    EXPECT_LE(d, 6s);
  }
}

TEST(Jitter, FirstTickFallsAnywhereInTheFirstPeriodButNeverAtTheStart) {
  // The period of two ticks is the tightest case: only 1 and 2 are allowed, so rounding down to 0
  // would show. It is left out of the spread check below, as a twentieth of it rounds to 0.
  for (const Duration period : {Duration(30s), Duration(300s), Duration(3600s), Duration(2)}) {
    SCOPED_TRACE(period.count());
    const Timings t = Seeded(0.2, 11);
    Duration lowest = period, highest = Duration(0);
    for (int i = 0; i < 2000; ++i) {
      const Duration first = FirstTick(t, period);
      ASSERT_GT(first, Duration(0));
      ASSERT_LE(first, period);
      lowest = std::min(lowest, first);
      highest = std::max(highest, first);
    }
    if (period >= 30s) {
      EXPECT_LT(lowest, period / 20);
      EXPECT_GT(highest, period - period / 20);
    }
  }
}

// The first tick is held after the start and no later than one period, so 0 s becomes 1 ms and 45
// s becomes 30 s.
TEST(Ticker, FirstTickAtTheGivenPointThenOnePeriodApart) {
  const Ticker::TimePoint start{std::chrono::hours(1000)};
  struct Case {
    const char* name;
    Duration first;
    Duration want_first;
  };
  const Case cases[] = {
      {"exact", 30s, 30s},
      {"early", 7s, 7s},
      {"zero is kept off the start", 0s, 1ms},
      {"beyond the period is one period", 45s, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ticker ticks(start, 30s, c.first);
    EXPECT_EQ(ticks.next(), start + c.want_first);
    EXPECT_FALSE(ticks.Due(start));
    ticks.Take(start + c.want_first);
    EXPECT_EQ(ticks.next(), start + c.want_first + 30s);
    // A busy owner takes one pending tick; the phase stays.
    ticks.Take(start + c.want_first + 95s);
    // Ticks at 30, 60 and 90 s after the first were missed by the time 95 s had passed. They are
    // taken as one, and the next stays on the grid at 120 s rather than at 95 + 30 = 125 s.
    EXPECT_EQ(ticks.next(), start + c.want_first + 120s);
  }
  Ticker plain(start, 30s);
  EXPECT_EQ(plain.next(), start + 30s);
}

}  // namespace
}  // namespace nodewarden
