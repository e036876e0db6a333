// The ODBC client through the real driver against our wire-level server.
#include "engine/mssql/odbc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/size_bounds.hpp"
#include "support/tds_test_server.hpp"

namespace nodewarden::engine::mssql::odbc {
namespace {

using nodewarden::testing::TdsBinary;
using nodewarden::testing::TdsColumn;
using nodewarden::testing::TdsDateTime;
using nodewarden::testing::TdsReply;
using nodewarden::testing::TdsResultSet;
using nodewarden::testing::TdsServerError;
using nodewarden::testing::TdsTestServer;
using nodewarden::testing::TdsType;
using ::testing::HasSubstr;
using ::testing::Not;

// Settings for a server on the loopback address. The default password has to be the one a
// default-constructed TdsTestServer accepts, because many tests name none on either side. The
// short timeout keeps failing logins quick.
LoginSettings SettingsFor(const TdsTestServer& server, std::string password = "Secret-1") {
  return LoginSettings{.host = "127.0.0.1",
                       .port = std::to_string(server.port()),
                       .user = "sa",
                       .password = std::move(password),
                       .database = "master",
                       .connect_timeout_seconds = 2};
}

// Each value is wrapped in braces, inside which ";" and "=" lose their meaning.
TEST(ConnectionStringTest, MapsSettingsToQuotedKeywords) {
  struct Case {
    const char* name;
    LoginSettings in;
    std::vector<std::string> has;
    // Fragments that must not appear, such as a PORT next to an instance name or credentials next
    // to a trusted connection, even though the settings carry them.
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"port",
       {.driver = "/d.so",
        .host = "h",
        .port = "1433",
        .user = "u",
        .password = "p",
        .database = "master"},
       {"DRIVER={/d.so};", "SERVER={h};PORT={1433};", "UID={u};PWD={p};", "DATABASE={master};",
        "TDS_Version=7.4;"},
       {"Trusted_Connection"}},
      {"instance",
       {.driver = "/d.so",
        .host = "h",
        .port = "1433",
        .instance = "SQL1",
        .user = "u",
        .password = "p",
        .database = "db"},
       {"SERVER={h\\SQL1};"},
       {"PORT="}},
      {"trusted",
       {.driver = "/d.so",
        .host = "h",
        .port = "1",
        .user = "u",
        .password = "p",
        .database = "db",
        .trusted_connection = true},
       {"Trusted_Connection=yes;"},
       {"UID=", "PWD="}},
      {"password with separators stays one value",
       {.driver = "/d.so",
        .host = "h",
        .port = "1",
        .user = "u",
        .password = "a;UID=x;{b=",
        .database = "db"},
       {"PWD={a;UID=x;{b=};"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ConnectionString(c.in);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    for (const auto& h : c.has) EXPECT_THAT(*s, HasSubstr(h));
    for (const auto& l : c.lacks) EXPECT_THAT(*s, Not(HasSubstr(l)));
  }
}

TEST(ConnectionStringTest, RefusesValuesTheDriverWouldMisread) {
  // The length is given because a plain literal would end at the NUL and yield the harmless
  // "s3cr".
  for (const std::string& bad : {std::string("s3cr}t"), std::string("s3cr\0t", 6)}) {
    auto s = ConnectionString({.host = "h", .port = "1", .user = "u", .password = bad});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), Error::Kind::kInvalid);
    // The message names the keyword at fault but must not repeat any of the password, since errors
    // end up in logs and replies.
    EXPECT_THAT(s.error().message(), HasSubstr("PWD"));
    EXPECT_THAT(s.error().message(), Not(HasSubstr("s3cr")));
  }
}

// The standard escape of "}" inside a braced value is a doubled "}". Shows
// why such values are refused: the driver does not log in with the password
// the doubling stands for.
TEST(DriverBehaviourTest, DoubledClosingBraceDoesNotReachTheServerAsOne) {
  TdsTestServer server({.password = "a}b"});
  // Uses the raw ODBC calls because ConnectionString refuses such a password and would never let
  // it reach the driver.
  SQLHENV env;
  SQLHDBC dbc;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
  // The ODBC version has to be set before a connection handle can be allocated from the
  // environment.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)));
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0);
  // The password a}b is written as {a}}b}, the doubled form.
  std::string text = "DRIVER={" + DefaultDriver() + "};SERVER={127.0.0.1};PORT={" +
                     std::to_string(server.port()) +
                     "};TDS_Version=7.4;UID={sa};PWD={a}}b};DATABASE={master};";
  // NOPROMPT makes the driver fail instead of asking for missing details in a dialog.
  const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                        SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  const bool logged_in = SQL_SUCCEEDED(rc);
  // ODBC wants this order: disconnect, free the connection, then free its environment. The result
  // is checked only afterwards, so the handles are released whatever it is.
  if (logged_in) SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  EXPECT_FALSE(logged_in);
  EXPECT_TRUE(server.Logins().empty());
}

TEST(ConnectionTest, LogsInWithTheExactPasswordAndDatabase) {
  // Holds both separators, an opening brace, a blank and a letter outside ASCII, to cover quoting
  // and character conversion at once.
  const std::string password = "p;w=d{x ğ";
  TdsTestServer server({.password = password, .databases = {"master", "Sales"}});
  auto settings = SettingsFor(server, password);
  // Differs from the "master" that SettingsFor fills in, so a database setting that got lost would
  // show.
  settings.database = "Sales";
  auto conn = Connection::Open(settings);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Must hold before the entries below are indexed.
  ASSERT_EQ(server.Logins().size(), 1u);
  EXPECT_EQ(server.Logins()[0].password, password);
  EXPECT_EQ(server.Logins()[0].user, "sa");
  EXPECT_EQ(server.Logins()[0].database, "Sales");
  // The connection string asks for TDS 7.4; the comparison leaves the lower digits of the agreed
  // version open.
  EXPECT_GE(server.Logins()[0].tds_version, 0x74000000u);
  EXPECT_TRUE(conn->Ping(std::chrono::seconds(5)).has_value());
}

TEST(ConnectionTest, LoginFailuresCarryTheServersWords) {
  TdsTestServer server;
  struct Case {
    const char* name;
    LoginSettings settings;
    std::string text;
  };
  auto wrong_db = SettingsFor(server);
  wrong_db.database = "Nope";
  auto closed = SettingsFor(server);
  // Nothing is expected to listen on this port, so the attempt fails before any server can answer.
  closed.port = "1";
  const std::vector<Case> cases = {
      {"wrong password", SettingsFor(server, "bad"), "Login failed for user 'sa'."},
      {"unknown database", wrong_db, "Cannot open database \"Nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Open(c.settings);
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().message(), HasSubstr(c.text));
    // ODBC drivers put bracketed component names in front of a message. Their absence shows that
    // only the server's own words are passed on.
    EXPECT_THAT(conn.error().message(), Not(HasSubstr("[")));
  }
  // Kept apart from the table because there is no server text to compare, only the kind of error.
  auto conn = Connection::Open(closed);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(Error::Kind::kConnection)) << conn.error().message();
}

TdsDateTime Dt(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, uint32_t ns) {
  return TdsDateTime{
      .year = y, .month = mo, .day = d, .hour = h, .minute = mi, .second = s, .nanos = ns};
}

TEST(ConnectionTest, ReadsEveryColumnKindWithNulls) {
  TdsTestServer server;
  const std::string long_text(5000, 'z');  // beyond the inline limit: chunked
  // The second row is NULL in every column, so each type is read both with a value and without. 1
  // << 40 would show a cut to 32 bits, and the binary value starts with a zero byte that must not
  // end it.
  TdsResultSet set{
      .columns = {{"i", TdsType::kInt},
                  {"b", TdsType::kBigInt},
                  {"f", TdsType::kFloat},
                  {"t", TdsType::kNVarChar},
                  {"v", TdsType::kVarBinary},
                  {"d", TdsType::kDateTime2},
                  {"x", TdsType::kXml},
                  {"bit", TdsType::kBit},
                  {"long", TdsType::kNVarChar}},
      .rows = {{int64_t{-7}, int64_t{1} << 40, 2.5, std::string("şüğ ✓"),
                TdsBinary{std::string("\x00\xff", 2)}, Dt(2024, 5, 1, 13, 45, 0, 123456700),
                std::string("<a b=\"1\"/>"), int64_t{1}, long_text},
               {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}}};
  // The same rows are sent in two wire forms, one of which marks NULLs in a bitmap ahead of the
  // values; the client has to return the same result for both.
  for (const bool bitmap : {false, true}) {
    SCOPED_TRACE(bitmap ? "null bitmap rows" : "plain rows");
    // Scripted again on each pass, so the second pass replaces the reply of the first.
    server.On("SELECT kinds", TdsReply{.result_sets = {set}, .null_bitmap_rows = bitmap});
    auto conn = Connection::Open(SettingsFor(server));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto sets = conn->QueryAll("SELECT kinds");
    ASSERT_TRUE(sets.has_value()) << sets.error().message();
    ASSERT_EQ(sets->size(), 1u);
    const auto& rs = (*sets)[0];
    EXPECT_EQ(rs.columns,
              (std::vector<std::string>{"i", "b", "f", "t", "v", "d", "x", "bit", "long"}));
    ASSERT_EQ(rs.rows.size(), 2u);
    const auto& r = rs.rows[0];
    EXPECT_EQ(r[0].as<int64_t>(), -7);
    EXPECT_EQ(r[1].as<int64_t>(), int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(r[2].as<double>(), 2.5);
    EXPECT_EQ(r[3].as<std::string>(), "şüğ ✓");
    // Built with an explicit length, as the zero byte would otherwise end the expected text at
    // once.
    EXPECT_EQ(r[4].as<Bytes>().data, std::string("\x00\xff", 2));
    const auto& tv = r[5].as<TimeValue>();
    using namespace std::chrono;
    // The fraction has seven digits, the finest that datetime2 stores, so nothing may be rounded
    // on the way.
    EXPECT_EQ(tv.time, sys_days(2024y / 5 / 1) + 13h + 45min + 123456700ns);
    // This column type carries no offset, and the value is reported with an offset of zero.
    EXPECT_EQ(tv.utc_offset.count(), 0);
    EXPECT_EQ(r[6].as<std::string>(), "<a b=\"1\"/>");
    // The script gives the bit as an integer, but it has to come back as a bool.
    EXPECT_EQ(r[7].as<bool>(), true);
    EXPECT_EQ(r[8].as<std::string>(), long_text);
    for (const auto& v : rs.rows[1]) EXPECT_TRUE(v.is_null());
  }
}

TEST(ConnectionTest, WalksSeveralResultSetsAndServerErrors) {
  TdsTestServer server;
  // The two sets differ in column count and type, so column details left over from the first would
  // spoil the second.
  server.On(
      "SELECT two",
      TdsReply{.result_sets = {
                   nodewarden::testing::OneValue("a", TdsType::kInt, int64_t{1}),
                   {.columns = {{"b", TdsType::kNVarChar}, {"c", TdsType::kNVarChar}},
                    .rows = {{std::string("x"), std::string("y")}, {std::string("z"), nullptr}}}}});
  // Matched by pattern without regard to case, which is why the lower-case "select * FROM missing"
  // below gets this error.
  server.OnMatch("(?i)from missing",
                 TdsReply{.error = TdsServerError{.number = 208,
                                                  .state = 1,
                                                  .severity = 16,
                                                  .text = "Invalid object name 'missing'."}});
  auto conn = Connection::Open(SettingsFor(server));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();

  auto sets = conn->QueryAll("SELECT two");
  ASSERT_TRUE(sets.has_value()) << sets.error().message();
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[0].columns, std::vector<std::string>{"a"});
  EXPECT_EQ((*sets)[1].columns, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ((*sets)[1].rows.size(), 2u);
  EXPECT_TRUE((*sets)[1].rows[1][1].is_null());

  auto bad = conn->QueryAll("select * FROM missing");
  ASSERT_FALSE(bad.has_value());
  // Compared in full: neither the error number nor a driver prefix may be added to the text.
  EXPECT_EQ(bad.error().message(), "Invalid object name 'missing'.");
  EXPECT_EQ(bad.error().kind(), Error::Kind::kDatabase);

  // The connection stays usable after an error, and an unscripted batch is
  // an empty success.
  auto none = conn->QueryRow("SELECT nothing");
  ASSERT_FALSE(none.has_value());
  // QueryRow reports a missing row as an error of its own kind, so callers can tell it from a
  // failed statement.
  EXPECT_EQ(none.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(server.Batches(),
            (std::vector<std::string>{"SELECT two", "select * FROM missing", "SELECT nothing"}));
}

// The driver ends a text at a NUL: the part before it alone would be a
// different statement (here one without its WHERE clause), so such a text is
// refused and nothing reaches the server.
TEST(ConnectionTest, RefusesABatchTextWithAnEmbeddedNul) {
  TdsTestServer server;
  auto conn = Connection::Open(SettingsFor(server));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // 27 is 13 characters up to "t", the NUL and 13 characters of the WHERE clause. Without the
  // length the string would already end at the NUL.
  auto r = conn->QueryAll(std::string("DELETE FROM t\0 WHERE id = 5", 27));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::kInvalid);
  // The streamed front() is evaluated only when the check fails, which means the list is not empty
  // then.
  EXPECT_TRUE(server.Batches().empty()) << server.Batches().front();
  // The connection stays usable.
  EXPECT_TRUE(conn->QueryAll("SELECT 1").has_value());
}

TEST(ConnectionTest, AStalledServerCannotHoldTheCaller) {
  TdsTestServer server;
  server.On("WAITFOR stall", TdsReply{.stall = true});
  // The second argument limits each statement to one second; it is separate from the connect
  // timeout in the settings.
  auto conn = Connection::Open(SettingsFor(server), std::chrono::seconds(1));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto r = conn->QueryAll("WAITFOR stall");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Error::Kind::kTimeout)) << r.error().message();
  // An attention is the TDS message that asks the server to stop the running batch, so the client
  // has to do more than merely stop waiting.
  EXPECT_GE(server.attentions(), 1);

  // From here on the login itself hangs, and the connect timeout has to end it, not the statement
  // limit.
  server.SetStallLogin(true);
  auto settings = SettingsFor(server);
  settings.connect_timeout_seconds = 1;
  auto stalled = Connection::Open(settings);
  ASSERT_FALSE(stalled.has_value());
}

// The driver cannot abandon a login: the caller returns at once and the
// login runs out on its own thread.
TEST(ConnectionTest, CancelEndsTheWaitForALogin) {
  TdsTestServer server;
  server.SetStallLogin(true);
  auto settings = SettingsFor(server);
  // Far longer than the two seconds allowed below, so a return in time can only come from the
  // cancel.
  settings.connect_timeout_seconds = 30;
  Canceler canceler;
  // Tells the thread that canceler has been filled in. It is set after the assignment and read
  // before the use, so the thread never sees a half-written object.
  std::atomic<bool> watched = false;
  std::thread t([&] {
    while (!watched) std::this_thread::yield();
    // Gives the login time to get under way, so that a running wait is cancelled and not one about
    // to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    canceler.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The callback hands out the canceler while Open is still busy; there is no connection yet to
  // ask for one.
  auto conn = Connection::Open(settings, std::chrono::seconds{0}, [&](const Canceler& c) {
    canceler = c;
    watched = true;
  });
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(Error::Kind::kCanceled)) << conn.error().message();

  // Cancelled before it starts: no login at all.
  int logins_before = static_cast<int>(server.Logins().size());
  // The server would now accept a login, so an unchanged count shows that none was tried.
  server.SetStallLogin(false);
  auto refused = Connection::Open(SettingsFor(server), std::chrono::seconds{0},
                                  [](const Canceler& c) { c.Cancel(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(Error::Kind::kCanceled));
  EXPECT_EQ(static_cast<int>(server.Logins().size()), logins_before);
}

TEST(ConnectionTest, CancelFromAnotherThreadEndsTheWait) {
  TdsTestServer server;
  server.On("WAITFOR stall", TdsReply{.stall = true});
  auto conn = Connection::Open(SettingsFor(server));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Fetched before the query, since the call below blocks this thread until the cancel arrives.
  const Canceler canceler = conn->canceler();
  std::thread t([&] {
    // Cancels once the batch has reached the server.
    while (server.Batches().empty()) std::this_thread::yield();
    canceler.Cancel();
  });
  auto r = conn->QueryAll("WAITFOR stall");
  t.join();
  ASSERT_FALSE(r.has_value());
  // A cancel uses up the connection, unlike a server error or a refused text, after which it can
  // still run batches.
  auto later = conn->QueryAll("SELECT 1");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "database handle is closed");
}

// Peak resident memory since the last reset, and the reset (Linux).
int64_t PeakRssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value follows the six characters of "VmHWM:" and is given in kB. stoll skips the blanks
    // before the number and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  // Reached when the line is not there.
  return -1;
}
// Writing 5 makes Linux set the recorded peak back to the current resident size. The temporary
// stream is flushed and closed at the end of the statement.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A 60 MB value (30 million characters as UTF-16 on the wire) took the agent
// to hundreds of megabytes: growing copies in the reader, the UTF-16 and
// UTF-8 forms and the row copies. Only a bounded part is kept now, and the
// columns and rows after it still read correctly. The server runs in a
// child process so that only the client's memory is measured.
TEST(ConnectionTest, AHugeValueIsCutWhereItIsReadAndTheRestStillReads) {
  constexpr size_t kChars = 30'000'000;
  // to_parent carries the port number. to_child carries no data: closing it is the signal for the
  // child to end.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(to_parent[0]);
    // Without this the child would itself hold the write end open, and its read below would never
    // see the end of the pipe.
    close(to_child[1]);
    {
      // Lives in an inner block so that its destructor runs; the _exit below would skip it.
      TdsTestServer server;
      server.On("SELECT big",
                TdsReply{.result_sets = {TdsResultSet{
                             .columns = {{"big", TdsType::kNVarChar},
                                         {"next", TdsType::kNVarChar},
                                         {"n", TdsType::kInt}},
                             .rows = {{std::string(kChars, 'x'), std::string("after"), int64_t{7}},
                                      {std::string("short"), std::string("tail"), int64_t{8}}}}}});
      const int port = server.port();
      if (write(to_parent[1], &port, sizeof port) != sizeof port) _exit(1);
      char c;
      // Blocks until the parent closes its end, and read then returns 0.
      while (read(to_child[0], &c, 1) > 0) {
      }
    }
    // Leaves at once, so the child neither returns into the test runner nor flushes output buffers
    // copied from the parent.
    _exit(0);
  }
  // With its own copy closed, the parent's read returns instead of hanging if the child dies
  // before sending the port.
  close(to_parent[1]);
  close(to_child[0]);
  int port = 0;
  ASSERT_EQ(read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  LoginSettings settings{.host = "127.0.0.1",
                         .port = std::to_string(port),
                         .user = "sa",
                         .password = "Secret-1",
                         .database = "master",
                         .connect_timeout_seconds = 5};
  auto conn = Connection::Open(settings);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();

  // Reset only after the login, so that loading the driver and connecting are not counted.
  ResetPeakRss();
  const int64_t before = PeakRssBytes();
  auto sets = conn->QueryAll("SELECT big");
  // Taken straight after the query, before the expected strings below add memory of their own.
  const int64_t peak = PeakRssBytes();
  // Ends the child and collects it before the assertions, which may leave the test early.
  close(to_child[1]);
  waitpid(child, nullptr, 0);

  ASSERT_TRUE(sets.has_value()) << sets.error().message();
  const auto& rows = (*sets)[0].rows;
  ASSERT_EQ(rows.size(), 2u);
  // The limit counts bytes as they arrive. In UTF-16 each "x" takes two, so half as many
  // characters remain.
  EXPECT_EQ(rows[0][0].as<std::string>(), std::string(kMaxReadValueBytes / 2, 'x'));
  // Correct only if the unread rest of the long value was skipped exactly; otherwise its remaining
  // bytes would be taken for this column.
  EXPECT_EQ(rows[0][1].as<std::string>(), "after");
  EXPECT_EQ(rows[0][2].as<int64_t>(), 7);
  EXPECT_EQ(rows[1][0].as<std::string>(), "short");
  EXPECT_EQ(rows[1][1].as<std::string>(), "tail");
  EXPECT_EQ(rows[1][2].as<int64_t>(), 8);
  // What the driver itself holds of the value (its own buffer) is not ours
  // to bound; everything this client adds is.
  RecordProperty("peak_rss_delta_bytes", std::to_string(peak - before));
  std::printf("peak RSS delta while reading a 60 MB value: %.1f MiB\n",
              static_cast<double>(peak - before) / 1048576);
  // The margin leaves room for the driver's own copy, which can take up the full 60 MB.
  EXPECT_LT(peak - before, int64_t{150} * 1048576);
}

TEST(TextTest, Utf16RoundTrip) {
  // The last text needs a surrogate pair in UTF-16, two units for one character.
  for (const std::string s : {"", "abc", "şüğ", "✓ 日本", "😀x"}) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  }
  // Half a surrogate pair has no UTF-8 form and becomes U+FFFD, the replacement character. The
  // same goes for a UTF-8 lead byte whose continuation is missing, so bad input neither fails nor
  // vanishes.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xC3"), std::u16string(1, u'\xFFFD'));
}

}  // namespace
}  // namespace nodewarden::engine::mssql::odbc
