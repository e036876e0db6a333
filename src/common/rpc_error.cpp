#include "common/rpc_error.hpp"

#include <absl/status/status.h>
#include <fmt/format.h>

namespace nodewarden {

Error RpcError(const grpc::Status& status) {
  const grpc::StatusCode code = status.error_code();
  Error::Kind kind = Error::Kind::kOther;
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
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
  switch (RpcCodeOf(error).value_or(grpc::StatusCode::OK)) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return true;
    default:
      return false;
  }
}

}  // namespace nodewarden
