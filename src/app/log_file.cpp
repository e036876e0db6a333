#include "app/log_file.hpp"

#include <filesystem>

#include "common/logger.hpp"

namespace nodewarden::app {

Status OpenAgentLog(platform::Env& env, const std::string& executable_path) {
  const std::string path =
      (std::filesystem::path(executable_path).parent_path() / "agent.log").string();
  if (auto info = env.Stat(path); info && info->size > kMaxLogSize) {
    (void)env.Rename(path, path + ".old");
  }
  return log::Logger::Global().OpenFile(path);
}

}  // namespace nodewarden::app
