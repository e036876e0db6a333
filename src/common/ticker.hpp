#pragma once

#include <algorithm>
#include <chrono>

#include "common/timings.hpp"

namespace nodewarden {

// A periodic timer on the Env's clock that keeps at most one pending tick:
// the first tick falls at start + first (one period unless given, see
// FirstTick), the later ones a period apart; a tick that fell while the owner
// was busy is taken as soon as it asks, and the ones after it that also fell
// are lost.
class Ticker {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Ticker(TimePoint start, Duration period) : Ticker(start, period, period) {}
  // `first` is kept within (0, period].
  Ticker(TimePoint start, Duration period, Duration first)
      : period_(std::max(period, Duration(1))),
        start_(start + std::clamp(first, Duration(1), period_) - period_),
        next_(start_ + period_) {}

  TimePoint next() const { return next_; }
  bool Due(TimePoint now) const { return now >= next_; }
  // Takes the pending tick; the next one is the first tick after `now`.
  void Take(TimePoint now) { next_ = start_ + ((now - start_) / period_ + 1) * period_; }
  // A clock set back leaves the next tick at most one period away.
  void Clamp(TimePoint now) {
    if (next_ - now > period_) {
      start_ = now;
      next_ = now + period_;
    }
  }

 private:
  Duration period_;
  TimePoint start_;  // one period before the first tick
  TimePoint next_;
};

}  // namespace nodewarden
