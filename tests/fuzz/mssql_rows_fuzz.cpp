// Rows of any shape and content, as a SQL Server might answer, through the
// readers of the alarm checks, the explain and the best-practices analysis.
// Every check runs two cycles on the same cache; nothing may crash, and the
// placeholder plan keeps its markup whatever the query holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "alarm/check.hpp"
#include "config/agent_config.hpp"
#include "engine/mssql/alarm_checks.hpp"
#include "engine/mssql/best_practices.hpp"
#include "engine/mssql/explain.hpp"
#include "fuzz/fuzz_support.hpp"
#include "reporter/result_encoding.hpp"
#include "support/fake_env.hpp"

namespace {

using namespace nodewarden;
using namespace nodewarden::engine::mssql;

// Turns one input into everything a server could send back: values build rows, rows build result
// sets, and a fake session hands these out batch by batch. The query, thresholds, counter output
// and clock steps come from the same provider, so the order of the calls decides which bytes each
// one gets, and moving a call changes what a saved input means. The sessions hold the provider by
// reference, so it has to outlive them. The explain, the best-practices collector and the alarm
// checks then run in turn on what is left.
Value MakeValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<int64_t>();
    case 3:
      return in.ConsumeFloatingPoint<double>();
    case 4:
      return JsonNumber{in.ConsumeRandomLengthString(24)};
    case 5:
      return Bytes{in.ConsumeRandomLengthString(300)};
    // Both 6 and 7 land here, so plain strings come up twice as often as any other kind.
    default:
      return in.ConsumeRandomLengthString(300);
  }
}

ResultSet MakeSet(FuzzedDataProvider& in) {
  ResultSet rs;
  const int columns = in.ConsumeIntegralInRange(0, 20);
  for (int c = 0; c < columns; ++c) rs.columns.push_back(in.ConsumeRandomLengthString(8));
  const int rows = in.ConsumeIntegralInRange(0, 8);
  for (int r = 0; r < rows; ++r) {
    ValueList row;
    // About half the rows match the column count. The others have 0 to 20 values, so readers meet
    // rows shorter and longer than their header.
    const int n = in.ConsumeBool() ? columns : in.ConsumeIntegralInRange(0, 20);
    for (int c = 0; c < n; ++c) row.push_back(MakeValue(in));
    rs.rows.push_back(std::move(row));
  }
  // The error is added to a set that may already hold rows, so readers can meet both at once.
  if (in.ConsumeBool()) rs.error = Error::Database(in.ConsumeRandomLengthString(40));
  return rs;
}

// Answers every batch from the input until it runs dry, then fails.
class FuzzSession final : public SqlSession {
 public:
  explicit FuzzSession(FuzzedDataProvider& in) : in_(in) {}
  Status Ping(std::optional<std::chrono::milliseconds>) override {
    // An exhausted provider returns the low end of the range, here 0, so pings fail as well once
    // the input is used up.
    if (in_.ConsumeIntegralInRange(0, 15) == 0) return Fail(Error::Connection("ping"));
    return {};
  }
  Expected<BatchResult> Run(const std::string&) override {
    // With input left, about one batch in eight still fails, which puts errors between good
    // answers. A successful batch may hold no result sets at all.
    if (in_.remaining_bytes() == 0 || in_.ConsumeIntegralInRange(0, 7) == 0) {
      return Fail(Error::Database(in_.ConsumeRandomLengthString(60)));
    }
    BatchResult batch;
    const int sets = in_.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < sets; ++i) batch.push_back(MakeSet(in_));
    return batch;
  }

 private:
  FuzzedDataProvider& in_;
};

size_t Count(const std::string& s, char c) { return std::count(s.begin(), s.end(), c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Connector connect = [&](const Login&) -> Expected<std::unique_ptr<SqlSession>> {
    return std::make_unique<FuzzSession>(in);
  };

  // Placeholder markup never depends on the query's characters.
  const std::string query = in.ConsumeRandomLengthString(200);
  // The plain plan holds only letters, so its count of each markup character is that of the
  // template. A raw "<" from a query such as "a<b" would make the counts differ.
  const std::string plain = BasicPlanXML("q", "d", "t");
  const std::string xml = BasicPlanXML(query, query, PlaceholderTableName(query));
  for (char c : {'<', '>', '"'}) {
    FUZZ_CHECK(Count(xml, c) == Count(plain, c), "character {} escaped in {}", c, query);
  }
  (void)processExplainMSSQLQuery(connect, Login{}, query, in.ConsumeRandomLengthString(20));

  ValueMap results = BestPracticesCollector(connect, Login{}).CollectAll();
  ValueMap flat = EncodeBestPracticesAnswer(results, "db", "srv", "2024-05-01T13:45:00Z");
  // Encoding has to flatten the collected results, so no value at the top level may still be a
  // map.
  for (const auto& [key, value] : flat) {
    FUZZ_CHECK(!value.is<ValueMap>(), "nested map left under {}", key);
  }

  config::AgentConfig cfg;
  testing::FakeEnv env;
  env.SetOutput({"powershell", "-Command", kProcessorCounterScript},
                in.ConsumeRandomLengthString(16));
  StopSignal stop;
  // The lambda runs once, on the spot, so both cycles see the same thresholds and the getter below
  // draws nothing from the input.
  auto thresholds = std::make_shared<const wire::ThresholdSettings>([&] {
    wire::ThresholdSettings t;
    t.set_cpu_threshold(in.ConsumeFloatingPointInRange<double>(0, 100));
    t.set_slow_query_threshold_ms(in.ConsumeIntegralInRange<int64_t>(0, 100000));
    t.set_blocking_query_threshold_ms(in.ConsumeIntegralInRange<int64_t>(0, 100000));
    return t;
  }());
  alarm::CheckContext ctx(
      "agent_fuzz", env, stop, [&] { return thresholds; },
      [](const alarm::AlarmEvent&) -> Status { return {}; });
  const CheckDeps deps{cfg, env, connect, Timings{}};
  auto checks = SqlServerAlarmChecks(deps, nullptr);
  // The second cycle meets whatever state the checks kept from the first. The clock moves 0 to
  // 4000 seconds in between, so kept results can be fresh or old.
  for (int cycle = 0; cycle < 2; ++cycle) {
    // The disk check needs a host; the rest run on the fuzzed rows.
    for (size_t i = 1; i < checks.size(); ++i) checks[i]->Run(ctx);
    env.Advance(std::chrono::seconds(in.ConsumeIntegralInRange(0, 4000)));
  }
  return 0;
}
