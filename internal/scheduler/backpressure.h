// BackpressureManager turns the scheduler's load into a level from 0 to 3 and
// decides by priority whether a new chat request may enter at all: from level
// 2 only priorities 0 and 1 get in, at level 3 nothing does. It keeps no
// history; it judges the counts it was last given.
//
// Owned by the server; it outlives configuration reloads, which change its
// limits in place (Reconfigure).
//
// Thread-safe. The two counts are separate atomics, so a reader may pair one
// new count with one old one; a level is a snapshot and needs no more.
// Concurrent Update calls: the last one wins. mu_ guards the limits, so a
// level is judged against one whole set of them, never half an old and half
// a new one; it is held only to copy them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/mutex.h"
#include "internal/task/task.h"

namespace orvane::scheduler {

class BackpressureManager {
 public:
  // Thresholds are load ratios in increasing order; the limits are the
  // scheduler's running and queue limits.
  BackpressureManager(std::int64_t maxRunning, std::int64_t maxQueued, double level1Threshold,
                      double level2Threshold, double level3Threshold)
      : limits_{maxRunning, maxQueued, level1Threshold, level2Threshold, level3Threshold} {}

  // Stores the scheduler's current counts.
  void Update(std::int64_t running, std::int64_t queued);
  // (running + queued) / (maxRunning + maxQueued); 0 when that capacity is 0.
  double LoadRatio() const;
  // 0 to 3; a ratio exactly at a threshold belongs to the higher level.
  int Level() const;
  bool ShouldAccept(task::TaskPriority priority) const;
  // "backpressure active, only high-priority requests accepted" at level 2
  // for priorities above 1; "system overloaded, please retry later" at level
  // 3; otherwise empty.
  std::string RejectReason(task::TaskPriority priority) const;

  // Replaces the limits and thresholds, as the constructor takes them; the
  // counts stay until the next Update.
  void Reconfigure(std::int64_t maxRunning, std::int64_t maxQueued, double level1Threshold, double level2Threshold,
                   double level3Threshold) EXCLUDES(mu_);

 private:
  struct Limits {
    std::int64_t maxRunning;
    std::int64_t maxQueued;
    double level1Threshold;
    double level2Threshold;
    double level3Threshold;
  };
  Limits limits() const EXCLUDES(mu_);

  mutable platform::Mutex mu_;
  Limits limits_ GUARDED_BY(mu_);

  std::atomic<std::int64_t> runningCount_{0};
  std::atomic<std::int64_t> queuedCount_{0};
};

std::unique_ptr<BackpressureManager> NewBackpressureManager(std::int64_t maxRunning,
                                                            std::int64_t maxQueued, double l1,
                                                            double l2, double l3);

}  // namespace orvane::scheduler
