#pragma once

#include <re2/re2.h>

// The patterns that the PostgreSQL log line scanners stand for. Tests and
// fuzz targets run RE2 on them beside the scanners and compare.
namespace nodewarden::testing {

inline constexpr char kLogLinePattern[] =
    R"(^([\d-]+ [\d:.]+(?:\.\d+)?\s+(?:\+|\-)\d+)\s+\[(\d+)\]\s+(\w+):\s+(.*)$)";
inline constexpr char kDurationPattern[] = R"((?:.*?)duration:\s*([\d.]+)\s*ms)";
inline constexpr char kConnectionPattern[] = R"(user=(\S+)\s+database=(\S+))";
inline constexpr char kStatementStartPattern[] =
    "(?i)^(SELECT|INSERT|UPDATE|DELETE|WITH|CREATE|ALTER|DROP|TRUNCATE|BEGIN|COMMIT|ROLLBACK)";
inline constexpr char kStatementEndPattern[] = R"(;\s*$)";

// The scanners read bytes: RE2 must too, or it would fold "K" with the Kelvin
// sign and refuse broken UTF-8.
inline RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

}  // namespace nodewarden::testing
