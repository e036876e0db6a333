/*
 * Speaks the PostgreSQL wire protocol over a plain socket. Session::Connect tries the targets and
 * their addresses in turn, logs in, and publishes the socket in an InterruptSlot so that another
 * thread can end a wait. Afterwards SendQuery writes one query and Read turns the server's
 * messages into Steps; the caller has to read up to kDone before sending the next. Both directions
 * go through Send and ReadMessage, and a failure there marks the session broken for good.
 * BodyReader does the bounds checks for the message bodies.
 */
#include "db/pg/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include "db/pg/auth.hpp"
#include "db/pg/connection.hpp"
#include "db/pg/text_values.hpp"

namespace nodewarden::db::pg {

using Clock = std::chrono::steady_clock;

namespace {

// The major version sits in the upper 16 bits and the minor in the lower, so this is 3.0, or
// 196608.
constexpr int32_t kProtocolVersion = 3 << 16;
// Stands where a startup packet has its protocol version, which is how the server tells the two
// apart.
constexpr int32_t kCancelCode = 80877102;

// Guards the registry. InterruptAll takes a slot's own lock while holding this one, so code that
// holds a slot's lock must not ask for this one.
std::mutex registry_mu;
std::set<InterruptSlot*>& Registry() {
  static auto* slots = new std::set<InterruptSlot*>();  // outlives static destruction
  return *slots;
}

void PutInt32(std::string& out, int32_t v) {
  // Network order, high byte first: 16 goes out as 00 00 00 10. Shifting the unsigned copy keeps
  // the sign bit from spreading.
  const auto u = static_cast<uint32_t>(v);
  out += static_cast<char>(u >> 24);
  out += static_cast<char>(u >> 16);
  out += static_cast<char>(u >> 8);
  out += static_cast<char>(u);
}

std::string Frame(char type, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 5);
  out += type;
  // The length counts its own four bytes but not the type byte: an empty payload gives a 5-byte
  // message with length 4.
  PutInt32(out, static_cast<int32_t>(payload.size() + 4));
  out += payload;
  return out;
}

// Reads a message body field by field; any overrun marks it bad.
struct BodyReader {
  // Not owned. The views handed out point into it, so the message must outlive them.
  std::string_view body;
  size_t pos = 0;
  // Stays set once raised, so callers can read several fields and check a single time.
  bool bad = false;

  uint32_t Uint(size_t n) {
    // pos never passes the end, so this subtraction cannot wrap. Comparing pos + n instead could
    // overflow for a large n.
    if (body.size() - pos < n) {
      bad = true;
      // Moving to the end makes later reads of a nonzero size fail too, and ends loops that run
      // until the body is used up.
      pos = body.size();
      return 0;
    }
    uint32_t v = 0;
    // High byte first: the bytes 01 02 give 258.
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(body[pos + i]);
    pos += n;
    return v;
  }
  int32_t Int32() { return static_cast<int32_t>(Uint(4)); }
  // The cast restores the sign: FF FF reads as -1.
  int16_t Int16() { return static_cast<int16_t>(Uint(2)); }
  // Returns the text without its NUL and steps over the NUL. A missing terminator counts as an
  // overrun.
  std::string_view CString() {
    size_t end = body.find('\0', pos);
    if (end == std::string_view::npos) {
      bad = true;
      pos = body.size();
      return {};
    }
    std::string_view s = body.substr(pos, end - pos);
    pos = end + 1;
    return s;
  }
  std::string_view Take(size_t n) {
    if (body.size() - pos < n) {
      bad = true;
      pos = body.size();
      return {};
    }
    std::string_view s = body.substr(pos, n);
    pos += n;
    return s;
  }
  std::string_view Rest() { return Take(body.size() - pos); }
};

// The fields of an error or notice message, by their one-letter codes.
std::map<char, std::string> ErrorFields(std::string_view body) {
  std::map<char, std::string> out;
  BodyReader r{body};
  while (!r.bad && r.pos < body.size()) {
    char code = body[r.pos++];
    // A zero byte in place of a code ends the list.
    if (code == '\0') break;
    out[code] = std::string(r.CString());
  }
  return out;
}

// An absent field reads as empty, so callers need just one test.
std::string Field(const std::map<char, std::string>& f, char code) {
  auto it = f.find(code);
  return it == f.end() ? std::string() : it->second;
}

// An error message as clients show it by default: "FATAL:  text" and the
// detail, hint and context lines, each ending in a line break.
std::string LoginErrorText(std::string_view body) {
  auto f = ErrorFields(body);
  std::string out;
  if (auto s = Field(f, 'S'); !s.empty()) out += s + ":  ";
  out += Field(f, 'M') + "\n";
  if (auto d = Field(f, 'D'); !d.empty()) out += "DETAIL:  " + d + "\n";
  if (auto h = Field(f, 'H'); !h.empty()) out += "HINT:  " + h + "\n";
  if (auto c = Field(f, 'W'); !c.empty()) out += "CONTEXT:  " + c + "\n";
  return out;
}

const char* const kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

// Messages are built with a closing line break so that several can be strung together; this
// removes it from the final text.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A failed receive as clients word it; a reset reads as the server closing.
Error ReceiveError(int err) {
  if (err == ECONNRESET) return Error::Connection(kServerClosed);
  return Error::Connection(fmt::format("could not receive data from server: {}\n", std::strerror(err)));
}

// The timeout for poll: -1 waits without limit, 0 returns at once when the deadline has passed.
// Rounding up matters: with 0.3 ms left a 0 would report the time out too early. The upper bound
// keeps the value within an int.
int WaitMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Waits until the socket is ready; 0 on time out, -1 with errno on failure.
int Await(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  while (true) {
    struct pollfd p {fd, events, 0};
    // The time left is worked out anew on each turn, so repeated signals do not stretch the wait.
    int ready = ::poll(&p, 1, WaitMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// Connects the non-blocking socket `fd`, waiting no longer than the
// deadline: 0 once connected, the error otherwise, nullopt when the wait ran
// out. A Unix socket answers EAGAIN when its backlog is full: a failure, not
// a connect in progress.
std::optional<int> ConnectSocket(int fd, const sockaddr_storage& addr, socklen_t addr_len, bool unix_socket,
                                 const std::optional<Clock::time_point>& deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) return 0;
  // Saved at once, before another call can change errno.
  const int err = errno;
  if (err != EINPROGRESS && (err != EAGAIN || unix_socket)) return err;
  const int ready = Await(fd, POLLOUT, deadline);
  if (ready == 0) return std::nullopt;
  if (ready < 0) return errno;
  // Being writable only means the attempt has ended; SO_ERROR tells whether it succeeded, with 0
  // for connected.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 ? so_error : errno;
}

// Sends a cancel request for the session at `target`, giving the server ten
// seconds to take the connection and ten more to close it.
void SendCancel(const CancelTarget& target) {
  // Uses a connection of its own, because the protocol takes cancel requests on a fresh connection
  // and not on the session being cancelled. Failures are dropped: there is nobody to report them
  // to.
  int fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const bool unix_socket = target.addr.ss_family == AF_UNIX;
  if (ConnectSocket(fd, target.addr, target.addr_len, unix_socket, Clock::now() + std::chrono::seconds(10)) == 0) {
    std::string packet;
    // Four integers of 4 bytes, the length itself included. Like a startup packet it has no type
    // byte, so Frame does not fit.
    PutInt32(packet, 16);
    PutInt32(packet, kCancelCode);
    PutInt32(packet, target.pid);
    PutInt32(packet, target.key);
    if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size()) &&
        Await(fd, POLLIN, Clock::now() + std::chrono::seconds(10)) > 0) {
      // The server gives no reply to a cancel request and just closes, so this normally reads the
      // end of the stream.
      char ignored[16];
      [[maybe_unused]] auto n = ::recv(fd, ignored, sizeof ignored, 0);
    }
  }
  ::close(fd);
}

// One address to connect to, with the words a failure message starts with.
struct Address {
  // Zeroed on creation, which also supplies the NUL behind a Unix socket path copied in below.
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string identity;  // "connection to server at ... failed: "
  bool unix_socket = false;
};

// Lists the addresses to try for one target: one for a Unix socket, otherwise as many as the
// lookup returns. The port is checked first, since both kinds use it. An error here concerns this
// target alone, and Connect goes on to the next.
Expected<std::vector<Address>> Addresses(const ConnTarget& t) {
  std::vector<Address> out;
  const auto port = ParseWhole<int>(t.port);
  if (!port) {
    return Fail(Error::Connection(fmt::format("invalid integer value \"{}\" for connection option \"port\"\n", t.port)));
  }
  if (*port < 1 || *port > 65535) return Fail(Error::Connection(fmt::format("invalid port number: \"{}\"\n", t.port)));
  if (t.unix_socket()) {
    Address a;
    // The directory "/tmp" with port 5432 gives "/tmp/.s.PGSQL.5432".
    std::string path = t.host + "/.s.PGSQL." + t.port;
    auto* un = reinterpret_cast<sockaddr_un*>(&a.addr);
    // Refuses a length equal to the array size as well, so that one byte stays free for the NUL.
    if (path.size() >= sizeof un->sun_path) {
      return Fail(Error::Connection(fmt::format("Unix-domain socket path \"{}\" is too long (maximum {} bytes)\n",
                                                path, sizeof un->sun_path - 1)));
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    if (path.front() == '@') un->sun_path[0] = '\0';  // abstract namespace
    // A file path counts its closing NUL: the 18 characters of "/tmp/.s.PGSQL.5432" add 19. An
    // abstract name must not, because there each byte within the length is part of the name.
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '@' ? 0 : 1));
    a.identity = fmt::format("connection to server on socket \"{}\" failed: ", path);
    a.unix_socket = true;
    out.push_back(a);
    return out;
  }
  const bool by_addr = !t.hostaddr.empty();
  const std::string& name = by_addr ? t.hostaddr : t.host;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type the lookup could list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // With a numeric address this forbids a name lookup, so a typing error fails at once and no
  // resolver is asked.
  hints.ai_flags = by_addr ? AI_NUMERICHOST : 0;
  struct addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name.c_str(), t.port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means that the reason is in errno; other codes have their own texts.
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Fail(Error::Connection(by_addr ? fmt::format("could not parse network address \"{}\": {}\n", name, why)
                                          : fmt::format("could not translate host name \"{}\" to address: {}\n", name, why)));
  }
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    // Stays empty if the conversion fails, and the message then names only the host.
    char numeric[NI_MAXHOST] = "";
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST);
    const std::string& shown = by_addr ? t.hostaddr : t.host;
    if (!by_addr && numeric[0] != '\0' && shown != numeric) {
      a.identity = fmt::format("connection to server at \"{}\" ({}), port {} failed: ", shown, numeric, t.port);
    } else {
      a.identity = fmt::format("connection to server at \"{}\", port {} failed: ", shown, t.port);
    }
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

// ---- InterruptSlot ----

InterruptSlot::InterruptSlot() {
  std::lock_guard lock(registry_mu);
  // Makes the slot reachable for InterruptAll for as long as it exists.
  Registry().insert(this);
}

InterruptSlot::~InterruptSlot() {
  std::lock_guard lock(registry_mu);
  Registry().erase(this);
}

// Can be called from another thread. It has two effects: the server is asked to cancel its running
// statement, and the socket is shut down so that a blocked read or write returns.
void InterruptSlot::Interrupt() {
  std::lock_guard lock(mu);
  // The flag is not cleared again here, and a repeated call sends no second cancel request.
  if (is_interrupted) return;
  is_interrupted = true;
  // Empty until the login is complete; before that only the socket is shut down.
  if (cancel) {
    // The cancel request waits for the server, which may be the part that
    // stopped answering: it goes on a thread of its own.
    try {
      // The target is copied into the thread, which may outlive both the slot and the session. If
      // no thread can be started, the exception is swallowed and the shutdown below still takes
      // place.
      std::thread([target = *cancel] { SendCancel(target); }).detach();
    } catch (const std::system_error&) {
    }
  }
  // Ends a wait on the socket; it stays open until its session closes it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Reads the atomic flag without the lock, so it can be polled from the key derivation loop.
bool InterruptSlot::interrupted() const { return is_interrupted.load(std::memory_order_acquire); }

// The flag is tested under the same lock that Interrupt takes, so no interrupt is lost: one that
// came earlier makes this return false, and a later one finds the socket stored. Callers must give
// up on false.
bool InterruptSlot::Publish(int socket, const std::optional<CancelTarget>& target) {
  std::lock_guard lock(mu);
  if (is_interrupted) return false;
  fd = socket;
  cancel = target;
  return true;
}

// Must run before the socket is closed. Otherwise an interrupt could shut down an unrelated
// descriptor that was given the same number.
void InterruptSlot::Unpublish() {
  std::lock_guard lock(mu);
  fd = -1;
  cancel.reset();
}

void InterruptAll() {
  // A slot being destroyed waits for the registry lock before its members go.
  std::lock_guard lock(registry_mu);
  for (InterruptSlot* slot : Registry()) slot->Interrupt();
}

// Connect recognises this error by its message, so the text must stay distinct from those of other
// failures.
const Error& InterruptedError() {
  static const Error kInterrupted = Error::Connection("database handle is interrupted");
  return kInterrupted;
}

// ---- Session ----

Session::~Session() {
  if (fd_ < 0) return;
  // Comes first, so that an interrupt can no longer reach the descriptor about to be closed.
  slot_->Unpublish();
  if (!broken_) {
    const std::string terminate = Frame('X', "");
    // A goodbye on a working session, sent without waiting: a full send buffer must not block the
    // destructor, and the result is ignored because the socket closes anyway.
    [[maybe_unused]] auto n = ::send(fd_, terminate.data(), terminate.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd_);
}

std::optional<std::string> Session::Parameter(const std::string& name) const {
  auto it = parameters_.find(name);
  if (it == parameters_.end()) return std::nullopt;
  return it->second;
}

// A later value for the same name replaces the former, and a malformed message leaves the map as
// it was.
void Session::StoreParameter(std::string_view body) {
  BodyReader r{body};
  std::string_view name = r.CString();
  std::string_view value = r.CString();
  if (!r.bad) parameters_[std::string(name)] = std::string(value);
}

// Marks the session unusable and picks the error to report. After an interrupt the socket fails
// with some incidental error, so the interrupt is named as the cause.
Error Session::Broken(Error err) {
  broken_ = true;
  if (slot_->interrupted()) return InterruptedError();
  return err;
}

// Writes all the bytes or breaks the session. A partial send only moves `sent` forward, because
// the rest must follow directly for the server to find the message limits.
Status Session::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // No deadline applies: a server that does not read holds this up until an interrupt shuts
      // down the socket.
      if (Await(fd_, POLLOUT, std::nullopt) >= 0) continue;
    }
    const int err = errno;
    if (err == EPIPE || err == ECONNRESET) return Fail(Broken(Error::Connection(kServerClosed)));
    return Fail(Broken(Error::Connection(fmt::format("could not send data to server: {}\n", std::strerror(err)))));
  }
  return {};
}

// Returns one whole message. The unread bytes lie in in_ between in_pos_ and in_end_, and one
// receive may bring several messages, so what is left over stays there for the next call.
Expected<Session::Message> Session::ReadMessage(Deadline deadline) {
  // Makes sure that n unread bytes are in the buffer, receiving as often as it takes.
  auto need = [&](size_t n) -> Status {
    while (in_end_ - in_pos_ < n) {
      // Moves the unread bytes to the front, so that used space is filled again before the buffer
      // has to grow.
      if (in_pos_ > 0) {
        std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
        in_end_ -= in_pos_;
        in_pos_ = 0;
      }
      int ready = Await(fd_, POLLIN, deadline);
      if (ready == 0) return Fail(Broken(Error::Timeout("timeout expired\n")));
      if (ready < 0) {
        return Fail(Broken(ReceiveError(errno)));
      }
      // The buffer grows with what arrives (doubling, never past what the
      // message needs), not with the length the server announced.
      if (in_.size() - in_end_ < 16384) {
        const size_t missing = n - (in_end_ - in_pos_);
        // With a full buffer of 32768 bytes and a message of a million, this picks max(49152,
        // min(65536, 1000000)) = 65536. The first term guarantees at least 16384 free bytes for
        // the receive.
        in_.resize(std::max(in_end_ + 16384, std::min(in_.size() * 2, in_end_ + missing)));
      }
      ssize_t got = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, 0);
      const int err = errno;
      // An orderly close by the server is an error here, since a message was still expected.
      if (got == 0) return Fail(Broken(Error::Connection(kServerClosed)));
      if (got < 0) {
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
        return Fail(Broken(ReceiveError(err)));
      }
      in_end_ += static_cast<size_t>(got);
    }
    return {};
  };
  if (slot_->interrupted()) return Fail(Broken(InterruptedError()));
  // One type byte and four length bytes, the least needed to know how much follows.
  if (auto ok = need(5); !ok) return Fail(ok.error());
  Message m;
  m.type = in_[in_pos_];
  BodyReader header{std::string_view(in_).substr(in_pos_ + 1, 4)};
  const int32_t len = header.Int32();
  // The length includes its own four bytes, so a smaller value is impossible, and the subtraction
  // below would wrap round.
  if (len < 4) return Fail(Broken(Error::Connection(fmt::format("invalid message length {} from server\n", len))));
  // Only row data, row descriptions, copy data, errors, notices and
  // notifications may be long; a huge length on anything else means the
  // stream is not what we think it is, and is not allocated for.
  static constexpr std::string_view kLongTypes = "TDdVENA";
  if (len > 30000 && kLongTypes.find(m.type) == std::string_view::npos) {
    return Fail(Broken(Error::Connection(
        fmt::format("lost synchronization with server: got message type \"{}\", length {}\n", m.type, len))));
  }
  in_pos_ += 5;
  const size_t body = static_cast<size_t>(len) - 4;
  if (auto ok = need(body); !ok) return Fail(ok.error());
  // Copied out, because the next call may move or release the buffer while the caller still holds
  // views into the body.
  m.body.assign(in_, in_pos_, body);
  in_pos_ += body;
  // One very large row must not pin its buffer for the life of the session.
  if (in_pos_ == in_end_ && in_.size() > (1u << 20)) {
    // Swapping with an empty string gives the memory back, which clear() would not do. It happens
    // only when no unread bytes remain.
    std::string().swap(in_);
    in_pos_ = in_end_ = 0;
  }
  return m;
}

// Tries the addresses in order and returns the first session that logs in. Lookup, socket, connect
// and timeout failures are collected and the next address is tried, whereas an interrupt or a
// refused login ends the whole attempt.
Expected<std::unique_ptr<Session>> Session::Connect(const ConnParams& params, std::shared_ptr<InterruptSlot> slot) {
  std::string failures;
  bool timed_out = false;
  for (const ConnTarget& target : params.targets) {
    auto addresses = Addresses(target);
    if (!addresses) {
      failures += addresses.error().message();
      continue;
    }
    for (const Address& a : *addresses) {
      if (slot->interrupted()) return Fail(InterruptedError());
      // Like the common clients, the time limit restarts with every address.
      Deadline deadline;
      if (params.connect_timeout > 0) deadline = Clock::now() + std::chrono::seconds(params.connect_timeout);
      int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        failures += a.identity + fmt::format("could not create socket: {}\n", std::strerror(errno));
        continue;
      }
      // From here on the session owns the descriptor, so each early exit below closes it through
      // the destructor.
      std::unique_ptr<Session> s(new Session(fd, slot));
      // Published before connecting, so that an interrupt can also end the wait for the
      // connection.
      if (!slot->Publish(fd, std::nullopt)) return Fail(InterruptedError());
      if (!a.unix_socket) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      }
      const std::optional<int> connected = ConnectSocket(fd, a.addr, a.len, a.unix_socket, deadline);
      if (!connected) {
        // Keeps the destructor from sending a goodbye on a socket that never connected.
        s->broken_ = true;
        if (slot->interrupted()) return Fail(InterruptedError());
        failures += a.identity + "timeout expired\n";
        timed_out = true;
        continue;
      }
      const int err = *connected;
      // Looked at before `err`, since a shutdown by the interrupt would otherwise pass for an
      // ordinary connect failure.
      if (slot->interrupted()) return Fail(InterruptedError());
      if (err != 0) {
        s->broken_ = true;
        failures += a.identity + std::strerror(err) + "\n" +
                    (a.unix_socket ? "\tIs the server running locally and accepting connections on that socket?\n"
                                   : "\tIs the server running on that host and accepting TCP/IP connections?\n");
        continue;
      }
      // The process number and key are still zero; Login fills them in when the server sends them,
      // and only then is the target published.
      s->cancel_ = CancelTarget{a.addr, a.len, 0, 0};
      if (auto ok = s->Login(params, target.password, deadline); !ok) {
        if (ok.error().message() == InterruptedError().message()) return Fail(ok.error());
        failures += a.identity + ok.error().message();
        // This server was reached and the login failed, for example over a wrong password, so the
        // remaining hosts are not tried. Only a timeout moves on.
        if (ok.error().kind() != Error::Kind::kTimeout) return Fail(Error::Connection(Trimmed(failures)));
        timed_out = true;
        continue;
      }
      // From here on an interrupt also cancels what the server is running.
      if (!slot->Publish(fd, s->cancel_)) return Fail(InterruptedError());
      return s;
    }
  }
  // Reached with no text when there was no target, or a target without addresses.
  if (failures.empty()) failures = "no host to connect to";
  std::string text = Trimmed(failures);
  // Counts as a timeout only if the last failure was one. A timeout followed by a refused
  // connection is reported as a connection error with both texts.
  return Fail(timed_out && text.ends_with("timeout expired") ? Error::Timeout(text) : Error::Connection(text));
}

// Sends the startup packet and answers the server's messages until it reports ready. The deadline
// bounds each wait for a message and the key derivation; it is one point in time, so it covers the
// whole exchange.
Status Session::Login(const ConnParams& params, const std::string& password, Deadline deadline) {
  std::string startup;
  PutInt32(startup, kProtocolVersion);
  auto put = [&startup](std::string_view key, const std::string& value) {
    // An empty setting is left out, and the server then uses its own default.
    if (value.empty()) return;
    startup += key;
    startup += '\0';
    startup += value;
    startup += '\0';
  };
  put("user", params.user);
  put("database", params.dbname);
  put("options", params.options);
  put("application_name", params.application_name);
  put("client_encoding", params.client_encoding);
  // An empty name ends the list of settings.
  startup += '\0';
  std::string packet;
  // The startup packet has no type byte, only a length that counts itself, so it is not built with
  // Frame.
  PutInt32(packet, static_cast<int32_t>(startup.size() + 4));
  packet += startup;
  if (auto ok = Send(packet); !ok) return ok;

  // Ends the login and marks the session broken, so the destructor sends no goodbye.
  auto fail = [this](std::string text) -> Status {
    broken_ = true;
    return Fail(Error::Connection(std::move(text)));
  };
  std::optional<ScramClient> scram;
  bool scram_verified = false;
  while (true) {
    auto m = ReadMessage(deadline);
    if (!m) return Fail(m.error());
    BodyReader r{m->body};
    switch (m->type) {
      case 'R': {
        const int32_t code = r.Int32();
        if (r.bad) return fail("invalid authentication request from server\n");
        switch (code) {
          case 0:  // authenticated
            // In SCRAM the server has to prove itself as well. Success reported before that proof
            // was verified is refused, because the other end may not know the password at all.
            if (scram && !scram_verified) return fail("server accepted the login without proving it knows the password\n");
            break;
          case 3:  // cleartext password
          case 5: {  // MD5
            // A server that began SCRAM does not fall back to weaker methods;
            // something in between that asks for the password is refused.
            if (scram) return fail("server asked for a weaker password method during a SCRAM exchange\n");
            if (password.empty()) return fail("fe_sendauth: no password supplied\n");
            std::string answer = password;
            if (code == 5) {
              // The salt belongs to this connection, so the answer cannot be prepared in advance.
              std::string_view salt = r.Take(4);
              if (r.bad) return fail("invalid authentication request from server\n");
              answer = Md5PasswordAnswer(password, params.user, salt);
            }
            // The password message carries a string that ends in NUL, in both the plain and the
            // MD5 form.
            answer += '\0';
            if (auto ok = Send(Frame('p', answer)); !ok) return ok;
            break;
          }
          case 10: {  // SASL: the mechanisms offered
            bool offered = false;
            // The names follow each other, each with its NUL, and an empty name closes the list.
            while (!r.bad && r.pos < m->body.size()) {
              std::string_view mech = r.CString();
              if (mech.empty()) break;
              if (mech == "SCRAM-SHA-256") offered = true;
            }
            if (!offered) return fail("none of the server's SASL authentication mechanisms are supported\n");
            if (password.empty()) return fail("fe_sendauth: no password supplied\n");
            scram.emplace(password);
            auto first = scram->FirstMessage();
            if (!first) return fail(first.error().message() + "\n");
            std::string body = "SCRAM-SHA-256";
            body += '\0';
            // The layout is the mechanism name with its NUL, the length of the first message, then
            // the message without a terminator.
            PutInt32(body, static_cast<int32_t>(first->size()));
            body += *first;
            if (auto ok = Send(Frame('p', body)); !ok) return ok;
            break;
          }
          case 11: {  // SASL continue
            if (!scram) return fail("malformed SCRAM message (unexpected challenge)\n");
            // The key derivation costs what the server's iteration count
            // says: a stop or the login's deadline must still end it.
            auto stop = [this, &deadline] { return slot_->interrupted() || (deadline && Clock::now() >= *deadline); };
            auto final_message = scram->FinalMessage(r.Rest(), stop);
            if (!final_message) {
              if (slot_->interrupted()) return Fail(Broken(InterruptedError()));
              // The interrupt was ruled out above, so a cancelled derivation means that the
              // deadline passed. Reporting a timeout lets Connect go on to the next address.
              if (final_message.error().kind() == Error::Kind::kCanceled) {
                broken_ = true;
                return Fail(Error::Timeout("timeout expired\n"));
              }
              return fail(final_message.error().message() + "\n");
            }
            if (auto ok = Send(Frame('p', *final_message)); !ok) return ok;
            break;
          }
          case 12: {  // SASL final
            if (!scram) return fail("malformed SCRAM message (unexpected final message)\n");
            if (auto ok = scram->Verify(r.Rest()); !ok) return fail(ok.error().message() + "\n");
            // Remembered for the check made when the server reports success.
            scram_verified = true;
            break;
          }
          case 2:
            return fail("Kerberos 5 authentication not supported\n");
          case 7:
          case 8:
            return fail("GSSAPI authentication not supported\n");
          case 9:
            return fail("SSPI authentication not supported\n");
          case 6:
            return fail("SCM_CRED authentication method not supported\n");
          default:
            return fail(fmt::format("authentication method {} not supported\n", code));
        }
        break;
      }
      case 'E':
        return fail(LoginErrorText(m->body));
      case 'S':
        StoreParameter(m->body);
        break;
      case 'K': {
        const int32_t pid = r.Int32();
        const int32_t key = r.Int32();
        // These two numbers identify the session in a later cancel request.
        if (!r.bad && cancel_) {
          cancel_->pid = pid;
          cancel_->key = key;
        }
        break;
      }
      case 'Z':
        // The server is ready for the first query, and the login is complete.
        return {};
      case 'N':
      case 'v':  // NegotiateProtocolVersion: nothing optional was asked for
        break;
      default:
        return fail(fmt::format("expected authentication request from server, but received {}\n", m->type));
    }
  }
}

// Sends one query text, which may hold several statements, and leaves the answer to Read. A NUL
// would end the text early on the server's side, so it is refused before anything is sent and the
// session stays usable.
Status Session::SendQuery(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return Fail(Error::Invalid("query text contains a NUL byte"));
  }
  if (broken_) return Fail(slot_->interrupted() ? InterruptedError() : Error::Connection(Trimmed(kServerClosed)));
  if (slot_->interrupted()) return Fail(Broken(InterruptedError()));
  std::string body(sql);
  body += '\0';
  return Send(Frame('Q', body));
}

// Returns the next step of the answer and passes over messages that are not part of it, such as
// notices, notifications and parameter changes. After kBroken the session is finished; after
// kError the caller reads on until kDone.
Step Session::Read() {
  Step s;
  auto broken = [&s, this](Error err) -> Step& {
    broken_ = true;
    s.kind = Step::Kind::kBroken;
    s.error = std::move(err);
    return s;
  };
  while (true) {
    // No deadline is given, so a long statement is waited for until it ends, the connection fails
    // or an interrupt comes.
    auto m = ReadMessage();
    if (!m) {
      const Error& e = m.error();
      return broken(Error(e.kind(), Trimmed(e.message())));
    }
    BodyReader r{m->body};
    switch (m->type) {
      case 'T': {
        const int n = r.Int16();
        s.kind = Step::Kind::kColumns;
        for (int i = 0; i < n && !r.bad; ++i) {
          s.names.emplace_back(r.CString());
          // Four bytes for the table and two for the column; the eight below are two for the size,
          // four for the modifier and two for the format.
          r.Take(6);  // table and column number
          s.types.push_back(static_cast<uint32_t>(r.Int32()));
          r.Take(8);  // size, modifier, format
        }
        if (r.bad) return broken(Error::Connection("malformed row description from server"));
        // Data rows do not repeat their types, so these are kept to decode the rows that follow.
        types_ = s.types;
        return s;
      }
      case 'D': {
        const int n = r.Int16();
        s.kind = Step::Kind::kRow;
        // A negative count must not reach reserve, where it would turn into a huge size.
        s.values.reserve(std::max(n, 0));
        for (int i = 0; i < n && !r.bad; ++i) {
          const int32_t len = r.Int32();
          // A negative length stands for NULL and has no bytes after it; length 0 is an empty
          // string and is decoded like other text.
          if (len < 0) {
            s.values.emplace_back();
            continue;
          }
          std::string_view text = r.Take(static_cast<size_t>(len));
          // A value beyond the described columns gets type 0 instead of an index past the end.
          const uint32_t type = static_cast<size_t>(i) < types_.size() ? types_[i] : 0;
          s.values.push_back(DecodeText(type, text));
        }
        if (r.bad) return broken(Error::Connection("malformed data row from server"));
        return s;
      }
      case 'C':
        s.kind = Step::Kind::kComplete;
        s.tag = std::string(r.CString());
        return s;
      case 'I':
        s.kind = Step::Kind::kEmpty;
        return s;
      case 'E': {
        auto fields = ErrorFields(m->body);
        // 'V' is never translated, while 'S' may be in the server's language, so the comparison
        // with "FATAL" prefers 'V'. Servers that do not send 'V' leave just 'S'.
        const std::string severity = Field(fields, 'V').empty() ? Field(fields, 'S') : Field(fields, 'V');
        // The server ends the session after a fatal error.
        if (severity == "FATAL" || severity == "PANIC") broken_ = true;
        // Even a fatal error is delivered as kError with its text; the following Read then finds
        // the stream closed and gives kBroken.
        s.kind = Step::Kind::kError;
        s.error = Error::Database(ServerErrorText(m->body));
        return s;
      }
      case 'S':
        StoreParameter(m->body);
        continue;
      case 'N':
      case 'A':
      case 'd':  // the data of a refused COPY TO STDOUT
      case 'c':
        continue;
      case 'G': {  // COPY FROM STDIN: refuse the data so the server ends it
        std::string reason = "COPY FROM STDIN is not supported";
        reason += '\0';
        // The server answers the refusal with an error and then reports ready, which the caller
        // reads as the steps after kCopy.
        if (auto ok = Send(Frame('f', reason)); !ok) return broken(ok.error());
        s.kind = Step::Kind::kCopy;
        return s;
      }
      case 'H':
        // The copied data itself arrives in later messages, which the loop skips on the following
        // calls.
        s.kind = Step::Kind::kCopy;
        return s;
      case 'W':  // a replication stream cannot be brought back to idle
        return broken(Error::Invalid("COPY is not supported here"));
      case 'Z':
        s.kind = Step::Kind::kDone;
        return s;
      default:
        return broken(Error::Connection(fmt::format("unexpected message type \"{}\" from server", m->type)));
    }
  }
}

// Gives one line such as "ERROR: division by zero (SQLSTATE 22012)". Detail and hint are left out,
// unlike in LoginErrorText, and without a code the bracket is dropped.
std::string ServerErrorText(std::string_view body) {
  auto f = ErrorFields(body);
  std::string severity = Field(f, 'V');
  if (severity.empty()) severity = Field(f, 'S');
  if (severity.empty()) severity = "ERROR";
  std::string out = fmt::format("{}: {}", severity, Field(f, 'M'));
  if (auto code = Field(f, 'C'); !code.empty()) out += fmt::format(" (SQLSTATE {})", code);
  return out;
}

int64_t RowsAffected(std::string_view tag) {
  static constexpr std::string_view kCounted[] = {"SELECT ", "UPDATE ", "DELETE ", "MOVE ",
                                                  "FETCH ",  "COPY ",   "MERGE "};
  std::string_view count;
  if (tag.starts_with("INSERT ")) {
    // An INSERT tag has another number before the count: in "INSERT 0 5" the search from position
    // 7 finds the blank at 8, and the count is "5".
    size_t space = tag.find(' ', 7);
    if (space == std::string_view::npos) return 0;
    count = tag.substr(space + 1);
  } else {
    for (auto prefix : kCounted) {
      // The prefixes end in a blank, so "UPDATE 3" leaves "3". A tag that matches none leaves
      // `count` empty.
      if (tag.starts_with(prefix)) count = tag.substr(prefix.size());
    }
  }
  // Text that is no number gives 0, not an error, as the statement itself has succeeded.
  return ParseWhole<int64_t>(count).value_or(0);
}

}  // namespace nodewarden::db::pg
