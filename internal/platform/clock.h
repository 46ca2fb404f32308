// Clock: the seam through which components read time, so tests can move time
// with a FakeClock (internal/testutil) instead of sleeping.
//
// Now() is the wall clock (for RFC 3339 texts); Monotonic() never jumps and is
// what durations and sliding windows are measured on.
#pragma once

#include <chrono>

namespace orvane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
};

// The process's real clock; lives for the whole process. Thread-safe.
Clock& RealClock();

}  // namespace orvane::platform
