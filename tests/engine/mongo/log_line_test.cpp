// Single MongoDB log lines in both formats, and the JSON written back.
#include "engine/mongo/log_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nodewarden::engine::mongo {
namespace {

// Passed in as the current time and different from every date in the lines, so an entry with this
// timestamp must have used the fallback.
constexpr int64_t kNow = 1700000000;

// The database name comes from the entry's own $db, then from the command's $db, then from the
// namespace up to its dot. A namespace without a dot is taken whole.
TEST(MongoJsonLine, ReadsEveryFieldAndTheDatabaseFallbacks) {
  struct Case {
    const char* name;
    std::string line;
    std::string db;
  };
  // Left open inside "attr", so that a case can add members and then close both objects with its
  // own braces.
  const std::string head =
      R"({"t":{"$date":"2024-01-15T10:00:00.123+03:00"},"s":"I","c":"COMMAND","id":51803,)"
      R"("ctx":"conn12","msg":"Slow query","attr":{"type":"command","ns":"shop.orders",)"
      R"("durationMillis":250,"planSummary":"COLLSCAN")";
  const Case cases[] = {
      {"own $db wins", head + R"(,"$db":"own","command":{"find":"orders","$db":"cmd"}}})", "own"},
      {"command $db next", head + R"(,"command":{"find":"orders","$db":"cmd"}}})", "cmd"},
      {"namespace last", head + R"(,"command":{"find":"orders"}}})", "shop"},
      {"namespace without dot", R"({"s":"I","attr":{"ns":"admin"}})", "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parseJSONLogEntry(c.line, kNow);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->db_name, c.db);
  }
  auto e = parseJSONLogEntry(cases[1].line, kNow);
  ASSERT_TRUE(e);
  // 10:00:00.123 at +03:00, with the offset subtracted and the fraction dropped.
  EXPECT_EQ(e->timestamp, 1705302000);  // 07:00:00Z
  EXPECT_EQ(e->severity, "I");
  EXPECT_EQ(e->component, "COMMAND");
  EXPECT_EQ(e->context, "conn12");
  EXPECT_EQ(e->message, "Slow query");
  EXPECT_EQ(e->ns, "shop.orders");
  EXPECT_EQ(e->duration_millis, 250);
  EXPECT_EQ(e->plan_summary, "COLLSCAN");
  // The command is written back with sorted keys, so "$db" comes before "find" although the line
  // has them the other way round.
  EXPECT_EQ(e->command, R"({"$db":"cmd","find":"orders"})");
}

// One wrong member makes the whole line fail, even a broken value in a member the reader does not
// use. No partly filled entry is returned.
TEST(MongoJsonLine, UnreadableLinesFail) {
  const char* lines[] = {
      R"({"s":1})",                            // text member as number
      R"({"attr":{"durationMillis":"250"}})",  // integer as text
      R"({"attr":{"durationMillis":2.5}})",    // not whole
      R"({"t":"2024-01-15T10:00:00Z"})",       // time not an object
      R"({"t":{"$date":5}})",                  // date not text
      R"({"attr":{"other":tru}})",             // broken unknown member
      R"({"attr":{"command":{"find":tru}}})",  // broken command
      R"({"s":"I"} {"s":"W"})",                // two values
      R"([1,2])",                              // not an object
      R"({"s":"I")",                           // cut short
  };
  for (const char* line : lines) {
    auto e = parseJSONLogEntry(line, kNow);
    ASSERT_FALSE(e) << line;
    EXPECT_TRUE(e.error().message().starts_with("failed to parse JSON log: "))
        << e.error().message();
  }
}

// A null counts as a missing member and gives an empty value. A date that is text but unreadable
// falls back to the given time, unlike a date that is not text, which fails above.
TEST(MongoJsonLine, NullsAndMissingTimeAreAccepted) {
  auto e = parseJSONLogEntry(
      R"({"t":{"$date":"yesterday"},"s":null,"attr":{"durationMillis":null,"command":null}})",
      kNow);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->timestamp, kNow);
  EXPECT_EQ(e->severity, "");
  EXPECT_EQ(e->command, "");
  auto bare = parseJSONLogEntry(R"({"msg":"x"})", kNow);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->timestamp, kNow);
}

// Commands are stored in one fixed form: sorted keys, shortest number text, and the characters <,
// > and & escaped. Of duplicate keys the last one wins.
TEST(MongoJsonLine, CommandWrittenBackCanonically) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A null output means that the input must be refused. Numbers go through a double, so
  // 12345678901234567890 becomes 12345678901234567000. At 1e21 the exponent form begins; smaller
  // large values are written out with zeros.
  const Case cases[] = {
      {R"({"b":1,"a":[1.50,2e0,-0.0]})", R"({"a":[1.5,2,-0],"b":1})"},
      {R"({"n":1e21,"m":1e-7,"k":12345678901234567890})",
       R"({"k":12345678901234567000,"m":1e-7,"n":1e+21})"},
      {R"({"s":"<a&b>\u2028\u2029\"\\\n"})", R"({"s":"\u003ca\u0026b\u003e\u2028\u2029\"\\\n"})"},
      {R"({"x":1,"x":2})", R"({"x":2})"},
      // Integers beyond 64 bits read as decimals; what is written reads back the same.
      {R"({"k":111111111111111111112.5,"n":-123456789012345678901,"s":"99999999999999999999"})",
       R"({"k":111111111111111110000,"n":-123456789012345680000,"s":"99999999999999999999"})"},
      {R"({"k":111111111111111110000,"f":1.1234567890123456789012})",
       R"({"f":1.1234567890123457,"k":111111111111111110000})"},
      // -0 keeps its sign however it is written, so "-0" reads back as itself.
      {R"([-0,-0e4,-0.0,0,-0.5,"-0",{"-0":-0}])", R"([-0,-0,-0,0,-0.5,"-0",{"-0":-0}])"},
      {R"(-0)", R"(-0)"},
      {R"({"t":"2024-01-15","n":-01})", nullptr},
      {R"("plain")", R"("plain")"},
      {R"(42)", R"(42)"},
  };
  for (const auto& c : cases) {
    auto out = CanonicalJson(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(out) << c.in;
      continue;
    }
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.out) << c.in;
    // Writing the result again must change nothing, or a stored command would differ after each
    // pass.
    auto again = CanonicalJson(*out);
    ASSERT_TRUE(again) << *out;
    EXPECT_EQ(*again, *out);
  }
  // Leading zeros stay malformed whatever their length.
  EXPECT_FALSE(CanonicalJson(R"({"a":00000000000000000001})"));
  // A command need not be an object. A text keeps its quotes, so the stored value is still valid
  // JSON.
  auto e = parseJSONLogEntry(R"({"attr":{"command":"text"}})", kNow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->command, R"("text")");
  e = parseJSONLogEntry(R"({"attr":{"command":{"n":123456789012345678901}}})", kNow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->command, R"({"n":123456789012345680000})");
}

// Blanks round the line are ignored, but the braces must enclose everything else: text after the
// closing brace, or a lone opening one, does not count as JSON.
TEST(MongoJsonLine, JsonShapeOfALine) {
  EXPECT_TRUE(IsJsonLogLine(R"(  {"a":1}  )"));
  EXPECT_TRUE(IsJsonLogLine("{}"));
  EXPECT_FALSE(IsJsonLogLine(R"({"a":1} x)"));
  EXPECT_FALSE(IsJsonLogLine("2024-01-15T10:00:00.000+00:00 I NETWORK [conn1] x"));
  EXPECT_FALSE(IsJsonLogLine("{"));
  EXPECT_FALSE(IsJsonLogLine(""));
}

TEST(MongoTime, Rfc3339) {
  EXPECT_EQ(ParseRFC3339Seconds("1970-01-01T00:00:00Z"), 0);
  // A negative offset is added: 23:59:59 on 29 February plus 1:30 is 01:29:59Z on 1 March. The
  // fraction is cut off and not rounded up.
  EXPECT_EQ(ParseRFC3339Seconds("2024-02-29T23:59:59.999999-01:30"), 1709256599);
  // 2023 has no 29 February, so the day is checked against the month and year. The lines below
  // refuse an offset without a colon, a blank in place of "T", a fraction without digits or zone,
  // and hour 24.
  EXPECT_EQ(ParseRFC3339Seconds("2023-02-29T00:00:00Z"), std::nullopt);
  EXPECT_EQ(ParseRFC3339Seconds("2024-01-15T10:00:00+0300"), std::nullopt);
  EXPECT_EQ(ParseRFC3339Seconds("2024-01-15 10:00:00Z"), std::nullopt);
  EXPECT_EQ(ParseRFC3339Seconds("2024-01-15T10:00:00."), std::nullopt);
  EXPECT_EQ(ParseRFC3339Seconds("2024-01-15T24:00:00Z"), std::nullopt);
}

TEST(MongoLegacyLine, FieldsFromTheMessage) {
  // The command text ends before "planSummary:", while the plan summary runs to the end of the
  // line and so contains the later fields too. The duration is the number directly before the
  // closing "ms".
  auto e = parseLogEntry(
      "2024-01-15T10:00:00.123+03:00 I COMMAND  [conn7] command shop.orders command: "
      "{ find: \"orders\" } planSummary: IXSCAN { a: 1 } ns: shop.orders db: shop 412ms");
  ASSERT_TRUE(e);
  // There are two layers: the outer result says whether reading failed, the inner optional whether
  // the line had the expected shape. Both must be checked before the entry is used.
  ASSERT_TRUE(e->has_value());
  const MongoLogEntry& m = **e;
  EXPECT_EQ(m.timestamp, 1705302000);
  EXPECT_EQ(m.severity, "I");
  EXPECT_EQ(m.component, "COMMAND");
  EXPECT_EQ(m.context, "conn7");
  EXPECT_EQ(m.command, "{ find: \"orders\" }");
  EXPECT_EQ(m.ns, "shop.orders");
  EXPECT_EQ(m.db_name, "shop");
  EXPECT_EQ(m.duration_millis, 412);
  EXPECT_EQ(m.plan_summary, "IXSCAN { a: 1 } ns: shop.orders db: shop 412ms");

  auto no_context = parseLogEntry("2024-01-15T10:00:00.5Z I NETWORK listening");
  ASSERT_TRUE(no_context);
  EXPECT_FALSE(no_context->has_value());  // "Z" is no +hh:mm offset
  auto plain = parseLogEntry("2024-01-15T10:00:00.5+00:00 W NETWORK listening on 27017");
  ASSERT_TRUE(plain && plain->has_value());
  EXPECT_EQ((*plain)->context, "");
  // The 27017 in the message is not followed by "ms", so it is not taken for a duration.
  EXPECT_EQ((*plain)->duration_millis, 0);
}

// A line of another shape is no error and gives an empty optional. Once the shape fits, an
// impossible date such as month 13 is an error.
TEST(MongoLegacyLine, ShapeMismatchAndBadTime) {
  auto offset_without_colon = parseLogEntry("2024-01-15T10:00:00.123+0300 I COMMAND [c] x");
  ASSERT_TRUE(offset_without_colon);
  EXPECT_FALSE(offset_without_colon->has_value());
  auto bad_date = parseLogEntry("2024-13-15T10:00:00.123+03:00 I COMMAND [c] x");
  EXPECT_FALSE(bad_date);
}

}  // namespace
}  // namespace nodewarden::engine::mongo
