#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/logger.hpp"

// Helpers shared by the fuzz targets.
namespace nodewarden::fuzz {

// The code under test logs on most paths. The lines are still formatted, but
// written to /dev/null unless NW_FUZZ_LOG is set.
inline void QuietLog() {
  if (std::getenv("NW_FUZZ_LOG") == nullptr) (void)log::Logger::Global().OpenFile("/dev/null");
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// True when `part` lies inside `whole`: the scanners return views into their
// input, never copies or views of something else.
inline bool Within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace nodewarden::fuzz

// A broken property aborts, so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond, ...)                                 \
  do {                                                        \
    if (!(cond)) {                                            \
      fmt::print(stderr, "fuzz check failed: {}\n  ", #cond); \
      fmt::print(stderr, __VA_ARGS__);                        \
      std::fputc('\n', stderr);                               \
      std::abort();                                           \
    }                                                         \
  } while (0)
