#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace nodewarden::testing {

// A real process named mongod (the stand-in program at `program`), found by
// pgrep and ps as the agent runs them; killed when this goes away. Its
// standard streams go to /dev/null: an inherited log file of the test would
// be found open by the server when the agent looks for its log.
class MongodProcess {
 public:
  explicit MongodProcess(std::string program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&files);
  }
  ~MongodProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  MongodProcess(const MongodProcess&) = delete;
  MongodProcess& operator=(const MongodProcess&) = delete;

  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

}  // namespace nodewarden::testing
