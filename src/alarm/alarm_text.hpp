#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Small text rules of the alarm monitor: durations and times as its log lines
// and events show them.
namespace nodewarden::alarm {

// A duration in the short form of the log lines: "2s", "500ms", "1m30s",
// "14.25s", "1h0m0s", "1.5µs"; whole nanoseconds, trailing zeros dropped.
std::string DurationText(std::chrono::nanoseconds d);

// Reads RFC 3339 text with an optional fraction of the second, as the alarm
// events carry it ("2024-05-01T13:45:00+03:00", "...Z"). nullopt for anything
// else, out-of-range fields included.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace nodewarden::alarm
