// Server owns every component of the gateway for the life of the process and
// the HTTP server in front of them: it builds them in New, serves in Start and
// stops them in Shutdown. Request handlers live in their own files and see the
// components through Components (components.h) and the runtime snapshot
// their request took (runtime.h).
//
// Thread-safety: New runs before any request is served (it starts the event
// loops); Start runs on the server thread; ReloadKeys, ReloadConfig,
// BeginDrain and Shutdown on the main thread while requests may still run.
// Components are never replaced after New; ReloadConfig changes their limits
// in place, each under its own lock, and publishes a new snapshot.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/server/components.h"
#include "internal/server/runtime.h"

namespace orvane::platform {
class BlockingPool;
class EventLoops;
class HTTPServer;
class PathRouter;
}  // namespace orvane::platform
namespace orvane::auth {
class Authenticator;
}
namespace orvane::admission {
class Gate;
class RateLimiter;
}  // namespace orvane::admission

namespace orvane::server {

class AdminListener;
class Prober;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "http server starting", starts the admin API's listener when it is
  // on, then serves until Shutdown. Returns ok when Shutdown ended serving,
  // else the error that did ("listen tcp ...").
  platform::Error Start();
  // Binds the listening sockets now, the main one and then the admin API's
  // when it is on (Start binds by itself otherwise), so that an address that
  // cannot be served is known before serving begins; lets callers learn the
  // port when the configuration asks for port 0. Fails with
  // "listen tcp <host>:<port>: <reason>".
  platform::Error Listen();
  int Port() const;
  // Stops the scheduler and the health probes, stops the admin API's
  // listener, drains the HTTP server, both within 10 seconds, then closes the
  // session store and the key database. Returns the drain's error.
  platform::Error Shutdown();
  // Reads the key database again when another process changed it (always
  // with `force`), and logs a reload or its failure; the keys in use stay on
  // a failure. Blocks on SQLite: for the main thread and the blocking pool
  // (after an admin API write), never a loop.
  void ReloadKeys(bool force);
  // Reads the configuration file at `path` again and applies it: a new
  // snapshot of models, adapters and overload strategies, time-outs and the
  // context settings for new requests; new limits for the scheduler, the
  // backpressure manager, the breakers (their scope too) and the rate limiter (the tenant
  // caps); the metrics' model names; the log level; the health probes, which
  // start a round on the new instances at once (or stop, or start). Requests
  // already admitted finish on the snapshot they took. A file
  // that fails to load or validate changes nothing and is logged at ERROR
  // with the reason; changes to settings that need a restart (see
  // KeepRestartOnlySettings) are named in one WARN line and otherwise ignored.
  // Blocks on file I/O: for the main thread, never a loop.
  void ReloadConfig(const std::string& path);
  // Before Shutdown, for load balancers: /ready answers 503 "draining" and
  // every answer closes its connection, while requests are still served.
  void BeginDrain();

 private:
  friend platform::Result<std::unique_ptr<Server>> New(const config::Config& cfg,
                                                        observability::Logger& logger);
  Server(const config::Config& cfg, observability::Logger& logger);
  // Fills the route table; fails when a pattern cannot be registered (a
  // metrics path that is not a valid pattern or repeats a fixed route).
  platform::Error registerRoutes(platform::PathRouter& router);

  // Members in the order they are built; the HTTP server is last so that it is
  // destroyed first.
  const config::Config cfg_;  // as started: the restart-only settings in force
  observability::Logger& logger_;
  std::unique_ptr<observability::Metrics> metrics_;
  std::unique_ptr<auth::Authenticator> auth_;
  std::unique_ptr<session::Store> sessions_;
  std::unique_ptr<platform::BlockingPool> blocking_;
  std::unique_ptr<RuntimeHolder> runtime_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  std::unique_ptr<scheduler::BreakerSet> breakers_;
  std::unique_ptr<scheduler::ProbeResults> probes_;  // before the balancer, which reads it
  std::unique_ptr<scheduler::Balancer> balancer_;  // after the breakers and the scheduler, which it uses
  std::unique_ptr<scheduler::BackpressureManager> backpressure_;
  std::unique_ptr<admission::RateLimiter> limiter_;  // outlives reloads: new caps in place
  std::unique_ptr<admission::Gate> gate_;
  std::atomic<bool> draining_{false};
  std::unique_ptr<Components> components_;
  std::unique_ptr<platform::PathRouter> router_;
  std::unique_ptr<platform::EventLoops> loops_;
  // Runs on the loops: destroyed (stopped) before them.
  std::unique_ptr<Prober> prober_;
  std::unique_ptr<AdminListener> admin_;  // only with server.admin_api
  std::unique_ptr<platform::HTTPServer> httpSrv_;
};

// Builds every component in order and the HTTP server; starts nothing. Errors:
// "init auth: ...", "init session store: ...", "init admin api: ...".
platform::Result<std::unique_ptr<Server>> New(const config::Config& cfg, observability::Logger& logger);

}  // namespace orvane::server
