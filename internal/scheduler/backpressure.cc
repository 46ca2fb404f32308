#include "internal/scheduler/backpressure.h"

namespace orvane::scheduler {

void BackpressureManager::Update(std::int64_t running, std::int64_t queued) {
  runningCount_.store(running);
  queuedCount_.store(queued);
}

double BackpressureManager::LoadRatio() const {
  const std::int64_t capacity = maxRunning_ + maxQueued_;
  if (capacity == 0) return 0;
  return static_cast<double>(runningCount_.load() + queuedCount_.load()) /
         static_cast<double>(capacity);
}

int BackpressureManager::Level() const {
  const double ratio = LoadRatio();
  if (ratio >= level3Threshold_) return 3;
  if (ratio >= level2Threshold_) return 2;
  if (ratio >= level1Threshold_) return 1;
  return 0;
}

bool BackpressureManager::ShouldAccept(task::TaskPriority priority) const {
  switch (Level()) {
    case 3:
      return false;
    case 2:
      return priority <= task::PriorityHigh;
    default:
      return true;
  }
}

std::string BackpressureManager::RejectReason(task::TaskPriority priority) const {
  switch (Level()) {
    case 3:
      return "system overloaded, please retry later";
    case 2:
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
