#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

// A database server of our own that speaks the tabular data stream protocol
// on 127.0.0.1, enough for the ODBC driver to log in and run batches:
// pre-login without encryption, login with a user and password, batches
// answered from a script, attention, and a stall mode.
namespace nodewarden::testing {

enum class TdsType { kInt, kBigInt, kBit, kFloat, kNVarChar, kVarBinary, kDateTime2, kXml };

struct TdsBinary {
  std::string data;
};
// A calendar time (no zone), to 100 ns.
struct TdsDateTime {
  int year = 1;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
};
// One cell: null, integer (int, bigint, bit), float, text (nvarchar, xml),
// binary, date-time.
using TdsCell = std::variant<std::nullptr_t, int64_t, double, std::string, TdsBinary, TdsDateTime>;

struct TdsColumn {
  std::string name;
  TdsType type = TdsType::kNVarChar;
};

struct TdsResultSet {
  std::vector<TdsColumn> columns{};
  std::vector<std::vector<TdsCell>> rows{};
};

// An error message as the server sends it.
struct TdsServerError {
  int32_t number = 50000;
  uint8_t state = 1;
  uint8_t severity = 16;
  std::string text{};
};

// The answer to one batch: result sets in order, then optionally an error
// (after the rows sent so far).
struct TdsReply {
  std::vector<TdsResultSet> result_sets{};
  std::optional<TdsServerError> error{};
  // Rows with null bitmaps instead of plain rows.
  bool null_bitmap_rows = false;
  // Answers nothing until the client gives up (attention) or leaves.
  bool stall = false;
};

// One accepted login.
struct TdsLogin {
  std::string user;
  std::string password;
  std::string database;
  std::string app;
  uint32_t tds_version = 0;
};

class TdsTestServer {
 public:
  struct Options {
    std::string user = "sa";
    std::string password = "Secret-1";
    // Databases that exist (USE and login); the first is the default.
    std::vector<std::string> databases = {"master"};
    // Accepts connections but never answers the pre-login.
    bool stall_login = false;
    // 0: any free port.
    int port = 0;
  };

  explicit TdsTestServer(Options options);
  TdsTestServer() : TdsTestServer(Options{}) {}
  ~TdsTestServer();
  TdsTestServer(const TdsTestServer&) = delete;
  TdsTestServer& operator=(const TdsTestServer&) = delete;

  int port() const { return port_; }

  // Batches whose text, trimmed, equals `sql` get `reply`. Later rules win.
  void On(std::string sql, TdsReply reply);
  // Batches in which the regular expression (RE2) finds a match get `reply`.
  void OnMatch(std::string pattern, TdsReply reply);
  // Batches no rule covers: an empty success by default. USE [name] is
  // answered by the server itself when no rule covers it.
  void SetDefault(TdsReply reply);
  void SetStallLogin(bool stall);

  // Every batch received, in order (texts as sent).
  std::vector<std::string> Batches() const;
  std::vector<TdsLogin> Logins() const;
  int attentions() const;
  int failed_logins() const;

  // Closes the listening port and every connection.
  void Stop();

 private:
  struct Rule;
  struct Conn;
  void AcceptLoop();
  void Serve(int fd);
  std::optional<TdsReply> Match(const std::string& sql) const;

  Options options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Rule>> rules_;
  TdsReply default_reply_;
  std::vector<std::string> batches_;
  std::vector<TdsLogin> logins_;
  std::vector<int> client_fds_;
  int attentions_ = 0;
  int failed_logins_ = 0;
  bool stopped_ = false;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Short forms for scripts.
TdsResultSet OneValue(std::string column, TdsType type, TdsCell value);

}  // namespace nodewarden::testing
