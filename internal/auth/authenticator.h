// Authenticator admits requests that present a known API key as a bearer
// credential and attaches the calling application's identity to them. Keys are
// issued by operators (orvane-keys) and, when it is on, through the admin API
// (KeyAdmin, over a connection of its own); the key table (a SQLite file, or
// PostgreSQL shared by several replicas: KeyStore) holds only their SHA-256
// digests, and the authenticator itself never writes to it. Every enabled key
// row is read at construction and again by Reload whenever the table's
// version moved (another connection, process or replica wrote to it), so keys
// created, disabled or deleted take effect without a restart. Expiry is judged
// at each lookup. A table that cannot be read leaves the keys last loaded in
// use.
//
// Owned by the server for the life of the process; its middleware runs on
// every event loop and never blocks. Thread-safe: keys_ is an immutable map
// replaced whole by Reload; mu_ guards only the pointer (lookups copy it under
// mu_ held shared, Reload swaps it under mu_ held exclusively, for a moment).
// dbMu_ guards the store and its last seen version; Reload and Close take
// it, never on a loop thread (they block on the database). Lock order: dbMu_,
// then the store's own mutex (taken and released inside each store call),
// then mu_. Identities are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/auth/key_db.h"
#include "internal/auth/key_store.h"
#include "internal/observability/logger.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/mutex.h"
#include "internal/platform/wall_time.h"

namespace orvane::auth {

// The authenticated application behind one key row. One object exists per
// loaded row and every request presenting that key shares it.
struct AppIdentity {
  std::string AppID;
  std::string TenantID;
  std::string Name;                          // display name of the key
  std::vector<std::string> AllowedModels;    // logical model names; empty = all
  std::vector<std::int64_t> AllowedPriorities;  // 0..4; empty = all
  bool IsAdmin = false;                      // may use the admin API (RequireAdmin)
  std::int64_t KeyID = 0;                    // the key's row id: what its rate limits are counted by
  KeyLimits Limits;                          // the key's own; its tenant's caps come from the configuration
};

class Authenticator {
 public:
  // One loaded key: its identity and, if it has one, its expiry. A key whose
  // expires_at cannot be read is kept with `unusable` set and always refused.
  struct Entry {
    std::shared_ptr<const AppIdentity> identity;
    std::optional<platform::WallTime> expiresAt;
    bool unusable = false;
  };

  // Use NewAuthenticator. `logger` and `clock` must outlive the authenticator.
  Authenticator(std::unique_ptr<KeyStore> store, observability::Logger& logger,
                const platform::Clock& clock, std::unordered_map<std::string, Entry> keys);
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The identity of `apiKey` when it names a loaded key that has not expired
  // at the clock's current time; null otherwise.
  std::shared_ptr<const AppIdentity> Authenticate(std::string_view apiKey) const;

  // A handler that lets "/health", "/ready" and "/metrics" (exact paths) pass
  // unchecked, refuses every other request without a valid bearer key with
  // 401 "AUTH_FAILED", and calls `next` with the identity on the request's
  // context. The authenticator must outlive the handler.
  platform::AsyncHandler Middleware(platform::AsyncHandler next) const;

  // Reads the keys again when the table changed since the last read
  // (KeyStore::Version), or always with `force`; true when it read them.
  // On a failure the keys in use stay. Blocks: never call it on a loop.
  platform::Result<bool> Reload(bool force = false);
  // Releases the key table. Lookups keep working: they never touch it.
  platform::Error Close();

 private:
  const char* check(const platform::Request& r, std::shared_ptr<const AppIdentity>& identity) const;

  // Constant after construction.
  observability::Logger& logger_;  // kept for the owner's sake; nothing is logged
  const platform::Clock& clock_;

  using KeyMap = std::unordered_map<std::string, Entry>;  // by key digest

  mutable platform::SharedMutex mu_;
  std::shared_ptr<const KeyMap> keys_ GUARDED_BY(mu_);  // never null

  platform::Mutex dbMu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<KeyStore> store_ GUARDED_BY(dbMu_);
  std::int64_t dataVersion_ GUARDED_BY(dbMu_) = -1;  // -1: not read yet
};

// Opens the key table at `location` (OpenKeyStore: a SQLite file path or a
// PostgreSQL DSN), creates it when missing and loads every enabled key. Fails
// with "open auth db: ...", "init auth db: ..." or "load api keys: ..." (a
// NULL allowed_models, allowed_priorities or is_admin, or a list that is not
// a JSON array of the right element type, stops the load).
platform::Result<std::unique_ptr<Authenticator>> NewAuthenticator(
    const std::string& location, observability::Logger& logger,
    const platform::Clock& clock = platform::RealClock());

// The identity a request was admitted with, or null (probe paths, or a context
// the middleware never saw).
std::shared_ptr<const AppIdentity> GetAppIdentity(const platform::Context& ctx);
std::shared_ptr<const AppIdentity> GetAppIdentityFromRequest(const platform::Request& r);

// A handler for behind Middleware that calls `next` only for requests
// admitted with an admin key (is_admin set) and answers every other one, a
// probe path's without identity included, 403 "PERMISSION_DENIED" with the
// request's identifier.
platform::AsyncHandler RequireAdmin(platform::AsyncHandler next);

// Whether `identity` may use the logical model `model` (exact, case-sensitive
// match) or the priority number `priority`. No identity, or an empty list,
// allows everything.
bool CheckModelPermission(const AppIdentity* identity, std::string_view model);
bool CheckPriorityPermission(const AppIdentity* identity, std::int64_t priority);

}  // namespace orvane::auth
