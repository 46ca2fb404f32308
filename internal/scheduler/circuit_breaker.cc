#include "internal/scheduler/circuit_breaker.h"

namespace orvane::scheduler {
namespace {

// Drops entries strictly earlier than `cutoff` from the front; an entry
// exactly at the cutoff stays.
void pruneBefore(std::deque<std::chrono::steady_clock::time_point>* times,
                 std::chrono::steady_clock::time_point cutoff) {
  while (!times->empty() && times->front() < cutoff) times->pop_front();
}

}  // namespace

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
    pruneBefore(&requests_, now - window_);
    pruneBefore(&errors_, now - window_);
    switch (state_) {
      case breakerClosed:
        return true;
      case breakerOpen:
        if (now - openedAt_ < openDuration_) return false;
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
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return seconds < 1 ? 1 : seconds;
}

void CircuitBreaker::RecordSuccess() {
  {
    platform::MutexLock lock(&mu_);
    requests_.push_back(clock_.Monotonic());
    if (state_ != breakerHalfOpen) return;
    state_ = breakerClosed;
    requests_.clear();
    errors_.clear();
  }
  announce(stateName(breakerClosed));
}

void CircuitBreaker::RecordError() {
  {
    platform::MutexLock lock(&mu_);
    const TimePoint now = clock_.Monotonic();
    requests_.push_back(now);
    errors_.push_back(now);
    switch (state_) {
      case breakerHalfOpen:
        break;
      case breakerClosed:
        if (!(static_cast<std::int64_t>(requests_.size()) >= minRequests_ &&
              static_cast<double>(errors_.size()) / static_cast<double>(requests_.size()) >=
                  errorRateThreshold_)) {
          return;
        }
        break;
      case breakerOpen:
        return;
    }
    state_ = breakerOpen;
    openedAt_ = now;
  }
  announce(stateName(breakerOpen));
}

void CircuitBreaker::Reconfigure(double errorRateThreshold, std::int64_t minRequests, std::int64_t windowSeconds,
                                 std::chrono::seconds openDuration, std::int64_t halfOpenMax) {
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
