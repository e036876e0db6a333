#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"
#include "db/pg/conn_params.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

// One session with a PostgreSQL server over its message protocol (version
// 3.0, no TLS): login, simple queries read one message at a time, cancel.
namespace nodewarden::db::pg {

// Where and how to ask the server to cancel the running statement.
struct CancelTarget {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int32_t pid = 0;
  int32_t key = 0;
};

// What another thread may touch of a session, under its own lock. Every slot
// alive is registered for InterruptAll.
struct InterruptSlot {
  InterruptSlot();
  ~InterruptSlot();
  InterruptSlot(const InterruptSlot&) = delete;
  InterruptSlot& operator=(const InterruptSlot&) = delete;

  // Sends the cancel request (on a thread of its own) and shuts the socket
  // down, which ends any wait on it. Later publishing fails.
  void Interrupt();
  // Read before every message, so without the lock.
  bool interrupted() const;
  // Publishes the socket being used; false (nothing published) once
  // interrupted.
  bool Publish(int fd, const std::optional<CancelTarget>& cancel);
  // Forgets the socket before it is closed.
  void Unpublish();

  std::mutex mu;
  std::atomic<bool> is_interrupted{false};  // set under `mu`
  int fd = -1;
  std::optional<CancelTarget> cancel;
};

const Error& InterruptedError();

// One step of a query's answer.
struct Step {
  enum class Kind {
    kColumns,   // a row set begins: names and types
    kRow,       // one row of it
    kComplete,  // a statement finished: tag
    kEmpty,     // an empty statement
    kError,     // the server refused a statement; the rest of the text is skipped
    kCopy,      // a COPY was refused (the server answers with an error next)
    kDone,      // the server is ready for the next query
    kBroken,    // the link failed; the session cannot be used again
  };
  Kind kind = Kind::kDone;
  std::vector<std::string> names;
  std::vector<uint32_t> types;
  std::vector<Value> values;
  std::string tag;
  std::optional<Error> error;
};

class Session {
 public:
  // Connects to the targets in turn and logs in. The failure text is worded
  // as PostgreSQL clients word it and may span lines (trailing line break
  // removed); kTimeout when connect_timeout ran out, "database handle is
  // interrupted" when the slot was interrupted.
  static Expected<std::unique_ptr<Session>> Connect(const ConnParams& params, std::shared_ptr<InterruptSlot> slot);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return !broken_; }
  // A run-time parameter the server reported (DateStyle, server_version...).
  std::optional<std::string> Parameter(const std::string& name) const;

  // Sends one query text (no parameters). A NUL byte in it is refused: the
  // server would read the text only up to it.
  Status SendQuery(std::string_view sql);
  // The next step of the answer; kDone when it is complete.
  Step Read();

 private:
  struct Message {
    char type = 0;
    std::string body;
  };
  Session(int fd, std::shared_ptr<InterruptSlot> slot) : fd_(fd), slot_(std::move(slot)) {}
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Reads one message, waiting no longer than the deadline when there is one.
  Expected<Message> ReadMessage(Deadline deadline = std::nullopt);
  Status Send(const std::string& bytes);
  Error Broken(Error err);
  // Keeps a ParameterStatus message's name and value.
  void StoreParameter(std::string_view body);
  // Startup and authentication on a connected socket.
  Status Login(const ConnParams& params, const std::string& password, Deadline deadline);

  int fd_ = -1;
  std::shared_ptr<InterruptSlot> slot_;
  bool broken_ = false;
  std::string in_;      // read buffer: [in_pos_, in_end_) holds unread bytes
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  std::vector<uint32_t> types_;
  std::map<std::string, std::string> parameters_;
  std::optional<CancelTarget> cancel_;
};

// "ERROR: relation "x" does not exist (SQLSTATE 42P01)" from an error
// message's fields.
std::string ServerErrorText(std::string_view fields);

// The number of rows a command tag reports ("INSERT 0 5" -> 5, "UPDATE 3"
// -> 3); 0 for tags that report none.
int64_t RowsAffected(std::string_view tag);

}  // namespace nodewarden::db::pg
