/*
 * Forwards both kinds of read to the Env and fixes the policy of each: a log is opened as a stream
 * with links refused, a configuration file is read whole with links followed and its size capped.
 */
#include "engine/shared/outside_file.hpp"

#include "config/agent_config.hpp"

namespace nodewarden::engine {

Expected<std::unique_ptr<platform::InputFile>> OpenLogFile(platform::Env& env,
                                                           const std::string& path,
                                                           const StopSignal* stop) {
  return env.OpenOutsideFile(path, {.follow_link = false, .stop = stop});
}

Expected<std::string> ReadServerConfigFile(platform::Env& env, const std::string& path,
                                           const StopSignal* stop) {
  return env.ReadOutsideFile(
      path, {.max_bytes = config::kMaxConfigFileSize, .follow_link = true, .stop = stop});
}

}  // namespace nodewarden::engine
