#include "alarm/uuid.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <random>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace nodewarden::alarm {
namespace {

// Fills `buf` from the system's cryptographic source; false when it fails.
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

}  // namespace

std::string UUIDv4Text(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  hex.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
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
