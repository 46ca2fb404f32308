/*
 * Puts the SQLite key table behind the KeyStore interface and chooses between SQLite and
 * PostgreSQL when a store is opened. OpenKeyStore brings the table up to date before it hands the
 * connection to a store, so the methods can count on the table being there. Each method takes the
 * store's mutex for its whole run and then either calls the functions of key_db.h or reads rows
 * through the shared readers of key_rows.h. Changes that also return the changed row do both steps
 * in one transaction.
 */
#include "internal/auth/key_store.h"

#include <iterator>
#include <utility>

#include "internal/auth/key_rows.h"
#include "internal/pg/pg.h"
#include "internal/platform/mutex.h"
#include "internal/sqlite/sqlite.h"

namespace orvane::auth {
namespace {

using platform::Error;
using platform::Result;

// AUTOINCREMENT already keeps later ids above every id stored.
constexpr const char* kImport =
    "INSERT OR IGNORE INTO api_keys (id, app_id, tenant_id, name, key_hash, allowed_models, allowed_priorities, "
    "is_admin, enabled, created_at, expires_at, rpm_limit, tpm_limit, max_concurrent) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The key table in a SQLite file, through the operations of key_db.h.
// Thread-safe: mu_ serialises the statements on the connection, so a write
// and the row id or change count it reads back belong together.
class SQLiteKeyStore final : public KeyStore {
 public:
  explicit SQLiteKeyStore(std::unique_ptr<sqlite::DB> db) : db_(std::move(db)) {}

  // SQLite leaves this number alone for writes made on the same connection, so a change made
  // through this store does not show here. Values can only be compared with earlier ones from the
  // same store.
  Result<std::int64_t> Version() override {
    platform::MutexLock lock(&mu_);
    // SQLite's count of changes other connections made to the database: it
    // moves whenever another process (orvane-keys) wrote to it.
    return sqlite::PragmaInt64(*db_, "data_version");
  }

  Result<std::vector<StoredKey>> EnabledKeys() override {
    platform::MutexLock lock(&mu_);
    Result<sqlite::Stmt> stmt = db_->Prepare(kSelectEnabledKeys);
    if (!stmt) return stmt.error();
    // One unreadable row fails the whole call, so a caller never gets a list that silently lacks a
    // key. The statement is declared after the lock and so is finished before the mutex is
    // released.
    return ReadAllRows<StoredKey>(*stmt, StoredKeyFrom<sqlite::Stmt>);
  }

  Result<IssuedKey> Create(const NewKey& key) override {
    platform::MutexLock lock(&mu_);
    sqlite::DB& db = *db_;  // the transaction's steps run under mu_ too
    IssuedKey issued;
    Error err = sqlite::WithTransaction(db, [&]() -> Error {
      Result<CreatedKey> created = CreateKey(db, key);
      if (!created) return created.error();
      Result<std::optional<KeyRow>> row = GetKey(db, created->ID, KeyScope{key.TenantID});
      if (!row) return row.error();
      // Without a row there would be nothing to show for the key, so this counts as a failure of
      // the whole creation.
      if (!row->has_value()) return Error::New("create key: the new row cannot be read back");
      // The only place the key itself leaves the store; the table holds its digest, so it cannot
      // be read back later.
      issued = IssuedKey{std::move(**row), std::move(created->Key)};
      return Error();
    });
    if (!err.ok()) return err;
    return issued;
  }

  Result<std::vector<KeyRow>> List(const KeyScope& scope) override {
    platform::MutexLock lock(&mu_);
    return ListKeys(*db_, scope);
  }

  Result<std::optional<KeyRow>> SetEnabled(std::int64_t id, bool enabled, const KeyScope& scope) override {
    platform::MutexLock lock(&mu_);
    // Taken outside the lambda because the GUARDED_BY analysis checks a lambda's body on its own
    // and would report db_ there as used without mu_.
    sqlite::DB& db = *db_;
    std::optional<KeyRow> after;
    Error err = sqlite::WithTransaction(db, [&]() -> Error {
      Result<bool> changed = SetKeyEnabled(db, id, enabled, scope);
      if (!changed) return changed.error();
      // No row with this id in scope is not an error: the transaction ends well and `after` stays
      // nullopt, which is the caller's answer.
      if (!*changed) return Error();
      Result<std::optional<KeyRow>> row = GetKey(db, id, scope);
      if (!row) return row.error();
      after = std::move(*row);
      return Error();
    });
    if (!err.ok()) return err;
    return after;
  }

  Result<bool> Delete(std::int64_t id, const KeyScope& scope) override {
    platform::MutexLock lock(&mu_);
    return DeleteKey(*db_, id, scope);
  }

  Result<std::int64_t> CountEnabled() override {
    platform::MutexLock lock(&mu_);
    Result<sqlite::Stmt> stmt = db_->Prepare(kCountEnabledKeys);
    if (!stmt) return stmt.error().Wrap("count keys");
    // A count without GROUP BY gives exactly one row, 0 for an empty table, so only a failure of
    // the step needs checking.
    Result<bool> row = stmt->Step();
    if (!row) return row.error().Wrap("count keys");
    return stmt->Int64(0);
  }

  Result<std::vector<KeyRecord>> Export() override {
    platform::MutexLock lock(&mu_);
    Result<sqlite::Stmt> stmt = db_->Prepare(kExportKeys);
    if (!stmt) return stmt.error().Wrap("export keys");
    Result<std::vector<KeyRecord>> rows = ReadAllRows<KeyRecord>(*stmt, KeyRecordFrom<sqlite::Stmt>);
    if (!rows) return rows.error().Wrap("export keys");
    return rows;
  }

  Result<bool> Import(const KeyRecord& row) override {
    const std::string step = "import key " + std::to_string(row.ID);
    // The values are bound by position to the 14 placeholders of kImport, so a shorter list would
    // leave some unbound. Checked before the lock, as it needs no database.
    if (row.Values.size() != std::size(kKeyRecordColumns)) return Error::New(step + ": wrong number of columns");
    platform::MutexLock lock(&mu_);
    Result<sqlite::Stmt> stmt = db_->Prepare(kImport);
    if (!stmt) return stmt.error().Wrap(step);
    Error err;
    for (int col = 0; err.ok() && col < static_cast<int>(row.Values.size()); ++col) {
      // SQLite numbers parameters from 1, so Values[0], the id, goes to parameter 1. The id stored
      // is that text; row.ID serves only the error messages.
      err = stmt->Bind(col + 1, row.Values[col]);
    }
    if (err.ok()) err = stmt->Run();
    if (!err.ok()) return err.Wrap(step);
    // An insert ignored for an id or digest already present changes 0 rows and gives false. The
    // count belongs to the connection's latest statement, so it must be read under the same lock
    // as the insert.
    return db_->Changes() > 0;
  }

  Error Close() override {
    platform::MutexLock lock(&mu_);
    return db_->Close();
  }

 private:
  platform::Mutex mu_;
  std::unique_ptr<sqlite::DB> db_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<KeyStore> NewSQLiteKeyStore(std::unique_ptr<sqlite::DB> db) {
  return std::make_unique<SQLiteKeyStore>(std::move(db));
}

Result<std::unique_ptr<KeyStore>> OpenKeyStore(const std::string& location, const std::string& openStep,
                                               const std::string& initStep) {
  // Whatever pg::IsDSN does not recognise is taken as a file path.
  if (pg::IsDSN(location)) {
    Result<std::unique_ptr<pg::Conn>> conn = pg::Conn::Open(location);
    if (!conn) return conn.error().Wrap(openStep);
    Result<std::unique_ptr<KeyStore>> store = NewPostgresKeyStore(std::move(*conn));
    if (!store) return store.error().Wrap(initStep);
    return store;
  }
  Result<std::unique_ptr<sqlite::DB>> db = sqlite::DB::Open(location);
  if (!db) return db.error().Wrap(openStep);
  if (Error err = InitAuthDB(**db); !err.ok()) return err.Wrap(initStep);
  return NewSQLiteKeyStore(std::move(*db));
}

}  // namespace orvane::auth
