/*
 * Checks how connection texts are quoted and how column values in text form become typed values.
 * Connection texts are parsed back both by libpq and by this client, and the two results must
 * agree. Column texts are decoded by type number, with values that do not fit their type kept as
 * text. Timestamps are compared as an instant plus the offset they were written with.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <string>

#include "common/time_text.hpp"
#include "db/pg/conn_params.hpp"
#include "db/pg/conn_string.hpp"
#include "db/pg/text_values.hpp"

namespace nodewarden::db::pg {
namespace {

using namespace std::chrono;

// What libpq itself reads back from a connection text.
std::map<std::string, std::string> ParsedByLibpq(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  std::map<std::string, std::string> out;
  // A parse failure is returned under a key that is no libpq keyword, so callers can test for it
  // in the same map. libpq may leave err null when memory runs out.
  if (opts == nullptr) {
    out["<error>"] = err != nullptr ? err : "?";
    if (err != nullptr) PQfreemem(err);
    return out;
  }
  // The option array has no length; an entry with a null keyword ends it. Options the text did not
  // set have a null value and are left out, so the map holds just the given keys.
  for (auto* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  // The map has its own copies of the strings by now, so the array can be freed.
  PQconninfoFree(opts);
  return out;
}

TEST(ConnString, ValuesSurviveLibpqParsingUnchanged) {
  struct Case {
    std::string name, password, want_text;
  };
  const std::vector<Case> cases = {
      {"plain", "secret", "password=secret"},
      {"empty", "", "password=''"},
      {"blank", "a b", "password='a b'"},
      {"quote", "it's", R"(password='it\'s')"},
      {"backslash", R"(c:\x)", R"(password='c:\\x')"},
      {"tab", "a\tb", "password='a\tb'"},
      // A value that tries to add parameters stays one value.
      {"injection", "x' host=evil.example dbname='other", R"(password='x\' host=evil.example dbname=\'other')"},
      {"equals", "a=b", "password=a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = AgentConnString("127.0.0.1", "5432", "nw user", c.password, "postgres");
    // Checks the exact quoting, which the round trip below could not tell apart from another valid
    // spelling.
    EXPECT_NE(text.find(c.want_text), std::string::npos) << text;
    auto parsed = ParsedByLibpq(text);
    ASSERT_FALSE(parsed.contains("<error>")) << parsed["<error>"];
    EXPECT_EQ(parsed["password"], c.password);
    EXPECT_EQ(parsed["host"], "127.0.0.1");
    EXPECT_EQ(parsed["user"], "nw user");
    EXPECT_EQ(parsed["dbname"], "postgres");
    EXPECT_EQ(parsed["sslmode"], "disable");
    // Our own client reads the same values.
    auto ours = ParseConnInfo(text);
    ASSERT_TRUE(ours) << ours.error().message();
    // Comparing whole maps also catches a key that only one of the two parsers reports.
    EXPECT_EQ(*ours, parsed);
  }
}

TEST(ConnString, KeepsKeyOrderAndPlainValuesAsWritten) {
  EXPECT_EQ(AgentConnString("db1", "5433", "postgres", "pw", "app"),
            "host=db1 port=5433 user=postgres password=pw dbname=app sslmode=disable");
  // Empty host and port stay empty (client defaults) instead of swallowing
  // the next key.
  EXPECT_EQ(AgentConnString("", "", "u", "p", "postgres"),
            "host='' port='' user=u password=p dbname=postgres sslmode=disable");
  auto parsed = ParsedByLibpq(AgentConnString("", "", "u", "p", "postgres"));
  EXPECT_EQ(parsed["host"], "");
  EXPECT_EQ(parsed["user"], "u");
}

// Builds the expected value from local clock time. Subtracting the offset gives the UTC instant:
// 10:20:30 at +03 is 07:20:30 UTC, and at -05:30 it is 15:50:30 UTC. The offset is kept beside it.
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
  // The byte strings pass a length because they contain NUL bytes. The literal is split before "A"
  // because A is a hexadecimal digit and would otherwise join the \xff escape.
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
      {"bytea hex", kByteaOid, "\\x00ff41", Bytes{std::string("\0\xff" "A", 3)}},
      {"bytea escape", kByteaOid, "a\\\\b\\001", Bytes{std::string("a\\b\x01")}},
      {"text", kTextOid, "héllo", "héllo"},
      {"name", kNameOid, "postgres", "postgres"},
      {"json stays text", 114, R"({"a":1})", R"({"a":1})"},
      {"time of day stays text", 1083, "10:20:30", "10:20:30"},
      {"date", kDateOid, "2024-05-01", At(2024, 5, 1, 0, 0, 0, 0s)},
      {"timestamp", kTimestampOid, "2024-05-01 10:20:30", At(2024, 5, 1, 10, 20, 30, 0s)},
      {"timestamptz +03", kTimestamptzOid, "2024-05-01 10:20:30+03", At(2024, 5, 1, 10, 20, 30, 3h)},
      {"timestamptz -05:30", kTimestamptzOid, "2024-05-01 10:20:30-05:30",
       At(2024, 5, 1, 10, 20, 30, -(5h + 30min))},
      {"infinity stays text", kTimestamptzOid, "infinity", "infinity"},
      {"BC stays text", kTimestampOid, "0044-03-15 12:00:00 BC", "0044-03-15 12:00:00 BC"},
      {"year beyond the clock stays text", kTimestampOid, "3000-01-01 00:00:00", "3000-01-01 00:00:00"},
      {"malformed int stays text", kInt4Oid, "12x", "12x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = DecodeText(c.oid, c.text);
    // The type name is compared first, so that a number left as text is reported as a wrong type
    // and not just as an unequal value.
    EXPECT_EQ(TypeName(got), std::string(TypeName(c.want)));
    EXPECT_TRUE(got == c.want);
  }
}

TEST(DecodeText, KeepsFractionOfSeconds) {
  // Six fractional digits must survive parsing; the formatter adds no zeros to fill nine digits
  // and prints a zero offset as Z.
  auto tv = ParseIsoTimestamp("2024-05-01 10:20:30.123456+00");
  ASSERT_TRUE(tv);
  EXPECT_EQ(FormatRFC3339Nano(tv->time, tv->utc_offset), "2024-05-01T10:20:30.123456Z");
}

TEST(DecodeText, RejectsMalformedBytea) {
  // The cases are an odd count of hexadecimal digits, characters that are not hexadecimal, and
  // backslashes not followed by another backslash or by three octal digits.
  EXPECT_FALSE(DecodeBytea("\\x0"));
  EXPECT_FALSE(DecodeBytea("\\xzz"));
  EXPECT_FALSE(DecodeBytea("a\\9"));
  EXPECT_FALSE(DecodeBytea("a\\01"));
}

}  // namespace
}  // namespace nodewarden::db::pg
