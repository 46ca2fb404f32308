#include "internal/scheduler/balancer.h"

#include <vector>

namespace orvane::scheduler {
namespace {

std::string loadKey(const std::string& model, const std::string& instance) { return model + '\n' + instance; }

// Whether `a` in flight (and `aPlaced` placed) at weight `aw` is a lighter
// load than `b` at `bw`: compared as fractions, without division.
bool lighter(std::int64_t a, std::uint64_t aPlaced, std::int64_t aw, std::int64_t b, std::uint64_t bPlaced,
             std::int64_t bw) {
  if (a * bw != b * aw) return a * bw < b * aw;
  return aPlaced * static_cast<std::uint64_t>(bw) < bPlaced * static_cast<std::uint64_t>(aw);
}

}  // namespace

Balancer::Lease& Balancer::Lease::operator=(Lease&& other) noexcept {
  if (this == &other) return *this;
  Release();
  owner_ = std::exchange(other.owner_, nullptr);
  loadKey_ = std::move(other.loadKey_);
  endpoint_ = std::move(other.endpoint_);
  breaker_ = std::move(other.breaker_);
  return *this;
}

void Balancer::Lease::Release() {
  if (owner_ == nullptr) return;
  owner_->release(*this);
  owner_ = nullptr;
}

int Balancer::chooseLocked(const router::ModelTarget& target, std::string_view excludeEndpoint,
                           bool& allOpen) const {
  struct Candidate {
    int index;
    bool healthy;
    std::int64_t inFlight;
    std::uint64_t placed;
  };
  std::vector<Candidate> candidates;
  bool anyHealthy = false;
  for (std::size_t i = 0; i < target.Instances.size(); ++i) {
    const router::Instance& in = target.Instances[i];
    if (in.Endpoint == excludeEndpoint) continue;
    Load load;
    if (auto it = loads_.find(loadKey(target.LogicalModel, in.Key)); it != loads_.end()) load = it->second;
    const bool healthy = breakers_.Instance(in.Key)->WouldAllow() && (probes_ == nullptr || probes_->InRotation(in.Key));
    anyHealthy = anyHealthy || healthy;
    if (in.MaxConcurrency > 0 && load.inFlight >= in.MaxConcurrency) continue;
    candidates.push_back(Candidate{static_cast<int>(i), healthy, load.inFlight, load.placed});
  }
  allOpen = !anyHealthy;
  // A retry needs a healthy instance; a first placement under the instance
  // scope too, while the other scopes set health aside once all are open.
  const bool needHealthy = anyHealthy || !excludeEndpoint.empty() || breakers_.InstanceScope();
  int best = -1;
  const Candidate* bestC = nullptr;
  for (const Candidate& c : candidates) {
    if (needHealthy && !c.healthy) continue;
    const std::int64_t w = target.Instances[c.index].Weight;
    if (bestC == nullptr ||
        lighter(c.inFlight, c.placed, w, bestC->inFlight, bestC->placed, target.Instances[bestC->index].Weight)) {
      bestC = &c;
      best = c.index;
    }
  }
  return best;
}

bool Balancer::HasRoom(const router::ModelTarget& target) const {
  platform::MutexLock lock(&mu_);
  bool allOpen = false;
  if (chooseLocked(target, {}, allOpen) >= 0) return true;
  return allOpen && breakers_.InstanceScope();
}

Balancer::Placement Balancer::Take(const router::ModelTarget& target, std::string_view excludeEndpoint) {
  Placement out;
  {
    platform::MutexLock lock(&mu_);
    // A half-open instance whose trials another caller took since it was
    // judged is passed over; each pass rules one instance out.
    router::ModelTarget left = target;
    for (;;) {
      bool allOpen = false;
      const int index = chooseLocked(left, excludeEndpoint, allOpen);
      if (index < 0) {
        out.allOpen = allOpen && left.Instances.size() == target.Instances.size() && excludeEndpoint.empty() &&
                      breakers_.InstanceScope();
        if (out.allOpen) {
          out.retryAfterSeconds = 0;
          for (const router::Instance& in : target.Instances) {
            const std::int64_t after = breakers_.Instance(in.Key)->RetryAfterSeconds();
            if (out.retryAfterSeconds == 0 || after < out.retryAfterSeconds) out.retryAfterSeconds = after;
          }
        }
        return out;
      }
      const router::Instance& chosen = left.Instances[index];
      std::shared_ptr<CircuitBreaker> breaker = breakers_.Instance(chosen.Key);
      // A breaker set aside (every instance open, outside the instance
      // scope) is not asked.
      if (!allOpen && !breaker->AllowRequest()) {
        left.Instances.erase(left.Instances.begin() + index);
        continue;
      }
      Lease& lease = out.lease;
      lease.owner_ = this;
      lease.loadKey_ = loadKey(target.LogicalModel, chosen.Key);
      lease.endpoint_ = chosen.Endpoint;
      lease.breaker_ = std::move(breaker);
      Load& load = loads_[lease.loadKey_];
      if (load.model.empty()) {
        load.model = target.LogicalModel;
        load.endpoint = chosen.Endpoint;
      }
      ++load.inFlight;
      ++load.placed;
      break;
    }
  }
  return out;
}

void Balancer::release(Lease& lease) {
  {
    platform::MutexLock lock(&mu_);
    --loads_[lease.loadKey_].inFlight;
  }
  if (onFreed_) onFreed_();
}

void Balancer::ForEachLoad(
    const std::function<void(const std::string&, const std::string&, std::int64_t)>& visit) const {
  platform::MutexLock lock(&mu_);
  for (const auto& [key, load] : loads_) visit(load.model, load.endpoint, load.inFlight);
}

std::int64_t Balancer::InFlight(const std::string& model, const std::string& provider,
                                const std::string& endpoint) const {
  const std::string key = loadKey(model, InstanceKey(provider, endpoint));
  platform::MutexLock lock(&mu_);
  auto it = loads_.find(key);
  return it == loads_.end() ? 0 : it->second.inFlight;
}

}  // namespace orvane::scheduler
