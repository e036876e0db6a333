/*
 * Fills 16 bytes, from a fallback source if the system one fails, and formats them as UUID text.
 */
#include "alarm/uuid.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <random>

#include "common/random.hpp"

namespace nodewarden::alarm {

std::string UUIDv4Text(std::array<uint8_t, 16> b) {
  // Keeps the low four bits and forces the high four to 4: 0xff becomes 0x4f.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  hex.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes group the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    fmt::format_to(std::back_inserter(hex), "{:02x}", b[i]);
  }
  return hex;
}

std::string NewUUID() {
  std::array<uint8_t, 16> bytes{};
  if (!SystemRandom(bytes.data(), bytes.size())) {
    // Last resort; the ids only need to be unique, not secret.
    std::random_device rd;
    for (auto& x : bytes) x = static_cast<uint8_t>(rd());
  }
  return UUIDv4Text(bytes);
}

}  // namespace nodewarden::alarm
