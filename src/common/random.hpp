#pragma once

#include <cstddef>
#include <cstdint>

#include "common/timings.hpp"

namespace nodewarden {

// Fills `buf` from the operating system's cryptographic random source; false
// when it fails. Thread-safe.
bool SystemRandom(uint8_t* buf, size_t n);

// A uniform draw from [0, 1) of a per-thread generator seeded from
// SystemRandom (from the clock and the thread when that fails). Not for
// secrets. Thread-safe.
double RandomUnit();

// `wait` spread at random by up to `timings.jitter` of it either way (the
// draw from timings.jitter_source), in whole milliseconds; `wait` itself
// when the jitter is 0.
Duration Jittered(const Timings& timings, Duration wait);
// How long after its start a periodic timer of `period` takes its first
// tick: a random point of (0, period] when timings.jitter is set, else
// `period`. Never 0, so a timer never fires at its start.
Duration FirstTick(const Timings& timings, Duration period);

}  // namespace nodewarden
