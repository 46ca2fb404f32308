// PriorityQueue: the scheduler's waiting tasks in a binary min-heap. The top
// is the most urgent priority (lowest number) and, among equals, the task
// created first (its monotonic creation reading, not when it was submitted).
// Waiting never raises a task's place.
//
// Not thread-safe: the scheduler guards it with its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/task/task.h"

namespace orvane::scheduler {

class PriorityQueue {
 public:
  // True when `a` comes out before `b`.
  static bool Less(const task::Task& a, const task::Task& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.CreatedAtMonotonic < b.CreatedAtMonotonic;
  }

  std::size_t Len() const { return heap_.size(); }
  bool Empty() const { return heap_.empty(); }
  // Requires !Empty().
  const std::shared_ptr<task::Task>& Top() const { return heap_.front(); }
  // Every queued task in storage order (no particular order), for a policy
  // that weighs them all.
  auto begin() const { return heap_.cbegin(); }
  auto end() const { return heap_.cend(); }

  void Push(std::shared_ptr<task::Task> t);
  // Requires !Empty().
  std::shared_ptr<task::Task> PopTop();
  // The first task with `id` in storage order, or null.
  std::shared_ptr<task::Task> Find(std::string_view id) const;
  // Removes the first task with `id` in storage order and restores the heap
  // order; returns it, or null when there is none.
  std::shared_ptr<task::Task> Remove(std::string_view id);

 private:
  bool less(std::size_t i, std::size_t j) const { return Less(*heap_[i], *heap_[j]); }
  void siftUp(std::size_t i);
  void siftDown(std::size_t i);
  std::shared_ptr<task::Task> removeAt(std::size_t i);

  std::vector<std::shared_ptr<task::Task>> heap_;
};

}  // namespace orvane::scheduler
