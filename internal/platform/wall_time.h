// WallTime: an instant together with the zone offset it is shown in, and its
// RFC 3339 texts. Instants are kept as whole seconds plus nanoseconds so that
// the zero time (year 1) is representable.
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

struct WallTime {
  std::int64_t unixSeconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                       // 0 to 999,999,999
  std::int32_t offsetSeconds = 0;               // zone offset east of UTC

  // 0001-01-01T00:00:00Z, the value of an unreadable stored time.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;
  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }

  bool operator==(const WallTime&) const = default;
};

// `t` in the process's local time zone.
WallTime LocalTime(std::chrono::system_clock::time_point t);

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset.
std::string FormatRFC3339(const WallTime& t);
// As above with the fraction of a second, trailing zeros dropped, no fraction
// at all when it is zero.
std::string FormatRFC3339Nano(const WallTime& t);
// Reads either form; nullopt when `text` is not RFC 3339.
std::optional<WallTime> ParseRFC3339(std::string_view text);

}  // namespace orvane::platform
