#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace nodewarden::app {

// agent.log grows to this at most: a larger one is moved aside at start, and
// a write that would take it past this moves it aside first. One of exactly
// this size is still appended to.
inline constexpr uint64_t kMaxLogSize = 10485760;

// Opens agent.log beside the executable for the process-wide logger,
// rotating it to agent.log.old by the size rule above (a failed move is
// ignored).
Status OpenAgentLog(const std::string& executable_path);

}  // namespace nodewarden::app
