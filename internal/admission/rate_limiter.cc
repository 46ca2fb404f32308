/*
 * Meters keys and tenants with token buckets and running counts, held in two maps under mu_. Take
 * works out both sets of limits, tests both budgets through refusal and only then charges them;
 * its Taken carries those limits and the estimate to Refund or End, which settle the budgets that
 * were charged. No timer fills the buckets: levelAt derives the level from the time passed, refill
 * stores it before a change, and Describe only reads it.
 */
#include "internal/admission/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/auth/authenticator.h"
#include "internal/handler/errors.h"

namespace orvane::admission {
namespace {

constexpr double kSecondsPerWindow = 60;
// Refill arithmetic in doubles: a bucket that is whole up to rounding passes.
constexpr double kSlack = 1e-9;

// `perMinute` must be above 0, as the callers have checked. 200 tokens missing at 1000 a minute
// give 12 s; the slack keeps a rounding error from turning that into 13.
std::int64_t retryAfter(double missing, std::int64_t perMinute) {
  const double seconds = missing * kSecondsPerWindow / static_cast<double>(perMinute);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds - kSlack)));
}

// The tighter of a key's own value and its tenant's cap; 0 is none.
std::int64_t tighter(const std::optional<std::int64_t>& own, std::int64_t cap) {
  // An own value of 0 or less counts as unset, so it cannot lift the tenant's cap: own 0 with cap
  // 3 gives 3.
  if (!own || *own <= 0) return cap;
  return cap > 0 ? std::min(*own, cap) : *own;
}

// True even when the only cap is another tenant's. That costs a lock, not a wrong refusal, since
// Take then looks up the exact limits.
bool anyCap(const config::LimitsConfig& caps) {
  auto set = [](const config::TenantLimitsConfig& c) { return c.rpm > 0 || c.tpm > 0 || c.max_concurrent > 0; };
  if (set(caps.default_tenant)) return true;
  for (const auto& [tenant, c] : caps.tenants) {
    if (set(c)) return true;
  }
  return false;
}

}  // namespace

// anyTenantCap_ is declared before caps_, so anyCap reads `caps` before it is moved from; swapping
// the members would break this.
RateLimiter::RateLimiter(const platform::Clock& clock, config::LimitsConfig caps)
    : clock_(clock), anyTenantCap_(anyCap(caps)), caps_(std::move(caps)) {}

void RateLimiter::Reconfigure(config::LimitsConfig caps) {
  platform::MutexLock lock(&mu_);
  anyTenantCap_.store(anyCap(caps), std::memory_order_relaxed);
  caps_ = std::move(caps);
}

bool RateLimiter::mayLimit(const auth::AppIdentity& who) const {
  const auth::KeyLimits& own = who.Limits;
  return own.RPM.value_or(0) > 0 || own.TPM.value_or(0) > 0 || own.MaxConcurrent.value_or(0) > 0 ||
         anyTenantCap_.load(std::memory_order_relaxed);
}

Limits RateLimiter::tenantLimitsLocked(const std::string& tenant) const {
  auto it = caps_.tenants.find(tenant);
  // A listed tenant's entry replaces the default as a whole: a 0 in it means no cap, even where
  // the default has one.
  const config::TenantLimitsConfig& c = it != caps_.tenants.end() ? it->second : caps_.default_tenant;
  return Limits{c.rpm, c.tpm, c.max_concurrent};
}

Limits RateLimiter::keyLimitsLocked(const auth::AppIdentity& who) const {
  const Limits cap = tenantLimitsLocked(who.TenantID);
  return Limits{tighter(who.Limits.RPM, cap.rpm), tighter(who.Limits.TPM, cap.tpm),
                tighter(who.Limits.MaxConcurrent, cap.maxConcurrent)};
}

Limits RateLimiter::KeyLimits(const auth::AppIdentity& who) const {
  platform::MutexLock lock(&mu_);
  return keyLimitsLocked(who);
}

Limits RateLimiter::TenantLimits(const std::string& tenant) const {
  platform::MutexLock lock(&mu_);
  return tenantLimitsLocked(tenant);
}

double RateLimiter::levelAt(const Bucket& b, std::int64_t limit, Time now) {
  const double full = static_cast<double>(limit);
  if (!b.started) return full;
  const double seconds = std::chrono::duration<double>(now - b.at).count();
  const double raised = static_cast<double>(std::max<std::int64_t>(0, limit - b.limit));
  // The time passed refills at the new limit's rate. An empty bucket raised from 2 to 5 holds 3 at
  // once; a lowered limit clips through min. Negative elapsed time counts as 0, as `now` is read
  // before the lock and may be older than b.at.
  return std::min(full, b.level + raised + std::max(0.0, seconds) * full / kSecondsPerWindow);
}

void RateLimiter::refill(Bucket& b, std::int64_t limit, Time now) {
  // The level comes first, because levelAt needs the old `at` and `limit` that the next lines
  // overwrite.
  b.level = levelAt(b, limit, now);
  b.at = now;
  b.limit = limit;
  b.started = true;
}

// Refills the buckets but takes nothing, so a request refused by a later test leaves no charge.
// The first limit that fails names the refusal.
std::optional<Refusal> RateLimiter::refusal(Budget& b, const Limits& l, std::int64_t tokens, Time now,
                                            const std::string& whose) {
  auto refuse = [&](std::int64_t n, const char* what, std::int64_t retry) {
    return Refusal{handler::CodeRateLimited, "rate limit reached: " + std::to_string(n) + " " + what + " for " + whose,
                   "rate_limited", retry};
  };
  if (l.rpm > 0) {
    refill(b.requests, l.rpm, now);
    if (b.requests.level + kSlack < 1) {
      return refuse(l.rpm, "requests per minute", retryAfter(1 - b.requests.level, l.rpm));
    }
  }
  if (l.tpm > 0) {
    refill(b.tokens, l.tpm, now);
    // At least 1, so an estimate of 0 is still refused while the bucket is in debt; at most the
    // limit, so 5000 against a limit of 1000 passes a full bucket instead of never.
    const double need = static_cast<double>(std::max<std::int64_t>(1, std::min(tokens, l.tpm)));
    if (b.tokens.level + kSlack < need) {
      return refuse(l.tpm, "tokens per minute", retryAfter(need - b.tokens.level, l.tpm));
    }
  }
  // No rate tells when a running request will end, so the wait is the minimum of 1 s.
  if (l.maxConcurrent > 0 && b.running >= l.maxConcurrent) return refuse(l.maxConcurrent, "requests at once", 1);
  return std::nullopt;
}

void RateLimiter::charge(Budget& b, const Limits& l, std::int64_t tokens, Time now) {
  if (l.rpm > 0) {
    refill(b.requests, l.rpm, now);
    b.requests.level -= 1;
  }
  if (l.tpm > 0) {
    refill(b.tokens, l.tpm, now);
    // The whole estimate is taken, not the clipped `need`: 5000 from a full 1000 leaves -4000,
    // which has to refill before the next request passes.
    b.tokens.level -= static_cast<double>(tokens);
  }
  // Counted even without a concurrency limit, to match the decrement in Refund and End.
  ++b.running;
}

std::variant<RateLimiter::Taken, Refusal> RateLimiter::Take(const auth::AppIdentity& who, std::int64_t tokens) {
  // The empty limits in this Taken make a later Refund or End leave the budgets alone.
  if (!mayLimit(who)) return Taken{who.KeyID, who.TenantID, std::max<std::int64_t>(0, tokens), {}, {}};
  const Time now = clock_.Monotonic();
  platform::MutexLock lock(&mu_);
  Taken t{who.KeyID, who.TenantID, std::max<std::int64_t>(0, tokens), keyLimitsLocked(who),
          tenantLimitsLocked(who.TenantID)};
  // Pointers into the maps stay valid here: an unordered_map keeps its elements in place on
  // insertion, and the lock is held to the end.
  Budget* key = t.keyLimits.Any() ? &keys_[t.keyID] : nullptr;
  Budget* tenant = t.tenantLimits.Any() ? &tenants_[t.tenant] : nullptr;
  if (key != nullptr) {
    if (auto r = refusal(*key, t.keyLimits, t.tokens, now, "this key")) return std::move(*r);
  }
  if (tenant != nullptr) {
    if (auto r = refusal(*tenant, t.tenantLimits, t.tokens, now, "tenant " + t.tenant)) return std::move(*r);
  }
  // Both budgets have passed by now, under the same lock, so a tenant's refusal never leaves the
  // key charged and no other thread can use up the room in between.
  if (key != nullptr) charge(*key, t.keyLimits, t.tokens, now);
  if (tenant != nullptr) charge(*tenant, t.tenantLimits, t.tokens, now);
  return t;
}

void RateLimiter::Refund(const Taken& t) {
  const Time now = clock_.Monotonic();
  platform::MutexLock lock(&mu_);
  auto giveBack = [&](Budget& b, const Limits& l) {
    if (l.rpm > 0) {
      refill(b.requests, l.rpm, now);
      // The bucket may have refilled since Take, so the sum is clipped: 600 taken from 1000, then
      // 30 s of refill, gives 900, and the refund stops at 1000 rather than 1500.
      b.requests.level = std::min<double>(static_cast<double>(l.rpm), b.requests.level + 1);
    }
    if (l.tpm > 0) {
      refill(b.tokens, l.tpm, now);
      b.tokens.level = std::min<double>(static_cast<double>(l.tpm), b.tokens.level + static_cast<double>(t.tokens));
    }
    b.running = std::max<std::int64_t>(0, b.running - 1);
  };
  if (t.keyLimits.Any()) giveBack(keys_[t.keyID], t.keyLimits);
  if (t.tenantLimits.Any()) giveBack(tenants_[t.tenant], t.tenantLimits);
}

void RateLimiter::End(const Taken& t, std::int64_t usedTokens) {
  const Time now = clock_.Monotonic();
  // Positive gives tokens back, negative charges more: an estimate of 600 with 1900 used takes
  // another 1300 and may push the level below zero. The request bucket is left alone, since a
  // request that ran stays spent.
  const double difference = static_cast<double>(t.tokens - std::max<std::int64_t>(0, usedTokens));
  platform::MutexLock lock(&mu_);
  auto settle = [&](Budget& b, const Limits& l) {
    if (l.tpm > 0) {
      refill(b.tokens, l.tpm, now);
      b.tokens.level = std::min<double>(static_cast<double>(l.tpm), b.tokens.level + difference);
    }
    b.running = std::max<std::int64_t>(0, b.running - 1);
  };
  if (t.keyLimits.Any()) settle(keys_[t.keyID], t.keyLimits);
  if (t.tenantLimits.Any()) settle(tenants_[t.tenant], t.tenantLimits);
}

std::optional<Status> RateLimiter::Describe(const auth::AppIdentity& who) const {
  if (!mayLimit(who)) return std::nullopt;
  const Time now = clock_.Monotonic();
  platform::MutexLock lock(&mu_);
  const Limits kl = keyLimitsLocked(who);
  const Limits tl = tenantLimitsLocked(who.TenantID);
  if (!kl.Any() && !tl.Any()) return std::nullopt;
  // Stands in for a budget not yet made; its unstarted buckets read as full, so describing a key
  // adds no map entry.
  const Budget none;
  auto budgetOf = [&](const auto& map, const auto& id) -> const Budget& {
    auto it = map.find(id);
    return it != map.end() ? it->second : none;
  };
  const Budget& key = budgetOf(keys_, who.KeyID);
  const Budget& tenant = budgetOf(tenants_, who.TenantID);

  // Remaining rounds down and reset rounds up, so neither promises too much: level 59.5 of 60
  // gives 59 left and 500 ms. In debt, remaining is 0 while reset still covers the debt.
  auto window = [&](const Bucket& b, std::int64_t limit) {
    const double level = levelAt(b, limit, now);
    const double missing = static_cast<double>(limit) - level;
    const double ms = missing * kSecondsPerWindow * 1000 / static_cast<double>(limit);
    return Window{limit, std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(level + kSlack))),
                  std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::max(0.0, ms - kSlack))))};
  };
  // The tighter of two windows: the one with less left, then the lower limit.
  auto pick = [](std::optional<Window> a, std::optional<Window> b) -> std::optional<Window> {
    if (!a || !b) return a ? a : b;
    if (a->remaining != b->remaining) return a->remaining < b->remaining ? a : b;
    return a->limit <= b->limit ? a : b;
  };
  auto dimension = [&](Bucket Budget::*bucket, std::int64_t Limits::*limit) {
    std::optional<Window> fromKey, fromTenant;
    // The test also keeps window from dividing by a limit of 0.
    if (kl.*limit > 0) fromKey = window(key.*bucket, kl.*limit);
    if (tl.*limit > 0) fromTenant = window(tenant.*bucket, tl.*limit);
    return pick(fromKey, fromTenant);
  };
  // With only a concurrency limit, the Status is present but both its windows are empty.
  return Status{dimension(&Budget::requests, &Limits::rpm), dimension(&Budget::tokens, &Limits::tpm)};
}

std::string FormatReset(std::chrono::milliseconds d) {
  const std::int64_t ms = std::max<std::int64_t>(0, d.count());
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  const std::int64_t hours = ms / 3'600'000;
  const std::int64_t minutes = ms / 60'000 % 60;
  const std::int64_t seconds = ms / 1000 % 60;
  const std::int64_t fraction = ms % 1000;
  std::string out;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are written, minutes follow even at 0, so 3600000 ms gives "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (fraction > 0) {
    // Adding 1000 keeps leading zeros: 50 becomes "1050", then "050", and is trimmed to "05", so
    // 1050 ms reads "1.05s". The fraction is above 0, so trimming stops at a nonzero digit.
    std::string digits = std::to_string(fraction + 1000).substr(1);  // three digits
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace orvane::admission
