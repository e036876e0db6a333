/*
 * Declares flags by name, reads arguments into them and hands back their values. Text and Switch
 * fill one map that Parse updates and the getters and Usage read, so a flag has to be declared
 * before Parse meets it. A switch is stored as the text "true" or "false", which GetSwitch
 * compares.
 */
#include "app/flags.hpp"

namespace nodewarden::app {

void FlagSet::Text(const std::string& name, std::string default_value, std::string help) {
  // Declaring a name again replaces the earlier flag, its value included.
  flags_[name] = Flag{false, false, default_value, default_value, std::move(help)};
}

void FlagSet::Switch(const std::string& name, std::string help) {
  flags_[name] = Flag{true, false, "false", "false", std::move(help)};
}

// at() throws std::out_of_range for an undeclared name.
const std::string& FlagSet::GetText(const std::string& name) const { return flags_.at(name).value; }

bool FlagSet::GetSwitch(const std::string& name) const { return flags_.at(name).value == "true"; }

bool FlagSet::Given(const std::string& name) const { return flags_.at(name).given; }

namespace {

// The spellings of a switch value that are accepted.
bool ParseSwitchValue(const std::string& s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The comma operator stores the result in out first, then returns true for "recognised".
    if (s == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty string also counts as a non-flag.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::kError, "bad flag syntax: " + arg};
    }
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // Only the first '=' splits: -a=b=c gives name a and value b=c.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // A declared h or help does not get here and is handled like other flags.
      if (name == "h" || name == "help") return {Outcome::kHelpRequested, {}};
      return {Outcome::kError, "flag provided but not defined: -" + name};
    }
    Flag& flag = it->second;
    if (flag.is_switch) {
      bool b = true;
      if (has_value && !ParseSwitchValue(value, b)) {
        return {Outcome::kError,
                "invalid boolean value \"" + value + "\" for -" + name + ": parse error"};
      }
      flag.value = b ? "true" : "false";
      flag.given = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return {Outcome::kError, "flag needs an argument: -" + name};
      // Takes the next argument whatever it looks like, even one starting with a dash.
      value = args[++i];
    }
    flag.value = value;
    flag.given = true;
  }
  // i is the first unread argument here; an error return skips this and leaves rest_ empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.is_switch) out += " string";
    out += "\n    \t" + flag.help;
    if (!flag.is_switch && !flag.default_value.empty()) {
      out += " (default \"" + flag.default_value + "\")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace nodewarden::app
