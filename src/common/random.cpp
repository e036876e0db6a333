#include "common/random.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#ifdef _WIN32
#include <windows.h>
// bcrypt.h uses the types windows.h declares.
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#endif

namespace nodewarden {

bool SystemRandom(uint8_t* buf, size_t n) {
#ifdef _WIN32
  return BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  // Kernels without getrandom still have the device.
  std::FILE* f = std::fopen("/dev/urandom", "rb");
  if (f == nullptr) return false;
  const bool ok = std::fread(buf, 1, n, f) == n;
  std::fclose(f);
  return ok;
#endif
}

double RandomUnit() {
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed = 0;
    if (!SystemRandom(reinterpret_cast<uint8_t*>(&seed), sizeof seed)) {
      // Jitter needs no secrecy, only seeds that differ between agents.
      std::random_device device;
      seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    return std::mt19937_64(seed);
  }();
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

namespace {

// A draw of the timings' source, kept inside [0, 1) whatever the source gives.
double Draw(const Timings& timings) {
  const double u = timings.jitter_source ? timings.jitter_source() : RandomUnit();
  if (!(u >= 0.0)) return 0.0;  // also NaN
  return std::min(u, std::nextafter(1.0, 0.0));
}

// The share in use: 0 when unset or not a number, at most 1.
double Share(const Timings& timings) {
  const double share = timings.jitter;
  if (!(share > 0.0)) return 0.0;
  return std::min(share, 1.0);
}

}  // namespace

Duration Jittered(const Timings& timings, Duration wait) {
  const double share = Share(timings);
  if (share == 0.0 || wait <= Duration::zero()) return wait;
  const double factor = 1.0 + share * (2.0 * Draw(timings) - 1.0);
  return Duration(std::llround(static_cast<double>(wait.count()) * factor));
}

Duration FirstTick(const Timings& timings, Duration period) {
  if (Share(timings) == 0.0 || period <= Duration(1)) return period;
  // period - [0, period) is (0, period].
  const auto early =
      static_cast<Duration::rep>(static_cast<double>(period.count()) * Draw(timings));
  return period - Duration(std::min(early, period.count() - 1));
}

}  // namespace nodewarden
