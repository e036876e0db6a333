#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace nodewarden::testing {

// What the server pretends to be.
enum class MongoRole {
  kStandalone,   // no replica set: replSetGetStatus is refused
  kPrimary,      // replica-set primary
  kSecondary,    // secondary, trailing its primary by `lag_seconds`
  kArbiter,      // arbiter (myState 7)
  kState8,       // a member in state 8
  kAuthRefused,  // every login attempt fails
  kStall,        // accepts connections and never answers
};

// "standalone", "primary", "secondary", "arbiter", "state8", "authrefused",
// "stall"; nullopt for anything else.
std::optional<MongoRole> ParseMongoRole(std::string_view text);

struct MongoTestServerOptions {
  MongoRole role = MongoRole::kStandalone;
  std::string replset = "rs0";
  // Secondary only: seconds this member's optime trails the primary's;
  // negative when it is ahead.
  double lag_seconds = 0;
  // When the user is set, every command but the handshake, ping and the
  // SCRAM-SHA-256 login needs an authenticated connection.
  std::string user{};
  std::string password{};
  // 0: an ephemeral port.
  uint16_t port = 0;
  std::string version = "7.0.5";
};

// One command as the server received it.
struct ReceivedCommand {
  std::string name;  // the first key of the command document
  std::string db;
  std::string body;  // relaxed Extended JSON of the whole command document
};

// A MongoDB server at the wire level, for tests and the demo: it listens on
// 127.0.0.1, speaks OP_QUERY and OP_MSG, answers the driver's handshake,
// SCRAM-SHA-256 logins and the commands the agent sends, with replies that
// follow its role unless a reply was scripted for the command's name.
//
// Thread-safe: Script, Commands and ClearCommands may be called while
// clients are connected. Each connection is served on its own thread;
// everything is closed and joined by Stop or the destructor.
class MongoTestServer {
 public:
  // Binds and starts serving.
  static Expected<std::unique_ptr<MongoTestServer>> Start(MongoTestServerOptions options = {});
  ~MongoTestServer();
  MongoTestServer(const MongoTestServer&) = delete;
  MongoTestServer& operator=(const MongoTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the member name this server reports for itself.
  std::string address() const;

  // From now on the command `name` is answered with `reply_json` (Extended
  // JSON, canonical or relaxed), e.g. {"ok": 0, "errmsg": "...", "code": 13}.
  // For "hello" and "isMaster" the scripted fields are put over the role's
  // own reply (the driver's handshake sees them too). Fails on JSON that
  // does not parse.
  Status Script(const std::string& name, const std::string& reply_json);
  // From now on the command `name` gets no answer at all, as from a server
  // stuck in it; the connection stays open.
  void Stall(const std::string& name);
  // Every command received so far, in order; or only those named `name`.
  std::vector<ReceivedCommand> Commands() const;
  std::vector<ReceivedCommand> Commands(std::string_view name) const;
  void ClearCommands();

  // Closes the listener and every connection and joins their threads.
  void Stop();

  struct Impl;

 private:
  explicit MongoTestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace nodewarden::testing
