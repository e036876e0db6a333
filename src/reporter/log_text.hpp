#pragma once

#include <string>

#include "common/timings.hpp"

namespace nodewarden::reporter {

// A number in its natural text form for log lines: the shortest digits that
// read back to the same value, in exponent form ("1e+06") when the decimal
// exponent is below -4 or at least 6; otherwise plain ("4.5", "30", "0.02").
std::string NumberText(double value);

// A duration as log lines show it: "500ms", "30s", "4.5s", "1m30s", "1h0m0s".
std::string DurationText(Duration d);

}  // namespace nodewarden::reporter
