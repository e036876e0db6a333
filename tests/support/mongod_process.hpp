#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace nodewarden::testing {

// A real process named mongod (the stand-in program at `program`), found by
// pgrep and ps as the agent runs them; killed when this goes away.
class MongodProcess {
 public:
  explicit MongodProcess(std::string program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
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
