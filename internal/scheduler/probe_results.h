// ProbeResults keeps the outcome of the last active health probe of each
// backend instance (by InstanceKey), for the balancer, which takes an
// instance that failed its last probe out of rotation as it does an open
// one, and for /ready. An instance never probed (probing off, or not yet)
// counts as passing: without probes nothing is taken out of rotation.
//
// Owned by the server; it outlives configuration reloads. The prober writes
// it (Record after each probe, Retain when a reload removed instances,
// Clear when probing is turned off); requests on every loop read it.
//
// Thread-safe: mu_ guards the map and is held only for one lookup or one
// change. failing_ mirrors how many instances of the map failed, so that
// every placement while none did (probing off, all passing) asks without
// the lock. Changes come from one writer at a time (the prober's one
// coroutine), so the listener hears them in the order they were made. The lock order is a caller's (the balancer's), then mu_; the
// change listener runs with mu_ released, on the prober's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/mutex.h"

namespace orvane::scheduler {

class ProbeResults {
 public:
  struct Probe {
    bool passed = true;
    std::string reason;  // the probe's error text when it failed
  };
  // Told once per change of an instance's state: its first failed probe, and
  // the first passing one after failures. `reason` is the failure's text, or
  // empty when it passed.
  using ChangeListener = std::function<void(const std::string& instance, bool passed, const std::string& reason)>;

  explicit ProbeResults(ChangeListener onChange = {}) : onChange_(std::move(onChange)) {}
  ProbeResults(const ProbeResults&) = delete;
  ProbeResults& operator=(const ProbeResults&) = delete;

  // The outcome of one probe of `instance`: passed when `err` is ok.
  void Record(const std::string& instance, const platform::Error& err) EXCLUDES(mu_);
  // False only while the last probe of `instance` failed.
  bool InRotation(const std::string& instance) const EXCLUDES(mu_);
  // The last probe of `instance`; none before its first or after it was
  // forgotten.
  std::optional<Probe> Last(const std::string& instance) const EXCLUDES(mu_);
  // Every instance's last probe, by key.
  std::map<std::string, Probe> All() const EXCLUDES(mu_);
  // Forgets the instances not in `keep`, which a reload removed: one that
  // comes back starts as never probed. No change is told.
  void Retain(const std::set<std::string>& keep) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_) { Retain({}); }

 private:
  // Constant after construction.
  const ChangeListener onChange_;

  mutable platform::Mutex mu_;
  std::map<std::string, Probe> last_ GUARDED_BY(mu_);
  // Written under mu_, read without it.
  std::atomic<std::size_t> failing_{0};
  void countFailingLocked() REQUIRES(mu_);
};

}  // namespace orvane::scheduler
