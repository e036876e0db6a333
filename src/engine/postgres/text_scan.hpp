#pragma once

#include <cstring>
#include <string_view>

#include "common/text.hpp"

// Key search of the log and configuration readers; the trimming and line
// helpers they share with the rest of the agent are in common/text.hpp.
namespace nodewarden::engine::postgres {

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

}  // namespace nodewarden::engine::postgres
