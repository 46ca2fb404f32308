#include "internal/observability/metrics.h"

#include <string>
#include <string_view>
#include <utility>

namespace orvane::observability {
namespace {

using LabelledCounts = std::map<std::string, std::int64_t, std::less<>>;

// The latency buckets: upper bound in milliseconds and its "le" label value. A
// bucket counts every observation at or below its bound (cumulative, as "le"
// means in the text format); the last bucket, le="+Inf", counts all
// observations.
struct LatencyBucket {
  std::int64_t boundMs;
  std::string_view label;
};
constexpr LatencyBucket kLatencyBuckets[] = {
    {5, "5"},         {10, "10"},       {25, "25"},       {50, "50"},     {100, "100"},
    {250, "250"},     {500, "500"},     {1000, "1000"},   {2500, "2500"}, {5000, "5000"},
    {10000, "10000"}, {30000, "30000"}, {60000, "60000"},
};
constexpr std::string_view kInfBucket = "+Inf";

// The maps are keyed by the label value alone, so an update finds its entry
// without building the label text; the text is written only by a scrape.
void increment(LabelledCounts& counts, std::string_view value) {
  const auto it = counts.find(value);
  if (it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(value), 1);
  }
}

void appendValue(std::string& out, std::string_view name, std::int64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// One line per entry: name{labelName="value"} count. Label values written
// between double quotes must have backslash, double quote and line feed
// escaped, or one odd value would break the whole scrape.
void appendLabelled(std::string& out, std::string_view name, std::string_view labelName,
                    const LabelledCounts& counts) {
  for (const auto& [value, count] : counts) {
    out.append(name).append("{").append(labelName).append("=\"");
    for (const char c : value) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out.push_back(c);
      }
    }
    out.append("\"} ").append(std::to_string(count)).append("\n");
  }
}

void observeLatency(LabelledCounts& buckets, std::int64_t ms) {
  for (const LatencyBucket& bucket : kLatencyBuckets) {
    if (ms <= bucket.boundMs) increment(buckets, bucket.label);
  }
  increment(buckets, kInfBucket);
}

}  // namespace

void Metrics::IncRequest(std::string_view status) {
  platform::WriterMutexLock lock(&mu_);
  increment(requestsTotal_, status);
}

void Metrics::IncTask(std::string_view state) {
  platform::WriterMutexLock lock(&mu_);
  increment(tasksTotal_, state);
}

void Metrics::AddTokens(std::int64_t input, std::int64_t output) {
  tokensInputTotal_.fetch_add(input, std::memory_order_relaxed);
  tokensOutputTotal_.fetch_add(output, std::memory_order_relaxed);
}

void Metrics::SetQueueLength(std::int64_t n) { queueLength_.store(n, std::memory_order_relaxed); }
void Metrics::SetRunningTasks(std::int64_t n) { runningTasks_.store(n, std::memory_order_relaxed); }

void Metrics::ReadSchedulerGaugesFrom(GaugeReader queueLength, GaugeReader runningTasks) {
  queueLengthReader_ = std::move(queueLength);
  runningTasksReader_ = std::move(runningTasks);
}
void Metrics::IncCancellation() { cancellationsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::IncDegraded() { degradedRequestsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::IncFirstTokenTimeout() { firstTokenTimeoutsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::IncInferenceTimeout() { inferenceTimeoutsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::IncQueueTimeout() { queueTimeoutsTotal_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::SetActiveSessions(std::int64_t n) { activeSessions_.store(n, std::memory_order_relaxed); }
void Metrics::SetBackpressureLevel(std::int64_t n) { backpressureLevel_.store(n, std::memory_order_relaxed); }

void Metrics::ObserveGatewayLatency(std::int64_t ms) {
  platform::WriterMutexLock lock(&mu_);
  observeLatency(gatewayLatencyBuckets_, ms);
}

void Metrics::ObserveFirstTokenLatency(std::int64_t ms) {
  platform::WriterMutexLock lock(&mu_);
  observeLatency(firstTokenLatencyBuckets_, ms);
}

std::string Metrics::Exposition() const {
  std::string out;
  {
    platform::ReaderMutexLock lock(&mu_);
    appendLabelled(out, "orvane_requests_total", "status", requestsTotal_);
    appendLabelled(out, "orvane_tasks_total", "state", tasksTotal_);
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
  for (const auto& [name, value] : scalars) {
    std::int64_t v = value->load(std::memory_order_relaxed);
    if (value == &queueLength_ && queueLengthReader_) v = queueLengthReader_();
    if (value == &runningTasks_ && runningTasksReader_) v = runningTasksReader_();
    appendValue(out, name, v);
  }

  {
    platform::ReaderMutexLock lock(&mu_);
    appendLabelled(out, "orvane_gateway_latency_bucket", "le", gatewayLatencyBuckets_);
    appendLabelled(out, "orvane_first_token_latency_bucket", "le", firstTokenLatencyBuckets_);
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
