/*
 * Turns the enabled rows of the key table into a map from key digest to identity and expiry, and
 * checks the bearer credential of requests against it. NewAuthenticator opens the store and loads
 * the first map; Reload builds a whole new one and swaps it in. Middleware has check parse the
 * header, and check has Authenticate hash the key and look it up. An admitted request carries its
 * identity on the context, where RequireAdmin and the getters find it. RequireAdmin therefore has
 * to sit behind Middleware: without an identity it refuses.
 */
#include "internal/auth/authenticator.h"

#include <algorithm>
#include <utility>

#include "internal/auth/key_db.h"
#include "internal/auth/key_store.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"

namespace orvane::auth {
namespace {

using platform::Error;
using platform::Result;

// The identity's place on a request context. Private to this file, so nothing
// else can read or overwrite it, and distinct from every other key.
const platform::ContextKey appIdentityKey("app_identity");

// The authenticator's entry for one enabled row; a list that is not a JSON
// array of the right element type stops the load.
Result<std::pair<std::string, Authenticator::Entry>> entryFor(StoredKey row) {
  // Puts the row id in front of the error, as in "api key 1: ...", so that the row that stopped
  // the load can be found.
  auto fail = [&](const Error& err) { return err.Wrap("api key " + std::to_string(row.ID)); };
  Result<std::vector<std::string>> models = DecodeAllowedModels(row.AllowedModels);
  if (!models) return fail(models.error());
  Result<std::vector<std::int64_t>> priorities = DecodeAllowedPriorities(row.AllowedPriorities);
  if (!priorities) return fail(priorities.error());

  auto identity = std::make_shared<AppIdentity>();
  identity->AppID = std::move(row.AppID);
  identity->TenantID = std::move(row.TenantID);
  identity->Name = std::move(row.Name);
  identity->IsAdmin = row.IsAdmin;
  identity->KeyID = row.ID;
  identity->Limits = row.Limits;
  identity->AllowedModels = std::move(*models);
  identity->AllowedPriorities = std::move(*priorities);

  Authenticator::Entry entry;
  entry.identity = std::move(identity);
  // NULL and empty text both mean that the key has no expiry.
  if (row.ExpiresAt && !row.ExpiresAt->empty()) {
    entry.expiresAt = ParseKeyExpiry(*row.ExpiresAt);
    // An expiry that does not parse must be flagged: an empty expiresAt alone would read as a key
    // that never expires.
    entry.unusable = !entry.expiresAt.has_value();
  }
  return std::make_pair(std::move(row.KeyHash), std::move(entry));
}

Result<std::unordered_map<std::string, Authenticator::Entry>> loadKeys(KeyStore& store) {
  Result<std::vector<StoredKey>> rows = store.EnabledKeys();
  if (!rows) return rows.error();
  std::unordered_map<std::string, Authenticator::Entry> keys;
  for (StoredKey& row : *rows) {
    Result<std::pair<std::string, Authenticator::Entry>> entry = entryFor(std::move(row));
    // One bad row fails the whole load, so a caller gets either a complete map or an error.
    if (!entry) return entry.error();
    // If two rows share a digest, the one read later replaces the earlier one.
    keys.insert_or_assign(std::move(entry->first), std::move(entry->second));
  }
  return keys;
}

// Writes a refusal with the request's identifier (a fresh one in a chain that
// gives none); `next` is not called.
void refuse(platform::ResponseWriter& w, const platform::Request& r, const char* code, const char* message) {
  const std::string id = middleware::GetRequestID(r.ctx);
  handler::WriteError(w, id.empty() ? handler::NewGatewayError(code, message)
                                    : handler::NewGatewayErrorWithID(code, message, id));
}

// Whole paths are compared, so "/health/" is not exempt and needs a key.
bool isExemptPath(std::string_view path) {
  return path == "/health" || path == "/ready" || path == "/metrics";
}

}  // namespace

Authenticator::Authenticator(std::unique_ptr<KeyStore> store, observability::Logger& logger,
                             const platform::Clock& clock,
                             std::unordered_map<std::string, Entry> keys)
    : logger_(logger), clock_(clock), keys_(std::make_shared<const KeyMap>(std::move(keys))), store_(std::move(store)) {
  platform::MutexLock lock(&dbMu_);
  if (auto version = store_->Version()) dataVersion_ = *version;
}

Result<std::unique_ptr<Authenticator>> NewAuthenticator(const std::string& location,
                                                        observability::Logger& logger,
                                                        const platform::Clock& clock) {
  Result<std::unique_ptr<KeyStore>> store = OpenKeyStore(location, "open auth db", "init auth db");
  if (!store) return store.error();
  auto keys = loadKeys(**store);
  if (!keys) return keys.error().Wrap("load api keys");
  return std::make_unique<Authenticator>(std::move(*store), logger, clock, std::move(*keys));
}

std::shared_ptr<const AppIdentity> Authenticator::Authenticate(std::string_view apiKey) const {
  // The map is keyed by digest, so the presented key must go through the same HashKey that
  // produced the stored column.
  const std::string digest = HashKey(apiKey);
  std::shared_ptr<const KeyMap> keys;
  {
    // Only the pointer copy happens under the lock; hashing and searching stay outside, so a swap
    // in Reload never waits for them.
    platform::ReaderMutexLock lock(&mu_);
    keys = keys_;  // a map is never changed once published: the copy keeps it
  }
  auto it = keys->find(digest);
  if (it == keys->end()) return nullptr;
  const Entry* entry = &it->second;
  if (entry->unusable) return nullptr;
  if (entry->expiresAt && ExpiredAt(*entry->expiresAt, clock_.Now())) return nullptr;
  // The caller gets its own reference, so the identity stays valid even if a Reload drops the key
  // while the request is running.
  return entry->identity;
}

platform::AsyncHandler Authenticator::Middleware(platform::AsyncHandler next) const {
  return [this, next = std::move(next)](platform::ResponseWriter& w,
                                        platform::Request& r) -> platform::Awaitable<void> {
    if (!isExemptPath(r.Path)) {
      std::shared_ptr<const AppIdentity> identity;
      // check returns null for an admitted request; any text it returns is the message of the 401.
      if (const char* refusal = check(r, identity); refusal != nullptr) {
        refuse(w, r, handler::CodeAuthFailed, refusal);
        return platform::Nothing();
      }
      r.ctx = platform::WithValue(r.ctx, appIdentityKey, std::move(identity));
    }
    return next(w, r);
  };
}

// The reason to refuse `r`, or null with the key's identity in `identity`.
const char* Authenticator::check(const platform::Request& r, std::shared_ptr<const AppIdentity>& identity) const {
  const std::string header = r.Header.Get("Authorization");
  if (header.empty()) return "missing Authorization header";
  const std::size_t blank = header.find(' ');
  // The scheme is case-sensitive and must end at a blank: "bearer k", "Bearer" alone and a tab
  // after "Bearer" all fail here.
  if (blank == std::string::npos || std::string_view(header).substr(0, blank) != "Bearer") {
    return "invalid Authorization format, expected Bearer <api_key>";
  }
  // Everything after the first blank, further blanks included, is the key.
  const std::string_view key = std::string_view(header).substr(blank + 1);
  if (key.empty()) return "empty API key";
  identity = Authenticate(key);
  // Unknown, expired and unusable keys share one message, so the caller cannot tell which it was.
  if (identity == nullptr) return "invalid API key";
  return nullptr;
}

Result<bool> Authenticator::Reload(bool force) {
  platform::MutexLock lock(&dbMu_);
  // The version is read before the rows: a write that lands in between moves it past the value
  // remembered below, and the next Reload reads again.
  auto version = store_->Version();
  if (!version) return version.error().Wrap("reload api keys");
  if (!force && *version == dataVersion_) return false;
  auto keys = loadKeys(*store_);
  // Returning before dataVersion_ is updated keeps the old version, so the next unforced Reload
  // tries again instead of taking the failed read as done.
  if (!keys) return keys.error().Wrap("reload api keys");
  dataVersion_ = *version;
  // The new map is complete before mu_ is taken, so lookups are held up only by the pointer swap
  // and not by the database.
  auto fresh = std::make_shared<const KeyMap>(std::move(*keys));
  platform::WriterMutexLock swap(&mu_);
  keys_ = std::move(fresh);
  return true;
}

platform::Error Authenticator::Close() {
  // Waits for a Reload in progress, so the store is not closed while its rows are being read.
  platform::MutexLock lock(&dbMu_);
  return store_->Close();
}

std::shared_ptr<const AppIdentity> GetAppIdentity(const platform::Context& ctx) {
  return ctx.ValueAs<AppIdentity>(appIdentityKey);
}

std::shared_ptr<const AppIdentity> GetAppIdentityFromRequest(const platform::Request& r) {
  return GetAppIdentity(r.ctx);
}

platform::AsyncHandler RequireAdmin(platform::AsyncHandler next) {
  return [next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) -> platform::Awaitable<void> {
    const std::shared_ptr<const AppIdentity> identity = GetAppIdentityFromRequest(r);
    if (identity == nullptr || !identity->IsAdmin) {
      refuse(w, r, handler::CodePermissionDenied, "the admin API needs an admin key");
      return platform::Nothing();
    }
    return next(w, r);
  };
}

bool CheckModelPermission(const AppIdentity* identity, std::string_view model) {
  // An empty list means no restriction, not that nothing is allowed.
  if (identity == nullptr || identity->AllowedModels.empty()) return true;
  return std::find(identity->AllowedModels.begin(), identity->AllowedModels.end(), model) !=
         identity->AllowedModels.end();
}

bool CheckPriorityPermission(const AppIdentity* identity, std::int64_t priority) {
  if (identity == nullptr || identity->AllowedPriorities.empty()) return true;
  return std::find(identity->AllowedPriorities.begin(), identity->AllowedPriorities.end(), priority) !=
         identity->AllowedPriorities.end();
}

}  // namespace orvane::auth
