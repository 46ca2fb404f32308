// The metrics page of a gateway that has recorded nothing, family by family,
// as the registry's unit tests and the whole-process tests expect it: one
// copy of the HELP and TYPE texts for both.
#pragma once

#include <string>
#include <string_view>

namespace orvane::testutil {

// The two lines that open a family.
inline std::string MetricsHead(std::string_view name, std::string_view type, std::string_view help) {
  // A string_view can't be joined to a std::string with +, and the name is needed in both lines,
  // so it is copied once.
  const std::string n(name);
  // Both lines end with a line feed, so heads can be joined with nothing between them. For the
  // name "a", type "gauge" and help "b" the result is "# HELP a b", then "# TYPE a gauge".
  return "# HELP " + n + " " + std::string(help) + "\n# TYPE " + n + " " + std::string(type) + "\n";
}
// A scalar family that has recorded nothing: its head and its zero line.
inline std::string MetricAtZero(std::string_view name, std::string_view type, std::string_view help) {
  // The sample carries no labels, so each such family takes exactly three lines of the page.
  return MetricsHead(name, type, help) + std::string(name) + " 0\n";
}

// Only a head: a family split by status has no sample to show until something is recorded, so no
// zero line follows it. The same holds for the tasks below.
inline const std::string kRequestsHead = MetricsHead(
    "orvane_requests_total", "counter",
    "Model requests by status: the intake's refusals and the answers' outcomes. A request answered by a "
    "fallback model counts as both ok and overload_fallback.");
inline const std::string kTasksHead =
    MetricsHead("orvane_tasks_total", "counter", "Admitted requests by the final state of their task.");
// Eleven families of three lines each, 33 in all. Their order is part of the expected text,
// because the page is one string: a family added or moved here must stand at the same place in the
// page it is compared with.
inline const std::string kZeroScalars =
    MetricAtZero("orvane_tokens_input_total", "counter", "Prompt tokens of ended requests, as the backends reported them.") +
    MetricAtZero("orvane_tokens_output_total", "counter", "Completion tokens of ended requests, as the backends reported them.") +
    MetricAtZero("orvane_cancellations_total", "counter", "Reserved for task cancellations; nothing counts them yet.") +
    MetricAtZero("orvane_queue_timeouts_total", "counter",
           "Reserved; queue time-outs are counted in orvane_requests_total with status queue_timeout.") +
    MetricAtZero("orvane_first_token_timeouts_total", "counter",
           "Streams whose first piece did not come within their first-token time-out.") +
    MetricAtZero("orvane_inference_timeouts_total", "counter", "Reserved for inference time-outs; nothing counts them yet.") +
    MetricAtZero("orvane_degraded_requests_total", "counter",
           "Reserved; fallback answers are counted in orvane_requests_total with status overload_fallback.") +
    MetricAtZero("orvane_queue_length", "gauge", "Requests waiting in the scheduler's queue for a running slot.") +
    MetricAtZero("orvane_running_tasks", "gauge", "Requests holding one of the scheduler's running slots.") +
    MetricAtZero("orvane_active_sessions", "gauge", "Reserved for the number of active sessions; nothing sets it yet.") +
    MetricAtZero("orvane_backpressure_level", "gauge", "Reserved for the backpressure level (0 to 3); nothing sets it yet.");
// Although the type is histogram, a fresh page is expected to hold no bucket, sum or count lines
// for it, just these two.
inline const std::string kGatewayLatencyHead =
    MetricsHead("orvane_gateway_latency", "histogram",
                "Reserved gateway latency buckets in milliseconds; nothing records them yet "
                "(see orvane_request_duration_seconds).");
inline const std::string kFirstTokenLatencyHead =
    MetricsHead("orvane_first_token_latency", "histogram",
                "Reserved first-token latency buckets in milliseconds; nothing records them yet "
                "(see orvane_time_to_first_token_seconds).");
// Joined during static initialization, so it must stay below the two strings it reads; placed
// above them, it would copy strings not yet constructed.
inline const std::string kLatencyHeads = kGatewayLatencyHead + kFirstTokenLatencyHead;
// The first of the per-model families, where the ones whose values vary
// from run to run begin.
inline const std::string kModelRequestsHead =
    MetricsHead("orvane_model_requests_total", "counter",
         "Model requests that ended, by logical model and status (one status per request).");
// Begins with kModelRequestsHead itself, so that string also marks where this block starts within
// a whole page. Again these are heads without samples, and their order counts.
inline const std::string kModelFamilyHeads =
    kModelRequestsHead +
    MetricsHead("orvane_model_tokens_total", "counter", "Tokens the backends reported, by logical model and direction.") +
    MetricsHead("orvane_request_duration_seconds", "histogram",
         "Model requests from admission to their end, by logical model and outcome.") +
    MetricsHead("orvane_time_to_first_token_seconds", "histogram",
         "Streams from admission to their first event, by logical model.") +
    MetricsHead("orvane_queue_wait_seconds", "histogram", "Waits for a running slot, handed out or timed out, by priority.") +
    MetricsHead("orvane_backend_request_duration_seconds", "histogram",
         "Backend calls of one request, a fallback's included, by logical model.") +
    MetricsHead("orvane_backend_errors_total", "counter",
                "Failed backend calls (connection errors, 5xx answers, time-outs, broken streams), by "
                "logical model and the instance's endpoint.") +
    MetricsHead("orvane_backend_in_flight", "gauge",
                "Backend calls in flight, by logical model and the instance's endpoint.") +
    MetricsHead("orvane_backend_health_transitions_total", "counter",
                "Moves of a backend instance's own breaker, by provider and endpoint and the state it "
                "moved to (open: out of rotation).");

// The page of a registry nothing was recorded in, with `scalars` in the place
// of the zero scalars.
inline std::string FreshMetricsPage(std::string_view scalars = kZeroScalars) {
  // `scalars` replaces the whole zero block and is not merged into it: a test expecting a queue
  // length of 2 must pass the text of all eleven families, with only that value changed. The heads
  // before and after it stay as they are, so the result fits only while no labelled family has a
  // sample.
  return std::string(kRequestsHead) + std::string(kTasksHead) + std::string(scalars) +
         kLatencyHeads + kModelFamilyHeads;
}

}  // namespace orvane::testutil
