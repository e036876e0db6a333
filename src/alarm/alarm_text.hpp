#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// Small text rules of the alarm monitor: times as its events carry them, and
// how a failed server call is told apart.
namespace nodewarden::alarm {

// Reads RFC 3339 text with an optional fraction of the second, as the alarm
// events carry it ("2024-05-01T13:45:00+03:00", "...Z"). nullopt for anything
// else, out-of-range fields included.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// The failed call as an error: "rpc error: code = UNAVAILABLE desc = ...".
// UNAVAILABLE, CANCELLED and DEADLINE_EXCEEDED (the server could not be
// reached or did not answer in time) are kConnection.
Error CallError(const grpc::Status& status);

// Whether a failed server call is worth the longer connection retries: its
// text holds one of "connection", "transport", "Canceled", "Deadline",
// "context" (and "closing" when `with_closing`), or it is kConnection (see
// CallError). The kind matters because this
// client's texts for an unreachable server ("failed to connect to all
// addresses", "Deadline Exceeded", "Cancelled") do not always hold the words.
bool IsConnectionError(const Error& error, bool with_closing);

}  // namespace nodewarden::alarm
