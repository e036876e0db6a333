#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/env.hpp"

// The last known availability-group role and group of this node, kept in a
// small file so a node whose database is down is still reported in its
// group. The alarm monitor writes the same file.
namespace nodewarden::engine::mssql {

inline constexpr std::string_view kHaStateFileName = "mssql_ha_state.txt";

struct HaState {
  std::string role;
  std::string group;
  bool operator==(const HaState&) const = default;
};

// "role|group": the file's whole content.
std::string FormatHaState(const HaState& state);
// At least two "|"-separated parts: role and group (possibly empty); later
// parts are ignored. nullopt otherwise.
std::optional<HaState> ParseHaState(std::string_view content);

// The file in `dir`.
std::string HaStatePath(const std::string& dir);

// Reads the file in `dir`; nullopt when it is missing, unreadable, a
// symbolic link, not a regular file, owned by another user than the
// agent's, or invalid.
std::optional<HaState> ReadHaState(platform::Env& env, const std::string& dir);

// Replaces the file in `dir` whole: a new file beside it (created afresh,
// never through an existing name), mode 0644, renamed over the name. A
// symbolic link planted at the name is replaced, not followed.
Status WriteHaState(platform::Env& env, const std::string& dir, const HaState& state);

}  // namespace nodewarden::engine::mssql
