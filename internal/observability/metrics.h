// Metrics: the gateway's in-memory counters and gauges and their plain-text
// exposition (Prometheus text format 0.0.4). One registry per process, owned
// by the server and shared by reference with every request thread.
//
// Besides the gateway's first counters, it keeps per-model families
// (orvane_model_requests_total, orvane_model_tokens_total and four
// histograms in seconds). Their model label is a configured logical model
// name or "other", so a client naming models at random cannot grow the page.
//
// Thread-safe. mu_ guards every labelled map and the set of model names; the
// scalar counters and gauges are atomics read and written without it; the
// gauge readers and the tenant switch are set before serving and only read
// afterwards. A recording holds mu_ only to find and bump its entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/mutex.h"

namespace orvane::observability {

class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void IncRequest(std::string_view status);  // label status="<status>"
  void IncTask(std::string_view state);      // label state="<state>"
  void AddTokens(std::int64_t input, std::int64_t output);
  void SetQueueLength(std::int64_t n);
  void SetRunningTasks(std::int64_t n);
  // Where the queue-length and running-tasks gauges are read when the page is
  // written, so they are never stale (a request that leaves the queue or ends
  // need not remember to update them). Set once, before serving; the readers
  // must be thread-safe and outlive the registry. Without them the values set
  // above are shown.
  using GaugeReader = std::function<std::int64_t()>;
  void ReadSchedulerGaugesFrom(GaugeReader queueLength, GaugeReader runningTasks);
  void IncCancellation();
  void IncDegraded();
  void IncFirstTokenTimeout();
  void IncInferenceTimeout();
  void IncQueueTimeout();
  void SetActiveSessions(std::int64_t n);
  void SetBackpressureLevel(std::int64_t n);
  // Latency observations in milliseconds go into cumulative buckets labelled
  // le="<bound>" with bounds 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000,
  // 10000, 30000 and 60000 ms, plus le="+Inf": every bucket whose bound is at
  // or above the observation counts it.
  void ObserveGatewayLatency(std::int64_t ms);
  void ObserveFirstTokenLatency(std::int64_t ms);

  // The logical model names that may appear as model label values; any other
  // name is recorded as "other". Replaces the previous set; a configuration
  // reload calls it while the page is served and requests record, which mu_
  // orders. A request that ends after a reload removed its model counts as
  // "other", and the series already written for that model stay.
  void SetModels(const std::vector<std::string>& names);
  // Adds a tenant label to orvane_model_tokens_total. Call before serving (a
  // family's series must all have the same labels).
  void EnableTenantLabel() { tenantLabel_ = true; }

  // One model request that ended: with `outcome` ("ok", "stream_ok",
  // "overload_fallback", "error", "stream_error", "inference_timeout" or a
  // refusal: "rate_limited", "backpressure_rejected", "circuit_open",
  // "queue_full", "queue_timeout"), taking `seconds` from its admission to its end.
  // Counts orvane_model_requests_total{model,status} and observes
  // orvane_request_duration_seconds{model,outcome}.
  void ObserveModelRequest(std::string_view model, std::string_view outcome, double seconds);
  // orvane_model_tokens_total{model,direction} (and tenant when enabled).
  void AddModelTokens(std::string_view model, std::string_view tenant, std::int64_t input, std::int64_t output);
  // orvane_time_to_first_token_seconds{model}: a stream's first event.
  void ObserveTimeToFirstToken(std::string_view model, double seconds);
  // orvane_queue_wait_seconds{priority}: a wait for a running slot that ended,
  // handed out or not; `priority` is its name ("P0" ... "P4").
  void ObserveQueueWait(std::string_view priority, double seconds);
  // orvane_backend_request_duration_seconds{model}: the backend calls of one
  // request, a fallback's included.
  void ObserveBackendCall(std::string_view model, double seconds);

  // Everything an admitted request records when it ends.
  struct RequestEnd {
    std::string_view model;
    std::string_view outcome;  // as for ObserveModelRequest
    std::string_view tenant;
    double seconds = 0;  // admission to end
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    std::optional<double> backendSeconds;     // when a backend call was made
    std::optional<double> firstTokenSeconds;  // a stream's first event
  };
  // ObserveModelRequest, AddModelTokens, ObserveBackendCall and
  // ObserveTimeToFirstToken in one step: one lock for the request's end, and
  // the model's label looked up once, since every request passes here.
  void RecordRequestEnd(const RequestEnd& end);

  // The backend instances: a failed call, the calls in flight after a
  // change, and a move of an instance's own breaker ("open", "half_open",
  // "closed"). `instance` is the endpoint as shown (no user-info); for a
  // transition, the provider and the endpoint.
  void IncBackendError(std::string_view model, std::string_view instance);
  void IncHealthTransition(std::string_view instance, std::string_view state);
  // The calls in flight per model and instance, read when the page is built
  // (set before serving): `read` calls its visitor once per pair.
  using InFlightVisitor = std::function<void(const std::string& model, const std::string& instance, std::int64_t n)>;
  using InFlightReader = std::function<void(const InFlightVisitor&)>;
  void ReadBackendInFlightFrom(InFlightReader read) { inFlightReader_ = std::move(read); }
  // orvane_backend_healthy{instance}: the last active probe of every probed
  // instance (the provider and the endpoint as shown), replacing the series
  // before. Empty (probing off) leaves the family off the page.
  void SetBackendHealth(const std::map<std::string, bool>& passedByInstance);

  // The exposition text, exactly as the metrics route answers it: the request
  // and task counts, the eleven scalars in fixed order, the millisecond
  // buckets, then the per-model families. Every family has its HELP and TYPE
  // lines, even when it has no series yet. Label values are escaped as the
  // text format requires.
  std::string Exposition() const;
  // The metrics route: any method, status 200, the exposition text.
  platform::Handler Handler() const;

 private:
  mutable platform::SharedMutex mu_;
  std::map<std::string, std::int64_t, std::less<>> requestsTotal_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> tasksTotal_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> gatewayLatencyBuckets_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> firstTokenLatencyBuckets_ GUARDED_BY(mu_);
  // The per-model families, keyed by their label values in label order.
  struct Histogram {
    std::vector<std::int64_t> counts;  // per bucket, not cumulative; the last is +Inf
    std::int64_t count = 0;
    double sum = 0;
  };
  using Labels = std::vector<std::string>;
  std::map<Labels, std::int64_t> modelRequests_ GUARDED_BY(mu_);
  std::map<Labels, std::int64_t> modelTokens_ GUARDED_BY(mu_);
  std::map<Labels, Histogram> requestDuration_ GUARDED_BY(mu_);
  std::map<Labels, Histogram> timeToFirstToken_ GUARDED_BY(mu_);
  std::map<Labels, Histogram> queueWait_ GUARDED_BY(mu_);
  std::map<Labels, Histogram> backendCall_ GUARDED_BY(mu_);
  std::map<Labels, std::int64_t> backendErrors_ GUARDED_BY(mu_);
  std::map<Labels, std::int64_t> healthTransitions_ GUARDED_BY(mu_);
  std::map<Labels, std::int64_t> backendHealthy_ GUARDED_BY(mu_);  // 1 or 0
  std::vector<std::string> models_ GUARDED_BY(mu_);  // sorted
  // Under mu_: the configured name, or "other".
  std::string modelLabel(std::string_view model) const SHARED_LOCKS_REQUIRED(mu_);
  static void observe(std::map<Labels, Histogram>& series, Labels labels, double seconds);
  // The bodies of the public recorders, under mu_ held exclusively.
  void countModelRequestLocked(const std::string& model, std::string_view outcome, double seconds) REQUIRES(mu_);
  void addModelTokensLocked(const std::string& model, std::string_view tenant, std::int64_t input,
                            std::int64_t output) REQUIRES(mu_);

  std::atomic<std::int64_t> tokensInputTotal_{0};
  std::atomic<std::int64_t> tokensOutputTotal_{0};
  std::atomic<std::int64_t> cancellationsTotal_{0};
  std::atomic<std::int64_t> queueTimeoutsTotal_{0};
  std::atomic<std::int64_t> firstTokenTimeoutsTotal_{0};
  std::atomic<std::int64_t> inferenceTimeoutsTotal_{0};
  std::atomic<std::int64_t> degradedRequestsTotal_{0};
  std::atomic<std::int64_t> queueLength_{0};
  std::atomic<std::int64_t> runningTasks_{0};
  std::atomic<std::int64_t> activeSessions_{0};
  std::atomic<std::int64_t> backpressureLevel_{0};

  // Set before serving, read-only afterwards.
  GaugeReader queueLengthReader_;
  GaugeReader runningTasksReader_;
  InFlightReader inFlightReader_;
  bool tenantLabel_ = false;
};

}  // namespace orvane::observability
