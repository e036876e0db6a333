#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nodewarden::alarm {

// A random (version 4, RFC 4122 variant) UUID in its canonical 36-character
// lower-case form, from the operating system's random source. Thread-safe.
std::string NewUUID();

// The canonical text of 16 bytes, with the version and variant bits set as a
// version-4 UUID needs them. Exposed for tests.
std::string UUIDv4Text(std::array<uint8_t, 16> bytes);

}  // namespace nodewarden::alarm
