// RateLimiter counts what each limited key and each capped tenant uses
// against its limits: requests per minute, tokens per minute (token buckets
// that refill evenly over a minute, so a full bucket is a minute's burst) and
// requests in progress at once. A key's limits are its own (from the key
// table) held to its tenant's caps; a tenant's caps (from the configuration)
// bound all its keys together. Only keys and tenants with a limit are
// counted; everything else passes untouched.
//
// The counts live in this process's memory: each gateway process counts on
// its own, and a restart starts every budget full. Owned by the server for
// the life of the process, across configuration reloads (Reconfigure gives
// new caps; what was used stays) and key reloads (a key is counted by its row
// id, and its limits are read from its identity on each request).
//
// Thread-safe: mu_ guards every budget and the caps; each call holds it for a
// few arithmetic steps and takes no other lock under it, so it never blocks a
// loop for long. A key that nothing limits is passed without taking it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "internal/admission/gate.h"
#include "internal/config/config.h"
#include "internal/platform/clock.h"
#include "internal/platform/mutex.h"

namespace orvane::auth {
struct AppIdentity;
}

namespace orvane::admission {

// Limits of one budget; 0 is none.
struct Limits {
  std::int64_t rpm = 0;
  std::int64_t tpm = 0;
  std::int64_t maxConcurrent = 0;

  bool Any() const { return rpm > 0 || tpm > 0 || maxConcurrent > 0; }
  bool operator==(const Limits&) const = default;
};

// One dimension of a budget as answered in the x-ratelimit-* headers.
struct Window {
  std::int64_t limit = 0;
  std::int64_t remaining = 0;
  std::chrono::milliseconds reset{0};  // until the bucket is full again
};

// The headers' values for a key: for each of requests and tokens, the
// tighter of the key's and its tenant's budgets; nullopt where neither has a
// limit.
struct Status {
  std::optional<Window> requests;
  std::optional<Window> tokens;
};

class RateLimiter {
 public:
  // What one admitted request took, for Refund and End.
  struct Taken {
    std::int64_t keyID = 0;
    std::string tenant;
    std::int64_t tokens = 0;  // the estimate taken from every token budget it passed
    // The limits it was taken under; a budget without any was not charged.
    Limits keyLimits;
    Limits tenantLimits;
  };

  // `clock` must outlive the limiter.
  RateLimiter(const platform::Clock& clock, config::LimitsConfig caps);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // New tenant caps; what was used stays used: a raised limit adds its
  // difference to the bucket at its next use, a lower one clips the bucket to
  // the new limit.
  void Reconfigure(config::LimitsConfig caps);

  // The limits `who` is held to: its own, each no higher than its tenant's
  // cap; and its tenant's caps.
  Limits KeyLimits(const auth::AppIdentity& who) const;
  Limits TenantLimits(const std::string& tenant) const;

  // Takes one request, `tokens` estimated tokens and a place among the
  // requests in progress from the key's budget and its tenant's, or refuses
  // with 429 "RATE_LIMITED" ("rate_limited") and takes nothing. The texts:
  //   "rate limit reached: <n> requests per minute for this key"
  //   "rate limit reached: <n> tokens per minute for this key"
  //   "rate limit reached: <n> requests at once for this key"
  // and the same "for tenant <id>". A token budget lets a request pass while
  // it holds its estimate (or is full, for an estimate above the whole
  // limit), and may then go below zero. Retry-After is the whole seconds
  // until the budget that refused could pass it (at least 1).
  std::variant<Taken, Refusal> Take(const auth::AppIdentity& who, std::int64_t tokens);
  // Gives back everything `t` took.
  void Refund(const Taken& t);
  // The request of `t` ended having used `usedTokens`: the token budgets get
  // the difference to the estimate (back or charged), and its place among
  // the requests in progress is freed.
  void End(const Taken& t, std::int64_t usedTokens);
  // The budgets of `who` now; nullopt when neither it nor its tenant has a
  // limit.
  std::optional<Status> Describe(const auth::AppIdentity& who) const;

 private:
  // A bucket of one per-minute limit: full at the limit, refilling limit/60
  // per second.
  struct Bucket {
    double level = 0;
    std::chrono::steady_clock::time_point at{};
    std::int64_t limit = 0;  // the limit of the last refill
    bool started = false;    // a fresh bucket starts full
  };
  struct Budget {
    Bucket requests;
    Bucket tokens;
    std::int64_t running = 0;
  };
  using Time = std::chrono::steady_clock::time_point;

  static double levelAt(const Bucket& b, std::int64_t limit, Time now);
  static void refill(Bucket& b, std::int64_t limit, Time now);
  static std::optional<Refusal> refusal(Budget& b, const Limits& l, std::int64_t tokens, Time now,
                                        const std::string& whose);
  static void charge(Budget& b, const Limits& l, std::int64_t tokens, Time now);
  Limits tenantLimitsLocked(const std::string& tenant) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Limits keyLimitsLocked(const auth::AppIdentity& who) const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Whether a key's own limits or any tenant cap could limit `who`; read
  // without the lock, so that the requests of keys nothing limits (the
  // usual case) never take it.
  bool mayLimit(const auth::AppIdentity& who) const;

  // Constant after construction.
  const platform::Clock& clock_;
  // Whether caps_ caps any tenant: written under mu_, read without it. A
  // request that reads it during a reload is judged by the caps before or
  // after it, as one under the lock would be.
  std::atomic<bool> anyTenantCap_;

  mutable platform::Mutex mu_;
  config::LimitsConfig caps_ GUARDED_BY(mu_);
  // Budgets are made on first use and kept (one per limited key row and
  // capped tenant, so bounded by the key table and the configuration).
  std::unordered_map<std::int64_t, Budget> keys_ GUARDED_BY(mu_);  // by key row id
  std::unordered_map<std::string, Budget> tenants_ GUARDED_BY(mu_);
};

// A duration as the x-ratelimit-reset-* headers write it: "0s", "250ms",
// "1s", "1.5s", "6m0s", "1h0m0s".
std::string FormatReset(std::chrono::milliseconds d);

}  // namespace orvane::admission
