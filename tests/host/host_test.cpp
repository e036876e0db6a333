/*
 * Checks how the local address is chosen, how byte counts are printed and which backend NewHost
 * gives. The address and backend tests load a FakeEnv with the answers a system would give and
 * look at what comes back, so they do not depend on the machine's own network or memory. Size
 * formatting is a plain function and needs no environment.
 */
#include "host/host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/fake_env.hpp"

namespace nodewarden::host {
namespace {

using platform::InterfaceAddress;

// The tail fills the last bytes, so V6({1}) is ::1 and V6({10, 2, 3, 4}, true) is ::ffff:10.2.3.4.
// It must have at most 16 bytes, or the unsigned start index wraps; with `mapped`, at most 4, or
// it overwrites the ff bytes.
std::vector<uint8_t> V6(std::initializer_list<uint8_t> tail, bool mapped = false) {
  std::vector<uint8_t> ip(16, 0);
  if (mapped) ip[10] = ip[11] = 0xff;
  size_t i = 16 - tail.size();
  for (uint8_t b : tail) ip[i++] = b;
  return ip;
}

TEST(GetLocalIP, FirstNonLoopbackIPv4InSystemOrder) {
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> addresses;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"loopback then v4",
       {{"lo", {127, 0, 0, 1}, true}, {"eth0", {192, 168, 1, 5}, false}},
       "192.168.1.5"},
      // An IPv6-only first interface does not hide the IPv4 one after it.
      {"v6 first then v4",
       {{"eth0", V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
        {"eth1", {10, 0, 0, 7}, false}},
       "10.0.0.7"},
      {"only loopback and v6",
       {{"lo", {127, 0, 0, 1}, true},
        {"lo", V6({1}), true},
        {"eth0", V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), false}},
       ""},
      {"v4-mapped v6", {{"eth0", V6({10, 2, 3, 4}, true), false}}, "10.2.3.4"},
      // Entries that are not IP addresses (link layer) are skipped.
      {"non-IP entry skipped",
       {{"eth0", {}, false}, {"eth0", {172, 16, 0, 1}, false}},
       "172.16.0.1"},
      // A loopback address counts as loopback even without the interface flag.
      {"unflagged 127/8", {{"x", {127, 1, 2, 3}, false}, {"y", {8, 8, 4, 4}, false}}, "8.8.4.4"},
      {"unflagged ::1", {{"x", V6({1}), false}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeEnv env;
    env.SetInterfaceAddresses(c.addresses);
    EXPECT_EQ(GetLocalIP(env), c.want);
  }
}

TEST(GetLocalIP, ListingFailureGivesEmptyText) {
  testing::FakeEnv env;
  env.SetInterfaceAddresses(Fail(Error::Io("getifaddrs: permission denied")));
  // The failure itself is not passed on: a caller gets the same empty text as for a host with no
  // usable address.
  EXPECT_EQ(GetLocalIP(env), "");
}

TEST(ConvertSize, UnitsOf1024WithOneDecimal) {
  // 1048575 / 1024 is 1023.999, which one decimal rounds to 1024.0.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the unit changes only at 1048576
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {26843545600, "25.0 GB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EB"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(convertSize(bytes), want);
  }
}

// This build's backend answers from /proc and starts no program.
TEST(NewHost, PicksThePosixBackendHere) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows backend is tested on recorded outputs";
#endif
  testing::FakeEnv env;
  env.SetFileContent("/proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  env.SetFileContent("/proc/cpuinfo", "processor : 0\nprocessor : 1\nprocessor : 2\n");
  auto host = NewHost(env, {});
  EXPECT_EQ(host->TotalMemory(), 2048 * 1024);
  EXPECT_EQ(host->TotalvCpu(), 3);
  // (2048 - 1024) / 2048 is 50 %. The -1 stands for an error, so a failed reading cannot pass.
  EXPECT_DOUBLE_EQ(host->MemoryUsagePercent().value_or(-1), 50.0);
  EXPECT_TRUE(env.Calls().empty());
}

}  // namespace
}  // namespace nodewarden::host
