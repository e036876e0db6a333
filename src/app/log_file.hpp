#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "platform/env.hpp"

namespace nodewarden::app {

// A log file larger than this is moved aside at start; one of exactly this
// size is still appended to.
inline constexpr uint64_t kMaxLogSize = 10485760;

// Opens agent.log beside the executable for the process-wide logger, first
// moving an oversized one to agent.log.old (a failed move is ignored).
Status OpenAgentLog(platform::Env& env, const std::string& executable_path);

}  // namespace nodewarden::app
