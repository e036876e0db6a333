#pragma once

#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <string>

#include "common/error.hpp"

namespace nodewarden::reporter {

// The gRPC status of a failed call as an error value:
// "rpc error: code = UNAVAILABLE desc = Socket closed". UNAVAILABLE and
// CANCELLED are connection errors, DEADLINE_EXCEEDED a timeout.
Error StatusError(const grpc::Status& status);

// How the command listener treats a failed receive on the Connect stream.
//
// gRPC C++ reports the events of the link as follows:
//  - the server ended the call normally: Read returns false and Finish gives
//    OK -> kEndOfStream;
//  - the server's GOAWAY for pinging too often carries ENHANCE_YOUR_CALM /
//    "too_many_pings" in the status text or details -> kThrottled;
//  - the peer went away (server stopped or killed, connection reset, GOAWAY)
//    gives UNAVAILABLE ("Socket closed", "Connection reset", ...), and our own
//    cancellation on reconnect or disconnect gives CANCELLED; texts saying
//    the transport or connection is closing count too -> kClosing;
//  - any other status (the server ended the call with an error) -> kOther.
// The tests run in this order, so a throttling text wins over its code.
enum class ReceiveErrorClass { kThrottled, kEndOfStream, kClosing, kOther };
ReceiveErrorClass ClassifyReceiveStatus(const grpc::Status& status);

// Channel settings of the server link: keep-alive ping after 60 s idle,
// dead after 10 s without an answer, no pings without an active call;
// reconnection back-off from 1 s up to 20 s, at least 10 s per connection
// attempt; service configuration from name resolution ignored; subchannels
// not shared with other channels, so a fresh channel really dials anew.
// (The C++ library has no setting for the back-off multiplier; it uses its
// own default close to 1.5, with jitter 0.2.)
grpc::ChannelArguments LinkChannelArguments();

}  // namespace nodewarden::reporter
