#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The hashes a PostgreSQL login needs: SHA-256 with HMAC and PBKDF2 for
// SCRAM, MD5 for the older password method.
namespace nodewarden::db::pg {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);
// One 32-byte block of PBKDF2 with HMAC-SHA-256 (all SCRAM-SHA-256 needs).
// `stop` is asked every few thousand rounds; nullopt when it said stop.
std::optional<Sha256Digest> Pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                             uint32_t iterations, const std::function<bool()>& stop = nullptr);
// MD5 as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);

inline std::string_view AsText(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace nodewarden::db::pg
