#pragma once

#include <cerrno>
#include <string>

#include "common/error.hpp"

namespace nodewarden::platform::posix {

// "context: <errno text>"; ENOENT is kNotFound, everything else kIo.
inline Error PosixError(const std::string& context, int err) {
  auto kind = err == ENOENT ? Error::Kind::kNotFound : Error::Kind::kIo;
  return Error(kind, context + ": " + ErrnoText(err));
}

}  // namespace nodewarden::platform::posix
