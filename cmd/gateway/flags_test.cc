/*
 * Checks the parser through a table of argument lists with their expected action, path and
 * message, and compares the usage text byte for byte.
 */
#include "cmd/gateway/flags.h"

#include <gtest/gtest.h>

namespace orvane::gateway {
namespace {

using Action = FlagResult::Action;

TEST(FlagsTest, ConfigOptionForms) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string path;
    std::string message;
  };
  // Parsing stops at "extra" and at "--", so the "-x" after them raises no error. Messages name
  // the option with one dash and without its value, even for "--verbose=1".
  const Case cases[] = {
      {{}, Action::kRun, "def.yaml", ""},
      {{"-config", "a.yaml"}, Action::kRun, "a.yaml", ""},
      {{"--config", "a.yaml"}, Action::kRun, "a.yaml", ""},
      {{"-config=a.yaml"}, Action::kRun, "a.yaml", ""},
      {{"--config=a=b.yaml"}, Action::kRun, "a=b.yaml", ""},
      {{"-config", "a.yaml", "extra", "-x"}, Action::kRun, "a.yaml", ""},
      {{"--", "-x"}, Action::kRun, "def.yaml", ""},
      {{"-h"}, Action::kHelp, "def.yaml", ""},
      {{"-help"}, Action::kHelp, "def.yaml", ""},
      {{"--help"}, Action::kHelp, "def.yaml", ""},
      {{"-port", "1"}, Action::kError, "def.yaml", "flag provided but not defined: -port"},
      {{"--verbose=1"}, Action::kError, "def.yaml", "flag provided but not defined: -verbose"},
      {{"-config"}, Action::kError, "def.yaml", "flag needs an argument: -config"},
      {{"---config"}, Action::kError, "def.yaml", "bad flag syntax: ---config"},
  };
  for (const Case& c : cases) {
    // Puts the row's arguments into a failure's output, since the rows share the same assertions.
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagResult r = ParseFlags(c.args, "def.yaml");
    EXPECT_EQ(c.action, r.action);
    // Only kRun rows compare the path, so "def.yaml" in the help and error rows is a filler.
    if (c.action == Action::kRun) EXPECT_EQ(c.path, r.configPath);
    EXPECT_EQ(c.message, r.message);
  }
}

TEST(FlagsTest, UsageNamesTheOptionAndItsDefault) {
  EXPECT_EQ("Usage of orvane-gateway:\n  -config string\n    \tpath to config file (default \"configs/config.yaml\")\n",
            Usage("orvane-gateway", "configs/config.yaml"));
}

}  // namespace
}  // namespace orvane::gateway
