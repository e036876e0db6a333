/*
 * Speaks enough of the MongoDB wire protocol on loopback for a client to connect, log in with
 * SCRAM-SHA-256 and run a handful of commands. Start binds the socket and launches an acceptor,
 * which gives each connection its own thread in Serve. Serve reads one framed message at a time,
 * HandleQuery or HandleMsg unwraps it into a BSON command, and Handle records the command and
 * picks the reply. Tests steer the replies through the options, fixed at Start, and through Script
 * and Stall, whose tables the serving threads read under the same mutex. Stop ends the acceptor
 * first and the connections after it.
 */
#include "support/mongo_test_server.hpp"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <list>
#include <set>
#include <utility>

namespace nodewarden::testing {
namespace {

// Opcodes, carried in bytes 12 to 15 of the message header. Serve hangs up on a request with an op
// other than kOpQuery or kOpMsg.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
// Bits of the OP_MSG flags: the first says four checksum bytes end the message, the second that
// the sender expects no reply.
constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;
// Serve refuses longer messages, and HelloReply announces the same figure so that a client knows
// the limit.
constexpr int32_t kMaxMessage = 48000000;
// Sent to the client and used in Start to derive the salted password. Both sides must count the
// same rounds, or no proof would match.
constexpr int kScramIterations = 4096;

// An owned document. A raw pointer inside: bson_t's alignment attribute is
// lost in template arguments.
class Bson {
 public:
  Bson() = default;
  // Takes ownership. The pointer may be null, as bson_new_from_data returns null for bytes it
  // cannot take; callers test with operator bool.
  explicit Bson(bson_t* b) : b_(b) {}
  // Leaves the source null, so its destructor does not free the document a second time.
  Bson(Bson&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bson& operator=(Bson&& o) noexcept {
    // The document held so far passes to `o` and is freed when `o` is destroyed.
    std::swap(b_, o.b_);
    return *this;
  }
  ~Bson() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }
  bson_t* operator->() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }
  void reset(bson_t* b) {
    // The new document sits in a temporary; after the swap that temporary holds the old one and
    // frees it at the end of the scope.
    Bson old(b);
    std::swap(b_, old.b_);
  }

 private:
  bson_t* b_ = nullptr;
};

int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  // Copied rather than cast, as `p` may point to any offset in a message. The wire is
  // little-endian: bytes 10 00 00 00 give 16.
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(le32toh(static_cast<uint32_t>(v)));
}

void PutInt32(std::string& out, int32_t v) {
  const uint32_t le = htole32(static_cast<uint32_t>(v));
  out.append(reinterpret_cast<const char*>(&le), 4);
}

void PutInt64(std::string& out, int64_t v) {
  const uint64_t le = htole64(static_cast<uint64_t>(v));
  out.append(reinterpret_cast<const char*>(&le), 8);
}

// Loops because a stream socket may hand over less than asked. A closed peer (0) and an error both
// give false, which is also how Stop's shutdown ends a thread waiting here. With n = 0 it succeeds
// without reading.
bool ReadFull(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE, which by default ends
    // the test process.
    const ssize_t put = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (put <= 0) return false;
    off += static_cast<size_t>(put);
  }
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64(const std::string& in) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 18 bytes need 4 * 6 + 1 = 25.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  // The returned count leaves out the NUL, so this drops it.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(const std::string& in) {
  // Padded base64 comes in groups of four characters; other lengths are refused here.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!in.empty() && in.back() == '=') --len;
  // A 32-byte proof arrives as 44 characters ending in one "=": the decoder reports 33 and the
  // check above brings it to 32. A second "=" takes off one more.
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The digest is raw bytes that may contain NUL, so the length is passed along; for SHA-256 it is
  // 32.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// "k=v" attribute of a SCRAM message.
std::optional<std::string> ScramAttr(const std::string& msg, char key) {
  size_t pos = 0;
  while (pos <= msg.size()) {
    // Without a further comma, find gives npos and min turns it into the end of the message. In
    // "n=user,r=abc" the key 'r' is found at 7, with end 12, which yields "abc".
    const size_t end = std::min(msg.find(',', pos), msg.size());
    // Two characters are needed for the key and "="; an attribute with nothing after them yields
    // an empty string, not nullopt.
    if (end - pos >= 2 && msg[pos] == key && msg[pos + 1] == '=')
      return msg.substr(pos + 2, end - pos - 2);
    // After the last field this is size + 1, which ends the loop.
    pos = end + 1;
  }
  return std::nullopt;
}

// SCRAM escapes "," and "=" in user names.
std::string ScramUnescape(std::string s) {
  // "=2C" must go first. The escaped text "=3D2C" stands for "=2C"; with "=3D" replaced first, the
  // second pass would turn that into a comma.
  for (auto [from, to] : {std::pair{"=2C", ","}, std::pair{"=3D", "="}}) {
    // The search resumes after the character just put in, so an "=" that was unescaped cannot
    // start another match.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1))
      s.replace(p, 3, to);
  }
  return s;
}

// Takes the field as binary or as a string. A missing field and an empty one both give an empty
// result, which SaslContinue treats as the client's closing step.
std::string BinaryField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key)) return {};
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t sub;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &sub, &len, &data);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return {};
}

// A missing field and one of another type both come back as an empty string, so callers treat the
// two alike.
std::string StringField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it))
    return bson_iter_utf8(&it, nullptr);
  return {};
}

Bson Ok() {
  Bson b(bson_new());
  BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
  return b;
}

// The message itself is delivered normally; "ok" being 0 is what tells the client that the command
// failed.
Bson CommandError(int code, const char* code_name, const std::string& message) {
  Bson b(bson_new());
  BSON_APPEND_DOUBLE(b.get(), "ok", 0.0);
  BSON_APPEND_UTF8(b.get(), "errmsg", message.c_str());
  BSON_APPEND_INT32(b.get(), "code", code);
  BSON_APPEND_UTF8(b.get(), "codeName", code_name);
  return b;
}

// State of one client. The serving thread keeps a reference to it, so it must not move while that
// thread runs.
struct Connection {
  int fd = -1;
  std::thread thread;
  // SCRAM conversation of this connection.
  std::string client_first_bare;
  // Kept exactly as sent, because the client's proof is computed over this text.
  std::string server_first;
  std::string nonce;
  // Set by SaslContinue once the proof matches; Handle asks for it only when the options name a
  // user.
  bool authenticated = false;
  std::string last_command;  // name of the command being answered
};

}  // namespace

// Matches the exact lower-case spelling; other text gives nullopt and leaves the error to the
// caller.
std::optional<MongoRole> ParseMongoRole(std::string_view text) {
  static const std::map<std::string_view, MongoRole> kRoles = {
      {"standalone", MongoRole::kStandalone}, {"primary", MongoRole::kPrimary},
      {"secondary", MongoRole::kSecondary},   {"arbiter", MongoRole::kArbiter},
      {"state8", MongoRole::kState8},         {"authrefused", MongoRole::kAuthRefused},
      {"stall", MongoRole::kStall},
  };
  auto it = kRoles.find(text);
  if (it == kRoles.end()) return std::nullopt;
  return it->second;
}

struct MongoTestServer::Impl {
  // Not changed once the acceptor runs, so the serving threads read it without the lock.
  MongoTestServerOptions options;
  int listen_fd = -1;
  // A pipe: AcceptLoop polls wake[0] beside the listening socket, and Stop writes to wake[1] to
  // end a wait that has no timeout.
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<int32_t> next_request_id{1};
  std::atomic<int32_t> next_connection_id{1};

  mutable std::mutex mu;  // guards everything below
  // A list, because adding an element leaves references to the others valid; each serving thread
  // holds one.
  std::list<Connection> connections;
  std::vector<ReceivedCommand> received;
  // Keyed by the command name exactly as the client spells it, while the built-in replies ignore
  // case.
  std::map<std::string, Bson> scripted;
  std::set<std::string> stalled;

  // The salted password of the configured user, made once.
  std::string salt;
  // Written with the salt before the acceptor starts and only read afterwards, so the login steps
  // use both without the lock. Empty when no user is configured.
  std::string salted_password;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  // True for the roles that belong to a replica set: primary, secondary, arbiter and state8.
  bool Replica() const {
    return options.role != MongoRole::kStandalone && options.role != MongoRole::kAuthRefused &&
           options.role != MongoRole::kStall;
  }

  void AcceptLoop() {
    while (!stopping) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, is tried again; `stopping` is read
      // before the next wait.
      if (::poll(fds, 2, -1) < 0) continue;
      if (stopping || (fds[1].revents & POLLIN)) return;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      // Stop may have begun between the poll and here. The new socket is then closed instead of
      // joining the list.
      if (stopping) {
        ::close(fd);
        return;
      }
      Connection& conn = connections.emplace_back();
      // Set before the thread starts, since Serve reads from it at once.
      conn.fd = fd;
      conn.thread = std::thread([this, &conn] { Serve(conn); });
    }
  }

  // Answers the requests of one connection in order, until the client hangs up, a frame is out of
  // bounds or Stop shuts the socket down. The socket is not closed here: Stop does that after
  // joining the thread.
  void Serve(Connection& conn) {
    std::vector<uint8_t> buf;
    while (!stopping) {
      // Four little-endian int32 values: total length, request id, the id being answered, opcode.
      uint8_t header[16];
      if (!ReadFull(conn.fd, header, sizeof header)) return;
      const int32_t length = ReadInt32(header);
      // The length counts the header itself. Below 16 the subtraction that follows would wrap, and
      // the upper bound limits what a frame can make the buffer grow to.
      if (length < 16 || length > kMaxMessage) return;
      buf.resize(static_cast<size_t>(length) - 16);
      if (!ReadFull(conn.fd, buf.data(), buf.size())) return;
      const int32_t request_id = ReadInt32(header + 4);
      const int32_t op = ReadInt32(header + 12);
      std::optional<std::string> reply;
      if (op == kOpQuery) {
        reply = HandleQuery(conn, buf, request_id);
      } else if (op == kOpMsg) {
        reply = HandleMsg(conn, buf, request_id);
      } else {
        return;  // a message kind we do not speak: hang up like a real server
      }
      // A stalled server records what it got and never answers.
      if (options.role == MongoRole::kStall || Stalled(conn.last_command)) continue;
      // No reply means the client wants none or the body could not be parsed; the connection stays
      // open in both cases.
      if (reply && !WriteFull(conn.fd, *reply)) return;
    }
  }

  // OP_QUERY: flags, "db.$cmd", skip, return, the command (maybe wrapped in
  // $query). Answered with OP_REPLY.
  std::optional<std::string> HandleQuery(Connection& conn, const std::vector<uint8_t>& body,
                                         int32_t request_id) {
    if (body.size() < 4) return std::nullopt;
    const char* ns = reinterpret_cast<const char*>(body.data() + 4);
    const size_t ns_len = strnlen(ns, body.size() - 4);
    // No NUL within the body means the name is not terminated, and the offsets below would be
    // wrong.
    if (ns_len == body.size() - 4) return std::nullopt;
    // Flags, name, its NUL, then two int32 counts. For "admin.$cmd" that is 4 + 10 + 1 + 8 = 23.
    const size_t doc_at = 4 + ns_len + 1 + 8;
    if (doc_at + 4 > body.size()) return std::nullopt;
    const int32_t doc_len = ReadInt32(body.data() + doc_at);
    // The shortest BSON document is 5 bytes, its length and the closing zero. The second test
    // keeps the document inside the body.
    if (doc_len < 5 || doc_at + static_cast<size_t>(doc_len) > body.size()) return std::nullopt;
    Bson query(bson_new_from_data(body.data() + doc_at, static_cast<size_t>(doc_len)));
    if (!query) return std::nullopt;
    bson_iter_t it;
    if (bson_iter_init_find(&it, query.get(), "$query") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &len, &data);
      // The data points into the document being replaced. It works because the argument, a copy,
      // is made before reset frees the old one.
      query.reset(bson_new_from_data(data, len));
    }
    std::string db(ns, ns_len);
    // "admin.$cmd" becomes "admin"; a name without a dot is kept whole.
    db = db.substr(0, db.find('.'));
    Bson reply = Handle(conn, db, query.get());
    std::string out;
    PutInt32(out, 0);  // length, patched below
    PutInt32(out, next_request_id++);
    PutInt32(out, request_id);
    PutInt32(out, kOpReply);
    PutInt32(out, 0);  // response flags
    PutInt64(out, 0);  // cursor id
    PutInt32(out, 0);  // starting from
    PutInt32(out, 1);  // documents returned
    out.append(reinterpret_cast<const char*>(bson_get_data(reply.get())), reply->len);
    // The length counts the whole message, so it is known only now: 16 header bytes, 20 of reply
    // fields and the document. A bare {ok: 1.0} takes 17 bytes, which makes 53.
    const int32_t total = static_cast<int32_t>(out.size());
    std::memcpy(out.data(), &total, 4);
    return out;
  }

  // OP_MSG: flags, then sections: kind 0 is the command body, kind 1 a named
  // document sequence that belongs in the body as an array.
  std::optional<std::string> HandleMsg(Connection& conn, const std::vector<uint8_t>& body,
                                       int32_t request_id) {
    if (body.size() < 5) return std::nullopt;
    const uint32_t flags = static_cast<uint32_t>(ReadInt32(body.data()));
    size_t end = body.size();
    if (flags & kChecksumPresent) {
      // Flags, one kind byte and the checksum make 9 bytes, the least a message with a checksum
      // can have.
      if (end < 9) return std::nullopt;
      // The checksum is left out of the sections, or the loop would read it as another one; its
      // value is not compared.
      end -= 4;
    }
    Bson command;
    // Collected first and added after the loop, because a sequence may come before the body it
    // belongs to.
    std::vector<std::pair<std::string, std::vector<Bson>>> sequences;
    size_t pos = 4;
    while (pos < end) {
      const uint8_t kind = body[pos++];
      if (pos + 4 > end) return std::nullopt;
      // For kind 0 this is the document's own length, for kind 1 the section's. Both count these
      // four bytes, so one bounds check and one step at the end of the loop serve both.
      const int32_t size = ReadInt32(body.data() + pos);
      if (size < 5 || pos + static_cast<size_t>(size) > end) return std::nullopt;
      if (kind == 0) {
        command.reset(bson_new_from_data(body.data() + pos, static_cast<size_t>(size)));
        if (!command) return std::nullopt;
      } else if (kind == 1) {
        const char* id = reinterpret_cast<const char*>(body.data() + pos + 4);
        const size_t id_len = strnlen(id, static_cast<size_t>(size) - 4);
        auto& seq = sequences.emplace_back(std::string(id, id_len), std::vector<Bson>{});
        // Skips the section size, the name and its NUL to reach the first document.
        size_t at = pos + 4 + id_len + 1;
        while (at + 4 <= pos + static_cast<size_t>(size)) {
          const int32_t doc_len = ReadInt32(body.data() + at);
          // Each document must end within its section, not merely within the message.
          if (doc_len < 5 || at + static_cast<size_t>(doc_len) > pos + static_cast<size_t>(size))
            return std::nullopt;
          seq.second.emplace_back(bson_new_from_data(body.data() + at, doc_len));
          at += static_cast<size_t>(doc_len);
        }
      } else {
        return std::nullopt;
      }
      pos += static_cast<size_t>(size);
    }
    if (!command) return std::nullopt;
    for (auto& [id, docs] : sequences) {
      bson_t array;
      bson_append_array_begin(command.get(), id.c_str(), -1, &array);
      for (size_t i = 0; i < docs.size(); ++i) {
        const std::string key = std::to_string(i);
        // A document that libbson did not take is null here and is left out.
        if (docs[i]) bson_append_document(&array, key.c_str(), -1, docs[i].get());
      }
      // Until the array is closed, the command must not be appended to or read.
      bson_append_array_end(command.get(), &array);
    }
    const std::string db = StringField(command.get(), "$db");
    // Handled before the flag test, so a command sent without wanting a reply is still recorded. A
    // message without "$db" counts as sent to "admin".
    Bson reply = Handle(conn, db.empty() ? "admin" : db, command.get());
    if (flags & kMoreToCome) return std::nullopt;
    std::string out;
    PutInt32(out, 0);
    PutInt32(out, next_request_id++);
    PutInt32(out, request_id);
    PutInt32(out, kOpMsg);
    PutInt32(out, 0);  // flags
    out.push_back(0);  // section kind 0
    out.append(reinterpret_cast<const char*>(bson_get_data(reply.get())), reply->len);
    // Header 16, flags 4, section kind 1, then the document: 38 bytes for a bare {ok: 1.0}.
    const int32_t total = static_cast<int32_t>(out.size());
    std::memcpy(out.data(), &total, 4);
    return out;
  }

  // Serve asks this after the command has been handled, so a stalled command still appears in
  // Commands and only its reply is withheld.
  bool Stalled(const std::string& name) const {
    std::lock_guard lock(mu);
    return stalled.contains(name);
  }

  Bson Handle(Connection& conn, const std::string& db, const bson_t* command) {
    bson_iter_t it;
    std::string name;
    // The first key of a command document is its name; an empty document leaves the name empty and
    // ends in CommandNotFound or, before login, Unauthorized.
    if (bson_iter_init(&it, command) && bson_iter_next(&it)) name = bson_iter_key(&it);
    conn.last_command = name;
    {
      // Converted before taking the lock, to hold it only for the push. The JSON is libbson's
      // memory and has to go back through bson_free.
      char* json = bson_as_relaxed_extended_json(command, nullptr);
      std::lock_guard lock(mu);
      received.push_back({name, db, json ? json : ""});
      bson_free(json);
    }
    const std::string lower = [&] {
      std::string s = name;
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    // Answered before the login check, as a client says hello before it can authenticate. A script
    // changes single fields here rather than the whole reply, so the handshake keeps the others.
    if (lower == "hello" || lower == "ismaster") {
      return WithScriptedFields(name, HelloReply(command, lower == "hello"));
    }
    // The login steps, ping and endSessions return before the script lookup, so Script has no
    // effect on them.
    if (lower == "saslstart") return SaslStart(conn, command);
    if (lower == "saslcontinue") return SaslContinue(conn, command);
    if (lower == "ping" || lower == "endsessions") return Ok();
    // Without a configured user the check is off and commands need no login.
    if (!options.user.empty() && !conn.authenticated) {
      return CommandError(13, "Unauthorized", "command " + name + " requires authentication");
    }
    {
      std::lock_guard lock(mu);
      // Copied under the lock, because a later Script for the same name frees the stored document.
      // Looked up by `name`, not `lower`, so the spelling must match.
      if (auto s = scripted.find(name); s != scripted.end())
        return Bson(bson_copy(s->second.get()));
    }
    if (lower == "buildinfo") return BuildInfo();
    if (lower == "serverstatus") return ServerStatus();
    if (lower == "replsetgetstatus") return ReplSetGetStatus();
    if (lower == "explain") return Explain(db, command);
    if (lower == "currentop") return CurrentOp();
    // Both share one reply builder; the flag picks the field names that differ.
    if (lower == "find" || lower == "getmore") return EmptyCursor(db, command, lower == "find");
    if (lower == "killcursors") return Ok();
    return CommandError(59, "CommandNotFound", "no such command: '" + name + "'");
  }

  // `reply` with the fields of the reply scripted for `name` put over it.
  Bson WithScriptedFields(const std::string& name, Bson reply) {
    std::lock_guard lock(mu);
    auto s = scripted.find(name);
    if (s == scripted.end()) return reply;
    Bson merged(bson_new());
    bson_iter_t it;
    bson_iter_init(&it, reply.get());
    // First the built-in fields the script does not name, then all of the script's. A script of
    // {"maxWireVersion": 9} thus replaces 17 by 9 and leaves no duplicate key.
    while (bson_iter_next(&it)) {
      if (!bson_has_field(s->second.get(), bson_iter_key(&it)))
        bson_append_iter(merged.get(), nullptr, 0, &it);
    }
    bson_iter_init(&it, s->second.get());
    while (bson_iter_next(&it)) bson_append_iter(merged.get(), nullptr, 0, &it);
    return merged;
  }

  Bson HelloReply(const bson_t* command, bool hello_name) {
    Bson b(bson_new());
    // Decides whether a client takes this server for one that accepts writes; the other roles
    // report false.
    const bool writable = options.role == MongoRole::kStandalone ||
                          options.role == MongoRole::kPrimary ||
                          options.role == MongoRole::kAuthRefused;
    BSON_APPEND_BOOL(b.get(), "helloOk", true);
    // Each greeting has its own name for this field, and the client looks for the one that goes
    // with what it sent.
    BSON_APPEND_BOOL(b.get(), hello_name ? "isWritablePrimary" : "ismaster", writable);
    if (Replica()) {
      const std::string me = Address();
      BSON_APPEND_UTF8(b.get(), "setName", options.replset.c_str());
      BSON_APPEND_INT32(b.get(), "setVersion", 1);
      bson_t hosts;
      // The set lists just this server, under "arbiters" when it is one.
      BSON_APPEND_ARRAY_BEGIN(b.get(), options.role == MongoRole::kArbiter ? "arbiters" : "hosts",
                              &hosts);
      BSON_APPEND_UTF8(&hosts, "0", me.c_str());
      bson_append_array_end(b.get(), &hosts);
      if (options.role == MongoRole::kPrimary) BSON_APPEND_UTF8(b.get(), "primary", me.c_str());
      BSON_APPEND_BOOL(b.get(), "secondary", options.role == MongoRole::kSecondary);
      if (options.role == MongoRole::kArbiter) BSON_APPEND_BOOL(b.get(), "arbiterOnly", true);
      BSON_APPEND_UTF8(b.get(), "me", me.c_str());
    }
    BSON_APPEND_INT32(b.get(), "maxBsonObjectSize", 16777216);
    BSON_APPEND_INT32(b.get(), "maxMessageSizeBytes", kMaxMessage);
    BSON_APPEND_INT32(b.get(), "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(b.get(), "localTime", NowMs());
    BSON_APPEND_INT32(b.get(), "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(b.get(), "connectionId", next_connection_id++);
    // The client chooses protocol features from this range and refuses a server whose range does
    // not overlap its own.
    BSON_APPEND_INT32(b.get(), "minWireVersion", 0);
    BSON_APPEND_INT32(b.get(), "maxWireVersion", 17);
    BSON_APPEND_BOOL(b.get(), "readOnly", false);
    // Offered to a client that asks which mechanisms its user may use.
    bson_iter_t it;
    // The field is sent only when the client asked for it and a user exists.
    if (!options.user.empty() && bson_iter_init_find(&it, command, "saslSupportedMechs")) {
      bson_t mechs;
      BSON_APPEND_ARRAY_BEGIN(b.get(), "saslSupportedMechs", &mechs);
      BSON_APPEND_UTF8(&mechs, "0", "SCRAM-SHA-256");
      bson_append_array_end(b.get(), &mechs);
    }
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  // One reply for an unknown user, a wrong proof and a step out of order, so the client cannot
  // tell which it was.
  Bson AuthFailed() { return CommandError(18, "AuthenticationFailed", "Authentication failed."); }

  // Wraps a SCRAM message in a command reply. An empty payload is valid and closes the
  // conversation.
  Bson SaslReply(const std::string& payload, bool done) {
    Bson b(bson_new());
    BSON_APPEND_INT32(b.get(), "conversationId", 1);
    BSON_APPEND_BOOL(b.get(), "done", done);
    bson_append_binary(b.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(payload.data()),
                       static_cast<uint32_t>(payload.size()));
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  Bson SaslStart(Connection& conn, const bson_t* command) {
    // Without a configured user there is no salted password to check a proof against, so a login
    // attempt is refused.
    if (options.role == MongoRole::kAuthRefused || options.user.empty()) return AuthFailed();
    if (StringField(command, "mechanism") != "SCRAM-SHA-256") {
      return CommandError(2, "BadValue", "Unsupported mechanism");
    }
    const std::string first = BinaryField(command, "payload");
    // "n,,n=user,r=nonce": no channel binding.
    if (!first.starts_with("n,,")) return AuthFailed();
    // The text after "n,," is kept as received, since it is the first part of the message that
    // both sides sign.
    conn.client_first_bare = first.substr(3);
    const auto user = ScramAttr(conn.client_first_bare, 'n');
    const auto client_nonce = ScramAttr(conn.client_first_bare, 'r');
    if (!user || !client_nonce || ScramUnescape(*user) != options.user) return AuthFailed();
    unsigned char random[18];
    RAND_bytes(random, sizeof random);
    // The client's nonce must come first, as the client checks that ours extends it. The 18 random
    // bytes add 24 base64 characters, which contain no comma that would split the attribute.
    conn.nonce =
        *client_nonce + Base64(std::string(reinterpret_cast<char*>(random), sizeof random));
    conn.server_first =
        "r=" + conn.nonce + ",s=" + Base64(salt) + ",i=" + std::to_string(kScramIterations);
    return SaslReply(conn.server_first, false);
  }

  // Checks the client's proof against the stored conversation and answers with the server's own
  // signature. Needs a SaslStart on the same connection before it.
  Bson SaslContinue(Connection& conn, const bson_t* command) {
    const std::string final_msg = BinaryField(command, "payload");
    if (final_msg.empty()) {
      // The client's closing empty step after the server signature.
      if (conn.authenticated) return SaslReply("", true);
      return AuthFailed();
    }
    // Empty until SaslStart has sent its challenge, so a proof without one is refused.
    if (conn.server_first.empty()) return AuthFailed();
    // The proof is the last attribute, and the text before it is part of what was signed.
    const size_t proof_at = final_msg.rfind(",p=");
    const auto nonce = ScramAttr(final_msg, 'r');
    if (proof_at == std::string::npos || !nonce || *nonce != conn.nonce) return AuthFailed();
    const auto proof = Unbase64(final_msg.substr(proof_at + 3));
    const std::string without_proof = final_msg.substr(0, proof_at);
    // Both sides sign the same three pieces joined by commas; one differing byte in any of them
    // changes the signature.
    const std::string auth_message =
        conn.client_first_bare + "," + conn.server_first + "," + without_proof;
    const std::string client_key = Hmac(salted_password, "Client Key");
    const std::string stored_key = Sha256(client_key);
    const std::string signature = Hmac(stored_key, auth_message);
    // Equal sizes are needed before the XOR below, which indexes both strings together.
    if (!proof || proof->size() != signature.size()) return AuthFailed();
    std::string recovered(signature.size(), '\0');
    // The proof is the client key XORed with the signature, so a second XOR gives the key back.
    // Its hash equals stored_key only if the client derived it from the right password.
    for (size_t i = 0; i < signature.size(); ++i) recovered[i] = (*proof)[i] ^ signature[i];
    if (Sha256(recovered) != stored_key) return AuthFailed();
    conn.authenticated = true;
    const std::string server_key = Hmac(salted_password, "Server Key");
    // Lets the client check that the server knows the salted password too.
    return SaslReply("v=" + Base64(Hmac(server_key, auth_message)), true);
  }

  // The version is taken from the options unchanged, so a test can make it as long as it likes.
  Bson BuildInfo() {
    Bson b(bson_new());
    BSON_APPEND_UTF8(b.get(), "version", options.version.c_str());
    BSON_APPEND_UTF8(b.get(), "gitVersion", "0000000000000000000000000000000000000000");
    BSON_APPEND_INT32(b.get(), "bits", 64);
    BSON_APPEND_INT32(b.get(), "maxBsonObjectSize", 16777216);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  Bson ServerStatus() {
    Bson b(bson_new());
    BSON_APPEND_UTF8(b.get(), "host", Address().c_str());
    BSON_APPEND_UTF8(b.get(), "version", options.version.c_str());
    BSON_APPEND_UTF8(b.get(), "process", "mongod");
    // The server runs inside the test, so this is the test process's own id.
    BSON_APPEND_INT64(b.get(), "pid", static_cast<int64_t>(::getpid()));
    BSON_APPEND_DOUBLE(b.get(), "uptime", 100.0);
    BSON_APPEND_DATE_TIME(b.get(), "localTime", NowMs());
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  // Adds one entry to an open "members" array. Without an optime the "optimeDate" field is absent,
  // not zero, and "self" appears only on the entry for this server.
  static void AppendMember(bson_t* members, int index, const std::string& name, int state,
                           const char* state_str, std::optional<int64_t> optime_ms, bool self) {
    bson_t m;
    const std::string key = std::to_string(index);
    BSON_APPEND_DOCUMENT_BEGIN(members, key.c_str(), &m);
    BSON_APPEND_INT32(&m, "_id", index);
    BSON_APPEND_UTF8(&m, "name", name.c_str());
    BSON_APPEND_DOUBLE(&m, "health", 1.0);
    BSON_APPEND_INT32(&m, "state", state);
    BSON_APPEND_UTF8(&m, "stateStr", state_str);
    if (optime_ms) BSON_APPEND_DATE_TIME(&m, "optimeDate", *optime_ms);
    if (self) BSON_APPEND_BOOL(&m, "self", true);
    bson_append_document_end(members, &m);
  }

  Bson ReplSetGetStatus() {
    if (!Replica()) return CommandError(76, "NoReplicationEnabled", "not running with --replSet");
    const int64_t now = NowMs();
    const std::string me = Address();
    // The .invalid domain is reserved and does not resolve, so the made-up member cannot lead a
    // client to a real host.
    const std::string peer = "peer.invalid:27017";
    Bson b(bson_new());
    BSON_APPEND_UTF8(b.get(), "set", options.replset.c_str());
    BSON_APPEND_DATE_TIME(b.get(), "date", now);
    bson_t members;
    // Each branch opens the members array, and the single end call after the switch closes it; a
    // new branch has to open it too.
    switch (options.role) {
      case MongoRole::kPrimary:
        BSON_APPEND_INT32(b.get(), "myState", 1);
        BSON_APPEND_ARRAY_BEGIN(b.get(), "members", &members);
        AppendMember(&members, 0, me, 1, "PRIMARY", now, true);
        AppendMember(&members, 1, peer, 2, "SECONDARY", now, false);
        break;
      case MongoRole::kSecondary: {
        BSON_APPEND_INT32(b.get(), "myState", 2);
        BSON_APPEND_ARRAY_BEGIN(b.get(), "members", &members);
        // A lag of 2.5 seconds gives 2500 ms, so this server's optime lies that far behind the
        // primary's, which is `now`.
        const auto lag_ms = static_cast<int64_t>(options.lag_seconds * 1000.0);
        AppendMember(&members, 0, peer, 1, "PRIMARY", now, false);
        AppendMember(&members, 1, me, 2, "SECONDARY", now - lag_ms, true);
        break;
      }
      case MongoRole::kArbiter:
        BSON_APPEND_INT32(b.get(), "myState", 7);
        BSON_APPEND_ARRAY_BEGIN(b.get(), "members", &members);
        AppendMember(&members, 0, peer, 1, "PRIMARY", now, false);
        AppendMember(&members, 1, me, 7, "ARBITER", std::nullopt, true);
        break;
      // Of the roles Replica() lets through, only state8 is left for this branch.
      default:
        BSON_APPEND_INT32(b.get(), "myState", 8);
        BSON_APPEND_ARRAY_BEGIN(b.get(), "members", &members);
        AppendMember(&members, 0, peer, 1, "PRIMARY", now, false);
        AppendMember(&members, 1, me, 8, "(not reachable/healthy)", std::nullopt, true);
        break;
    }
    bson_append_array_end(b.get(), &members);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  // Gives the same collection scan with zero counts for every command; only the namespace follows
  // the request.
  Bson Explain(const std::string& db, const bson_t* command) {
    std::string ns = db;
    bson_iter_t it, inner;
    // The first field of the explained command names the collection: {find: "orders"} on "shop"
    // gives "shop.orders". If it is not a string, the namespace stays the bare database name.
    if (bson_iter_init_find(&it, command, "explain") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
        bson_iter_recurse(&it, &inner) && bson_iter_next(&inner) && BSON_ITER_HOLDS_UTF8(&inner))
      ns += std::string(".") + bson_iter_utf8(&inner, nullptr);
    Bson b(bson_new());
    bson_t planner, plan, stats, info, rejected;
    BSON_APPEND_DOCUMENT_BEGIN(b.get(), "queryPlanner", &planner);
    BSON_APPEND_UTF8(&planner, "namespace", ns.c_str());
    BSON_APPEND_DOCUMENT_BEGIN(&planner, "winningPlan", &plan);
    BSON_APPEND_UTF8(&plan, "stage", "COLLSCAN");
    BSON_APPEND_UTF8(&plan, "direction", "forward");
    // Documents are closed innermost first, since libbson allows no append to a parent while its
    // child is open.
    bson_append_document_end(&planner, &plan);
    BSON_APPEND_ARRAY_BEGIN(&planner, "rejectedPlans", &rejected);
    bson_append_array_end(&planner, &rejected);
    bson_append_document_end(b.get(), &planner);
    BSON_APPEND_DOCUMENT_BEGIN(b.get(), "executionStats", &stats);
    BSON_APPEND_BOOL(&stats, "executionSuccess", true);
    BSON_APPEND_INT32(&stats, "nReturned", 0);
    BSON_APPEND_INT32(&stats, "executionTimeMillis", 0);
    BSON_APPEND_INT32(&stats, "totalDocsExamined", 0);
    bson_append_document_end(b.get(), &stats);
    BSON_APPEND_DOCUMENT_BEGIN(b.get(), "serverInfo", &info);
    BSON_APPEND_UTF8(&info, "host", "127.0.0.1");
    BSON_APPEND_INT32(&info, "port", port);
    BSON_APPEND_UTF8(&info, "version", options.version.c_str());
    bson_append_document_end(b.get(), &info);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  Bson CurrentOp() {
    Bson b(bson_new());
    bson_t inprog;
    BSON_APPEND_ARRAY_BEGIN(b.get(), "inprog", &inprog);
    bson_append_array_end(b.get(), &inprog);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }

  // Answers find and getMore with an empty batch; the collection name stands under "find" in one
  // and "collection" in the other.
  Bson EmptyCursor(const std::string& db, const bson_t* command, bool first) {
    std::string ns = db + "." + StringField(command, first ? "find" : "collection");
    Bson b(bson_new());
    bson_t cursor, batch;
    BSON_APPEND_DOCUMENT_BEGIN(b.get(), "cursor", &cursor);
    BSON_APPEND_ARRAY_BEGIN(&cursor, first ? "firstBatch" : "nextBatch", &batch);
    bson_append_array_end(&cursor, &batch);
    // Cursor id 0 says there is nothing left, so the client does not ask for more.
    BSON_APPEND_INT64(&cursor, "id", 0);
    BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
    bson_append_document_end(b.get(), &cursor);
    BSON_APPEND_DOUBLE(b.get(), "ok", 1.0);
    return b;
  }
};

Expected<std::unique_ptr<MongoTestServer>> MongoTestServer::Start(MongoTestServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.user.empty()) {
    // The driver takes only salts of the server's own length for SHA-256.
    unsigned char salt[28];
    RAND_bytes(salt, sizeof salt);
    impl->salt.assign(reinterpret_cast<char*>(salt), sizeof salt);
    unsigned char out[SHA256_DIGEST_LENGTH];
    // Done once here, as the 4096 rounds would otherwise repeat on each login. The result has to
    // match what the client derives from its password and the salt it is sent.
    PKCS5_PBKDF2_HMAC(impl->options.password.data(),
                      static_cast<int>(impl->options.password.size()), salt, sizeof salt,
                      kScramIterations, EVP_sha256(), sizeof out, out);
    impl->salted_password.assign(reinterpret_cast<char*>(out), sizeof out);
  }
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Fail(Error::Io("socket: " + ErrnoText(errno)));
  // Lets a fixed port be bound again while connections of an earlier server on it are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the kernel picks a free one, which getsockname reads back below.
  addr.sin_port = htons(impl->options.port);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(impl->listen_fd);
    return Fail(
        Error::Io("bind 127.0.0.1:" + std::to_string(impl->options.port) + ": " + ErrnoText(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    ::close(impl->listen_fd);
    return Fail(Error::Io("pipe: " + ErrnoText(errno)));
  }
  // The thread keeps this pointer while ownership moves into the server object; the move does not
  // change the Impl's address.
  Impl* raw = impl.get();
  // Started after the last step that can fail: returning early with a running thread would destroy
  // a joinable std::thread, which terminates the process.
  impl->acceptor = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<MongoTestServer>(new MongoTestServer(std::move(impl)));
}

MongoTestServer::MongoTestServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), port_(impl_->port) {}

MongoTestServer::~MongoTestServer() { Stop(); }

std::string MongoTestServer::address() const { return impl_->Address(); }

// Parses before taking the lock, so malformed JSON returns an error and leaves an earlier script
// in place. Apart from the hello replies, the document is the whole reply, and nothing adds an
// "ok" to it.
Status MongoTestServer::Script(const std::string& name, const std::string& reply_json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(reply_json.data()),
                                   static_cast<ssize_t>(reply_json.size()), &error);
  if (doc == nullptr) return Fail(Error::Invalid(std::string("scripted reply: ") + error.message));
  std::lock_guard lock(impl_->mu);
  impl_->scripted[name] = Bson(doc);
  return {};
}

// Holds for connections already open as well, from their next command of that name. The match is
// exact, including case.
void MongoTestServer::Stall(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->stalled.insert(name);
}

// Returns a copy, so the caller can go through it while clients keep sending.
std::vector<ReceivedCommand> MongoTestServer::Commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<ReceivedCommand> MongoTestServer::Commands(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedCommand> out;
  for (const auto& c : impl_->received)
    if (c.name == name) out.push_back(c);
  return out;
}

// Scripts and stalled names are kept; only the record of commands is emptied.
void MongoTestServer::ClearCommands() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
}

void MongoTestServer::Stop() {
  Impl& s = *impl_;
  // The destructor calls Stop again after an explicit call; the exchange lets only the first one
  // do the work.
  if (s.stopping.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(s.wake[1], &byte, 1);
  // Joined before the list is walked, since the acceptor is the one thread that adds to it.
  s.acceptor.join();
  {
    // Released again before the joins below: a serving thread may need this mutex to finish its
    // command, and joining it with the lock held could wait forever.
    std::lock_guard lock(s.mu);
    for (auto& c : s.connections) ::shutdown(c.fd, SHUT_RDWR);
  }
  // The serving threads end on the closed sockets; none takes the lock to
  // add a connection once stopping is set.
  for (auto& c : s.connections) {
    // The descriptor is closed only after the join, so its number cannot be reused while the
    // thread might still read from it.
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
  s.connections.clear();
  ::close(s.listen_fd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
}

}  // namespace nodewarden::testing
