#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/env.hpp"

namespace nodewarden::platform::posix {

// Runs `argv` as a child process in a process group of its own, feeding it
// options.stdin_text and collecting its output, and reaps it. At the time
// limit the whole group is killed. After the child exits, output that
// processes it left behind still write is read for a short grace period, and
// those processes are then left alone (a daemon started by the child must
// survive). Thread-safe; never leaves a zombie or an open descriptor.
Expected<RunResult> RunProcess(const std::vector<std::string>& argv, const RunOptions& options);

// Finds `name` in $PATH the way a shell does; a name with a slash is
// returned unchanged. Fails with kNotFound.
Expected<std::string> LookPath(const std::string& name);

// "30s", "1500ms": the short form used in time-limit errors.
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace nodewarden::platform::posix
