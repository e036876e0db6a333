#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/size_bounds.hpp"
#include "common/time_text.hpp"
#include "engine/postgres/db/connection.hpp"
#include "support/pg_cluster.hpp"
#include "support/silent_listener.hpp"

namespace nodewarden::engine::postgres::db {
namespace {

using testing::PgCluster;
using testing::PgClusterOptions;

// Blank, quote and backslash: each would break an unquoted connection text.
const std::string kAwkwardPassword = "pa ss'wo\\rd";

class PgConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgClusterOptions opts;
    opts.password = kAwkwardPassword;
    cluster_ = suite_.Add(PgCluster::Start(opts));
  }
  static void TearDownTestSuite() {
    suite_.Clear();
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(suite_.Ready()); }
  Connection Open(const std::string& dbname = "postgres") {
    auto c = Connection::Open(cluster_->ConnParams(dbname));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : Connection();
  }

  static inline testing::SuiteClusters suite_;
  static inline PgCluster* cluster_ = nullptr;
};

TEST_F(PgConnectionTest, PasswordWithBlankQuoteAndBackslashLogsIn) {
  Connection db = Open();
  ASSERT_TRUE(db.Ping()) << db.Ping().error().message();
  auto row = db.QueryRow("SELECT current_user, current_database()");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Text(0).value_or("?"), cluster_->user());
  EXPECT_EQ(row->Text(1).value_or("?"), "postgres");
  EXPECT_EQ(row->columns, (std::vector<std::string>{"current_user", "current_database"}));
}

TEST_F(PgConnectionTest, OpenDoesNotContactTheServer) {
  // Wrong password: opening succeeds, the first call that needs the server fails.
  auto db = Connection::Open(
      AgentParams("127.0.0.1", cluster_->port_text(), cluster_->user(), "wrong", "postgres"));
  ASSERT_TRUE(db);
  auto ping = db->Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(Error::Kind::kConnection));
  EXPECT_NE(ping.error().message().find("password authentication failed"), std::string::npos)
      << ping.error().message();

  // libpq takes C strings: a value with a NUL byte would be cut short.
  auto malformed =
      Connection::Open(AgentParams("127.0.0.1", cluster_->port_text(), cluster_->user(),
                                   std::string("pw\0extra", 8), "postgres"));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().Is(Error::Kind::kInvalid));
}

TEST_F(PgConnectionTest, DecodesColumnTypesFromTheServer) {
  Connection db = Open();
  ASSERT_TRUE(db.Exec("SET TimeZone TO 'Europe/Istanbul'"));
  auto row = db.QueryRow(
      "SELECT true, 7::int2, 8::int4, 9000000000::int8, 1.5::float8, 12.50::numeric, 'héllo'::text,"
      " '\\x00ff'::bytea, timestamptz '2024-05-01 07:20:30Z', timestamp '2024-05-01 10:20:30',"
      " NULL::text, 'x'::name");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_EQ(row->values.size(), 12u);
  EXPECT_TRUE(row->values[0] == Value(true));
  EXPECT_TRUE(row->values[1] == Value(int64_t{7}));
  EXPECT_TRUE(row->values[2] == Value(int64_t{8}));
  EXPECT_TRUE(row->values[3] == Value(int64_t{9000000000}));
  EXPECT_TRUE(row->values[4] == Value(1.5));
  EXPECT_TRUE(row->values[5] == Value(JsonNumber{"12.50"}));
  EXPECT_TRUE(row->values[6] == Value("héllo"));
  EXPECT_TRUE(row->values[7] == Value(Bytes{std::string("\0\xff", 2)}));
  ASSERT_TRUE(row->values[8].is<TimeValue>()) << TypeName(row->values[8]);
  const auto& tz = row->values[8].as<TimeValue>();
  EXPECT_EQ(FormatRFC3339(tz.time, tz.utc_offset), "2024-05-01T10:20:30+03:00");
  ASSERT_TRUE(row->values[9].is<TimeValue>());
  const auto& ts = row->values[9].as<TimeValue>();
  EXPECT_EQ(FormatRFC3339(ts.time, ts.utc_offset), "2024-05-01T10:20:30Z");
  EXPECT_TRUE(row->values[10].is_null());
  EXPECT_TRUE(row->values[11] == Value("x"));

  EXPECT_FALSE(row->Text(10));  // NULL does not read as text
  EXPECT_EQ(row->Double(5).value_or(0), 12.5);
  EXPECT_EQ(row->Int(3).value_or(0), 9000000000);
  EXPECT_FALSE(row->Bool(1));
}

// The row is in the client library's memory already; what is copied out of
// it is bounded, text and binary alike.
TEST_F(PgConnectionTest, AHugeValueIsCopiedOnlyUpToTheReadBound) {
  Connection db = Open();
  auto row = db.QueryRow(
      "SELECT repeat('x', 3000000), 'after'::text, decode(repeat('ab', 2000000), 'hex')");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_EQ(row->values.size(), 3u);
  EXPECT_TRUE(row->values[0] == Value(std::string(kMaxReadValueBytes, 'x')));
  EXPECT_TRUE(row->values[1] == Value("after"));
  ASSERT_TRUE(row->values[2].is<Bytes>()) << TypeName(row->values[2]);
  EXPECT_EQ(row->values[2].as<Bytes>().data, std::string(kMaxReadValueBytes, '\xab'));
}

TEST_F(PgConnectionTest, ServerErrorsCarryMessageAndCode) {
  Connection db = Open();
  auto rows = db.Query("SELECT * FROM no_such_table");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Is(Error::Kind::kDatabase));
  EXPECT_EQ(rows.error().message(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // The connection is usable after the error.
  EXPECT_TRUE(db.QueryRow("SELECT 1"));

  auto none = db.QueryRow("SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(Error::Kind::kNotFound));
}

TEST_F(PgConnectionTest, RowsStreamAndReportLaterFailures) {
  Connection db = Open();
  {
    auto rows = db.Query("SELECT g AS n FROM generate_series(1, 5) g");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->columns(), std::vector<std::string>{"n"});
    int64_t sum = 0;
    int count = 0;
    while (rows->Next()) {
      sum += rows->values()[0].as<int64_t>();
      ++count;
    }
    EXPECT_FALSE(rows->error());
    EXPECT_EQ(count, 5);
    EXPECT_EQ(sum, 15);
  }
  {
    // A failure mid-way through the row set ends the rows with an error.
    auto rows = db.Query("SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
    ASSERT_TRUE(rows) << rows.error().message();
    int count = 0;
    while (rows->Next()) ++count;
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(rows->error());
    EXPECT_NE(rows->error()->message().find("division by zero"), std::string::npos);
  }
  {
    // Statements before the row set run; a later failing one is reported.
    auto rows = db.Query("SET application_name = 'nw'; SELECT 1 AS a; SELECT 1/0");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->columns(), std::vector<std::string>{"a"});
    EXPECT_TRUE(rows->Next());
    EXPECT_FALSE(rows->Next());
    ASSERT_TRUE(rows->error());
  }
  {
    auto rows = db.Query("CREATE TEMP TABLE t_cmd(x int)");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->columns().empty());
    EXPECT_FALSE(rows->Next());
  }
  EXPECT_EQ(db.Exec("INSERT INTO t_cmd SELECT generate_series(1, 3)").value_or(-1), 3);
}

TEST_F(PgConnectionTest, ClosingEarlyKeepsWhatTheStatementChanged) {
  Connection db = Open();
  ASSERT_TRUE(db.Exec("CREATE TEMP TABLE t_early(x int)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t_early SELECT generate_series(1, 5000)"));
  ASSERT_TRUE(db.Exec("CREATE TEMP TABLE t_before(x int)"));
  struct Case {
    std::string name, sql, check;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"rows of an UPDATE ... RETURNING", "UPDATE t_early SET x = x + 100000 RETURNING x",
       "SELECT count(*) FROM t_early WHERE x > 100000", 5000},
      {"a write before the row set",
       "INSERT INTO t_before VALUES (1); SELECT generate_series(1, 200000)",
       "SELECT count(*) FROM t_before", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto rows = db.Query(c.sql);
      ASSERT_TRUE(rows) << rows.error().message();
      ASSERT_TRUE(rows->Next());
      ASSERT_TRUE(rows->Next());
      // Another statement while the rows are open is refused.
      auto busy = db.QueryRow("SELECT 1");
      ASSERT_FALSE(busy);
      EXPECT_NE(busy.error().message().find("busy"), std::string::npos);
      rows->Close();
      EXPECT_FALSE(rows->error()) << rows->error()->message();
    }
    auto row = db.QueryRow(c.check);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Int(0).value_or(-1), c.want);
  }
}

// A query text that fails after the rows that were read changed nothing
// (its statements share one transaction); closing early or taking only the
// first row must not hide that.
TEST_F(PgConnectionTest, AFailureAfterTheRowsReadIsStillReported) {
  Connection db = Open();
  ASSERT_TRUE(db.Exec("CREATE TEMP TABLE t_late(id int)"));
  const std::string failing_late =
      "INSERT INTO t_late VALUES (99); SELECT 100 / (g - 7) FROM generate_series(1, 10) g";
  {
    auto rows = db.Query(failing_late);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->Next());
    rows->Close();
    ASSERT_TRUE(rows->error());
    EXPECT_NE(rows->error()->message().find("division by zero"), std::string::npos)
        << rows->error()->message();
  }
  auto first = db.QueryRow(failing_late);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("division by zero"), std::string::npos)
      << first.error().message();
  auto unchanged = db.QueryRow("SELECT count(*) FROM t_late");
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_EQ(unchanged->Int(0).value_or(-1), 0);
}

// The server's own reason for ending the session reaches the caller.
TEST_F(PgConnectionTest, AFatalErrorKeepsTheServersText) {
  Connection db = Open();
  auto killed = db.Exec("SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().message().find("terminating connection due to administrator command"),
            std::string::npos)
      << killed.error().message();
  auto again = db.QueryRow("SELECT 1");
  ASSERT_TRUE(again) << "the next call logs in anew: " << again.error().message();
}

TEST_F(PgConnectionTest, CopyIsRefusedWithoutBreakingTheConnection) {
  Connection db = Open();
  auto rows = db.Query("COPY (SELECT 1) TO STDOUT");
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message().find("COPY"), std::string::npos);
  EXPECT_TRUE(db.QueryRow("SELECT 1"));
}

TEST_F(PgConnectionTest, ReconnectsAfterTheLinkBroke) {
  Connection db = Open();
  auto pid = db.QueryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  auto killed = cluster_->Psql("SELECT pg_terminate_backend(" + pid->Text(0).value() + ")");
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(*killed, "t");
  // The call that finds the link broken fails; the next one connects anew.
  EXPECT_FALSE(db.QueryRow("SELECT 1"));
  auto again = db.QueryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->Text(0).value(), pid->Text(0).value());
}

TEST_F(PgConnectionTest, ClosedHandleRefusesWork) {
  Connection db = Open();
  ASSERT_TRUE(db.Ping());
  db.Close();
  EXPECT_TRUE(db.closed());
  auto ping = db.Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), "database handle is closed");
  EXPECT_FALSE(db.QueryRow("SELECT 1"));
}

// A statement running on one thread, stopped from another: with the server
// answering, and with the backend frozen so that only the local side can end
// the wait.
TEST_F(PgConnectionTest, InterruptEndsARunningStatementAndLaterWork) {
  using namespace std::chrono_literals;
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "backend frozen" : "backend answering");
    Connection db = Open();
    auto pid_row = db.QueryRow("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid_row) << pid_row.error().message();
    const std::string pid = pid_row->Text(0).value();
    const Interrupter interrupter = db.interrupter();

    auto running = std::async(std::launch::async, [&db] {
      auto rows = db.Query("SELECT pg_sleep(60)");
      if (!rows) return rows.error().message();
      while (rows->Next()) {
      }
      return rows->error() ? rows->error()->message() : std::string("finished");
    });
    const std::string active =
        "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND state = 'active'";
    ASSERT_TRUE(cluster_->WaitForPsql(active, "1"));
    if (frozen) ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);

    interrupter.Interrupt();
    const bool ended = running.wait_for(10s) == std::future_status::ready;
    if (frozen) ::kill(std::stoi(pid), SIGCONT);
    ASSERT_TRUE(ended) << "the statement kept the caller waiting";
    EXPECT_NE(running.get(), "finished");

    auto later = db.Ping();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "database handle is interrupted");
    interrupter.Interrupt();  // a second call is harmless

    // The server stops the statement too.
    EXPECT_TRUE(cluster_->WaitForPsql(active, "0"));
  }

  // Interrupted before it ever connected: nothing is opened afterwards.
  Connection idle = Open();
  idle.interrupter().Interrupt();
  auto ping = idle.Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), "database handle is interrupted");
}

// The server drops the link and the number of the handle's socket could be
// reused by the next socket the process opens: interrupting the old handle
// must not shut that one down.
TEST_F(PgConnectionTest, InterruptAfterTheServerDroppedTheLinkLeavesOtherSocketsAlone) {
  Connection db = Open();
  auto pid = db.QueryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(
      cluster_->Psql("SELECT pg_terminate_backend(" + pid->Text(0).value() + ")").value_or(""),
      "t");
  EXPECT_FALSE(db.QueryRow("SELECT 1"));  // the handle finds the link gone

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  db.interrupter().Interrupt();
  const char byte = 'x';
  EXPECT_EQ(::send(pair[0], &byte, 1, MSG_NOSIGNAL), 1) << "the new socket was shut down";
  char got = 0;
  EXPECT_EQ(::recv(pair[1], &got, 1, MSG_DONTWAIT), 1);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A server that takes the TCP connection and then never says a word: the
// login waits on it until interrupted.
TEST(PgInterrupt, EndsALoginTheServerNeverAnswers) {
  using namespace std::chrono_literals;
  testing::SilentListener silent;
  ASSERT_TRUE(silent.valid());
  const std::string port = silent.port();

  auto db = Connection::Open(AgentParams("127.0.0.1", port, "u", "p", "postgres"));
  ASSERT_TRUE(db);
  const Interrupter interrupter = db->interrupter();
  auto login = std::async(std::launch::async, [&db] { return db->Ping(); });
  EXPECT_EQ(login.wait_for(300ms), std::future_status::timeout);
  interrupter.Interrupt();
  const bool ended = login.wait_for(5s) == std::future_status::ready;
  // Closing the listener resets the queued connection, so a failure here
  // ends too instead of hanging the suite.
  silent.Close();
  ASSERT_TRUE(ended) << "the login kept the caller waiting";
  auto result = login.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "database handle is interrupted");
}

// A server that takes the connection and stays silent: the login gives up at
// connect_timeout (the agent's parameters always carry one) in libpq's words.
TEST(PgInterrupt, ConnectTimeoutBoundsTheLogin) {
  using namespace std::chrono_literals;
  testing::SilentListener silent;
  ASSERT_TRUE(silent.valid());
  Params params = AgentParams("127.0.0.1", silent.port(), "u", "p", "postgres");
  params.back().second = "2";  // connect_timeout, libpq's shortest
  const auto start = std::chrono::steady_clock::now();
  auto db = Connection::Open(params);
  ASSERT_TRUE(db);
  auto ping = db->Ping();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string libpq_text = testing::LibpqLoginText(params);
  silent.Close();
  EXPECT_EQ(libpq_text, "connection to server at \"127.0.0.1\", port " + silent.port() +
                            " failed: timeout expired");
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), libpq_text);
  EXPECT_EQ(ping.error().kind(), Error::Kind::kTimeout);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace nodewarden::engine::postgres::db
