#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nodewarden {

// An error value: a short context saying what failed, and the cause it
// wraps. Prints as "context: cause". The cause stays attached so callers can
// test its kind (Is) without parsing text.
class Error {
 public:
  enum class Kind {
    kOther,
    kNotFound,    // a file, program or record that does not exist
    kIo,          // reading or writing failed
    kTimeout,     // a time limit ran out (and the work was abandoned)
    kInvalid,     // malformed input
    kConnection,  // a peer could not be reached or went away
    kDatabase,    // the database answered with an error
    kCanceled,    // stopped on request
  };

  Error() = default;
  // A root error: no cause; its text is the message alone.
  Error(Kind kind, std::string message) : kind_(kind), context_(std::move(message)) {}
  explicit Error(std::string message) : Error(Kind::kOther, std::move(message)) {}

  static Error NotFound(std::string m) { return Error(Kind::kNotFound, std::move(m)); }
  static Error Io(std::string m) { return Error(Kind::kIo, std::move(m)); }
  static Error Timeout(std::string m) { return Error(Kind::kTimeout, std::move(m)); }
  static Error Invalid(std::string m) { return Error(Kind::kInvalid, std::move(m)); }
  static Error Connection(std::string m) { return Error(Kind::kConnection, std::move(m)); }
  static Error Database(std::string m) { return Error(Kind::kDatabase, std::move(m)); }
  static Error Canceled(std::string m) { return Error(Kind::kCanceled, std::move(m)); }

  // Returns "context: <this error>", keeping this error as the cause. The
  // kind is inherited so that a wrapped timeout is still a timeout.
  Error Wrap(std::string context) const;

  Kind kind() const { return kind_; }
  // The full text: context, then ": " and the cause's text, recursively.
  std::string message() const;
  const std::string& context() const { return context_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error in its cause chain has `kind`.
  bool Is(Kind kind) const;

  // A copy that stands for a failed remote call which ended with status
  // code `code` (the RPC library's numbering; see common/rpc_error.hpp).
  Error WithRpcCode(int code) const;
  // The status code of the nearest error in the cause chain that stands for
  // a failed remote call; nullopt when none does.
  std::optional<int> rpc_code() const;

 private:
  Kind kind_ = Kind::kOther;
  std::optional<int> rpc_code_;
  std::string context_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Expected = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Text of errno `err` as strerror gives it.
std::string ErrnoText(int err);

}  // namespace nodewarden
