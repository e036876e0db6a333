#include "reporter/link_status.hpp"

#include <fmt/format.h>
#include <grpc/grpc.h>

namespace nodewarden::reporter {
namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

bool Contains(const grpc::Status& s, const char* text) {
  return s.error_message().find(text) != std::string::npos ||
         s.error_details().find(text) != std::string::npos;
}

}  // namespace

Error StatusError(const grpc::Status& status) {
  Error::Kind kind = Error::Kind::kOther;
  switch (status.error_code()) {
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
  return Error(kind, fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                                 status.error_message()));
}

ReceiveErrorClass ClassifyReceiveStatus(const grpc::Status& status) {
  if (Contains(status, "ENHANCE_YOUR_CALM") || Contains(status, "too_many_pings")) {
    return ReceiveErrorClass::kThrottled;
  }
  if (status.ok()) return ReceiveErrorClass::kEndOfStream;
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
      status.error_code() == grpc::StatusCode::CANCELLED || Contains(status, "transport is closing") ||
      Contains(status, "connection is closing") || Contains(status, "Socket closed") ||
      Contains(status, "Connection reset")) {
    return ReceiveErrorClass::kClosing;
  }
  return ReceiveErrorClass::kOther;
}

grpc::ChannelArguments LinkChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 20000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10000);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

}  // namespace nodewarden::reporter
