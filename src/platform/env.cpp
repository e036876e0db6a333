#include "platform/env.hpp"

#include <fmt/format.h>

namespace nodewarden::platform {

Expected<std::string> Env::Output(const std::vector<std::string>& argv, const RunOptions& options) {
  auto result = Run(argv, options);
  if (!result) return Fail(result.error());
  if (!result->ok()) return Fail(Error(fmt::format("exit status {}", result->exit_code)));
  return std::move(result->output);
}

}  // namespace nodewarden::platform
