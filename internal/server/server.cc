#include "internal/server/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "internal/adapter/adapter.h"
#include "internal/adapter/ollama.h"
#include "internal/adapter/vllm.h"
#include "internal/auth/authenticator.h"
#include "internal/observability/logger.h"
#include "internal/observability/metrics.h"
#include "internal/platform/event_loop.h"
#include "internal/platform/http_server.h"
#include "internal/platform/path_router.h"
#include "internal/router/overload.h"
#include "internal/router/router.h"
#include "internal/scheduler/backpressure.h"
#include "internal/scheduler/circuit_breaker.h"
#include "internal/scheduler/scheduler.h"
#include "internal/server/admin.h"
#include "internal/server/components.h"
#include "internal/server/execution.h"
#include "internal/server/handlers.h"
#include "internal/server/listener.h"
#include "internal/session/sqlite.h"
#include "internal/session/store.h"

namespace orvane::server {
namespace {

constexpr std::chrono::seconds kDrainTimeout{10};

// Databases this process creates are readable by their owner only; one made
// before that, or by hand, keeps its mode, and the operator is told once.
void warnIfReadableByOthers(const std::string& path, observability::Logger& logger) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  logger.Warn("database readable by other users",
              observability::F().Event("database_permissions").Set("path", path).Set("mode", mode));
}

// One adapter per distinct provider and endpoint; providers other than "vllm"
// and "ollama" get none.
void registerAdapters(const config::Config& cfg, adapter::Registry& registry) {
  std::set<std::string> seen;
  for (const auto& [name, model] : cfg.models) {
    const std::string key = model.provider + "|" + model.endpoint;
    if (!seen.insert(key).second) continue;
    if (model.provider == "vllm") {
      registry.Register(model.provider, model.endpoint, adapter::NewVLLMAdapter(model.endpoint));
    } else if (model.provider == "ollama") {
      registry.Register(model.provider, model.endpoint, adapter::NewOllamaAdapter(model.endpoint));
    }
  }
}

// An exception escaped a loop's handler: the loop cannot go on, and a process
// with a dead loop would strand every connection on it.
platform::LoopFailureHandler loopFailure(observability::Logger& logger) {
  return [&logger](std::size_t loop, const std::string& what) {
    logger.Error("event loop failure",
                 observability::F().Event("loop_failure").Set("loop", static_cast<std::int64_t>(loop)).Reason(what));
    logger.StopWriter();
  };
}

}  // namespace

Server::Server(const config::Config& cfg, observability::Logger& logger) : cfg_(cfg), logger_(logger) {}

Server::~Server() = default;

platform::Result<std::unique_ptr<Server>> New(const config::Config& cfg, observability::Logger& logger) {
  std::unique_ptr<Server> s(new Server(cfg, logger));
  const config::Config& c = s->cfg_;

  const std::string sessionPath = config::ExtractDBPath(c.storage.session_db);
  // A failure is left for the open that follows to report.
  (void)sqlite::MakeDatabaseDirs(sessionPath);
  const std::string authPath = config::AuthDBPath(sessionPath);

  auto authenticator = auth::NewAuthenticator(authPath, logger);
  if (!authenticator) return authenticator.error().Wrap("init auth");
  s->auth_ = std::move(*authenticator);
  auto sessions = session::NewStore(sessionPath);
  if (!sessions) return sessions.error().Wrap("init session store");
  s->sessions_ = std::move(*sessions);
  warnIfReadableByOthers(authPath, logger);
  warnIfReadableByOthers(sessionPath, logger);
  s->blocking_ = std::make_unique<platform::BlockingPool>(std::max(2, platform::UsableProcessors()));

  s->registry_ = std::make_unique<adapter::Registry>();
  s->modelMap_ = router::NewLogicalModelMapping(c.models);
  s->overload_ = router::NewOverloadResolver(c.routing, *s->modelMap_);
  registerAdapters(c, *s->registry_);
  s->scheduler_ = scheduler::NewScheduler(c.scheduler, logger);
  s->breaker_ = scheduler::NewCircuitBreaker(c.circuit_breaker.error_rate_threshold, c.circuit_breaker.min_requests,
                                             c.circuit_breaker.window_seconds, c.circuit_breaker.open_duration_seconds,
                                             c.circuit_breaker.half_open_max_requests);
  s->backpressure_ = scheduler::NewBackpressureManager(c.scheduler.max_running_tasks, c.scheduler.max_queued_tasks,
                                                       c.backpressure.level1_threshold, c.backpressure.level2_threshold,
                                                       c.backpressure.level3_threshold);
  s->metrics_ = std::make_unique<observability::Metrics>();
  scheduler::Scheduler& sched = *s->scheduler_;
  s->metrics_->ReadSchedulerGaugesFrom([&sched] { return sched.QueueLength(); },
                                       [&sched] { return sched.RunningCount(); });
  std::vector<std::string> modelNames;
  for (const auto& [name, model] : c.models) modelNames.push_back(name);
  s->metrics_->SetModels(modelNames);
  if (c.observability.tenant_metrics) s->metrics_->EnableTenantLabel();
  s->components_.reset(new Components{c, logger, *s->metrics_, *s->registry_, *s->modelMap_, *s->overload_,
                                      *s->scheduler_, *s->breaker_, *s->backpressure_, *s->sessions_, *s->blocking_,
                                      unixNow(), s->draining_});

  s->router_ = std::make_unique<platform::PathRouter>();
  if (platform::Error err = s->registerRoutes(*s->router_); !err.ok()) return err.Wrap("register routes");

  platform::AsyncHandler chain = WrapRoutes(s->router_->AsHandler(), *s->auth_, c.server.max_request_body_mb, logger);

  s->loops_ = std::make_unique<platform::EventLoops>(static_cast<int>(c.server.event_loops), loopFailure(logger));
  s->loops_->Start();
  if (c.server.admin_api) {
    // Admin writes reach the main listener's key check before they are answered.
    Server* srv = s.get();
    auto admin = NewAdminListener(c, authPath, *s->auth_, *s->loops_, *s->blocking_, logger,
                                  [srv] { srv->ReloadKeys(/*force=*/true); });
    if (!admin) return admin.error().Wrap("init admin api");
    s->admin_ = std::move(*admin);
  }
  s->httpSrv_ = std::make_unique<platform::HTTPServer>(
      ListenerOptions(c, c.server.port, c.server.max_request_body_mb, std::move(chain), *s->loops_));
  return s;
}

platform::Error Server::registerRoutes(platform::PathRouter& router) {
  const Components& c = *components_;
  using W = platform::ResponseWriter;
  using R = platform::Request;
  // Every handler runs on its request's loop: those that answer from memory
  // as they are, the others as coroutines that await what waits.
  auto inline_ = platform::NonBlocking;
  const std::pair<std::string, platform::AsyncHandler> routes[] = {
      {"/health", inline_([](W& w, R& r) { handleHealth(w, r); })},
      {"/ready", [&c](W& w, R& r) { return handleReady(c, w, r); }},
      {cfg_.observability.metrics_path, inline_(metrics_->Handler())},
      {"/v1/chat/completions", [&c](W& w, R& r) { return handleChatCompletions(c, w, r); }},
      {"/v1/models", inline_([&c](W& w, R& r) { handleModels(c, w, r); })},
      {"/v1/models/", inline_([&c](W& w, R& r) { handleModelByID(c, w, r); })},
      {"/v1/embeddings", [&c](W& w, R& r) { return handleEmbeddings(c, w, r); }},
      {"/v1/", inline_([](W& w, R& r) { handleUnknownAPIPath(w, r); })},
      {"/v1/sessions", [&c](W& w, R& r) { return handleSessions(c, w, r); }},
      {"/v1/sessions/", [&c](W& w, R& r) { return handleSessionByID(c, w, r); }},
      {"/v1/tasks", inline_([&c](W& w, R& r) { handleTasks(c, w, r); })},
      // Cancelling a task only ends signals and frees its slot: nothing blocks.
      {"/v1/tasks/", inline_([&c](W& w, R& r) { handleTaskByID(c, w, r); })},
  };
  for (const auto& [pattern, h] : routes) {
    if (platform::Error err = router.Handle(pattern, h); !err.ok()) return err;
  }
  return platform::Error();
}

platform::Error Server::Listen() {
  if (platform::Error err = httpSrv_->Listen(); !err.ok()) return err;
  return admin_ ? admin_->Listen() : platform::Error();
}

int Server::Port() const { return httpSrv_->Port(); }

platform::Error Server::Start() {
  const std::string addr = cfg_.server.host + ":" + std::to_string(cfg_.server.port);
  logger_.Info("http server starting", observability::F().Event("server_start").Set("addr", addr));
  if (admin_) {
    if (platform::Error err = admin_->Start(); !err.ok()) return err;
  }
  platform::Error err = httpSrv_->Serve();
  // Serve always ends with an error; after Shutdown it is the expected one.
  if (err.message() == platform::kServerClosedText) return platform::Error();
  return err;
}

void Server::ReloadKeys(bool force) {
  auto reloaded = auth_->Reload(force);
  if (!reloaded) {
    logger_.Error("api key reload failed", observability::F().Event("keys_reload_error").Reason(reloaded.error().message()));
  } else if (*reloaded) {
    logger_.Info("api keys reloaded", observability::F().Event("keys_reloaded"));
  }
}

void Server::BeginDrain() {
  draining_.store(true);
  httpSrv_->BeginDrain();
}

platform::Error Server::Shutdown() {
  const auto deadline = platform::WithTimeout(platform::Context(), kDrainTimeout);
  scheduler_->Stop();
  // Admin requests are short: their listener goes first, so that no key
  // changes while the main listener drains.
  const platform::Error adminErr = admin_ ? admin_->Shutdown(deadline) : platform::Error();
  // Drain before closing the stores: answers that finish during the drain
  // still append to their sessions.
  platform::Error err = httpSrv_->Shutdown(deadline);
  if (sessions_) (void)sessions_->Close();
  if (auth_) (void)auth_->Close();
  return err.ok() ? adminErr : err;
}

}  // namespace orvane::server
