#include "common/random.hpp"

#include <cstdio>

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

}  // namespace nodewarden
