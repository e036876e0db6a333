#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/timings.hpp"

namespace nodewarden::engine::mongo {

// One BSON document, owned. Movable, not copyable (Copy() is explicit).
class Document {
 public:
  Document() : doc_(bson_new()) {}
  // Takes ownership of `doc`, which must come from bson_new/bson_copy.
  explicit Document(bson_t* doc) : doc_(doc) {}
  Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  Document& operator=(Document&& other) noexcept {
    std::swap(doc_, other.doc_);
    return *this;
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }

  // Parses MongoDB Extended JSON (canonical or relaxed) into an ordered
  // document. The error carries the parser's own text.
  static Expected<Document> FromJson(std::string_view json);

  const bson_t* get() const { return doc_; }
  bson_t* get() { return doc_; }
  Document Copy() const { return Document(bson_copy(doc_)); }

  std::string CanonicalJson() const;
  std::string RelaxedJson() const;

  // Typed reads of a top-level field; nullopt when it is absent or of
  // another BSON type. A text is cut to kMaxFieldBytes.
  std::optional<std::string> String(const char* key) const;
  std::optional<int32_t> Int32(const char* key) const;
  std::optional<bool> Bool(const char* key) const;
  // Milliseconds since the Unix epoch of a BSON date-time.
  std::optional<int64_t> DateTime(const char* key) const;
  // An embedded document or array, copied.
  std::optional<Document> Child(const char* key) const;
  bool Has(const char* key) const;
  // The elements of an array document, those that are documents, in order.
  std::vector<Document> ArrayDocuments() const;
  // The document elements of the top-level array `key`; nullopt when it is
  // absent or not an array.
  std::optional<std::vector<Document>> Array(const char* key) const;

 private:
  // A raw pointer: bson_t's alignment attribute is lost in template
  // arguments.
  bson_t* doc_;
};

// { <name>: 1 } with the 32-bit integer 1.
Document CommandDoc(std::string_view name);

// The pieces of a connection string. The user and password are
// percent-encoded when the string is built; credentials are left out when the
// user is empty. `options` are appended as "/?k=v&k=v" in the given order.
struct UriParts {
  std::string user{};
  std::string pass{};
  std::string host{};
  std::string port{};
  std::vector<std::pair<std::string, std::string>> options{};
};

std::string BuildUri(const UriParts& parts);
// The same string with the password replaced by "****", for log lines.
std::string MaskedUri(const UriParts& parts);

// Time limits of one client: finding a usable server, opening a socket, and
// each read or write on it.
struct ClientDeadlines {
  Duration server_selection = 10s;
  Duration connect = 10s;
  Duration socket = 10s;
};

// Both deadlines of the probes' clients from one limit.
inline ClientDeadlines UniformDeadlines(Duration limit) { return {limit, limit, limit}; }

struct InterruptState;
struct StreamHub;

// The clients of one component, ended together at shutdown: InterruptAll
// shuts their connections down, which ends the calls in flight at once, and
// from then on no member connects or starts a command (each fails with
// kCanceled). Thread-safe; copies share one group.
class InterruptGroup {
 public:
  InterruptGroup();
  void InterruptAll() const;
  bool interrupted() const;

 private:
  friend class Client;
  std::shared_ptr<InterruptState> state_;
};

enum class ReadPref {
  kClientDefault,  // whatever the connection string says (primary unless set)
  kPrimary,
};

// A client over the C driver, owned by the call that opened it. Not
// thread-safe: one thread uses it at a time. Closing is the destructor.
class Client {
 public:
  // Makes the client from `uri`; no I/O happens yet (the driver connects on
  // the first command). Fails when the string is refused or `group` was
  // interrupted. The error text never contains the password. Without a
  // group the client is on its own.
  static Expected<Client> Open(const std::string& uri, const ClientDeadlines& deadlines,
                               const InterruptGroup& group = InterruptGroup());
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Runs `command` on database `db` and returns the reply. A reply with
  // ok:0 is an error of kind kDatabase carrying the server's message; a
  // server that cannot be reached is kConnection, a time-out kTimeout.
  Expected<Document> RunCommand(std::string_view db, const bson_t* command,
                                ReadPref pref = ReadPref::kClientDefault);
  Expected<Document> RunCommand(std::string_view db, const Document& command,
                                ReadPref pref = ReadPref::kClientDefault) {
    return RunCommand(db, command.get(), pref);
  }
  // The ping command on "admin".
  Status Ping(ReadPref pref = ReadPref::kClientDefault);
  // Every document of `db`.`collection` matching `filter`, with find options
  // `opts` (sort, limit, projection; may be null).
  Expected<std::vector<Document>> Find(std::string_view db, std::string_view collection,
                                       const bson_t* filter, const bson_t* opts = nullptr,
                                       ReadPref pref = ReadPref::kClientDefault);

 private:
  struct Free {
    void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
  };
  Client(std::unique_ptr<StreamHub> hub, mongoc_client_t* c);
  // Set when this client's group was interrupted.
  bool Interrupted() const;
  // Declared first: the driver's client uses it until it is destroyed.
  std::unique_ptr<StreamHub> hub_;
  std::unique_ptr<mongoc_client_t, Free> client_;
};

// The driver's error as our Error, with its kind taken from the error's
// domain and code.
Error DriverError(const bson_error_t& error);

}  // namespace nodewarden::engine::mongo
