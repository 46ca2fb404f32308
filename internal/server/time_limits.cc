/*
 * Works out one request's limits from the timeouts its client sent and the server's configuration,
 * then derives the queue wait and the end of a backend call from them. LimitsFor refuses negative
 * members before it caps anything; the two methods only read the finished values.
 */
#include "internal/server/time_limits.h"

#include <algorithm>
#include <string>

namespace orvane::server {
namespace {

using Millis = RequestLimits::Millis;

// The client's value capped by `max`, or unset when it gave none.
std::optional<Millis> capped(std::int64_t asked, std::int64_t max) {
  // Zero counts as not asked, so `max` is a ceiling and never a default: asked 999999 with a
  // maximum of 120000 gives 120000 ms, asked 0 gives unset.
  if (asked <= 0) return std::nullopt;
  return Millis(std::min(asked, max));
}

}  // namespace

Millis RequestLimits::QueueWait() const { return total ? std::min(queue, *total) : queue; }

std::optional<std::chrono::steady_clock::time_point> RequestLimits::CallEnd(
    std::chrono::steady_clock::time_point created, std::chrono::steady_clock::time_point start,
    std::optional<Millis> callLimit) const {
  std::optional<std::chrono::steady_clock::time_point> end;
  if (callLimit) end = start + *callLimit;
  // With a call starting 300 ms after `created` and a total of 1000 ms, a call limit of 2000 ms
  // ends at 1000 and one of 200 ms at 500, both counted from `created`.
  if (total && (!end || created + *total < *end)) end = created + *total;
  return end;
}

platform::Result<RequestLimits> LimitsFor(const config::TimeoutConfig& cfg,
                                         const std::optional<api::RequestTimeouts>& asked) {
  const api::RequestTimeouts t = asked.value_or(api::RequestTimeouts{});
  const struct {
    const char* name;
    std::int64_t value;
  } members[] = {{"queue_ms", t.QueueMs},
                 {"first_token_ms", t.FirstTokenMs},
                 {"inference_ms", t.InferenceMs},
                 {"total_ms", t.TotalMs}};
  // Must come before the capping, which would take a negative value for one not asked.
  for (const auto& m : members) {
    if (m.value < 0) return platform::Error::New(std::string("timeouts.") + m.name + " must not be negative");
  }

  RequestLimits out;
  out.queue = capped(t.QueueMs, cfg.max_queue_ms).value_or(Millis(cfg.default_queue_ms));
  out.streamInference = capped(t.InferenceMs, cfg.max_inference_ms);
  out.inference = out.streamInference.value_or(Millis(cfg.default_inference_ms));
  out.firstToken = capped(t.FirstTokenMs, cfg.max_first_token_ms);
  if (cfg.stream_limits) {
    if (!out.firstToken) out.firstToken = Millis(cfg.default_first_token_ms);
    out.idle = Millis(cfg.default_idle_ms);
  }
  out.total = capped(t.TotalMs, cfg.max_total_ms);
  // Reads what was asked, not `out`, where a configured first-token default may already stand. A
  // queue limit is left out because it ends before the backend is called.
  out.clientChose = t.FirstTokenMs > 0 || t.InferenceMs > 0 || t.TotalMs > 0;
  return out;
}

}  // namespace orvane::server
