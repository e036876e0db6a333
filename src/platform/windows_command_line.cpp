#include "platform/windows_command_line.hpp"

namespace nodewarden::platform {
namespace {

// Inside quotes a run of backslashes is literal unless a quote follows it:
// then each backslash is doubled and the quote escaped with one more.
void AppendQuoted(const std::string& word, std::string& out) {
  out += '"';
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the trailing run is doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string WindowsCommandLine(const std::string& executable,
                               const std::vector<std::string>& arguments) {
  // The program name is read up to the next quote, without escapes, and
  // cannot contain one.
  std::string line = "\"" + executable + "\"";
  for (const std::string& argument : arguments) {
    line += ' ';
    AppendQuoted(argument, line);
  }
  return line;
}

}  // namespace nodewarden::platform
