/*
 * Pins down the ASCII-only text helpers by running small tables of inputs against exact results.
 * Each table row carries its own expected values, and SCOPED_TRACE names the row that failed.
 * Bytes outside ASCII must come through unchanged, so trimming and case folding cannot damage
 * UTF-8 text.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodewarden {
namespace {

TEST(Trim, DropsAsciiWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string in;
    std::string both;  // Trim
    std::string end;   // TrimEnd
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"abc", "abc", "abc"},
      {"  a b\t", "a b", "  a b"},
      {"\r\nmessage\r\n", "message", "\r\nmessage"},
      {"a\n\nb", "a\n\nb", "a\n\nb"},           // inner breaks stay
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},  // bytes beyond ASCII are not blanks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Trim(c.in), c.both);
    EXPECT_EQ(TrimEnd(c.in), c.end);
  }
}

TEST(LowerAscii, FoldsOnlyAsciiCapitals) {
  EXPECT_EQ(LowerAscii("PostgreSQL-16.LOG"), "postgresql-16.log");
  EXPECT_EQ(LowerAscii("ÇAĞ @[`{"), "ÇaĞ @[`{");  // '@' '[' '`' '{' border the letters
  EXPECT_EQ(LowerAscii('Z'), 'z');
  EXPECT_EQ(LowerAscii('['), '[');
}

TEST(EqualsIgnoringCase, ComparesAsciiLettersInOneCase) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
    bool starts;  // a starts with b
  };
  // With SEL against SELECT the first text is shorter than the prefix asked for, so both answers
  // are false.
  const std::vector<Case> cases = {
      {"PING", "ping", true, true},    {"select 1", "SELECT", false, true},
      {"SEL", "SELECT", false, false}, {"", "", true, true},
      {"@", "`", false, false},  // one apart from 'A' and 'a', not letters
      {"[x", "{x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(StartsWithIgnoringCase(c.a, c.b), c.starts);
  }
}

TEST(SplitLines, KeepsEveryPieceBetweenLineFeeds) {
  using V = std::vector<std::string_view>;
  // A text with n line feeds gives n + 1 pieces, so empty text gives one empty piece; the last
  // case has three feeds and four pieces, and its carriage return stays.
  EXPECT_EQ(SplitLines(""), V{""});
  EXPECT_EQ(SplitLines("a"), V{"a"});
  EXPECT_EQ(SplitLines("a\n"), (V{"a", ""}));
  EXPECT_EQ(SplitLines("\na\r\n\nb"), (V{"", "a\r", "", "b"}));
}

}  // namespace
}  // namespace nodewarden
