// Random (version 4) UUIDs in the 36-character lower-case text form
// (8-4-4-4-12 hexadecimal digits). Thread-safe.
#pragma once

#include <string>

namespace orvane::platform {

std::string NewUUID();

}  // namespace orvane::platform
