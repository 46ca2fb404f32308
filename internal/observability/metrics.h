// Metrics: the gateway's in-memory counters and gauges and their plain-text
// exposition (Prometheus text format 0.0.4). One registry per process, owned
// by the server and shared by reference with every request thread.
//
// Thread-safe. mu_ guards the four labelled maps, each keyed by its label
// value; the scalar counters and gauges are atomics read and written without
// it; the gauge readers are set before serving and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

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

  // The exposition text, exactly as the metrics route answers it: the request
  // and task counts, the eleven scalars in fixed order, then the buckets.
  // Label values are escaped as the text format requires.
  std::string Exposition() const;
  // The metrics route: any method, status 200, the exposition text.
  platform::Handler Handler() const;

 private:
  mutable platform::SharedMutex mu_;
  std::map<std::string, std::int64_t, std::less<>> requestsTotal_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> tasksTotal_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> gatewayLatencyBuckets_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> firstTokenLatencyBuckets_ GUARDED_BY(mu_);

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
};

}  // namespace orvane::observability
