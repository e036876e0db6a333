// The best-practices analysis of a large instance (200 user databases, 2,000
// files, 100 jobs, the bounded lists full) from collecting the rows to the
// flat answer, on an in-memory session so the figure is the agent's own
// work. Reports the heap's peak growth during one analysis as a counter.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/mssql/best_practices.hpp"
#include "engine/mssql/odbc_session.hpp"
#include "support/tds_test_server.hpp"

namespace {

// Bytes now allocated through the operators below, as requested by the callers; the size headers
// are not counted. Signed, because frees add a negative delta.
std::atomic<int64_t> g_live{0};
// Highest value of g_live since the benchmark last reset it to its own starting level.
std::atomic<int64_t> g_peak{0};

// fetch_add returns the old value, hence the added delta. A failed exchange reloads peak, so the
// loop ends once this value is stored or another thread has stored one at least as high. With live
// and peak at 100, Track(50) raises both to 150, and Track(-50) then lowers only live.
void Track(int64_t delta) {
  const int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every allocation carries its size in front, so frees can be counted.
void* operator new(size_t n) {
  // The header takes sizeof(std::max_align_t) rather than sizeof(size_t), so that the address
  // handed out keeps the alignment malloc gave. Where that size is 32, a request for 100 bytes
  // takes 132 and returns p + 32.
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  Track(static_cast<int64_t>(n));
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept {
  // Must come before the step back to the header, which a null pointer does not have.
  if (!q) return;
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  Track(-static_cast<int64_t>(*p));
  std::free(p);
}
// The size passed in is ignored: the header holds what was added, so the subtraction matches it.
void operator delete(void* q, size_t) noexcept { operator delete(q); }

namespace {

using namespace nodewarden;
using namespace nodewarden::engine::mssql;

// Names one column whatever the width of the rows, so code that needs the true width must take it
// from a row, as BestPracticesOverTheDriver does.
ResultSet Rows(std::vector<ValueList> rows) {
  ResultSet rs;
  rs.columns = {"c"};
  rs.rows = std::move(rows);
  return rs;
}

// The rows a large instance answers, by query.
std::vector<std::pair<const char*, ResultSet>> LargeInstance() {
  // Pairs query text with its answer. Each answer needs at least one row, because the driver
  // benchmark derives its column types from the first.
  std::vector<std::pair<const char*, ResultSet>> out;
  out.emplace_back(bpa_sql::kVersion,
                   Rows({{"Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)", "Enterprise"}}));
  std::vector<ValueList> configs;
  for (const char* name :
       {"max degree of parallelism", "cost threshold for parallelism", "max server memory (MB)",
        "min server memory (MB)", "max worker threads", "optimize for ad hoc workloads"}) {
    // The integers are spelled int64_t so that the cells hold the type the driver benchmark looks
    // for when it picks kBigInt.
    configs.push_back({name, int64_t{8}, int64_t{8}, "an option of the server"});
  }
  out.emplace_back(bpa_sql::kConfigurations, Rows(configs));
  std::vector<ValueList> tempdb;
  for (int i = 0; i < 8; ++i) {
    tempdb.push_back({fmt::format("temp{}", i), fmt::format("T:\\tempdb{}.ndf", i), int64_t{8192},
                      int64_t{512}, false, int64_t{-1}});
  }
  out.emplace_back(bpa_sql::kTempDbFiles, Rows(tempdb));
  out.emplace_back(bpa_sql::kOnlineSchedulers, Rows({{int64_t{32}}}));
  std::vector<ValueList> dbs, dbcc, files;
  for (int d = 0; d < 200; ++d) {
    const std::string name = fmt::format("customer_db_{:03}", d);
    dbs.push_back({name, "ONLINE", "FULL", int64_t{160}, "SQL_Latin1_General_CP1_CI_AS",
                   "2023-06-01 12:00:00.000", false, true, true, false, false, false});
    dbcc.push_back({name, "2024-04-28 02:00:00", int64_t{3}});
    // Ten files for each of the 200 databases make the 2,000. File 9 is the log and files 0 to 8
    // hold rows; database 7 ends with customer_db_007_9.
    for (int f = 0; f < 10; ++f) {
      files.push_back({name, fmt::format("{}_{}", name, f),
                       fmt::format("E:\\Data\\{}\\{}_{}.ndf", name, name, f),
                       f == 9 ? "LOG" : "ROWS", int64_t{10240}, int64_t{65536}, false,
                       int64_t{-1}});
    }
  }
  out.emplace_back(bpa_sql::kDatabases, Rows(dbs));
  out.emplace_back(bpa_sql::kDbccCheck, Rows(dbcc));
  out.emplace_back(bpa_sql::kDatabaseFiles, Rows(files));
  std::vector<ValueList> cpu, missing, waits;
  for (int i = 0; i < 10; ++i) {
    // The 2,000-character statement text gives these ten rows about 20,000 bytes of text to carry
    // through the analysis.
    cpu.push_back({12.5, 1250.0, int64_t{100}, 20.1, 380.0, 1500.0, 9000.0, 3.0, "customer_db_001",
                   std::string(2000, 'S')});
    // The figures agree with each other: 912000 less 1200 is 910800.
    waits.push_back({fmt::format("WAIT_{}", i), int64_t{912000}, int64_t{42000}, int64_t{1200},
                     int64_t{910800}});
  }
  for (int i = 0; i < 25; ++i) {
    missing.push_back({"customer_db_001", "Orders", 98231.4,
                       "CREATE INDEX missing_index_1 ON [a].[dbo].[Orders] ([CustomerId])",
                       int64_t{1520}, int64_t{3}, 7.1, 91.2});
  }
  out.emplace_back(bpa_sql::kTopCpuQueries, Rows(cpu));
  out.emplace_back(bpa_sql::kMissingIndexes, Rows(missing));
  out.emplace_back(bpa_sql::kWaitStats, Rows(waits));
  std::vector<ValueList> ag;
  for (int d = 0; d < 200; ++d) {
    // Reuses the names of the database rows. Even numbers fall on NODE1 and odd ones on NODE2, 100
    // each.
    ag.push_back({"ag_main", d % 2 ? "NODE2" : "NODE1", "PRIMARY", "ONLINE", "CONNECTED", "HEALTHY",
                  fmt::format("customer_db_{:03}", d), "SYNCHRONIZED", "HEALTHY", int64_t{0},
                  int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0}});
  }
  out.emplace_back(bpa_sql::kAvailabilityGroups, Rows(ag));
  out.emplace_back(bpa_sql::kIntegratedSecurity, Rows({{int64_t{0}}}));
  out.emplace_back(bpa_sql::kEncryptedDatabases, Rows({{"customer_db_001"}}));
  out.emplace_back(bpa_sql::kPrivilegedLogins, Rows({{int64_t{3}, int64_t{1}, int64_t{0}}}));
  out.emplace_back(bpa_sql::kBufferCache, Rows({{0.9987, 1250.0}}));
  std::vector<ValueList> jobs;
  for (int j = 0; j < 100; ++j) {
    // Every third job, from 0 to 99, gets 0 in the seventh column and the others get 1: 34 against
    // 66.
    jobs.push_back({fmt::format("Job {:03}", j), true, "2023-01-01 00:00:00", "2024-03-01 08:00:00",
                    int64_t{20240501}, int64_t{20000}, int64_t{j % 3 ? 1 : 0}, int64_t{1312},
                    "The job succeeded.  The Job was invoked by Schedule 9."});
  }
  out.emplace_back(bpa_sql::kAgentJobs, Rows(jobs));
  return out;
}

// Keeps a reference to the answers, not a copy, so they must outlive each session made from them.
class MemorySession final : public SqlSession {
 public:
  explicit MemorySession(const std::vector<std::pair<const char*, ResultSet>>& answers)
      : answers_(answers) {}
  Status Ping(std::optional<std::chrono::milliseconds>) override { return {}; }
  Expected<BatchResult> Run(const std::string& sql) override {
    // Compares the full text, so a query differing by a single space ends in the error below. The
    // matching rows are copied into the result, and that copy counts towards the measured heap.
    for (const auto& [query, rs] : answers_) {
      if (sql == query) return BatchResult{rs};
    }
    return Fail(Error::Database("unknown query"));
  }

 private:
  const std::vector<std::pair<const char*, ResultSet>>& answers_;
};

void BestPracticesAnalysis(benchmark::State& state) {
  (void)log::Logger::Global().OpenFile("/dev/null");
  const auto answers = LargeInstance();
  // Ignores the login and makes a fresh session for each connection; the answers are captured by
  // reference and live until the benchmark returns.
  const Connector connect = [&](const Login&) -> Expected<std::unique_ptr<SqlSession>> {
    return std::make_unique<MemorySession>(answers);
  };
  int64_t peak_growth = 0;
  size_t keys = 0;
  for (auto _ : state) {
    // Taken after the answers are built, so their memory belongs to the base and not to the
    // growth. The peak restarts from it in each iteration, which keeps an earlier one from hiding
    // this one's.
    const int64_t base = g_live.load();
    g_peak.store(base);
    ValueMap flat = EncodeBestPracticesAnswer(BestPracticesCollector(connect, Login{}).CollectAll(),
                                              "master", "SQL01", "2024-05-01T13:45:00+03:00");
    keys = flat.size();
    benchmark::DoNotOptimize(flat);
    // Keeps the largest growth of the iterations: a base of 5 MB and a peak of 9 MB count as 4 MB.
    peak_growth = std::max(peak_growth, g_peak.load() - base);
  }
  state.counters["peak_heap_growth_MB"] = static_cast<double>(peak_growth) / (1024.0 * 1024.0);
  state.counters["answer_keys"] = static_cast<double>(keys);
}
// The same rows from our TDS test server on loopback through the ODBC
// driver: six logins and seventeen queries, as against a real instance.
void BestPracticesOverTheDriver(benchmark::State& state) {
  (void)log::Logger::Global().OpenFile("/dev/null");
  using nodewarden::testing::TdsCell;
  using nodewarden::testing::TdsReply;
  using nodewarden::testing::TdsResultSet;
  using nodewarden::testing::TdsType;
  nodewarden::testing::TdsTestServer server;
  for (const auto& [query, rs] : LargeInstance()) {
    TdsResultSet set;
    // The first row decides the column types, so later rows must hold the same types in the same
    // order. What is neither an integer, a double nor a bool goes out as text.
    for (const Value& v : rs.rows.front()) {
      TdsType type = TdsType::kNVarChar;
      if (v.is<int64_t>()) type = TdsType::kBigInt;
      if (v.is<double>()) type = TdsType::kFloat;
      if (v.is<bool>()) type = TdsType::kBit;
      set.columns.push_back({fmt::format("c{}", set.columns.size()), type});
    }
    for (const ValueList& row : rs.rows) {
      std::vector<TdsCell> cells;
      for (const Value& v : row) {
        // A value holds one type, so one of the four tests adds its cell. Another type would add
        // none and leave the row short of its columns. A bool travels as 0 or 1 in its kBit
        // column.
        if (auto* i = v.get_if<int64_t>()) cells.emplace_back(*i);
        if (auto* d = v.get_if<double>()) cells.emplace_back(*d);
        if (auto* b = v.get_if<bool>()) cells.emplace_back(int64_t{*b});
        if (auto* t = v.get_if<std::string>()) cells.emplace_back(*t);
      }
      set.rows.push_back(std::move(cells));
    }
    // Registered without surrounding white space, unlike the in-memory session, which compares the
    // constants as they stand.
    server.On(std::string(Trim(query)), TdsReply{.result_sets = {std::move(set)}});
  }
  Login login;
  login.host = "127.0.0.1";
  login.port = std::to_string(server.port());
  login.user = "sa";
  login.password = "Secret-1";
  login.database = "master";
  const Connector connect = OdbcConnector({.query_timeout = std::chrono::seconds{30}});
  size_t keys = 0;
  for (auto _ : state) {
    ValueMap flat = EncodeBestPracticesAnswer(BestPracticesCollector(connect, login).CollectAll(),
                                              "master", "SQL01", "2024-05-01T13:45:00+03:00");
    keys = flat.size();
    benchmark::DoNotOptimize(flat);
  }
  state.counters["answer_keys"] = static_cast<double>(keys);
}
BENCHMARK(BestPracticesOverTheDriver)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK(BestPracticesAnalysis)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

// Supplies main, which is why each benchmark points the logger at /dev/null itself.
BENCHMARK_MAIN();
