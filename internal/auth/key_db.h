// The API-key database's one home: its schema, the digest under which a key
// is stored, how an expiry text is read and written, how the allow-lists are
// read, and the operations on the table (create, list, read, enable or
// disable, delete). The authenticator reads the table; the orvane-keys tool
// and the gateway's admin API (KeyAdmin) change it. All of them go through
// these functions, so they never disagree on the table, on a key's digest or
// on what a row means.
//
// The functions hold no state and take the connection they work on; they
// block on SQLite. A caller that shares a connection between threads
// serialises the calls that write (LastInsertRowID and Changes belong to the
// connection, not to the call).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/wall_time.h"
#include "internal/sqlite/sqlite.h"

namespace orvane::auth {

// Every key starts with this, so a leaked key is recognisable as one of ours.
inline constexpr const char* kKeyPrefix = "orv-";

// The schema version this release writes (PRAGMA user_version). Version 1
// added the nullable limit columns rpm_limit, tpm_limit and max_concurrent.
inline constexpr std::int64_t kAuthSchemaVersion = 1;

// Creates the api_keys table when it does not exist yet, then brings an older
// table up to kAuthSchemaVersion in one transaction. Migrations only add
// nullable columns, so a database of any earlier version opens, and a
// previous release, which names the columns it reads and writes, still reads
// and writes a migrated one. A database of a newer version is left as it is.
// Returns SQLite's text on failure.
platform::Error InitAuthDB(sqlite::DB& db);

// A key's own rate limits; nullopt (NULL in the table) is no limit.
struct KeyLimits {
  std::optional<std::int64_t> RPM;            // requests per minute
  std::optional<std::int64_t> TPM;            // tokens per minute
  std::optional<std::int64_t> MaxConcurrent;  // requests running or waiting at once

  bool operator==(const KeyLimits&) const = default;
};

// The stored form of a key: SHA-256 over its bytes exactly as presented (no
// trimming, no case folding, no salt) as 64 lower-case hexadecimal digits.
std::string HashKey(std::string_view key);

// Reads an expires_at text: the form SQLite's datetime() writes,
// "YYYY-MM-DD HH:MM:SS" (optionally with a fraction of a second), taken as
// UTC, or an RFC 3339 text with its own offset. nullopt when the text is
// neither. The instant is kept as a WallTime because operators write far
// expiries ("9999-12-31 23:59:59") that a system_clock time point cannot hold.
std::optional<platform::WallTime> ParseKeyExpiry(std::string_view text);
// The text stored for an expiry: the instant in UTC in the form orvane-keys
// writes ("YYYY-MM-DD HH:MM:SS", with a fraction only when it has one), so
// that every row of the table compares the same way in SQL.
std::string FormatKeyExpiry(const platform::WallTime& expiry);

// Whether a key with this expiry is expired at `now`: the expiry is not later
// than `now`.
bool ExpiredAt(const platform::WallTime& expiry, std::chrono::system_clock::time_point now);

// The allow-lists as stored: empty text and "null" mean no restriction (an
// empty list); anything else must be a JSON array of texts, or of integers.
// Fail with "allowed_models: ..." or "allowed_priorities: ..." ("not a JSON
// array", "unexpected <type> element", or the parser's text).
platform::Result<std::vector<std::string>> DecodeAllowedModels(std::string_view text);
platform::Result<std::vector<std::int64_t>> DecodeAllowedPriorities(std::string_view text);

// What creating a key stores besides its digest.
struct NewKey {
  std::string AppID;
  std::string TenantID;
  std::string Name;
  std::vector<std::string> AllowedModels;       // empty: every model
  std::vector<std::int64_t> AllowedPriorities;  // empty: every priority
  std::optional<std::string> ExpiresAt;         // as ParseKeyExpiry reads it
  bool IsAdmin = false;
  KeyLimits Limits;  // each positive when set
};

// A created key: its row id and the key itself, which exists nowhere else
// once the caller has shown it.
struct CreatedKey {
  std::int64_t ID = 0;
  std::string Key;
};

// One row as stored, without its digest: nothing but the authenticator reads
// key_hash. Columns that may hold NULL are optional; numbers are in their text
// form, as orvane-keys shows them.
struct KeyRow {
  std::int64_t ID = 0;
  std::string AppID;
  std::string TenantID;
  std::string Name;
  std::optional<std::string> AllowedModels;      // JSON list text
  std::optional<std::string> AllowedPriorities;  // JSON list text
  std::optional<std::string> IsAdmin;
  std::optional<std::string> Enabled;
  std::optional<std::string> ExpiresAt;
  // enabled = 1: the authenticator's own test of an enabled row.
  bool IsEnabled = false;
  KeyLimits Limits;  // a value that is not an integer reads as no limit
};

// The rows an operation sees: every row (orvane-keys), or only one tenant's
// (the admin API, whose callers manage their own tenant's keys only).
struct KeyScope {
  std::optional<std::string> TenantID;  // nullopt: every tenant
};

// A fresh key: kKeyPrefix and 64 hexadecimal digits from 32 random bytes of
// OpenSSL's generator. Fails only when the generator does.
platform::Result<std::string> GenerateKey();

// Stores a new enabled key and returns it with its row id. Fails with
// "create key: ...".
platform::Result<CreatedKey> CreateKey(sqlite::DB& db, const NewKey& key);
// The rows in `scope`, by id. Fails with "list keys: ...".
platform::Result<std::vector<KeyRow>> ListKeys(sqlite::DB& db, const KeyScope& scope);
// The row `id` when it exists in `scope`. Fails with "read key: ...".
platform::Result<std::optional<KeyRow>> GetKey(sqlite::DB& db, std::int64_t id, const KeyScope& scope);
// Sets the enabled flag of row `id` in `scope`; false when there is no such
// row. Fails with "enable key: ..." or "disable key: ...".
platform::Result<bool> SetKeyEnabled(sqlite::DB& db, std::int64_t id, bool enabled, const KeyScope& scope);
// Removes row `id` in `scope`; false when there is no such row. Fails with
// "delete key: ...".
platform::Result<bool> DeleteKey(sqlite::DB& db, std::int64_t id, const KeyScope& scope);

}  // namespace orvane::auth
