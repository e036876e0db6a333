/*
 * Picks the host backend at compile time and formats byte counts for display.
 */
#include "host/host.hpp"

#include <fmt/format.h>

namespace nodewarden::host {

std::unique_ptr<Host> NewHost(platform::Env& env, const Timings& timings) {
#ifdef _WIN32
  return NewWindowsHost(env, timings);
#else
  return NewPosixHost(env, timings);
#endif
}

std::string convertSize(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // n only selects the unit; the division uses the full count, so 1536 prints "1.5 KB". Even the
  // largest uint64_t stops at 'E'.
  uint64_t n = bytes / 1024;
  uint64_t divisor = 1024;
  size_t unit = 0;
  while (n >= 1024) {
    n /= 1024;
    divisor *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(divisor),
                     "KMGTPE"[unit]);
}

}  // namespace nodewarden::host
