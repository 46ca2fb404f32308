/*
 * Each change to the map is followed, under the same lock, by a fresh count of failures, which
 * InRotation reads first to skip the lock at zero. Record also works out whether the state flipped
 * and tells the listener after unlocking.
 */
#include "internal/scheduler/probe_results.h"

#include <utility>

namespace orvane::scheduler {

void ProbeResults::Record(const std::string& instance, const platform::Error& err) {
  Probe now{err.ok(), err.ok() ? std::string() : err.message()};
  bool changed = false;
  {
    platform::MutexLock lock(&mu_);
    // Leaves an existing entry untouched, so the previous outcome is still there to compare before
    // it is overwritten.
    auto [it, added] = last_.try_emplace(instance, now);
    // Never probed counts as passing, so a first pass is no change.
    changed = added ? !now.passed : it->second.passed != now.passed;
    it->second = now;
    countFailingLocked();
  }
  if (changed && onChange_) onChange_(instance, now.passed, now.reason);
}

void ProbeResults::countFailingLocked() {
  // Summed in a local, so readers without the lock never see a partial count.
  std::size_t n = 0;
  for (const auto& [key, probe] : last_) n += probe.passed ? 0 : 1;
  failing_.store(n);
}

bool ProbeResults::InRotation(const std::string& instance) const {
  if (failing_.load() == 0) return true;
  platform::MutexLock lock(&mu_);
  auto it = last_.find(instance);
  return it == last_.end() || it->second.passed;
}

std::optional<ProbeResults::Probe> ProbeResults::Last(const std::string& instance) const {
  platform::MutexLock lock(&mu_);
  auto it = last_.find(instance);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ProbeResults::Probe> ProbeResults::All() const {
  platform::MutexLock lock(&mu_);
  return last_;
}

void ProbeResults::Retain(const std::set<std::string>& keep) {
  platform::MutexLock lock(&mu_);
  // Keys in keep without an entry add none.
  std::erase_if(last_, [&keep](const auto& entry) { return !keep.contains(entry.first); });
  countFailingLocked();
}

}  // namespace orvane::scheduler
