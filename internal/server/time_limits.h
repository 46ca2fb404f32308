// The time limits of one chat request, decided once at intake from the
// client's own `timeouts` and the request's configuration snapshot: each value
// the client gave is capped by the server's maximum for it; a value it left
// out is the configured default where one applies (the queue wait, a
// non-streamed call, and with timeouts.stream_limits a stream's first piece
// and its idle gaps) and no limit otherwise. The adapters' own limit of one
// exchange stays the ceiling of every backend call.
//
// Which clock each limit runs on: queue_ms from the submission to the
// scheduler; first_token_ms and inference_ms from the start of the backend
// call; total_ms from the task's creation (the admission) to the end of the
// answer, so it also shortens the queue wait and the backend call.
//
// Plain values; pure functions.
#pragma once

#include <chrono>
#include <optional>

#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "pkg/api/types.h"

namespace orvane::server {

struct RequestLimits {
  using Millis = std::chrono::milliseconds;
  Millis queue{0};      // the wait for a running slot
  Millis inference{0};  // one non-streamed backend call
  // A stream's whole backend exchange: only when the client asked for one,
  // since a stream is otherwise bounded by its client and the adapter.
  std::optional<Millis> streamInference;
  std::optional<Millis> firstToken;  // streams only: a non-streamed call has no first token
  std::optional<Millis> idle;        // streams only: longest gap between backend chunks
  std::optional<Millis> total;
  // The client asked for a first-token, inference or total limit of its own:
  // a stream that passes one says nothing of the backend's health.
  bool clientChose = false;

  // The queue wait, shortened to fit the total limit.
  Millis QueueWait() const;
  // When a backend call that starts at `start` must end: its own limit
  // (`callLimit`, unset for none) or the total limit counted from `created`,
  // whichever comes first; unset when neither applies.
  std::optional<std::chrono::steady_clock::time_point> CallEnd(std::chrono::steady_clock::time_point created,
                                                               std::chrono::steady_clock::time_point start,
                                                               std::optional<Millis> callLimit) const;
};

// The limits of a request that asked for `asked` (absent or 0 members: not
// asked). Fails for a negative value: "timeouts.<member> must not be
// negative", e.g. "timeouts.first_token_ms must not be negative".
platform::Result<RequestLimits> LimitsFor(const config::TimeoutConfig& cfg,
                                         const std::optional<api::RequestTimeouts>& asked);

}  // namespace orvane::server
