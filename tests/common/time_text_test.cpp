/*
 * Checks the printed form of durations from nanoseconds to hours against a table of exact texts.
 */
#include "common/time_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodewarden {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, PrintsTheShortForm) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // Once hours appear, minutes and seconds are printed even when zero, and a fraction loses its
  // trailing zeros: 14250ms is 14 seconds and 250 thousandths, printed as 14.25s.
  const std::vector<Case> cases = {
      {0ns, "0s"},         {2s, "2s"},
      {16s, "16s"},        {500ms, "500ms"},
      {100ms, "100ms"},    {150ms, "150ms"},
      {30s, "30s"},        {90s, "1m30s"},
      {3600s, "1h0m0s"},   {1250ms, "1.25s"},
      {14250ms, "14.25s"}, {4123456789ns, "4.123456789s"},  // an age keeps its nanoseconds
      {1500us, "1.5ms"},   {1500ns, "1.5µs"},
      {7ns, "7ns"},        {-2s, "-2s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.in), c.want);
  }
}

}  // namespace
}  // namespace nodewarden
