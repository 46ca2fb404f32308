// CircuitBreaker stops new chat requests after too many recent executions
// failed, waits a fixed time, then lets a few trial requests through and
// closes again on the first success. One breaker guards what its owner
// decides: all backends together, or one key of a BreakerSet.
//
// Outcomes are kept as monotonic time points in a sliding window, oldest
// first. Old entries are dropped only when a request asks to pass
// (AllowRequest); the error share judged by RecordError therefore counts what
// the last AllowRequest kept plus everything recorded since. Outcomes within
// the same 10 ms share one entry, timed at the end of those 10 ms, so the
// window holds at most one entry per 10 ms whatever the request rate (at
// 10,000 requests a second, one per outcome would be 600,000 entries, about
// 5 MB, for the default minute, kept until the next request); an outcome
// counts up to 10 ms longer than the window, never shorter.
//
// Owned by the server; it outlives configuration reloads, which change its
// settings in place (Reconfigure) and keep its state and windows, so outcomes
// of requests admitted before a reload count on the same breaker.
//
// Thread-safe: mu_ guards the settings and all mutable state, and each
// operation holds it for its whole step. The transition listener is called
// after mu_ is released, on the thread whose call moved the state. The clock
// must outlive the breaker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/platform/mutex.h"

namespace orvane::scheduler {

class CircuitBreaker {
 public:
  // Told the new state ("open", "half_open", "closed") once per change.
  using TransitionListener = std::function<void(std::string_view state)>;

  CircuitBreaker(double errorRateThreshold, std::int64_t minRequests, std::int64_t windowSeconds,
                 std::chrono::seconds openDuration, std::int64_t halfOpenMax,
                 const platform::Clock& clock, TransitionListener onTransition = {})
      : clock_(clock),
        onTransition_(std::move(onTransition)),
        errorRateThreshold_(errorRateThreshold),
        minRequests_(minRequests),
        window_(windowSeconds),
        openDuration_(openDuration),
        halfOpenMax_(halfOpenMax) {}
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Closed: yes. Open: no until openDuration has passed since it opened; the
  // first request after that turns it half-open and passes without being
  // counted. Half-open: up to halfOpenMax further requests pass.
  bool AllowRequest() EXCLUDES(mu_);
  // What AllowRequest would answer now, without counting or moving anything.
  bool WouldAllow() const EXCLUDES(mu_);
  // A success closes a half-open breaker and forgets every outcome.
  void RecordSuccess() EXCLUDES(mu_);
  // An error reopens a half-open breaker; a closed one opens once the window
  // holds at least minRequests outcomes and the error share reaches the
  // threshold.
  void RecordError() EXCLUDES(mu_);
  // Whole seconds, rounded up and at least 1, until an open breaker lets a
  // trial request through; 1 when it is not open (half-open: the trial slots
  // free up as soon as a trial ends).
  std::int64_t RetryAfterSeconds() const;
  // "closed", "open" or "half_open"; for diagnostics only.
  std::string State() const;

  // Replaces the settings, keeping the state and the recorded outcomes: an
  // open breaker waits out the new open duration from when it opened, a
  // half-open one admits trials up to the new maximum, and the next
  // AllowRequest drops what lies outside the new window. The next judgement
  // of a closed breaker uses the new threshold and minimum.
  void Reconfigure(double errorRateThreshold, std::int64_t minRequests, std::int64_t windowSeconds,
                   std::chrono::seconds openDuration, std::int64_t halfOpenMax) EXCLUDES(mu_);

 private:
  enum breakerState { breakerClosed = 0, breakerOpen = 1, breakerHalfOpen = 2 };
  using TimePoint = std::chrono::steady_clock::time_point;

  // Outcomes of one kind in the window: counts per 10 ms tick, oldest first.
  class Window {
   public:
    using Ticks = std::chrono::duration<std::int64_t, std::centi>;  // 10 ms each
    void Add(TimePoint at);
    // Drops the ticks strictly earlier than `cutoff`; a tick exactly at the
    // cutoff stays.
    void PruneBefore(TimePoint cutoff);
    void Clear();
    std::int64_t Count() const { return count_; }

   private:
    struct Tick {
      TimePoint end;  // the outcomes' time, rounded up to the tick
      std::int64_t count;
    };
    std::deque<Tick> ticks_;
    std::int64_t count_ = 0;
  };

  // The name of a state, as State reports it.
  static const char* stateName(breakerState s);
  // Tells the listener of a move to `to`; nothing when `to` is null.
  void announce(const char* to) const;

  // Constant after construction.
  const platform::Clock& clock_;
  const TransitionListener onTransition_;

  mutable platform::Mutex mu_;
  // The settings.
  double errorRateThreshold_ GUARDED_BY(mu_);
  std::int64_t minRequests_ GUARDED_BY(mu_);
  std::chrono::seconds window_ GUARDED_BY(mu_);
  std::chrono::seconds openDuration_ GUARDED_BY(mu_);
  std::int64_t halfOpenMax_ GUARDED_BY(mu_);
  // The state.
  Window requests_ GUARDED_BY(mu_);  // every outcome
  Window errors_ GUARDED_BY(mu_);    // errors only
  breakerState state_ GUARDED_BY(mu_) = breakerClosed;
  TimePoint openedAt_ GUARDED_BY(mu_);
  std::int64_t halfOpenCount_ GUARDED_BY(mu_) = 0;
};

// A closed breaker with empty windows; openSec is the open duration in seconds.
std::unique_ptr<CircuitBreaker> NewCircuitBreaker(double errorRate, std::int64_t minRequests,
                                                  std::int64_t windowSec, std::int64_t openSec,
                                                  std::int64_t halfOpenMax,
                                                  const platform::Clock& clock = platform::RealClock());

}  // namespace orvane::scheduler
