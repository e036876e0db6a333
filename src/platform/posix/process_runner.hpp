#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/env.hpp"

namespace nodewarden::platform::posix {

// The programs run with one group, ended together when the agent stops.
// Thread-safe; must outlive every RunProcess given it.
class ProgramGroup {
 public:
  // `grace`: how long a program's process group has between SIGTERM and
  // SIGKILL once EndAll ran.
  explicit ProgramGroup(std::chrono::milliseconds grace = std::chrono::milliseconds(300));
  ~ProgramGroup();
  ProgramGroup(const ProgramGroup&) = delete;
  ProgramGroup& operator=(const ProgramGroup&) = delete;

  // Ends every program still running (its whole process group) and refuses
  // new ones from now on. Idempotent; returns at once.
  void EndAll();
  bool ended() const;

  std::chrono::milliseconds grace() const { return grace_; }
  // Readable once EndAll ran; -1 when no pipe could be made (ended() is then
  // checked at every wake of the runner instead).
  int wake_fd() const { return wake_read_; }

 private:
  const std::chrono::milliseconds grace_;
  mutable std::mutex mu_;
  bool ended_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

// Runs `argv` as a child process in a process group of its own, feeding it
// options.stdin_text and collecting its output, and reaps it. At the time
// limit the whole group is killed; when `group` ends, the whole group gets
// SIGTERM and, after the group's grace, SIGKILL, and the run fails with
// kCanceled. After the child exits, output that processes it left behind
// still write is read for a short grace period, and those processes are then
// left alone (a daemon started by the child must survive). On Linux the
// child is killed when the thread that started it dies (the caller waits on
// that same thread, so this happens only when the agent itself dies).
// Thread-safe; never leaves a zombie or an open descriptor.
Expected<RunResult> RunProcess(const std::vector<std::string>& argv, const RunOptions& options,
                               ProgramGroup* group = nullptr);

// Finds `name` in $PATH the way a shell does; a name with a slash is
// returned unchanged. Fails with kNotFound.
Expected<std::string> LookPath(const std::string& name);

// "30s", "1500ms": the short form used in time-limit errors.
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace nodewarden::platform::posix
