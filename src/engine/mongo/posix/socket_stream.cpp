// The driver's connections over sockets of our own. The driver lets a client
// bring its own transport (a stream initiator returning a stream of its own
// kind); ours is a plain TCP or Unix socket that an interrupt can shut down
// from another thread, which ends a wait on a server that stopped answering.
#include "engine/mongo/socket_stream.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace nodewarden::engine::mongo {
namespace {

using Clock = std::chrono::steady_clock;

// Any number the driver does not use for its own stream kinds.
constexpr int kOwnStreamType = 0x4e57;
constexpr int32_t kDefaultConnectTimeoutMs = 10000;

// The driver sees the base; every stream it hands back to these functions
// is one of ours.
struct OwnStream : mongoc_stream_t {
  int fd = -1;
  bool timed_out = false;
  std::shared_ptr<InterruptState> state;
};

OwnStream* Own(mongoc_stream_t* s) { return static_cast<OwnStream*>(s); }

// Joins `fd` to the group; false (fd untouched) once it was interrupted.
bool Join(InterruptState& state, int fd) {
  std::lock_guard lock(state.mu);
  if (state.interrupted) return false;
  state.sockets.insert(fd);
  return true;
}

void LeaveAndClose(InterruptState& state, int fd) {
  if (fd < 0) return;
  {
    std::lock_guard lock(state.mu);
    state.sockets.erase(fd);
  }
  ::close(fd);
}

bool Interrupted(InterruptState& state) {
  std::lock_guard lock(state.mu);
  return state.interrupted;
}

// Milliseconds left until `deadline`; -1 for none.
int MillisLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto now = Clock::now();
  if (*deadline <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
}

// The driver's timeouts: negative waits without end, 0 does not wait.
std::optional<Clock::time_point> DeadlineIn(int32_t timeout_msec) {
  if (timeout_msec < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeout_msec);
}

// Waits for `events` on fd; false on time-out (errno ETIMEDOUT) or error.
bool Await(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int left = MillisLeft(deadline);
    const int n = ::poll(&pfd, 1, left);
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// The unfinished part of `iov` after `done` bytes.
std::vector<iovec> Rest(const mongoc_iovec_t* iov, size_t iovcnt, size_t done) {
  std::vector<iovec> rest;
  for (size_t i = 0; i < iovcnt; ++i) {
    const size_t len = iov[i].iov_len;
    if (done >= len) {
      done -= len;
      continue;
    }
    rest.push_back({static_cast<char*>(iov[i].iov_base) + done, len - done});
    done = 0;
  }
  return rest;
}

void Destroy(mongoc_stream_t* stream) {
  OwnStream* s = Own(stream);
  LeaveAndClose(*s->state, s->fd);
  delete s;
}

int Close(mongoc_stream_t* stream) {
  OwnStream* s = Own(stream);
  LeaveAndClose(*s->state, s->fd);
  s->fd = -1;
  return 0;
}

int Flush(mongoc_stream_t*) { return 0; }

// Sends all of `iov`, or receives into it until at least `min_bytes` came,
// within the driver's timeout. A send that broke off returns what went out
// (the driver checks the count); a receive short of `min_bytes` is -1.
ssize_t Transfer(OwnStream* s, mongoc_iovec_t* iov, size_t iovcnt, bool sending, size_t min_bytes,
                 int32_t timeout_msec) {
  s->timed_out = false;
  if (s->fd < 0) {
    errno = EBADF;
    return -1;
  }
  const auto deadline = DeadlineIn(timeout_msec);
  size_t total = 0;
  for (size_t i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  const size_t enough = sending ? total : min_bytes;
  size_t done = 0;
  while (done < total) {
    std::vector<iovec> rest = Rest(iov, iovcnt, done);
    msghdr msg{};
    msg.msg_iov = rest.data();
    msg.msg_iovlen = rest.size();
    const ssize_t n = sending ? ::sendmsg(s->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)
                              : ::recvmsg(s->fd, &msg, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (done >= enough) break;
      continue;
    }
    // A receive of nothing: the peer closed, or an interrupt shut the socket.
    if (n == 0) errno = ECONNRESET;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Await(s->fd, sending ? POLLOUT : POLLIN, deadline)) continue;
      if (errno == ETIMEDOUT) s->timed_out = true;
    }
    return sending && done > 0 ? static_cast<ssize_t>(done) : -1;
  }
  return static_cast<ssize_t>(done);
}

ssize_t Writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  return Transfer(Own(stream), iov, iovcnt, true, 0, timeout_msec);
}

ssize_t Readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
              int32_t timeout_msec) {
  return Transfer(Own(stream), iov, iovcnt, false, min_bytes, timeout_msec);
}

int SetSockOpt(mongoc_stream_t* stream, int level, int optname, void* optval,
               mongoc_socklen_t optlen) {
  OwnStream* s = Own(stream);
  return ::setsockopt(s->fd, level, optname, optval, optlen);
}

bool CheckClosed(mongoc_stream_t* stream) {
  OwnStream* s = Own(stream);
  if (s->fd < 0) return true;
  pollfd pfd{s->fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return ::recv(s->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The driver polls streams of one kind together; all of these are ours.
ssize_t Poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  std::vector<pollfd> fds(nstreams);
  for (size_t i = 0; i < nstreams; ++i) {
    fds[i] = {Own(streams[i].stream)->fd, static_cast<short>(streams[i].events), 0};
  }
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (size_t i = 0; i < nstreams; ++i) streams[i].revents = fds[i].revents;
  return n;
}

void Failed(mongoc_stream_t* stream) { Destroy(stream); }

bool TimedOut(mongoc_stream_t* stream) { return Own(stream)->timed_out; }

bool ShouldRetry(mongoc_stream_t*) { return false; }

mongoc_stream_t* NewStream(int fd, std::shared_ptr<InterruptState> state) {
  // No get_base_stream: the driver takes a stream without one as the root
  // (and asks a root stream for no TLS layer when TLS is off).
  static constexpr mongoc_stream_t kFunctions = {.type = kOwnStreamType,
                                                 .destroy = Destroy,
                                                 .close = Close,
                                                 .flush = Flush,
                                                 .writev = Writev,
                                                 .readv = Readv,
                                                 .setsockopt = SetSockOpt,
                                                 .get_base_stream = nullptr,
                                                 .check_closed = CheckClosed,
                                                 .poll = Poll,
                                                 .failed = Failed,
                                                 .timed_out = TimedOut,
                                                 .should_retry = ShouldRetry,
                                                 .padding = {}};
  auto* s = new OwnStream{};
  static_cast<mongoc_stream_t&>(*s) = kFunctions;
  s->fd = fd;
  s->state = std::move(state);
  return s;
}

// Connects a socket of `state` to `addr` by `deadline`; -1 with errno set on
// failure. An interrupt during the wait ends it.
int ConnectOne(InterruptState& state, int family, const sockaddr* addr, socklen_t len,
               Clock::time_point deadline) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!Join(state, fd)) {
    ::close(fd);
    errno = ECANCELED;
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINPROGRESS) {
    if (Await(fd, POLLOUT, deadline)) {
      int err = 0;
      socklen_t err_len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
      rc = err == 0 ? 0 : -1;
      if (err != 0) errno = err;
    }
  }
  if (rc == 0 && Interrupted(state)) {
    rc = -1;
    errno = ECANCELED;
  }
  if (rc != 0) {
    const int saved = errno;
    LeaveAndClose(state, fd);
    errno = saved;
    return -1;
  }
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  return fd;
}

mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  auto* hub = static_cast<StreamHub*>(user_data);
  InterruptState& state = *hub->state;
  const int32_t timeout_ms =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kDefaultConnectTimeoutMs);
  const auto deadline = Clock::now() + std::chrono::milliseconds(
                                           timeout_ms > 0 ? timeout_ms : kDefaultConnectTimeoutMs);
  auto fail = [&](int err) -> mongoc_stream_t* {
    if (err == ECANCELED) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                     "connection to %s interrupted by the agent's stop", host->host_and_port);
    } else {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                     "Failed to connect to target host: %s: %s", host->host_and_port,
                     std::strerror(err));
    }
    return nullptr;
  };
  if (Interrupted(state)) return fail(ECANCELED);

  if (host->family == AF_UNIX) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(host->host) >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
    std::strncpy(addr.sun_path, host->host, sizeof addr.sun_path - 1);
    const int fd =
        ConnectOne(state, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline);
    if (fd < 0) return fail(errno);
    return NewStream(fd, hub->state);
  }

  addrinfo hints{};
  hints.ai_family = host->family == AF_INET || host->family == AF_INET6 ? host->family : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(host->port);
  if (const int rc = ::getaddrinfo(host->host, port.c_str(), &hints, &found); rc != 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                   "Failed to resolve '%s': %s", host->host, ::gai_strerror(rc));
    return nullptr;
  }
  int last_error = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ConnectOne(state, ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline);
    if (fd >= 0) {
      ::freeaddrinfo(found);
      return NewStream(fd, hub->state);
    }
    last_error = errno;
    if (last_error == ECANCELED || Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  return fail(last_error);
}

}  // namespace

void UseInterruptibleSockets(mongoc_client_t* client, StreamHub* hub) {
  mongoc_client_set_stream_initiator(client, Initiate, hub);
}

void ShutDownAll(InterruptState& state) {
  std::lock_guard lock(state.mu);
  state.interrupted = true;
  for (intptr_t fd : state.sockets) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
}

}  // namespace nodewarden::engine::mongo
