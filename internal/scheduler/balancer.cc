#include "internal/scheduler/balancer.h"

#include <optional>
#include <vector>

namespace orvane::scheduler {
namespace {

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
  load_ = std::exchange(other.load_, nullptr);
  breaker_ = std::move(other.breaker_);
  return *this;
}

const std::string& Balancer::Lease::Endpoint() const {
  static const std::string kNone;
  // Written once, before the entry's first lease was handed out.
  return load_ == nullptr ? kNone : load_->endpoint;
}

void Balancer::Lease::Release() {
  if (owner_ == nullptr) return;
  owner_->release(*this);
  owner_ = nullptr;
}

int Balancer::chooseLocked(const router::ModelTarget& target, std::string_view excludeEndpoint,
                           const std::vector<bool>* skipped, bool& allOpen) const {
  // The lightest healthy instance with room, and the lightest with room
  // whatever its health, in one pass.
  int bestHealthy = -1;
  int bestAny = -1;
  Load bestHealthyLoad;
  Load bestAnyLoad;
  bool anyHealthy = false;
  auto lighterThan = [&target](const Load& a, int ai, const Load& b, int bi) {
    return lighter(a.inFlight, a.placed, target.Instances[ai].Weight, b.inFlight, b.placed,
                   target.Instances[bi].Weight);
  };
  for (std::size_t i = 0; i < target.Instances.size(); ++i) {
    const router::Instance& in = target.Instances[i];
    if (in.Endpoint == excludeEndpoint || (skipped != nullptr && (*skipped)[i])) continue;
    Load load;
    if (auto it = loads_.find(LoadKeyLess::View{target.LogicalModel, in.Key}); it != loads_.end()) {
      load.inFlight = it->second.inFlight;
      load.placed = it->second.placed;
    }
    const bool healthy =
        breakers_.Instance(in.Key)->WouldAllow() && (probes_ == nullptr || probes_->InRotation(in.Key));
    anyHealthy = anyHealthy || healthy;
    if (in.MaxConcurrency > 0 && load.inFlight >= in.MaxConcurrency) continue;
    const int index = static_cast<int>(i);
    if (bestAny < 0 || lighterThan(load, index, bestAnyLoad, bestAny)) {
      bestAny = index;
      bestAnyLoad = load;
    }
    if (healthy && (bestHealthy < 0 || lighterThan(load, index, bestHealthyLoad, bestHealthy))) {
      bestHealthy = index;
      bestHealthyLoad = load;
    }
  }
  allOpen = !anyHealthy;
  // A retry needs a healthy instance; a first placement under the instance
  // scope too, while the other scopes set health aside once all are open.
  const bool needHealthy = anyHealthy || !excludeEndpoint.empty() || breakers_.InstanceScope();
  return needHealthy ? bestHealthy : bestAny;
}

bool Balancer::HasRoom(const router::ModelTarget& target) const {
  platform::MutexLock lock(&mu_);
  bool allOpen = false;
  if (chooseLocked(target, {}, nullptr, allOpen) >= 0) return true;
  return allOpen && breakers_.InstanceScope();
}

Balancer::Placement Balancer::Take(const router::ModelTarget& target, std::string_view excludeEndpoint) {
  Placement out;
  platform::MutexLock lock(&mu_);
  // A half-open instance whose trials another caller took since it was
  // judged is passed over; each pass rules one instance out. Made only then.
  std::optional<std::vector<bool>> skipped;
  for (;;) {
    bool allOpen = false;
    const int index = chooseLocked(target, excludeEndpoint, skipped ? &*skipped : nullptr, allOpen);
    if (index < 0) {
      out.allOpen = allOpen && !skipped && excludeEndpoint.empty() && breakers_.InstanceScope();
      if (out.allOpen) {
        out.retryAfterSeconds = 0;
        for (const router::Instance& in : target.Instances) {
          const std::int64_t after = breakers_.Instance(in.Key)->RetryAfterSeconds();
          if (out.retryAfterSeconds == 0 || after < out.retryAfterSeconds) out.retryAfterSeconds = after;
        }
      }
      return out;
    }
    const router::Instance& chosen = target.Instances[index];
    std::shared_ptr<CircuitBreaker> breaker = breakers_.Instance(chosen.Key);
    // A breaker set aside (every instance open, outside the instance
    // scope) is not asked.
    if (!allOpen && !breaker->AllowRequest()) {
      if (!skipped) skipped.emplace(target.Instances.size(), false);
      (*skipped)[index] = true;
      continue;
    }
    auto [it, added] = loads_.try_emplace(LoadKey{target.LogicalModel, chosen.Key});
    Load& load = it->second;
    if (added) load.endpoint = chosen.Endpoint;
    ++load.inFlight;
    ++load.placed;
    out.lease.owner_ = this;
    out.lease.load_ = &load;
    out.lease.breaker_ = std::move(breaker);
    return out;
  }
}

void Balancer::release(Lease& lease) {
  {
    platform::MutexLock lock(&mu_);
    --lease.load_->inFlight;
  }
  if (onFreed_) onFreed_();
}

void Balancer::ForEachLoad(
    const std::function<void(const std::string&, const std::string&, std::int64_t)>& visit) const {
  platform::MutexLock lock(&mu_);
  for (const auto& [key, load] : loads_) visit(key.first, load.endpoint, load.inFlight);
}

std::int64_t Balancer::InFlight(const std::string& model, const std::string& provider,
                                const std::string& endpoint) const {
  const std::string instance = InstanceKey(provider, endpoint);
  platform::MutexLock lock(&mu_);
  auto it = loads_.find(LoadKeyLess::View{model, instance});
  return it == loads_.end() ? 0 : it->second.inFlight;
}

}  // namespace orvane::scheduler
