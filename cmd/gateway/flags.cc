/*
 * Walks the arguments left to right, returning at the first error or help request; a repeated
 * -config overwrites the path, so the last one wins.
 */
#include "cmd/gateway/flags.h"

namespace orvane::gateway {

FlagResult ParseFlags(const std::vector<std::string>& args, const std::string& defaultConfigPath) {
  FlagResult result;
  result.configPath = defaultConfigPath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends option parsing; such
    // arguments are not used.
    if (arg.size() < 2 || arg[0] != '-') break;
    // A third dash stays in the name and is refused below: "---config" leaves "-config".
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" terminates the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.action = FlagResult::Action::kError;
      result.message = "bad flag syntax: " + arg;
      return result;
    }
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "config=a=b.yaml" gives "a=b.yaml"; hasValue keeps "-config=",
    // an empty value, apart from "-config", which takes the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      result.action = FlagResult::Action::kHelp;
      return result;
    }
    if (name != "config") {
      result.action = FlagResult::Action::kError;
      result.message = "flag provided but not defined: -" + name;
      return result;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        result.action = FlagResult::Action::kError;
        result.message = "flag needs an argument: -" + name;
        return result;
      }
      // Taken as it stands, even with a leading dash; the increment keeps the loop from parsing it
      // again as an option.
      value = args[++i];
    }
    result.configPath = value;
  }
  return result;
}

std::string Usage(const std::string& program, const std::string& defaultConfigPath) {
  return "Usage of " + program + ":\n  -config string\n    \tpath to config file (default \"" +
         defaultConfigPath + "\")\n";
}

}  // namespace orvane::gateway
