// FairPolicy: the order of service under scheduler.policy "fair". Of the
// queued tasks it chooses by four rules, in this order:
//  1. Reserved slots: tasks submitted at P2 to P4 hold at most the running
//     limit less `reservedRealtimeSlots`; once they hold that many, only a
//     task submitted at P0 or P1 may start. The submitted priority decides,
//     never an aged one, so a free slot that no such task waits for stays
//     free for the next one to arrive.
//  2. Effective priority: a task rises one level for each whole aging period
//     since its creation, up to P0, so a P4 task cannot wait for ever behind a
//     steady stream of P1 tasks.
//  3. Tenant turn: among tasks of the same effective priority, the tenant
//     whose turn comes first (weighted fair queueing, below).
//  4. Creation time, then the task ID.
//
// Tenant turns: each tenant has a finish tag that advances by 1/weight of a
// turn each time one of its tasks starts (whatever its priority); the
// policy's virtual time is the start tag of the last task started. A tenant
// whose tag is behind the virtual time (new, or idle for a while) competes
// from the virtual time, so idleness earns no burst of turns later. With
// equal weights, tenants that all wait alternate; a tenant of weight 2 gets
// two turns to another's one.
//
// Cost: one pass over the queue per choice, with one hash look-up per task.
//
// Owned by the scheduler, which calls it only under its lock; not
// thread-safe on its own. Reads `clock` (which must outlive it) on every
// choice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/platform/clock.h"
#include "internal/scheduler/scheduler.h"
#include "internal/task/task.h"

namespace orvane::scheduler {

struct FairPolicyOptions {
  std::int64_t reservedRealtimeSlots = 0;  // below the scheduler's running limit
  std::chrono::seconds agingPeriod{30};    // positive
  bool tenantTurns = true;                 // false: rule 3 is skipped
  std::map<std::string, std::int64_t> tenantWeights;  // absent tenants weigh 1; each in [1, 1000]
};

class FairPolicy final : public NextTaskPolicy {
 public:
  FairPolicy(FairPolicyOptions options, const platform::Clock& clock);

  std::shared_ptr<task::Task> Choose(const PriorityQueue& queue, const Slots& slots,
                                     const StartFilter& canStart) override;
  void Started(const task::Task& t) override;

  // The priority `t` competes with at `now`.
  task::TaskPriority EffectivePriority(const task::Task& t, std::chrono::steady_clock::time_point now) const;

 private:
  // One turn in tag units; divisible by every weight up to 16, so that small
  // weights divide it exactly.
  static constexpr std::uint64_t kTurn = 720720;
  // The tag book is swept of tenants at or behind the virtual time (they
  // compete from there anyway) when it reaches this size, or twice the size
  // the previous sweep left.
  static constexpr std::size_t kFirstSweep = 64;

  // Where `tenant` competes from: its finish tag or the virtual time.
  std::uint64_t startTag(const std::string& tenant) const;

  // Constant after construction.
  const FairPolicyOptions options_;
  const platform::Clock& clock_;

  std::uint64_t virtualTime_ = 0;
  std::unordered_map<std::string, std::uint64_t> finishTags_;
  std::size_t sweepAt_ = kFirstSweep;
};

}  // namespace orvane::scheduler
