/*
 * Implements the life of a task, from its id to its final state. Transition looks the current
 * state up in a constant table and refuses whatever the table does not list; Cancel skips the
 * table and asks only whether the state is terminal. Both check and write under the write lock of
 * mu_, so of two competing calls that would end a task only the first succeeds. Readers take the
 * read lock and return copies, so no reference to guarded data leaves the class.
 */
#include "internal/task/task.h"

#include <algorithm>
#include <span>
#include <utility>

#include "internal/platform/uuid.h"

namespace orvane::task {
namespace {

// Which states each state may change to. No state changes to itself, QUEUED is
// never a target, and STREAMING is reached only from RUNNING.
constexpr std::string_view fromQueued[] = {StateRunning, StateFailed, StateCancelled, StateTimedOut};
constexpr std::string_view fromRunning[] = {StateStreaming, StateCompleted, StateFailed,
                                            StateCancelled, StateTimedOut};
constexpr std::string_view fromStreaming[] = {StateCompleted, StateFailed, StateCancelled,
                                              StateTimedOut};

struct AllowedTransition {
  std::string_view from;
  std::span<const std::string_view> to;
};

// Terminal states are listed with no targets rather than left out, so a change from COMPLETED is
// reported as an invalid transition and not as an unknown state.
constexpr AllowedTransition allowedTransitions[] = {
    {StateQueued, fromQueued},   {StateRunning, fromRunning}, {StateStreaming, fromStreaming},
    {StateCompleted, {}},        {StateFailed, {}},           {StateCancelled, {}},
    {StateTimedOut, {}},
};

const AllowedTransition* findTransitions(std::string_view from) {
  for (const AllowedTransition& t : allowedTransitions) {
    if (t.from == from) return &t;
  }
  return nullptr;
}

}  // namespace

bool IsTerminalState(std::string_view state) {
  return state == StateCompleted || state == StateFailed || state == StateCancelled ||
         state == StateTimedOut;
}

std::string NewTaskID(std::string_view replicaID) {
  if (replicaID.empty()) return platform::NewUUID();
  std::string id(replicaID);
  id.push_back('.');
  id.append(platform::NewUUID());
  return id;
}

// Works from the end, where the UUID has a fixed length, so dots inside the replica id do not
// matter. The result is a view into id and is valid only as long as the text behind it.
std::string_view TaskIDReplica(std::string_view id) {
  constexpr std::size_t kUUIDLength = 36;
  // The shortest id with a replica has 38 characters, for instance r, a dot and the 36 of the
  // UUID, with the dot at index 38 - 36 - 1 = 1. The size test comes first because the index would
  // wrap round on a shorter text.
  if (id.size() < kUUIDLength + 2 || id[id.size() - kUUIDLength - 1] != '.') return {};
  const std::string_view uuid = id.substr(id.size() - kUUIDLength);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return id.substr(0, id.size() - kUUIDLength - 1);
}

// The initialisers read the clock parameter because clock_ is declared after the public fields and
// is not bound yet when they are set.
Task::Task(std::string id, std::string requestID, std::string appID, std::string tenantID,
           std::string logicalModel, TaskPriority priority, bool stream,
           const platform::Clock& clock)
    : ID(std::move(id)),
      RequestID(std::move(requestID)),
      AppID(std::move(appID)),
      TenantID(std::move(tenantID)),
      LogicalModel(std::move(logicalModel)),
      Priority(priority),
      Stream(stream),
      CreatedAt(platform::LocalTime(clock.Now())),
      CreatedAtMonotonic(clock.Monotonic()),
      clock_(clock),
      state_(StateQueued) {}

// A change to CANCELLED made here sets the completion time but neither stores a reason nor closes
// the cancel signal; only Cancel does that.
platform::Error Task::Transition(std::string_view to) {
  platform::WriterMutexLock lock(&mu_);
  const AllowedTransition* allowed = findTransitions(state_);
  if (allowed == nullptr) {
    return platform::Error::New("unknown current state: " + state_);
  }
  if (std::ranges::find(allowed->to, to) == allowed->to.end()) {
    return platform::Error::New("invalid transition: " + state_ + " -> " + std::string(to));
  }
  state_ = std::string(to);
  const platform::WallTime now = platform::LocalTime(clock_.Now());
  if (to == StateRunning) startedAt_ = now;
  if (IsTerminalState(to)) completedAt_ = now;
  return platform::Error();
}

// Callbacks already registered on the signal run on the calling thread inside request_stop, before
// the state changes, so a watcher woken by it may still see RUNNING.
platform::Error Task::Cancel(std::string_view reason) {
  // request_stop() closes the signal only the first time it is called, and it
  // runs outside mu_ so the watchers it wakes never wait for the task's lock.
  cancel_.request_stop();
  platform::WriterMutexLock lock(&mu_);
  if (IsTerminalState(state_)) return platform::Error::New("task already in terminal state");
  cancelReason_ = std::string(reason);
  state_ = std::string(StateCancelled);
  completedAt_ = platform::LocalTime(clock_.Now());
  return platform::Error();
}

TaskState Task::GetState() const {
  platform::ReaderMutexLock lock(&mu_);
  return state_;
}

bool Task::IsTerminal() const {
  platform::ReaderMutexLock lock(&mu_);
  return IsTerminalState(state_);
}

std::optional<platform::WallTime> Task::StartedAt() const {
  platform::ReaderMutexLock lock(&mu_);
  return startedAt_;
}

std::optional<platform::WallTime> Task::CompletedAt() const {
  platform::ReaderMutexLock lock(&mu_);
  return completedAt_;
}

std::string Task::CancelReason() const {
  platform::ReaderMutexLock lock(&mu_);
  return cancelReason_;
}

TaskSnapshot Task::Snapshot() const {
  TaskSnapshot s;
  s.ID = ID;
  s.RequestID = RequestID;
  s.SessionID = SessionID;
  s.AppID = AppID;
  s.TenantID = TenantID;
  s.LogicalModel = LogicalModel;
  s.ActualModel = ActualModel;
  s.Priority = Priority;
  s.Stream = Stream;
  s.CreatedAt = CreatedAt;
  // The fields above are fixed once the task is shared and need no lock. The counters below are
  // atomics written without mu_, each read on its own.
  platform::ReaderMutexLock lock(&mu_);
  s.State = state_;
  s.StartedAt = startedAt_;
  s.CompletedAt = completedAt_;
  s.CancelReason = cancelReason_;
  s.ErrorMessage = errorMessage_;
  s.NodeID = nodeID_;
  s.InputTokens = inputTokens_.load();
  s.OutputTokens = outputTokens_.load();
  s.Degraded = degraded_.load();
  s.QueueMs = queueMs_.load();
  s.FirstTokenMs = firstTokenMs_.load();
  s.InferenceMs = inferenceMs_.load();
  s.TotalMs = totalMs_.load();
  return s;
}

void Task::SetStateForTest(std::string_view state) {
  platform::WriterMutexLock lock(&mu_);
  state_ = std::string(state);
}

std::shared_ptr<Task> NewTask(std::string id, std::string requestID, std::string appID,
                              std::string tenantID, std::string logicalModel,
                              TaskPriority priority, bool stream, const platform::Clock& clock) {
  return std::make_shared<Task>(std::move(id), std::move(requestID), std::move(appID),
                                std::move(tenantID), std::move(logicalModel), priority, stream,
                                clock);
}

}  // namespace orvane::task
