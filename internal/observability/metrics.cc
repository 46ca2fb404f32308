/*
 * Collects the gateway's counters, gauges and histograms in memory and renders them as a
 * Prometheus text page. Plain totals are relaxed atomics, while series with labels live in maps
 * guarded by mu_, which updates take exclusively and a scrape takes shared. Model names pass
 * through modelLabel before they become a label, so names not given to SetModels share one series.
 * Exposition calls the registered readers for live values outside mu_, to keep the lock order, and
 * Handler serves its text over HTTP.
 */
#include "internal/observability/metrics.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <string>
#include <tuple>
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
  // LabelledCounts uses std::less<>, so a string_view can be looked up without building a
  // std::string; the key is allocated once, when the label value is first seen.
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

// Label values written between double quotes must have backslash, double
// quote and line feed escaped, or one odd value would break the whole scrape.
void appendEscaped(std::string& out, std::string_view value) {
  // A value of a"b comes out as a\"b, and a line feed as the two characters \n, so the sample
  // stays on one line.
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

// One line per entry: name{labelName="value"} count.
void appendLabelled(std::string& out, std::string_view name, std::string_view labelName,
                    const LabelledCounts& counts) {
  // A map without entries writes nothing, which leaves a family with its HELP and TYPE lines
  // alone.
  for (const auto& [value, count] : counts) {
    out.append(name).append("{").append(labelName).append("=\"");
    appendEscaped(out, value);
    out.append("\"} ").append(std::to_string(count)).append("\n");
  }
}

// The HELP and TYPE lines that open a family. The texts are constants here,
// written so that they need none of the HELP escapes.
void appendHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The per-model histograms' upper bounds in seconds, from a quick answer to a
// long generation; the last bucket, le="+Inf", is implied.
struct SecondsBucket {
  double bound;
  std::string_view label;
};
// Bounds must ascend: observe stops at the first one that is not exceeded. The histograms' counts
// are sized from this table and matched to it by index.
constexpr SecondsBucket kSecondsBuckets[] = {
    {0.005, "0.005"}, {0.01, "0.01"}, {0.025, "0.025"}, {0.05, "0.05"}, {0.1, "0.1"},
    {0.25, "0.25"},   {0.5, "0.5"},   {1, "1"},         {2.5, "2.5"},   {5, "5"},
    {10, "10"},       {30, "30"},     {60, "60"},       {120, "120"},
};

void appendDouble(std::string& out, double v) {
  // The longest shortest-form double takes 24 characters, so 32 always suffice and the error code
  // needs no check. std::to_chars ignores the locale, so the decimal separator is a point.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// name{a="x",b="y"<extra>}: the label names paired with the values in order,
// then `extra` (an le="..." pair, or nothing).
void appendSeries(std::string& out, std::string_view name, std::span<const std::string_view> labelNames,
                  const std::vector<std::string>& values, std::string_view extra = {}) {
  // For the labels model and direction with the values "m" and "input" this appends
  // name{model="m",direction="input"}.
  out.append(name).append("{");
  std::size_t i = 0;
  for (const std::string_view label : labelNames) {
    if (i > 0) out.append(",");
    out.append(label).append("=\"");
    // With fewer values than label names the remaining labels come out empty instead of reading
    // past the end of `values`.
    if (i < values.size()) appendEscaped(out, values[i]);
    out.append("\"");
    ++i;
  }
  // `extra` is appended as it stands, without escaping, so it has to be a finished label="value"
  // pair.
  if (!extra.empty()) out.append(i > 0 ? "," : "").append(extra);
  out.append("}");
}

void appendCounterFamily(std::string& out, std::string_view name, std::string_view help,
                         std::span<const std::string_view> labelNames,
                         const std::map<std::vector<std::string>, std::int64_t>& series,
                         std::string_view type = "counter") {
  appendHeader(out, name, type, help);
  for (const auto& [values, count] : series) {
    appendSeries(out, name, labelNames, values);
    out.append(" ").append(std::to_string(count)).append("\n");
  }
}

// A template because it needs nothing of the type but `counts`, `sum` and `count`.
template <typename Histogram>
void appendHistogramFamily(std::string& out, std::string_view name, std::string_view help,
                           std::span<const std::string_view> labelNames,
                           const std::map<std::vector<std::string>, Histogram>& series) {
  appendHeader(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  for (const auto& [values, h] : series) {
    // h.counts holds each observation in one bucket, while the text format wants running totals,
    // so they are summed here: stored counts of 1, 0, 2 are written as 1, 1, 3.
    std::int64_t cumulative = 0;
    for (std::size_t b = 0; b < h.counts.size(); ++b) {
      cumulative += h.counts[b];
      // counts has one slot more than the bounds table: indexes 0 to 13 take their label from the
      // table and index 14 is "+Inf".
      const std::string le =
          "le=\"" + std::string(b < std::size(kSecondsBuckets) ? kSecondsBuckets[b].label : kInfBucket) + "\"";
      appendSeries(out, bucket, labelNames, values, le);
      out.append(" ").append(std::to_string(cumulative)).append("\n");
    }
    appendSeries(out, std::string(name) + "_sum", labelNames, values);
    out.append(" ");
    appendDouble(out, h.sum);
    out.append("\n");
    // Equals the "+Inf" bucket, as observe adds one to `count` and to exactly one bucket each
    // time.
    appendSeries(out, std::string(name) + "_count", labelNames, values);
    out.append(" ").append(std::to_string(h.count)).append("\n");
  }
}

// Label for models that SetModels did not name. It keeps the number of series bounded when
// requests carry arbitrary model names.
constexpr std::string_view kOtherModel = "other";
// The order of names in these arrays must match the order in which the Labels values are put
// together by the updating methods, because appendSeries pairs them by position.
constexpr std::string_view kModelLabels[] = {"model"};
constexpr std::string_view kModelStatusLabels[] = {"model", "status"};
constexpr std::string_view kModelOutcomeLabels[] = {"model", "outcome"};
constexpr std::string_view kTokenLabels[] = {"model", "direction"};
constexpr std::string_view kTenantTokenLabels[] = {"model", "direction", "tenant"};
constexpr std::string_view kPriorityLabels[] = {"priority"};
constexpr std::string_view kInstanceLabels[] = {"model", "instance"};
constexpr std::string_view kInstanceStateLabels[] = {"instance", "state"};
constexpr std::string_view kOnlyInstanceLabel[] = {"instance"};

// Adds to each bucket the value falls under, so the stored counts are already cumulative, unlike
// those of observe. An observation of 30 ms raises "50" to "60000" and "+Inf", and leaves "5",
// "10" and "25" alone.
void observeLatency(LabelledCounts& buckets, std::int64_t ms) {
  for (const LatencyBucket& bucket : kLatencyBuckets) {
    if (ms <= bucket.boundMs) increment(buckets, bucket.label);
  }
  increment(buckets, kInfBucket);
}

}  // namespace

void Metrics::IncRequest(std::string_view status) {
  // Exclusive because increment may insert a new entry, not just raise a number.
  platform::WriterMutexLock lock(&mu_);
  increment(requestsTotal_, status);
}

void Metrics::IncTask(std::string_view state) {
  platform::WriterMutexLock lock(&mu_);
  increment(tasksTotal_, state);
}

void Metrics::AddTokens(std::int64_t input, std::int64_t output) {
  // Relaxed order is enough since no other data is published through these totals. A scrape
  // between the two adds can see the new input with the old output.
  tokensInputTotal_.fetch_add(input, std::memory_order_relaxed);
  tokensOutputTotal_.fetch_add(output, std::memory_order_relaxed);
}

// This value and the one below are what a scrape shows as long as no reader was registered through
// ReadSchedulerGaugesFrom.
void Metrics::SetQueueLength(std::int64_t n) { queueLength_.store(n, std::memory_order_relaxed); }
void Metrics::SetRunningTasks(std::int64_t n) { runningTasks_.store(n, std::memory_order_relaxed); }

void Metrics::ReadSchedulerGaugesFrom(GaugeReader queueLength, GaugeReader runningTasks) {
  // Stored without a lock, so the readers have to be in place before another thread can call
  // Exposition.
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

void Metrics::SetModels(const std::vector<std::string>& names) {
  // Copied and sorted before the lock is taken, so updates and scrapes wait for no more than the
  // move.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  platform::WriterMutexLock lock(&mu_);
  models_ = std::move(sorted);
}

// Reads models_, so the caller must hold mu_, and relies on SetModels having sorted it. With
// models_ holding "a" and "b", "b" stays "b" and "c" becomes "other"; before SetModels is called
// each name becomes "other".
std::string Metrics::modelLabel(std::string_view model) const {
  return std::binary_search(models_.begin(), models_.end(), model, std::less<>())
             ? std::string(model)
             : std::string(kOtherModel);
}

// The caller must hold mu_ exclusively, since a series is created on its first observation.
void Metrics::observe(std::map<Labels, Histogram>& series, Labels labels, double seconds) {
  Histogram& h = series[std::move(labels)];
  // An empty `counts` marks a series just created by operator[]; it gets one slot per bound and
  // one for "+Inf".
  if (h.counts.empty()) h.counts.assign(std::size(kSecondsBuckets) + 1, 0);
  std::size_t b = 0;
  while (b < std::size(kSecondsBuckets) && seconds > kSecondsBuckets[b].bound) ++b;
  // A value equal to a bound belongs to that bucket: 0.03 and 0.05 both stop at index 3, the bound
  // 0.05, while anything above 120 ends at index 14, "+Inf".
  ++h.counts[b];
  ++h.count;
  h.sum += seconds;
}

void Metrics::countModelRequestLocked(const std::string& model, std::string_view outcome, double seconds) {
  Labels labels{model, std::string(outcome)};
  // Counted while `labels` is still whole; the next line moves it away. Both maps get the same
  // key, so the counter and the histogram agree for each model and outcome.
  ++modelRequests_[labels];
  observe(requestDuration_, std::move(labels), seconds);
}

void Metrics::addModelTokensLocked(const std::string& model, std::string_view tenant, std::int64_t input,
                                   std::int64_t output) {
  for (const auto& [direction, n] : {std::pair{"input", input}, std::pair{"output", output}}) {
    Labels labels{model, direction};
    // The tenant goes last, as in kTenantTokenLabels. Without the flag the tenant is left out and
    // the tokens of all tenants add up in one series.
    if (tenantLabel_) labels.emplace_back(tenant);
    // An n of 0 still creates the series, which then shows up with the value 0.
    modelTokens_[std::move(labels)] += n;
  }
}

void Metrics::ObserveModelRequest(std::string_view model, std::string_view outcome, double seconds) {
  platform::WriterMutexLock lock(&mu_);
  countModelRequestLocked(modelLabel(model), outcome, seconds);
}

void Metrics::AddModelTokens(std::string_view model, std::string_view tenant, std::int64_t input,
                             std::int64_t output) {
  platform::WriterMutexLock lock(&mu_);
  addModelTokensLocked(modelLabel(model), tenant, input, output);
}

void Metrics::RecordRequestEnd(const RequestEnd& end) {
  // One lock for all updates of a request. Exposition renders these families under a single shared
  // lock, so a scrape sees the whole request or nothing of it.
  platform::WriterMutexLock lock(&mu_);
  const std::string model = modelLabel(end.model);
  countModelRequestLocked(model, end.outcome, end.seconds);
  addModelTokensLocked(model, end.tenant, end.inputTokens, end.outputTokens);
  // A missing value records no observation at all; recording 0 instead would fall into the 0.005
  // bucket and pull the average down.
  if (end.backendSeconds) observe(backendCall_, Labels{model}, *end.backendSeconds);
  if (end.firstTokenSeconds) observe(timeToFirstToken_, Labels{model}, *end.firstTokenSeconds);
}

void Metrics::ObserveTimeToFirstToken(std::string_view model, double seconds) {
  platform::WriterMutexLock lock(&mu_);
  observe(timeToFirstToken_, Labels{modelLabel(model)}, seconds);
}

void Metrics::ObserveQueueWait(std::string_view priority, double seconds) {
  platform::WriterMutexLock lock(&mu_);
  // The priority becomes the label as given, without a mapping like modelLabel, so each distinct
  // text opens a series of its own.
  observe(queueWait_, Labels{std::string(priority)}, seconds);
}

void Metrics::ObserveBackendCall(std::string_view model, double seconds) {
  platform::WriterMutexLock lock(&mu_);
  observe(backendCall_, Labels{modelLabel(model)}, seconds);
}

std::string Metrics::Exposition() const {
  std::string out;
  {
    // Held for this block and released before the readers are called further down; the second
    // block takes it again. Updates made in between therefore appear in the later families but not
    // in these two.
    platform::ReaderMutexLock lock(&mu_);
    appendHeader(out, "orvane_requests_total", "counter",
                 "Model requests by status: the intake's refusals and the answers' outcomes. A request "
                 "answered by a fallback model counts as both ok and overload_fallback.");
    appendLabelled(out, "orvane_requests_total", "status", requestsTotal_);
    appendHeader(out, "orvane_tasks_total", "counter", "Admitted requests by the final state of their task.");
    appendLabelled(out, "orvane_tasks_total", "state", tasksTotal_);
  }

  struct Scalar {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    // The address does double duty: it is where the value is loaded from, and the loop compares it
    // to recognise the two gauges that may have a reader.
    const std::atomic<std::int64_t>* value;
  };
  const Scalar scalars[] = {
      {"orvane_tokens_input_total", "counter", "Prompt tokens of ended requests, as the backends reported them.",
       &tokensInputTotal_},
      {"orvane_tokens_output_total", "counter", "Completion tokens of ended requests, as the backends reported them.",
       &tokensOutputTotal_},
      {"orvane_cancellations_total", "counter", "Reserved for task cancellations; nothing counts them yet.",
       &cancellationsTotal_},
      {"orvane_queue_timeouts_total", "counter",
       "Reserved; queue time-outs are counted in orvane_requests_total with status queue_timeout.",
       &queueTimeoutsTotal_},
      {"orvane_first_token_timeouts_total", "counter",
       "Streams whose first piece did not come within their first-token time-out.", &firstTokenTimeoutsTotal_},
      {"orvane_inference_timeouts_total", "counter", "Reserved for inference time-outs; nothing counts them yet.",
       &inferenceTimeoutsTotal_},
      {"orvane_degraded_requests_total", "counter",
       "Reserved; fallback answers are counted in orvane_requests_total with status overload_fallback.",
       &degradedRequestsTotal_},
      {"orvane_queue_length", "gauge", "Requests waiting in the scheduler's queue for a running slot.", &queueLength_},
      {"orvane_running_tasks", "gauge", "Requests holding one of the scheduler's running slots.", &runningTasks_},
      {"orvane_active_sessions", "gauge", "Reserved for the number of active sessions; nothing sets it yet.",
       &activeSessions_},
      {"orvane_backpressure_level", "gauge", "Reserved for the backpressure level (0 to 3); nothing sets it yet.",
       &backpressureLevel_},
  };
  for (const Scalar& s : scalars) {
    std::int64_t v = s.value->load(std::memory_order_relaxed);
    // A registered reader wins over the stored number, so the gauge shows the state at the time of
    // the scrape. It runs without mu_ held.
    if (s.value == &queueLength_ && queueLengthReader_) v = queueLengthReader_();
    if (s.value == &runningTasks_ && runningTasksReader_) v = runningTasksReader_();
    appendHeader(out, s.name, s.type, s.help);
    appendValue(out, s.name, v);
  }

  // Read before mu_ is taken: the balancer's lock comes before it elsewhere
  // (a breaker's move, counted here, can happen under the balancer's lock).
  std::vector<std::tuple<std::string, std::string, std::int64_t>> loads;
  if (inFlightReader_) {
    inFlightReader_([&loads](const std::string& model, const std::string& instance, std::int64_t n) {
      // Keeps the raw model name: modelLabel needs mu_, which must not be taken inside the
      // balancer's callback.
      loads.emplace_back(model, instance, n);
    });
  }
  {
    platform::ReaderMutexLock lock(&mu_);
    // Histograms in milliseconds given as buckets only; their samples keep
    // the _bucket names they always had, which the family name explains.
    appendHeader(out, "orvane_gateway_latency", "histogram",
                 "Reserved gateway latency buckets in milliseconds; nothing records them yet "
                 "(see orvane_request_duration_seconds).");
    appendLabelled(out, "orvane_gateway_latency_bucket", "le", gatewayLatencyBuckets_);
    appendHeader(out, "orvane_first_token_latency", "histogram",
                 "Reserved first-token latency buckets in milliseconds; nothing records them yet "
                 "(see orvane_time_to_first_token_seconds).");
    appendLabelled(out, "orvane_first_token_latency_bucket", "le", firstTokenLatencyBuckets_);

    appendCounterFamily(out, "orvane_model_requests_total",
                        "Model requests that ended, by logical model and status (one status per request).",
                        kModelStatusLabels, modelRequests_);
    // Help text and label names follow the same flag as addModelTokensLocked, so the number of
    // names matches the number of values in each key.
    appendCounterFamily(out, "orvane_model_tokens_total",
                        tenantLabel_ ? "Tokens the backends reported, by logical model, direction and tenant."
                                     : "Tokens the backends reported, by logical model and direction.",
                        tenantLabel_ ? std::span<const std::string_view>(kTenantTokenLabels)
                                     : std::span<const std::string_view>(kTokenLabels),
                        modelTokens_);
    appendHistogramFamily(out, "orvane_request_duration_seconds",
                          "Model requests from admission to their end, by logical model and outcome.",
                          kModelOutcomeLabels, requestDuration_);
    appendHistogramFamily(out, "orvane_time_to_first_token_seconds",
                          "Streams from admission to their first event, by logical model.", kModelLabels,
                          timeToFirstToken_);
    appendHistogramFamily(out, "orvane_queue_wait_seconds",
                          "Waits for a running slot, handed out or timed out, by priority.", kPriorityLabels,
                          queueWait_);
    appendHistogramFamily(out, "orvane_backend_request_duration_seconds",
                          "Backend calls of one request, a fallback's included, by logical model.", kModelLabels,
                          backendCall_);
    appendCounterFamily(out, "orvane_backend_errors_total",
                        "Failed backend calls (connection errors, 5xx answers, time-outs, broken streams), by "
                        "logical model and the instance's endpoint.",
                        kInstanceLabels, backendErrors_);
    std::map<Labels, std::int64_t> inFlight;
    // Added, not assigned, because different models can end up under the same label: two unnamed
    // models with 2 and 3 calls on one instance give a single "other" series of 5. Written
    // separately they would be duplicate series in the page.
    for (auto& [model, instance, n] : loads) inFlight[Labels{modelLabel(model), std::move(instance)}] += n;
    appendCounterFamily(out, "orvane_backend_in_flight",
                        "Backend calls in flight, by logical model and the instance's endpoint.", kInstanceLabels,
                        inFlight, "gauge");
    appendCounterFamily(out, "orvane_backend_health_transitions_total",
                        "Moves of a backend instance's own breaker, by provider and endpoint and the state it "
                        "moved to (open: out of rotation).",
                        kInstanceStateLabels, healthTransitions_);
    // Only while instances are probed: a gateway without probes shows the
    // page it always did.
    if (!backendHealthy_.empty()) {
      appendCounterFamily(out, "orvane_backend_healthy",
                          "Whether a backend instance passed its last active health probe (1) or failed it (0), "
                          "by provider and endpoint.",
                          kOnlyInstanceLabel, backendHealthy_, "gauge");
    }
  }
  return out;
}

void Metrics::IncBackendError(std::string_view model, std::string_view instance) {
  platform::WriterMutexLock lock(&mu_);
  // The first error of a pair creates its entry at 0 before the increment, so a pair without
  // errors has no line in the page.
  ++backendErrors_[Labels{modelLabel(model), std::string(instance)}];
}

void Metrics::IncHealthTransition(std::string_view instance, std::string_view state) {
  platform::WriterMutexLock lock(&mu_);
  ++healthTransitions_[Labels{std::string(instance), std::string(state)}];
}

void Metrics::SetBackendHealth(const std::map<std::string, bool>& passedByInstance) {
  std::map<Labels, std::int64_t> series;
  // Built before the lock is taken, to keep the exclusive section down to one move.
  for (const auto& [instance, passed] : passedByInstance) series[Labels{instance}] = passed ? 1 : 0;
  platform::WriterMutexLock lock(&mu_);
  // Replaces the whole map, so an instance missing from the latest call disappears from the page,
  // and an empty call removes the family altogether.
  backendHealthy_ = std::move(series);
}

platform::Handler Metrics::Handler() const {
  // The handler captures `this`, so the Metrics object must outlive it. The page is rendered
  // afresh for each request.
  return [this](platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    // A client that went away mid-scrape needs no answer.
    (void)w.Write(Exposition());
  };
}

}  // namespace orvane::observability
