#include "reporter/link_status.hpp"

#include <grpc/grpc.h>

#include "common/rpc_error.hpp"

namespace nodewarden::reporter {

ReceiveErrorClass ClassifyReceiveStatus(const grpc::Status& status) {
  if (IsThrottled(status)) return ReceiveErrorClass::kThrottled;
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return ReceiveErrorClass::kEndOfStream;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
      return ReceiveErrorClass::kClosing;
    default:
      return ReceiveErrorClass::kOther;
  }
}

grpc::ChannelArguments LinkChannelArguments(const Timings& timings) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(timings.link_keepalive_time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
              static_cast<int>(timings.link_keepalive_timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // The library's default stops the keep-alive after two pings unless data
  // is sent, so a quiet Connect stream to a vanished server would never be
  // found dead.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 20000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10000);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

}  // namespace nodewarden::reporter
