#pragma once

#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include "common/timings.hpp"

namespace nodewarden::reporter {

// How the command listener treats a failed receive on the Connect stream,
// told by the status code of the ended call:
//  - the server ended the call normally: Read returns false and Finish gives
//    OK -> kEndOfStream;
//  - a peer that tells the client to calm down, in any form IsThrottled
//    knows (RESOURCE_EXHAUSTED, or UNAVAILABLE with the library's text for a
//    connection closed for pinging too often) -> kThrottled;
//  - the peer went away (server stopped or killed, connection reset, GOAWAY,
//    transport closing) gives UNAVAILABLE, and our own cancellation on
//    reconnect or disconnect gives CANCELLED -> kClosing;
//  - any other status (the server ended the call with an error) -> kOther.
enum class ReceiveErrorClass { kThrottled, kEndOfStream, kClosing, kOther };
ReceiveErrorClass ClassifyReceiveStatus(const grpc::Status& status);

// Channel settings of the server link: keep-alive ping after 60 s idle,
// dead after 10 s without an answer (both from `timings`), pinging on while
// no data flows, no pings without an active call;
// reconnection back-off from 1 s up to 20 s, at least 10 s per connection
// attempt; service configuration from name resolution ignored; subchannels
// not shared with other channels, so a fresh channel really dials anew.
// (The C++ library has no setting for the back-off multiplier; it uses its
// own default close to 1.5, with jitter 0.2.)
grpc::ChannelArguments LinkChannelArguments(const Timings& timings);

}  // namespace nodewarden::reporter
