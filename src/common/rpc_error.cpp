/*
 * Turns a gRPC status into an Error whose numeric code survives wrapping, so that it can later be
 * tested for an unreachable peer, and recognises throttling from the raw status and its text.
 */
#include "common/rpc_error.hpp"

#include <absl/status/status.h>
#include <fmt/format.h>

#include <array>
#include <string_view>

namespace nodewarden {

Error RpcError(const grpc::Status& status) {
  const grpc::StatusCode code = status.error_code();
  Error::Kind kind = Error::Kind::kOther;
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
    // A cancelled call counts as a lost connection here, not as kCanceled.
    case grpc::StatusCode::CANCELLED:
      kind = Error::Kind::kConnection;
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      kind = Error::Kind::kTimeout;
      break;
    default:
      break;
  }
  // gRPC and absl share the code numbers and their names.
  const std::string name = absl::StatusCodeToString(static_cast<absl::StatusCode>(code));
  return Error(kind, fmt::format("rpc error: code = {} desc = {}", name, status.error_message()))
      .WithRpcCode(static_cast<int>(code));
}

std::optional<grpc::StatusCode> RpcCodeOf(const Error& error) {
  const std::optional<int> code = error.rpc_code();
  if (!code) return std::nullopt;
  return static_cast<grpc::StatusCode>(*code);
}

bool IsUnreachable(const Error& error) {
  if (error.Is(Error::Kind::kConnection)) return true;
  // An error without a code is read as OK and gives false: a kTimeout error that RpcError made
  // from DEADLINE_EXCEEDED counts as unreachable, a timeout carrying no code does not.
  switch (RpcCodeOf(error).value_or(grpc::StatusCode::OK)) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return true;
    default:
      return false;
  }
}

bool IsThrottled(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return true;
    // This code can also mean a peer that is simply down, so the message text decides.
    case grpc::StatusCode::UNAVAILABLE:
      break;
    default:
      return false;
  }
  static constexpr std::array<std::string_view, 3> kTexts = {"Too many pings", "too_many_pings",
                                                             "ENHANCE_YOUR_CALM"};
  const std::string& text = status.error_message();
  for (std::string_view t : kTexts)
    if (text.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace nodewarden
