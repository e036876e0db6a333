/*
 * Finds the address the machine reports as its own by walking the interface list and returning the
 * first usable IPv4 address. IPv4-mapped IPv6 addresses are reduced to their last four bytes, so
 * both forms take the same path.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/host.hpp"

namespace nodewarden::host {
namespace {

bool IsV4Mapped(const std::vector<uint8_t>& ip) {
  return ip.size() == 16 &&
         std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

// The four bytes of an IPv4 address, or nullptr for any other address.
const uint8_t* V4Bytes(const std::vector<uint8_t>& ip) {
  // The pointer looks into ip and is valid only while that vector is unchanged.
  if (ip.size() == 4) return ip.data();
  if (IsV4Mapped(ip)) return ip.data() + 12;
  return nullptr;
}

bool IsLoopback(const platform::InterfaceAddress& a) {
  if (a.loopback) return true;
  if (const uint8_t* v4 = V4Bytes(a.ip)) return v4[0] == 127;
  if (a.ip.size() == 16) {
    return std::all_of(a.ip.begin(), a.ip.begin() + 15, [](uint8_t b) { return b == 0; }) &&
           a.ip[15] == 1;
  }
  return false;
}

}  // namespace

std::string GetLocalIP(platform::Env& env) {
  auto addresses = env.InterfaceAddresses();
  if (!addresses) return "";
  for (const auto& a : *addresses) {
    if (a.ip.size() != 4 && a.ip.size() != 16) continue;  // not an IP address
    if (IsLoopback(a)) continue;
    if (const uint8_t* v4 = V4Bytes(a.ip))
      return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return "";
}

}  // namespace nodewarden::host
