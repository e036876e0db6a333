#pragma once

#include <string>

#include "common/error.hpp"
#include "platform/service.hpp"

namespace nodewarden::platform::posix {

// Text of the systemd unit that runs `executable` with the definition's
// arguments, in its own directory, as the service `definition`. Fails with
// kInvalid when a value holds a character a unit file cannot carry (a line
// break or NUL).
Expected<std::string> SystemdUnitText(const ServiceDefinition& definition,
                                      const std::string& executable);

}  // namespace nodewarden::platform::posix
