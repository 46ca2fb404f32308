// orvane-keys: issues and manages the gateway's API keys (see keys.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/keys/keys.h"

int main(int argc, char** argv) {
  return orvane::keys::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
