// The endpoint handlers of the gateway, one file each: thin functions over the
// components, all run on the request's loop. Coroutines await what waits (a
// backend, a queue place, the blocking pool for the stores); the others answer
// from memory. Those that read models, adapters or settings are given the
// runtime snapshot their request took at intake, which outlives the call.
#pragma once

#include "internal/platform/http.h"
#include "internal/server/components.h"
#include "internal/server/runtime.h"

namespace orvane::server {

// /health: 200 {"status":"ok"} for any method; checks nothing.
void handleHealth(platform::ResponseWriter& w, platform::Request& r);
// /ready: asks every backend adapter for its health; 503 "draining" once a
// stop signal began the drain.
platform::Awaitable<void> handleReady(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                      platform::Request& r);
// /v1/models: the logical models, sorted by name; /v1/models/<name>: one of
// them, 404 "MODEL_NOT_FOUND" for a name that is unknown or the caller's key
// may not use.
void handleModels(const Components& c, const Runtime& rt, platform::ResponseWriter& w, platform::Request& r);
void handleModelByID(const Components& c, const Runtime& rt, platform::ResponseWriter& w, platform::Request& r);
// /v1/embeddings: admitted like a chat completion, never falls back.
platform::Awaitable<void> handleEmbeddings(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                           platform::Request& r);
// Any other path under /v1/: 404 "NOT_FOUND" in the error envelope.
void handleUnknownAPIPath(platform::ResponseWriter& w, platform::Request& r);
// /v1/chat/completions: intake and admission, then the execution.
platform::Awaitable<void> handleChatCompletions(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                                platform::Request& r);
// /v1/sessions and /v1/sessions/<id>; the store is used on the blocking pool.
platform::Awaitable<void> handleSessions(const Components& c, platform::ResponseWriter& w, platform::Request& r);
platform::Awaitable<void> handleSessionByID(const Components& c, platform::ResponseWriter& w, platform::Request& r);
// /v1/tasks and /v1/tasks/<id>.
void handleTasks(const Components& c, platform::ResponseWriter& w, platform::Request& r);
void handleTaskByID(const Components& c, platform::ResponseWriter& w, platform::Request& r);

}  // namespace orvane::server
