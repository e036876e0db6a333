/*
 * Resolves a host and port to stream addresses by a deadline, which the system resolver itself
 * cannot keep. A literal address is settled on the calling thread; a name goes to a detached
 * thread that reports through a shared Lookup. If the deadline passes first, the caller marks the
 * lookup abandoned and the thread frees its late result.
 */
#include "platform/posix/resolve.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace nodewarden::platform::posix {

namespace {

Error LookupError(const std::string& host, std::string_view why) {
  return Error::Connection(fmt::format("dial tcp: lookup {}: {}", host, why));
}
Error LookupError(const std::string& host, int rc, int err) {
  // For EAI_SYSTEM the reason is in errno, not in the resolver's code.
  return LookupError(host, rc == EAI_SYSTEM ? std::strerror(err) : ::gai_strerror(rc));
}

// Shared by the caller and the lookup thread; whoever comes last frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  int err = 0;
  struct addrinfo* result = nullptr;
};

}  // namespace

Expected<AddrInfoList> ResolveStream(const std::string& host, const std::string& port,
                                     std::chrono::steady_clock::time_point deadline,
                                     Resolver resolver) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;

  // A literal address needs no resolver and cannot stall.
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* numeric = nullptr;
  int rc = resolver(host.c_str(), port.c_str(), &hints, &numeric);
  if (rc == 0) return AddrInfoList(numeric);
  // With AI_NUMERICHOST, EAI_NONAME only means that the host is no literal address.
  if (rc != EAI_NONAME) return Fail(LookupError(host, rc, errno));

  hints.ai_flags = 0;
  auto lookup = std::make_shared<Lookup>();
  try {
    // Captures copies, because the thread may outlive the caller and its arguments.
    std::thread([lookup, host, port, hints, resolver] {
      struct addrinfo* result = nullptr;
      int rc = resolver(host.c_str(), port.c_str(), &hints, &result);
      // errno belongs to this thread, so it must be carried over.
      int err = errno;
      std::lock_guard lock(lookup->mu);
      if (lookup->abandoned) {
        if (rc == 0) ::freeaddrinfo(result);
        return;
      }
      lookup->rc = rc;
      lookup->err = err;
      lookup->result = rc == 0 ? result : nullptr;
      lookup->done = true;
      lookup->cv.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(LookupError(host, e.what()));
  }

  std::unique_lock lock(lookup->mu);
  // The predicate covers a result that came before the wait. Both flags change under the mutex, so
  // exactly one side owns the result.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return Fail(Error::Timeout(fmt::format("dial tcp: lookup {}: i/o timeout", host)));
  }
  if (lookup->rc != 0) return Fail(LookupError(host, lookup->rc, lookup->err));
  return AddrInfoList(lookup->result);
}

}  // namespace nodewarden::platform::posix
