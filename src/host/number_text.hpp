#pragma once

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "common/text.hpp"

// Numbers in program output and /proc texts. The errors read
// "parsing "<text>": invalid syntax" or "... value out of range" (kInvalid).
namespace nodewarden::host {

inline Error SyntaxError(std::string_view text) {
  return Error::Invalid(fmt::format("parsing {}: invalid syntax", Quote(text)));
}
inline Error RangeError(std::string_view text) {
  return Error::Invalid(fmt::format("parsing {}: value out of range", Quote(text)));
}

// A base-10 integer with an optional sign, the whole text.
template <typename T>
Expected<T> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && std::is_unsigned_v<T>)) {
    return Fail(SyntaxError(text));
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError(text));
  if (ec != std::errc() || end != digits.data() + digits.size()) return Fail(SyntaxError(text));
  return value;
}

// A decimal number with a dot, an optional sign and exponent, the whole text;
// a comma is not a decimal separator.
inline Expected<double> ParseDouble(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return Fail(SyntaxError(text));
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError(text));
  if (ec != std::errc() || end != digits.data() + digits.size()) return Fail(SyntaxError(text));
  return value;
}

}  // namespace nodewarden::host
