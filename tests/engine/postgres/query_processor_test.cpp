/*
 * Drives a QueryProcessor against a live PostgreSQL server and checks the flat answer maps it
 * returns, the log lines it writes and what it leaves in the database. The suite starts one
 * cluster, each fixture test opens its own processor on it through MakeProcessor, and answers are
 * read back with Text and Int. A processor keeps its session between calls, so a SET or a database
 * switch affects the calls after it and their order matters. Tables, roles and schemas stay in the
 * shared cluster, so set-ups drop before they create. The value conversion test needs no server,
 * and the server-down test starts a cluster of its own because it stops it.
 */
#include "engine/postgres/query_processor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/time_text.hpp"
#include "engine/postgres/log_capture.hpp"
#include "support/pg_cluster.hpp"

namespace nodewarden::engine::postgres {
namespace {

using testing::PgCluster;
using testing::PgClusterOptions;

// The blank, the quotes and the backslash all need quoting in a connection string, so a password
// pasted in raw would break the connections made here.
const std::string kPassword = "qp pass 'x' \\ y";

class QueryProcessorTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Failures are handed to suite_ instead of being asserted here, and
  // SetUp asks Ready() before each test.
  static void SetUpTestSuite() {
    PgClusterOptions opts;
    opts.password = kPassword;
    cluster_ = suite_.Add(PgCluster::Start(opts));
    if (cluster_ != nullptr) {
      // The blank in the name makes quoting necessary in SQL and in connection strings alike, so
      // the switch tests cover that too.
      auto made = cluster_->Psql("CREATE DATABASE \"other db\"");
      if (!made) suite_.Add(Fail(made.error()));
    }
  }
  static void TearDownTestSuite() {
    suite_.Clear();
    // cluster_ is only a plain pointer to what suite_ was given, so it is reset once suite_ has
    // been cleared.
    cluster_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so neither the next line nor a
    // test dereferences a null cluster_.
    ASSERT_TRUE(suite_.Ready());
    cfg_ = cluster_->MakeAgentConfig();
  }
  // ASSERT_ macros cannot be used in a function that returns a value. A failed open is therefore
  // recorded as a non-fatal failure, and the processor is built on a default Connection so that
  // the caller still gets a non-null pointer.
  std::unique_ptr<QueryProcessor> MakeProcessor(db::Params conninfo) {
    auto db = db::Connection::Open(std::move(conninfo));
    EXPECT_TRUE(db) << db.error().message();
    return std::make_unique<QueryProcessor>(db ? std::move(*db) : db::Connection(), cfg_);
  }
  std::unique_ptr<QueryProcessor> MakeProcessor() { return MakeProcessor(cluster_->ConnParams()); }

  static inline testing::SuiteClusters suite_;
  static inline PgCluster* cluster_ = nullptr;
  config::AgentConfig cfg_;
};

// Returns a marker in angle brackets for a missing key or a value that is not text, so a failed
// comparison shows what was found instead of throwing.
std::string Text(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "<missing " + key + ">";
  if (const auto* s = it->second.get_if<std::string>()) return *s;
  return std::string("<") + TypeName(it->second) + ">";
}
// Gives -1 both for a missing key and for a value of another type, so -1 cannot serve as an
// expected value that proves the key exists.
int64_t Int(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is<int64_t>()) return -1;
  return it->second.as<int64_t>();
}

// Column list "repeat('x', 1000) AS c0, ..." for rows of a chosen counted size.
std::string WideColumns(int n) {
  // WideColumns(2) gives "repeat('x', 1000) AS c0, repeat('x', 1000) AS c1", which counts 2 * 1000
  // bytes per row.
  std::string cols;
  for (int i = 0; i < n; ++i)
    cols += (i ? ", " : "") + std::string("repeat('x', 1000) AS c") + std::to_string(i);
  return cols;
}

TEST(ConvertAnswerValue, CountsBytesOfEachKind) {
  TimeValue t;
  // The stored time is UTC and the offset only changes how it is written: 07:20:30 with +3 hours
  // reads 10:20:30+03:00.
  t.time = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(7) +
           std::chrono::minutes(20) + std::chrono::seconds(30);
  t.utc_offset = std::chrono::hours(3);
  struct Case {
    std::string name;
    Value in;
    Value want;
    int64_t counted;
  };
  const std::string long_text(5000, 'x');
  // 'a' then two-byte characters: byte 1000 falls inside a character.
  std::string straddling = "a";
  // The text is 1 + 600 * 2 = 1201 bytes long. Whole characters end at odd lengths, so the longest
  // valid cut within 1000 bytes is 1 + 499 * 2 = 999.
  for (int i = 0; i < 600; ++i) straddling += "é";
  // Texts are cut to 1000 bytes and counted after the cut. Numbers and booleans keep their type
  // but count the length of their written form: -12345 counts 6 with its sign, false counts 5.
  // Null becomes an empty text and counts 0.
  const std::vector<Case> cases = {
      {"null", Value(), "", 0},
      {"time", t, "2024-05-01T10:20:30+03:00", 25},
      {"short text", "héllo", "héllo", 6},
      {"5000-byte text", long_text, std::string(1000, 'x'), 1000},
      {"cut before a split character", straddling, straddling.substr(0, 999), 999},
      {"bytes", Bytes{"AB"}, "AB", 2},
      {"long bytes", Bytes{std::string(1500, 'b')}, std::string(1000, 'b'), 1000},
      {"decimal", JsonNumber{"-12.50"}, "-12.50", 6},
      {"integer", int64_t{-12345}, int64_t{-12345}, 6},
      {"float", 1.5, 1.5, 3},
      {"float with exponent", 1e6, 1e6, 5},  // "1e+06"
      {"small float", 0.0001, 0.0001, 6},
      {"true", true, true, 4},
      {"false", false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerValue got = ConvertAnswerValue(c.in);
    EXPECT_TRUE(got.value == c.want) << TypeName(got.value);
    EXPECT_EQ(got.counted, c.counted);
  }
}

TEST_F(QueryProcessorTest, PingIsAnsweredWithoutSql) {
  auto qp = MakeProcessor();
  struct Case {
    std::string command, want_status, want_message;
  };
  for (const auto& c : std::vector<Case>{
           {"ping", "success", "pong"}, {"PING", "success", "pong"}, {"Ping", "success", "pong"}}) {
    SCOPED_TRACE(c.command);
    auto got = qp->processQuery(c.command, "");
    // The whole map is compared, so an additional key such as duration_ms would fail here.
    EXPECT_EQ(got, (ValueMap{{"status", "success"}, {"message", "pong"}}));
  }
  // A leading blank makes it SQL, which the server refuses.
  auto sql = qp->processQuery(" ping", "");
  EXPECT_EQ(Text(sql, "status"), "error");
  EXPECT_NE(Text(sql, "message").find("syntax error"), std::string::npos) << Text(sql, "message");
}

TEST_F(QueryProcessorTest, RowBoundsAndShapes) {
  auto qp = MakeProcessor();
  struct Case {
    std::string name, sql;
    int64_t row_count;  // -1: single-row shape, 0: no-row shape
    int64_t rows_processed;
    bool truncated;
  };
  // data_truncated says that the limit of 100 rows was reached, not that rows were lost: a result
  // of exactly 100 rows is marked as well, one of 99 is not.
  const std::vector<Case> cases = {
      {"exactly 100 rows", "SELECT g AS n FROM generate_series(1, 100) g", 100, 100, true},
      {"150 rows", "SELECT g AS n FROM generate_series(1, 150) g", 100, 100, true},
      {"99 rows", "SELECT g AS n FROM generate_series(1, 99) g", 99, 99, false},
      {"two rows", "SELECT g AS n FROM generate_series(1, 2) g", 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = qp->processQuery(c.sql, "");
    ASSERT_EQ(Text(got, "status"), "success") << Text(got, "message");
    EXPECT_EQ(Int(got, "row_count"), c.row_count);
    EXPECT_EQ(Int(got, "rows_processed"), c.rows_processed);
    ASSERT_TRUE(got.contains("data_truncated"));
    EXPECT_EQ(got.at("data_truncated"), Value(c.truncated));
    // Keys are the column name and a row index from 0, while the series starts at 1. With 99 rows,
    // n_0 holds 1, n_98 holds 99 and n_99 must not exist.
    EXPECT_EQ(Int(got, "n_0"), 1);
    EXPECT_EQ(Int(got, "n_" + std::to_string(c.row_count - 1)), c.row_count);
    EXPECT_FALSE(got.contains("n_" + std::to_string(c.row_count)));
    // One key per value plus the six fixed ones.
    EXPECT_EQ(got.size(), static_cast<size_t>(c.row_count) + 6);
    // Each value "1".."100" counts its digits.
    int64_t digits = 0;
    // For 99 rows this is 9 * 1 + 90 * 2 = 189. Both capped cases give 192, which shows that rows
    // past the limit are not counted.
    for (int i = 1; i <= c.row_count; ++i) digits += static_cast<int64_t>(std::to_string(i).size());
    EXPECT_EQ(Int(got, "data_size"), digits);
    EXPECT_GE(Int(got, "duration_ms"), 0);
  }
}

// Stopping at the row limit must not undo what the statement changed.
TEST_F(QueryProcessorTest, WritesPastTheRowLimitStillCommit) {
  auto setup = cluster_->Psql(
      "DROP TABLE IF EXISTS qp_write, qp_before; CREATE TABLE qp_write(x int); "
      "CREATE TABLE qp_before(x int); INSERT INTO qp_write SELECT generate_series(1, 150)");
  ASSERT_TRUE(setup) << setup.error().message();
  auto qp = MakeProcessor();
  struct Case {
    std::string name, sql, check;
    int64_t want;
  };
  // The update moves x from 1..150 to 1001..1150, so the check finds 150 rows although the answer
  // shows 100. In the second case the write comes first and the long row set after it, so giving
  // up on the rows must not roll the insert back.
  const std::vector<Case> cases = {
      {"UPDATE ... RETURNING", "UPDATE qp_write SET x = x + 1000 RETURNING x",
       "SELECT count(*) FROM qp_write WHERE x > 1000", 150},
      {"write before a long row set",
       "INSERT INTO qp_before VALUES (1); SELECT g AS n FROM generate_series(1, 300000) g",
       "SELECT count(*) FROM qp_before", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = qp->processQuery(c.sql, "");
    ASSERT_EQ(Text(got, "status"), "success") << Text(got, "message");
    EXPECT_EQ(Int(got, "row_count"), 100);
    // The count is asked through the cluster and not through qp, so it sees the change only if it
    // was committed.
    auto count = cluster_->Psql(c.check);
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, std::to_string(c.want));
  }
}

// A query text that fails after the row limit was reached changed nothing
// (its statements share one transaction); the answer says so instead of
// showing the first rows as a success.
TEST_F(QueryProcessorTest, AFailureAfterTheRowLimitIsAnError) {
  auto setup = cluster_->Psql("DROP TABLE IF EXISTS qp_late; CREATE TABLE qp_late(id int)");
  ASSERT_TRUE(setup) << setup.error().message();
  auto qp = MakeProcessor();
  // The divisor is zero at g = 140, after the 100 rows the answer would keep but within the 150
  // the server produces. The processor learns of the error only if it follows the statement to its
  // end.
  auto got = qp->processQuery(
      "INSERT INTO qp_late VALUES (1); SELECT 1000 / (g - 140) AS n FROM generate_series(1, 150) g",
      "");
  EXPECT_EQ(Text(got, "status"), "error");
  EXPECT_NE(Text(got, "message").find("division by zero"), std::string::npos)
      << Text(got, "message");
  auto count = cluster_->Psql("SELECT count(*) FROM qp_late");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, "0");
}

// The three cases place the bound between 700,000 bytes, which are still kept, and 1,050,000
// bytes, which cross it. The row that crosses it counts in rows_processed and data_size, but its
// values are left out.
TEST_F(QueryProcessorTest, ByteBoundCountsButDropsTheRowThatCrossesIt) {
  auto qp = MakeProcessor();
  {
    // 1,100 values of 1000 bytes: the first row alone is over the bound.
    auto got = qp->processQuery("SELECT " + WideColumns(1100), "");
    // With its only row dropped, the answer takes the shape of a statement without rows.
    // duration_ms varies from run to run and is copied from the answer; if it were missing, the
    // key in the expected map would still make the comparison fail.
    EXPECT_EQ(
        got,
        (ValueMap{{"status", "success"},
                  {"message", "Sorgu başarıyla çalıştı ama sonuç bulunamadı"},
                  {"rows_returned", int64_t{0}},
                  {"duration_ms", got.contains("duration_ms") ? got.at("duration_ms") : Value()}}));
  }
  {
    // Rows of 600,000 bytes: the second crosses the bound and is dropped,
    // leaving the single-row shape with both rows counted.
    auto got = qp->processQuery("SELECT " + WideColumns(600) + " FROM generate_series(1, 5)", "");
    ASSERT_EQ(Text(got, "status"), "success") << Text(got, "message");
    // A single kept row has no row_count and its keys carry no row index, hence c599 below instead
    // of c599_0.
    EXPECT_FALSE(got.contains("row_count"));
    EXPECT_EQ(Int(got, "rows_processed"), 2);
    EXPECT_EQ(Int(got, "data_size"), 1200000);
    EXPECT_EQ(Text(got, "c599"), std::string(1000, 'x'));
  }
  {
    // Rows of 350,000 bytes: three read, two kept, marked truncated.
    auto got = qp->processQuery("SELECT " + WideColumns(350) + " FROM generate_series(1, 5)", "");
    ASSERT_EQ(Text(got, "status"), "success") << Text(got, "message");
    EXPECT_EQ(Int(got, "row_count"), 2);
    EXPECT_EQ(Int(got, "rows_processed"), 3);
    EXPECT_EQ(Int(got, "data_size"), 1050000);
    EXPECT_EQ(got.at("data_truncated"), Value(true));
    // c349_1 is the last column of the second row, so that row was kept whole. c0_2 would be the
    // first value of the dropped third row.
    EXPECT_TRUE(got.contains("c349_1"));
    EXPECT_FALSE(got.contains("c0_2"));
  }
}

TEST_F(QueryProcessorTest, SingleRowValuesAndConversions) {
  auto qp = MakeProcessor();
  // The setting belongs to the session, and the timestamp below is expected at +03:00 because the
  // next call runs on the same connection.
  auto set = qp->processQuery("SET TimeZone TO 'Europe/Istanbul'", "");
  EXPECT_EQ(Text(set, "message"), "Sorgu başarıyla çalıştı ama sonuç bulunamadı");

  auto got = qp->processQuery(
      "SELECT 'mine' AS status, NULL::text AS empty, repeat('y', 5000) AS long_text, 42 AS answer,"
      " 2.5::float8 AS ratio, true AS flag, 12.50::numeric AS amount, '\\x4142'::bytea AS raw,"
      " timestamptz '2024-05-01 07:20:30Z' AS at, 1 AS dup, 22 AS dup",
      "");
  // "status" is the answer's own; the column's value is lost.
  EXPECT_EQ(Text(got, "status"), "success");
  EXPECT_EQ(Text(got, "empty"), "");
  EXPECT_EQ(Text(got, "long_text"), std::string(1000, 'y'));
  EXPECT_EQ(Int(got, "answer"), 42);
  EXPECT_EQ(got.at("ratio"), Value(2.5));
  EXPECT_EQ(got.at("flag"), Value(true));
  // A numeric is passed on as text, which keeps the trailing zero that a floating-point value
  // would lose.
  EXPECT_EQ(Text(got, "amount"), "12.50");
  EXPECT_EQ(Text(got, "raw"), "AB");
  EXPECT_EQ(Text(got, "at"), "2024-05-01T10:20:30+03:00");
  EXPECT_EQ(Int(got, "dup"), 22);  // a later column of the same name wins
  EXPECT_EQ(Int(got, "rows_processed"), 1);
  // mine 4 + NULL 0 + 1000 + 2 + 3 + 4 + 5 + 2 + 25 + 1 + 2
  EXPECT_EQ(Int(got, "data_size"), 4 + 0 + 1000 + 2 + 3 + 4 + 5 + 2 + 25 + 1 + 2);
}

TEST_F(QueryProcessorTest, FailuresBecomeErrorMaps) {
  auto qp = MakeProcessor();
  struct Case {
    std::string name, sql, want_part;
  };
  // The second query yields two rows before g = 3 makes the divisor zero, and the third completes
  // its first statement before the next one fails.
  const std::vector<Case> cases = {
      {"unknown table", "SELECT * FROM no_such_table", "relation \"no_such_table\" does not exist"},
      {"fails mid-way", "SELECT 10 / (3 - g) FROM generate_series(1, 5) g", "division by zero"},
      {"later statement fails", "SELECT 1; SELECT 1/0", "division by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = qp->processQuery(c.sql, "");
    // Only status and message are present: values read before the failure are not passed on.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(Text(got, "status"), "error");
    EXPECT_NE(Text(got, "message").find(c.want_part), std::string::npos) << Text(got, "message");
  }
  // The processor keeps working after errors.
  EXPECT_EQ(Int(qp->processQuery("SELECT 7 AS n", ""), "n"), 7);
}

TEST_F(QueryProcessorTest, SwitchesDatabaseOnlyWhenAskedAndKeepsIt) {
  auto qp = MakeProcessor();
  LogCapture logs;
  // The backend process id identifies the server process behind a session, so an equal id means
  // the connection was kept and a different one means it was replaced.
  auto pid = [&](const std::string& db) {
    return Int(qp->processQuery("SELECT pg_backend_pid() AS pid", db), "pid");
  };
  const int64_t first = pid("");
  EXPECT_EQ(pid("postgres"), first);  // already current: no new connection
  EXPECT_TRUE(logs.Starting("[DEBUG] Yeni connection string").empty());

  auto got = qp->processQuery(
      "SELECT current_database() AS db, current_setting('search_path') AS sp", "other db");
  EXPECT_EQ(Text(got, "db"), "other db");
  // The new connection must carry the search path with public ahead of pg_catalog, the order on
  // which SwitchIgnoresAddressFunctionsInPublic depends.
  EXPECT_EQ(Text(got, "sp"), "public, pg_catalog");
  EXPECT_NE(pid(""), first);
  // The switch sticks for commands without a database name.
  EXPECT_EQ(Text(qp->processQuery("SELECT current_database() AS db", ""), "db"), "other db");
  auto lines = logs.Starting("[DEBUG] Yeni connection string oluşturuldu");
  // Three more queries ran on the new database after the switch, yet one line is expected: staying
  // there builds no further connection string.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[DEBUG] Yeni connection string oluşturuldu (kullanıcı: " + cluster_->user() +
                          ", host: 127.0.0.1, port: " + cluster_->port_text() + ", db: other db)");
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
}

TEST_F(QueryProcessorTest, FailedSwitchKeepsTheWorkingHandle) {
  auto qp = MakeProcessor();
  // Moving away from the initial database first makes the later check meaningful: a processor that
  // fell back to its starting connection would report postgres instead of other db.
  auto before = qp->processQuery("SELECT current_database() AS db", "other db");
  ASSERT_EQ(Text(before, "db"), "other db");

  auto failed = qp->processQuery("SELECT 1", "no_such_db");
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_EQ(Text(failed, "status"), "error");
  const std::string msg = Text(failed, "message");
  // The prefix tells which step failed: here the new connection could not be tested, while the
  // server-down test expects the text for one that could not be opened.
  EXPECT_TRUE(msg.starts_with("Yeni veritabanı bağlantısı test edilemedi: ")) << msg;
  EXPECT_NE(msg.find("\"no_such_db\" does not exist"), std::string::npos) << msg;

  // The old handle is still open and still on its database.
  EXPECT_EQ(Text(qp->processQuery("SELECT current_database() AS db", ""), "db"), "other db");
  // And a later switch to a real database works.
  EXPECT_EQ(Text(qp->processQuery("SELECT current_database() AS db", "postgres"), "db"),
            "postgres");
}

TEST_F(QueryProcessorTest, SwitchOverTheLocalSocketStaysOnThatSocket) {
  // Over the Unix socket the server has no address to report: the switch
  // uses the socket the processor is connected through.
  auto qp = MakeProcessor(db::AgentParams(cluster_->socket_dir(), cluster_->port_text(),
                                          cluster_->user(), cluster_->password(), "postgres"));
  ASSERT_EQ(Text(qp->processQuery("SELECT current_database() AS db", ""), "db"), "postgres");
  LogCapture logs;
  auto got = qp->processQuery("SELECT current_database() AS db", "other db");
  EXPECT_EQ(Text(got, "db"), "other db");
  auto lines = logs.Starting("[DEBUG] Yeni connection string oluşturuldu");
  ASSERT_EQ(lines.size(), 1u);
  // libpq takes a host that begins with a slash as a socket directory, so the directory stands in
  // the host position of the log line.
  EXPECT_NE(lines[0].find("host: " + cluster_->socket_dir() + ", port: " + cluster_->port_text() +
                          ", db: other db"),
            std::string::npos)
      << lines[0];
}

// Functions a database user creates in public come first on the processor's
// search path: they must not decide where the password goes.
TEST_F(QueryProcessorTest, SwitchIgnoresAddressFunctionsInPublic) {
  // The functions are created in other db because PostgreSQL keeps functions per database. The
  // processor has to be connected there for them to be in reach.
  ASSERT_TRUE(
      cluster_->Psql("CREATE OR REPLACE FUNCTION public.inet_server_addr() RETURNS inet LANGUAGE "
                     "sql AS $$SELECT '192.0.2.1'::inet$$;"
                     "CREATE OR REPLACE FUNCTION public.inet_server_port() RETURNS int LANGUAGE "
                     "sql AS $$SELECT 1$$;",
                     "other db"));
  auto qp = MakeProcessor();
  ASSERT_EQ(Text(qp->processQuery("SELECT current_database() AS db", "other db"), "db"),
            "other db");
  // The planted functions are what an unqualified call now finds.
  ASSERT_EQ(Text(qp->processQuery("SELECT inet_server_addr()::text AS a", ""), "a"),
            "192.0.2.1/32");
  LogCapture logs;
  // Leaving other db makes the processor find out its server's address while the planted functions
  // are in view. The log line must show the real host and port.
  EXPECT_EQ(Text(qp->processQuery("SELECT current_database() AS db", "postgres"), "db"),
            "postgres");
  auto lines = logs.Starting("[DEBUG] Yeni connection string oluşturuldu");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("host: 127.0.0.1, port: " + cluster_->port_text() + ", db: postgres"),
            std::string::npos)
      << lines[0];
}

// With the server gone the address cannot be read: the switch fails without
// trying any other host (a default address would hand the password to
// whatever listens there).
TEST(QueryProcessorServerDown, SwitchFailsWithoutConnectingElsewhere) {
  auto cluster = PgCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  config::AgentConfig cfg = (*cluster)->MakeAgentConfig();
  auto db = db::Connection::Open((*cluster)->ConnParams());
  ASSERT_TRUE(db);
  QueryProcessor qp(std::move(*db), cfg);
  // Proves the connection works before the server stops, and that the current database is
  // postgres, so that asking for template1 really requires a switch.
  ASSERT_EQ(Text(qp.processQuery("SELECT current_database() AS db", ""), "db"), "postgres");
  ASSERT_TRUE((*cluster)->Stop());
  LogCapture logs;
  // template1 exists in a newly made cluster, so the error cannot come from a missing database.
  auto got = qp.processQuery("SELECT 1", "template1");
  EXPECT_EQ(Text(got, "status"), "error");
  EXPECT_TRUE(Text(got, "message").starts_with("Yeni veritabanı bağlantısı açılamadı: "))
      << Text(got, "message");
  // The streamed text is evaluated only when the check fails, which is when the list has an
  // element, so [0] is not reached on an empty list.
  EXPECT_TRUE(logs.Starting("[DEBUG] Yeni connection string oluşturuldu").empty())
      << "a connection was attempted: "
      << logs.Starting("[DEBUG] Yeni connection string oluşturuldu")[0];
}

TEST_F(QueryProcessorTest, SuperuserCheckOnlyLogs) {
  ASSERT_TRUE(cluster_->Psql(
      "DROP ROLE IF EXISTS plain_user; CREATE ROLE plain_user LOGIN PASSWORD 'plain pw'"));
  auto plain = MakeProcessor(db::AgentParams(cluster_->host(), cluster_->port_text(), "plain_user",
                                             "plain pw", "postgres"));
  // Capturing starts after the processor is built, so the line counted below was logged while the
  // query ran.
  LogCapture logs;
  EXPECT_EQ(Int(plain->processQuery("SELECT 5 AS n", ""), "n"), 5);
  auto lines = logs.Starting("İstatistik görünümlerine erişim için superuser yetkisi gerekiyor: ");
  EXPECT_EQ(lines.size(), 1u);

  // Without this the line logged for plain_user would still be captured and fail the check on the
  // superuser.
  logs.Clear();
  auto super = MakeProcessor();
  EXPECT_EQ(Int(super->processQuery("SELECT 5 AS n", ""), "n"), 5);
  EXPECT_TRUE(logs.Starting("İstatistik görünümlerine erişim").empty());
}

TEST_F(QueryProcessorTest, UnusedIndexReportReplacesTheCommand) {
  // Each index stands for one rule of the report: t_idx_a and parent_x qualify, the primary key
  // and the unique column c do not, t_idx_b is scanned below, and child_x belongs to an inheriting
  // table.
  auto setup = cluster_->Psql(R"sql(
    DROP SCHEMA IF EXISTS idx_test CASCADE;
    CREATE SCHEMA idx_test;
    CREATE TABLE idx_test.t_idx (id int PRIMARY KEY, a int, b int, c int UNIQUE);
    INSERT INTO idx_test.t_idx SELECT g, g, g, g FROM generate_series(1, 1000) g;
    CREATE INDEX t_idx_a ON idx_test.t_idx (a);
    CREATE INDEX t_idx_b ON idx_test.t_idx (b);
    CREATE TABLE idx_test.parent_t (x int);
    CREATE TABLE idx_test.child_t () INHERITS (idx_test.parent_t);
    CREATE INDEX parent_x ON idx_test.parent_t (x);
    CREATE INDEX child_x ON idx_test.child_t (x);
    ANALYZE idx_test.t_idx;
  )sql");
  ASSERT_TRUE(setup) << setup.error().message();
  // Scan t_idx_b once; the forced flush makes the count visible at once.
  auto scan = cluster_->Psql(
      "SET enable_seqscan = off; SET enable_bitmapscan = off;"
      " SELECT count(*) FROM idx_test.t_idx WHERE b = 5; SELECT pg_stat_force_next_flush();");
  ASSERT_TRUE(scan) << scan.error().message();

  auto qp = MakeProcessor();
  LogCapture logs;
  // The trigger word inside a comment is enough; the command itself is not run.
  auto got = qp->processQuery("/* unused_indexes */ SELECT 1/0", "");
  ASSERT_EQ(Text(got, "status"), "success") << Text(got, "message");
  std::vector<std::string> reported;
  // If row_count were missing, Int would give -1 and the loop would not run. The comparison of
  // reported below then fails instead of passing unnoticed.
  for (int64_t i = 0; i < Int(got, "row_count"); ++i) {
    const std::string n = std::to_string(i);
    // The report covers the whole database, so indexes outside this test's schema are skipped.
    if (Text(got, "schemaname_" + n) != "idx_test") continue;
    reported.push_back(Text(got, "indexname_" + n));
    EXPECT_EQ(Text(got, "indextype_" + n), "regular index");
    EXPECT_EQ(Int(got, "idx_scan_count_" + n), 0);
    EXPECT_TRUE(Text(got, "idx_columns_" + n).starts_with("CREATE INDEX " + reported.back()));
    EXPECT_GT(Int(got, "index_size_bytes_" + n), 0);
    EXPECT_FALSE(Text(got, "index_size_" + n).empty());
  }
  // Ordered by table: parent_t before t_idx. Unique, constraint-owned,
  // scanned and inheritance-child indexes are left out.
  EXPECT_EQ(reported, (std::vector<std::string>{"parent_x", "t_idx_a"}));

  // The log also lists indexes that the report leaves out. Cols gives the column's position in the
  // table, not a count: b is the third column of t_idx, id the first.
  auto b_line = logs.Starting("[DEBUG] Index: idx_test.t_idx.t_idx_b, Scan Count: 1, Size: ");
  ASSERT_EQ(b_line.size(), 1u);
  EXPECT_NE(b_line[0].find("Unique: false, Constraint: false, Cols: 3"), std::string::npos)
      << b_line[0];
  auto pk_line = logs.Starting("[DEBUG] Index: idx_test.t_idx.t_idx_pkey, ");
  ASSERT_EQ(pk_line.size(), 1u);
  EXPECT_NE(pk_line[0].find("Unique: true, Constraint: true, Cols: 1"), std::string::npos)
      << pk_line[0];

  // The other trigger text works the same way.
  auto again = qp->processQuery("SELECT * FROM x WHERE stats_child.idx_scan = 0", "");
  EXPECT_EQ(Text(again, "status"), "success");
}

}  // namespace
}  // namespace nodewarden::engine::postgres
