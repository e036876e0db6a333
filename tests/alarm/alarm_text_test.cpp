/*
 * Checks the two text forms that alarm events rely on, RFC 3339 times and version 4 UUIDs. Times
 * are parsed from a table of good and bad inputs and then read back from the formatters' own
 * output. UUIDs are drawn at random to test shape and repeats, and built from fixed bytes to test
 * exact bits.
 */
#include "alarm/alarm_text.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "alarm/uuid.hpp"
#include "common/time_text.hpp"

namespace nodewarden::alarm {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(ParseRFC3339, ReadsZonesAndFractions) {
  const auto base = system_clock::from_time_t(1714560000);  // 2024-05-01T10:40:00Z
  struct Case {
    std::string in;
    std::optional<system_clock::time_point> want;
  };
  // An offset is taken off the written time: 13:40 at +03:00 and 05:10 at -05:30 are both 10:40
  // UTC.
  const std::vector<Case> cases = {
      {"2024-05-01T10:40:00Z", base},
      {"2024-05-01T13:40:00+03:00", base},
      {"2024-05-01T05:10:00-05:30", base},
      {"2024-05-01T10:40:00.5Z", base + 500ms},
      {"2024-02-29T00:00:00Z", system_clock::from_time_t(1709164800)},  // leap day
      {"", std::nullopt},
      {"not a time", std::nullopt},
      {"2024-05-01 10:40:00Z", std::nullopt},  // no T
      {"2024-05-01T10:40:00", std::nullopt},   // no zone
      {"2024-13-01T10:40:00Z", std::nullopt},  // month
      {"2023-02-29T10:40:00Z", std::nullopt},  // not a leap year
      {"2024-05-01T24:00:00Z", std::nullopt},  // hour
      {"2024-05-01T10:40:00+0300", std::nullopt},
      {"2024-05-01T10:40:00.Z", std::nullopt},  // empty fraction
      {"2024-05-01T10:40:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseRFC3339(c.in), c.want);
  }
}

TEST(ParseRFC3339, ReadsBackWhatEventsCarry) {
  const auto t = system_clock::from_time_t(1714560000) + 250ms;
  // The written text holds whole seconds, so the 250 ms are gone after the round trip.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Local(t)), system_clock::from_time_t(1714560000));
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(t, 10800s)), system_clock::from_time_t(1714560000));
}

TEST(NewUUID, IsRandomVersion4InCanonicalText) {
  const RE2 canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(RE2::FullMatch(id, canonical)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NewUUID, SetsVersionAndVariantBits) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  // Byte 6 keeps its low four bits and byte 8 its low six: 0xff becomes 0x4f and 0xbf, 0x00
  // becomes 0x40 and 0x80.
  EXPECT_EQ(UUIDv4Text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(UUIDv4Text(zeros), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace nodewarden::alarm
