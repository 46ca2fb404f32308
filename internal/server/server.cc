#include "internal/server/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "internal/admission/checks.h"
#include "internal/admission/rate_limiter.h"
#include "internal/auth/authenticator.h"
#include "internal/observability/logger.h"
#include "internal/observability/metrics.h"
#include "internal/pg/pg.h"
#include "internal/platform/event_loop.h"
#include "internal/platform/http_server.h"
#include "internal/platform/path_router.h"
#include "internal/platform/url_text.h"
#include "internal/scheduler/backpressure.h"
#include "internal/scheduler/balancer.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/scheduler/probe_results.h"
#include "internal/scheduler/scheduler.h"
#include "internal/server/admin.h"
#include "internal/server/components.h"
#include "internal/server/execution.h"
#include "internal/server/handlers.h"
#include "internal/server/prober.h"
#include "internal/server/runtime.h"
#include "internal/server/listener.h"
#include "internal/sqlite/sqlite.h"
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

std::vector<std::string> modelNames(const config::Config& cfg) {
  std::vector<std::string> names;
  for (const auto& [name, model] : cfg.models) names.push_back(name);
  return names;
}

// Gives the components that live across reloads the limits of `cfg`, taken
// from the same sections New builds them from; `previous` is the
// configuration they have now. The scheduler's policy is replaced only when
// its settings changed, since a new one starts the tenants' turns afresh.
void reconfigure(const config::Config& cfg, const config::Config& previous, scheduler::Scheduler& sched,
                 scheduler::BreakerSet& breakers, scheduler::BackpressureManager& backpressure,
                 admission::RateLimiter& limiter) {
  limiter.Reconfigure(cfg.limits);
  sched.Reconfigure(cfg.scheduler.max_running_tasks, cfg.scheduler.max_queued_tasks,
                    scheduler::SamePolicySettings(cfg.scheduler, previous.scheduler)
                        ? nullptr
                        : scheduler::NewNextTaskPolicy(cfg.scheduler, platform::RealClock()));
  breakers.Reconfigure(cfg.circuit_breaker);
  backpressure.Reconfigure(cfg.scheduler.max_running_tasks, cfg.scheduler.max_queued_tasks,
                           cfg.backpressure.level1_threshold, cfg.backpressure.level2_threshold,
                           cfg.backpressure.level3_threshold);
}

// An instance key ("provider endpoint") as a log line may show it: without
// the endpoint's user-info. Model names are written as they are.
std::string breakerKeyForLog(std::string_view scope, const std::string& key) {
  return scope == config::BreakerScopeInstance ? platform::WithoutUserInfo(key) : key;
}

// One line per move of a model's or an instance's breaker: WARN when it
// opens, INFO when it half-opens or closes again; an instance's moves are
// counted too.
scheduler::BreakerSet::TransitionListener logBreakerTransition(observability::Logger& logger,
                                                               observability::Metrics& metrics) {
  return [&logger, &metrics](std::string_view scope, const std::string& key, std::string_view state) {
    if (scope == scheduler::BreakerSet::kHealthScope) {
      // Nothing is refused: the instance only leaves or rejoins rotation.
      const std::string shown = platform::WithoutUserInfo(key);
      metrics.IncHealthTransition(shown, state);
      const observability::LogFields fields =
          observability::F().Event("instance_health").Set("instance", shown).Set("state", std::string(state));
      if (state == "open") {
        logger.Warn("backend instance out of rotation", fields);
      } else {
        logger.Info(state == "closed" ? "backend instance back in rotation" : "backend instance on trial", fields);
      }
      return;
    }
    if (scope == config::BreakerScopeInstance) metrics.IncHealthTransition(breakerKeyForLog(scope, key), state);
    const std::string message = "circuit breaker " + std::string(state);
    const observability::LogFields fields = observability::F()
                                                .Event("breaker_transition")
                                                .Set("scope", std::string(scope))
                                                .Set("key", breakerKeyForLog(scope, key))
                                                .Set("state", std::string(state));
    if (state == "open") {
      logger.Warn(message, fields);
    } else {
      logger.Info(message, fields);
    }
  };
}

// One line per change of an instance's probe state, not one per probe; an
// instance back in rotation may take a request that waits for a place.
scheduler::ProbeResults::ChangeListener logProbeChange(observability::Logger& logger, scheduler::Scheduler& sched) {
  return [&logger, &sched](const std::string& instance, bool passed, const std::string& reason) {
    observability::LogFields fields =
        observability::F().Event("instance_probe").Set("instance", platform::WithoutUserInfo(instance));
    if (!passed) {
      logger.Warn("backend instance failed its health check", fields.Reason(reason));
      return;
    }
    logger.Info("backend instance passed its health check", fields);
    sched.Poke();
  };
}

// A snapshot route: the request takes the snapshot current at its intake and
// holds it until its handler returns, whatever a reload publishes meanwhile.
using W = platform::ResponseWriter;
using R = platform::Request;
using SnapshotHandler = platform::Awaitable<void> (*)(const Components&, const Runtime&, W&, R&);
using InlineSnapshotHandler = void (*)(const Components&, const Runtime&, W&, R&);

platform::Awaitable<void> onSnapshot(const Components& c, SnapshotHandler h, W& w, R& r) {
  const std::shared_ptr<const Runtime> rt = c.runtime.Current();
  co_await h(c, *rt, w, r);
}

platform::AsyncHandler snapshotRoute(const Components& c, SnapshotHandler h) {
  return [&c, h](W& w, R& r) { return onSnapshot(c, h, w, r); };
}

// The same for a handler that answers from memory.
platform::AsyncHandler snapshotRoute(const Components& c, InlineSnapshotHandler h) {
  return platform::NonBlocking([&c, h](W& w, R& r) { h(c, *c.runtime.Current(), w, r); });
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

  // With sessions in PostgreSQL, the store opens first, so that a server
  // that cannot be reached stops the start before anything else, and the
  // keys live in the same database, so that every replica serves the same
  // keys. With a session file, the key database sits beside it and opens
  // first, as always.
  const bool sessionsInFile = !pg::IsDSN(c.storage.session_db);
  auto openSessions = [&]() -> platform::Error {
    auto sessions = session::NewStore(c.storage.session_db);
    if (!sessions) return sessions.error().Wrap("init session store");
    s->sessions_ = std::move(*sessions);
    return platform::Error();
  };
  if (!sessionsInFile) {
    if (platform::Error err = openSessions(); !err.ok()) return err;
  }
  const std::string sessionPath = sessionsInFile ? config::ExtractDBPath(c.storage.session_db) : "";
  // A failure is left for the open that follows to report.
  if (sessionsInFile) (void)sqlite::MakeDatabaseDirs(sessionPath);
  const std::string authPath = config::AuthDBPath(sessionPath);
  const std::string keysAt = sessionsInFile ? authPath : c.storage.session_db;

  auto authenticator = auth::NewAuthenticator(keysAt, logger);
  if (!authenticator) return authenticator.error().Wrap("init auth");
  s->auth_ = std::move(*authenticator);
  if (sessionsInFile) {
    if (platform::Error err = openSessions(); !err.ok()) return err;
    warnIfReadableByOthers(authPath, logger);
    warnIfReadableByOthers(sessionPath, logger);
  }
  s->blocking_ = std::make_unique<platform::BlockingPool>(std::max(2, platform::UsableProcessors()));

  s->runtime_ = std::make_unique<RuntimeHolder>(NewRuntime(c));
  s->scheduler_ = scheduler::NewScheduler(c.scheduler, logger);
  s->metrics_ = std::make_unique<observability::Metrics>();
  s->breakers_ = std::make_unique<scheduler::BreakerSet>(c.circuit_breaker, platform::RealClock(),
                                                         logBreakerTransition(logger, *s->metrics_));
  s->probes_ = std::make_unique<scheduler::ProbeResults>(logProbeChange(logger, *s->scheduler_));
  {
    scheduler::Scheduler& sched = *s->scheduler_;
    s->balancer_ =
        std::make_unique<scheduler::Balancer>(*s->breakers_, [&sched] { sched.Poke(); }, s->probes_.get());
    const scheduler::Balancer& balancer = *s->balancer_;
    s->metrics_->ReadBackendInFlightFrom([&balancer](const observability::Metrics::InFlightVisitor& visit) {
      balancer.ForEachLoad([&visit](const std::string& model, const std::string& endpoint, std::int64_t n) {
        visit(model, platform::WithoutUserInfo(endpoint), n);
      });
    });
  }
  s->backpressure_ = scheduler::NewBackpressureManager(c.scheduler.max_running_tasks, c.scheduler.max_queued_tasks,
                                                       c.backpressure.level1_threshold, c.backpressure.level2_threshold,
                                                       c.backpressure.level3_threshold);
  s->limiter_ = std::make_unique<admission::RateLimiter>(platform::RealClock(), c.limits);
  s->gate_ = admission::NewGate(*s->limiter_, *s->scheduler_, *s->backpressure_, *s->breakers_);
  scheduler::Scheduler& sched = *s->scheduler_;
  s->metrics_->ReadSchedulerGaugesFrom([&sched] { return sched.QueueLength(); },
                                       [&sched] { return sched.RunningCount(); });
  s->metrics_->SetModels(modelNames(c));
  if (c.observability.tenant_metrics) s->metrics_->EnableTenantLabel();
  s->components_.reset(new Components{*s->runtime_, logger, *s->metrics_, *s->scheduler_, *s->breakers_, *s->balancer_,
                                      *s->backpressure_, *s->sessions_, *s->blocking_, unixNow(),
                                      config::ReplicaID(c.server), s->draining_, *s->gate_, *s->limiter_,
                                      *s->probes_});

  s->router_ = std::make_unique<platform::PathRouter>();
  if (platform::Error err = s->registerRoutes(*s->router_); !err.ok()) return err.Wrap("register routes");

  // Every answer to a key with rate limits carries the x-ratelimit-* headers,
  // on either listener and whatever the endpoint; the model endpoints set
  // them again once a request was charged.
  const auto withRateLimitHeaders = [&comps = *s->components_](platform::AsyncHandler next) -> platform::AsyncHandler {
    return [&comps, next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
      WriteRateLimitHeaders(comps, w, r);
      return next(w, r);
    };
  };
  platform::AsyncHandler chain =
      WrapRoutes(withRateLimitHeaders(s->router_->AsHandler()), *s->auth_, c.server.max_request_body_mb, logger);

  s->loops_ = std::make_unique<platform::EventLoops>(static_cast<int>(c.server.event_loops), loopFailure(logger));
  s->loops_->Start();
  s->prober_ = std::make_unique<Prober>(*s->runtime_, *s->probes_, *s->metrics_, logger);
  s->prober_->Start(*s->loops_);
  if (c.server.admin_api) {
    // Admin writes reach the main listener's key check before they are answered.
    Server* srv = s.get();
    auto admin = NewAdminListener(c, keysAt, *s->auth_, *s->loops_, *s->blocking_, logger,
                                  [srv] { srv->ReloadKeys(/*force=*/true); }, withRateLimitHeaders);
    if (!admin) return admin.error().Wrap("init admin api");
    s->admin_ = std::move(*admin);
  }
  s->httpSrv_ = std::make_unique<platform::HTTPServer>(
      ListenerOptions(c, c.server.port, c.server.max_request_body_mb, std::move(chain), *s->loops_));
  return s;
}

platform::Error Server::registerRoutes(platform::PathRouter& router) {
  const Components& c = *components_;
  // Every handler runs on its request's loop: those that answer from memory
  // as they are, the others as coroutines that await what waits.
  auto inline_ = platform::NonBlocking;
  const std::pair<std::string, platform::AsyncHandler> routes[] = {
      {"/health", inline_([](W& w, R& r) { handleHealth(w, r); })},
      {"/ready", snapshotRoute(c, handleReady)},
      {cfg_.observability.metrics_path, inline_(metrics_->Handler())},
      {"/v1/chat/completions", snapshotRoute(c, handleChatCompletions)},
      {"/v1/models", snapshotRoute(c, handleModels)},
      {"/v1/models/", snapshotRoute(c, handleModelByID)},
      {"/v1/embeddings", snapshotRoute(c, handleEmbeddings)},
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

void Server::ReloadConfig(const std::string& path) {
  auto next = config::Load(path);
  if (!next) {
    logger_.Error("configuration reload failed",
                  observability::F().Event("config_reload_error").Set("path", path).Reason(next.error().message()));
    return;
  }
  const std::vector<std::string> ignored = KeepRestartOnlySettings(cfg_, *next);
  if (!ignored.empty()) {
    std::string names;
    for (const std::string& name : ignored) names += (names.empty() ? "" : ", ") + name;
    logger_.Warn("configuration changes need a restart",
                 observability::F().Event("config_restart_required").Set("path", path).Set("settings", names));
  }
  const std::shared_ptr<const Runtime> previous = runtime_->Current();
  std::shared_ptr<const Runtime> rt = NewRuntime(std::move(*next), previous.get());
  // Limits first, then the snapshot: a request admitted in between runs on
  // the old models under the new limits, which it releases like any other.
  reconfigure(rt->cfg, previous->cfg, *scheduler_, *breakers_, *backpressure_, *limiter_);
  metrics_->SetModels(modelNames(rt->cfg));
  runtime_->Publish(rt);
  prober_->Poke();
  logger_.Info("configuration reloaded", observability::F()
                                             .Event("config_reloaded")
                                             .Set("path", path)
                                             .Set("models", static_cast<std::int64_t>(rt->cfg.models.size())));
  // After the line: the operator who asked for the reload sees it at the
  // level in force when they asked, also when the new level hides INFO.
  logger_.SetLevel(observability::ParseLogLevel(rt->cfg.observability.log_level));
}

void Server::BeginDrain() {
  draining_.store(true);
  httpSrv_->BeginDrain();
}

platform::Error Server::Shutdown() {
  const auto deadline = platform::WithTimeout(platform::Context(), kDrainTimeout);
  scheduler_->Stop();
  // No probe is started once the drain began; the last results stand.
  prober_->Stop();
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
