#include "internal/auth/key_db.h"

#include <tuple>

#include "internal/platform/sha256.h"

namespace orvane::auth {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    name TEXT NOT NULL,
    key_hash TEXT NOT NULL UNIQUE,
    allowed_models TEXT,
    allowed_priorities TEXT,
    is_admin INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at TEXT
)
)sql";

}  // namespace

platform::Error InitAuthDB(sqlite::DB& db) { return db.Exec(kSchema); }

std::string HashKey(std::string_view key) { return platform::SHA256Hex(key); }

std::optional<platform::WallTime> ParseKeyExpiry(std::string_view text) {
  if (auto t = platform::ParseRFC3339(text)) return t;
  // SQLite's datetime() form: a blank instead of "T", and no zone because the
  // time is UTC.
  if (text.size() < 19 || text[10] != ' ') return std::nullopt;
  std::string rfc(text);
  rfc[10] = 'T';
  if (auto t = platform::ParseRFC3339(rfc)) return t;
  rfc.push_back('Z');
  return platform::ParseRFC3339(rfc);
}

bool ExpiredAt(const platform::WallTime& expiry, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return std::tie(expiry.unixSeconds, expiry.nanos) <=
         std::make_tuple(static_cast<std::int64_t>(seconds.count()), static_cast<std::int32_t>(nanos.count()));
}

}  // namespace orvane::auth
