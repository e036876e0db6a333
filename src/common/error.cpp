/*
 * Builds and reads chains of errors: wrapping stores a copy of the inner error behind a shared
 * pointer, and the lookups walk from the outermost error to the root.
 */
#include "common/error.hpp"

#include <cstring>
#include <string>

namespace nodewarden {

Error Error::Wrap(std::string context) const {
  // The status code is not copied to the outer error; rpc_code() still finds it by walking the
  // chain.
  Error outer(kind_, std::move(context));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

std::string Error::message() const {
  if (!cause_) return context_;
  return context_ + ": " + cause_->message();
}

bool Error::Is(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::WithRpcCode(int code) const {
  Error copy = *this;
  copy.rpc_code_ = code;
  return copy;
}

std::optional<int> Error::rpc_code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // A code set on a wrapper hides its cause's.
    if (e->rpc_code_) return e->rpc_code_;
  }
  return std::nullopt;
}

std::string ErrnoText(int err) {
  char buf[256];
#ifdef _WIN32
  if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
  return buf;
#else
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
#endif
}

}  // namespace nodewarden
