/*
 * Decides from recent outcomes whether requests may go through, moving between closed, open and
 * half-open. Callers ask AllowRequest, then report the result with RecordSuccess or RecordError,
 * which feed two sliding windows, one of all outcomes and one of errors. State changes under mu_
 * but is announced after its release, so a listener can call back into the breaker without
 * deadlocking on it.
 */
#include "internal/scheduler/circuit_breaker.h"

namespace orvane::scheduler {

void CircuitBreaker::Window::Add(TimePoint at) {
  // Rounded up, so that an outcome never leaves the window early.
  const TimePoint tickEnd(std::chrono::ceil<Ticks>(at.time_since_epoch()));
  // Keeps the tick ends in ascending order, which lets PruneBefore stop at the first tick it
  // keeps.
  if (!ticks_.empty() && ticks_.back().end >= tickEnd) {
    ++ticks_.back().count;  // the same tick (or a clock that went back)
  } else {
    ticks_.push_back(Tick{tickEnd, 1});
  }
  ++count_;
}

void CircuitBreaker::Window::PruneBefore(TimePoint cutoff) {
  while (!ticks_.empty() && ticks_.front().end < cutoff) {
    count_ -= ticks_.front().count;
    ticks_.pop_front();
  }
}

void CircuitBreaker::Window::Clear() {
  std::deque<Tick>().swap(ticks_);
  count_ = 0;
}

const char* CircuitBreaker::stateName(breakerState s) {
  switch (s) {
    case breakerClosed:
      return "closed";
    case breakerOpen:
      return "open";
    case breakerHalfOpen:
      return "half_open";
  }
  return "closed";
}

void CircuitBreaker::announce(const char* to) const {
  if (to != nullptr && onTransition_) onTransition_(to);
}

bool CircuitBreaker::AllowRequest() {
  {
    platform::MutexLock lock(&mu_);
    const TimePoint now = clock_.Monotonic();
    requests_.PruneBefore(now - window_);
    errors_.PruneBefore(now - window_);
    switch (state_) {
      case breakerClosed:
        return true;
      case breakerOpen:
        if (now - openedAt_ < openDuration_) return false;
        // The request that half-opens the breaker is not counted, so with halfOpenMax_ at 1 one
        // more follows it before the rest are refused.
        state_ = breakerHalfOpen;
        halfOpenCount_ = 0;
        break;
      case breakerHalfOpen:
        if (halfOpenCount_ >= halfOpenMax_) return false;
        ++halfOpenCount_;
        return true;
    }
  }
  announce(stateName(breakerHalfOpen));
  return true;
}

// Must match AllowRequest's answer, but neither half-opens the breaker nor counts a trial, so
// asking uses up nothing. The answer may change once the lock is released.
bool CircuitBreaker::WouldAllow() const {
  platform::MutexLock lock(&mu_);
  switch (state_) {
    case breakerClosed:
      return true;
    case breakerOpen:
      return clock_.Monotonic() - openedAt_ >= openDuration_;
    case breakerHalfOpen:
      return halfOpenCount_ < halfOpenMax_;
  }
  return true;
}

std::int64_t CircuitBreaker::RetryAfterSeconds() const {
  platform::MutexLock lock(&mu_);
  if (state_ != breakerOpen) return 1;
  const auto left = openDuration_ - (clock_.Monotonic() - openedAt_);
  // Rounded up so that nobody is told to come back early: 30 s open with 10.2 s gone leaves 19.8,
  // given as 20. Once the time is up, left is zero or less and the result is 1.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return seconds < 1 ? 1 : seconds;
}

void CircuitBreaker::RecordSuccess() {
  {
    platform::MutexLock lock(&mu_);
    requests_.Add(clock_.Monotonic());
    if (state_ != breakerHalfOpen) return;
    state_ = breakerClosed;
    // The trial just added goes too, so the closed breaker counts from zero and errors from before
    // the opening cannot reopen it.
    requests_.Clear();
    errors_.Clear();
  }
  announce(stateName(breakerClosed));
}

void CircuitBreaker::RecordError() {
  {
    platform::MutexLock lock(&mu_);
    const TimePoint now = clock_.Monotonic();
    requests_.Add(now);
    errors_.Add(now);
    switch (state_) {
      case breakerHalfOpen:
        break;
      case breakerClosed:
        // The outcome just added keeps the divisor above zero. With a minimum of 10 and a
        // threshold of 0.5, 5 errors in 10 outcomes open the breaker, while 9 in 9 do not.
        if (!(requests_.Count() >= minRequests_ &&
              static_cast<double>(errors_.Count()) / static_cast<double>(requests_.Count()) >=
                  errorRateThreshold_)) {
          return;
        }
        break;
      case breakerOpen:
        // A late error leaves openedAt_ alone, so it does not lengthen the wait.
        return;
    }
    state_ = breakerOpen;
    openedAt_ = now;
  }
  announce(stateName(breakerOpen));
}

void CircuitBreaker::Reconfigure(double errorRateThreshold, std::int64_t minRequests, std::int64_t windowSeconds,
                                 std::chrono::seconds openDuration, std::int64_t halfOpenMax) {
  // State, windows and openedAt_ stay, so a breaker already open is held to the new duration,
  // counted from its old opening time.
  platform::MutexLock lock(&mu_);
  errorRateThreshold_ = errorRateThreshold;
  minRequests_ = minRequests;
  window_ = std::chrono::seconds(windowSeconds);
  openDuration_ = openDuration;
  halfOpenMax_ = halfOpenMax;
}

std::string CircuitBreaker::State() const {
  platform::MutexLock lock(&mu_);
  return stateName(state_);
}

std::unique_ptr<CircuitBreaker> NewCircuitBreaker(double errorRate, std::int64_t minRequests,
                                                  std::int64_t windowSec, std::int64_t openSec,
                                                  std::int64_t halfOpenMax,
                                                  const platform::Clock& clock) {
  return std::make_unique<CircuitBreaker>(errorRate, minRequests, windowSec,
                                          std::chrono::seconds(openSec), halfOpenMax, clock);
}

}  // namespace orvane::scheduler
