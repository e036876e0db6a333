/*
 * Derives the log path from the executable's parent directory; a bare file name has none, giving
 * plain agent.log.
 */
#include "app/log_file.hpp"

#include <filesystem>

#include "common/logger.hpp"

namespace nodewarden::app {

Status OpenAgentLog(const std::string& executable_path) {
  const std::string path =
      (std::filesystem::path(executable_path).parent_path() / "agent.log").string();
  return log::Logger::Global().OpenFile(path, kMaxLogSize);
}

}  // namespace nodewarden::app
