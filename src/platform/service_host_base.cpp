/*
 * Picks the backend method for a control verb and wraps whatever error comes back in one shared
 * message; an unknown verb calls no backend method but takes the same error path.
 */
#include "platform/service_host_base.hpp"

#include <fmt/format.h>

namespace nodewarden::platform {

Status ServiceHostBase::Control(const std::string& verb) {
  Status s;
  if (verb == "install") {
    s = Install();
  } else if (verb == "uninstall") {
    s = Uninstall();
  } else if (verb == "start") {
    s = StartInstalled();
  } else if (verb == "stop") {
    s = StopInstalled();
  } else if (verb == "restart") {
    s = RestartInstalled();
  } else {
    s = Fail(Error::Invalid("Unknown action " + verb));
  }
  if (!s)
    return Fail(s.error().Wrap(fmt::format("Failed to {} {}", verb, definition_.display_name)));
  return {};
}

}  // namespace nodewarden::platform
