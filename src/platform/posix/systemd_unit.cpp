/*
 * Builds the text of a systemd service unit from a service definition and an executable path.
 * SystemdUnitText first rejects values with line breaks or NUL, then quotes each command word,
 * escapes percent signs in the other settings, and fills a fixed template. The helpers keep no
 * state, so equal input gives equal text.
 */
#include "platform/posix/systemd_unit.hpp"

#include <fmt/format.h>

namespace nodewarden::platform::posix {

namespace {

bool HasLineBreak(const std::string& s) {
  // The explicit length 3 makes the NUL part of the searched set; a plain literal would end before
  // it.
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// systemd expands %-specifiers in these settings.
std::string EscapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// ExecStart splits on white space, reads C-style escapes inside quotes and
// expands $VAR even there.
std::string QuoteWord(const std::string& word) {
  // Percent signs are doubled first, then the rest is escaped: the word a"b$c% becomes
  // "a\"b$$c%%".
  std::string out = "\"";
  for (char c : EscapeSpecifiers(word)) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  // Examples: "/opt/app/run" gives "/opt/app", "/run" gives "/", and a bare "run" gives ".".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Expected<std::string> SystemdUnitText(const ServiceDefinition& definition,
                                      const std::string& executable) {
  // The display name is checked even when a description is present and will be used instead.
  if (HasLineBreak(definition.description) || HasLineBreak(definition.display_name)) {
    return Fail(Error::Invalid("service description holds a line break"));
  }
  if (HasLineBreak(executable)) return Fail(Error::Invalid("executable path holds a line break"));
  std::string command = QuoteWord(executable);
  for (const std::string& argument : definition.arguments) {
    if (HasLineBreak(argument)) return Fail(Error::Invalid("service argument holds a line break"));
    command += " " + QuoteWord(argument);
  }
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "WorkingDirectory={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      EscapeSpecifiers(definition.description.empty() ? definition.display_name
                                                      : definition.description),
      command, EscapeSpecifiers(DirectoryOf(executable)));
}

}  // namespace nodewarden::platform::posix
