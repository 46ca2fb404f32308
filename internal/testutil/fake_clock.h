// FakeClock: a Clock that stands still until a test moves it with Advance().
// Wall and monotonic readings move together, so "30 s later" is one call
// instead of a sleep. It starts at a fixed wall instant (2024-01-15T12:00:00Z)
// and an arbitrary monotonic reading far from the steady clock's epoch.
//
// Owned by the test; must outlive every component it is handed to.
// Thread-safe: mu_ guards both readings.
#pragma once

#include <chrono>

#include "internal/platform/clock.h"
#include "internal/platform/mutex.h"

namespace orvane::testutil {

class FakeClock final : public platform::Clock {
 public:
  FakeClock()
      : wall_(std::chrono::sys_days{std::chrono::year{2024} / 1 / 15} + std::chrono::hours{12}),
        monotonic_(std::chrono::steady_clock::time_point{} + std::chrono::hours{1000}) {}

  std::chrono::system_clock::time_point Now() const override {
    platform::MutexLock lock(&mu_);
    return wall_;
  }

  std::chrono::steady_clock::time_point Monotonic() const override {
    platform::MutexLock lock(&mu_);
    return monotonic_;
  }

  // Moves both readings forward by `d`.
  void Advance(std::chrono::nanoseconds d) {
    platform::MutexLock lock(&mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable platform::Mutex mu_;
  std::chrono::system_clock::time_point wall_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point monotonic_ GUARDED_BY(mu_);
};

}  // namespace orvane::testutil
