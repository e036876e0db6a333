#pragma once

#include <cstring>
#include <string_view>

// Small text helpers shared by the log and configuration readers.
namespace nodewarden::collector::postgres {

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims ASCII white space (blank, \t, \n, \v, \f, \r) from both ends.
constexpr std::string_view TrimBlank(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Removes every leading and trailing character that is in `set`.
constexpr std::string_view TrimChars(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// Position of `key` in `s` at or after `from`, or npos. It looks for the
// key's last character, which for keys such as "user=" or "duration:" is far
// rarer in messages and statements than the first.
inline size_t FindKey(std::string_view s, std::string_view key, size_t from = 0) {
  const size_t lead = key.size() - 1;
  for (size_t i = from + lead; i < s.size();) {
    const void* hit = std::memchr(s.data() + i, key.back(), s.size() - i);
    if (hit == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (std::memcmp(s.data() + i - lead, key.data(), lead) == 0) return i - lead;
    ++i;
  }
  return std::string_view::npos;
}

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

}  // namespace nodewarden::collector::postgres
