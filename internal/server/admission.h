// Admission: the steps every model request passes, in this order, before its
// backend call, written once for chat completions and embeddings: the key's
// model permission, the logical model (and that it is of the endpoint's
// kind), its adapter, the endpoint's own check of the request against the
// target, the priority the key may use, backpressure, the circuit breaker,
// a queue place and the wait for a running slot. A refusal answers the
// client with its code and text and counts what it counted before.
//
// Runs on the request's own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/adapter/adapter.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/router/router.h"
#include "internal/server/components.h"
#include "internal/task/task.h"

namespace orvane::server {

struct AdmissionRequest {
  std::string model;     // the logical model the client named
  std::string priority;  // as the client sent it
  bool stream = false;
  std::string sessionID;
  bool embedding = false;  // the endpoint serves embedding models, not chat models
  // The endpoint's refusal of the request for the resolved target, answered
  // 400 INVALID_REQUEST with its text before the request takes a queue place
  // (null: no check). Called exactly once for an admitted request.
  std::function<platform::Error(const router::ModelTarget&, const adapter::ModelAdapter&)> check;
};

// An admitted request: its task is RUNNING and holds a running slot until
// Release, which the destructor calls when no path did.
class Admitted {
 public:
  Admitted(const Components& c, std::shared_ptr<task::Task> t, router::ModelTarget target,
           std::shared_ptr<adapter::ModelAdapter> adapter)
      : task(std::move(t)), target(std::move(target)), adapter(std::move(adapter)), c_(c) {}
  ~Admitted() { Release(); }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

  // Frees the running slot (once).
  void Release();

  const std::shared_ptr<task::Task> task;
  const router::ModelTarget target;
  const std::shared_ptr<adapter::ModelAdapter> adapter;

 private:
  const Components& c_;
  bool released_ = false;
};

// The admitted request, or null after the refusal was answered.
std::unique_ptr<Admitted> Admit(const Components& c, platform::ResponseWriter& w, platform::Request& r,
                                const std::string& requestID, const AdmissionRequest& a);

}  // namespace orvane::server
