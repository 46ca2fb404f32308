/*
 * One pass over the queue picks the best-ranked task that may start, and choosing changes no
 * state. Only Started moves the virtual time and the finish tags, so it has to follow each real
 * start before the next choice; otherwise the tenant just served would keep its turn.
 */
#include "internal/scheduler/fair_policy.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

namespace orvane::scheduler {

FairPolicy::FairPolicy(FairPolicyOptions options, const platform::Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

task::TaskPriority FairPolicy::EffectivePriority(const task::Task& t, std::chrono::steady_clock::time_point now) const {
  // Leaving here also keeps a zero period out of the division below.
  if (t.Priority <= task::PriorityRealtime || options_.agingPeriod <= std::chrono::seconds::zero() ||
      now <= t.CreatedAtMonotonic) {
    return t.Priority;
  }
  const std::int64_t levels = (now - t.CreatedAtMonotonic) / options_.agingPeriod;
  return std::max<task::TaskPriority>(task::PriorityRealtime, t.Priority - levels);
}

std::uint64_t FairPolicy::startTag(const std::string& tenant) const {
  auto it = finishTags_.find(tenant);
  return it == finishTags_.end() ? virtualTime_ : std::max(it->second, virtualTime_);
}

std::shared_ptr<task::Task> FairPolicy::Choose(const PriorityQueue& queue, const Slots& slots,
                                               const StartFilter& canStart) {
  const bool urgentOnly = slots.running - slots.runningUrgent >= slots.limit - options_.reservedRealtimeSlots;
  const auto now = clock_.Monotonic();
  // The rules after the first, as one key: the smallest goes first.
  using Rank = std::tuple<task::TaskPriority, std::uint64_t, std::chrono::steady_clock::time_point, std::string_view>;
  auto rank = [&](const task::Task& t) {
    return Rank{EffectivePriority(t, now), options_.tenantTurns ? startTag(t.TenantID) : 0, t.CreatedAtMonotonic,
                t.ID};
  };
  std::shared_ptr<task::Task> best;
  Rank bestRank;
  for (const std::shared_ptr<task::Task>& t : queue) {
    if (urgentOnly && !IsUrgent(*t)) continue;
    Rank r = rank(*t);
    // The filter is asked only about a task that would beat the best so far; a refused one leaves
    // `best` untouched.
    if ((!best || r < bestRank) && (!canStart || canStart(*t))) {
      best = t;
      bestRank = r;
    }
  }
  return best;
}

void FairPolicy::Started(const task::Task& t) {
  if (!options_.tenantTurns) return;
  const std::uint64_t start = startTag(t.TenantID);
  auto weight = options_.tenantWeights.find(t.TenantID);
  const std::uint64_t share = weight == options_.tenantWeights.end() ? 1 : static_cast<std::uint64_t>(weight->second);
  // Never moves backwards, since startTag returns at least the old virtual time.
  virtualTime_ = start;
  // Weight 2 advances the tag by 360360, half a turn; a weight of 0 would divide by zero.
  finishTags_[t.TenantID] = start + kTurn / share;
  if (finishTags_.size() < sweepAt_) return;
  std::erase_if(finishTags_, [this](const auto& entry) { return entry.second <= virtualTime_; });
  // 50 tags left put the next sweep at 100, 10 left at 64.
  sweepAt_ = std::max(kFirstSweep, 2 * finishTags_.size());
}

}  // namespace orvane::scheduler
