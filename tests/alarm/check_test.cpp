/*
 * Tests the context the checks run on: how it builds events, sends and caches them, and interrupts
 * running work. Events pass through the fixture's send callback, which can refuse them, and an
 * event enters the cache only after delivery. Time comes from the fake clock, so ages and
 * timestamps can be compared exactly.
 */
#include "alarm/check.hpp"

#include <gtest/gtest.h>

#include "alarm/check_fixture.hpp"
#include "alarm/host_checks.hpp"
#include "common/size_bounds.hpp"

namespace nodewarden::alarm {
namespace {

using CheckContextTest = CheckTest;

TEST_F(CheckContextTest, EventsFollowTheConventions) {
  auto a = ctx_->NewEvent(kDiskAlarm, kTriggered, "95.25", "text", kWarning);
  env_.Advance(1500ms);
  auto b = ctx_->NewEvent("postgresql_slow_queries", kTriggered, "1.00", "text", kWarning, "sales");
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().size(), 36u);
  EXPECT_EQ(a.id()[14], '4');
  EXPECT_EQ(a.alarm_id(), "system_disk_usage");
  EXPECT_EQ(a.metric_name(), a.alarm_id());
  EXPECT_EQ(b.metric_name(), b.alarm_id());
  EXPECT_EQ(a.agent_id(), "agent_testhost");
  EXPECT_EQ(a.status(), "triggered");
  EXPECT_EQ(a.severity(), "warning");
  EXPECT_EQ(a.metric_value(), "95.25");
  EXPECT_EQ(a.database(), "");
  EXPECT_EQ(b.database(), "sales");
  // Local time of building, whole seconds.
  EXPECT_EQ(a.timestamp(), FormatRFC3339Local(std::chrono::system_clock::from_time_t(1714560000)));
  // The clock stands at 1714560001.5 here; the half second is cut, not rounded up.
  EXPECT_EQ(b.timestamp(), FormatRFC3339Local(std::chrono::system_clock::from_time_t(1714560001)));
  // The age is the clock minus the time text inside the event, so a text that cannot be parsed, as
  // set below, leaves no age.
  EXPECT_EQ(ctx_->RecordAge(a), std::chrono::nanoseconds(1500ms));
  a.set_timestamp("01.05.2024 10:40");
  EXPECT_EQ(ctx_->RecordAge(a), std::nullopt);
}

// Texts from the database (a statement, a name) are bounded where the event
// is built; a valid UTF-8 text is cut at a character boundary.
TEST_F(CheckContextTest, LongTextsFromOutsideAreCutWhereTheEventIsBuilt) {
  const std::string statement = "SELECT '" + std::string(3 * kMaxFieldBytes, 'q') + "' -- ş";
  // With the two bytes of ş the name is one byte over the bound, so the cut falls one byte before
  // the bound to keep the character whole.
  const std::string name = std::string(kMaxFieldBytes - 1, 'd') + "ş";  // straddles the bound
  auto e = ctx_->NewEvent(kCPUAlarm, kTriggered, "90.00", statement, kWarning, name);
  EXPECT_EQ(e.message(), statement.substr(0, kMaxFieldBytes));
  EXPECT_EQ(e.database(), name.substr(0, kMaxFieldBytes - 1));
  EXPECT_EQ(e.metric_value(), "90.00");
}

TEST_F(CheckContextTest, SendAndRecordKeepsOnlyWhatWasDelivered) {
  // Record gives a fixed id, which tells this entry apart from the random ids of new events.
  const AlarmEvent old = Record(kCPUAlarm, kResolved, 60s);
  ctx_->StoreAlarm(kCPUAlarm, old);

  refuse_sends_ = 1;
  auto refused = ctx_->NewEvent(kCPUAlarm, kTriggered, "90.00", "m", kWarning);
  ctx_->SendAndRecord(refused, "sent (ID: {})", "not sent: {}");
  EXPECT_EQ(LinesStarting("not sent: "),
            (std::vector<std::string>{fmt::format("not sent: {}", kRefused)}));
  EXPECT_EQ(ctx_->LookupAlarm(kCPUAlarm)->id(), old.id()) << "a refused event is not recorded";

  // The one refusal is used up by now, so the same kind of event goes through and replaces the old
  // record.
  auto delivered = ctx_->NewEvent(kCPUAlarm, kTriggered, "90.00", "m", kWarning);
  ctx_->SendAndRecord(delivered, "sent (ID: {})", "not sent: {}");
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].id(), delivered.id());
  EXPECT_EQ(ctx_->LookupAlarm(kCPUAlarm)->id(), delivered.id());
  EXPECT_TRUE(HasLine("sent (ID: " + delivered.id() + ")"));
  EXPECT_FALSE(ctx_->LookupAlarm(kMemoryAlarm).has_value());
}

TEST_F(CheckContextTest, InterruptReachesOnlyTheWorkInFlight) {
  int calls = 0;
  ctx_->Interrupt();  // nothing registered
  {
    // The callback stays registered only while the scope lives; leaving the block removes it.
    InterruptScope scope(*ctx_, [&] { ++calls; });
    ASSERT_TRUE(scope.active());
    ctx_->Interrupt();
    EXPECT_EQ(calls, 1);
  }
  ctx_->Interrupt();
  EXPECT_EQ(calls, 1) << "work that ended is not interrupted";

  // Once stopped, new work is refused instead of registered.
  stop_->Close();
  InterruptScope late(*ctx_, [&] { ++calls; });
  EXPECT_FALSE(late.active());
  ctx_->Interrupt();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace nodewarden::alarm
