/*
 * Turns a double into log text by taking its shortest scientific form apart into sign, digits and
 * exponent, then laying these out as plain or exponent text.
 */
#include "reporter/log_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace nodewarden::reporter {

std::string NumberText(double value) {
  // NaN and infinities leave early because their text has no exponent for the parsing below to
  // find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";

  // Shortest round-trip digits, then our own choice of layout.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // 1234.5 arrives as "1.2345e+03", giving digits "12345" and exponent 3.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  std::string out = sign;
  if (exp < 0) {
    // 0.02 has digits "2" and exponent -2, so one zero follows the point.
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 30 has digit "3" and exponent 1, so one zero is appended.
    out += digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

}  // namespace nodewarden::reporter
