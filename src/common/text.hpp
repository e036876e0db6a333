#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodewarden {

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims ASCII white space (blank, \t, \n, \v, \f, \r) from both ends.
constexpr std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Trims ASCII white space from the end only.
constexpr std::string_view TrimEnd(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return s.substr(0, e);
}

// Removes every leading and trailing character that is in `set`.
constexpr std::string_view TrimChars(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// `c` with an ASCII capital folded to lower case; other bytes unchanged.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with its ASCII capitals folded to lower case; other bytes unchanged.
std::string LowerAscii(std::string_view s);

// True when `a` and `b` are equal after folding ASCII letters to one case.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// True when `s` begins with `prefix`, ASCII letters compared in one case.
constexpr bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// The white-space separated fields of `line` ("  a b\tc " -> a, b, c).
std::vector<std::string_view> SplitFields(std::string_view line);

// Calls fn(line) for each piece of `text` between line feeds, the last piece
// included even when empty (the way a split at "\n" yields them).
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The pieces ForEachLine visits, in order.
std::vector<std::string_view> SplitLines(std::string_view text);

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0
// when the bytes there do not form one.
size_t ValidSequenceLength(std::string_view s, size_t i);

// Appends `b` as the escape \xNN (lower-case hex).
void AppendHexByte(std::string& out, uint8_t b);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(std::string_view s);

// `s` in double quotes with backslash escapes, the "%q" form of error texts:
// \" and \\, \a \b \f \n \r \t \v, \xNN for other control bytes and for every
// byte that is not part of valid UTF-8. Valid multi-byte characters are kept.
std::string Quote(std::string_view s);

// Standard Base64 (RFC 4648 alphabet) with '=' padding.
std::string Base64Encode(std::string_view data);

}  // namespace nodewarden
