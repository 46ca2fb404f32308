// What the orvane-keys tests share: running the tool in this process, as
// main.cc would, and keeping what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/keys/keys.h"

namespace orvane::keys::test {

struct RunResult {
  int status;
  std::string out, err;
};

inline RunResult run(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

}  // namespace orvane::keys::test
