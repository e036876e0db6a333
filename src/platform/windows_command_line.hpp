#pragma once

#include <string>
#include <vector>

namespace nodewarden::platform {

// A Windows command line that starts `executable` with `arguments`, quoted so
// that the usual argument parsing of a Windows program gives them back
// unchanged (spaces, quotes and backslashes included). Plain text, so it is
// tested on every platform.
std::string WindowsCommandLine(const std::string& executable,
                               const std::vector<std::string>& arguments);

}  // namespace nodewarden::platform
