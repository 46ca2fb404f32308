/*
 * Reads time straight from the standard clocks through one stateless object shared by all callers.
 */
#include "internal/platform/clock.h"

namespace orvane::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Clock& RealClock() {
  // Built on the first call; C++ makes this initialization thread-safe.
  static SystemClock clock;
  return clock;
}

}  // namespace orvane::platform
