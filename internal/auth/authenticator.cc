#include "internal/auth/authenticator.h"

#include <algorithm>
#include <utility>

#include "internal/auth/key_db.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"

namespace orvane::auth {
namespace {

using platform::Error;
using platform::Result;

// The identity's place on a request context. Private to this file, so nothing
// else can read or overwrite it, and distinct from every other key.
const platform::ContextKey appIdentityKey("app_identity");

constexpr const char* kSelectEnabledKeys =
    "SELECT id, key_hash, app_id, tenant_id, name, allowed_models, allowed_priorities, is_admin, "
    "expires_at, rpm_limit, tpm_limit, max_concurrent FROM api_keys WHERE enabled = 1";

// Reads the current row of kSelectEnabledKeys. Text columns other than
// expires_at must not be NULL: a NULL list is not an empty list.
Result<std::pair<std::string, Authenticator::Entry>> readKeyRow(const sqlite::Stmt& row) {
  const std::string id = row.Text(0).value_or("?");
  auto fail = [&](const Error& err) { return err.Wrap("api key " + id); };
  std::string text[6];
  for (int col = 1; col <= 6; ++col) {
    Result<std::string> v = row.RequiredText(col);
    if (!v) return fail(v.error());
    text[col - 1] = std::move(*v);
  }
  Result<std::int64_t> isAdmin = row.Int64(7);
  if (!isAdmin) return fail(isAdmin.error());

  auto identity = std::make_shared<AppIdentity>();
  identity->AppID = std::move(text[1]);
  identity->TenantID = std::move(text[2]);
  identity->Name = std::move(text[3]);
  identity->IsAdmin = *isAdmin == 1;
  if (Result<std::int64_t> rowID = row.Int64(0)) identity->KeyID = *rowID;
  identity->Limits = ReadKeyLimits(row, 9);
  Result<std::vector<std::string>> models = DecodeAllowedModels(text[4]);
  if (!models) return fail(models.error());
  Result<std::vector<std::int64_t>> priorities = DecodeAllowedPriorities(text[5]);
  if (!priorities) return fail(priorities.error());
  identity->AllowedModels = std::move(*models);
  identity->AllowedPriorities = std::move(*priorities);

  Authenticator::Entry entry;
  entry.identity = std::move(identity);
  if (std::optional<std::string> expires = row.Text(8); expires && !expires->empty()) {
    entry.expiresAt = ParseKeyExpiry(*expires);
    entry.unusable = !entry.expiresAt.has_value();
  }
  return std::make_pair(std::move(text[0]), std::move(entry));
}

Result<std::unordered_map<std::string, Authenticator::Entry>> loadKeys(sqlite::DB& db) {
  std::unordered_map<std::string, Authenticator::Entry> keys;
  Result<sqlite::Stmt> stmt = db.Prepare(kSelectEnabledKeys);
  if (!stmt) return stmt.error();
  while (true) {
    Result<bool> more = stmt->Step();
    if (!more) return more.error();
    if (!*more) return keys;
    Result<std::pair<std::string, Authenticator::Entry>> row = readKeyRow(*stmt);
    if (!row) return row.error();
    keys.insert_or_assign(std::move(row->first), std::move(row->second));
  }
}

// SQLite's count of changes other connections made to the database: it moves
// whenever another process (orvane-keys) wrote to it.
Result<std::int64_t> dataVersion(sqlite::DB& db) {
  auto stmt = db.Prepare("PRAGMA data_version");
  if (!stmt) return stmt.error();
  Result<bool> row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return Error::New("PRAGMA data_version returned no row");
  return stmt->Int64(0);
}

// Writes a refusal with the request's identifier (a fresh one in a chain that
// gives none); `next` is not called.
void refuse(platform::ResponseWriter& w, const platform::Request& r, const char* code, const char* message) {
  const std::string id = middleware::GetRequestID(r.ctx);
  handler::WriteError(w, id.empty() ? handler::NewGatewayError(code, message)
                                    : handler::NewGatewayErrorWithID(code, message, id));
}

bool isExemptPath(std::string_view path) {
  return path == "/health" || path == "/ready" || path == "/metrics";
}

}  // namespace

Authenticator::Authenticator(std::unique_ptr<sqlite::DB> db, observability::Logger& logger,
                             const platform::Clock& clock,
                             std::unordered_map<std::string, Entry> keys)
    : logger_(logger), clock_(clock), keys_(std::make_shared<const KeyMap>(std::move(keys))), db_(std::move(db)) {
  platform::MutexLock lock(&dbMu_);
  if (auto version = dataVersion(*db_)) dataVersion_ = *version;
}

Result<std::unique_ptr<Authenticator>> NewAuthenticator(const std::string& dbPath,
                                                        observability::Logger& logger,
                                                        const platform::Clock& clock) {
  Result<std::unique_ptr<sqlite::DB>> db = sqlite::DB::Open(dbPath);
  if (!db) return db.error().Wrap("open auth db");
  if (Error err = InitAuthDB(**db); !err.ok()) return err.Wrap("init auth db");
  auto keys = loadKeys(**db);
  if (!keys) return keys.error().Wrap("load api keys");
  return std::make_unique<Authenticator>(std::move(*db), logger, clock, std::move(*keys));
}

std::shared_ptr<const AppIdentity> Authenticator::Authenticate(std::string_view apiKey) const {
  const std::string digest = HashKey(apiKey);
  std::shared_ptr<const KeyMap> keys;
  {
    platform::ReaderMutexLock lock(&mu_);
    keys = keys_;  // a map is never changed once published: the copy keeps it
  }
  auto it = keys->find(digest);
  if (it == keys->end()) return nullptr;
  const Entry* entry = &it->second;
  if (entry->unusable) return nullptr;
  if (entry->expiresAt && ExpiredAt(*entry->expiresAt, clock_.Now())) return nullptr;
  return entry->identity;
}

platform::AsyncHandler Authenticator::Middleware(platform::AsyncHandler next) const {
  return [this, next = std::move(next)](platform::ResponseWriter& w,
                                        platform::Request& r) -> platform::Awaitable<void> {
    if (!isExemptPath(r.Path)) {
      std::shared_ptr<const AppIdentity> identity;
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
  if (blank == std::string::npos || std::string_view(header).substr(0, blank) != "Bearer") {
    return "invalid Authorization format, expected Bearer <api_key>";
  }
  // Everything after the first blank, further blanks included, is the key.
  const std::string_view key = std::string_view(header).substr(blank + 1);
  if (key.empty()) return "empty API key";
  identity = Authenticate(key);
  if (identity == nullptr) return "invalid API key";
  return nullptr;
}

Result<bool> Authenticator::Reload(bool force) {
  platform::MutexLock lock(&dbMu_);
  auto version = dataVersion(*db_);
  if (!version) return version.error().Wrap("reload api keys");
  if (!force && *version == dataVersion_) return false;
  auto keys = loadKeys(*db_);
  if (!keys) return keys.error().Wrap("reload api keys");
  dataVersion_ = *version;
  auto fresh = std::make_shared<const KeyMap>(std::move(*keys));
  platform::WriterMutexLock swap(&mu_);
  keys_ = std::move(fresh);
  return true;
}

platform::Error Authenticator::Close() {
  platform::MutexLock lock(&dbMu_);
  return db_->Close();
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
