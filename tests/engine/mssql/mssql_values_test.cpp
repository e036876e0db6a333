/*
 * Checks how loosely typed cell values become C++ values. The Read functions convert a value when
 * its meaning is exact and return an error otherwise; RowReader applies such reads by column index
 * and remembers the first failure, so a caller can read a whole row and look at error() once. The
 * last test covers shortening text to a byte limit.
 */
#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "engine/mssql/row_reader.hpp"
#include "engine/mssql/sql_session.hpp"

namespace nodewarden::engine::mssql {
namespace {

TEST(ReadValues, AcceptWhatDriversDeliverAndRefuseTheRest) {
  struct IntCase {
    Value in;
    // nullopt means the value must be refused.
    std::optional<int64_t> out;
  };
  // Blanks around a number are accepted, and so is 42.0, but 42.5 is refused, not rounded. 1 << 63
  // is one more than int64_t can hold.
  for (const IntCase& c :
       {IntCase{int64_t{-7}, -7}, IntCase{uint64_t{7}, 7}, IntCase{true, 1}, IntCase{42.0, 42},
        IntCase{"  1440 ", 1440}, IntCase{JsonNumber{"+3"}, 3}, IntCase{42.5, std::nullopt},
        IntCase{"12a", std::nullopt}, IntCase{"", std::nullopt}, IntCase{Value(), std::nullopt},
        IntCase{uint64_t{1} << 63, std::nullopt}, IntCase{Bytes{"1"}, std::nullopt}}) {
    auto v = ReadInt(c.in);
    EXPECT_EQ(v.has_value(), c.out.has_value()) << TypeName(c.in);
    // Guarded so that a mismatch already reported above does not dereference an empty value.
    if (v && c.out) EXPECT_EQ(*v, *c.out);
  }
  // NULL is a successful read of "nothing" here, while ReadInt refuses it.
  EXPECT_EQ(ReadOptInt(Value()).value(), std::nullopt);
  EXPECT_DOUBLE_EQ(ReadDouble(JsonNumber{"12.50"}).value(), 12.5);
  EXPECT_DOUBLE_EQ(ReadDouble(int64_t{3}).value(), 3.0);
  EXPECT_FALSE(ReadDouble("1e").has_value());
  EXPECT_EQ(ReadText(int64_t{15}).value(), "15");
  EXPECT_EQ(ReadText(Bytes{"<x/>"}).value(), "<x/>");
  EXPECT_EQ(ReadText(Value()).error().message(), "converting NULL to string is unsupported");
  for (const Value& t : {Value(true), Value(int64_t{1}), Value("1"), Value("TRUE")}) {
    EXPECT_TRUE(ReadBool(t).value());
  }
  EXPECT_FALSE(ReadBool(int64_t{2}).has_value());
}

TEST(ReadValues, TimesFromTextKeepTheirWallClock) {
  struct Case {
    std::string text;
    std::optional<std::string> rfc3339;
    std::string wall;
  };
  // Text without an offset is taken as UTC. With +03:00 the wall clock stays 13:45:07 and is not
  // shifted to 10:45:07. Dates are checked against the calendar: February 29 passes for 2024 and
  // fails for 2023.
  for (const Case& c : {
           Case{"2024-05-01 13:45:07.1234567", "2024-05-01T13:45:07Z", "2024-05-01 13:45:07"},
           Case{"2024-05-01T13:45:07+03:00", "2024-05-01T13:45:07+03:00", "2024-05-01 13:45:07"},
           Case{"2024-02-29", "2024-02-29T00:00:00Z", "2024-02-29 00:00:00"},
           Case{"2023-02-29 00:00:00", std::nullopt, ""},
           Case{"2024-05-01 25:00:00", std::nullopt, ""},
           Case{"yesterday", std::nullopt, ""},
           Case{"2024-05-01 13:45:07 junk", std::nullopt, ""},
       }) {
    auto t = ReadTime(Value(c.text));
    ASSERT_EQ(t.has_value(), c.rfc3339.has_value()) << c.text;
    if (!t) continue;
    EXPECT_EQ(FormatRFC3339(t->time, t->utc_offset), *c.rfc3339);
    EXPECT_EQ(WallClockText(*t), c.wall);
  }
}

TEST(RowReader, KeepsTheFirstFailure) {
  const ValueList row = {int64_t{1}, Value(), "x"};
  RowReader ok(row);
  EXPECT_EQ(ok.Int(0), 1);
  EXPECT_EQ(ok.OptText(1), std::nullopt);
  EXPECT_EQ(ok.Text(2), "x");
  EXPECT_FALSE(ok.error().has_value());

  // Three reads fail in turn: a NULL, a text that is no number and an index past the three
  // columns. The error kept is the first, with its zero-based column.
  RowReader bad(row);
  (void)bad.Text(1);
  (void)bad.Int(2);
  (void)bad.Text(9);
  ASSERT_TRUE(bad.error().has_value());
  EXPECT_EQ(bad.error()->message(), "column 1: converting NULL to string is unsupported");
}

TEST(CutWithEllipsis, CutsBytesBeyondTheLimit) {
  // The limit counts the bytes kept and leaves out the dots, so a cut result can be longer than
  // the limit.
  EXPECT_EQ(CutWithEllipsis("abc", 3), "abc");
  EXPECT_EQ(CutWithEllipsis("abcd", 3), "abc...");
  // Valid text is cut before a character that would straddle the limit.
  EXPECT_EQ(CutWithEllipsis("ab\xC5\x9F", 3), "ab...");
  // The check mark takes bytes 2 to 4. A limit of 3 would split it, so the cut moves back to "a";
  // a limit of 4 keeps it whole.
  EXPECT_EQ(CutWithEllipsis("a\xE2\x9C\x93z", 3), "a...");
  EXPECT_EQ(CutWithEllipsis("a\xE2\x9C\x93z", 4), "a\xE2\x9C\x93...");
  // Bytes that are not text are cut where asked.
  EXPECT_EQ(CutWithEllipsis("ab\x9F\x9Fz", 3), "ab\x9F...");
}

}  // namespace
}  // namespace nodewarden::engine::mssql
