#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"

// A thin client over ODBC: the driver manager's environment, connection and
// statement handles, each freed by its owner.
namespace nodewarden::engine::mssql::odbc {

// What a login needs, in the agent's own terms; ConnectionString maps them
// to the driver's keywords.
struct LoginSettings {
  // Driver library path or registered driver name; empty: DefaultDriver().
  std::string driver{};
  std::string host{};
  std::string port{};      // used when no instance is named
  std::string instance{};  // resolved by the driver; the port is then unused
  std::string user{};
  std::string password{};
  std::string database{};
  bool trusted_connection = false;
  bool trust_server_certificate = false;
  int connect_timeout_seconds = 10;
};

// The driver to load when none is configured: NW_MSSQL_ODBC_DRIVER when set,
// else the first driver library found in the usual places (on Windows the
// registered driver name).
std::string DefaultDriver();

// The connection string for `s`. Every value is brace-quoted so that ";" or
// "=" inside a password stays part of the password. A value holding "}" or a
// NUL byte is refused (kInvalid): the driver does not undo the doubled "}"
// the quoting would need, so the login would silently use another password.
// The result holds the password: never log it.
Expected<std::string> ConnectionString(const LoginSettings& s);

// One result set of a batch, read whole.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct Shared;

// Stops what a connection is doing from another thread: the running
// statement is cancelled on the server and every later call fails.
// Cheap to copy; it does not keep the connection open.
class Canceler {
 public:
  Canceler() = default;
  void Cancel() const;
  // True once the connection is gone.
  bool expired() const { return shared_.expired(); }

 private:
  friend class Connection;
  explicit Canceler(std::weak_ptr<Shared> s) : shared_(std::move(s)) {}
  std::weak_ptr<Shared> shared_;
};

class Connection;

// The results of one executed batch, read one row at a time. Values:
// NULL -> null; bit -> bool; integer types -> int64; real/float -> double;
// decimal/numeric/money -> JsonNumber; char/varchar/nchar/nvarchar/text/xml/
// guid/time -> UTF-8 text; binary types -> Bytes; date/datetime/datetime2/
// smalldatetime -> TimeValue (offset 0), datetimeoffset -> TimeValue with its
// offset; a date outside the clock's years is kept as its text.
// Not thread-safe; the connection is busy until the Batch is destroyed.
class Batch {
 public:
  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) noexcept;
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Column names of the current result set; empty for a statement without
  // a row set.
  const std::vector<std::string>& columns() const { return columns_; }
  // Moves to the next row of the current result set: true with a row, false
  // at its end, an error when reading failed.
  Expected<bool> Next();
  // The current row's values (valid after Next gave true).
  const std::vector<Value>& values() const { return values_; }
  // Moves to the next result set, skipping the rest of this one: false when
  // there is none.
  Expected<bool> NextResultSet();
  // Rows the current statement changed; -1 when not known.
  int64_t affected_rows() const;

 private:
  friend class Connection;
  Batch(std::shared_ptr<Shared> shared, void* stmt);
  Status Describe();
  Expected<Value> ReadValue(int column);
  void Release();

  std::shared_ptr<Shared> shared_;
  void* stmt_ = nullptr;  // SQLHSTMT
  std::vector<std::string> columns_;
  std::vector<int16_t> types_;
  std::vector<Value> values_;
};

// An open login to the server. Closed (and its handles freed) when destroyed.
// Not thread-safe apart from its Canceler.
class Connection {
 public:
  // Logs in with `settings`; the connect timeout bounds the login. The
  // connection string is never logged. `query_timeout` (0: none) bounds
  // every later statement, so a stalled server cannot hold the caller.
  // `watch`, when set, gets the connection's Canceler before the login
  // starts: cancelling it makes Open return kCanceled at once. The driver
  // cannot abandon a login, so that one runs on to its own end (at most the
  // connect timeout) on a thread of its own, which then frees its handles.
  static Expected<Connection> Open(const LoginSettings& settings,
                                   std::chrono::seconds query_timeout = std::chrono::seconds{0},
                                   const std::function<void(const Canceler&)>& watch = nullptr);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a trivial statement within `deadline` (whole seconds, at least 1).
  Status Ping(std::chrono::seconds deadline);
  // Runs `sql` (one batch, no parameters). A text holding a NUL is refused
  // (kInvalid) and never sent.
  Expected<Batch> Execute(std::string_view sql);
  // Runs `sql` and reads every result set whole.
  Expected<std::vector<ResultSet>> QueryAll(std::string_view sql);
  // The first row of the first result set; kNotFound "no rows in result set"
  // when there is none.
  Expected<std::vector<Value>> QueryRow(std::string_view sql);

  Canceler canceler() const { return Canceler(shared_); }
  void Close();

 private:
  explicit Connection(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  Expected<Batch> ExecuteWithTimeout(std::string_view sql, std::chrono::seconds timeout);
  std::shared_ptr<Shared> shared_;
};

// Converts UTF-16 code units (as the driver hands them) to UTF-8; an unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace nodewarden::engine::mssql::odbc
