// Task: the record of one admitted chat request — who asked, for which model,
// at which priority, where it stands in its life, its times and timings — and
// its one-shot cancel signal.
//
// Ownership: the chat pipeline creates a task with NewTask and shares the one
// object (std::shared_ptr) with the scheduler and the task endpoints; a task is
// never copied.
//
// Thread-safety:
//  - The identity fields (ID ... CreatedAtMonotonic) are constant once the task
//    is shared; SessionID and ActualModel may only be set before that.
//  - mu_ (reader-writer) guards the state, the start and completion times, the
//    cancel reason, the error message and the node: Transition and Cancel write
//    them under the write lock; GetState, IsTerminal and Snapshot read them under
//    the read lock.
//  - Degraded, the token counts and the timings are atomics: the executing
//    request thread writes them while the task endpoint reads them.
//  - The cancel signal is closed outside mu_, at most once in the task's life.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/mutex.h"
#include "internal/platform/wall_time.h"

namespace orvane::task {

// Lower is more urgent.
using TaskPriority = std::int64_t;
inline constexpr TaskPriority PriorityRealtime = 0;
inline constexpr TaskPriority PriorityHigh = 1;
inline constexpr TaskPriority PriorityNormal = 2;
inline constexpr TaskPriority PriorityLow = 3;
inline constexpr TaskPriority PriorityBackground = 4;

using TaskState = std::string;
inline constexpr std::string_view StateQueued = "QUEUED";
inline constexpr std::string_view StateRunning = "RUNNING";
inline constexpr std::string_view StateStreaming = "STREAMING";
inline constexpr std::string_view StateCompleted = "COMPLETED";
inline constexpr std::string_view StateFailed = "FAILED";
inline constexpr std::string_view StateCancelled = "CANCELLED";
inline constexpr std::string_view StateTimedOut = "TIMED_OUT";

// True for COMPLETED, FAILED, CANCELLED and TIMED_OUT.
bool IsTerminalState(std::string_view state);

// A fresh task id naming the replica that holds the task: `replicaID`, a dot
// and a random UUID, e.g. "gw1.example.com:8080.9b2f...". A UUID has no dot,
// so the replica is everything before the last one, whatever dots the replica
// id has itself; a load balancer in front of several replicas routes
// /v1/tasks/{id} on it. `replicaID` is a valid config::ValidReplicaID, which
// keeps the id one URL path segment; an empty one gives the bare UUID.
std::string NewTaskID(std::string_view replicaID);
// The replica a NewTaskID id names; "" for an id of any other form.
std::string_view TaskIDReplica(std::string_view id);

// A consistent copy of everything the task endpoint shows, taken at one moment.
struct TaskSnapshot {
  std::string ID;
  std::string RequestID;
  std::string SessionID;
  std::string AppID;
  std::string TenantID;
  std::string LogicalModel;
  std::string ActualModel;
  TaskPriority Priority = PriorityNormal;
  TaskState State;
  bool Stream = false;
  platform::WallTime CreatedAt;
  std::optional<platform::WallTime> StartedAt;
  std::optional<platform::WallTime> CompletedAt;
  std::string CancelReason;
  std::string ErrorMessage;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::string NodeID;
  bool Degraded = false;
  std::int64_t QueueMs = 0;
  std::int64_t FirstTokenMs = 0;
  std::int64_t InferenceMs = 0;
  std::int64_t TotalMs = 0;
};

class Task {
 public:
  // Use NewTask. `clock` must outlive the task.
  Task(std::string id, std::string requestID, std::string appID, std::string tenantID,
       std::string logicalModel, TaskPriority priority, bool stream, const platform::Clock& clock);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Identity: constant once the task is shared.
  const std::string ID;
  const std::string RequestID;
  std::string SessionID;    // set by the intake before the task is shared
  const std::string AppID;
  const std::string TenantID;
  const std::string LogicalModel;
  std::string ActualModel;  // set before sharing if at all; nothing sets it today
  const TaskPriority Priority;
  const bool Stream;
  // Wall time of creation in the local zone (shown to clients), and the
  // monotonic reading taken at the same moment (queue order and durations).
  const platform::WallTime CreatedAt;
  const std::chrono::steady_clock::time_point CreatedAtMonotonic;

  // Moves the state along the table of allowed changes. RUNNING sets the start
  // time, a terminal state the completion time, STREAMING neither. Errors:
  // "unknown current state: <state>", "invalid transition: <from> -> <to>";
  // a failed call changes nothing.
  platform::Error Transition(std::string_view to);

  // Closes the cancel signal (first call only, before anything else, so even a
  // failing call leaves it closed), then moves a non-terminal task straight to
  // CANCELLED with `reason` and a completion time. Error: "task already in
  // terminal state".
  platform::Error Cancel(std::string_view reason);

  // The read-only view of the cancel signal; the same signal on every call.
  std::stop_token Cancelled() const { return cancel_.get_token(); }
  // True once Cancel has been called, whether or not it changed the state:
  // the same thing the cancel signal tells its watchers.
  bool IsCancelled() const { return cancel_.stop_requested(); }

  TaskState GetState() const;
  bool IsTerminal() const;
  std::optional<platform::WallTime> StartedAt() const;
  std::optional<platform::WallTime> CompletedAt() const;
  std::string CancelReason() const;
  TaskSnapshot Snapshot() const;

  // Written by the one thread executing the task, read by any.
  void SetDegraded(bool v) { degraded_.store(v); }
  bool Degraded() const { return degraded_.load(); }
  void SetQueueMs(std::int64_t ms) { queueMs_.store(ms); }
  std::int64_t QueueMs() const { return queueMs_.load(); }
  void SetFirstTokenMs(std::int64_t ms) { firstTokenMs_.store(ms); }
  std::int64_t FirstTokenMs() const { return firstTokenMs_.load(); }
  void SetInferenceMs(std::int64_t ms) { inferenceMs_.store(ms); }
  std::int64_t InferenceMs() const { return inferenceMs_.load(); }
  void SetTotalMs(std::int64_t ms) { totalMs_.store(ms); }
  std::int64_t TotalMs() const { return totalMs_.load(); }
  void SetTokens(std::int64_t input, std::int64_t output) {
    inputTokens_.store(input);
    outputTokens_.store(output);
  }
  std::int64_t InputTokens() const { return inputTokens_.load(); }
  std::int64_t OutputTokens() const { return outputTokens_.load(); }

  // For tests only: puts the state to any text, bypassing the table, to show
  // how a task outside the table behaves.
  void SetStateForTest(std::string_view state);

 private:
  const platform::Clock& clock_;
  std::stop_source cancel_;

  mutable platform::SharedMutex mu_;
  TaskState state_ GUARDED_BY(mu_);
  std::optional<platform::WallTime> startedAt_ GUARDED_BY(mu_);
  std::optional<platform::WallTime> completedAt_ GUARDED_BY(mu_);
  std::string cancelReason_ GUARDED_BY(mu_);
  std::string errorMessage_ GUARDED_BY(mu_);  // nothing sets it today
  std::string nodeID_ GUARDED_BY(mu_);        // nothing sets it today

  std::atomic<bool> degraded_{false};
  std::atomic<std::int64_t> queueMs_{0};
  std::atomic<std::int64_t> firstTokenMs_{0};
  std::atomic<std::int64_t> inferenceMs_{0};
  std::atomic<std::int64_t> totalMs_{0};
  std::atomic<std::int64_t> inputTokens_{0};
  std::atomic<std::int64_t> outputTokens_{0};
};

// A new task in QUEUED, created now by `clock`, with an open cancel signal.
std::shared_ptr<Task> NewTask(std::string id, std::string requestID, std::string appID,
                              std::string tenantID, std::string logicalModel,
                              TaskPriority priority, bool stream,
                              const platform::Clock& clock = platform::RealClock());

}  // namespace orvane::task
