/*
 * Keeps the API-key table in SQLite: it creates and migrates the table, makes keys and their
 * digests, and reads and changes rows. InitAuthDB has to succeed on a database before the other
 * operations, because their statements name columns that the migration adds. A new key passes from
 * GenerateKey through PrepareKeyInsert to CreateKey, which stores the digest and returns the plain
 * text to the caller. The row operations share one pattern: prepare a statement, bind the id and
 * tenant scope, run it, and put the name of the failed step before any error.
 */
#include "internal/auth/key_db.h"

#include <openssl/rand.h>

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "internal/auth/key_rows.h"
#include "internal/platform/json.h"
#include "internal/platform/sha256.h"

namespace orvane::auth {
namespace {

using platform::Error;
using platform::Result;

// This is the table at version 0 and must stay so. A new database gets it first and then runs the
// migrations, so a column such as rpm_limit added here as well would make its ALTER TABLE fail as
// a duplicate.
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

// The steps from each version to the next, in order: entry i moves a table
// of version i to version i + 1. Each only adds nullable columns.
constexpr const char* kMigrations[] = {
    "ALTER TABLE api_keys ADD COLUMN rpm_limit INTEGER;"
    "ALTER TABLE api_keys ADD COLUMN tpm_limit INTEGER;"
    "ALTER TABLE api_keys ADD COLUMN max_concurrent INTEGER",
};
// Raising kAuthSchemaVersion without adding a step, or the reverse, stops the build instead of
// indexing past the array.
static_assert(std::size(kMigrations) == kAuthSchemaVersion);

// Twelve columns but eleven placeholders, since enabled is the literal 1. CreateKey binds by
// position, so a change of the order here has to be made there too.
constexpr const char* kInsertKey =
    "INSERT INTO api_keys (app_id, tenant_id, name, key_hash, allowed_models, allowed_priorities, "
    "is_admin, enabled, expires_at, rpm_limit, tpm_limit, max_concurrent) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)";
// One query lists and reads: a NULL id selects every row, a NULL tenant every
// tenant. AUTOINCREMENT keeps row ids from being used twice, so an id always
// names the same row or none.
constexpr const char* kSelectKeys =
    "SELECT id, app_id, tenant_id, name, allowed_models, allowed_priorities, is_admin, enabled, expires_at, "
    "enabled = 1, rpm_limit, tpm_limit, max_concurrent FROM api_keys WHERE (?1 IS NULL OR id = ?1) AND (?2 IS NULL OR tenant_id = ?2) ORDER BY id";
// The tenant test is part of the UPDATE itself, so no separate check can go stale before the
// write. A row of another tenant matches nothing, just like an id that does not exist.
constexpr const char* kSetEnabled = "UPDATE api_keys SET enabled = ?1 WHERE id = ?2 AND (?3 IS NULL OR tenant_id = ?3)";
constexpr const char* kDeleteKey = "DELETE FROM api_keys WHERE id = ?1 AND (?2 IS NULL OR tenant_id = ?2)";

// Turns a stored JSON list into a vector, with `take` deciding which elements fit. One unfit
// element fails the whole list: dropping it could leave the list empty, and empty means no
// restriction.
template <class T, class Take>
Result<std::vector<T>> decodeList(std::string_view text, const char* what, Take take) {
  std::vector<T> out;
  if (text.empty() || text == "null") return out;
  Result<nlohmann::json> parsed = platform::json::Parse(text);
  if (!parsed) return parsed.error().Wrap(what);
  if (!parsed->is_array()) return Error::New(std::string(what) + ": not a JSON array");
  for (const nlohmann::json& element : *parsed) {
    std::optional<T> v = take(element);
    if (!v) return Error::New(std::string(what) + ": unexpected " + element.type_name() + " element");
    out.push_back(std::move(*v));
  }
  return out;
}

std::optional<std::string> takeString(const nlohmann::json& j) {
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

// The JSON library keeps signed and unsigned integers apart, and is_number_integer is true for
// both, so each kind is handled on its own. An unsigned value above 9223372036854775807 is refused
// rather than wrapped to a negative number, and a fraction such as 1.5 is refused as well.
std::optional<std::int64_t> takeInteger(const nlohmann::json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned() &&
      j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  }
  return std::nullopt;
}

// Runs a statement that changes at most one row; true when it changed one.
Result<bool> changeOneRow(sqlite::DB& db, sqlite::Stmt& stmt, Error bound, const char* step) {
  // A failed bind is passed on without running the statement, so half-bound values never reach the
  // table.
  if (bound.ok()) bound = stmt.Run();
  if (!bound.ok()) return bound.Wrap(step);
  // The count belongs to the connection's latest change and has to be read before another write on
  // it. SQLite counts the rows an UPDATE matches, so disabling a key that is already disabled
  // still gives true.
  return db.Changes() > 0;
}

}  // namespace

Error InitAuthDB(sqlite::DB& db) {
  if (Error err = db.Exec(kSchema); !err.ok()) return err;
  Result<std::int64_t> version = sqlite::PragmaInt64(db, "user_version");
  if (!version) return version.error();
  // The usual case ends here, without taking the write lock.
  if (*version >= kAuthSchemaVersion) return Error();
  // Another process may migrate at the same time: the version is read again
  // under the write lock, so each step runs once.
  return sqlite::WithTransaction(db, [&db]() -> Error {
    Result<std::int64_t> current = sqlite::PragmaInt64(db, "user_version");
    if (!current) return current.error();
    // A table at version 0 runs entry 0 and is then at version 1. A failing step returns its error
    // from the transaction body, before the version is written.
    for (std::int64_t v = *current; v < kAuthSchemaVersion; ++v) {
      if (Error err = db.Exec(kMigrations[v]); !err.ok()) return err.Wrap("migrate to version " + std::to_string(v + 1));
    }
    // Reached without any step having run when another process migrated first. Returning here also
    // avoids writing a lower number over a newer version.
    if (*current >= kAuthSchemaVersion) return Error();
    const std::string set = "PRAGMA user_version = " + std::to_string(kAuthSchemaVersion);
    return db.Exec(set.c_str());
  });
}

std::string HashKey(std::string_view key) { return platform::SHA256Hex(key); }

std::optional<platform::WallTime> ParseKeyExpiry(std::string_view text) {
  if (auto t = platform::ParseRFC3339(text)) return t;
  // SQLite's datetime() form: a blank instead of "T", and no zone because the
  // time is UTC.
  if (text.size() < 19 || text[10] != ' ') return std::nullopt;
  // For example "2030-01-02 03:04:05" becomes "2030-01-02T03:04:05". That is tried as it is first,
  // in case the text carries its own offset, and a "Z" is added only when that fails.
  std::string rfc(text);
  rfc[10] = 'T';
  if (auto t = platform::ParseRFC3339(rfc)) return t;
  rfc.push_back('Z');
  return platform::ParseRFC3339(rfc);
}

std::string FormatKeyExpiry(const platform::WallTime& expiry) {
  platform::WallTime utc = expiry;
  // Only the offset is cleared; the instant stays the same. An expiry of 2030-01-02T03:04:05+02:00
  // is therefore written as "2030-01-02 01:04:05".
  utc.offsetSeconds = 0;
  std::string text = platform::FormatRFC3339Nano(utc);  // "...T...Z"
  text[10] = ' ';
  text.pop_back();
  return text;
}

// Splits `now` into seconds and nanoseconds and compares the pairs, instead of converting the
// expiry to a time point, which could overflow for a far date. An expiry equal to `now` counts as
// expired.
bool ExpiredAt(const platform::WallTime& expiry, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Rounds down rather than toward zero, so the nanoseconds are never negative: half a second
  // before 1970 is second -1 plus 500000000 nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return std::tie(expiry.unixSeconds, expiry.nanos) <=
         std::make_tuple(static_cast<std::int64_t>(seconds.count()), static_cast<std::int32_t>(nanos.count()));
}

Result<std::vector<std::string>> DecodeAllowedModels(std::string_view text) {
  return decodeList<std::string>(text, "allowed_models", takeString);
}

Result<std::vector<std::int64_t>> DecodeAllowedPriorities(std::string_view text) {
  return decodeList<std::int64_t>(text, "allowed_priorities", takeInteger);
}

Result<std::string> GenerateKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error::New("random generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = kKeyPrefix;
  // Each byte gives two digits, high half first, so 0xa7 becomes "a7". The 32 bytes make 64
  // digits, and with the prefix the key has 68 characters.
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0f]);
  }
  return key;
}

// Prepares all the values that must be derived before an insert. An empty allow-list is written as
// "[]", which decodeList reads back as an empty list, so it still means no restriction.
Result<KeyInsert> PrepareKeyInsert(const NewKey& key) {
  Result<std::string> text = GenerateKey();
  if (!text) return text.error();
  Result<std::string> models = platform::json::Marshal(nlohmann::json(key.AllowedModels));
  if (!models) return models.error();
  Result<std::string> priorities = platform::json::Marshal(nlohmann::json(key.AllowedPriorities));
  if (!priorities) return priorities.error();
  // Computed before the return statement, because the braces there move the key text away first
  // and a later hash would see the moved-from string.
  std::string hash = HashKey(*text);
  return KeyInsert{std::move(*text), std::move(hash), std::move(*models), std::move(*priorities)};
}

Result<CreatedKey> CreateKey(sqlite::DB& db, const NewKey& key) {
  Result<KeyInsert> fresh = PrepareKeyInsert(key);
  if (!fresh) return fresh.error().Wrap("create key");

  Result<sqlite::Stmt> stmt = db.Prepare(kInsertKey);
  if (!stmt) return stmt.error().Wrap("create key");
  Error e = stmt->BindAll(key.AppID, key.TenantID, key.Name, fresh->KeyHash, fresh->AllowedModels,
                          fresh->AllowedPriorities, key.IsAdmin ? 1 : 0, key.ExpiresAt, key.Limits.RPM,
                          key.Limits.TPM, key.Limits.MaxConcurrent);
  if (e.ok()) e = stmt->Run();
  if (!e.ok()) return e.Wrap("create key");
  // The row id is the connection's latest insert, so no other insert may run on this connection
  // between Run and this line.
  return CreatedKey{db.LastInsertRowID(), std::move(fresh->Key)};
}

Result<std::vector<KeyRow>> ListKeys(sqlite::DB& db, const KeyScope& scope) {
  Result<sqlite::Stmt> stmt = db.Prepare(kSelectKeys);
  if (!stmt) return stmt.error().Wrap("list keys");
  // The NULL id switches off the id condition of the shared query, leaving only the tenant
  // condition.
  Error e = stmt->BindNull(1);
  if (e.ok()) e = stmt->Bind(2, scope.TenantID);
  if (!e.ok()) return e.Wrap("list keys");
  Result<std::vector<KeyRow>> rows = ReadAllRows<KeyRow>(*stmt, KeyRowFrom<sqlite::Stmt>);
  if (!rows) return rows.error().Wrap("list keys");
  return rows;
}

Result<std::optional<KeyRow>> GetKey(sqlite::DB& db, std::int64_t id, const KeyScope& scope) {
  Result<sqlite::Stmt> stmt = db.Prepare(kSelectKeys);
  if (!stmt) return stmt.error().Wrap("read key");
  Error e = stmt->BindAll(id, scope.TenantID);
  if (!e.ok()) return e.Wrap("read key");
  // One step is enough: id is the primary key, so at most one row can match.
  Result<bool> found = stmt->Step();
  if (!found) return found.error().Wrap("read key");
  if (!*found) return std::optional<KeyRow>();
  Result<KeyRow> row = KeyRowFrom(*stmt);
  if (!row) return row.error().Wrap("read key");
  return std::optional<KeyRow>(std::move(*row));
}

Result<bool> SetKeyEnabled(sqlite::DB& db, std::int64_t id, bool enabled, const KeyScope& scope) {
  const char* step = enabled ? "enable key" : "disable key";
  Result<sqlite::Stmt> stmt = db.Prepare(kSetEnabled);
  if (!stmt) return stmt.error().Wrap(step);
  // The order follows ?1, ?2 and ?3 of kSetEnabled: flag, id, tenant. An unset tenant is bound as
  // NULL and lifts the tenant condition.
  Error e = stmt->BindAll(enabled ? 1 : 0, id, scope.TenantID);
  return changeOneRow(db, *stmt, std::move(e), step);
}

Result<bool> DeleteKey(sqlite::DB& db, std::int64_t id, const KeyScope& scope) {
  Result<sqlite::Stmt> stmt = db.Prepare(kDeleteKey);
  if (!stmt) return stmt.error().Wrap("delete key");
  Error e = stmt->BindAll(id, scope.TenantID);
  return changeOneRow(db, *stmt, std::move(e), "delete key");
}

}  // namespace orvane::auth
