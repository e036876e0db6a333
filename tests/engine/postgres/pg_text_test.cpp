/*
 * Checks, with no server involved, what goes into a PostgreSQL login and what comes out of an
 * answer. The login part compares parameter lists and tries the timeout default. The value part
 * hands DecodeText a column's oid with its text and compares both type and content, then calls the
 * timestamp and bytea parsers directly for fractions and malformed input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/time_text.hpp"
#include "engine/postgres/db/connection.hpp"
#include "engine/postgres/db/text_values.hpp"

namespace nodewarden::engine::postgres::db {
namespace {

using namespace std::chrono;

TEST(AgentParams, KeepsValuesAsTheyAreAndBoundsTheLogin) {
  // Values reach libpq one by one, so nothing in a password can add keys.
  const Params params = AgentParams("db1", "", "nw user", "x' host=evil dbname='other", "app");
  // Order counts in this comparison. An empty port goes through as "", and connect_timeout must
  // stay last, since the stalled SCRAM login test shortens it through params.back().
  const Params want = {{"host", "db1"},          {"port", ""},
                       {"user", "nw user"},      {"password", "x' host=evil dbname='other"},
                       {"dbname", "app"},        {"sslmode", "disable"},
                       {"connect_timeout", "10"}};
  EXPECT_EQ(params, want);

  struct Case {
    std::string name;
    Params in;
    std::string want_timeout;
  };
  const std::vector<Case> cases = {
      {"missing", {{"host", "h"}}, "10"},
      {"empty", {{"connect_timeout", ""}}, "10"},
      {"given", {{"connect_timeout", "3"}}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Params out = WithConnectTimeout(c.in);
    auto it = std::find_if(out.begin(), out.end(),
                           [](const auto& p) { return p.first == "connect_timeout"; });
    ASSERT_NE(it, out.end());
    EXPECT_EQ(it->second, c.want_timeout);
    // An empty entry has to be filled in, not followed by a second one: {"connect_timeout", ""}
    // ends as a single pair with "10".
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const auto& p) { return p.first == "connect_timeout"; }),
              1);
  }
}

// Takes the zone's wall clock and subtracts the offset to get UTC: 10:20:30 at +3h is stored as
// 07:20:30, at -5h30min as 15:50:30.
TimeValue At(int y, unsigned mo, unsigned d, int h, int mi, int s, seconds offset) {
  TimeValue tv;
  tv.time = sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) - offset;
  tv.utc_offset = offset;
  return tv;
}

TEST(DecodeText, ConvertsByColumnType) {
  struct Case {
    std::string name;
    uint32_t oid;
    std::string text;
    Value want;
  };
  // Text without a matching typed value must come back unchanged instead of failing: NaN,
  // infinity, BC dates, the year 3000 and "12x" stay strings. A numeric keeps its digits, so
  // "-12.50" does not lose its last zero.
  const std::vector<Case> cases = {
      {"bool true", kBoolOid, "t", true},
      {"bool false", kBoolOid, "f", false},
      {"int2", kInt2Oid, "-12", int64_t{-12}},
      {"int8 max", kInt8Oid, "9223372036854775807", int64_t{9223372036854775807}},
      {"float8", kFloat8Oid, "1.5", 1.5},
      {"float8 exponent", kFloat8Oid, "1e+300", 1e300},
      {"numeric", kNumericOid, "-12.50", JsonNumber{"-12.50"}},
      {"numeric NaN is text", kNumericOid, "NaN", "NaN"},
      {"numeric infinity is text", kNumericOid, "Infinity", "Infinity"},
      {"bytea hex", kByteaOid, "\\x00ff41",
       Bytes{std::string("\0\xff"
                         "A",
                         3)}},
      {"bytea escape", kByteaOid, "a\\\\b\\001", Bytes{std::string("a\\b\x01")}},
      {"text", kTextOid, "héllo", "héllo"},
      {"name", kNameOid, "postgres", "postgres"},
      {"json stays text", 114, R"({"a":1})", R"({"a":1})"},
      {"time of day stays text", 1083, "10:20:30", "10:20:30"},
      {"date", kDateOid, "2024-05-01", At(2024, 5, 1, 0, 0, 0, 0s)},
      {"timestamp", kTimestampOid, "2024-05-01 10:20:30", At(2024, 5, 1, 10, 20, 30, 0s)},
      {"timestamptz +03", kTimestamptzOid, "2024-05-01 10:20:30+03",
       At(2024, 5, 1, 10, 20, 30, 3h)},
      {"timestamptz -05:30", kTimestamptzOid, "2024-05-01 10:20:30-05:30",
       At(2024, 5, 1, 10, 20, 30, -(5h + 30min))},
      {"infinity stays text", kTimestamptzOid, "infinity", "infinity"},
      {"BC stays text", kTimestampOid, "0044-03-15 12:00:00 BC", "0044-03-15 12:00:00 BC"},
      {"year beyond the clock stays text", kTimestampOid, "3000-01-01 00:00:00",
       "3000-01-01 00:00:00"},
      {"malformed int stays text", kInt4Oid, "12x", "12x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = DecodeText(c.oid, c.text);
    // Names the two types on a mismatch; the equality below would only report false.
    EXPECT_EQ(TypeName(got), std::string(TypeName(c.want)));
    EXPECT_TRUE(got == c.want);
  }
}

TEST(DecodeText, KeepsFractionOfSeconds) {
  auto tv = ParseIsoTimestamp("2024-05-01 10:20:30.123456+00");
  ASSERT_TRUE(tv);
  EXPECT_EQ(FormatRFC3339Nano(tv->time, tv->utc_offset), "2024-05-01T10:20:30.123456Z");
}

TEST(DecodeText, RejectsMalformedBytea) {
  // In turn: half a byte, digits outside hex, a backslash before a non-octal digit, and an octal
  // escape with two digits where three are needed.
  EXPECT_FALSE(DecodeBytea("\\x0"));
  EXPECT_FALSE(DecodeBytea("\\xzz"));
  EXPECT_FALSE(DecodeBytea("a\\9"));
  EXPECT_FALSE(DecodeBytea("a\\01"));
}

}  // namespace
}  // namespace nodewarden::engine::postgres::db
