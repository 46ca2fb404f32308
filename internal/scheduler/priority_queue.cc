/*
 * Stores the heap in one array, the children of slot i at 2i + 1 and 2i + 2. Taking the top and
 * withdrawing by ID share removeAt, while the ID lookups scan the array, since heap order says
 * nothing about IDs.
 */
#include "internal/scheduler/priority_queue.h"

#include <utility>

namespace orvane::scheduler {

void PriorityQueue::Push(std::shared_ptr<task::Task> t) {
  heap_.push_back(std::move(t));
  siftUp(heap_.size() - 1);
}

std::shared_ptr<task::Task> PriorityQueue::PopTop() { return removeAt(0); }

std::shared_ptr<task::Task> PriorityQueue::Find(std::string_view id) const {
  for (const auto& t : heap_) {
    if (t->ID == id) return t;
  }
  return nullptr;
}

std::shared_ptr<task::Task> PriorityQueue::Remove(std::string_view id) {
  for (std::size_t i = 0; i < heap_.size(); ++i) {
    if (heap_[i]->ID == id) return removeAt(i);
  }
  return nullptr;
}

void PriorityQueue::siftUp(std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!less(i, parent)) return;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

void PriorityQueue::siftDown(std::size_t i) {
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t smallest = i;
    const std::size_t left = 2 * i + 1;
    const std::size_t right = left + 1;
    if (left < n && less(left, smallest)) smallest = left;
    // Compared with the winner of the line above, so the smaller child rises; the larger one would
    // land above its smaller sibling.
    if (right < n && less(right, smallest)) smallest = right;
    if (smallest == i) return;
    std::swap(heap_[i], heap_[smallest]);
    i = smallest;
  }
}

std::shared_ptr<task::Task> PriorityQueue::removeAt(std::size_t i) {
  // Needs a non-empty heap: size() is unsigned, so 0 - 1 would wrap.
  const std::size_t last = heap_.size() - 1;
  if (i != last) std::swap(heap_[i], heap_[last]);
  std::shared_ptr<task::Task> removed = std::move(heap_.back());
  heap_.pop_back();
  if (i < heap_.size()) {
    // The element moved into slot i may belong above or below it.
    siftDown(i);
    // Moves nothing if siftDown did. With priorities 0,5,1,6,7,2, removing slot 3 puts 2 under 5,
    // and it must rise.
    siftUp(i);
  }
  return removed;
}

}  // namespace orvane::scheduler
