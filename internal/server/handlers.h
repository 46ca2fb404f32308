// The endpoint handlers of the gateway, one file each: thin functions over the
// components. Each runs on the request's own thread.
#pragma once

#include "internal/platform/http.h"
#include "internal/server/components.h"

namespace orvane::server {

// /health: 200 {"status":"ok"} for any method; checks nothing.
void handleHealth(platform::ResponseWriter& w, platform::Request& r);
// /ready: asks every backend adapter for its health.
void handleReady(const Components& c, platform::ResponseWriter& w, platform::Request& r);
// /v1/models: the logical model names.
void handleModels(const Components& c, platform::ResponseWriter& w, platform::Request& r);
// /v1/chat/completions: intake and admission, then the execution.
void handleChatCompletions(const Components& c, platform::ResponseWriter& w, platform::Request& r);
// /v1/sessions and /v1/sessions/<id>.
void handleSessions(const Components& c, platform::ResponseWriter& w, platform::Request& r);
void handleSessionByID(const Components& c, platform::ResponseWriter& w, platform::Request& r);
// /v1/tasks and /v1/tasks/<id>.
void handleTasks(const Components& c, platform::ResponseWriter& w, platform::Request& r);
void handleTaskByID(const Components& c, platform::ResponseWriter& w, platform::Request& r);

}  // namespace orvane::server
