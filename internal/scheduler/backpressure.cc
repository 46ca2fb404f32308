/*
 * Turns the last reported running and queued counts into a load ratio, the ratio into a level, and
 * the level into an admission decision with a matching reason. Update writes the counts without
 * taking the lock, and Reconfigure swaps the limits under it. Readers copy the limits once and
 * compute on that copy, so nothing is cached and a change shows in the next call.
 */
#include "internal/scheduler/backpressure.h"

namespace orvane::scheduler {

void BackpressureManager::Update(std::int64_t running, std::int64_t queued) {
  runningCount_.store(running);
  queuedCount_.store(queued);
}

namespace {

double loadRatio(std::int64_t maxRunning, std::int64_t maxQueued, std::int64_t running, std::int64_t queued) {
  const std::int64_t capacity = maxRunning + maxQueued;
  // Without this check 5 running and 5 queued over no capacity would divide to infinity and land
  // on level 3 instead of 0. The ratio is not capped, so counts above the capacity give more than
  // 1.
  if (capacity == 0) return 0;
  return static_cast<double>(running + queued) / static_cast<double>(capacity);
}

}  // namespace

BackpressureManager::Limits BackpressureManager::limits() const {
  platform::MutexLock lock(&mu_);
  return limits_;
}

void BackpressureManager::Reconfigure(std::int64_t maxRunning, std::int64_t maxQueued, double level1Threshold,
                                      double level2Threshold, double level3Threshold) {
  platform::MutexLock lock(&mu_);
  limits_ = Limits{maxRunning, maxQueued, level1Threshold, level2Threshold, level3Threshold};
}

double BackpressureManager::LoadRatio() const {
  const Limits l = limits();
  return loadRatio(l.maxRunning, l.maxQueued, runningCount_.load(), queuedCount_.load());
}

int BackpressureManager::Level() const {
  const Limits l = limits();
  const double ratio = loadRatio(l.maxRunning, l.maxQueued, runningCount_.load(), queuedCount_.load());
  // Tested from the top down because a high ratio passes the lower thresholds too: 0.96 against
  // 0.7, 0.85 and 0.95 must give 3, not 1.
  if (ratio >= l.level3Threshold) return 3;
  if (ratio >= l.level2Threshold) return 2;
  if (ratio >= l.level1Threshold) return 1;
  return 0;
}

bool BackpressureManager::ShouldAccept(task::TaskPriority priority) const {
  switch (Level()) {
    case 3:
      return false;
    case 2:
      // A lower number is more urgent, so this also admits negative priorities.
      return priority <= task::PriorityHigh;
    default:
      return true;
  }
}

// Works out the level afresh, so it matches ShouldAccept only while counts and limits stay the
// same between the two calls.
std::string BackpressureManager::RejectReason(task::TaskPriority priority) const {
  switch (Level()) {
    case 3:
      return "system overloaded, please retry later";
    case 2:
      // The exact opposite of the test in ShouldAccept; change both together, or a refused request
      // could get an empty reason.
      if (priority > task::PriorityHigh) {
        return "backpressure active, only high-priority requests accepted";
      }
      return "";
    default:
      return "";
  }
}

std::unique_ptr<BackpressureManager> NewBackpressureManager(std::int64_t maxRunning,
                                                            std::int64_t maxQueued, double l1,
                                                            double l2, double l3) {
  return std::make_unique<BackpressureManager>(maxRunning, maxQueued, l1, l2, l3);
}

}  // namespace orvane::scheduler
