// Command-line parsing of the gateway: one option, -config, read with the
// conventions of a standard flag parser (-config x, --config x, -config=x,
// --config=x; -h and -help print the usage). Pure; no global state.
#pragma once

#include <string>
#include <vector>

namespace orvane::gateway {

struct FlagResult {
  enum class Action { kRun, kHelp, kError };
  Action action = Action::kRun;
  std::string configPath;  // the option's value, or the default
  std::string message;     // for kError: the line to print before the usage
};

// `args` excludes the program name. `defaultConfigPath` is the option's default.
FlagResult ParseFlags(const std::vector<std::string>& args, const std::string& defaultConfigPath);

// The usage text, starting with "Usage of <program>:".
std::string Usage(const std::string& program, const std::string& defaultConfigPath);

}  // namespace orvane::gateway
