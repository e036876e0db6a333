#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Small text rules of the alarm monitor: times as its log lines and events
// show them.
namespace nodewarden::alarm {

// Reads RFC 3339 text with an optional fraction of the second, as the alarm
// events carry it ("2024-05-01T13:45:00+03:00", "...Z"). nullopt for anything
// else, out-of-range fields included.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace nodewarden::alarm
