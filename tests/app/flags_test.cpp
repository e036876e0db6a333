/*
 * Checks how a FlagSet turns an argument list into flag values, leftover arguments and an outcome,
 * and how it prints its usage text. Flags are declared first with their defaults, Parse then reads
 * the arguments, and only after that are the getters asked. Parse leaves its results inside the
 * set, so every table row starts from a fresh one built by AgentFlags.
 */
#include "app/flags.hpp"

#include <gtest/gtest.h>

namespace nodewarden::app {
namespace {

// The declaration order is deliberately kept unsorted for the usage test: platform comes first
// here, while Usage must print help first. A switch takes no default and starts as false.
FlagSet AgentFlags() {
  FlagSet f("nodewarden-agent");
  f.Text("platform", "mssql", "Target platform (postgres, mongo, mssql)");
  f.Switch("help", "Show help");
  f.Switch("version", "Show version");
  f.Text("service", "", "Control the system service: install, uninstall, start, stop");
  return f;
}

TEST(FlagSet, ParsesTheAgentCommandLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string platform;
    bool version;
    std::string service;
    std::vector<std::string> rest;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // A text flag takes the next argument whatever it looks like, so "-service -version" sets
  // service to "-version" and leaves the version switch off. A switch takes a value only through
  // "=": in "-version true" the word true is the first non-flag, ends the parsing and lands in
  // rest. The "--" terminator is dropped from rest, but a lone "-" is kept. "-h" is not declared
  // in AgentFlags and still asks for help.
  const std::vector<Case> cases = {
      {"defaults", {}, O::kOk, "mssql", false, "", {}, ""},
      {"separate value", {"-platform", "postgres"}, O::kOk, "postgres", false, "", {}, ""},
      {"joined value", {"-platform=mongo"}, O::kOk, "mongo", false, "", {}, ""},
      {"double dash", {"--platform", "mongo", "--version"}, O::kOk, "mongo", true, "", {}, ""},
      // The value is passed on as it is, however odd.
      {"unvalidated platform", {"-platform", "oracle"}, O::kOk, "oracle", false, "", {}, ""},
      {"empty joined value", {"-platform="}, O::kOk, "", false, "", {}, ""},
      {"value that looks like a flag",
       {"-service", "-version"},
       O::kOk,
       "mssql",
       false,
       "-version",
       {},
       ""},
      {"switch", {"-version"}, O::kOk, "mssql", true, "", {}, ""},
      {"switch set false", {"-version=false"}, O::kOk, "mssql", false, "", {}, ""},
      // Parsing stops at the first non-flag; later flags are left alone.
      {"stops at non-flag",
       {"run", "-version"},
       O::kOk,
       "mssql",
       false,
       "",
       {"run", "-version"},
       ""},
      {"switch takes no value", {"-version", "true"}, O::kOk, "mssql", true, "", {"true"}, ""},
      {"terminator", {"--", "-version"}, O::kOk, "mssql", false, "", {"-version"}, ""},
      {"lone dash is an argument",
       {"-", "-version"},
       O::kOk,
       "mssql",
       false,
       "",
       {"-", "-version"},
       ""},
      {"unknown flag",
       {"-bogus"},
       O::kError,
       "",
       false,
       "",
       {},
       "flag provided but not defined: -bogus"},
      {"missing value",
       {"-platform"},
       O::kError,
       "",
       false,
       "",
       {},
       "flag needs an argument: -platform"},
      {"bad switch value",
       {"-help=maybe"},
       O::kError,
       "",
       false,
       "",
       {},
       "invalid boolean value \"maybe\" for -help: parse error"},
      {"bad syntax", {"---x"}, O::kError, "", false, "", {}, "bad flag syntax: ---x"},
      {"h asks for help", {"-h"}, O::kHelpRequested, "", false, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet f = AgentFlags();
    auto r = f.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // Rows that end in an error or a help request hold mere fillers for the values, which are not
    // compared.
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(f.GetText("platform"), c.platform);
    EXPECT_EQ(f.GetSwitch("version"), c.version);
    EXPECT_EQ(f.GetText("service"), c.service);
    EXPECT_EQ(f.rest(), c.rest);
  }
}

// The value alone cannot show whether the user typed a flag: "-platform mssql" and no flag at all
// both read as mssql. Given must tell them apart, and "-version=false" also counts as given.
TEST(FlagSet, GivenTellsASetFlagFromItsDefault) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool platform_given;
    bool version_given;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false, false},
      {"value equal to the default", {"-platform", "mssql"}, true, false},
      {"joined", {"-platform=postgres", "-version=false"}, true, true},
      // After the first non-flag nothing is a flag any more.
      {"after a non-flag", {"run", "-platform", "postgres"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet f = AgentFlags();
    ASSERT_EQ(f.Parse(c.args).outcome, FlagSet::Outcome::kOk);
    EXPECT_EQ(f.Given("platform"), c.platform_given);
    EXPECT_EQ(f.Given("version"), c.version_given);
  }
}

// The exact text matters, down to the tab before each help line. Text flags show the word string
// after their name and switches show nothing; the default is printed for platform but not for a
// switch that is off.
TEST(FlagSet, UsageListsFlagsAlphabeticallyWithNonZeroDefaults) {
  const std::string usage = AgentFlags().Usage();
  EXPECT_EQ(usage,
            "Usage of nodewarden-agent:\n"
            "  -help\n"
            "    \tShow help\n"
            "  -platform string\n"
            "    \tTarget platform (postgres, mongo, mssql) (default \"mssql\")\n"
            "  -service string\n"
            "    \tControl the system service: install, uninstall, start, stop\n"
            "  -version\n"
            "    \tShow version\n");
}

}  // namespace
}  // namespace nodewarden::app
