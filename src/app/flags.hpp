#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace nodewarden::app {

// A small flag parser with the usual single-dash conventions: -name value,
// -name=value, --name too; switches take no separate value (-help or
// -help=false). Parsing stops at the first argument that is not a flag, or
// after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Text(const std::string& name, std::string default_value, std::string help);
  void Switch(const std::string& name, std::string help);

  enum class Outcome { kOk, kHelpRequested, kError };
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::string error;  // for kError, e.g. "flag provided but not defined: -bogus"
  };
  // `args` are the arguments after the program name.
  Result Parse(const std::vector<std::string>& args);

  const std::string& GetText(const std::string& name) const;
  bool GetSwitch(const std::string& name) const;
  // True when the parsed arguments set the flag (even to its default).
  bool Given(const std::string& name) const;
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:" then each flag in alphabetical order.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_switch = false;
    bool given = false;
    std::string value;
    std::string default_value;
    std::string help;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered: the usage lists them alphabetically
  std::vector<std::string> rest_;
};

}  // namespace nodewarden::app
