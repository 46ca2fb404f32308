// AdminListener: the key admin API, on a listener of its own at
// server.admin_port on the configured host (never on the main port, which
// answers these paths as it answers any unknown one). Its requests pass the
// same request identifier, access line, recovery and key check as the main
// listener's, then the admin-key check (403 for any other key), then its own
// route table:
//   GET    /v1/admin/keys       {"keys": [...]}: the caller's tenant's keys
//   POST   /v1/admin/keys       201 with the new key, shown this once
//   PATCH  /v1/admin/keys/<id>  {"enabled": bool}; 200 with the key
//   DELETE /v1/admin/keys/<id>  204
// An admin key manages its own tenant's keys only: another tenant's key id
// answers 404 exactly like an unknown one, because ids are sequential and any
// other answer would let a caller enumerate them. A created key is never
// broader than the key that creates it, and never an admin key (only
// orvane-keys makes those). No answer and no line ever holds a key's digest;
// the key itself appears only in the answer to its creation. Every request
// that reaches a handler writes one "admin action" line with the acting key's
// application and tenant, the action, the target key id and the status.
// Changes count for the main listener at once: the server's `keysChanged`
// (the authenticator's reload) runs after every successful write, before the
// answer.
//
// Owned by the server, and built only when server.admin_api is on. It serves
// on the server's event loops and sends every SQLite step to the blocking
// pool. Listen, Start and Shutdown are called as the server's own, from its
// threads; Listen and Start before Shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"

namespace orvane::auth {
class Authenticator;
class KeyAdmin;
}  // namespace orvane::auth
namespace orvane::observability {
class Logger;
}
namespace orvane::platform {
class BlockingPool;
class EventLoops;
class HTTPServer;
class PathRouter;
}  // namespace orvane::platform

namespace orvane::server {

class AdminListener {
 public:
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  // Binds the admin port now. Fails with "listen tcp <host>:<port>: <reason>".
  platform::Error Listen();
  // The bound port (after Listen), else the configured one.
  int Port() const;
  // Logs "admin api starting" and serves on the loops until Shutdown; returns
  // at once. Fails with the Listen error.
  platform::Error Start();
  // Stops accepting, lets running admin requests finish until `ctx` ends,
  // then closes its connection to the key database. Returns the drain's error.
  platform::Error Shutdown(const platform::Context& ctx);

 private:
  friend platform::Result<std::unique_ptr<AdminListener>> NewAdminListener(
      const config::Config& cfg, const std::string& keysAt, const auth::Authenticator& authenticator,
      platform::EventLoops& loops, platform::BlockingPool& blocking, observability::Logger& logger,
      std::function<void()> keysChanged,
      const std::function<platform::AsyncHandler(platform::AsyncHandler)>& afterKeyCheck);
  AdminListener(const config::Config& cfg, observability::Logger& logger);

  // Members in the order they are built; the HTTP server last, so that it is
  // destroyed first.
  const config::Config& cfg_;  // the server's, which outlives this
  observability::Logger& logger_;
  std::unique_ptr<auth::KeyAdmin> keys_;
  std::unique_ptr<platform::PathRouter> router_;
  std::unique_ptr<platform::HTTPServer> http_;
};

// Opens a connection of its own to the key table at `keysAt` (a SQLite file
// path or a PostgreSQL DSN) and
// builds the listener on `loops`; binds and serves nothing yet. `keysChanged`
// runs on the blocking pool after every successful write. `afterKeyCheck`
// wraps the steps that follow the key check (the admin check and the routes):
// the main listener's answers to a key share it. Everything passed must
// outlive the listener. Fails with "open key db: ..." or "register admin
// routes: ...".
platform::Result<std::unique_ptr<AdminListener>> NewAdminListener(
    const config::Config& cfg, const std::string& authDBPath, const auth::Authenticator& authenticator,
    platform::EventLoops& loops, platform::BlockingPool& blocking, observability::Logger& logger,
    std::function<void()> keysChanged,
    const std::function<platform::AsyncHandler(platform::AsyncHandler)>& afterKeyCheck);

}  // namespace orvane::server
