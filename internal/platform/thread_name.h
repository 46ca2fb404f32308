// Names the calling thread, as tools that list threads show it (top -H, gdb,
// /proc/<pid>/task/<tid>/comm), so each of the gateway's threads says what it
// is for. Linux keeps at most 15 bytes of a name; longer names are cut.
#pragma once

#include <string>
#include <string_view>

namespace orvane::platform {

void NameThisThread(std::string_view name);
// The calling thread's name ("" when it cannot be read).
std::string ThisThreadName();

}  // namespace orvane::platform
