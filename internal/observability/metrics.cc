#include "internal/observability/metrics.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace orvane::observability {
namespace {

using LabelledCounts = std::map<std::string, std::int64_t, std::less<>>;

// Upper bounds, in milliseconds, of the latency buckets. A bucket counts every
// observation at or below its bound (cumulative, as the "le" label means in
// the text format); the last bucket, le="+Inf", counts all observations.
constexpr std::array<std::int64_t, 13> kLatencyBoundsMs = {5,    10,   25,   50,    100,   250,  500,
                                                           1000, 2500, 5000, 10000, 30000, 60000};

// Label values written between double quotes must have backslash, double quote
// and line feed escaped, or one odd value would break the whole scrape.
std::string labelText(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 3);
  out.append(name).append("=\"");
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

void increment(LabelledCounts& counts, std::string_view label) {
  const auto it = counts.find(label);
  if (it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(label), 1);
  }
}

void appendLine(std::string& out, std::string_view name, std::string_view label, std::int64_t value) {
  out.append(name);
  if (!label.empty()) out.append("{").append(label).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

// Labels of the buckets one observation of `ms` falls into.
std::vector<std::string> latencyLabels(std::int64_t ms) {
  std::vector<std::string> labels;
  for (const std::int64_t bound : kLatencyBoundsMs) {
    if (ms <= bound) labels.push_back(labelText("le", std::to_string(bound)));
  }
  labels.push_back(labelText("le", "+Inf"));
  return labels;
}

}  // namespace

void Metrics::IncRequest(std::string_view status) {
  const std::string label = labelText("status", status);
  platform::WriterMutexLock lock(&mu_);
  increment(requestsTotal_, label);
}

void Metrics::IncTask(std::string_view state) {
  const std::string label = labelText("state", state);
  platform::WriterMutexLock lock(&mu_);
  increment(tasksTotal_, label);
}

void Metrics::AddTokens(std::int64_t input, std::int64_t output) {
  tokensInputTotal_.fetch_add(input, std::memory_order_relaxed);
  tokensOutputTotal_.fetch_add(output, std::memory_order_relaxed);
}

void Metrics::SetQueueLength(std::int64_t n) { queueLength_.store(n, std::memory_order_relaxed); }
void Metrics::SetRunningTasks(std::int64_t n) { runningTasks_.store(n, std::memory_order_relaxed); }
void Metrics::IncCancellation() { cancellationsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::IncDegraded() { degradedRequestsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::IncFirstTokenTimeout() { firstTokenTimeoutsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::IncInferenceTimeout() { inferenceTimeoutsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::IncQueueTimeout() { queueTimeoutsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::SetActiveSessions(std::int64_t n) { activeSessions_.store(n, std::memory_order_relaxed); }
void Metrics::SetBackpressureLevel(std::int64_t n) { backpressureLevel_.store(n, std::memory_order_relaxed); }

void Metrics::ObserveGatewayLatency(std::int64_t ms) {
  const auto labels = latencyLabels(ms);
  platform::WriterMutexLock lock(&mu_);
  for (const std::string& label : labels) increment(gatewayLatencyBuckets_, label);
}

void Metrics::ObserveFirstTokenLatency(std::int64_t ms) {
  const auto labels = latencyLabels(ms);
  platform::WriterMutexLock lock(&mu_);
  for (const std::string& label : labels) increment(firstTokenLatencyBuckets_, label);
}

std::string Metrics::Exposition() const {
  std::string out;
  {
    platform::ReaderMutexLock lock(&mu_);
    for (const auto& [label, count] : requestsTotal_) appendLine(out, "orvane_requests_total", label, count);
    for (const auto& [label, count] : tasksTotal_) appendLine(out, "orvane_tasks_total", label, count);
  }

  const std::pair<std::string_view, const std::atomic<std::int64_t>*> scalars[] = {
      {"orvane_tokens_input_total", &tokensInputTotal_},
      {"orvane_tokens_output_total", &tokensOutputTotal_},
      {"orvane_cancellations_total", &cancellationsTotal_},
      {"orvane_queue_timeouts_total", &queueTimeoutsTotal_},
      {"orvane_first_token_timeouts_total", &firstTokenTimeoutsTotal_},
      {"orvane_inference_timeouts_total", &inferenceTimeoutsTotal_},
      {"orvane_degraded_requests_total", &degradedRequestsTotal_},
      {"orvane_queue_length", &queueLength_},
      {"orvane_running_tasks", &runningTasks_},
      {"orvane_active_sessions", &activeSessions_},
      {"orvane_backpressure_level", &backpressureLevel_},
  };
  for (const auto& [name, value] : scalars) appendLine(out, name, "", value->load(std::memory_order_relaxed));

  {
    platform::ReaderMutexLock lock(&mu_);
    for (const auto& [label, count] : gatewayLatencyBuckets_) {
      appendLine(out, "orvane_gateway_latency_bucket", label, count);
    }
    for (const auto& [label, count] : firstTokenLatencyBuckets_) {
      appendLine(out, "orvane_first_token_latency_bucket", label, count);
    }
  }
  return out;
}

platform::Handler Metrics::Handler() const {
  return [this](platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    // A client that went away mid-scrape needs no answer.
    (void)w.Write(Exposition());
  };
}

}  // namespace orvane::observability
