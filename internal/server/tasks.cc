#include <nlohmann/json.hpp>

#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"
#include "internal/observability/metrics.h"
#include "internal/platform/wall_time.h"
#include "internal/scheduler/scheduler.h"
#include "internal/server/execution.h"
#include "internal/server/handlers.h"
#include "internal/server/respond.h"

namespace orvane::server {
namespace {

// The inspection object; members are inserted in ascending byte order of their
// names, which is their order on the wire.
nlohmann::ordered_json taskView(const task::TaskSnapshot& s) {
  nlohmann::ordered_json v;
  if (!s.CancelReason.empty()) v["cancel_reason"] = s.CancelReason;
  if (s.CompletedAt) v["completed_at"] = platform::FormatRFC3339(*s.CompletedAt);
  v["created_at"] = platform::FormatRFC3339(s.CreatedAt);
  v["degraded"] = s.Degraded;
  if (!s.ErrorMessage.empty()) v["error_message"] = s.ErrorMessage;
  v["logical_model"] = s.LogicalModel;
  v["priority"] = s.Priority;
  v["request_id"] = s.RequestID;
  v["session_id"] = s.SessionID;
  if (s.StartedAt) v["started_at"] = platform::FormatRFC3339(*s.StartedAt);
  v["state"] = s.State;
  v["stream"] = s.Stream;
  v["task_id"] = s.ID;
  nlohmann::ordered_json timing;
  timing["queue_ms"] = s.QueueMs;
  timing["first_token_ms"] = s.FirstTokenMs;
  timing["inference_ms"] = s.InferenceMs;
  timing["total_ms"] = s.TotalMs;
  v["timing"] = std::move(timing);
  return v;
}

// The caller's own task that the scheduler still knows, or null: another
// tenant's task answers exactly like an unknown one.
std::shared_ptr<task::Task> findOwnTask(const Components& c, const platform::Request& r, const std::string& id) {
  auto t = c.scheduler.GetTask(id);
  if (!t || t->TenantID != callerTenant(r)) return nullptr;
  return t;
}

}  // namespace

void handleTasks(const Components& c, platform::ResponseWriter& w, platform::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  // Tasks are not listed.
  handler::WriteJSON(w, 200, {{"tasks", nlohmann::ordered_json::array()}});
}

void handleTaskByID(const Components& c, platform::ResponseWriter& w, platform::Request& r) {
  const std::string requestID = middleware::GetRequestID(r.ctx);
  const std::string id = pathID(r, "/v1/tasks/");
  if (r.Method == "GET") {
    auto t = findOwnTask(c, r, id);
    if (!t) return answerInvalid(w, requestID, "task not found");
    handler::WriteJSON(w, 200, taskView(t->Snapshot()));
    return;
  }
  if (r.Method == "DELETE") {
    auto t = findOwnTask(c, r, id);
    if (!t) return answerInvalid(w, requestID, "task not found");
    if (t->IsTerminal()) return answerInvalid(w, requestID, "task already in terminal state");
    (void)t->Cancel("client requested cancellation");
    // Frees the running slot, or withdraws the task from the queue; the request
    // that runs it learns of the cancellation through its cancel signal.
    c.scheduler.Complete(t->ID);
    handler::WriteJSON(w, 200, {{"status", "cancelled"}});
    return;
  }
  answerMethodNotAllowed(w, r);
}

}  // namespace orvane::server
