// The client's own side of the server protocol: connection texts, logins by
// every password method, failure wording (libpq is the reference), and what
// it does with a server that misbehaves.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "db/pg/auth.hpp"
#include "db/pg/conn_params.hpp"
#include "db/pg/conn_string.hpp"
#include "db/pg/connection.hpp"
#include "db/pg/digest.hpp"
#include "db/pg/session.hpp"
#include "support/pg_cluster.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::db::pg {
namespace {

using testing::PgCluster;

// Logs in with libpq and returns its message as the reference wording. The message belongs to the
// connection, so it is copied before PQfinish, which is needed after a failed login as well.
// Closing line feeds are removed to match the client's own messages.
std::string LibpqLoginText(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string text = PQstatus(conn) == CONNECTION_OK ? "<connected>" : PQerrorMessage(conn);
  PQfinish(conn);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Open only takes in the connection text; the login happens in Connect. A failure of Open gets a
// prefix of its own, so it cannot be mistaken for a login message that agrees with libpq.
std::string OurLoginText(const std::string& conninfo) {
  auto db = Connection::Open(conninfo);
  if (!db) return "<open failed> " + db.error().message();
  auto ok = db->Connect();
  return ok ? "<connected>" : ok.error().message();
}

// ---- connection texts ----

TEST(PgConnText, ParseErrorsAreWordedAsLibpqWordsThem) {
  // The last two texts are valid: blanks may surround the equals sign, and a backslash keeps the
  // next character, so the final text gives the password "a b" and the user "'u".
  const std::vector<std::string> texts = {
      "host", "host=a port", "password='open", "host=a bogus=1", "host = a  port= 1 user ='x'",
      R"(password=a\ b user=\'u)",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
    auto ours = ParseConnInfo(text);
    // libpq decides whether a text is valid, and our parser must follow it in either branch.
    if (opts != nullptr) {
      ASSERT_TRUE(ours) << ours.error().message();
      std::map<std::string, std::string> theirs;
      for (auto* o = opts; o->keyword != nullptr; ++o) {
        // Unset options are skipped because ParseConnInfo returns only the keys that the text
        // names.
        if (o->val != nullptr) theirs[o->keyword] = o->val;
      }
      EXPECT_EQ(*ours, theirs);
      PQconninfoFree(opts);
    } else {
      // Copied before err is freed in the next line.
      std::string want = err != nullptr ? err : "";
      PQfreemem(err);
      while (!want.empty() && want.back() == '\n') want.pop_back();
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error().message(), want);
    }
  }
}

TEST(PgConnText, EnvironmentFillsOnlyAbsentKeysAndDefaultsApply) {
  // Static storage lets the lambda use the map without capturing it. The pointers that lookup
  // returns stay valid as long as the map is not changed.
  static std::map<std::string, std::string> env;
  env = {{"PGHOST", "envhost"}, {"PGPORT", "6000"}, {"PGCONNECT_TIMEOUT", "1"}, {"PGPASSFILE", "/nonexistent"}};
  auto lookup = [](const char* name) -> const char* {
    auto it = env.find(name);
    // A null pointer stands for an unset variable, as with getenv.
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto p = ResolveConnParams("user=u password=pw", lookup);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->targets.size(), 1u);
  EXPECT_EQ(p->targets[0].host, "envhost");
  EXPECT_EQ(p->targets[0].port, "6000");
  EXPECT_EQ(p->connect_timeout, 2) << "one second is raised to two";
  EXPECT_EQ(p->dbname, "u") << "the database defaults to the user";

  // A key given empty is not looked up: it takes the default.
  p = ResolveConnParams("host='' port='' user=u password=pw", lookup);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->targets[0].host, "/var/run/postgresql");
  EXPECT_TRUE(p->targets[0].unix_socket());
  EXPECT_EQ(p->targets[0].port, "5432");

  // Comma lists are paired by position, giving a with port 1 and b with port 2.
  p = ResolveConnParams("host=a,b port=1,2 user=u", lookup);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->targets.size(), 2u);
  EXPECT_EQ(p->targets[1].host, "b");
  EXPECT_EQ(p->targets[1].port, "2");

  // The first two differ: require is a known mode that this client cannot offer, while bogus is no
  // mode at all. The port list must match the host list in length, here 2 against 3; a single port
  // for several hosts is accepted, as the password file test below shows.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"host=a sslmode=require", "sslmode value \"require\" invalid when SSL support is not compiled in"},
      {"host=a sslmode=bogus", "invalid sslmode value: \"bogus\""},
      {"host=a connect_timeout=x", "invalid integer value \"x\" for connection option \"connect_timeout\""},
      {"host=a,b,c port=1,2", "could not match 2 port numbers to 3 hosts"},
      {"host=a service=s", "connection option \"service\" is not supported"},
  };
  for (const auto& [text, want] : refused) {
    SCOPED_TRACE(text);
    auto r = ResolveConnParams(text, lookup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(PgConnText, PasswordFileLinesMatchByFieldWithWildcardsAndEscapes) {
  // Lines are tried from the top and the first match wins. The line for bob ends in a carriage
  // return that must not become part of the password, and the line with too few fields is passed
  // over.
  const std::string file =
      "# comment:*:*:*:no\n"
      "db1:5432:app:alice:first\n"
      "*:5432:*:alice:second\n"
      "db\\:2:*:*:bob:esc\\:aped\\\\pw\r\n"
      "short:line\n"
      "*:*:*:*:fallback\n";
  struct Case {
    std::string host, port, db, user, want;
  };
  const std::vector<Case> cases = {
      {"db1", "5432", "app", "alice", "first"},   // the first matching line wins
      {"db1", "5432", "other", "alice", "second"},
      {"db:2", "1", "x", "bob", "esc:aped\\pw"},  // escaped colon in a field, escapes in the password
      {"zzz", "1", "x", "carol", "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "@" + c.host);
    EXPECT_EQ(PasswordFromFile(file, c.host, c.port, c.db, c.user), c.want);
  }
  // No matching line gives an empty password and not an error.
  EXPECT_EQ(PasswordFromFile("db1:5432:app:alice:x\n", "db2", "5432", "app", "alice"), "");
  EXPECT_EQ(PasswordFromFile("h:1:d:u:pw:extra\n", "h", "1", "d", "u"), "pw") << "the password ends at a colon";
}

// Each host gets its own line: a password meant for one host is never sent
// to another.
TEST(PgConnText, EachHostTakesItsOwnPasswordFileLine) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/pgpass";
  // The stream closes at the end of this statement, before the mode is narrowed. A password file
  // that others can read would be ignored.
  std::ofstream(path) << "a:*:*:u:pw-a\nlocalhost:5432:*:u:pw-default-socket\n/tmp/other:5432:*:u:pw-other\n";
  ::chmod(path.c_str(), 0600);
  auto none = [](const char*) -> const char* { return nullptr; };
  // Host b has no line and must stay without a password. The default socket directory is looked up
  // under the name localhost, while another socket directory is looked up by its own path.
  auto p = ResolveConnParams("host=a,b,/var/run/postgresql,/tmp/other port=5432 user=u passfile=" + path, none);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->targets.size(), 4u);
  EXPECT_EQ(p->targets[0].password, "pw-a");
  EXPECT_EQ(p->targets[1].password, "");
  EXPECT_EQ(p->targets[2].password, "pw-default-socket");
  EXPECT_EQ(p->targets[3].password, "pw-other");
  p = ResolveConnParams("host=a,b user=u password=given passfile=" + path, none);
  ASSERT_TRUE(p) << p.error().message();
  // Host b has no line in the file, so this password can only come from the connection text.
  EXPECT_EQ(p->targets[1].password, "given");
}

// Iterating as unsigned char keeps bytes above 0x7f positive, so 0xff prints as ff and not as a
// negative number.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Published test vectors (FIPS 180-2, RFC 4231, RFC 7914, RFC 1321).
TEST(PgDigest, MatchesPublishedVectors) {
  EXPECT_EQ(Hex(AsText(Sha256("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(AsText(Sha256(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A million bytes run through many 64-byte blocks, which tests the state carried between them.
  EXPECT_EQ(Hex(AsText(Sha256(std::string(1000000, 'a')))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // This text has 56 bytes. With the padding byte and the 8-byte length it no longer fits in one
  // 64-byte block, so the padding spills into a second one.
  EXPECT_EQ(Hex(AsText(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Hex(AsText(HmacSha256(std::string(20, '\x0b'), "Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // A key longer than a block is hashed first.
  EXPECT_EQ(Hex(AsText(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The published results are 64 bytes long; the first 32 compared here are the first output
  // block, which is all that SCRAM-SHA-256 needs.
  EXPECT_EQ(Hex(AsText(*Pbkdf2HmacSha256("passwd", "salt", 1))),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(Hex(AsText(*Pbkdf2HmacSha256("Password", "NaCl", 80000))),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // 80 bytes, so the input itself crosses the 64-byte block border.
  EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(PgWireText, TagsAndAnswers) {
  // The count is the last number of a tag; for INSERT it follows an object id, so "INSERT 0 5"
  // means 5 rows. Tags without a readable count give 0.
  const std::vector<std::pair<std::string, int64_t>> tags = {
      {"INSERT 0 5", 5}, {"UPDATE 3", 3}, {"DELETE 0", 0}, {"SELECT 12", 12}, {"MERGE 2", 2},
      {"COPY 7", 7},     {"CREATE TABLE", 0}, {"INSERT 0", 0}, {"UPDATE x", 0},
  };
  for (const auto& [tag, want] : tags) EXPECT_EQ(RowsAffected(tag), want) << tag;
  // md5 answer for password "pencil", user "user", salt 01 02 03 04.
  EXPECT_EQ(Md5PasswordAnswer("pencil", "user", std::string("\x01\x02\x03\x04", 4)),
            "md54376eb6913b38f9aaff38dc7cf19ca76");
  // The explicit length keeps the leading NUL byte, at which a plain C string would end.
  auto decoded = Base64Decode(Base64Encode(std::string("\0\xff\x10z", 4)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::string("\0\xff\x10z", 4));
  // The bad inputs are a foreign character, a length that is no multiple of four, too much
  // padding, a letter after padding, and more data after a padded end.
  for (const char* bad : {"no*base64", "QQ=", "Q===", "QQ=A", "QQ==QQ=="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  // Lengths 0 to 4 cover each padding form: one byte left over needs two equals signs, two bytes
  // need one, and three need none.
  for (std::string raw : {"", "A", "AB", "ABC", "ABCD"}) {
    auto back = Base64Decode(Base64Encode(raw));
    ASSERT_TRUE(back) << raw;
    EXPECT_EQ(*back, raw);
  }
  // This is the channel binding field of a SCRAM exchange that uses no channel binding.
  EXPECT_EQ(Base64Encode("n,,"), "biws");
}

// ---- a real server ----

class PgWireTest : public ::testing::Test {
 protected:
  // One server is shared by the tests of this suite because starting it is slow work compared with
  // a login. Without a cluster the set-up stops here, and SetUp then fails each test through
  // suite_.
  static void SetUpTestSuite() {
    cluster_ = suite_.Add(PgCluster::Start());
    if (cluster_ == nullptr) return;
    // One role per password method, each with its own line ahead of the
    // fixture's scram-sha-256 lines.
    std::ifstream in(cluster_->data_dir() + "/pg_hba.conf");
    // The whole file is read before it is opened for writing, since opening it truncates it. The
    // server uses the first line that matches a login, so the new lines have to stand before the
    // old ones.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cluster_->data_dir() + "/pg_hba.conf")
        << "host all nw_md5 127.0.0.1/32 md5\nhost all nw_clear 127.0.0.1/32 password\n" << rest;
    // The encryption setting applies when a password is stored, so it must be changed before
    // nw_md5 is created and reset before the other roles. The doubled quote is SQL for a single
    // one, making the password clear'pw. The reload at the end puts the new login lines into
    // effect.
    auto made = cluster_->Psql(
        "SET password_encryption = 'md5'; CREATE ROLE nw_md5 LOGIN PASSWORD 'md5 pw';"
        "RESET password_encryption; CREATE ROLE nw_clear LOGIN PASSWORD 'clear''pw';"
        "CREATE ROLE nw_utf8 LOGIN PASSWORD 'şifre-ĞÜÇ-ı';"
        "SELECT pg_reload_conf();");
    EXPECT_TRUE(made) << made.error().message();
  }
  static void TearDownTestSuite() {
    // Both are reset together, so that cluster_ does not point at a cluster that suite_ has let
    // go.
    suite_.Clear();
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(suite_.Ready()); }

  // The extra text goes last because a later key replaces an earlier one; a test can thus change
  // dbname after AgentConnString has set it. It must start with a blank to stay apart from the
  // previous value.
  static std::string Text(const std::string& user, const std::string& password, const std::string& extra = "") {
    return AgentConnString(cluster_->host(), cluster_->port_text(), user, password, "postgres") + extra;
  }

  static inline testing::SuiteClusters suite_;
  static inline PgCluster* cluster_ = nullptr;
};

TEST_F(PgWireTest, EveryPasswordMethodLogsInAndRefusesAWrongPasswordInLibpqsWords) {
  struct Case {
    std::string name, user, password, host;
  };
  const std::vector<Case> cases = {
      {"scram over TCP", cluster_->user(), cluster_->password(), cluster_->host()},
      {"scram over the Unix socket", cluster_->user(), cluster_->password(), cluster_->socket_dir()},
      {"md5", "nw_md5", "md5 pw", cluster_->host()},
      {"cleartext", "nw_clear", "clear'pw", cluster_->host()},
      // Composed non-ASCII letters are what the server hashed already.
      {"scram, non-ASCII password", "nw_utf8", "şifre-ĞÜÇ-ı", cluster_->host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Connection::Open(AgentConnString(c.host, cluster_->port_text(), c.user, c.password, "postgres"));
    ASSERT_TRUE(db);
    // No Connect call comes first: the query logs in by itself when the link is not yet open.
    auto row = db->QueryRow("SELECT current_user");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Text(0).value_or("?"), c.user);

    const std::string wrong = AgentConnString(c.host, cluster_->port_text(), c.user, "wrong", "postgres");
    const std::string theirs = LibpqLoginText(wrong);
    // Makes sure that libpq failed on the password. If both clients failed for another reason,
    // such as a refused connection, the comparison below would still pass.
    EXPECT_NE(theirs.find("password authentication failed"), std::string::npos) << theirs;
    EXPECT_EQ(OurLoginText(wrong), theirs);
  }
}

TEST_F(PgWireTest, LoginFailuresAreWordedAsLibpqWordsThem) {
  auto free_port = testing::FreeLoopbackPort();
  ASSERT_TRUE(free_port);
  // Nobody listens on this port, so connecting to it is refused.
  const std::string closed = std::to_string(*free_port);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"refused", "host=127.0.0.1 port=" + closed + " user=u password=p sslmode=disable"},
      {"localhost refused", "host=localhost port=" + closed + " user=u password=p sslmode=disable"},
      {"no socket", "host=/nonexistent-nw port=5999 user=u password=p sslmode=disable"},
      {"port not a number", "host=127.0.0.1 port=abc user=u password=p sslmode=disable"},
      {"port out of range", "host=127.0.0.1 port=70000 user=u password=p sslmode=disable"},
      {"missing database", Text(cluster_->user(), cluster_->password()) + " dbname=nw_missing"},
      {"no password", Text(cluster_->user(), "") + " passfile=/nonexistent"},
      {"unknown role", Text("nw_nobody", "x")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::string theirs = LibpqLoginText(text);
    // Without this, two successful logins would count as equal failure texts.
    EXPECT_NE(theirs, "<connected>");
    EXPECT_EQ(OurLoginText(text), theirs);
  }
}

TEST_F(PgWireTest, RepeatedScramLoginsDeriveTheKeysOnce) {
  // The connection ends with the lambda, so each call goes through a full login.
  auto login = [] {
    auto db = Connection::Open(cluster_->ConnString());
    return db && db->Ping();
  };
  ASSERT_TRUE(login());
  // The counter may already include logins of earlier tests, so only its change after this point
  // matters.
  const uint64_t after_first = ScramDerivations();
  ASSERT_TRUE(login());
  ASSERT_TRUE(login());
  EXPECT_EQ(ScramDerivations(), after_first);
}

TEST_F(PgWireTest, PasswordFileServesAnEmptyPassword) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/pgpass";
  // The line leaves host and database open with wildcards but names the port and the user.
  std::ofstream(path) << "*:" << cluster_->port_text() << ":*:" << cluster_->user() << ":"
                      << cluster_->password() << "\n";
  ::chmod(path.c_str(), 0644);
  // An empty password in the connection text counts as none, which is what sends the client to the
  // file.
  auto open = [&] { return OurLoginText(Text(cluster_->user(), "") + " passfile=" + path); };
  EXPECT_NE(open(), "<connected>") << "a file others can read is ignored";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(open(), "<connected>");
}

TEST_F(PgWireTest, QueryTextWithANulByteIsRefusedAndTheLinkStaysUsable) {
  auto db = Connection::Open(cluster_->ConnString());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE nul_guard (id int); INSERT INTO nul_guard VALUES (1), (2)"));
  // Read up to the NUL, this would delete every row.
  auto del = db->Exec(std::string("DELETE FROM nul_guard\0 WHERE id = 1", 35));
  // The 35 bytes given above are 21 up to the NUL, the NUL itself, and 13 for the WHERE part. The
  // refusal must come from the text as a whole.
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind(), Error::Kind::kInvalid);
  // Two rows left show that the delete did not run, and the answer shows that the same connection
  // still works.
  auto row = db->QueryRow("SELECT count(*) FROM nul_guard");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Int(0).value_or(-1), 2);
}

TEST_F(PgWireTest, LargeValuesAndManyRowsKeepTheirFraming) {
  auto db = Connection::Open(cluster_->ConnString());
  ASSERT_TRUE(db);
  // A value far larger than one read, between two small ones.
  auto row = db->QueryRow("SELECT 'a', repeat('xy', 3000000), 'z'");
  ASSERT_TRUE(row) << row.error().message();
  // The neighbours of the large value are checked because a wrong length would shift the columns
  // after it.
  EXPECT_EQ(row->Text(0).value_or("?"), "a");
  std::string want;
  for (int i = 0; i < 3000000; ++i) want += "xy";
  // A plain truth check keeps six million characters out of the failure output.
  EXPECT_TRUE(row->Text(1).value_or("?") == want) << "the large value came back altered";
  EXPECT_EQ(row->Text(2).value_or("?"), "z");
  auto rows = db->Query("SELECT n, md5(n::text) FROM generate_series(1, 200000) n");
  ASSERT_TRUE(rows) << rows.error().message();
  int64_t count = 0, sum = 0;
  while (rows->Next()) {
    ++count;
    // The column is a 32-bit integer on the server but is held as int64_t; std::get would throw
    // for any other type.
    sum += std::get<int64_t>(rows->values()[0].storage());
  }
  // Checked after the loop to tell a complete result from one that broke off.
  EXPECT_FALSE(rows->error());
  EXPECT_EQ(count, 200000);
  // The sum of 1 to n is n(n + 1) / 2, here 20000100000, which needs 64 bits. Together with the
  // count it reveals lost or repeated rows.
  EXPECT_EQ(sum, int64_t{200000} * 200001 / 2);
  // A further query shows that the large result was read to its exact end and left nothing on the
  // link.
  auto after = db->QueryRow("SELECT 42");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Int(0).value_or(0), 42);
}

// ---- a server that misbehaves ----

// Accepts one connection on a loopback port and plays `script` on it.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;
  // The script is moved into the thread, but whatever it captures by reference must outlive this
  // object. Without a valid listener no thread is started.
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
    // A std::thread that is still joinable when destroyed ends the process. The join waits for the
    // script, so a script has to come to an end once the client hangs up.
    if (thread_.joinable()) thread_.join();
  }
  const std::string& port() const { return listener_.port(); }

 private:
  // Declared before the thread because the thread uses it: members are created in this order and
  // destroyed in reverse.
  testing::SilentListener listener_;
  std::thread thread_;
};

// recv may deliver less than asked for, so it is repeated until n bytes are there. Zero means that
// the client closed and a negative result is an error; both end the read with false.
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

// Reads a big-endian number, the byte order of the protocol: 00 00 01 02 gives 258. The cast to
// unsigned char stops bytes above 0x7f from being extended with ones.
uint32_t Int32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The reverse of Int32At, highest byte first: 258 becomes 00 00 01 02.
std::string Int32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A client message's body (the startup packet has no type byte).
std::string ReadClient(int fd, bool typed = true) {
  std::string head, body;
  // A typed message starts with one type byte and a 4-byte length, the startup packet with the
  // length alone.
  if (!ReadExactly(fd, head, typed ? 5 : 4)) return "";
  // The length counts its own 4 bytes but not the type byte, so the body is 4 shorter. A lost
  // connection gives the same empty text as an empty body.
  if (!ReadExactly(fd, body, Int32At(head, typed ? 1 : 0) - 4)) return "";
  return body;
}

void SendServer(int fd, char type, const std::string& payload) {
  // Adds the length's own 4 bytes: a payload of 4 bytes is announced as 8.
  std::string m = type + Int32(static_cast<uint32_t>(payload.size() + 4)) + payload;
  // The client may already have hung up. MSG_NOSIGNAL turns that into an error result, which is
  // ignored, where SIGPIPE would end the test program.
  [[maybe_unused]] auto n = ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
}

// Builds the payload of an R message. In the protocol 0 means logged in, 3 asks for a cleartext
// password, 7 for GSSAPI, and 10, 11 and 12 start, continue and finish SCRAM.
std::string Auth(uint32_t code, const std::string& data = "") { return Int32(code) + data; }

// Starts a SCRAM exchange and returns the client's nonce.
std::string StartScram(int fd) {
  ReadClient(fd, false);
  // The list of mechanisms holds NUL-terminated names and ends with an empty one, hence 13
  // characters and two NUL bytes.
  SendServer(fd, 'R', Auth(10, std::string("SCRAM-SHA-256\0\0", 15)));
  std::string initial = ReadClient(fd);  // mechanism, length, "n,,n=,r=<nonce>"
  // The nonce is the last field of the client's first message, so it runs to the end of the body.
  size_t r = initial.find("r=");
  return r == std::string::npos ? "" : initial.substr(r + 2);
}

TEST(PgMisbehavingServer, LoginFailsWithAClearReason) {
  const std::string salt = "c2FsdHNhbHQ=";
  struct Case {
    std::string name;
    ScriptedServer::Script script;
    std::string want;  // after "connection to server at ... failed: "
  };
  const std::vector<Case> cases = {
      {"wrong server signature",
       [&](int fd) {
         std::string nonce = StartScram(fd);
         // The server has to answer with the client's nonce plus a part of its own, here "srv";
         // anything else is refused before the signature is looked at.
         SendServer(fd, 'R', Auth(11, "r=" + nonce + "srv,s=" + salt + ",i=4096"));
         ReadClient(fd);
         // The signature has the right length of 32 bytes and a wrong value, so the login fails at
         // the comparison and not at the format.
         SendServer(fd, 'R', Auth(12, "v=" + Base64Encode(std::string(32, 'x'))));
         // Waits until the client hangs up, so that the socket is not closed while the client is
         // still reading the last message.
         ReadClient(fd);
       },
       "incorrect server signature"},
      {"accepts without the final message",
       [&](int fd) {
         std::string nonce = StartScram(fd);
         SendServer(fd, 'R', Auth(11, "r=" + nonce + "srv,s=" + salt + ",i=4096"));
         ReadClient(fd);
         // Message 12 is left out. It carries the server's signature, the only sign in the
         // exchange that the server knows the password too.
         SendServer(fd, 'R', Auth(0));
         SendServer(fd, 'Z', "I");
         ReadClient(fd);
       },
       "server accepted the login without proving it knows the password"},
      {"weaker method asked for during SCRAM",
       [&](int fd) {
         StartScram(fd);
         // Answering this request would send the password in clear text, so the client must break
         // off although it supports the method.
         SendServer(fd, 'R', Auth(3));
         ReadClient(fd);
       },
       "server asked for a weaker password method during a SCRAM exchange"},
      {"nonce not extending ours",
       [&](int fd) {
         StartScram(fd);
         SendServer(fd, 'R', Auth(11, "r=someoneelse,s=" + salt + ",i=4096"));
         ReadClient(fd);
       },
       "invalid SCRAM response (nonce mismatch)"},
      {"bad iteration count",
       [&](int fd) {
         std::string nonce = StartScram(fd);
         SendServer(fd, 'R', Auth(11, "r=" + nonce + "x,s=" + salt + ",i=-3"));
         ReadClient(fd);
       },
       "malformed SCRAM message (invalid iteration count)"},
      {"impossible message length",
       [&](int fd) {
         ReadClient(fd, false);
         // A length below 4 cannot even cover the length field. The bytes are put together by hand
         // because SendServer would fill in a correct length.
         std::string bad = "R" + Int32(2);
         [[maybe_unused]] auto n = ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
         ReadClient(fd);
       },
       "invalid message length 2 from server"},
      {"huge length on a short message type",
       [&](int fd) {
         ReadClient(fd, false);
         // This is 1073741824 bytes. The client must refuse from the header alone and not wait for
         // or store such a body.
         std::string bad = "R" + Int32(1u << 30);
         [[maybe_unused]] auto n = ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
         ReadClient(fd);
       },
       "lost synchronization with server: got message type \"R\", length 1073741824"},
      {"truncated authentication request",
       [&](int fd) {
         ReadClient(fd, false);
         // Two bytes are too few for the 4-byte request code.
         SendServer(fd, 'R', std::string("\0\0", 2));
         ReadClient(fd);
       },
       "invalid authentication request from server"},
      {"unsupported method",
       [&](int fd) {
         ReadClient(fd, false);
         SendServer(fd, 'R', Auth(7));
         ReadClient(fd);
       },
       "GSSAPI authentication not supported"},
      {"closes after the startup packet",
       [&](int fd) { ReadClient(fd, false); },
       "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n"
       "\tbefore or while processing the request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so its thread has been joined before the next case starts.
    ScriptedServer server(c.script);
    ASSERT_FALSE(server.port().empty());
    // The timeout ends the case even if the client wrongly waits for more data.
    const std::string text = "host=127.0.0.1 port=" + server.port() + " user=u password=p connect_timeout=10";
    EXPECT_EQ(OurLoginText(text), "connection to server at \"127.0.0.1\", port " + server.port() + " failed: " + c.want);
  }
}

// An absurd iteration count would keep the key derivation busy for half an
// hour; the login's deadline still ends it.
TEST(PgMisbehavingServer, HugeIterationCountEndsAtTheLoginDeadline) {
  ScriptedServer server([](int fd) {
    std::string nonce = StartScram(fd);
    // 2147483647 is the largest signed 32-bit number, so the count is accepted as a number and the
    // derivation really starts.
    SendServer(fd, 'R', Auth(11, "r=" + nonce + "x,s=c2FsdHNhbHQ=,i=2147483647"));
    ReadClient(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  // Two seconds is the shortest limit that works, since a value of one is raised to two.
  auto db = Connection::Open("host=127.0.0.1 port=" + server.port() + " user=u password=p connect_timeout=2");
  ASSERT_TRUE(db);
  auto ok = db->Connect();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "connection to server at \"127.0.0.1\", port " + server.port() + " failed: timeout expired");
  EXPECT_EQ(ok.error().kind(), Error::Kind::kTimeout);
  // Leaves ample room for a slow machine but is far below the time the full derivation would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A row that arrives in many small pieces is put back together.
TEST(PgMisbehavingServer, ARowSentInSmallPiecesIsReadWhole) {
  // Declared before the server, whose thread refers to it, and so destroyed after the thread has
  // been joined.
  const std::string value(300000, 'v');
  ScriptedServer server([&value](int fd) {
    ReadClient(fd, false);
    // Reports the login as done without asking for a password. The next messages give one server
    // setting and say that the server is idle and ready for a query.
    SendServer(fd, 'R', Auth(0));
    SendServer(fd, 'S', std::string("DateStyle\0ISO, MDY\0", 19));
    SendServer(fd, 'Z', "I");
    ReadClient(fd);
    // Describes one column: the count 1, the name v with its NUL, no table and no column number,
    // type 25 for text, a size and a modifier of -1, and format 0 for text.
    std::string desc = std::string("\0\1", 2) + "v" + std::string("\0", 1) + Int32(0) + std::string("\0\0", 2) +
                       Int32(25) + std::string("\xff\xff", 2) + Int32(0xffffffff) + std::string("\0\0", 2);
    SendServer(fd, 'T', desc);
    // The length is 4 for itself, 2 for the column count, 4 for the value's length and 300000 for
    // the value, together 300010. The type byte comes on top.
    std::string row = "D" + Int32(static_cast<uint32_t>(4 + 2 + 4 + value.size())) + std::string("\0\1", 2) +
                      Int32(static_cast<uint32_t>(value.size())) + value;
    // Turns off the merging of small writes, so that the pieces are not held back and joined
    // before they are sent.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The message has 300011 bytes, so it goes out as 300 pieces of 1000 bytes and a last one of
    // 11.
    for (size_t i = 0; i < row.size(); i += 1000) {
      [[maybe_unused]] auto n = ::send(fd, row.data() + i, std::min<size_t>(1000, row.size() - i), MSG_NOSIGNAL);
    }
    SendServer(fd, 'C', std::string("SELECT 1\0", 9));
    SendServer(fd, 'Z', "I");
    ReadClient(fd);
  });
  // Declared after the server and therefore destroyed first. That closes the link, ends the
  // script's last ReadClient and lets the server's destructor join its thread.
  auto db = Connection::Open("host=127.0.0.1 port=" + server.port() + " user=u password=p");
  ASSERT_TRUE(db);
  auto row = db->QueryRow("SELECT v");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_TRUE(row->Text(0).value_or("?") == value);
}

TEST(PgMisbehavingServer, MalformedRowsEndTheQueryAndTheLink) {
  ScriptedServer server([](int fd) {
    ReadClient(fd, false);
    SendServer(fd, 'R', Auth(0));
    SendServer(fd, 'S', std::string("DateStyle\0ISO, MDY\0", 19));
    SendServer(fd, 'Z', "I");
    ReadClient(fd);                                 // the query
    SendServer(fd, 'T', std::string("\x00\x05" "a\0", 4));  // five columns announced, one begun
    ReadClient(fd);
  });
  auto db = Connection::Open("host=127.0.0.1 port=" + server.port() + " user=u password=p");
  ASSERT_TRUE(db);
  auto rows = db->Query("SELECT 1");
  // The column description comes before the rows, so Query itself fails and there is no result to
  // step through.
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "malformed row description from server");
  // The error is classed as a connection failure and not as a failed query, because the client
  // gives up the link.
  EXPECT_EQ(rows.error().kind(), Error::Kind::kConnection);
}

}  // namespace
}  // namespace nodewarden::db::pg
