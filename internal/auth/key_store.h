// KeyStore: the key table behind one interface, so that the authenticator,
// the admin API (KeyAdmin) and orvane-keys work alike on the SQLite key
// database (auth.db beside the session database) and on PostgreSQL, where
// several gateway replicas share one table. The SQLite store runs the
// operations of key_db.h; the PostgreSQL store keeps the same columns in
// PostgreSQL's types and bumps a version row in the transaction of every
// change, which is how replicas notice a change, a delete included, without
// comparing rows.
//
// Each store owns one connection and serialises every call on it under its
// own mutex (mu_ of the implementation; no other lock is taken under it), so
// a store may be called from any thread, but every call blocks on its
// database: never on an event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/key_db.h"
#include "internal/platform/error.h"

namespace orvane::sqlite {
class DB;
}
namespace orvane::pg {
class Conn;
}

namespace orvane::auth {

// One enabled row as the authenticator reads it. The stores have already
// refused a NULL where a NULL is no value (a NULL list is not an empty list).
struct StoredKey {
  std::int64_t ID = 0;
  std::string KeyHash;
  std::string AppID;
  std::string TenantID;
  std::string Name;
  std::string AllowedModels;      // JSON list text, as DecodeAllowedModels reads it
  std::string AllowedPriorities;  // JSON list text
  bool IsAdmin = false;
  std::optional<std::string> ExpiresAt;  // as ParseKeyExpiry reads it
  KeyLimits Limits;
};

// A row with every column as stored, the digest and created_at included:
// what copying a key table into another store (orvane-keys migrate) moves.
// Values are in the order of kKeyRecordColumns, in their text form; nullopt
// is NULL.
inline constexpr const char* kKeyRecordColumns[] = {
    "id",       "app_id",     "tenant_id",  "name",      "key_hash",  "allowed_models", "allowed_priorities",
    "is_admin", "enabled",    "created_at", "expires_at", "rpm_limit", "tpm_limit",      "max_concurrent"};
struct KeyRecord {
  std::int64_t ID = 0;
  std::vector<std::optional<std::string>> Values;

  bool operator==(const KeyRecord&) const = default;
};

// A key as created: its row, and the key itself, to be shown once.
struct IssuedKey {
  KeyRow Row;
  std::string Key;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // A number that moves whenever the table may have changed through another
  // connection; the authenticator reads the keys again when it moved.
  virtual platform::Result<std::int64_t> Version() = 0;
  // Every enabled row. Fails with "api key <id>: ..." for a row whose texts
  // cannot be read, or with the database's text.
  virtual platform::Result<std::vector<StoredKey>> EnabledKeys() = 0;

  // The operations of key_db.h with their error texts ("create key: ...",
  // "list keys: ...", ...). Create reads the new row back in the same
  // transaction; SetEnabled gives the row after the change, nullopt when
  // `scope` has no row `id`; Delete gives false then.
  virtual platform::Result<IssuedKey> Create(const NewKey& key) = 0;
  virtual platform::Result<std::vector<KeyRow>> List(const KeyScope& scope) = 0;
  virtual platform::Result<std::optional<KeyRow>> SetEnabled(std::int64_t id, bool enabled,
                                                             const KeyScope& scope) = 0;
  virtual platform::Result<bool> Delete(std::int64_t id, const KeyScope& scope) = 0;
  // How many rows are enabled. Fails with "count keys: ...".
  virtual platform::Result<std::int64_t> CountEnabled() = 0;

  // Every row as stored, by id. Fails with "export keys: ...".
  virtual platform::Result<std::vector<KeyRecord>> Export() = 0;
  // Stores `row` under its own id, unless a row with that id or digest
  // exists already: then nothing changes and it gives false, so a copy run
  // twice stores each row once. Ids the store hands out later stay above it.
  // Fails with "import key <id>: ...".
  virtual platform::Result<bool> Import(const KeyRecord& row) = 0;

  // Releases the connection; later calls fail.
  virtual platform::Error Close() = 0;
};

// The store over an open SQLite key database whose table InitAuthDB made.
std::unique_ptr<KeyStore> NewSQLiteKeyStore(std::unique_ptr<sqlite::DB> db);

// The store over a PostgreSQL connection: brings the key tables up to date
// (under the schema lock all replicas share) and keeps the connection. Fails
// with pg::Migrate's texts. A connection lost later is opened again by the
// next call once the server is back.
platform::Result<std::unique_ptr<KeyStore>> NewPostgresKeyStore(std::unique_ptr<pg::Conn> conn);

// Opens the store at `location`, a PostgreSQL DSN (pg::IsDSN) or the path of
// a SQLite key database (the file and its table are created when missing):
// the one place that tells the two kinds of location apart. A failure to
// connect or open is wrapped with `openStep` ("open auth db: ..."), one to
// make or migrate the tables with `initStep`.
platform::Result<std::unique_ptr<KeyStore>> OpenKeyStore(const std::string& location, const std::string& openStep,
                                                         const std::string& initStep);

}  // namespace orvane::auth
