#pragma once

#include <cstddef>
#include <cstdint>

namespace nodewarden {

// Fills `buf` from the operating system's cryptographic random source; false
// when it fails. Thread-safe.
bool SystemRandom(uint8_t* buf, size_t n);

}  // namespace nodewarden
