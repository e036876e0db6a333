#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace nodewarden::platform::posix {

struct AddrInfoFree {
  void operator()(struct addrinfo* a) const {
    if (a != nullptr) ::freeaddrinfo(a);
  }
};
using AddrInfoList = std::unique_ptr<struct addrinfo, AddrInfoFree>;

// Same contract as getaddrinfo; a seam for tests.
using Resolver =
    std::function<int(const char*, const char*, const struct addrinfo*, struct addrinfo**)>;

// Resolves host and port for a stream connection, giving up at the deadline.
// getaddrinfo has no time limit of its own, so a name lookup runs on a thread
// of its own that is left to finish (and free its result) when it is late.
// Numeric addresses are resolved on the caller's thread.
Expected<AddrInfoList> ResolveStream(const std::string& host, const std::string& port,
                                     std::chrono::steady_clock::time_point deadline,
                                     Resolver resolver = ::getaddrinfo);

}  // namespace nodewarden::platform::posix
