// Logins by every password method, libpq's wording, large answers, and what
// the client does with a server that misbehaves.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/size_bounds.hpp"
#include "common/text.hpp"
#include "engine/postgres/db/connection.hpp"
#include "support/pg_cluster.hpp"
#include "support/silent_listener.hpp"

namespace nodewarden::engine::postgres::db {
namespace {

using testing::LibpqLoginText;
using testing::PgCluster;

std::string OurLoginText(const Params& params) {
  auto db = Connection::Open(params);
  if (!db) return "<open failed> " + db.error().message();
  auto ok = db->Connect();
  return ok ? "<connected>" : ok.error().message();
}

// ---- a real server ----

// A password with a non-breaking space and a decomposed letter (e + combining
// acute): the server stores the SCRAM secret of its normalised form, so the
// client must normalise it the same way to log in.
const std::string kUnnormalisedPassword = "a\u00a0b-e\u0301-\u0130";

class PgLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = suite_.Add(PgCluster::Start());
    if (cluster_ == nullptr) return;
    // One role per password method, each with its own line ahead of the
    // fixture's scram-sha-256 lines.
    std::ifstream in(cluster_->data_dir() + "/pg_hba.conf");
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cluster_->data_dir() + "/pg_hba.conf")
        << "host all nw_md5 127.0.0.1/32 md5\nhost all nw_clear 127.0.0.1/32 password\n"
        << rest;
    auto made = cluster_->Psql(
        "SET password_encryption = 'md5'; CREATE ROLE nw_md5 LOGIN PASSWORD 'md5 pw';"
        "RESET password_encryption; CREATE ROLE nw_clear LOGIN PASSWORD 'clear''pw';"
        "CREATE ROLE nw_utf8 LOGIN PASSWORD 'şifre-ĞÜÇ-ı';"
        "CREATE ROLE nw_prep LOGIN PASSWORD '" +
        kUnnormalisedPassword +
        "';"
        "SELECT pg_reload_conf();");
    EXPECT_TRUE(made) << made.error().message();
  }
  static void TearDownTestSuite() {
    suite_.Clear();
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(suite_.Ready()); }

  static Params Login(const std::string& user, const std::string& password,
                      const std::string& host = "") {
    return AgentParams(host.empty() ? cluster_->host() : host, cluster_->port_text(), user,
                       password, "postgres");
  }

  static inline testing::SuiteClusters suite_;
  static inline PgCluster* cluster_ = nullptr;
};

TEST_F(PgLoginTest, EveryPasswordMethodLogsInAndRefusesAWrongPasswordInLibpqsWords) {
  struct Case {
    std::string name, user, password, host;
  };
  const std::vector<Case> cases = {
      {"scram over TCP", cluster_->user(), cluster_->password(), cluster_->host()},
      {"scram over the Unix socket", cluster_->user(), cluster_->password(),
       cluster_->socket_dir()},
      {"md5", "nw_md5", "md5 pw", cluster_->host()},
      {"cleartext", "nw_clear", "clear'pw", cluster_->host()},
      {"scram, non-ASCII password", "nw_utf8", "şifre-ĞÜÇ-ı", cluster_->host()},
      {"scram, password that needs normalising", "nw_prep", kUnnormalisedPassword,
       cluster_->host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Connection::Open(Login(c.user, c.password, c.host));
    ASSERT_TRUE(db);
    auto row = db->QueryRow("SELECT current_user");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Text(0).value_or("?"), c.user);

    const Params wrong = Login(c.user, "wrong", c.host);
    const std::string theirs = LibpqLoginText(wrong);
    EXPECT_NE(theirs.find("password authentication failed"), std::string::npos) << theirs;
    EXPECT_EQ(OurLoginText(wrong), theirs);
  }
}

TEST_F(PgLoginTest, LoginFailuresAreLibpqsOwnTexts) {
  auto free_port = testing::FreeLoopbackPort();
  ASSERT_TRUE(free_port);
  const std::string closed = std::to_string(*free_port);
  auto with = [](Params p, const std::string& key, const std::string& value) {
    p.emplace_back(key, value);
    return p;
  };
  const std::vector<std::pair<std::string, Params>> cases = {
      {"refused", AgentParams("127.0.0.1", closed, "u", "p", "postgres")},
      {"no socket", AgentParams("/nonexistent-nw", "5999", "u", "p", "postgres")},
      {"port not a number", AgentParams("127.0.0.1", "abc", "u", "p", "postgres")},
      {"missing database", AgentParams(cluster_->host(), cluster_->port_text(), cluster_->user(),
                                       cluster_->password(), "nw_missing")},
      {"no password", with(Login(cluster_->user(), ""), "passfile", "/nonexistent")},
      {"unknown role", Login("nw_nobody", "x")},
      {"unknown keyword", with(Login(cluster_->user(), cluster_->password()), "no_such_key", "1")},
  };
  for (const auto& [name, params] : cases) {
    SCOPED_TRACE(name);
    const std::string theirs = LibpqLoginText(params);
    EXPECT_NE(theirs, "<connected>");
    EXPECT_EQ(OurLoginText(params), theirs);
  }
}

TEST_F(PgLoginTest, QueryTextWithANulByteIsRefusedAndTheLinkStaysUsable) {
  auto db = Connection::Open(cluster_->ConnParams());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE nul_guard (id int); INSERT INTO nul_guard VALUES (1), (2)"));
  // Read up to the NUL, each would delete every row.
  const std::string cut("DELETE FROM nul_guard\0 WHERE id = 1", 35);
  auto del = db->Exec(cut);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind(), Error::Kind::kInvalid);
  EXPECT_FALSE(db->Query(cut));
  auto row = db->QueryRow("SELECT count(*) FROM nul_guard");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Int(0).value_or(-1), 2);
}

TEST_F(PgLoginTest, LargeValuesAndManyRowsArriveWhole) {
  auto db = Connection::Open(cluster_->ConnParams());
  ASSERT_TRUE(db);
  auto row = db->QueryRow("SELECT 'a', repeat('xy', 3000000), 'z'");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Text(0).value_or("?"), "a");
  std::string want;
  for (int i = 0; i < 3000000; ++i) want += "xy";
  // The client keeps the value's first kMaxReadValueBytes bytes, byte for
  // byte; the columns after it are untouched.
  EXPECT_TRUE(row->Text(1).value_or("?") == want.substr(0, kMaxReadValueBytes))
      << "the large value came back altered";
  EXPECT_EQ(row->Text(2).value_or("?"), "z");
  auto rows = db->Query("SELECT n, md5(n::text) FROM generate_series(1, 200000) n");
  ASSERT_TRUE(rows) << rows.error().message();
  int64_t count = 0, sum = 0;
  while (rows->Next()) {
    ++count;
    sum += std::get<int64_t>(rows->values()[0].storage());
  }
  EXPECT_FALSE(rows->error());
  EXPECT_EQ(count, 200000);
  EXPECT_EQ(sum, int64_t{200000} * 200001 / 2);
  auto after = db->QueryRow("SELECT 42");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Int(0).value_or(0), 42);
}

// The link dies while the rest of the rows is being read and dropped: the
// statement did not finish, which Close must not report as success.
TEST_F(PgLoginTest, ALinkLostWhileClosingRowsIsReported) {
  auto db = Connection::Open(cluster_->ConnParams());
  ASSERT_TRUE(db);
  auto pid = db->QueryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message();
  // Rows larger than the server's send buffer leave at once, before the sleep.
  auto rows = db->Query(
      "SELECT g, repeat('x', 20000), pg_sleep(CASE WHEN g = 3 THEN 60 ELSE 0 END) FROM "
      "generate_series(1, 5) g");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  auto killer = std::async(std::launch::async, [&] {
    const std::string active =
        "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid->Text(0).value() +
        " AND state = 'active'";
    if (!cluster_->WaitForPsql(active, "1")) return false;
    return cluster_->Psql("SELECT pg_terminate_backend(" + pid->Text(0).value() + ")")
               .value_or("") == "t";
  });
  rows->Close();
  ASSERT_TRUE(killer.get());
  ASSERT_TRUE(rows->error()) << "a statement cut off by a lost link was reported as finished";
  EXPECT_NE(rows->error()->message().find("terminating connection"), std::string::npos)
      << rows->error()->message();
}

// ---- a server that misbehaves ----

// Accepts one connection on a loopback port and plays `script` on it.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedServer(Script script) {
    if (!listener_.valid()) return;
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // ends an accept still waiting
    if (thread_.joinable()) thread_.join();
  }
  const std::string& port() const { return listener_.port(); }

 private:
  testing::SilentListener listener_;
  std::thread thread_;
};

bool ReadExactly(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t Int32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string Int32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A client message's body (the startup packet has no type byte).
std::string ReadClient(int fd, bool typed = true) {
  std::string head, body;
  if (!ReadExactly(fd, head, typed ? 5 : 4)) return "";
  if (!ReadExactly(fd, body, Int32At(head, typed ? 1 : 0) - 4)) return "";
  return body;
}

void SendServer(int fd, char type, const std::string& payload) {
  std::string m = type + Int32(static_cast<uint32_t>(payload.size() + 4)) + payload;
  [[maybe_unused]] auto n = ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
}

std::string Auth(uint32_t code, const std::string& data = "") { return Int32(code) + data; }

// Starts a SCRAM exchange and returns the client's nonce.
std::string StartScram(int fd) {
  ReadClient(fd, false);
  SendServer(fd, 'R', Auth(10, std::string("SCRAM-SHA-256\0\0", 15)));
  std::string initial = ReadClient(fd);  // mechanism, length, "n,,n=,r=<nonce>"
  size_t r = initial.find("r=");
  return r == std::string::npos ? "" : initial.substr(r + 2);
}

// A server that skips the end of the SCRAM exchange and says it is ready:
// libpq refuses it, and so do we, in its words.
TEST(PgMisbehavingServer, LoginWithoutTheServersProofIsRefused) {
  const std::string salt = "c2FsdHNhbHQ=";
  auto script = [&](int fd) {
    std::string nonce = StartScram(fd);
    SendServer(fd, 'R', Auth(11, "r=" + nonce + "srv,s=" + salt + ",i=4096"));
    ReadClient(fd);
    SendServer(fd, 'Z', "I");
    ReadClient(fd);
  };
  std::string theirs, ours;
  {
    ScriptedServer server(script);
    ASSERT_FALSE(server.port().empty());
    theirs = LibpqLoginText(AgentParams("127.0.0.1", server.port(), "u", "p", "postgres"));
  }
  {
    ScriptedServer server(script);
    ours = OurLoginText(AgentParams("127.0.0.1", server.port(), "u", "p", "postgres"));
  }
  EXPECT_NE(ours, "<connected>");
  auto after_port = [](const std::string& s) { return s.substr(s.find(" failed: ") + 1); };
  EXPECT_EQ(after_port(ours), after_port(theirs));
}

// A server that stays silent in the middle of a SCRAM exchange, as one busy
// with a huge iteration count would look: the login ends at connect_timeout.
TEST(PgMisbehavingServer, StalledScramEndsAtConnectTimeout) {
  ScriptedServer server([](int fd) {
    StartScram(fd);
    std::string rest;
    ReadExactly(fd, rest, 1);  // until the client gives up
  });
  Params params = AgentParams("127.0.0.1", server.port(), "u", "p", "postgres");
  params.back().second = "2";  // connect_timeout
  const auto start = std::chrono::steady_clock::now();
  const std::string ours = OurLoginText(params);
  EXPECT_NE(ours.find("timeout expired"), std::string::npos) << ours;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A row description followed straight by the end of the answer (no rows,
// no completion): the query ends instead of waiting for more.
TEST(PgMisbehavingServer, RowDescriptionThenReadyDoesNotHang) {
  ScriptedServer server([](int fd) {
    ReadClient(fd, false);
    SendServer(fd, 'R', Auth(0));
    SendServer(fd, 'S', std::string("DateStyle\0ISO, MDY\0", 19));
    SendServer(fd, 'S', std::string("client_encoding\0UTF8\0", 21));
    SendServer(fd, 'K', Int32(1) + Int32(2));
    SendServer(fd, 'Z', "I");
    ReadClient(fd);  // the query
    std::string desc = std::string("\0\1", 2) + "v" + std::string("\0", 1) + Int32(0) +
                       std::string("\0\0", 2) + Int32(25) + std::string("\xff\xff", 2) +
                       Int32(0xffffffff) + std::string("\0\0", 2);
    SendServer(fd, 'T', desc);
    SendServer(fd, 'Z', "I");
    ReadClient(fd);  // until the client leaves
  });
  Params params = AgentParams("127.0.0.1", server.port(), "u", "p", "postgres");
  auto db = Connection::Open(params);
  ASSERT_TRUE(db);
  auto answer = std::async(std::launch::async, [&db] {
    auto rows = db->Query("SELECT v");
    if (!rows) return std::string("error: ") + rows.error().message();
    int n = 0;
    while (rows->Next()) ++n;
    return fmt::format("{} rows{}", n, rows->error() ? ", error: " + rows->error()->message() : "");
  });
  const bool ended = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) db->interrupter().Interrupt();
  ASSERT_TRUE(ended) << "the query waited for rows that never come";
  EXPECT_EQ(answer.get().rfind("0 rows", 0), 0u);
}

}  // namespace
}  // namespace nodewarden::engine::postgres::db
