#pragma once

#include <string>

#include "common/timings.hpp"

namespace nodewarden::reporter {

// A number in its natural text form for log lines: the shortest digits that
// read back to the same value, in exponent form ("1e+06") when the decimal
// exponent is below -4 or at least 6; otherwise plain ("4.5", "30", "0.02").
std::string NumberText(double value);

}  // namespace nodewarden::reporter
