#pragma once

#include <chrono>
#include <string>

namespace nodewarden {

// RFC 3339 text with whole seconds in the zone `utc_offset` east of UTC,
// e.g. "2024-05-01T13:45:00+03:00"; "Z" stands for a zero offset. Sub-second
// parts are dropped, not rounded. Offset seconds beyond whole minutes are not
// shown.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);

// As FormatRFC3339, with the fraction of the second kept to the nanosecond
// (trailing zeros and a zero fraction left out), the way JSON writers print
// times: "2024-05-01T13:45:00.25Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t,
                              std::chrono::seconds utc_offset);

// FormatRFC3339 in the machine's local zone at time `t`.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// The machine's local offset east of UTC in force at `t`.
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t);

// A duration in the short form of the log lines: "2s", "500ms", "1m30s",
// "14.25s", "1h0m0s", "1.5µs"; whole nanoseconds, trailing zeros dropped.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace nodewarden
