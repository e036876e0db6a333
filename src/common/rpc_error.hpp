#pragma once

#include <grpcpp/support/status.h>

#include <optional>

#include "common/error.hpp"

namespace nodewarden {

// A failed call to the server as an error value carrying its status code:
// "rpc error: code = UNAVAILABLE desc = Socket closed". UNAVAILABLE and
// CANCELLED are kConnection, DEADLINE_EXCEEDED is kTimeout.
Error RpcError(const grpc::Status& status);

// The status code `error` carries (see Error::rpc_code); nullopt for an
// error that does not stand for a failed call.
std::optional<grpc::StatusCode> RpcCodeOf(const Error& error);

// Whether the server could not be reached or did not answer in time: a call
// that failed with UNAVAILABLE, CANCELLED or DEADLINE_EXCEEDED, or any
// kConnection error. Any other code is the server's own answer.
bool IsUnreachable(const Error& error);

// Whether `status` ended a call because the server told us to calm down:
// any RESOURCE_EXHAUSTED (the code HTTP/2 ENHANCE_YOUR_CALM maps to), and a
// connection the server closed for pinging too often, which the RPC library
// reports as UNAVAILABLE with its own text for that case ("Too many pings")
// or the GOAWAY's debug data ("too_many_pings", "ENHANCE_YOUR_CALM"). Other
// codes never count, whatever their text says.
bool IsThrottled(const grpc::Status& status);

}  // namespace nodewarden
